// A phone's page stays paired across a restart of the player: in headless Chromium the page the
// demo serves pairs in one scan, the demo stops and starts again on the same port with its state
// file, and the page, still holding its token, is back without pairing again; then it removes
// another device from its Devices view, and that device's event stream ends and its token is
// refused. Prints "SKIPPED: chromium not found" and exits 0 only when there is no Chromium.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startDemo } from './demo.mjs';
import { apiClient, check, chromiumOrSkip, failures, freePort, launchChromium, report, sleep, startWatchdog } from './chromium.mjs';

const STEP_TIMEOUT_MS = 15000;
const WATCHDOG_MS = 90000;

const browserKit = await chromiumOrSkip();
const api = apiClient(STEP_TIMEOUT_MS);

async function pairToken(base, client) {
  const start = await api(base, null, 'POST', '/api/v1/pair/start');
  const v = await api(base, null, 'POST', '/api/v1/pair/verify', { code: start.json.code, client });
  return v.json.token;
}

// An event stream held by another device: its status, and a promise that settles when it ends.
function holdStream(base, token) {
  return new Promise((resolve) => {
    const req = http.get(`${base}/api/v1/events`, { headers: { Authorization: `Bearer ${token}` } }, (res) => {
      const ended = new Promise((r) => { res.on('end', r); res.on('close', r); res.on('error', r); });
      res.on('data', () => {});
      resolve({ status: res.statusCode, ended, req });
    });
    req.on('error', () => resolve({ status: 0, ended: Promise.resolve(), req }));
  });
}

const stateHome = fs.mkdtempSync(path.join(os.tmpdir(), 'mrc-devices-restart-'));
const demos = [];
const streams = [];
let browser;
async function cleanup() {
  for (const s of streams) s.req.destroy();
  await Promise.allSettled([browser?.close(), ...demos.map((d) => d.stop())]);
  fs.rmSync(stateHome, { recursive: true, force: true });
}
const watchdog = startWatchdog(WATCHDOG_MS, cleanup);

try {
  const port = await freePort();
  const args = ['--simulated', '--auth', 'on', '--port', String(port)];
  let player = await startDemo(args, { stateHome });
  demos.push(player);
  browser = await launchChromium(browserKit);
  const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const page = await ctx.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  const errors = [];
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  const connected = () => page.waitForFunction(() => document.getElementById('link').dataset.state === 'on', undefined,
    { timeout: STEP_TIMEOUT_MS }).then(() => true, () => false);

  // The page pairs in one scan; a second device pairs too.
  const scan = await api(player.base, null, 'POST', '/api/v1/pair/start');
  await page.goto(`${player.base}/#pair=${scan.json.code}`);
  check(await connected(), 'the page did not pair');
  const token = await page.evaluate((b) => JSON.parse(localStorage.getItem('mrcRemote.tokens') || '{}')[b], player.base);
  check(/^[0-9a-f]{64}$/.test(token || ''), `the page stored no token: ${token}`);
  const tablet = await pairToken(player.base, 'Kitchen tablet');
  // The demo's main loop prints it once the pairing's listener call has told it.
  const said = async (re) => {
    for (let end = Date.now() + STEP_TIMEOUT_MS; Date.now() < end; await sleep(50)) if (re.test(player.output())) return true;
    return false;
  };
  check(await said(/Paired: Kitchen tablet \(read-write\)/), 'the demo did not say who paired');
  const file = fs.readFileSync(path.join(stateHome, 'mrc-demo/devices.json'), 'utf8');
  check(!file.includes(token) && !file.includes(tablet), 'the state file holds a token');
  check((fs.statSync(path.join(stateHome, 'mrc-demo/devices.json')).mode & 0o777) === 0o600, 'the state file is not private');

  // The player restarts with its state file; the page comes back on its own, still paired.
  check((await player.stop()) === 0, 'the demo did not stop cleanly');
  player = await startDemo(args, { stateHome });
  demos.push(player);
  check(/Paired devices: 2 restored/.test(player.output()), `the demo restored no devices: ${player.output().slice(0, 600)}`);
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  check(await connected(), 'the page did not come back after the restart');
  check((await page.locator('#link').textContent()) === 'Connected', `after the restart: '${await page.locator('#link').textContent()}'`);
  check(!/Not paired/.test(await page.locator('body').textContent()), 'the page asks to pair again');
  check((await api(player.base, token, 'GET', '/api/v1/state')).status === 200, "the page's token is refused after the restart");
  const kept = await page.evaluate((b) => JSON.parse(localStorage.getItem('mrcRemote.tokens') || '{}')[b], player.base);
  check(kept === token, 'the page paired again instead of keeping its token');

  // From its Devices view the page removes the other device: that device's stream ends.
  const other = await holdStream(player.base, tablet);
  streams.push(other);
  check(other.status === 200, `the other device's stream after the restart: ${other.status}`);
  await page.click('[data-tab="devices"]');
  const listed = await page.waitForFunction(
    () => [...document.querySelectorAll('#devices li')].some((li) => li.textContent.includes('Kitchen tablet')), undefined,
    { timeout: STEP_TIMEOUT_MS }).then(() => true, () => false);
  if (check(listed, 'the restored device is not listed')) {
    await page.locator('#devices button[aria-label="Remove Kitchen tablet"]').click();
    const ended = await Promise.race([other.ended.then(() => true), sleep(5000).then(() => false)]);
    check(ended, "the removed device's stream goes on");
    check((await api(player.base, tablet, 'GET', '/api/v1/state')).status === 401, 'the removed device is still let in');
  }
  for (const e of errors) check(false, e);
  await ctx.close();
} catch (e) {
  failures.push(`unexpected error: ${e.stack || e}`);
} finally {
  await cleanup();
  clearTimeout(watchdog);
}

report('ok: the page stays paired across a restart with the state file, and removes another device');
