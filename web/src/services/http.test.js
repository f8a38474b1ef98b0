import { describe, expect, it } from 'vitest';
import { ApiError, INFO_KEY, TOKEN_KEY, createHttpClient, failureText } from './http';

function memoryStorage(initial = {}) {
  const items = new Map(Object.entries(initial));
  return {
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => items.set(k, String(v)),
    removeItem: (k) => items.delete(k),
    has: (k) => items.has(k),
  };
}

function jsonResponse(status, body) {
  return new Response(body === undefined ? 'not json' : JSON.stringify(body), {
    status,
    headers: { 'Content-Type': 'application/json; charset=utf-8' },
  });
}

function harness({ status = 200, body, token, timeoutMs = 1000, hang = false } = {}) {
  const calls = [];
  const visited = [];
  const storage = memoryStorage(token ? { [TOKEN_KEY]: token, [INFO_KEY]: '{"id":1}' } : {});
  const fetchFn = (url, init) => {
    calls.push({ url, init });
    if (hang) {
      return new Promise((_, reject) => {
        init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      });
    }
    return Promise.resolve(jsonResponse(status, body));
  };
  const client = createHttpClient({ fetchFn, storage, navigate: (p) => visited.push(p), timeoutMs });
  return { client, calls, visited, storage };
}

describe('http client', () => {
  it('yields the envelope data of a success and sends the stored token', async () => {
    const h = harness({ token: 'tok', body: { code: 0, message: 'success', data: { total: 3 } } });
    await expect(h.client.get('/feedbacks', { status: 'open', page: 1, empty: '' })).resolves.toEqual({
      total: 3,
    });
    expect(h.calls[0].url).toBe('/admin/api/feedbacks?status=open&page=1');
    expect(h.calls[0].init.headers.Authorization).toBe('Bearer tok');
  });

  it('sends JSON bodies and no Authorization header without a token', async () => {
    const h = harness({ body: { code: 0, message: 'success' } });
    await expect(h.client.post('/auth/login', { phone: '1', password: 'p' })).resolves.toBeUndefined();
    const { init } = h.calls[0];
    expect(init.method).toBe('POST');
    expect(init.headers.Authorization).toBeUndefined();
    expect(init.headers['Content-Type']).toBe('application/json');
    expect(JSON.parse(init.body)).toEqual({ phone: '1', password: 'p' });
  });

  const failures = [
    { name: 'business refusal', status: 400, body: { code: 400001, message: '参数错误' }, want: { status: 400, code: 400001, message: '参数错误' } },
    { name: 'forbidden', status: 403, body: { code: 403001, message: '权限不足' }, want: { status: 403, code: 403001, message: '权限不足' } },
    { name: 'answer without envelope', status: 502, body: undefined, want: { status: 502, code: 0, message: '' } },
    { name: 'status 200 with a failure code', status: 200, body: { code: 500001, message: 'boom' }, want: { status: 200, code: 500001, message: 'boom' } },
  ];
  for (const c of failures) {
    it(`fails with the server's message: ${c.name}`, async () => {
      const h = harness({ token: 'tok', status: c.status, body: c.body });
      const err = await h.client.get('/x').catch((e) => e);
      expect(err).toBeInstanceOf(ApiError);
      expect({ status: err.status, code: err.code, message: err.message }).toEqual(c.want);
      expect(h.storage.has(TOKEN_KEY)).toBe(true);
      expect(h.visited).toEqual([]);
    });
  }

  it('ends the session on 401 and still fails the call', async () => {
    const h = harness({ token: 'tok', status: 401, body: { code: 401001, message: 'token expired' } });
    const err = await h.client.get('/auth/profile').catch((e) => e);
    expect(err).toMatchObject({ kind: 'http', status: 401, code: 401001, message: 'token expired' });
    expect(h.storage.has(TOKEN_KEY)).toBe(false);
    expect(h.storage.has(INFO_KEY)).toBe(false);
    expect(h.visited).toEqual(['/login']);
  });

  // A sessionless call (the log-in) is refused with 401 for what it sent: the caller gets the
  // message to show, and neither a stored session nor the page is touched.
  it('leaves the session and the page alone on a 401 of a sessionless call', async () => {
    const h = harness({ token: 'tok', status: 401, body: { code: 401001, message: '手机号或密码错误' } });
    const err = await h.client.post('/auth/login', { phone: '1', password: 'bad' }, { sessionless: true }).catch((e) => e);
    expect(err).toMatchObject({ kind: 'http', status: 401, code: 401001, message: '手机号或密码错误' });
    expect(h.storage.has(TOKEN_KEY)).toBe(true);
    expect(h.storage.has(INFO_KEY)).toBe(true);
    expect(h.visited).toEqual([]);
    expect(JSON.parse(h.calls[0].init.body)).toEqual({ phone: '1', password: 'bad' });
  });

  it('gives up after the time-out', async () => {
    const h = harness({ hang: true, timeoutMs: 20 });
    const err = await h.client.get('/dashboard/overview').catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.kind).toBe('timeout');
  });
});

describe('http client, raw answers', () => {
  it('yields the bytes of a successful raw call with the token sent', async () => {
    const calls = [];
    const storage = { getItem: () => 'tok', removeItem: () => {} };
    const fetchFn = (url, init) => {
      calls.push({ url, init });
      return Promise.resolve(new Response(new Uint8Array([0x89, 0x50, 0x4e, 0x47]), { status: 200 }));
    };
    const client = createHttpClient({ fetchFn, storage, navigate: () => {} });
    const blob = await client.getBlob('/feedbacks/7/screenshot');
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(new Uint8Array([0x89, 0x50, 0x4e, 0x47]));
    expect(calls[0].url).toBe('/admin/api/feedbacks/7/screenshot');
    expect(calls[0].init.headers.Authorization).toBe('Bearer tok');
  });

  it('fails a raw call with the envelope message of a refusal', async () => {
    const fetchFn = () =>
      Promise.resolve(new Response(JSON.stringify({ code: 404001, message: 'no screenshot' }), { status: 404 }));
    const client = createHttpClient({ fetchFn, storage: { getItem: () => 'tok' }, navigate: () => {} });
    const err = await client.getBlob('/feedbacks/7/screenshot').catch((e) => e);
    expect(err).toMatchObject({ status: 404, code: 404001, message: 'no screenshot' });
  });
});

describe('failure text', () => {
  const cases = [
    { name: 'the server message', err: new ApiError('database is down', { status: 500, code: 500001 }), want: 'database is down' },
    { name: 'a time-out', err: new ApiError('', { kind: 'timeout' }), want: '请求超时，请稍后重试' },
    { name: 'no connection', err: new ApiError('', { kind: 'network' }), want: '网络连接失败，请检查网络后重试' },
    { name: 'an answer without envelope', err: new ApiError('', { status: 502 }), want: '加载失败（HTTP 502）' },
    { name: 'nothing known', err: undefined, want: '加载失败' },
  ];
  for (const c of cases) {
    it(`shows ${c.name}`, () => {
      expect(failureText(c.err)).toBe(c.want);
    });
  }

  it('takes the caller fallback when the answer carried no message', () => {
    expect(failureText(new ApiError('', { status: 502 }), '登录失败')).toBe('登录失败（HTTP 502）');
  });
});
