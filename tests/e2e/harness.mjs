// The environment of the browser tests: temporary databases on the test MariaDB, a private
// Redis database, the real server on a free port and Debian's Chromium.

import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createWriteStream, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const SCREENSHOT_DIR = path.join(ROOT, 'build/e2e-screenshots');

export const APP_KEY = 'e2e-app-key';
export const ADMIN_NAME = '端到端管理员';
export const ADMIN_PHONE = '13900000000';
export const ADMIN_PASSWORD = 'E2eInitial1Pass';
// The Redis database of these tests; the C++ tests use database 0.
const REDIS_DB = 7;

function required(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run through \`make test\` or source .run/test/env`);
  return v;
}

// The test MariaDB as the variables of .run/test/env name it.
export function mysqlServer() {
  return {
    host: process.env.VARDELLE_TEST_MYSQL_HOST || '127.0.0.1',
    port: Number(required('VARDELLE_TEST_MYSQL_PORT')),
    user: required('VARDELLE_TEST_MYSQL_USER'),
    password: required('VARDELLE_TEST_MYSQL_PASSWORD'),
  };
}

// Runs SQL text with the mariadb client; the password travels in the environment, never on
// the command line. Returns the tab-separated rows.
export function sql(server, database, text) {
  const args = ['--protocol=TCP', '-h', server.host, '-P', String(server.port), '-u', server.user, '-N', '-B'];
  if (database) args.push(database);
  const r = spawnSync('mariadb', args, {
    input: text,
    encoding: 'utf8',
    env: { ...process.env, MYSQL_PWD: server.password },
  });
  if (r.error) throw r.error;
  if (r.status !== 0) throw new Error(`mariadb failed: ${r.stderr.trim()}`);
  return r.stdout
    .split('\n')
    .filter((l) => l !== '')
    .map((l) => l.split('\t'));
}

function redisCommand(addr, db, ...command) {
  const [host, port] = addr.split(':');
  const r = spawnSync('redis-cli', ['-h', host, '-p', port, '-n', String(db), ...command], { encoding: 'utf8' });
  if (r.error) throw r.error;
  if (r.status !== 0) throw new Error(`redis-cli failed: ${r.stderr.trim()}`);
  return r.stdout.trim();
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    if (dir && existsSync(candidate)) return candidate;
  }
  return '';
}

// The server binary: VARDELLE_SERVER, else the sanitizer build of `make test`, else the release.
export function serverBinary() {
  const candidates = [
    process.env.VARDELLE_SERVER && path.resolve(process.env.VARDELLE_SERVER),
    path.join(ROOT, 'build/test/vardelle-server'),
    path.join(ROOT, 'build/release/vardelle-server'),
  ].filter(Boolean);
  const hit = candidates.find((c) => existsSync(c));
  if (!hit) throw new Error(`no server binary: tried ${candidates.join(', ')}`);
  return hit;
}

// Chromium: VARDELLE_CHROMIUM, else chromium on PATH.
export function chromiumBinary() {
  const hit = process.env.VARDELLE_CHROMIUM || findOnPath('chromium') || findOnPath('chromium-browser');
  if (!hit) throw new Error('chromium not found: install it or set VARDELLE_CHROMIUM');
  return hit;
}

function yamlConfig({ port, admin, game, redisAddr, uploadDir }) {
  const db = (d) => `  host: ${d.host}
  port: ${d.port}
  database: ${d.database}
  username: ${d.user}
  password: ""
  max_open_conns: 10
  max_idle_conns: 2`;
  return `server:
  port: ${port}
  log_level: info
  timezone: Asia/Shanghai
admin_db:
${db(admin)}
game_db:
${db(game)}
redis:
  addr: ${redisAddr}
  db: ${REDIS_DB}
  pool_size: 4
jwt:
  expire_hours: 24
init_admin:
  name: "${ADMIN_NAME}"
  phone: "${ADMIN_PHONE}"
ingest:
  upload_dir: ${uploadDir}
  max_screenshot_kb: 2048
  events_per_min: 100000
  feedback_per_10min: 100000
  heartbeat_per_min: 100000
  events_retention_days: 90
`;
}

async function waitForHealth(base, child, deadlineMs) {
  const until = Date.now() + deadlineMs;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error(`server exited with status ${child.exitCode}`);
    try {
      const res = await fetch(`${base}/health`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error('server did not answer /health in time');
}

// Starts everything; `stop()` undoes it.
export async function startEnvironment() {
  const mysql = mysqlServer();
  const redisAddr = required('VARDELLE_TEST_REDIS_ADDR');
  const tag = `vardelle_e2e_${process.pid}_${randomBytes(3).toString('hex')}`;
  const adminDb = `${tag}_admin`;
  const gameDb = `${tag}_game`;
  const work = mkdtempSync(path.join(os.tmpdir(), 'vardelle-e2e-'));
  const logDir = path.join(ROOT, 'build/e2e');
  mkdirSync(logDir, { recursive: true });
  mkdirSync(SCREENSHOT_DIR, { recursive: true });

  const cleanups = [];
  const stop = async () => {
    for (const fn of cleanups.reverse()) {
      try {
        await fn();
      } catch (err) {
        console.error(`e2e: cleanup failed: ${err.message}`);
      }
    }
  };

  try {
    sql(mysql, '', `CREATE DATABASE \`${adminDb}\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE DATABASE \`${gameDb}\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;`);
    cleanups.push(() => sql(mysql, '', `DROP DATABASE IF EXISTS \`${adminDb}\`; DROP DATABASE IF EXISTS \`${gameDb}\`;`));
    cleanups.push(() => rmSync(work, { recursive: true, force: true }));
    redisCommand(redisAddr, REDIS_DB, 'FLUSHDB');
    cleanups.push(() => redisCommand(redisAddr, REDIS_DB, 'FLUSHDB'));

    const port = await freePort();
    const configPath = path.join(work, 'config.yaml');
    writeFileSync(
      configPath,
      yamlConfig({
        port,
        admin: { ...mysql, database: adminDb },
        game: { ...mysql, database: gameDb },
        redisAddr,
        uploadDir: path.join(work, 'uploads'),
      }),
    );
    const binary = serverBinary();
    const log = createWriteStream(path.join(logDir, 'server.log'));
    const child = spawn(binary, ['-config', configPath], {
      cwd: work,
      env: {
        ...process.env,
        TZ: 'Asia/Shanghai',
        JWT_SECRET: randomBytes(32).toString('hex'),
        INIT_ADMIN_PASSWORD: ADMIN_PASSWORD,
        INGEST_APP_KEY: APP_KEY,
        ADMIN_DB_PASSWORD: mysql.password,
        GAME_DB_PASSWORD: mysql.password,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const spawnFailed = new Promise((_, reject) => child.once('error', reject));
    spawnFailed.catch(() => {});
    child.stdout.pipe(log);
    child.stderr.pipe(log);
    cleanups.push(
      () =>
        new Promise((resolve) => {
          if (child.pid === undefined || child.exitCode !== null || child.signalCode !== null) return resolve();
          child.once('exit', () => resolve());
          child.kill('SIGTERM');
          setTimeout(() => child.exitCode === null && child.kill('SIGKILL'), 15000).unref();
        }),
    );
    const base = `http://127.0.0.1:${port}`;
    await Promise.race([waitForHealth(base, child, 120000), spawnFailed]);

    const require = createRequire(path.join(ROOT, 'web/package.json'));
    const { chromium } = require('playwright-core');
    const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
    const browser = await chromium.launch({
      executablePath: chromiumBinary(),
      headless: true,
      // Playwright adds --no-sandbox unless the sandbox is asked for; only root needs it off.
      chromiumSandbox: !isRoot,
      args: [
        '--headless',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
    cleanups.push(() => browser.close());

    return {
      base,
      browser,
      mysql,
      adminDb,
      gameDb,
      binary,
      adminSql: (text) => sql(mysql, adminDb, text),
      gameSql: (text) => sql(mysql, gameDb, text),
      stop,
    };
  } catch (err) {
    await stop();
    throw err;
  }
}
