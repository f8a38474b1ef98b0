// Both report pages over planted events: every kind of card, labels, percentages, thresholds.

import assert from 'node:assert/strict';
import { choose, expectText, failCalls, nextRequest, openAs, texts, until } from './helpers.mjs';

const RED = 'rgb(207, 19, 34)';
const times = (n, event) => Array.from({ length: n }, () => event);

async function plantGameplay(api) {
  const battle = (btype, extra = {}) => ({ name: 'battle_end', props: { btype, duration_sec: 0, ...extra } });
  await api.postEvents({
    device_id: 'e2e-gp-1',
    session_id: 'gp-s1',
    app_version: '1.2.0',
    platform: 'windows',
    events: [
      ...times(10, { name: 'battle_start', props: { btype: 'oa_duel' } }),
      ...times(3, battle('oa_duel', { result: 'win', duration_sec: 125 })),
      battle('oa_duel', { result: 'lose', duration_sec: 125 }),
      ...times(5, battle('oa_duel', { result: 'giveup', duration_sec: 125 })),
      ...times(10, { name: 'battle_start', props: { btype: 'fight_scene' } }),
      ...times(7, battle('fight_scene', { result: 'win', duration_sec: 30 })),
      { name: 'battle_start', props: { btype: 'boss_rush' } },
      battle('boss_rush', { result: 'lose' }),
      ...times(2, { name: 'dispatch_finish', props: { oa: '谈判交涉', result: 'success' } }),
      { name: 'dispatch_finish', props: { oa: '谈判交涉', result: 'fail' } },
      ...times(4, { name: 'story_event_start', props: { id: 'S001', qiyu: true } }),
      ...times(5, { name: 'story_event_end', props: { id: 'S001' } }),
      ...times(2, { name: 'story_event_start', props: { id: 'S002' } }),
      ...times(3, { name: 'story_choice_made', props: { story_id: 'S001', option_id: 'A' } }),
      { name: 'story_choice_made', props: { story_id: 'S001', option_id: 'B' } },
      ...times(2, { name: 'building_upgraded', props: { building_id: 'NCJG', level: 1 } }),
      { name: 'building_upgraded', props: { building_id: 'NCJG', level: 2 } },
      { name: 'building_upgraded', props: { building_id: 'XYZ', level: 1 } },
      { name: 'day_advanced', props: { date: 400 } },
      { name: 'session_end', props: { school_level: 3, game_date: 100 } },
      { name: 'school_level_up', props: { level: 3, game_date: 100 } },
      { name: 'recruit_student', props: { students: 8 } },
      { name: 'student_lost', props: { students: 7, dead: true } },
    ],
  });
  // A version of its own without gameplay events.
  await api.postEvents({ device_id: 'e2e-gp-2', app_version: '0.9.0', platform: 'windows', events: [{ name: 'game_start' }] });
}

async function plantQuality(api) {
  const machines = [
    { device: 'e2e-q-1', version: '2.0.0', abnormal: 9, env: { gpu: 'RTX 3060', mem_mb: 16384, res: '1920x1080', lang: 0, mod_subscribed: 3 } },
    { device: 'e2e-q-2', version: '2.1.0', abnormal: 10, env: { gpu: 'GTX 1060', mem_mb: 8192, res: '2560x1440', lang: 1, mod_subscribed: 0 } },
  ];
  for (const m of machines) {
    await api.postEvents({
      device_id: m.device,
      session_id: `${m.device}-s`,
      app_version: m.version,
      platform: 'windows',
      events: [...times(200, { name: 'session_start', props: m.env }), ...times(m.abnormal, { name: 'abnormal_exit' })],
    });
  }
  await api.postEvents({
    device_id: 'e2e-q-1',
    session_id: 'q-perf',
    app_version: '2.0.0',
    platform: 'windows',
    events: [
      { name: 'session_end', props: { duration_sec: 400, scene: 'MainMenu' } },
      ...[1000, 2000, 3000, 4000].map((ms) => ({ name: 'load_perf', props: { tag: 'boot', total_ms: ms } })),
      { name: 'save_load', props: { new_game: true, elapsed_ms: 800 } },
      ...times(2, { name: 'save_load', props: { new_game: false, elapsed_ms: 1200 } }),
    ],
  });
}

const card = (page, id) => page.getByTestId(id);
const bars = async (page, id) => {
  const rows = card(page, id).locator('.bar-row');
  const out = [];
  for (let i = 0; i < (await rows.count()); i++) {
    out.push([(await rows.nth(i).locator('.bar-label').textContent()).trim(), (await rows.nth(i).locator('.bar-value').textContent()).trim()]);
  }
  return out;
};
const tableRows = async (page, id) => {
  const rows = card(page, id).locator('tbody tr.ant-table-row');
  const out = [];
  for (let i = 0; i < (await rows.count()); i++) out.push(await texts(rows.nth(i).locator('td:not(.ant-table-row-expand-icon-cell)')));
  return out;
};
const rowWith = (rows, first) => rows.find((r) => r[0] === first || r[0].startsWith(first));

async function gameplayReport({ env, api, page, shared }) {
  await plantGameplay(api);
  const loaded = nextRequest(page, (u) => u.pathname === '/admin/api/dashboard/gameplay');
  await openAs(page, env.base, shared.super, '/gameplay');
  const first = new URL((await loaded).url());
  assert.equal(first.searchParams.get('days'), '30');
  assert.equal(first.searchParams.get('source'), 'player');
  await until(async () => (await tableRows(page, 'card-battles')).length === 3, { what: 'three battle rows' });

  const battles = await tableRows(page, 'card-battles');
  assert.deepEqual(rowWith(battles, '比武切磋（OA）'), ['比武切磋（OA）', '9', '3/1/5', '75%', '1（10%）', '2分5秒']);
  assert.deepEqual(rowWith(battles, '单挑/复仇战'), ['单挑/复仇战', '7', '7/0/0', '100%', '3（30%）', '30秒']);
  assert.deepEqual(rowWith(battles, 'boss_rush'), ['boss_rush', '1', '0/1/0', '0%', '0（0%）', '-']);
  const alarm = card(page, 'card-battles').locator('tbody tr').filter({ hasText: '单挑/复仇战' }).locator('td').nth(4).locator('span');
  assert.equal(await alarm.evaluate((el) => getComputedStyle(el).color), RED);

  assert.deepEqual(await tableRows(page, 'card-dispatches'), [['谈判交涉', '3', '2/1', '67%']]);
  assert.deepEqual(await tableRows(page, 'card-buildings'), [
    ['藏经阁', '2', '1', '3'],
    ['XYZ', '1', '0', '1'],
  ]);
  assert.deepEqual(await bars(page, 'card-progress'), [['第2年', '1 台']]);
  assert.deepEqual(await bars(page, 'card-school-levels'), [['3级', '1 台']]);
  assert.deepEqual(await bars(page, 'card-level-pace'), [['升到3级', '100 天']]);
  assert.deepEqual(await bars(page, 'card-students'), [['6~10人', '1 台']]);
  await card(page, 'card-students')
    .getByText('规模口径：每台设备报过的最高弟子数。流失：窗口内招收 1 人，流失 1 人（死亡 1 / 离开 0）。')
    .waitFor();

  const stories = await tableRows(page, 'card-stories');
  assert.deepEqual(rowWith(stories, 'S001'), ['S001奇遇', '4', '5', '100%', '2']);
  assert.deepEqual(rowWith(stories, 'S002'), ['S002', '2', '0', '0%', '-']);
  const storyRow = card(page, 'card-stories').locator('tbody tr.ant-table-row').filter({ hasText: 'S001' });
  await storyRow.locator('.ant-table-row-expand-icon').click();
  const choices = page.getByTestId('story-choices');
  await choices.waitFor();
  assert.deepEqual(await texts(choices.locator('.bar-value')), ['3 次（75%）', '1 次（25%）']);
  assert.equal(
    await card(page, 'card-stories').locator('tbody tr.ant-table-row').filter({ hasText: 'S002' }).locator('.ant-table-row-expand-icon-spaced').count(),
    1,
    'a story without choices cannot be expanded',
  );
  await page.screenshot({ path: 'build/e2e-screenshots/gameplay_report_full.png', fullPage: true });

  // A version without gameplay events: every card shows its empty text.
  const reloaded = nextRequest(page, (u) => u.pathname === '/admin/api/dashboard/gameplay' && u.searchParams.get('version') === '0.9.0');
  await choose(page, page.locator('.page-toolbar .ant-select').nth(1), '0.9.0');
  await reloaded;
  await card(page, 'card-battles').getByText('暂无战斗数据（需要客户端上报 battle_start/end）').waitFor();
  for (const text of [
    '暂无数据（需要客户端上报 day_advanced / session_end）',
    '暂无数据（需要客户端上报 school_level_up）',
    '暂无数据（需要客户端上报 building_upgraded）',
    '暂无数据（需要客户端上报 recruit_student / student_lost）',
    '暂无事务数据（需要客户端上报 dispatch_finish）',
    '暂无剧情数据（需要客户端上报 story_event_start/end）',
  ]) {
    await page.getByText(text, { exact: true }).waitFor();
  }
  await page.getByText('规模口径：每台设备报过的最高弟子数。流失：暂无流失记录。').waitFor();
}

async function qualityReport({ env, api, page, shared }) {
  await plantQuality(api);
  await openAs(page, env.base, shared.super, '/quality');
  await until(async () => (await tableRows(page, 'card-crashes')).length === 2, { what: 'two crash rows' });

  assert.deepEqual(await bars(page, 'card-gpus'), [
    ['GTX 1060', '1 台'],
    ['RTX 3060', '1 台'],
  ]);
  assert.deepEqual(await bars(page, 'card-mem'), [
    ['8GB', '1 台'],
    ['16GB', '1 台'],
  ]);
  assert.deepEqual(await bars(page, 'card-langs'), [
    ['简体中文', '1 台'],
    ['繁体中文', '1 台'],
  ]);
  await card(page, 'card-quality').getByText('暂无数据（老版本客户端不带此字段）').waitFor();
  await expectText(page.getByTestId('mod-penetration'), 'Mod 渗透率：50%（1/2 台订阅过 ≥1 个）', 'mod penetration');
  assert.deepEqual(await bars(page, 'card-session-dur'), [['5~15分钟', '1 次']]);
  assert.deepEqual(await bars(page, 'card-exit-scenes'), [['MainMenu', '1 次']]);

  assert.deepEqual(await tableRows(page, 'card-crashes'), [
    ['2.1.0', '200', '10', '5.0%'],
    ['2.0.0', '200', '9', '4.5%'],
  ]);
  const rate = (v) => card(page, 'card-crashes').locator('tbody tr').filter({ hasText: v }).locator('td').nth(3).locator('span');
  assert.deepEqual(await rate('2.1.0').evaluate((el) => [getComputedStyle(el).color, getComputedStyle(el).fontWeight]), [RED, '700']);
  assert.notEqual(await rate('2.0.0').evaluate((el) => getComputedStyle(el).color), RED);

  assert.deepEqual(await tableRows(page, 'card-load-perf'), [['boot', '4', '2.5秒', '3.0秒', '4.0秒']]);
  assert.deepEqual(await tableRows(page, 'card-save-load'), [
    ['新开档', '1', '800毫秒', '800毫秒', '800毫秒'],
    ['读档', '2', '1.2秒', '1.2秒', '1.2秒'],
  ]);
  await card(page, 'card-save-load')
    .getByText('口径：save_load.elapsed_ms 按 new_game 分组。开新档占比：33%（1/3）——占比异常高 = 玩家反复重开，是前期体验问题的旁证。')
    .waitFor();

  // The window selector reloads the report.
  const week = nextRequest(page, (u) => u.pathname === '/admin/api/dashboard/quality' && u.searchParams.get('days') === '7');
  await choose(page, page.getByTestId('window-select'), '近 7 天');
  await week;
}

// A report call that fails shows the server's message and a retry instead of the cards, whose
// empty texts would read as "no data"; the retry brings the cards.
const REPORT_FAILURES = [
  { path: '/gameplay', api: '/admin/api/dashboard/gameplay', card: 'card-battles', empty: '暂无战斗数据（需要客户端上报 battle_start/end）' },
  { path: '/quality', api: '/admin/api/dashboard/quality', card: 'card-crashes', empty: '暂无数据（需要客户端上报 session_start / abnormal_exit）' },
];

async function reportFailureShown({ env, page, shared }) {
  for (const c of REPORT_FAILURES) {
    const message = `query ${c.path} failed: lost connection to the game database`;
    const failing = await failCalls(page, c.api, message);
    await openAs(page, env.base, shared.super, c.path);
    const error = page.getByTestId('load-error');
    await error.getByText(message, { exact: true }).waitFor();
    await error.getByText('报告加载失败').waitFor();
    assert.equal(await page.getByTestId(c.card).count(), 0, `${c.path}: no cards under the error`);
    assert.equal(await page.getByText(c.empty).count(), 0, `${c.path}: no empty text for a failure`);
    await page.screenshot({ path: `build/e2e-screenshots/report_failure${c.path.replace('/', '_')}.png`, fullPage: true });

    // A new window fails too: the error stays, still without cards.
    const refusedBefore = failing.refused;
    await choose(page, page.getByTestId('window-select'), '近 7 天');
    await until(() => failing.refused > refusedBefore, { what: `${c.path}: the 7-day report asked` });
    await error.getByText(message, { exact: true }).waitFor();
    assert.equal(await page.getByTestId(c.card).count(), 0);

    await failing.restore();
    const retried = nextRequest(page, (u) => u.pathname === c.api && u.searchParams.get('days') === '7');
    await error.getByRole('button', { name: '重试' }).click();
    await retried;
    await page.getByTestId(c.card).waitFor();
    await error.waitFor({ state: 'detached' });
  }
}

export const tests = [
  { name: 'report_gameplay_cards', run: gameplayReport },
  { name: 'report_quality_cards', run: qualityReport },
  { name: 'report_failure_shown_with_retry', run: reportFailureShown },
];
