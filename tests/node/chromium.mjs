// What the tests that drive a page in headless Chromium share: finding and starting the browser
// (a run without Chromium is skipped, not failed), the problems a run collects, its watchdog and
// verdict, and the small HTTP and port helpers they use beside the page.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

function findChromium() {
  const candidates = [];
  if (process.env.CHROMIUM) candidates.push(process.env.CHROMIUM);
  for (const dir of (process.env.PATH || '').split(path.delimiter).filter(Boolean))
    for (const name of ['chromium', 'chromium-browser']) candidates.push(path.join(dir, name));
  candidates.push('/usr/bin/chromium');
  return candidates.find((c) => {
    try {
      fs.accessSync(c, fs.constants.X_OK);
      return fs.statSync(c).isFile();
    } catch {
      return false;
    }
  });
}

// The browser to drive, or the run ends here as skipped (exit 0) when the machine has none.
// playwright-core is loaded only once there is a browser for it.
export async function chromiumOrSkip() {
  const executablePath = findChromium();
  if (!executablePath) {
    console.log('SKIPPED: chromium not found (set $CHROMIUM or put chromium on PATH)');
    process.exit(0);
  }
  const { chromium } = await import('playwright-core');
  return { chromium, executablePath };
}

// Headless, and quiet: no background traffic of its own that could reach the loopback servers.
export function launchChromium({ chromium, executablePath }, extraArgs = []) {
  return chromium.launch({
    executablePath,
    timeout: 30000,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...extraArgs],
  });
}

// Problems are collected, not thrown, so that one run reports all of them.
export const failures = [];
export function check(cond, what) {
  if (!cond) failures.push(what);
  return !!cond;
}
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A REST call with an optional token and JSON body, bounded in time; the answer's JSON is null
// when it is not JSON.
export function apiClient(timeoutMs) {
  return async function api(base, token, method, route, body) {
    const headers = token ? { Authorization: `Bearer ${token}` } : {};
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await fetch(`${base}${route}`, {
      method, headers, body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(timeoutMs),
    });
    const text = await res.text();
    let json = null;
    try { json = JSON.parse(text); } catch { /* not JSON */ }
    return { status: res.status, json, text, headers: res.headers };
  };
}

// A loopback port with nothing listening on it (free to take, or to find closed).
export async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// Ends the run as failed, with the problems found so far, when it has not finished in `ms`.
export function startWatchdog(ms, cleanup) {
  return setTimeout(async () => {
    console.error(`FAIL: no result within ${ms} ms`);
    for (const f of failures) console.error(`  - ${f}`);
    await cleanup();
    process.exit(1);
  }, ms);
}

// The run's verdict: every problem found and exit status 1, or the line that says what passed.
export function report(okLine) {
  if (failures.length) {
    console.error(`FAIL: ${failures.length} problem(s)`);
    for (const f of failures) console.error(`  - ${f}`);
    process.exit(1);
  }
  console.log(okLine);
}
