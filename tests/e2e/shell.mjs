// The shell: log-in, the 401 rule, the menu by role with its badge, the password notice.

import assert from 'node:assert/strict';
import { ADMIN_NAME, ADMIN_PASSWORD, ADMIN_PHONE } from './harness.mjs';
import { expectToast, menuLabels, openAs, storageItem, until } from './helpers.mjs';

const ACCOUNT_PASSWORD = 'Account1Pass';

async function loginLogoutAnd401({ env, page }) {
  await page.goto(`${env.base}/login`);
  await page.getByPlaceholder('账号（手机号）').fill(ADMIN_PHONE);
  await page.getByPlaceholder('密码').fill('Wrong1Password');
  // A wrong password is answered 401 and shown on the page, which stays as it is: no reload.
  await page.evaluate(() => {
    window.stillTheSamePage = true;
  });
  await page.getByRole('button', { name: /登\s*录/ }).click();
  await expectToast(page, '手机号或密码错误');
  assert.equal(await page.evaluate(() => window.stillTheSamePage), true, 'the log-in page was not reloaded');
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.equal(await page.getByPlaceholder('账号（手机号）').inputValue(), ADMIN_PHONE);
  assert.equal(await page.getByPlaceholder('密码').inputValue(), 'Wrong1Password');
  assert.equal(await storageItem(page, 'admin_last_phone'), ADMIN_PHONE);
  assert.equal(await storageItem(page, 'admin_token'), null);
  // The phone typed last is offered again on a fresh visit.
  await page.reload();
  await until(async () => (await page.getByPlaceholder('账号（手机号）').inputValue()) === ADMIN_PHONE, {
    what: 'phone prefilled from admin_last_phone',
  });

  await page.getByPlaceholder('密码').fill(ADMIN_PASSWORD);
  await page.getByRole('button', { name: /登\s*录/ }).click();
  await expectToast(page, '登录成功');
  await page.waitForURL('**/dashboard');
  assert.ok(await storageItem(page, 'admin_token'));
  const info = JSON.parse(await storageItem(page, 'admin_info'));
  assert.equal(info.role, 'super_admin');
  assert.equal(info.name, ADMIN_NAME);
  await page.getByTestId('admin-name').getByText(ADMIN_NAME).waitFor();

  // A stored token skips the log-in page.
  await page.goto(`${env.base}/login`);
  await page.waitForURL('**/dashboard');

  // Log-out forgets the session without asking the server.
  await page.getByRole('button', { name: '退出登录' }).click();
  await page.waitForURL('**/login');
  assert.equal(await storageItem(page, 'admin_token'), null);
  assert.equal(await storageItem(page, 'admin_info'), null);

  // A token the server refuses: the first 401 clears the session and loads /login.
  await page.evaluate(() => {
    localStorage.setItem('admin_token', 'not-a-valid-token');
    localStorage.setItem('admin_info', JSON.stringify({ id: 1, name: 'x', role: 'super_admin', has_password: true }));
  });
  await page.goto(`${env.base}/gameplay`);
  await page.waitForURL('**/login');
  await until(async () => (await storageItem(page, 'admin_token')) === null, { what: 'token removed' });
  assert.equal(await storageItem(page, 'admin_info'), null);
  await page.getByRole('button', { name: /登\s*录/ }).waitFor();
}

async function menuPerRole({ env, api, page, shared }) {
  // 3 open and 2 in-progress feedbacks, before the demo data adds its own.
  const ids = [];
  for (let i = 1; i <= 5; i++) ids.push((await api.postFeedback({ content: `菜单角标反馈 ${i}`, category: 'bug' })).id);
  await api.setStatus(shared.super.token, ids[0], 'in_progress');
  await api.setStatus(shared.super.token, ids[1], 'in_progress');

  await api.createAdmin(shared.super.token, { name: '运营甲', phone: '13900000002', role: 'operator', password: ACCOUNT_PASSWORD });
  await api.createAdmin(shared.super.token, { name: '观察乙', phone: '13900000003', role: 'viewer', password: ACCOUNT_PASSWORD });
  const viewer = await api.login('13900000003', ACCOUNT_PASSWORD);
  const operator = await api.login('13900000002', ACCOUNT_PASSWORD);

  const feedbackCalls = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/admin/api/feedbacks') feedbackCalls.push(r.url());
  });
  await openAs(page, env.base, viewer, '/dashboard');
  await until(async () => (await menuLabels(page)).length === 3, { what: 'three items for a viewer' });
  assert.deepEqual(await menuLabels(page), ['数据看板', '玩法分析', '环境与质量']);
  await page.getByTestId('card-devices').waitFor();
  assert.equal(feedbackCalls.length, 0, 'a viewer loads no badge');
  assert.equal(await page.getByRole('button', { name: '生成演示数据' }).count(), 0);

  await openAs(page, env.base, shared.super, '/dashboard');
  await until(async () => (await menuLabels(page)).length === 5, { what: 'five items for a super administrator' });
  assert.deepEqual(await menuLabels(page), ['数据看板', '玩法分析', '环境与质量', '反馈管理5', '管理员管理']);
  await page.getByRole('button', { name: '生成演示数据' }).waitFor();

  await openAs(page, env.base, operator, '/dashboard');
  await until(async () => (await menuLabels(page)).join('|') === '数据看板|玩法分析|环境与质量|反馈管理5', {
    what: 'four items and the badge 5 for an operator',
  });
  const badge = page.locator('.ant-layout-sider .ant-badge');
  assert.equal((await badge.textContent()).trim(), '5');
  assert.equal(await page.getByRole('button', { name: '生成演示数据' }).count(), 0);
  // The badge is refreshed on a route change.
  const before = feedbackCalls.length;
  await page.locator('.ant-layout-sider .ant-menu-item').filter({ hasText: '玩法分析' }).click();
  await page.waitForURL('**/gameplay');
  await until(() => feedbackCalls.length >= before + 2, { what: 'badge reloaded after the route change' });
  const selected = await page.locator('.ant-layout-sider .ant-menu-item-selected').textContent();
  assert.equal(selected.trim(), '玩法分析');
}

async function passwordNoticeOncePerToken({ env, api, page, shared }) {
  const phone = '13900000005';
  const first = 'First1Password';
  await api.createAdmin(shared.super.token, { name: '无密码运营', phone, role: 'operator', password: first });
  const login1 = await api.login(phone, first);
  env.adminSql(`UPDATE admins SET password = '' WHERE phone = '${phone}'`);
  // A stored record without has_password makes the layout read the profile.
  const bare = { token: login1.token, admin: { id: login1.admin.id, name: login1.admin.name, phone } };

  const notice = page.locator('.ant-modal').filter({ hasText: '建议立即设置登录密码' });
  await openAs(page, env.base, bare, '/dashboard');
  await notice.waitFor({ state: 'visible' });
  await notice.getByText('您还未设置登录密码，将无法登录后台（本系统仅支持密码登录）。').waitFor();
  assert.equal(await storageItem(page, 'pwd_notice_shown_for'), login1.token);
  assert.equal(JSON.parse(await storageItem(page, 'admin_info')).has_password, false);
  await notice.getByRole('button', { name: '稍后再说' }).click();
  await notice.waitFor({ state: 'hidden' });

  await page.reload();
  await page.getByTestId('card-devices').waitFor();
  await page.waitForTimeout(1500);
  assert.equal(await notice.isVisible(), false, 'the notice comes once per token');

  // Setting a password from the top bar: the dialog's own checks first.
  await page.getByRole('button', { name: '设置密码' }).click();
  const dialog = page.locator('.ant-modal').filter({ hasText: '新密码' });
  await dialog.waitFor({ state: 'visible' });
  await dialog.getByPlaceholder('至少8位，含大写、小写字母和数字').fill('abcdefg1');
  await dialog.getByPlaceholder('再次输入密码').fill('abcdefg1');
  await dialog.getByRole('button', { name: /确\s*定/ }).click();
  await dialog.getByText('需包含大写字母、小写字母和数字').waitFor();
  await dialog.getByPlaceholder('至少8位，含大写、小写字母和数字').fill('Abcde1');
  await dialog.getByText('密码至少8位').waitFor();
  const second = 'Second2Password';
  await dialog.getByPlaceholder('至少8位，含大写、小写字母和数字').fill(second);
  await dialog.getByPlaceholder('再次输入密码').fill('Second2Passwor');
  await dialog.getByRole('button', { name: /确\s*定/ }).click();
  await expectToast(page, '两次输入的密码不一致');
  await dialog.getByPlaceholder('再次输入密码').fill(second);
  await dialog.getByRole('button', { name: /确\s*定/ }).click();
  await expectToast(page, '密码设置成功');
  await dialog.waitFor({ state: 'hidden' });
  assert.equal(JSON.parse(await storageItem(page, 'admin_info')).has_password, true);

  // A new token of a password-less account shows the notice again; "立即设置" opens the dialog.
  const login2 = await api.login(phone, second);
  env.adminSql(`UPDATE admins SET password = '' WHERE phone = '${phone}'`);
  await openAs(page, env.base, { token: login2.token, admin: { id: login2.admin.id, name: login2.admin.name, phone } }, '/dashboard');
  await notice.waitFor({ state: 'visible' });
  await notice.getByRole('button', { name: '立即设置' }).click();
  await dialog.waitFor({ state: 'visible' });
  assert.equal(await storageItem(page, 'pwd_notice_shown_for'), login2.token);
}

// A page whose script has not arrived yet shows the large spinner from the menu click on.
async function spinnerWhilePageScriptLoads({ env, page, shared }) {
  let requested = false;
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  await page.route(/\/assets\/gameplay-[^/]*\.js$/, async (route) => {
    requested = true;
    await held;
    await route.continue();
  });
  await openAs(page, env.base, shared.super, '/dashboard');
  await page.getByTestId('card-devices').waitFor();
  const spinner = page.getByTestId('page-spinner');
  assert.equal(await spinner.count(), 0);

  await page.locator('.ant-layout-sider .ant-menu-item').filter({ hasText: '玩法分析' }).click();
  await until(() => requested, { what: 'the gameplay script requested' });
  try {
    await spinner.waitFor({ state: 'visible', timeout: 10000 });
    assert.equal(await page.getByTestId('card-devices').count(), 0, 'the previous page is gone');
  } finally {
    release();
  }
  await page.getByTestId('window-select').waitFor();
  await spinner.waitFor({ state: 'detached' });
  assert.equal(new URL(page.url()).pathname, '/gameplay');
}

export const tests = [
  { name: 'shell_login_logout_and_401', run: loginLogoutAnd401 },
  { name: 'shell_menu_per_role_with_badge', run: menuPerRole },
  { name: 'shell_password_notice_once_per_token', run: passwordNoticeOncePerToken },
  { name: 'shell_spinner_while_page_script_loads', run: spinnerWhilePageScriptLoads },
];
