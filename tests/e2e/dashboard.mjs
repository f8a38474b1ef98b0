// The dashboard after demo seeding: figures, the error ranking, the trend chart and the scope.

import assert from 'node:assert/strict';
import { choose, expectText, expectToast, failCalls, nextRequest, openAs, texts, until } from './helpers.mjs';

// Client errors of real players and one of an editor build.
async function plantErrors(api) {
  const error = (fp, type, msg, scene) => ({ name: 'client_error', props: { fp, type, msg, scene } });
  await api.postEvents({
    device_id: 'e2e-err-1',
    session_id: 's1',
    app_version: '1.2.0',
    platform: 'windows',
    events: [error('fp-null-ref', 'NullReferenceException', 'Object reference not set to an instance of an object', 'Battle'),
      { name: 'client_error_count', props: { fp: 'fp-null-ref', count: 5 } }],
  });
  await api.postEvents({
    device_id: 'e2e-err-2',
    session_id: 's2',
    app_version: '1.2.0',
    platform: 'windows',
    events: [error('fp-null-ref', 'NullReferenceException', 'Object reference not set to an instance of an object', 'Battle')],
  });
  await api.postEvents({
    device_id: 'e2e-err-2',
    session_id: 's3',
    app_version: '1.2.0',
    platform: 'windows',
    events: [error('fp-null-ref', 'NullReferenceException', 'Object reference not set to an instance of an object', 'Battle')],
  });
  await api.postEvents({
    device_id: 'e2e-editor',
    session_id: 's4',
    app_version: '1.2.0',
    platform: 'WindowsEditor',
    events: [error('fp-editor-only', 'EditorOnlyError', 'only seen in the editor', 'Editor')],
  });
}

const figure = (page, key) => page.getByTestId(`figure-${key}`).locator('.ant-statistic-content');

async function dashboardAfterDemoSeeding({ env, api, page, shared }) {
  await plantErrors(api);
  await openAs(page, env.base, shared.super, '/dashboard');
  await page.getByTestId('card-devices').waitFor();

  await page.getByRole('button', { name: '生成演示数据' }).click();
  const pop = page.locator('.ant-popover').filter({ hasText: '生成一批带 demo- 标记的假数据（设备/活跃/事件/反馈），24 小时后自动清除。确定？' });
  await pop.waitFor({ state: 'visible' });
  const reloaded = nextRequest(page, (u) => u.pathname === '/admin/api/dashboard/overview', 60000);
  await pop.getByRole('button', { name: '生成' }).click();
  const toast = page.locator('.ant-message-notice').filter({ hasText: '演示数据已生成（42 设备 / ' });
  await toast.waitFor({ state: 'visible', timeout: 60000 });
  const toastText = (await toast.textContent()).trim();
  assert.match(toastText, /^演示数据已生成（42 设备 \/ \d+ 事件 \/ 6 反馈），将于 \d{4}-\d{2}-\d{2} \d{2}:\d{2} 自动清除$/);
  await reloaded;

  // The figures are the server's, without reloading the page.
  const want = await api.overview(shared.super.token);
  assert.ok(want.total_devices >= 44, `total devices ${want.total_devices}`);
  assert.equal(want.online_now, 7);
  for (const key of ['total_devices', 'new_today', 'online_now', 'active_today', 'events_today']) {
    await expectText(figure(page, key), String(want[key]), key);
  }
  const topNames = await texts(page.getByTestId('card-top-events').locator('.top-event-name'));
  assert.deepEqual(topNames, want.top_events.map((e) => e.name));
  await expectText(page.getByTestId('cache-line'), '数据缓存 1 分钟，可能存在延迟', 'cache line');
  await expectText(page.getByTestId('zone-hint'), '时间显示时区: Asia/Shanghai (UTC+8)', 'zone hint');

  // The error ranking of real players.
  const rows = page.getByTestId('card-errors').locator('tbody tr.ant-table-row');
  await until(async () => (await rows.count()) === 1, { what: 'one player error row' });
  const cells = await texts(rows.first().locator('td'));
  assert.equal(cells[0], 'NullReferenceException');
  assert.equal(cells[1], 'Object reference not set to an instance of an object');
  assert.deepEqual(cells.slice(2, 7), ['Battle', '3', '2', '5', '1.2.0']);
  assert.match(cells[7], /^\d{2}-\d{2} \d{2}:\d{2}$/);

  // The trend over the default 31 days: every fourth date and the last one.
  const chart = page.getByTestId('trend-chart');
  await until(async () => (await chart.locator('circle.chart-point').count()) === 31, { what: '31 chart points' });
  const dates = await texts(chart.locator('text.chart-date'));
  assert.equal(dates.length, 9);
  for (const d of dates) assert.match(d, /^\d{2}-\d{2}$/);
  const points = chart.locator('circle.chart-point');
  const firstX = Number(await points.nth(0).getAttribute('cx'));
  const lastX = Number(await points.nth(30).getAttribute('cx'));
  assert.equal(firstX, 50);
  assert.ok(Math.abs(lastX - ((await chart.boundingBox()).width - 20)) < 1, 'last point at the right margin');
  await points.nth(29).hover();
  const hover = await page.getByTestId('chart-hover').textContent();
  assert.match(hover, /^\d{4}-\d{2}-\d{2}: \d+$/);

  // Changing the trend type reloads the chart with the new type.
  const typed = nextRequest(page, (u) => u.pathname === '/admin/api/dashboard/chart' && u.searchParams.get('type') === 'events');
  await choose(page, page.getByTestId('card-trend').locator('.ant-select').first(), '事件量');
  const req = new URL((await typed).url());
  assert.equal(req.searchParams.get('period'), 'daily');
  assert.match(req.searchParams.get('start'), /^\d{4}-\d{2}-\d{2}$/);
}

async function dashboardScopeAll({ env, page, shared }) {
  await openAs(page, env.base, shared.super, '/dashboard');
  const rows = page.getByTestId('card-errors').locator('tbody tr.ant-table-row');
  await until(async () => (await rows.count()) === 1, { what: 'player error rows' });

  const wanted = ['/admin/api/dashboard/overview', '/admin/api/dashboard/errors', '/admin/api/dashboard/chart'];
  const seen = wanted.map((p) => nextRequest(page, (u) => u.pathname === p && u.searchParams.get('source') === 'all'));
  await choose(page, page.locator('.page-toolbar .ant-select').nth(1), '含测试数据');
  await Promise.all(seen);
  await until(async () => (await rows.count()) === 2, { what: 'the editor error joins in the all scope' });
  assert.ok((await texts(rows.locator('td:first-child'))).includes('EditorOnlyError'));
}

// Each failing call of the dashboard shows its own message and a retry where its figures would
// be, never the empty texts of a real empty answer; the others draw as usual.
const DASHBOARD_CALLS = [
  { api: '/admin/api/dashboard/overview', area: 'overview', drawn: 'card-devices', empty: '今日暂无事件' },
  { api: '/admin/api/dashboard/errors', area: 'card-errors', drawn: 'card-errors', empty: '该范围内没有错误上报' },
  { api: '/admin/api/dashboard/chart', area: 'card-trend', drawn: 'trend-chart', empty: '暂无数据' },
];

async function dashboardFailuresShown({ env, page, shared }) {
  for (const c of DASHBOARD_CALLS) {
    const message = `${c.api} failed: lost connection to the game database`;
    const failing = await failCalls(page, c.api, message);
    await openAs(page, env.base, shared.super, '/dashboard');
    const error = page.getByTestId('load-error');
    await error.getByText(message, { exact: true }).waitFor();
    assert.equal(await error.count(), 1, `${c.api}: only the failed call shows an error`);
    assert.equal(await page.getByTestId(c.area).getByTestId('load-error').count(), 1, `${c.api}: the error sits in its place`);
    for (const other of DASHBOARD_CALLS.filter((o) => o !== c)) await page.getByTestId(other.drawn).waitFor();
    if (c.drawn !== c.area) assert.equal(await page.getByTestId(c.drawn).count(), 0, `${c.api}: nothing drawn for a failure`);
    assert.equal(await page.getByTestId(c.area).getByText(c.empty, { exact: true }).count(), 0, `${c.api}: no empty text for a failure`);
    await page.screenshot({ path: `build/e2e-screenshots/dashboard_failure_${c.area}.png`, fullPage: true });

    await failing.restore();
    const retried = nextRequest(page, (u) => u.pathname === c.api);
    await error.getByRole('button', { name: '重试' }).click();
    await retried;
    await page.getByTestId(c.drawn).waitFor();
    await error.waitFor({ state: 'detached' });
  }
}

export const tests = [
  { name: 'dashboard_after_demo_seeding', run: dashboardAfterDemoSeeding },
  { name: 'dashboard_scope_all_reloads_everything', run: dashboardScopeAll },
  { name: 'dashboard_failures_shown_with_retry', run: dashboardFailuresShown },
];
