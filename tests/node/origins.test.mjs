// Pairing as a browser sees it, in headless Chromium against the demo server with a token
// required: a page on another loopback origin (another port of 127.0.0.1, so the loopback
// exemption of pairing start would otherwise hold) can neither read a pairing code nor replace
// the one the player shows, and its wrong codes do not lock out the user, whose printed code
// still pairs afterwards; the page the player serves itself starts pairing and reads the code.
// Prints "SKIPPED: chromium not found" and exits 0 only when there is no Chromium.
import http from 'node:http';
import path from 'node:path';
import { startDemo } from './demo.mjs';
import { check, chromiumOrSkip, failures, launchChromium, report, startWatchdog } from './chromium.mjs';

const STEP_TIMEOUT_MS = 10000;
const WATCHDOG_MS = 60000;

const browserKit = await chromiumOrSkip();
const { executablePath } = browserKit;


// The other page: an empty document on a port of its own.
function startForeignPage() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end('<!doctype html><title>elsewhere</title>');
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

let demo, foreign, browser;
async function cleanup() {
  await Promise.allSettled([browser?.close(), demo?.stop(), foreign && new Promise((r) => foreign.close(r))]);
}
const watchdog = startWatchdog(WATCHDOG_MS, cleanup);

try {
  demo = await startDemo(['--auth', 'on']);
  check(/^\d{6}$/.test(demo.code || ''), `no pairing code in the demo output: ${demo.output()}`);
  foreign = await startForeignPage();
  browser = await launchChromium(browserKit);
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  await page.goto(`http://127.0.0.1:${foreign.address().port}/`);

  const wrong = demo.code === '000000' ? '000001' : '000000';
  const seen = await page.evaluate(async ({ base, wrong }) => {
    const attempt = async (init) => {
      try {
        const res = await fetch(`${base}/api/v1/pair/start`, { method: 'POST', ...init });
        return `read ${res.status} ${await res.text()}`;
      } catch {
        return 'blocked';
      }
    };
    const r = {
      // A simple request: sent without a pre-flight, its answer unreadable.
      simple: await attempt({ headers: { 'Content-Type': 'text/plain' }, body: '{"ttl_seconds":600}' }),
      // One that needs the pre-flight, which grants nothing.
      preflighted: await attempt({ headers: { 'Content-Type': 'application/json' }, body: '{}' }),
      verify: [],
    };
    for (let i = 0; i < 6; i++) {
      const res = await fetch(`${base}/api/v1/pair/verify`, {
        method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ code: wrong, client: 'elsewhere' }),
      });
      r.verify.push(res.status);
    }
    return r;
  }, { base: demo.base, wrong });
  check(seen.simple === 'blocked', `a page elsewhere read a pairing start answer: ${seen.simple}`);
  check(seen.preflighted === 'blocked', `a page elsewhere passed the pairing start pre-flight: ${seen.preflighted}`);
  check(JSON.stringify(seen.verify) === '[401,401,401,401,401,429]',
    `pair verify from a page elsewhere (readable, limited in its own window): ${JSON.stringify(seen.verify)}`);

  // The code the player printed is still the one, and the page's failures did not lock it out.
  const paired = await fetch(`${demo.base}/api/v1/pair/verify`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code: demo.code, client: 'user' }),
    signal: AbortSignal.timeout(STEP_TIMEOUT_MS),
  });
  check(paired.status === 200, `the printed code no longer pairs: ${paired.status} ${await paired.text()}`);

  // The player's own page starts pairing and reads the code.
  await page.goto(`${demo.base}/`);
  const own = await page.evaluate(async () => {
    try {
      const res = await fetch('/api/v1/pair/start', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
      return { status: res.status, body: await res.json() };
    } catch (e) {
      return { status: 0, body: String(e) };
    }
  });
  check(own.status === 200 && /^\d{6}$/.test(own.body.code || ''), `the served page could not start pairing: ${JSON.stringify(own)}`);
  await ctx.close();
} catch (e) {
  failures.push(`unexpected error: ${e.stack || e}`);
} finally {
  await cleanup();
  clearTimeout(watchdog);
}

report(`ok: pairing start refused to a page elsewhere, its failures counted apart, the served page pairs (${path.basename(executablePath)})`);
