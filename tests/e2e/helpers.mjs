// Page helpers of the browser tests.

import assert from 'node:assert/strict';

// Waits until `fn` returns a truthy value (or stops throwing), then returns it.
export async function until(fn, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      last = new Error(`${what}: got ${JSON.stringify(v)}`);
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${last?.message}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// Opens `path` with a session already stored, as after a log-in.
export async function openAs(page, base, login, path) {
  await page.goto(`${base}/health`);
  await page.evaluate(
    ([token, admin]) => {
      localStorage.setItem('admin_token', token);
      localStorage.setItem('admin_info', JSON.stringify(admin));
    },
    [login.token, login.admin],
  );
  await page.goto(base + path);
}

export const storageItem = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

// Waits for a toast with `text`.
export async function expectToast(page, text) {
  await page.locator('.ant-message-notice').filter({ hasText: text }).first().waitFor({ state: 'visible', timeout: 15000 });
}

// Opens the select `select` and picks the option whose text is `label`; the click is taken
// again when the opening animation moved the list under the pointer.
export async function choose(page, select, label) {
  const dropdown = page.locator('.ant-select-dropdown:not(.ant-select-dropdown-hidden)');
  for (let attempt = 0; attempt < 3; attempt++) {
    await select.click();
    const option = dropdown.locator('.ant-select-item-option').filter({ hasText: new RegExp(`^\\s*${escapeRegExp(label)}\\s*$`) }).first();
    await option.waitFor({ state: 'visible' });
    await page.waitForTimeout(300);
    await option.click();
    const shown = await until(async () => (await select.textContent()).includes(label), {
      timeout: 5000,
      what: `${label} chosen`,
    }).catch(() => false);
    if (shown) return;
  }
  throw new Error(`could not choose ${label}`);
}

const escapeRegExp = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The text contents of `locator`'s matches, trimmed.
export async function texts(locator) {
  return (await locator.allTextContents()).map((t) => t.trim());
}

// The first request after now whose URL satisfies `match`.
export function nextRequest(page, match, timeout = 15000) {
  const waiting = page.waitForRequest((r) => match(new URL(r.url())), { timeout });
  // A test that fails before awaiting it must not end the run with an unhandled rejection.
  waiting.catch(() => {});
  return waiting;
}

// Asserts that the text of `locator` equals `want` once it appears.
export async function expectText(locator, want, what) {
  const got = await until(async () => {
    const t = (await locator.first().textContent())?.trim();
    return t === want ? t : false;
  }, { what: `${what} to read ${want}` }).catch(async (err) => {
    const t = (await locator.first().textContent().catch(() => null))?.trim();
    throw new Error(`${err.message} (last: ${JSON.stringify(t)})`);
  });
  assert.equal(got, want);
}

export const menuLabels = (page) => texts(page.locator('.ant-layout-sider .ant-menu-item .ant-menu-title-content'));

// Answers every call to the API path `pathname` with the envelope of a storage failure carrying
// `message`, as the server does when its database is away. Returns the count of refused calls
// and `restore()`, after which the calls reach the server again.
export async function failCalls(page, pathname, message) {
  const state = { refused: 0 };
  const match = (url) => url.pathname === pathname;
  const handler = (route) => {
    state.refused++;
    return route.fulfill({
      status: 500,
      contentType: 'application/json; charset=utf-8',
      body: JSON.stringify({ code: 500001, message }),
    });
  };
  await page.route(match, handler);
  state.restore = () => page.unroute(match, handler);
  return state;
}
