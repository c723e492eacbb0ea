// Drives web/remote/ in headless Chromium against the demo server: the page comes from
// its own static server (another origin, so every call with a token goes through the CORS
// pre-flight), pairs with the printed code, plays and seeks, sees another client's change pushed
// on the event stream, and the server must then report that state for the token the page
// stored. A second round checks what the page says when the
// player is unreachable or refuses web pages. A third round opens the page that the player
// serves itself, paired through the address fragment as a phone does after a QR scan. Writes
// $MRC_BUILD_DIR/web-remote.png (and web-remote-phone.png, web-remote-refused.png,
// web-remote-served-phone.png, web-remote-served-desktop.png). The last round opens the page of
// the C host example, which implements three operations besides its state, and expects only
// their controls (web-remote-three-ops-phone.png, web-remote-three-ops-desktop.png). Prints "SKIPPED: chromium not found" and exits 0 only when there
// is no Chromium.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { spawn } from 'node:child_process';
import { startDemo } from './demo.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const PAGE_DIR = path.join(ROOT, 'web/remote');
const OUT_DIR = process.env.MRC_BUILD_DIR || path.join(ROOT, 'build');
const STEP_TIMEOUT_MS = 10000;
const WATCHDOG_MS = 120000;
const FOREIGN_HOST = 'remote.test'; // mapped to 127.0.0.1 inside the browser only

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

const executablePath = findChromium();
if (!executablePath) {
  console.log('SKIPPED: chromium not found (set $CHROMIUM or put chromium on PATH)');
  process.exit(0);
}
const { chromium } = await import('playwright-core');

const failures = [];
function check(cond, what) {
  if (!cond) failures.push(what);
  return !!cond;
}

// The page's three files and nothing else.
const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };
function startStatic() {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname.replace(/^\/$/, '/index.html').slice(1);
    const type = TYPES[path.extname(name)];
    if (req.method !== 'GET' || !['index.html', 'style.css', 'app.js'].includes(name) || !type) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(fs.readFileSync(path.join(PAGE_DIR, name)));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// A loopback port with nothing listening on it.
async function closedPort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

async function getState(base, token) {
  const res = await fetch(`${base}/api/v1/state`, { headers: { Authorization: `Bearer ${token}` }, signal: AbortSignal.timeout(STEP_TIMEOUT_MS) });
  return { status: res.status, json: await res.json() };
}

// Polls the player until its state satisfies `pred` (bounded by STEP_TIMEOUT_MS); a miss is a
// failure of its own, so later checks still run.
async function serverReaches(base, token, pred, what) {
  const end = Date.now() + STEP_TIMEOUT_MS;
  for (;;) {
    const st = token ? await getState(base, token).catch(() => null) : null;
    if (st && st.status === 200 && pred(st.json)) return true;
    if (Date.now() > end) return check(false, `the player never reached ${what}: ${JSON.stringify(st && st.json)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The C host example (examples/c-host, path in $MRC_C_HOST): a player of four operations (state,
// play/pause, seek, volume) serving its own remote page on a system-chosen port, with pairing.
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

let demo, openDemo, web, browser, cHost;
const watchdog = setTimeout(async () => {
  console.error(`FAIL: no result within ${WATCHDOG_MS} ms`);
  await cleanup();
  process.exit(1);
}, WATCHDOG_MS);

async function cleanup() {
  await Promise.allSettled([browser?.close(), demo?.stop(), openDemo?.stop(), cHost?.stop(), web && new Promise((r) => web.close(r))]);
}

function watchPage(page, label, errors) {
  page.on('pageerror', (e) => errors.push(`${label}: page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(`${label}: console: ${m.text()}`); });
}

const noticeTitle = (page) => page.locator('#notice-title').textContent();

try {
  demo = await startDemo(['--simulated', '--auth', 'on']);
  check(/^\d{6}$/.test(demo.code || ''), `no pairing code in the demo output: ${demo.output()}`);
  openDemo = await startDemo(['--simulated', '--auth', 'off']);
  web = await startStatic();
  const pagePort = web.address().port;
  const pageUrl = `http://127.0.0.1:${pagePort}/`;

  browser = await chromium.launch({
    executablePath,
    timeout: 30000,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--host-resolver-rules=MAP ${FOREIGN_HOST} 127.0.0.1`],
  });

  // --- Pair, play, seek -------------------------------------------------------------------------
  const ctx = await browser.newContext({ viewport: { width: 1100, height: 900 } });
  const page = await ctx.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  const errors = [];
  watchPage(page, 'remote', errors);
  await page.goto(pageUrl);

  await page.fill('#server', demo.base);
  await page.locator('#server').dispatchEvent('change');
  await page.waitForFunction(() => document.getElementById('server-info').textContent.includes('pairing required'));
  check(await page.locator('#play').isDisabled(), 'controls are usable before pairing');

  // A wrong code first: the page must say so and keep the controls locked.
  const wrong = String((Number(demo.code) + 1) % 1000000).padStart(6, '0');
  await page.fill('#code', wrong);
  await page.click('#pair');
  // Wait for the answer itself: an earlier notice (the default address unreachable) may still
  // be up when the click lands.
  await page.waitForFunction(() => !document.getElementById('notice').hidden &&
    document.getElementById('notice-title').textContent === 'Wrong or expired code').catch(() => {});
  check((await noticeTitle(page)) === 'Wrong or expired code', `wrong code explained as '${await noticeTitle(page)}'`);

  await page.fill('#code', demo.code);
  await page.click('#pair');
  await page.waitForFunction(() => document.getElementById('link').dataset.state === 'on');
  check(await page.locator('#notice').isHidden(), 'the notice stays after pairing');
  const token = await page.evaluate((base) => JSON.parse(localStorage.getItem('mrcRemote.tokens') || '{}')[base], demo.base);
  check(/^[0-9a-f]{64}$/.test(token || ''), `no token stored for ${demo.base}: ${token}`);
  check((await page.locator('#title').textContent()) === 'sample_4k.mkv', 'title not shown');
  check((await page.locator('#audio option').count()) === 2, 'audio tracks not listed');
  check((await page.locator('#subtitle option').count()) === 3, 'subtitle tracks (and Off) not listed');
  check((await page.locator('#chapters button').count()) === 3, 'chapters not listed');

  await page.click('#play');
  await page.waitForFunction(() => document.getElementById('play').getAttribute('aria-pressed') === 'true');
  await page.fill('#seek-to', '25:00');
  await page.click('#seek-go');
  await page.waitForFunction(() => document.getElementById('pos-text').textContent === '25:00');
  // The volume readout and the select change before the request is sent: wait for the player.
  await page.locator('#volume').fill('35');
  await page.locator('#volume').dispatchEvent('change');
  await serverReaches(demo.base, token, (s) => s.volume === 35, 'volume 35');
  await page.selectOption('#audio', '1');
  await serverReaches(demo.base, token, (s) => s.active_audio === 1, 'audio track 1');
  await page.click('#delay-plus');
  await page.waitForFunction(() => document.getElementById('delay').value === '100');

  // Next, previous and stop, and the queue list: a click on an item plays it.
  const titled = (t) => page.waitForFunction((x) => document.getElementById('title').textContent === x, t);
  await page.waitForFunction(() => document.querySelectorAll('#queue button').length === 3);
  await page.click('#next');
  await titled('episode_02.mkv');
  await page.waitForFunction(() => document.querySelector('#queue li:nth-child(2) button').getAttribute('aria-current') === 'true');
  await page.click('#prev');
  await titled('sample_4k.mkv');
  await page.click('#stop');
  await page.waitForFunction(() => document.getElementById('play').getAttribute('aria-pressed') === 'false' &&
    document.getElementById('pos-text').textContent === '0:00');
  await page.click('#queue li:nth-child(3) button');
  await titled('episode_03.mkv');
  await page.waitForFunction(() => document.getElementById('play').getAttribute('aria-pressed') === 'true');
  await serverReaches(demo.base, token, (s) => s.title === 'episode_03.mkv' && s.playing === true, 'queue item 3 playing');
  // Back to where the checks below expect the player.
  await page.fill('#seek-to', '25:00');
  await page.click('#seek-go');
  await page.waitForFunction(() => document.getElementById('pos-text').textContent === '25:00');

  // Another client's change is pushed: the page follows the event stream, shows the change
  // within a second and asks for no state meanwhile.
  const following = await page.waitForFunction(() => document.getElementById('link').dataset.updates === 'stream')
    .then(() => true, () => false);
  check(following, `the page does not follow the event stream (updates: ${await page.locator('#link').getAttribute('data-updates')})`);
  if (token && following) {
    const polled = [];
    const onRequest = (r) => { if (new URL(r.url()).pathname === '/api/v1/state') polled.push(r.url()); };
    page.on('request', onRequest);
    const changed = await fetch(`${demo.base}/api/v1/volume`, {
      method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ volume: 62 }), signal: AbortSignal.timeout(STEP_TIMEOUT_MS),
    });
    const answered = Date.now();
    check(changed.status === 200, `the other client's change: ${changed.status}`);
    const shownAfter = await page.waitForFunction(() => document.getElementById('volume-out').textContent === '62')
      .then(() => Date.now() - answered, () => -1);
    page.off('request', onRequest);
    check(shownAfter >= 0 && shownAfter < 1000, `another client's change reached the page after ${shownAfter} ms (at most 1000)`);
    check(polled.length === 0, `the page polled the state while following the stream: ${polled.join(', ')}`);
  }

  // The capture arrives as a blob URL made from an authorised fetch.
  await page.click('#capture');
  await page.waitForFunction(() => {
    const img = document.getElementById('frame');
    return !img.hidden && img.src.startsWith('blob:') && img.complete && img.naturalWidth === 4;
  });

  if (token) {
    const st = await getState(demo.base, token);
    check(st.status === 200, `GET /api/v1/state with the page's token: ${st.status}`);
    check(st.json.playing === true, `server reports playing ${st.json.playing}`);
    check(st.json.position_sec === 1500, `server reports position ${st.json.position_sec}, expected 1500`);
    check(st.json.volume === 62 && st.json.active_audio === 1 && st.json.subtitle_delay_ms === 100,
      `server reports volume ${st.json.volume}, audio ${st.json.active_audio}, delay ${st.json.subtitle_delay_ms}`);
  }

  fs.mkdirSync(OUT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(OUT_DIR, 'web-remote.png'), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: path.join(OUT_DIR, 'web-remote-phone.png'), fullPage: true });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  check(overflow <= 0, `the phone layout scrolls sideways by ${overflow} px`);

  // The token survives a reload; the page reconnects by itself.
  await page.reload();
  await page.waitForFunction(() => document.getElementById('link').dataset.state === 'on');
  check((await page.locator('#play').getAttribute('aria-pressed')) === 'true', 'state after reload is not playing');
  // Refused requests (the wrong code, the default address before it was typed over) are logged
  // by the browser itself; anything else, a blocked script or style included, is a fault.
  for (const e of errors.filter((x) => !/Failed to load resource/.test(x))) check(false, e);
  await ctx.close();

  // --- What the page explains -------------------------------------------------------------------
  const ctx2 = await browser.newContext();
  const page2 = await ctx2.newPage();
  page2.setDefaultTimeout(STEP_TIMEOUT_MS);
  const errors2 = [];
  watchPage(page2, 'explain', errors2);
  const explain = async (pageAddress, server, expected) => {
    await page2.goto(pageAddress);
    await page2.fill('#server', server);
    await page2.locator('#server').dispatchEvent('change');
    await page2.waitForFunction((t) => document.getElementById('notice-title').textContent === t && !document.getElementById('notice').hidden, expected)
      .catch(() => {});
    const got = await noticeTitle(page2);
    check(got === expected, `${server} from ${pageAddress}: notice '${got}', expected '${expected}'`);
  };
  await explain(pageUrl, `http://127.0.0.1:${await closedPort()}`, 'Cannot reach the player');
  // Without authentication the player refuses pages from other sites.
  await explain(`http://${FOREIGN_HOST}:${pagePort}/`, openDemo.base, 'The player refuses web pages');
  await page2.screenshot({ path: path.join(OUT_DIR, 'web-remote-refused.png') });
  // A stored token that the player no longer knows: pair again.
  await page2.goto(pageUrl);
  await page2.evaluate((base) => localStorage.setItem('mrcRemote.tokens', JSON.stringify({ [base]: 'f'.repeat(64) })), demo.base);
  await explain(pageUrl, demo.base, 'Pairing needed');
  check(await page2.evaluate((base) => !(base in JSON.parse(localStorage.getItem('mrcRemote.tokens') || '{}')), demo.base),
    'the refused token is still stored');
  // Opened from a file: the page's origin is "null", which the player serves once paired.
  const fresh = await fetch(`${demo.base}/api/v1/pair/start`, { method: 'POST', signal: AbortSignal.timeout(STEP_TIMEOUT_MS) }).then((r) => r.json());
  await page2.goto(`file://${path.join(PAGE_DIR, 'index.html')}`);
  await page2.fill('#server', demo.base);
  await page2.fill('#code', fresh.code || '');
  await page2.click('#pair');
  await page2.waitForFunction(() => document.getElementById('link').dataset.state === 'on').catch(() => {});
  check((await page2.locator('#link').textContent()) === 'Connected', `page opened from a file: '${await page2.locator('#link').textContent()}'`);
  for (const e of errors2.filter((x) => !/Failed to load resource/.test(x))) check(false, e);
  await ctx2.close();

  // --- The page served by the player, paired in one scan ----------------------------------------
  // The address a phone gets from the QR code: the player's own page with a fresh code in the
  // fragment. The page pairs at once, drops the code from the address, and drives the player.
  const ctx3 = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const page3 = await ctx3.newPage();
  page3.setDefaultTimeout(STEP_TIMEOUT_MS);
  const errors3 = [];
  watchPage(page3, 'served', errors3);
  const scan = await fetch(`${demo.base}/api/v1/pair/start`, { method: 'POST', signal: AbortSignal.timeout(STEP_TIMEOUT_MS) }).then((r) => r.json());
  await page3.goto(`${demo.base}/#pair=${scan.code}`);
  await page3.waitForFunction(() => document.getElementById('link').dataset.state === 'on').catch(() => {});
  check((await page3.locator('#link').textContent()) === 'Connected', `served page after the scan: '${await page3.locator('#link').textContent()}'`);
  check(page3.url() === `${demo.base}/`, `the pairing code stays in the address: ${page3.url()}`);
  check((await page3.locator('#server').inputValue()) === demo.base, 'the served page does not talk to its own player');
  const servedToken = await page3.evaluate((base) => JSON.parse(localStorage.getItem('mrcRemote.tokens') || '{}')[base], demo.base);
  check(/^[0-9a-f]{64}$/.test(servedToken || ''), `the scan stored no token: ${servedToken}`);
  const served = await fetch(`${demo.base}/remote/app.js`, { signal: AbortSignal.timeout(STEP_TIMEOUT_MS) });
  check(/script-src 'self'/.test(served.headers.get('content-security-policy') || ''), 'the served script has no CSP');
  if (servedToken) {
    const before = (await getState(demo.base, servedToken)).json.playing === true;
    await page3.waitForFunction((p) => document.getElementById('play').getAttribute('aria-pressed') === String(p), before);
    await page3.click('#play');
    await serverReaches(demo.base, servedToken, (st) => st.playing === !before, 'the served page\'s Play toggling playback');
    await page3.fill('#seek-to', '1:00:00');
    await page3.click('#seek-go');
    await serverReaches(demo.base, servedToken, (st) => st.position_sec === 3600, 'position 3600 from the served page');
    await page3.locator('#volume').fill('60');
    await page3.locator('#volume').dispatchEvent('change');
    await serverReaches(demo.base, servedToken, (st) => st.volume === 60, 'volume 60 from the served page');
  }
  await page3.screenshot({ path: path.join(OUT_DIR, 'web-remote-served-phone.png'), fullPage: true });
  await page3.setViewportSize({ width: 1280, height: 900 });
  await page3.screenshot({ path: path.join(OUT_DIR, 'web-remote-served-desktop.png'), fullPage: true });
  // On a phone the pairing card folded away once paired.
  await page3.setViewportSize({ width: 390, height: 844 });
  check(await page3.locator('#connect-form').isHidden(), 'the pairing card stays open on a phone after pairing');
  check(await page3.locator('#unfold').isVisible(), 'the folded pairing card cannot be opened again');
  // Another player, unreachable: nothing of the first stays on the screen, and Retry is offered.
  await page3.click('#unfold');
  await page3.fill('#server', `http://127.0.0.1:${await closedPort()}`);
  await page3.locator('#server').dispatchEvent('change');
  await page3.waitForFunction(() => document.getElementById('notice-title').textContent === 'Cannot reach the player').catch(() => {});
  check((await page3.locator('#title').textContent()) === '—', `the previous player's title stays: ${await page3.locator('#title').textContent()}`);
  check(await page3.locator('#frame').isHidden(), "the previous player's capture stays");
  check(await page3.locator('#notice-retry').isVisible(), 'no Retry button for an unreachable player');
  for (const e of errors3.filter((x) => !/Failed to load resource/.test(x))) check(false, e);
  await ctx3.close();

  // --- A host with three operations besides its state -------------------------------------------
  // Its own page shows play, seek and volume, and nothing the host does not implement.
  cHost = await startCHost();
  if (!cHost) {
    console.log('note: $MRC_C_HOST not set (examples not built); the reduced page is not checked');
  } else {
    const ctx4 = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    const page4 = await ctx4.newPage();
    page4.setDefaultTimeout(STEP_TIMEOUT_MS);
    const errors4 = [];
    watchPage(page4, 'c-host', errors4);
    await page4.goto(`${cHost.base}/#pair=${cHost.code}`);
    await page4.waitForFunction(() => document.getElementById('link').dataset.state === 'on').catch(() => {});
    check((await page4.locator('#link').textContent()) === 'Connected', `c-host page: '${await page4.locator('#link').textContent()}'`);
    const shown = async (sel) => page4.locator(sel).isVisible();
    for (const sel of ['#play', '#back', '#fwd', '#seek-form', '#position', '#volume', '#mute'])
      check(await shown(sel), `the c-host page hides ${sel}, which the host implements`);
    for (const sel of ['#rate', '#tracks-card', '#chapters-card', '#frame-card', '#audio', '#delay', '#prev', '#stop',
      '#next', '#queue-card'])
      check(!(await shown(sel)), `the c-host page shows ${sel}, which the host lacks`);
    check(await page4.locator('#notice').isHidden(), `the c-host page shows a notice: ${await noticeTitle(page4)}`);
    const hostToken = await page4.evaluate((base) => JSON.parse(localStorage.getItem('mrcRemote.tokens') || '{}')[base], cHost.base);
    if (check(/^[0-9a-f]{64}$/.test(hostToken || ''), `the c-host page stored no token: ${hostToken}`)) {
      const before = (await getState(cHost.base, hostToken)).json.playing === true;
      await page4.click('#play');
      await serverReaches(cHost.base, hostToken, (st) => st.playing === !before, "the c-host's playback toggled");
      await page4.fill('#seek-to', '10:00');
      await page4.click('#seek-go');
      await serverReaches(cHost.base, hostToken, (st) => st.position_sec === 600, 'the c-host at 600 s');
      await page4.locator('#volume').fill('25');
      await page4.locator('#volume').dispatchEvent('change');
      await serverReaches(cHost.base, hostToken, (st) => st.volume === 25, 'the c-host at volume 25');
    }
    await page4.screenshot({ path: path.join(OUT_DIR, 'web-remote-three-ops-phone.png'), fullPage: true });
    await page4.setViewportSize({ width: 1280, height: 900 });
    await page4.screenshot({ path: path.join(OUT_DIR, 'web-remote-three-ops-desktop.png'), fullPage: true });
    for (const e of errors4.filter((x) => !/Failed to load resource/.test(x))) check(false, e);
    await ctx4.close();
    check((await cHost.stop()) === 0, 'the c-host did not stop cleanly (a handed-out block not released?)');
  }
} catch (e) {
  failures.push(`unexpected error: ${e.stack || e}`);
} finally {
  await cleanup();
  clearTimeout(watchdog);
}

if (failures.length) {
  console.error(`FAIL: ${failures.length} problem(s)`);
  for (const f of failures) console.error(`  - ${f}`);
  process.exit(1);
}
console.log(`ok: web remote paired, played and seeked in ${path.basename(executablePath)}; screenshot in ${path.join(OUT_DIR, 'web-remote.png')}`);
