import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The shell's calls over the console's real client, with the browser's fetch, storage and
// navigation stood in for.
describe('shell calls', () => {
  let items;
  let assigned;
  let answer;

  beforeEach(() => {
    vi.resetModules();
    items = new Map([['admin_last_phone', '13900000000']]);
    assigned = [];
    vi.stubGlobal('localStorage', {
      getItem: (k) => (items.has(k) ? items.get(k) : null),
      setItem: (k, v) => items.set(k, String(v)),
      removeItem: (k) => items.delete(k),
    });
    vi.stubGlobal('location', { assign: (p) => assigned.push(p) });
    vi.stubGlobal('fetch', () =>
      Promise.resolve(new Response(JSON.stringify(answer.body), { status: answer.status })),
    );
  });

  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it('log-in refused with 401 fails with the server message and does not reload the page', async () => {
    answer = { status: 401, body: { code: 401001, message: '手机号或密码错误' } };
    const { login } = await import('./shell');
    const err = await login('13900000000', 'Wrong1Password').catch((e) => e);
    expect(err).toMatchObject({ status: 401, message: '手机号或密码错误' });
    expect(assigned).toEqual([]);
    expect(items.get('admin_last_phone')).toBe('13900000000');
  });

  it('a 401 of any other call still ends the session', async () => {
    items.set('admin_token', 'tok');
    items.set('admin_info', '{"id":1}');
    answer = { status: 401, body: { code: 401001, message: 'token expired' } };
    const { getProfile } = await import('./shell');
    await expect(getProfile()).rejects.toMatchObject({ status: 401 });
    expect(assigned).toEqual(['/login']);
    expect(items.has('admin_token')).toBe(false);
    expect(items.has('admin_info')).toBe(false);
  });
});
