// Browser storage of the console: the session and a few remembered choices.

export const TOKEN_KEY = 'admin_token';
export const INFO_KEY = 'admin_info';
export const LAST_PHONE_KEY = 'admin_last_phone';
export const PWD_NOTICE_KEY = 'pwd_notice_shown_for';
export const FEEDBACK_PAGE_SIZE_KEY = 'feedback_page_size';

function store() {
  return globalThis.localStorage;
}

// The stored token, or an empty string.
export function getToken() {
  return store()?.getItem(TOKEN_KEY) ?? '';
}

// The stored administrator record, or an empty object when absent or unreadable.
export function getAdminInfo() {
  try {
    const value = JSON.parse(store()?.getItem(INFO_KEY) ?? 'null');
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

// Replaces the stored administrator record.
export function setAdminInfo(info) {
  store()?.setItem(INFO_KEY, JSON.stringify(info ?? {}));
}

// Starts a session with the log-in answer.
export function saveSession(token, admin) {
  store()?.setItem(TOKEN_KEY, token);
  setAdminInfo(admin);
}

// Ends the session: the token and the administrator record are forgotten.
export function clearSession() {
  store()?.removeItem(TOKEN_KEY);
  store()?.removeItem(INFO_KEY);
}

export function getItem(key) {
  return store()?.getItem(key) ?? null;
}

export function setItem(key, value) {
  store()?.setItem(key, String(value));
}
