// The console's one HTTP client: every call goes to the admin API of the same site and yields
// the envelope's `data`, or fails with an ApiError that carries the envelope's message.

import { INFO_KEY, TOKEN_KEY } from './storage';

export { INFO_KEY, TOKEN_KEY };
export const API_PREFIX = '/admin/api';
export const TIMEOUT_MS = 10000;

// A failed call. `message` is the server's message, or empty so that pages can show their own
// fallback text; `kind` is "http", "network" or "timeout".
export class ApiError extends Error {
  constructor(message, { kind = 'http', status = 0, code = 0, cause } = {}) {
    super(message, { cause });
    this.name = 'ApiError';
    this.kind = kind;
    this.status = status;
    this.code = code;
  }
}

function buildUrl(prefix, path, params) {
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params ?? {})) {
    if (value !== undefined && value !== null && value !== '') query.append(key, String(value));
  }
  const text = query.toString();
  return prefix + path + (text ? `?${text}` : '');
}

async function readEnvelope(res) {
  try {
    const body = await res.json();
    return body && typeof body === 'object' ? body : null;
  } catch {
    return null;
  }
}

// Builds a client over the given fetch, storage and navigation (the browser's by default), so
// tests can run it without a browser.
export function createHttpClient({
  fetchFn = (...args) => globalThis.fetch(...args),
  storage = globalThis.localStorage,
  navigate = (path) => globalThis.location.assign(path),
  prefix = API_PREFIX,
  timeoutMs = TIMEOUT_MS,
} = {}) {
  // `raw` yields the answer's bytes as a Blob instead of the envelope's data. A `sessionless`
  // call (the log-in) does not stand on the stored session: its 401 refuses what was sent and
  // goes back to the caller like any other refusal.
  async function request(method, path, { params, body, raw = false, sessionless = false } = {}) {
    const headers = { Accept: raw ? '*/*' : 'application/json' };
    let payload;
    if (body instanceof FormData) {
      payload = body;
    } else if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      payload = JSON.stringify(body);
    }
    const token = storage?.getItem(TOKEN_KEY);
    if (token) headers.Authorization = `Bearer ${token}`;

    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeoutMs);
    let res;
    try {
      res = await fetchFn(buildUrl(prefix, path, params), {
        method,
        headers,
        body: payload,
        signal: controller.signal,
      });
    } catch (err) {
      if (controller.signal.aborted) throw new ApiError('', { kind: 'timeout' });
      throw new ApiError('', { kind: 'network', cause: err });
    } finally {
      clearTimeout(timer);
    }

    if (raw && res.ok) {
      try {
        return await res.blob();
      } catch (err) {
        throw new ApiError('', { kind: 'network', status: res.status, cause: err });
      }
    }
    const envelope = await readEnvelope(res);
    if (res.status === 401 && !sessionless) {
      // The session is over: forget it and start again from the log-in page.
      storage?.removeItem(TOKEN_KEY);
      storage?.removeItem(INFO_KEY);
      navigate('/login');
    }
    if (res.ok && envelope && envelope.code === 0) return envelope.data;
    throw new ApiError(typeof envelope?.message === 'string' ? envelope.message : '', {
      status: res.status,
      code: typeof envelope?.code === 'number' ? envelope.code : 0,
    });
  }

  return {
    request,
    get: (path, params) => request('GET', path, { params }),
    // GET of bytes (an image), with the same token and 401 rule.
    getBlob: (path) => request('GET', path, { raw: true }),
    post: (path, body, options) => request('POST', path, { ...options, body }),
    put: (path, body) => request('PUT', path, { body }),
    del: (path, params) => request('DELETE', path, { params }),
  };
}

// The text a page shows for a failed call: the server's message, else what went wrong on the
// way. `fallback` stands in for an answer that carried no message at all.
export function failureText(err, fallback = '加载失败') {
  if (typeof err?.message === 'string' && err.message !== '') return err.message;
  if (err?.kind === 'timeout') return '请求超时，请稍后重试';
  if (err?.kind === 'network') return '网络连接失败，请检查网络后重试';
  if (err?.status) return `${fallback}（HTTP ${err.status}）`;
  return fallback;
}

const http = createHttpClient();
export default http;
