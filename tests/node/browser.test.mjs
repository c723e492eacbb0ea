// Drives the remote page (web/remote/) in headless Chromium against demo servers. Rounds that
// share nothing run side by side to keep the run short:
// - pairing and playing: the page from its own static server (another origin, so every call with
//   a token goes through the CORS pre-flight) pairs with a pasted, spaced code, plays, seeks,
//   follows the event stream, moves to other files (its lists follow), marks a plain
//   acknowledgement as pending, names languages, and prints the tap-to-result latency;
// - what the page explains: an unreachable player, a player that refuses web pages, a token the
//   player forgot, the page opened from a file;
// - the page the player serves, paired in one scan: the first screen at 360×640, 390×844 and
//   844×390 (boxes inside the viewport, no sideways scrolling, no wrapped button text, 44 px
//   targets), a failed tap far down the page shown where the thumb is, every view in light and
//   dark (screenshots in $MRC_BUILD_DIR/remote-page/) checked with axe-core, paired and unpaired;
// - the demo's own player, answering changes late: a tap stays pending through the clock's states
//   until its change comes; the lists follow another client's queue edit and file, and the
//   player's own move to the next item at the end of one;
// - the player killed and started again: Reconnecting…, Player unreachable, back by itself;
// - every event stream held by other clients: the page polls and shows other clients' changes;
// - lists pushed on the stream (event: queue, chapters, tracks) shown as they come;
// - no pairing on a network listener: the page says changes are refused before any tap;
// - a read-only player: no controls, and on the devices view only signing this device out;
// - installability: manifest, icons and favicon, and Chromium's own check in a persistent profile;
// - the C host example (examples/c-host, $MRC_C_HOST): only the controls of its three operations.
// Prints "SKIPPED: chromium not found" and exits 0 only when there is no Chromium.
import fs from 'node:fs';
import os from 'node:os';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { spawn } from 'node:child_process';
import { startDemo } from './demo.mjs';
import { apiClient, check, chromiumOrSkip, failures, freePort as closedPort, launchChromium, sleep, startWatchdog } from './chromium.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const PAGE_DIR = path.join(ROOT, 'web/remote');
const OUT_DIR = process.env.MRC_BUILD_DIR || path.join(ROOT, 'build');
const SHOT_DIR = path.join(OUT_DIR, 'remote-page');
const STEP_TIMEOUT_MS = 10000;
const WATCHDOG_MS = 150000;
const FOREIGN_HOST = 'remote.test'; // mapped to 127.0.0.1 inside the browser only
const LAN_HOST = 'playerbox'; // a single-label name, as a phone on the LAN may use; also 127.0.0.1

const browserKit = await chromiumOrSkip();
const { chromium, executablePath } = browserKit;
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const figures = [];

// The page's files and nothing else.
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.webmanifest': 'application/manifest+json', '.svg': 'image/svg+xml', '.png': 'image/png', '.ico': 'image/x-icon',
};
const PAGE_FILES = fs.readdirSync(PAGE_DIR).filter((n) => TYPES[path.extname(n)]);
function startStatic() {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname.replace(/^\/$/, '/index.html').slice(1);
    if (req.method !== 'GET' || !PAGE_FILES.includes(name)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(name)], 'Cache-Control': 'no-store' });
    res.end(fs.readFileSync(path.join(PAGE_DIR, name)));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

const api = apiClient(STEP_TIMEOUT_MS);
const getState = (base, token) => api(base, token, 'GET', '/api/v1/state');

// A token of its own, paired from loopback as a second client would. After each pairing the demo
// starts a fresh code of its own, which replaces one started just before: the pairing is tried
// again then, and waits for the demo's fresh code so that the next one is not replaced.
async function pairToken(player, client) {
  for (let attempt = 0; attempt < 5; attempt++) {
    const codes = () => (player.output().match(/Pairing code: /g) || []).length;
    const before = codes();
    const start = await api(player.base, null, 'POST', '/api/v1/pair/start');
    const v = await api(player.base, null, 'POST', '/api/v1/pair/verify', { code: start.json.code, client });
    if (v.status !== 200) continue;
    for (let i = 0; i < 60 && codes() <= before; i++) await sleep(50);
    return v.json.token;
  }
  return check(false, `pairing ${client} failed five times`) || '';
}

// Polls the player until its document at `route` (the state by default) satisfies `pred`
// (bounded by STEP_TIMEOUT_MS); a miss is a failure of its own, so later checks still run.
async function serverReaches(base, token, pred, what, route = '/api/v1/state') {
  const end = Date.now() + STEP_TIMEOUT_MS;
  for (;;) {
    const st = await api(base, token, 'GET', route).catch(() => null);
    if (st && st.status === 200 && pred(st.json)) return true;
    if (Date.now() > end) return check(false, `the player never reached ${what}: ${JSON.stringify(st && st.json)}`);
    await sleep(50);
  }
}

// Waits for a condition in the page; a miss is a failure named `what`, not an exception.
async function until(page, fn, arg, what, timeout = STEP_TIMEOUT_MS) {
  const ok = await page.waitForFunction(fn, arg, { timeout }).then(() => true, () => false);
  return check(ok, what);
}

// The C host example: a player of four operations (state, play/pause, seek, volume) serving its
// own remote page on a system-chosen port, with pairing.
async function startCHost() {
  const exe = process.env.MRC_C_HOST;
  if (!exe) return null;
  const proc = spawn(exe, ['--serve', '0'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  const ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`c-host did not start in time: ${out}`)), STEP_TIMEOUT_MS);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Listening on http:\/\/127\.0\.0\.1:(\d+)/);
      const code = out.match(/Pairing code: (\d{6})/);
      if (m && code) {
        clearTimeout(timer);
        resolve({ base: `http://127.0.0.1:${m[1]}`, code: code[1] });
      }
    });
    proc.on('exit', (c) => { clearTimeout(timer); reject(new Error(`c-host exited with ${c}: ${out}`)); });
  });
  return {
    ...ready,
    stop() {
      if (proc.exitCode !== null) return Promise.resolve(proc.exitCode);
      const done = new Promise((r) => proc.once('exit', r));
      proc.stdin.end(); // its Enter key: it stops and checks that every block was released
      const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
      return done.finally(() => clearTimeout(t));
    },
  };
}

const demos = [];
// The library's simulated player, whose documents the checks know.
async function demo(args) {
  const d = await startDemo(['--simulated', ...args]);
  demos.push(d);
  return d;
}
let web, browser, cHost;
const cleanups = [];
const watchdog = startWatchdog(WATCHDOG_MS, cleanup);

async function cleanup() {
  await Promise.allSettled([browser?.close(), ...demos.map((d) => d.stop()), cHost?.stop(),
    web && new Promise((r) => web.close(r)), ...cleanups.map((f) => f())]);
}

function watchPage(page, label, errors) {
  page.on('pageerror', (e) => errors.push(`${label}: page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(`${label}: console: ${m.text()}`); });
}

// Refused requests are logged by the browser itself; anything else, a blocked script or style
// included, is a fault.
function reportErrors(errors, allowed = /Failed to load resource/) {
  for (const e of errors.filter((x) => !allowed.test(x))) check(false, e);
}

async function newPage(label, options = {}) {
  const ctx = await browser.newContext(options);
  const page = await ctx.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  const errors = [];
  watchPage(page, label, errors);
  return { ctx, page, errors };
}

const noticeTitle = (page) => page.locator('#notice-title').textContent();
// The text of an element, or '' at once when the page has no such element.
const textOf = (page, id) => page.evaluate((x) => document.getElementById(x)?.textContent ?? '', id);
const linkState = (page) => page.locator('#link').getAttribute('data-state');
const tokenIn = (page, base) => page.evaluate((b) => JSON.parse(localStorage.getItem('mrcRemote.tokens') || '{}')[b], base);

// ---- pairing and playing ------------------------------------------------------------------------
async function roundPlay(pageUrl) {
  const player = await demo(['--auth', 'on']);
  check(/^\d{6}$/.test(player.code || ''), `no pairing code in the demo output: ${player.output()}`);
  const { ctx, page, errors } = await newPage('remote', { viewport: { width: 1100, height: 900 } });
  await page.goto(pageUrl);

  await page.fill('#server', player.base);
  await page.locator('#server').dispatchEvent('change');
  await until(page, () => document.getElementById('link').textContent === 'Not paired', undefined, 'the page does not ask to pair');
  check(await page.locator('#code').isVisible(), 'no code field before pairing');
  check(!(await page.locator('#play').isVisible()), 'the remote shows before pairing');

  // A wrong code first: the page must say so and stay on the pairing screen.
  const wrong = String((Number(player.code) + 1) % 1000000).padStart(6, '0');
  await page.fill('#code', wrong);
  await page.click('#pair');
  await until(page, () => !document.getElementById('notice').hidden &&
    document.getElementById('notice-title').textContent.endsWith('Wrong or expired code'), undefined, 'wrong code not explained');

  // The right code, pasted as a phone's clipboard has it: "826 944".
  await page.locator('#code').fill(`${player.code.slice(0, 3)} ${player.code.slice(3)}`);
  check((await page.locator('#code').inputValue()) === player.code, `the pasted code reads ${await page.locator('#code').inputValue()}`);
  await page.click('#pair');
  await until(page, () => document.getElementById('link').dataset.state === 'on', undefined, 'not connected after pairing with a spaced code');
  check(await page.locator('#notice').isHidden(), 'the notice stays after pairing');
  check(/^Paired as \S/.test(await textOf(page, 'who')), `header after pairing: '${await textOf(page, 'who')}'`);
  check(await page.locator('#code').isHidden(), 'the pairing screen stays after pairing');
  const token = await tokenIn(page, player.base);
  check(/^[0-9a-f]{64}$/.test(token || ''), `no token stored for ${player.base}: ${token}`);
  if (!token) return ctx.close();
  check((await page.locator('#title').textContent()) === 'sample_4k.mkv', 'title not shown');
  check((await page.locator('#audio option').count()) === 2, 'audio tracks not listed');
  check((await page.locator('#subtitle option').count()) === 3, 'subtitle tracks (and Off) not listed');
  check((await page.locator('#chapters button').count()) === 3, 'chapters not listed');

  await page.click('#play');
  await until(page, () => document.getElementById('play').getAttribute('aria-pressed') === 'true', undefined, 'play not shown');
  await page.fill('#seek-to', '25:00');
  await page.click('#seek-go');
  await until(page, () => document.getElementById('pos-text').textContent === '25:00', undefined, 'seek not shown');
  await page.locator('#volume').fill('35');
  await page.locator('#volume').dispatchEvent('change');
  await serverReaches(player.base, token, (s) => s.volume === 35, 'volume 35');
  await page.selectOption('#audio', '1');
  await serverReaches(player.base, token, (s) => s.active_audio === 1, 'audio track 1');
  await page.click('#delay-plus');
  await until(page, () => document.getElementById('delay').value === '100', undefined, 'delay not shown');

  // Next, previous and stop, and the queue: a tap on an item plays it.
  await page.click('[data-tab="queue"]');
  const titled = (t) => until(page, (x) => document.getElementById('title').textContent === x, t, `title never became ${t}`);
  await until(page, () => document.querySelectorAll('#queue button.item').length === 3, undefined, 'queue not listed');
  await page.click('#next');
  await titled('episode_02.mkv');
  await until(page, () => document.querySelector('#queue li:nth-child(2) button.item')?.getAttribute('aria-current') === 'true',
    undefined, 'the queue does not follow Next');
  await page.click('#prev');
  await titled('sample_4k.mkv');
  await page.click('#stop');
  await until(page, () => document.getElementById('play').getAttribute('aria-pressed') === 'false' &&
    document.getElementById('pos-text').textContent === '0:00', undefined, 'stop not shown');
  await page.click('#queue li:nth-child(3) button.item');
  await titled('episode_03.mkv');
  await serverReaches(player.base, token, (s) => s.title === 'episode_03.mkv' && s.playing === true, 'queue item 3 playing');
  await page.click('#prev');
  await page.click('#prev');
  await titled('sample_4k.mkv');

  // Another file, by the page's own Next and by another client: tracks, chapters and queue are
  // read again, and the selected audio track and chapter follow the state.
  if (await page.locator('[data-tab="now"]').isVisible()) await page.click('[data-tab="now"]');
  await page.selectOption('#audio', '1');
  await serverReaches(player.base, token, (s) => s.active_audio === 1, 'audio track 1 again');
  await page.locator('#chapters button.item').nth(2).click();
  await until(page, () => document.querySelectorAll('#chapters button.item')[2]?.getAttribute('aria-current') === 'true',
    undefined, 'the tapped chapter is not marked');
  for (const who of ['the page', 'another client']) {
    const read = new Set();
    const onRequest = (r) => { const p = new URL(r.url()).pathname; if (r.method() === 'GET') read.add(p); };
    page.on('request', onRequest);
    const before = await page.locator('#title').textContent();
    if (who === 'the page') await page.click('#next');
    else await api(player.base, token, 'POST', '/api/v1/next');
    await until(page, (t) => document.getElementById('title').textContent !== t, before, `${who}: Next not shown`);
    await sleep(400);
    page.off('request', onRequest);
    for (const p of ['/api/v1/tracks', '/api/v1/chapters', '/api/v1/queue'])
      check(read.has(p), `${who} moved to another file and the page did not read ${p} again`);
    const st = (await getState(player.base, token)).json;
    check((await page.locator('#audio').inputValue()) === String(st.active_audio),
      `${who}: audio shows ${await page.locator('#audio').inputValue()}, the player has ${st.active_audio}`);
    const current = await page.evaluate(() => [...document.querySelectorAll('#chapters button.item')]
      .findIndex((b) => b.getAttribute('aria-current') === 'true'));
    check(current === st.current_chapter, `${who}: chapter ${current} marked, the player is in ${st.current_chapter}`);
  }

  // Back where the checks below expect the player.
  await api(player.base, token, 'POST', '/api/v1/queue', { op: 'play', index: 0 });
  await page.fill('#seek-to', '25:00');
  await page.click('#seek-go');
  await until(page, () => document.getElementById('pos-text').textContent === '25:00', undefined, 'seek 25:00 again');

  // Another client's change is pushed: the page follows the event stream, shows the change
  // within a second and asks for no state meanwhile.
  const following = await until(page, () => document.getElementById('link').dataset.updates === 'stream', undefined,
    'the page does not follow the event stream');
  if (following) {
    const polled = [];
    const onRequest = (r) => { if (new URL(r.url()).pathname === '/api/v1/state') polled.push(r.url()); };
    page.on('request', onRequest);
    const changed = await api(player.base, token, 'POST', '/api/v1/volume', { volume: 62 });
    const answered = Date.now();
    check(changed.status === 200, `the other client's change: ${changed.status}`);
    const shownAfter = await page.waitForFunction(() => document.getElementById('volume-out').textContent === '62')
      .then(() => Date.now() - answered, () => -1);
    page.off('request', onRequest);
    check(shownAfter >= 0 && shownAfter < 1000, `another client's change reached the page after ${shownAfter} ms (at most 1000)`);
    check(polled.length === 0, `the page polled the state while following the stream: ${polled.join(', ')}`);
  }

  // Tap to result: the time from a tap on Mute to the button showing the new state.
  const taps = [];
  for (let i = 0; i < 6; i++) {
    taps.push(await page.evaluate(() => new Promise((resolve) => {
      const b = document.getElementById('mute');
      const before = b.getAttribute('aria-pressed');
      const t0 = performance.now();
      const mo = new MutationObserver(() => {
        if (b.getAttribute('aria-pressed') !== before || b.hasAttribute('data-pending')) {
          mo.disconnect();
          resolve(performance.now() - t0);
        }
      });
      mo.observe(b, { attributes: true });
      b.click();
      setTimeout(() => { mo.disconnect(); resolve(-1); }, 5000);
    })));
    await sleep(50);
  }
  check(taps.every((t) => t >= 0), `a tap on Mute showed no result: ${taps.join(', ')}`);
  const sorted = [...taps].sort((a, b) => a - b);
  figures.push(`tap-to-result on loopback: median ${sorted[sorted.length >> 1].toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms (${taps.length} taps)`);

  // A player that acknowledges a change without its state: the control is marked pending until
  // the stream brings the new state.
  // The player acknowledges at once and makes the change a little later, as such a player does.
  await page.route('**/api/v1/volume', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    await route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' });
    setTimeout(() => api(player.base, token, 'POST', '/api/v1/volume', body).catch(() => {}), 400);
  });
  const mutedBefore = await page.locator('#mute').getAttribute('aria-pressed');
  await page.click('#mute');
  await until(page, () => document.getElementById('mute').hasAttribute('data-pending') ||
    document.getElementById('mute').getAttribute('aria-busy') === 'true', undefined, 'no pending mark after a plain acknowledgement');
  await until(page, (b) => document.getElementById('mute').getAttribute('aria-pressed') !== b &&
    !document.getElementById('mute').hasAttribute('data-pending'), mutedBefore, 'the pending mark stays after the state came');
  await page.unroute('**/api/v1/volume');

  // The capture arrives as a blob URL made from an authorised fetch.
  await page.click('#capture');
  await until(page, () => {
    const img = document.getElementById('frame');
    return !img.hidden && img.src.startsWith('blob:') && img.complete && img.naturalWidth === 4;
  }, undefined, 'no captured frame');

  const st = await getState(player.base, token);
  check(st.status === 200, `GET /api/v1/state with the page's token: ${st.status}`);
  check(st.json.playing === true, `server reports playing ${st.json.playing}`);
  check(st.json.position_sec === 1500, `server reports position ${st.json.position_sec}, expected 1500`);
  check(st.json.volume === 62 && st.json.subtitle_delay_ms === 100,
    `server reports volume ${st.json.volume}, delay ${st.json.subtitle_delay_ms}`);

  // Languages by name, two- and three-letter codes alike.
  await page.route('**/api/v1/tracks', (route) => route.fulfill({
    status: 200, contentType: 'application/json',
    body: JSON.stringify({ ok: true, audio: [{ index: 0, lang: 'fre', title: 'Commentary', selected: true }, { index: 1, lang: 'de', title: '', selected: false }], subtitle: [] }),
  }));
  await page.selectOption('#audio', '0').catch(() => {});
  await until(page, () => document.querySelector('#audio option')?.textContent === 'French · Commentary', undefined,
    `language names: ${await page.locator('#audio').innerText().catch(() => '')}`);
  check((await page.locator('#audio option').nth(1).textContent()) === 'German', 'a two-letter code is not named');
  await page.unroute('**/api/v1/tracks');

  // The token survives a reload; the page reconnects by itself.
  await page.reload();
  await until(page, () => document.getElementById('link').dataset.state === 'on', undefined, 'not connected after a reload');
  check((await page.locator('#play').getAttribute('aria-pressed')) === 'true', 'state after reload is not playing');

  // Pair again, in the settings: the player forgets the old token too; then a new pairing.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.click('[data-tab="devices"]'); // the devices list names this browser's device
  await until(page, () => document.querySelector('#devices strong') !== null, undefined, 'this device is not listed');
  await page.click('[data-tab="settings"]');
  await page.click('#forget');
  await until(page, () => document.getElementById('link').textContent === 'Not paired', undefined, 'Pair again does not ask to pair');
  await serverReaches(player.base, null, () => true, 'the player', '/api/v1/health');
  const forgotten = await (async () => {
    for (let i = 0; i < 100; i++) {
      if ((await getState(player.base, token)).status === 401) return true;
      await sleep(50);
    }
    return false;
  })();
  check(forgotten, 'after Pair again the player still accepts the old token');
  const again = await api(player.base, null, 'POST', '/api/v1/pair/start');
  await page.fill('#code', again.json.code || '');
  await page.click('#pair');
  await until(page, () => document.getElementById('link').dataset.state === 'on', undefined, 'not connected after pairing again');
  const token2 = await tokenIn(page, player.base);

  // Signing out on the devices view: the player forgets the token, the page asks to pair again.
  await page.click('[data-tab="devices"]');
  await page.locator('#devices button', { hasText: 'Sign out' }).click();
  await until(page, () => document.getElementById('link').textContent === 'Not paired' &&
    !document.getElementById('code').closest('[hidden]') && document.getElementById('code').getClientRects().length > 0,
  undefined, 'signing out does not show the pairing screen');
  check(!(await tokenIn(page, player.base)), 'the token stays stored after signing out');
  check(!!token2 && (await getState(player.base, token2)).status === 401, 'the signed-out token is still let in');
  reportErrors(errors);
  await ctx.close();
}

// ---- what the page explains -------------------------------------------------------------------
async function roundExplain(pageUrl, pagePort) {
  const [player, openPlayer] = await Promise.all([demo(['--auth', 'on']), demo(['--auth', 'off'])]);
  const { ctx, page, errors } = await newPage('explain');
  const explain = async (pageAddress, server, expected) => {
    await page.goto(pageAddress);
    await page.fill('#server', server);
    await page.locator('#server').dispatchEvent('change');
    await page.waitForFunction((t) => document.getElementById('notice-title').textContent === t && !document.getElementById('notice').hidden, expected)
      .catch(() => {});
    const got = await noticeTitle(page);
    check(got === expected, `${server} from ${pageAddress}: notice '${got}', expected '${expected}'`);
  };
  await explain(pageUrl, `http://127.0.0.1:${await closedPort()}`, 'Cannot reach the player');
  check(await page.locator('#notice-retry').isVisible(), 'no Retry for an unreachable player');
  // Without authentication the player refuses pages from other sites.
  await explain(`http://${FOREIGN_HOST}:${pagePort}/`, openPlayer.base, 'The player refuses web pages');
  // A stored token that the player no longer knows: pair again.
  await page.goto(pageUrl);
  await page.evaluate((base) => localStorage.setItem('mrcRemote.tokens', JSON.stringify({ [base]: 'f'.repeat(64) })), player.base);
  await explain(pageUrl, player.base, 'Pairing needed');
  check(await page.evaluate((base) => !(base in JSON.parse(localStorage.getItem('mrcRemote.tokens') || '{}')), player.base),
    'the refused token is still stored');
  // Opened from a file: the page's origin is "null", which the player serves once paired.
  const fresh = await api(player.base, null, 'POST', '/api/v1/pair/start');
  await page.goto(`file://${path.join(PAGE_DIR, 'index.html')}`);
  await page.fill('#server', player.base);
  await page.fill('#code', fresh.json.code || '');
  await page.click('#pair');
  await page.waitForFunction(() => document.getElementById('link').dataset.state === 'on').catch(() => {});
  check((await page.locator('#link').textContent()) === 'Connected', `page opened from a file: '${await page.locator('#link').textContent()}'`);
  // A page from disk cannot load its manifest (no origin); that is the browser's own complaint.
  reportErrors(errors, /Failed to load resource|[Mm]anifest/);
  await ctx.close();
}

// Boxes of the first screen's elements: inside the viewport and above the tab bar.
async function firstScreen(page) {
  return page.evaluate(() => {
    const ids = ['title', 'position', 'pos-text', 'dur-text', 'prev', 'back', 'play', 'fwd', 'next', 'stop', 'mute', 'volume'];
    const bar = document.getElementById('tabs');
    const bottom = bar && getComputedStyle(bar).position === 'fixed' ? bar.getBoundingClientRect().top : innerHeight;
    const out = [];
    for (const id of ids) {
      const r = document.getElementById(id).getBoundingClientRect();
      if (!(r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth + 0.5 && r.bottom <= bottom + 0.5))
        out.push(`#${id} at ${Math.round(r.left)},${Math.round(r.top)}..${Math.round(r.right)},${Math.round(r.bottom)}`);
    }
    const overflow = document.documentElement.scrollWidth - document.documentElement.clientWidth;
    if (overflow > 0) out.push(`scrolls sideways by ${overflow} px`);
    const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
    for (const b of document.querySelectorAll('button')) {
      if (!shown(b)) continue;
      const r = b.getBoundingClientRect();
      const name = b.id || b.getAttribute('aria-label') || b.textContent.trim();
      if (r.width < 44 || r.height < 44) out.push(`button ${name} is ${Math.round(r.width)}×${Math.round(r.height)} px`);
      // Each run of text on one line: a wrapped one has rectangles on several lines.
      const walk = document.createTreeWalker(b, NodeFilter.SHOW_TEXT);
      for (let t = walk.nextNode(); t; t = walk.nextNode()) {
        if (!t.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(t);
        const lines = new Set([...range.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top)));
        if (lines.size > 1) out.push(`button ${name} wraps its text`);
      }
    }
    for (const e of document.querySelectorAll('#view-now input[type=range], #view-now select')) {
      if (!shown(e)) continue;
      const r = e.getBoundingClientRect();
      if (r.height < 44) out.push(`#${e.id} is ${Math.round(r.height)} px high`);
    }
    return out;
  });
}

async function axeCheck(page, what) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  for (const v of result.violations)
    check(false, `axe, ${what}: ${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join('; ')}`);
}

// ---- the page the player serves, paired in one scan ----------------------------------------------
async function roundServed() {
  const player = await demo(['--auth', 'on']);
  const { ctx, page, errors } = await newPage('served', { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  fs.mkdirSync(SHOT_DIR, { recursive: true });

  // Unpaired: the focused pairing screen, light and dark.
  await page.goto(`${player.base}/`);
  await until(page, () => document.getElementById('link').textContent === 'Not paired', undefined, 'served page does not ask to pair');
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: path.join(SHOT_DIR, `pairing-${scheme}.png`) });
    await axeCheck(page, `pairing screen, ${scheme}`);
  }
  check(!(await page.locator('#tabs').isVisible()), 'the tab bar shows before pairing');
  check(!(await page.locator('#play').isVisible()), 'the remote shows before pairing');

  const scan = await api(player.base, null, 'POST', '/api/v1/pair/start');
  await page.goto('about:blank'); // a new load, not a jump within the page
  await page.goto(`${player.base}/#pair=${scan.json.code}`);
  await page.waitForFunction(() => document.getElementById('link').dataset.state === 'on').catch(() => {});
  check((await page.locator('#link').textContent()) === 'Connected', `served page after the scan: '${await page.locator('#link').textContent()}'`);
  check(page.url() === `${player.base}/`, `the pairing code stays in the address: ${page.url()}`);
  check((await page.locator('#server').inputValue()) === player.base, 'the served page does not talk to its own player');
  check(/^Paired as /.test(await textOf(page, 'who')), `header: '${await textOf(page, 'who')}'`);
  const token = await tokenIn(page, player.base);
  check(/^[0-9a-f]{64}$/.test(token || ''), `the scan stored no token: ${token}`);
  const served = await fetch(`${player.base}/remote/app.js`, { signal: AbortSignal.timeout(STEP_TIMEOUT_MS) });
  check(/script-src 'self'/.test(served.headers.get('content-security-policy') || ''), 'the served script has no CSP');
  if (!token) return ctx.close();
  const before = (await getState(player.base, token)).json.playing === true;
  await until(page, (p) => document.getElementById('play').getAttribute('aria-pressed') === String(p), before, 'play state not shown');
  await page.click('#play');
  await serverReaches(player.base, token, (st) => st.playing === !before, "the served page's Play toggling playback");
  await page.fill('#seek-to', '1:00:00');
  await page.click('#seek-go');
  await serverReaches(player.base, token, (st) => st.position_sec === 3600, 'position 3600 from the served page');
  await page.locator('#volume').fill('60');
  await page.locator('#volume').dispatchEvent('change');
  await serverReaches(player.base, token, (st) => st.volume === 60, 'volume 60 from the served page');

  // The first screen of a phone, upright and sideways.
  for (const [width, height] of [[360, 640], [390, 844], [844, 390]]) {
    await page.setViewportSize({ width, height });
    if (await page.locator('[data-tab="now"]').count()) await page.click('[data-tab="now"]');
    await page.evaluate(() => window.scrollTo(0, 0));
    await sleep(50);
    for (const p of await firstScreen(page)) check(false, `first screen at ${width}×${height}: ${p}`);
    await page.screenshot({ path: path.join(SHOT_DIR, `first-screen-${width}x${height}.png`) });
  }
  await page.setViewportSize({ width: 390, height: 844 });

  // A failed tap far down the page: the message shows in the viewport, the control is marked.
  await page.route('**/api/v1/chapter', (route) => route.fulfill({
    status: 400, contentType: 'application/json', body: '{"ok":false,"code":"bad_request","error":"No such chapter"}',
  }));
  const last = page.locator('#chapters button').last();
  await last.scrollIntoViewIfNeeded();
  check(await page.evaluate(() => window.scrollY > 0), 'the chapters are on the first screen; the scrolled tap is not tested');
  await last.click();
  await until(page, () => !document.getElementById('notice').hidden, undefined, 'no message after a failed tap');
  const box = await page.evaluate(() => {
    const r = document.getElementById('notice').getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, h: innerHeight };
  });
  check(box.top >= 0 && box.bottom <= box.h, `the message after a scrolled tap is off-screen: ${JSON.stringify(box)}`);
  check(await last.evaluate((b) => b.hasAttribute('data-failed')), 'the failed control is not marked');
  check(await page.locator('#notice').getAttribute('aria-live') === 'polite', 'the message area is not announced');
  await page.unroute('**/api/v1/chapter');
  await page.click('#notice-close');
  await page.evaluate(() => window.scrollTo(0, 0));

  // Every view, light and dark.
  const views = await page.evaluate(() => [...document.querySelectorAll('#tabs [data-tab]')]
    .filter((b) => b.getClientRects().length > 0).map((b) => b.dataset.tab));
  for (const v of ['now', 'queue', 'library', 'settings']) check(views.includes(v), `no ${v} view on the simulated player`);
  const devices = await api(player.base, token, 'GET', '/api/v1/devices');
  check(views.includes('devices') === (devices.status === 200), `the devices view shows: ${views.includes('devices')}, the API answers ${devices.status}`);
  for (const v of views) {
    await page.click(`[data-tab="${v}"]`);
    if (v === 'library') {
      await page.locator('#sources button').first().click();
      await until(page, () => document.querySelectorAll('#entries li').length > 0, undefined, 'browsing a source shows nothing');
      const dir = page.locator('#entries button.item').first();
      if (await dir.count()) {
        await dir.click();
        await until(page, () => document.querySelectorAll('#crumbs li').length === 2, undefined, 'no breadcrumb after opening a folder');
      }
    }
    const sideways = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    check(sideways <= 0, `the ${v} view scrolls sideways by ${sideways} px`);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: path.join(SHOT_DIR, `${v}-${scheme}.png`) }); // 390×844, as a phone shows it
      await axeCheck(page, `${v} view, ${scheme}`);
    }
    await page.emulateMedia({ colorScheme: 'light' });
  }
  // Library: an entry with an address is opened, or added to the queue.
  await page.click('[data-tab="library"]');
  const homeItem = page.locator('#home li').first();
  await homeItem.locator('button[aria-label^="Add"]').click();
  // The page's request is on its way when the click returns: wait for the queue to hold it.
  await serverReaches(player.base, token, (q) => q?.items?.length === 4, 'a queue of 4 items after adding from the library',
    '/api/v1/queue');
  await api(player.base, token, 'POST', '/api/v1/queue', { op: 'play', index: 1 });
  await homeItem.locator('button', { hasText: 'Open' }).click();
  await serverReaches(player.base, token, (s) => s.title === 'sample_4k.mkv', 'the home item opened');
  await until(page, () => !document.getElementById('view-now').classList.contains('off'), undefined, 'opening an item does not show it playing');

  // Devices: another device pairs (the list follows on the stream), this one is renamed, the
  // other removed: its stream ends and its token is refused.
  if (devices.status === 200) {
    const other = await pairToken(player, 'Kitchen tablet');
    const otherStream = await new Promise((resolve) => {
      const req = http.get(`${player.base}/api/v1/events`, { headers: { Authorization: `Bearer ${other}` } }, (res) => {
        const ended = new Promise((r) => { res.on('end', r); res.on('close', r); res.on('error', r); });
        res.on('data', () => {});
        resolve({ status: res.statusCode, ended, req });
      });
      req.on('error', () => resolve({ status: 0, ended: Promise.resolve(), req }));
    });
    cleanups.push(() => otherStream.req.destroy());
    check(otherStream.status === 200, `the other device's stream: ${otherStream.status}`);
    await page.click('[data-tab="devices"]');
    await until(page, () => [...document.querySelectorAll('#devices li')].some((li) => li.textContent.includes('Kitchen tablet')),
      undefined, 'a device paired meanwhile does not show in the list');
    await page.locator('#devices input').fill('Test phone');
    await page.locator('#devices button', { hasText: 'Rename' }).click();
    await until(page, () => document.getElementById('who').textContent === 'Paired as Test phone', undefined,
      'the header does not follow the new name');
    await page.locator('#devices button[aria-label="Remove Kitchen tablet"]').click();
    const ended = await Promise.race([otherStream.ended.then(() => true), sleep(5000).then(() => false)]);
    check(ended, "the removed device's stream goes on");
    check((await getState(player.base, other)).status === 401, 'the removed device is still let in');
    await until(page, () => document.querySelectorAll('#devices li').length === 1, undefined, 'the removed device stays listed');
    const sideways = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    check(sideways <= 0, `the devices view scrolls sideways by ${sideways} px`);
    await page.screenshot({ path: path.join(SHOT_DIR, 'devices-after-remove.png'), fullPage: true });
  }

  // Keyboard: Tab reaches the transport and the tab bar, and Enter uses them.
  await page.click('[data-tab="now"]');
  await page.locator('.skip').focus(); // the first stop of the page
  const reached = new Set();
  for (let i = 0; i < 60 && !(reached.has('play') && reached.has('tab-queue')); i++) {
    await page.keyboard.press('Tab');
    reached.add(await page.evaluate(() => document.activeElement?.id || (document.activeElement?.dataset.tab ? 'tab-' + document.activeElement.dataset.tab : '')));
  }
  check(reached.has('play') && reached.has('tab-queue'), `Tab does not reach Play and the tab bar: ${[...reached].join(' ')}`);
  await page.locator('[data-tab="queue"]').focus();
  await page.keyboard.press('Enter');
  await until(page, () => !document.getElementById('view-queue').classList.contains('off'), undefined, 'Enter on a tab does not switch views');
  await page.click('[data-tab="now"]');
  await page.locator('#play').focus();
  const pressed = await page.locator('#play').getAttribute('aria-pressed');
  await page.keyboard.press('Enter');
  await until(page, (p) => document.getElementById('play').getAttribute('aria-pressed') !== p, pressed, 'Enter on Play does nothing');
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  check(outline !== 'none', `no visible focus on the focused control (${outline})`);
  // The sliders by arrow keys, the toggles by Space.
  const keyed = (await getState(player.base, token)).json;
  await page.locator('#volume').focus();
  await page.keyboard.press('ArrowRight');
  await serverReaches(player.base, token, (st) => st.volume === keyed.volume + 1, `volume ${keyed.volume + 1} by the arrow key`);
  await page.locator('#position').focus();
  await page.keyboard.press('ArrowRight');
  await serverReaches(player.base, token, (st) => Math.round(st.position_sec) === Math.round(keyed.position_sec) + 1,
    'the position one second on by the arrow key');
  await page.locator('#mute').focus();
  await page.keyboard.press('Space');
  await serverReaches(player.base, token, (st) => st.muted === !keyed.muted, 'mute by Space');

  // The settings: another player, unreachable: nothing of the first stays on the screen.
  await page.click('[data-tab="settings"]');
  await page.fill('#server', `http://127.0.0.1:${await closedPort()}`);
  await page.locator('#server').dispatchEvent('change');
  await page.waitForFunction(() => document.getElementById('notice-title').textContent === 'Cannot reach the player').catch(() => {});
  check((await noticeTitle(page)) === 'Cannot reach the player', `another player: '${await noticeTitle(page)}'`);
  check((await page.locator('#title').textContent()) === '—', `the previous player's title stays: ${await page.locator('#title').textContent()}`);
  check(await page.locator('#frame').isHidden(), "the previous player's capture stays");
  check(await page.locator('#notice-retry').isVisible(), 'no Retry button for an unreachable player');
  reportErrors(errors);
  await ctx.close();
}

// ---- lists pushed on the stream -------------------------------------------------------------------
// An asynchronous player announces new lists on the stream; the page shows them without reading
// them itself, and a plain acknowledgement of a change stays pending until the state shows it.
async function roundPushed() {
  const player = await demo(['--auth', 'off']);
  const { ctx, page, errors } = await newPage('pushed', { viewport: { width: 390, height: 844 } });
  await page.route('**/api/v1/events', (route) => route.fulfill({
    status: 200, contentType: 'text/event-stream',
    body: 'retry: 2000\n\nevent: queue\ndata: {"ok":true,"current":1,"items":[{"url":"file:///a.mkv","title":"Pushed one"},' +
      '{"url":"file:///b.mkv","title":"Pushed two"}]}\n\nevent: chapters\ndata: {"ok":true,"chapters":[{"index":0,' +
      '"title":"Pushed chapter","start_sec":0,"active":true}]}\n\nevent: tracks\ndata: {"ok":true,"audio":[{"index":0,' +
      '"lang":"ita","title":"","selected":true},{"index":1,"lang":"spa","title":"","selected":false}],"subtitle":[]}\n\n',
  }));
  await page.goto(`${player.base}/`);
  await until(page, () => document.getElementById('link').dataset.state === 'on', undefined, 'pushed round: not connected');
  await until(page, () => [...document.querySelectorAll('#queue button.item')].map((b) => b.textContent).join('|') === 'Pushed one|Pushed two',
    undefined, 'a queue pushed on the stream is not shown');
  check((await page.locator('#chapters button.item').first().textContent()) === 'Pushed chapter0:00', 'chapters pushed on the stream are not shown');
  check((await page.locator('#audio option').allTextContents()).join('|') === 'Italian|Spanish', 'tracks pushed on the stream are not shown');
  // The stream ended at once and the player still answers: the page stays connected and polls.
  await sleep(300);
  check(await linkState(page) === 'on', `a stream that ends while the player answers: '${await page.locator('#link').textContent()}'`);
  // Reduced motion: the pending mark does not spin.
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const spin = await page.evaluate(() => {
    const b = document.getElementById('mute');
    b.dataset.pending = '';
    const name = getComputedStyle(b, '::after').animationName;
    delete b.dataset.pending;
    return name;
  });
  check(spin === 'none', `the pending mark spins with reduced motion (${spin})`);
  reportErrors(errors);
  await ctx.close();
}

// ---- the demo's own player: it moves on by itself and answers changes late --------------------------
// Changes are acknowledged at once and applied ASYNC_MS later (longer than the clock's one-second
// tick, so states with only a new position arrive while a change is pending).
const ASYNC_MS = 1500;

// The page's lists beside the player's own documents: the same items, the player's current ones
// marked.
async function listsOf(page) {
  return page.evaluate(() => {
    const marked = (sel) => [...document.querySelectorAll(sel)].findIndex((b) => b.getAttribute('aria-current') === 'true');
    return {
      queue: [...document.querySelectorAll('#queue button.item')].map((b) => b.textContent).join('|'),
      current: marked('#queue button.item'),
      chapters: [...document.querySelectorAll('#chapters button.item span:first-child')].map((b) => b.textContent).join('|'),
      chapter: marked('#chapters button.item'),
      audio: [...document.querySelectorAll('#audio option')].map((o) => o.value).join('|'),
      subtitles: [...document.querySelectorAll('#subtitle option')].map((o) => o.value).filter((v) => v !== '-1').join('|'),
      title: document.getElementById('title').textContent,
    };
  });
}
async function listsOfPlayer(base) {
  const [s, t, c, q] = await Promise.all(['state', 'tracks', 'chapters', 'queue'].map((r) => api(base, null, 'GET', `/api/v1/${r}`)));
  return {
    queue: q.json.items.map((i) => i.title).join('|'), current: q.json.current,
    chapters: c.json.chapters.map((x) => x.title).join('|'), chapter: s.json.current_chapter,
    audio: t.json.audio.map((a) => String(a.index)).join('|'), subtitles: t.json.subtitle.map((x) => String(x.index)).join('|'),
    title: s.json.title,
  };
}
async function listsFollow(page, base, what) {
  const end = Date.now() + STEP_TIMEOUT_MS;
  let mine, theirs;
  for (;;) {
    [mine, theirs] = await Promise.all([listsOf(page), listsOfPlayer(base)]);
    if (JSON.stringify(mine) === JSON.stringify(theirs)) return theirs;
    if (Date.now() > end) return check(false, `${what}: the page shows ${JSON.stringify(mine)}, the player has ${JSON.stringify(theirs)}`) && null;
    await sleep(100);
  }
}

async function roundOwnPlayer() {
  const player = await startDemo(['--auth', 'off', '--async', String(ASYNC_MS)]);
  demos.push(player);
  const { ctx, page, errors } = await newPage('own player', { viewport: { width: 1100, height: 900 } });
  await page.goto(`${player.base}/`);
  await until(page, () => document.getElementById('link').dataset.updates === 'stream', undefined, 'own player: no stream');
  const first = await listsFollow(page, player.base, 'own player at start');

  // Playing, so that the clock's states come while a change waits.
  await api(player.base, null, 'POST', '/api/v1/play', { mode: 'play' });
  await until(page, () => document.getElementById('play').getAttribute('aria-pressed') === 'true', undefined, 'own player: playing not shown');

  // A tap on Mute, acknowledged at once and applied later: the mark stays through the clock's
  // states and goes when the muted state comes.
  const tap = await page.evaluate(() => new Promise((resolve) => {
    const b = document.getElementById('mute');
    const pos = document.getElementById('pos-text');
    const seen = [];
    const note = () => seen.push({ pending: b.hasAttribute('data-pending'), pressed: b.getAttribute('aria-pressed'), pos: pos.textContent });
    const mo = new MutationObserver(note);
    mo.observe(b, { attributes: true });
    mo.observe(pos, { childList: true, characterData: true, subtree: true });
    const t0 = performance.now();
    let marked = -1;
    const mark = new MutationObserver(() => { if (marked < 0 && b.hasAttribute('data-pending')) marked = performance.now() - t0; });
    mark.observe(b, { attributes: true });
    b.click();
    const stop = () => { mo.disconnect(); mark.disconnect(); resolve({ seen, marked }); };
    const wait = setInterval(() => {
      if (b.getAttribute('aria-pressed') === 'true' && !b.hasAttribute('data-pending')) { clearInterval(wait); stop(); }
    }, 20);
    setTimeout(() => { clearInterval(wait); stop(); }, 8000);
  }));
  figures.push(`asynchronous player (${ASYNC_MS} ms): pending mark after ${tap.marked.toFixed(1)} ms`);
  check(tap.marked >= 0, 'own player: no pending mark after a plain acknowledgement');
  const ticks = new Set(tap.seen.filter((x) => x.pending).map((x) => x.pos));
  check(ticks.size >= 2, `own player: no clock state came while the change waited (${[...ticks].join(', ')})`);
  const early = tap.seen.find((x) => !x.pending && x.pressed === 'false' && tap.seen.indexOf(x) > tap.seen.findIndex((y) => y.pending));
  check(!early, `own player: the pending mark went before the change came: ${JSON.stringify(tap.seen)}`);
  check(tap.seen.length > 0 && tap.seen[tap.seen.length - 1].pressed === 'true', `own player: mute never shown: ${JSON.stringify(tap.seen.slice(-3))}`);

  // The volume and then the speed, acknowledged and applied later (apart, so that the state
  // with the new volume still has the old speed): what the user chose stays on the screen
  // through the clock's states and the other change until the player has it.
  const chose = await page.evaluate(() => new Promise((resolve) => {
    const vol = document.getElementById('volume');
    const out = document.getElementById('volume-out');
    const rate = document.getElementById('rate');
    const pos = document.getElementById('pos-text');
    vol.value = '30';
    vol.dispatchEvent(new Event('input'));
    vol.dispatchEvent(new Event('change'));
    setTimeout(() => { rate.value = '1.5'; rate.dispatchEvent(new Event('change')); }, 400);
    const seen = [];
    const waiting = () => vol.hasAttribute('data-pending') || rate.hasAttribute('data-pending');
    const sample = setInterval(() => {
      seen.push({ volume: `${out.textContent}/${vol.value}`, rate: rate.value, waiting: waiting(), pos: pos.textContent });
      if (seen.length > 30 && !waiting()) { clearInterval(sample); resolve(seen); }
    }, 20);
    setTimeout(() => { clearInterval(sample); resolve(seen); }, 8000);
  }));
  const flipsOf = (key, chosen) => chose.slice(chose.findIndex((x) => x[key] === chosen)).filter((x) => x[key] !== chosen);
  for (const [key, chosen] of [['volume', '30/30'], ['rate', '1.5']]) {
    const flipped = flipsOf(key, chosen);
    check(chose.some((x) => x[key] === chosen) && flipped.length === 0,
      `own player: the chosen ${key} ${chosen} does not stay while pending: ${flipped.slice(0, 6).map((x) => `${x[key]} at ${x.pos}`).join(', ')}`);
  }
  check(new Set(chose.filter((x) => x.waiting).map((x) => x.pos)).size >= 2, 'own player: no clock state came while volume and speed waited');
  await serverReaches(player.base, null, (st) => st.volume === 30 && st.rate === 1.5, 'volume 30 at 1.5× from the page');

  // Another client edits the queue: the list follows the stream's queue (no other file).
  await api(player.base, null, 'POST', '/api/v1/queue', { op: 'remove', index: first.queue.split('|').length - 1 });
  await serverReaches(player.base, null, (q) => q.items.length === first.queue.split('|').length - 1, 'a shorter queue', '/api/v1/queue');
  await listsFollow(page, player.base, 'own player after another client removed a queue item');

  // Another client loads a subtitle file: the same file, a longer track list (event: tracks).
  const subs = (await api(player.base, null, 'GET', '/api/v1/tracks')).json.subtitle.length;
  await api(player.base, null, 'POST', '/api/v1/subtitles/load', { path: '/media/demo/extra.en.srt' });
  await serverReaches(player.base, null, (t) => t.subtitle.length === subs + 1, 'a subtitle more', '/api/v1/tracks');
  await listsFollow(page, player.base, 'own player after another client loaded a subtitle');

  // The page's own queue edit, acknowledged: pending until the stream brings the edited queue.
  const items = await page.locator('#queue button.item').count();
  const removing = page.locator('#queue li').last().locator('button[aria-label^="Remove"]');
  const marked = await removing.evaluate((b) => new Promise((resolve) => {
    const mo = new MutationObserver(() => { if (b.hasAttribute('data-pending')) { mo.disconnect(); resolve(true); } });
    mo.observe(b, { attributes: true });
    b.click();
    setTimeout(() => { mo.disconnect(); resolve(false); }, 3000);
  }));
  check(marked, 'own player: removing a queue item shows no pending mark after the plain acknowledgement');
  await until(page, (n) => document.querySelectorAll('#queue button.item').length === n - 1 &&
    !document.querySelector('#queue [data-pending]'), items, 'own player: the queue edit is not shown, or stays pending');
  await listsFollow(page, player.base, "own player after the page's own queue edit");

  // Another client opens a film: another file, its own lists.
  const home = (await api(player.base, null, 'GET', '/api/v1/home')).json;
  const film = home.rows.flatMap((r) => r.items).find((i) => i.url && i.url.includes('/films/'));
  check(!!film, `no film on the demo's home: ${JSON.stringify(home).slice(0, 200)}`);
  if (film) {
    await api(player.base, null, 'POST', '/api/v1/open', { url: film.url });
    await serverReaches(player.base, null, (s) => s.url === film.url, `the film ${film.url} opened`);
    const opened = await listsFollow(page, player.base, 'own player after another client opened a film');
    check(!opened || opened.chapters !== first.chapters, 'the film has the same chapters as the first file: nothing told apart');

    // The player moves to the next item by itself at the end of this one.
    const st = (await getState(player.base, null)).json;
    await api(player.base, null, 'POST', '/api/v1/seek', { seconds: Math.max(0, st.duration_sec - 1) });
    await serverReaches(player.base, null, (s) => s.url !== film.url, 'the next item after the end of the film');
    const next = await listsFollow(page, player.base, 'own player after it moved on by itself');
    check(!next || (opened && next.title !== opened.title), 'own player: the title did not change at the end of the item');
  }
  await page.screenshot({ path: path.join(SHOT_DIR, 'own-player.png') });
  reportErrors(errors);
  await ctx.close();
}

// ---- the player killed and started again ------------------------------------------------------------
async function roundRestart() {
  let player = await demo(['--auth', 'off']);
  const port = player.port;
  const { ctx, page, errors } = await newPage('restart', { viewport: { width: 390, height: 844 } });
  await page.goto(`${player.base}/`);
  await until(page, () => document.getElementById('link').dataset.state === 'on', undefined, 'restart round: not connected');
  check((await textOf(page, 'who')) === 'No pairing needed', `header without auth: '${await textOf(page, 'who')}'`);
  await until(page, () => document.getElementById('link').dataset.updates === 'stream', undefined, 'restart round: no stream');

  player.proc.kill('SIGKILL');
  const killed = Date.now();
  if (process.env.MRC_BROWSER_TRACE) console.log('killed');
  // A tap just after the player went away, before the page knows.
  await page.evaluate(() => document.getElementById('mute').click());
  const known = await page.waitForFunction(() => document.getElementById('link').dataset.state !== 'on', undefined, { timeout: 6000 })
    .then(() => Date.now() - killed, () => -1);
  check(known >= 0 && known <= 3000, `the page knew the player was gone after ${known} ms (at most 3000)`);
  figures.push(`player gone: known after ${known} ms`);
  check(/^Reconnecting…/.test(await page.locator('#link').textContent()), `header after the kill: '${await page.locator('#link').textContent()}'`);
  check(await page.locator('#play').isDisabled(), 'the controls stay enabled while the player is gone');
  await until(page, () => document.getElementById('link').textContent === 'Player unreachable', undefined,
    'never said Player unreachable', 14000);
  const unreachableAfter = Date.now() - killed;
  check(unreachableAfter >= 9000, `Player unreachable after only ${unreachableAfter} ms`);

  if (process.env.MRC_BROWSER_TRACE) console.log('restarting', unreachableAfter);
  player = await demo(['--auth', 'off', '--port', String(port)]);
  const restarted = Date.now();
  if (process.env.MRC_BROWSER_TRACE) console.log('restarted');
  const back = await page.waitForFunction(() => document.getElementById('link').dataset.state === 'on', undefined, { timeout: 14000 })
    .then(() => Date.now() - restarted, () => -1);
  check(back >= 0, 'the page did not reconnect by itself');
  figures.push(`player back: reconnected after ${back} ms (retrying with backoff up to 10 s)`);
  if (back >= 0) {
    await sleep(300);
    check(await page.locator('#notice').isHidden(), `a message stays after the player is back: '${await noticeTitle(page)}'`);
    check(await page.locator('#play').isEnabled(), 'the controls stay disabled after reconnecting');
    check((await page.locator('#title').textContent()) === 'sample_4k.mkv', 'the state was not read again');
    await until(page, () => document.getElementById('link').dataset.updates === 'stream', undefined, 'no stream after reconnecting');
  }
  // Going offline and online again: the page tries at once.
  player.proc.kill('SIGKILL');
  await until(page, () => document.getElementById('link').dataset.state !== 'on', undefined, 'second kill not noticed', 4000);
  await sleep(3500); // attempts after 1 s and 3 s failed; the next waits until 7 s
  player = await demo(['--auth', 'off', '--port', String(port)]);
  const online = Date.now();
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  const onlineBack = await page.waitForFunction(() => document.getElementById('link').dataset.state === 'on', undefined, { timeout: 8000 })
    .then(() => Date.now() - online, () => -1);
  check(onlineBack >= 0 && onlineBack < 2000, `back online: reconnected after ${onlineBack} ms, not at once`);
  reportErrors(errors, /Failed to load resource|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|network error/);
  await ctx.close();
}

// ---- every event stream held by other clients -----------------------------------------------------
async function roundStreamsHeld() {
  const player = await demo(['--auth', 'on']);
  const tokens = [];
  for (let i = 0; i < 4; i++) tokens.push(await pairToken(player, `holder ${i}`));
  const held = [];
  const hold = (token) => new Promise((resolve) => {
    const req = http.get(`${player.base}/api/v1/events`, { headers: { Authorization: `Bearer ${token}` } }, (res) => {
      held.push(req);
      res.on('data', () => {});
      resolve(res.statusCode);
    });
    req.on('error', () => resolve(0));
  });
  const statuses = [];
  for (const t of tokens) for (let i = 0; i < 8; i++) statuses.push(await hold(t));
  check(statuses.every((s) => s === 200), `holding 32 streams: ${statuses.join(',')}`);
  cleanups.push(() => held.forEach((r) => r.destroy()));
  const extra = await api(player.base, tokens[0], 'GET', '/api/v1/events');
  check(extra.status === 503, `a 33rd stream answered ${extra.status}`);

  const { ctx, page, errors } = await newPage('streams', { viewport: { width: 390, height: 844 } });
  const scan = await api(player.base, null, 'POST', '/api/v1/pair/start');
  await page.goto(`${player.base}/#pair=${scan.json.code}`);
  await until(page, () => document.getElementById('link').dataset.state === 'on', undefined, 'streams round: not connected');
  await until(page, () => document.getElementById('link').dataset.updates === 'poll', undefined, 'the page does not poll while streams are refused');
  const token = await tokenIn(page, player.base);
  for (const volume of [21, 43]) {
    const changed = await api(player.base, token, 'POST', '/api/v1/volume', { volume });
    const at = Date.now();
    check(changed.status === 200, `volume ${volume} by another client: ${changed.status}`);
    const shown = await page.waitForFunction((v) => document.getElementById('volume-out').textContent === String(v), volume, { timeout: 8000 })
      .then(() => Date.now() - at, () => -1);
    check(shown >= 0 && shown <= 4000, `another client's volume ${volume} shown after ${shown} ms while streams are refused (polling every 2 s)`);
    check(await linkState(page) === 'on', `the header says '${await page.locator('#link').textContent()}' while the player answers`);
  }
  held.forEach((r) => r.destroy());
  await until(page, () => document.getElementById('link').dataset.updates === 'stream', undefined,
    'the page does not take a stream once one is free', 14000);
  reportErrors(errors);
  await ctx.close();
}

// ---- no pairing on a network listener ----------------------------------------------------------------
async function roundLan() {
  const player = await demo(['--host', '0.0.0.0', '--auth', 'off', '--allow-unauth-lan']);
  check(/Warning: authentication is off on a network address/.test(player.output()), 'the demo does not warn at start-up');
  const caps = await api(`http://127.0.0.1:${player.port}`, null, 'GET', '/api/v1/capabilities');
  check(caps.json && caps.json.lan_changes_refused === true, `capabilities: ${caps.text.slice(-60)}`);
  const health = await api(`http://127.0.0.1:${player.port}`, null, 'GET', '/api/v1/health');
  check(health.json && !('lan_changes_refused' in health.json), 'health changed');
  const { ctx, page, errors } = await newPage('lan', { viewport: { width: 390, height: 844 } });
  await page.goto(`http://${LAN_HOST}:${player.port}/`);
  await until(page, () => !document.getElementById('lan-notice').hidden, undefined, 'no notice that changes are refused');
  await until(page, () => document.getElementById('link').dataset.state === 'on', undefined, 'lan round: not connected');
  check(await page.locator('#play').isDisabled(), 'the controls are enabled though every change would be refused');
  await until(page, () => document.getElementById('title').textContent === 'sample_4k.mkv', undefined, 'the state is not shown');
  check(/--auth on/.test(await page.locator('#lan-notice').textContent()), 'the notice does not say the fix');
  await page.screenshot({ path: path.join(SHOT_DIR, 'lan-refused.png') });
  reportErrors(errors);
  await ctx.close();
}

// ---- a read-only player --------------------------------------------------------------------------
// Paired, it shows its state and offers nothing it would refuse: no controls, and on the devices
// view only signing this device out.
async function roundReadOnly() {
  const player = await demo(['--auth', 'on', '--read-only']);
  const other = await pairToken(player, 'Other phone');
  const { ctx, page, errors } = await newPage('read-only', { viewport: { width: 390, height: 844 } });
  const scan = await api(player.base, null, 'POST', '/api/v1/pair/start');
  await page.goto(`${player.base}/#pair=${scan.json.code}`);
  await until(page, () => document.getElementById('link').dataset.state === 'on', undefined, 'read-only round: not connected');
  await until(page, () => document.getElementById('title').textContent === 'sample_4k.mkv', undefined, 'read-only: no state');
  check(/watch only$/.test(await textOf(page, 'who')), `read-only header: '${await textOf(page, 'who')}'`);
  // A long label is cut, the mode after it stays readable.
  const mode = await page.evaluate(() => {
    const m = document.querySelector('#who .mode');
    const r = m && m.getBoundingClientRect();
    return r ? { right: r.right, width: r.width, full: m.scrollWidth, header: document.getElementById('who').getBoundingClientRect().right } : null;
  });
  check(!!mode && mode.width + 1 >= mode.full && mode.right <= mode.header + 0.5, `read-only header cuts "watch only": ${JSON.stringify(mode)}`);
  for (const sel of ['#play', '#volume', '#mute', '#position', '#next'])
    check(await page.locator(sel).isDisabled(), `read-only: ${sel} is enabled`);
  await page.click('[data-tab="devices"]');
  await until(page, () => [...document.querySelectorAll('#devices li')].some((li) => li.textContent.includes('Other phone')),
    undefined, 'read-only: the other device is not listed');
  const offered = await page.evaluate(() => [...document.querySelectorAll('#devices button, #devices input')]
    .filter((b) => b.getClientRects().length > 0).map((b) => b.textContent || b.getAttribute('aria-label')));
  check(JSON.stringify(offered) === '["Sign out"]', `read-only devices view offers ${JSON.stringify(offered)} (the player refuses all but signing out)`);
  await page.screenshot({ path: path.join(SHOT_DIR, 'devices-read-only.png') });
  await axeCheck(page, 'read-only devices view');
  const mine = await tokenIn(page, player.base);
  await page.locator('#devices button', { hasText: 'Sign out' }).click();
  await until(page, () => document.getElementById('link').textContent === 'Not paired', undefined, 'read-only: signing out does not ask to pair');
  check(!!mine && (await getState(player.base, mine)).status === 401, 'read-only: the signed-out token is still let in');
  check((await getState(player.base, other)).status === 200, 'read-only: the other device was signed out too');
  reportErrors(errors);
  await ctx.close();
}

// ---- installability ------------------------------------------------------------------------------
async function roundInstall() {
  const player = await demo(['--auth', 'on']);
  const icon = await api(player.base, null, 'GET', '/favicon.ico');
  check(icon.status === 200 && icon.headers.get('content-type') === 'image/x-icon', `/favicon.ico without a token: ${icon.status}`);
  const manifest = await api(player.base, null, 'GET', '/remote/manifest.webmanifest');
  check(manifest.status === 200 && manifest.json && manifest.json.icons.length >= 3, `manifest: ${manifest.status}`);
  for (const i of (manifest.json && manifest.json.icons) || []) {
    const r = await fetch(new URL(i.src, `${player.base}/remote/`), { signal: AbortSignal.timeout(STEP_TIMEOUT_MS) });
    check(r.status === 200, `icon ${i.src}: ${r.status}`);
    if (i.type === 'image/png') {
      const b = Buffer.from(await r.arrayBuffer());
      const w = b.readUInt32BE(16);
      check(`${w}x${b.readUInt32BE(20)}` === i.sizes, `icon ${i.src} is ${w} px, the manifest says ${i.sizes}`);
    }
  }
  // Chromium's own check needs a profile on disk: a fresh context is private ("in-incognito").
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mrc-install-'));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  const persistent = await chromium.launchPersistentContext(dir, {
    executablePath, headless: true, args: ['--disable-gpu', '--no-first-run', '--disable-sync'],
  });
  try {
    const page = persistent.pages()[0] || await persistent.newPage();
    await page.goto(`${player.base}/`);
    await page.waitForLoadState('load');
    const cdp = await persistent.newCDPSession(page);
    let errs = null;
    for (let i = 0; i < 20; i++) {
      errs = (await cdp.send('Page.getInstallabilityErrors')).installabilityErrors;
      if (!errs.length) break;
      await sleep(250);
    }
    check(errs && errs.length === 0, `installability: ${JSON.stringify(errs)}`);
  } finally {
    await persistent.close();
  }
}

// ---- a host with three operations besides its state -----------------------------------------------
async function roundCHost() {
  cHost = await startCHost();
  if (!cHost) {
    console.log('note: $MRC_C_HOST not set (examples not built); the reduced page is not checked');
    return;
  }
  const { ctx, page, errors } = await newPage('c-host', { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  await page.goto(`${cHost.base}/#pair=${cHost.code}`);
  await page.waitForFunction(() => document.getElementById('link').dataset.state === 'on').catch(() => {});
  check((await page.locator('#link').textContent()) === 'Connected', `c-host page: '${await page.locator('#link').textContent()}'`);
  const shown = async (sel) => page.locator(sel).isVisible();
  for (const sel of ['#play', '#back', '#fwd', '#seek-form', '#position', '#volume', '#mute'])
    check(await shown(sel), `the c-host page hides ${sel}, which the host implements`);
  for (const sel of ['#rate', '#tracks-card', '#chapters-card', '#frame-card', '#audio', '#delay', '#prev', '#stop',
    '#next', '#queue-card', '[data-tab="queue"]', '[data-tab="library"]'])
    check(!(await shown(sel)), `the c-host page shows ${sel}, which the host lacks`);
  check(await page.locator('#notice').isHidden(), `the c-host page shows a notice: ${await noticeTitle(page)}`);
  const hostToken = await tokenIn(page, cHost.base);
  if (check(/^[0-9a-f]{64}$/.test(hostToken || ''), `the c-host page stored no token: ${hostToken}`)) {
    const before = (await getState(cHost.base, hostToken)).json.playing === true;
    await page.click('#play');
    await serverReaches(cHost.base, hostToken, (st) => st.playing === !before, "the c-host's playback toggled");
    await page.fill('#seek-to', '10:00');
    await page.click('#seek-go');
    await serverReaches(cHost.base, hostToken, (st) => st.position_sec === 600, 'the c-host at 600 s');
    await page.locator('#volume').fill('25');
    await page.locator('#volume').dispatchEvent('change');
    await serverReaches(cHost.base, hostToken, (st) => st.volume === 25, 'the c-host at volume 25');
  }
  await page.screenshot({ path: path.join(SHOT_DIR, 'three-ops-phone.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.screenshot({ path: path.join(SHOT_DIR, 'three-ops-desktop.png'), fullPage: true });
  reportErrors(errors);
  await ctx.close();
  check((await cHost.stop()) === 0, 'the c-host did not stop cleanly (a handed-out block not released?)');
}

const started = Date.now();
try {
  web = await startStatic();
  const pagePort = web.address().port;
  const pageUrl = `http://127.0.0.1:${pagePort}/`;
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  const total = PAGE_FILES.reduce((n, f) => n + fs.statSync(path.join(PAGE_DIR, f)).size, 0);
  figures.push(`page files: ${PAGE_FILES.length}, ${total} bytes before compression`);

  browser = await launchChromium(browserKit, [`--host-resolver-rules=MAP ${FOREIGN_HOST} 127.0.0.1, MAP ${LAN_HOST} 127.0.0.1`]);
  const rounds = { play: () => roundPlay(pageUrl), explain: () => roundExplain(pageUrl, pagePort), served: roundServed,
    restart: roundRestart, own: roundOwnPlayer, streams: roundStreamsHeld, pushed: roundPushed, lan: roundLan, readonly: roundReadOnly, install: roundInstall, chost: roundCHost };
  // $MRC_BROWSER_ROUNDS=play,served runs only those rounds (while working on one).
  const only = (process.env.MRC_BROWSER_ROUNDS || '').split(',').filter(Boolean);
  await Promise.all(Object.entries(rounds).filter(([name]) => !only.length || only.includes(name))
    .map(([name, run]) => run().catch((e) => failures.push(`${name}: unexpected error: ${e.stack || e}`))));
} catch (e) {
  failures.push(`unexpected error: ${e.stack || e}`);
} finally {
  await cleanup();
  clearTimeout(watchdog);
}

for (const f of figures) console.log(f);
console.log(`browser rounds took ${((Date.now() - started) / 1000).toFixed(1)} s`);
if (failures.length) {
  console.error(`FAIL: ${failures.length} problem(s)`);
  for (const f of failures) console.error(`  - ${f}`);
  process.exit(1);
}
console.log(`ok: remote page checked in ${path.basename(executablePath)}; screenshots in ${SHOT_DIR}`);
