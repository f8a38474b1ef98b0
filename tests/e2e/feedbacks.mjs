// The feedback desk: search and paging, the detail drawer with its screenshot, notes and
// status, and the remembered page size.

import assert from 'node:assert/strict';
import { makePng } from './api.mjs';
import { ADMIN_NAME } from './harness.mjs';
import { choose, expectToast, failCalls, nextRequest, openAs, storageItem, texts, until } from './helpers.mjs';

// A list call of the desk, not of the menu badge (which always sends a status).
const deskCall = (u) => u.pathname === '/admin/api/feedbacks' && !u.searchParams.has('status');

const SHOT_TEXT = '截图反馈：背包界面按钮重叠';

async function plantFeedback(api) {
  for (let i = 1; i <= 24; i++) {
    await api.postFeedback({ content: `桌面测试反馈 ${i}`, category: i % 2 ? 'suggestion' : 'content', app_version: '1.2.0', platform: 'windows' });
  }
  const shot = await api.postFeedback(
    {
      content: `${SHOT_TEXT}\n第二行描述`,
      category: 'bug',
      device_id: 'e2e-fb-device',
      app_version: '1.2.1',
      platform: 'windows',
      contact: 'qq:123456',
      save_summary: '第3年 门派等级5',
      log_tail: Array.from({ length: 40 }, (_, i) => `[info] line ${i + 1}`).join('\n'),
    },
    makePng(240, 160),
  );
  return shot.id;
}

async function feedbackDesk({ env, api, page, shared }) {
  const shotId = await plantFeedback(api);
  const listCalls = [];
  const shotCalls = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (deskCall(u)) listCalls.push(u);
    if (u.pathname.endsWith('/screenshot')) shotCalls.push({ path: u.pathname, auth: r.headers().authorization });
  });
  await openAs(page, env.base, shared.super, '/feedbacks');
  const rows = page.locator('.ant-table-tbody tr.ant-table-row');
  await until(async () => (await rows.count()) === 20, { what: 'a first page of 20' });
  const totalText = (await page.locator('.ant-pagination-total-text').textContent()).trim();
  assert.match(totalText, /^共 \d+ 条$/);

  // A later page, then a search: back to page 1 with the keyword.
  await page.locator('.ant-pagination-item-2').click();
  await until(() => listCalls.some((u) => u.searchParams.get('page') === '2'), { what: 'page 2 loaded' });
  const searched = nextRequest(page, (u) => deskCall(u) && u.searchParams.has('keyword'));
  await page.getByPlaceholder('搜索反馈内容').fill('截图反馈');
  await page.getByPlaceholder('搜索反馈内容').press('Enter');
  const query = new URL((await searched).url()).searchParams;
  assert.equal(query.get('keyword'), '截图反馈');
  assert.equal(query.get('page'), '1');
  await until(async () => (await rows.count()) === 1, { what: 'one match' });
  assert.equal(await rows.first().getByTestId('clip').count(), 1, 'a screenshot shows the paper clip');
  const cells = await texts(rows.first().locator('td'));
  assert.equal(cells[0], String(shotId));
  assert.deepEqual([cells[1], cells[3], cells[4], cells[5]], ['Bug', '1.2.1', 'windows', '待处理']);
  assert.match(cells[6], /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);

  // The drawer: fields, the screenshot fetched with the token, the log tail.
  await rows.first().getByText('查看').click();
  const drawer = page.locator('.ant-drawer').filter({ hasText: '反馈详情' });
  await drawer.getByTestId('feedback-detail').waitFor();
  const img = drawer.locator('img[alt="截图"]');
  await img.waitFor();
  assert.match(await img.getAttribute('src'), /^blob:/);
  assert.deepEqual(shotCalls, [{ path: `/admin/api/feedbacks/${shotId}/screenshot`, auth: `Bearer ${shared.super.token}` }]);
  assert.ok(await img.evaluate((el) => el.complete && el.naturalWidth === 240), 'the image decodes');
  await drawer.getByText('qq:123456').waitFor();
  await drawer.getByText('第3年 门派等级5').waitFor();
  assert.ok((await drawer.locator('pre.log-tail').textContent()).includes('[info] line 40'));
  await drawer.getByText('暂无处理记录（玩家无回执，此处仅供内部协作）').waitFor();

  // A note of spaces cannot be sent; a real one is appended with the administrator's name.
  const note = drawer.getByPlaceholder('补充处理记录，例如：已定位为存档兼容问题，下版本修复...');
  const add = drawer.getByRole('button', { name: '添加记录' });
  await note.fill('   ');
  assert.equal(await add.isDisabled(), true);
  await note.fill('  已定位为存档兼容问题  ');
  const listBefore = listCalls.length;
  await add.click();
  await expectToast(page, '已添加处理记录');
  const noteText = await until(async () => (await drawer.getByTestId('admin-note').textContent().catch(() => ''))?.trim(), { what: 'the note' });
  assert.match(noteText, new RegExp(`^\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] ${ADMIN_NAME}: 已定位为存档兼容问题$`));
  assert.equal(await note.inputValue(), '');
  await until(() => listCalls.length > listBefore, { what: 'the list reloaded' });

  // The status selector.
  await choose(page, drawer.getByTestId('status-select'), '处理中');
  await expectToast(page, '已更新为「处理中」');
  await until(async () => (await drawer.locator('.ant-descriptions .ant-tag').nth(1).textContent()) === '处理中', { what: 'status tag' });
  await until(async () => (await texts(rows.first().locator('td')))[5] === '处理中', { what: 'list row status' });
  await page.screenshot({ path: 'build/e2e-screenshots/feedback_drawer.png' });

  // Clearing the search sends no keyword.
  await drawer.locator('.ant-drawer-close').click();
  await drawer.waitFor({ state: 'hidden' });
  const cleared = nextRequest(page, (u) => deskCall(u) && !u.searchParams.has('keyword'));
  await page.locator('.ant-input-clear-icon').first().click();
  await cleared;
  await until(async () => (await rows.count()) === 20, { what: 'the full first page again' });

  // A feedback without a screenshot: no clip, no screenshot request.
  const plain = rows.filter({ hasText: '桌面测试反馈 24' });
  assert.equal(await plain.getByTestId('clip').count(), 0);
  await plain.getByText('查看').click();
  await drawer.getByText('桌面测试反馈 24').waitFor();
  await page.waitForTimeout(500);
  assert.equal(shotCalls.length, 1, 'no screenshot request for a feedback without one');
  assert.equal(await drawer.locator('img[alt="截图"]').count(), 0);
}

async function feedbackPageSizeKept({ env, page, shared }) {
  await openAs(page, env.base, shared.super, '/feedbacks');
  const rows = page.locator('.ant-table-tbody tr.ant-table-row');
  await until(async () => (await rows.count()) === 20, { what: 'a first page of 20' });
  const bigger = nextRequest(page, (u) => deskCall(u) && u.searchParams.get('page_size') === '50');
  await choose(page, page.locator('.ant-pagination-options .ant-select'), '50 条/页');
  await bigger;
  assert.equal(await storageItem(page, 'feedback_page_size'), '50');
  await until(async () => (await rows.count()) > 20, { what: 'more than 20 rows' });

  const again = nextRequest(page, deskCall);
  await page.reload();
  assert.equal(new URL((await again).url()).searchParams.get('page_size'), '50');
  await page.locator('.ant-pagination-options').getByText('50 条/页').waitFor();
}

// A failed list call shows the server's message and a retry in place of the table, never the
// empty text; the search still asks while it fails, and after a retry the list, its pager and
// its filters work again. The empty text stays for an answer that is really empty.
async function feedbackListFailureShown({ env, api, page, shared }) {
  const mark = '列表失败重试';
  for (let i = 1; i <= 22; i++) {
    await api.postFeedback({ content: `${mark} ${i}`, category: i <= 3 ? 'bug' : 'suggestion', app_version: '1.3.0', platform: 'windows' });
  }
  const message = 'list feedbacks failed: lost connection to the game database';
  const failing = await failCalls(page, '/admin/api/feedbacks', message);
  await openAs(page, env.base, shared.super, '/feedbacks');
  const error = page.getByTestId('load-error');
  const emptyText = page.locator('.ant-empty-description').filter({ hasText: '暂无数据' });
  await error.getByText(message, { exact: true }).waitFor();
  await error.getByText('反馈列表加载失败').waitFor();
  assert.equal(await page.locator('.ant-table').count(), 0, 'no table under the error');
  assert.equal(await emptyText.count(), 0, 'no empty text for a failure');
  await page.screenshot({ path: 'build/e2e-screenshots/feedback_list_failure.png', fullPage: true });

  // A search while the call fails asks again and keeps the error.
  const refusedBefore = failing.refused;
  const search = page.getByPlaceholder('搜索反馈内容');
  await search.fill(mark);
  await search.press('Enter');
  await until(() => failing.refused > refusedBefore, { what: 'the search asked' });
  await error.getByText(message, { exact: true }).waitFor();
  assert.equal(await page.locator('.ant-table').count(), 0);

  await failing.restore();
  const retried = nextRequest(page, (u) => deskCall(u) && u.searchParams.get('keyword') === mark);
  await error.getByRole('button', { name: '重试' }).click();
  assert.equal(new URL((await retried).url()).searchParams.get('page'), '1');
  const rows = page.locator('.ant-table-tbody tr.ant-table-row');
  await until(async () => (await rows.count()) === 20, { what: 'the first page of the search' });
  await error.waitFor({ state: 'detached' });
  assert.equal((await page.locator('.ant-pagination-total-text').textContent()).trim(), '共 22 条');

  // Paging and a filter after the retry.
  await page.locator('.ant-pagination-item-2').click();
  await until(async () => (await rows.count()) === 2, { what: 'the second page' });
  const filtered = nextRequest(page, (u) => deskCall(u) && u.searchParams.get('category') === 'bug');
  await choose(page, page.getByTestId('category-filter'), 'Bug');
  assert.equal(new URL((await filtered).url()).searchParams.get('page'), '1');
  await until(async () => (await rows.count()) === 3, { what: 'the three bugs of the search' });
  assert.ok((await texts(rows.locator('td:nth-child(2)'))).every((t) => t === 'Bug'));

  // A real empty answer shows the empty text, not the error.
  await search.fill(`${mark} 不存在的内容`);
  await search.press('Enter');
  await emptyText.waitFor();
  assert.equal(await rows.count(), 0);
  assert.equal(await error.count(), 0);
}

export const tests = [
  { name: 'feedback_desk_search_drawer_note_status', run: feedbackDesk },
  { name: 'feedback_page_size_kept_after_reload', run: feedbackPageSizeKept },
  { name: 'feedback_list_failure_shown_with_retry', run: feedbackListFailureShown },
];
