// Direct calls to the service for the browser tests: log-in, accounts, and planted telemetry.

import { deflateSync } from 'node:zlib';
import { ADMIN_PASSWORD, ADMIN_PHONE, APP_KEY } from './harness.mjs';

async function call(base, method, path, { token, body, headers = {} } = {}) {
  const init = { method, headers: { ...headers } };
  if (token) init.headers.Authorization = `Bearer ${token}`;
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(base + path, init);
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // not JSON
  }
  if (!res.ok || json?.code !== 0) {
    throw new Error(`${method} ${path}: HTTP ${res.status} ${text.slice(0, 200)}`);
  }
  return json.data;
}

export function createApi(base) {
  return {
    // POST /admin/api/auth/login
    login: (phone = ADMIN_PHONE, password = ADMIN_PASSWORD) => call(base, 'POST', '/admin/api/auth/login', { body: { phone, password } }),
    // POST /admin/api/admins
    createAdmin: (token, admin) => call(base, 'POST', '/admin/api/admins', { token, body: admin }),
    // GET /admin/api/dashboard/overview
    overview: (token, source = 'player') => call(base, 'GET', `/admin/api/dashboard/overview?source=${source}`, { token }),
    // GET /admin/api/feedbacks
    listFeedbacks: (token, query = '') => call(base, 'GET', `/admin/api/feedbacks?${query}`, { token }),
    // PUT /admin/api/feedbacks/:id/status
    setStatus: (token, id, status) => call(base, 'PUT', `/admin/api/feedbacks/${id}/status`, { token, body: { status } }),
    // POST /api/v1/events, in batches of at most 100
    async postEvents(batch) {
      const { events, ...rest } = batch;
      let accepted = 0;
      for (let i = 0; i < events.length; i += 100) {
        const data = await call(base, 'POST', '/api/v1/events', {
          headers: { 'X-App-Key': APP_KEY },
          body: { ...rest, events: events.slice(i, i + 100) },
        });
        accepted += data.accepted;
      }
      return accepted;
    },
    // POST /api/v1/feedback
    postFeedback(fields, screenshot) {
      const form = new FormData();
      for (const [k, v] of Object.entries(fields)) form.append(k, v);
      if (screenshot) form.append('screenshot', new Blob([screenshot], { type: 'image/png' }), 'shot.png');
      return call(base, 'POST', '/api/v1/feedback', { headers: { 'X-App-Key': APP_KEY }, body: form });
    },
  };
}

// A real PNG of `width` × `height` pixels: a colour gradient, so a screenshot shows it.
export function makePng(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) {
      row[1 + x * 3] = Math.round((255 * x) / width);
      row[2 + x * 3] = Math.round((255 * y) / height);
      row[3 + x * 3] = 200;
    }
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
