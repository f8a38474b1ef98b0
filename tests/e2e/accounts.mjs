// The accounts page: the add dialog with its validation, role change, deletion with
// confirmation, and the protected rows.

import assert from 'node:assert/strict';
import { ADMIN_PHONE } from './harness.mjs';
import { choose, expectToast, openAs, texts, until } from './helpers.mjs';

async function accountsPage({ env, page, shared }) {
  // A second super administrator, as only the seeding makes them.
  env.adminSql(
    "INSERT INTO admins (name, phone, password, role, status, created_at, updated_at) VALUES ('另一位超管', '13900000009', '', 1, 1, 0, 0)",
  );
  await openAs(page, env.base, shared.super, '/admins');
  await page.getByRole('heading', { name: '管理员管理' }).waitFor();
  const rows = page.locator('.ant-table-tbody tr.ant-table-row');
  const row = (phone) => rows.filter({ has: page.locator('td', { hasText: new RegExp(`^${phone}$`) }) });
  await row(ADMIN_PHONE).waitFor();

  // Own row and other super administrators are protected.
  assert.deepEqual((await texts(row(ADMIN_PHONE).locator('td'))).slice(3), ['超级管理员', '当前账号']);
  assert.equal(await row(ADMIN_PHONE).locator('.ant-select').count(), 0);
  assert.deepEqual((await texts(row('13900000009').locator('td'))).slice(3), ['超级管理员', '-']);
  assert.equal(await row('13900000009').locator('.ant-select').count(), 0);

  // The add dialog refuses incomplete and weak entries.
  await page.getByRole('button', { name: '添加管理员' }).click();
  const dialog = page.locator('.ant-modal').filter({ hasText: '初始密码' });
  await dialog.waitFor({ state: 'visible' });
  await dialog.getByText('新管理员用手机号 + 此密码登录，登录后可自行修改').waitFor();
  assert.equal((await dialog.locator('.ant-select').textContent()).trim(), '运营管理员', 'role preset to operator');
  await dialog.getByRole('button', { name: '确定' }).click();
  for (const msg of ['请输入姓名', '请输入手机号', '请输入初始密码']) await dialog.getByText(msg, { exact: true }).waitFor();
  await dialog.getByPlaceholder('请输入管理员姓名').fill('新来的运营');
  await dialog.getByPlaceholder('请输入手机号').fill('13900000021');
  const password = dialog.getByPlaceholder('至少8位，含大写、小写字母和数字');
  await password.fill('abcdefg1');
  await dialog.getByText('需包含大写字母、小写字母和数字', { exact: true }).waitFor();
  await password.fill('Abc1234');
  await dialog.getByText('密码至少8位', { exact: true }).waitFor();
  await password.fill('Abcdefg1');
  await until(async () => (await dialog.locator('.ant-form-item-explain-error').count()) === 0, { what: 'no field errors' });
  await page.screenshot({ path: 'build/e2e-screenshots/accounts_add_dialog.png' });
  await dialog.getByRole('button', { name: '确定' }).click();
  await expectToast(page, '管理员已添加');
  await dialog.waitFor({ state: 'hidden' });
  await row('13900000021').waitFor();
  assert.equal((await row('13900000021').locator('.ant-select').textContent()).trim(), '运营管理员');

  // A taken phone shows the server's message.
  await page.getByRole('button', { name: '添加管理员' }).click();
  await dialog.waitFor({ state: 'visible' });
  assert.equal(await dialog.getByPlaceholder('请输入管理员姓名').inputValue(), '', 'the dialog was cleared');
  await dialog.getByPlaceholder('请输入管理员姓名').fill('重复');
  await dialog.getByPlaceholder('请输入手机号').fill('13900000021');
  await password.fill('Abcdefg1');
  await dialog.getByRole('button', { name: '确定' }).click();
  await expectToast(page, '该手机号已注册');
  await dialog.getByRole('button', { name: '取消' }).click();
  await dialog.waitFor({ state: 'hidden' });

  // Role change.
  await choose(page, row('13900000021').locator('.ant-select'), '观察员');
  await expectToast(page, '角色已更新');
  await until(async () => (await row('13900000021').locator('.ant-select').textContent()).trim() === '观察员', { what: 'role shown' });

  // Deletion behind the confirmation.
  await row('13900000021').getByText('删除').click();
  const confirm = page.locator('.ant-popover').filter({ hasText: '确定要删除此管理员？' });
  await confirm.waitFor({ state: 'visible' });
  await confirm.getByRole('button', { name: '确定' }).click();
  await expectToast(page, '管理员已删除');
  await until(async () => (await row('13900000021').count()) === 0, { what: 'row removed' });
  assert.equal(env.adminSql("SELECT COUNT(*) FROM admins WHERE phone = '13900000021'")[0][0], '0');
}

export const tests = [{ name: 'accounts_add_role_delete_protected_rows', run: accountsPage }];
