// Browser tests of the console against the real service. Needs the test services of
// `make test` (the variables of .run/test/env) and a built server; see harness.mjs.
//
//   source .run/test/env && node tests/e2e/run.mjs [name-filter]
//
// Prints one line per test and closes with "e2e: N passed, M failed".

import path from 'node:path';
import { createApi } from './api.mjs';
import { SCREENSHOT_DIR, startEnvironment } from './harness.mjs';
import { tests as accountTests } from './accounts.mjs';
import { tests as dashboardTests } from './dashboard.mjs';
import { tests as feedbackTests } from './feedbacks.mjs';
import { tests as reportTests } from './reports.mjs';
import { tests as shellTests } from './shell.mjs';

const TEST_TIMEOUT_MS = 120000;

// Order matters only where a test counts rows that later tests add (the badge counts the
// feedback of the menu test before the demo data and the desk add theirs).
const all = [...shellTests, ...dashboardTests, ...reportTests, ...feedbackTests, ...accountTests];

function withTimeout(promise, ms, name) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${name}: timed out after ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// A stray rejection inside a test is that test's problem, not a reason to leave the
// databases and the server behind.
process.on('unhandledRejection', (err) => console.log(`     (unhandled: ${err?.message ?? err})`));

async function main() {
  const filter = process.argv[2] ?? '';
  const chosen = all.filter((t) => t.name.includes(filter));
  let passed = 0;
  let failed = 0;
  let env;
  try {
    env = await startEnvironment();
  } catch (err) {
    console.error(`e2e: environment failed: ${err.stack || err.message}`);
    console.log(`e2e: 0 passed, ${chosen.length} failed`);
    process.exit(1);
  }
  console.log(`e2e: server ${env.binary} on ${env.base}`);
  // An interrupted run still drops its databases and stops its server.
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.once(signal, () => {
      env.stop().finally(() => process.exit(130));
    });
  }
  const api = createApi(env.base);
  const shared = { super: await api.login() };

  for (const t of chosen) {
    const context = await env.browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' });
    const page = await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
    if (process.env.VARDELLE_E2E_CONSOLE) page.on('console', (m) => console.log(`     console.${m.type()}: ${m.text().slice(0, 300)}`));
    const started = Date.now();
    try {
      await withTimeout(t.run({ env, api, page, context, shared }), TEST_TIMEOUT_MS, t.name);
      if (pageErrors.length) throw new Error(`uncaught page errors: ${pageErrors.join(' | ')}`);
      passed++;
      console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
    } catch (err) {
      failed++;
      console.log(`FAIL ${t.name}: ${err.stack || err.message}`);
    } finally {
      await page
        .screenshot({ path: path.join(SCREENSHOT_DIR, `${t.name}.png`), fullPage: true })
        .catch((err) => console.log(`     (no screenshot: ${err.message})`));
      await context.close().catch(() => {});
    }
  }

  await env.stop();
  console.log(`e2e: ${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main();
