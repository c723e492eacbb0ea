// Devices that pair one after another: each asks the player for a code (POST /api/v1/pair/start)
// as soon as the one before it has paired, as a family setting up phones from one page does. The
// demo announces each pairing and prints a code for the next device; that code must never
// replace the one a client has just been given, and the last one it printed must still pair.
import { startDemo } from './demo.mjs';

const STEP_TIMEOUT_MS = 15000;
const DEVICES = 40;

const failures = [];
function check(cond, what) {
  if (!cond) failures.push(what);
  return !!cond;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function api(base, method, route, body) {
  const headers = body === undefined ? {} : { 'Content-Type': 'application/json' };
  const res = await fetch(`${base}${route}`, {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(STEP_TIMEOUT_MS),
  });
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch { /* not JSON */ }
  return { status: res.status, json, text };
}

const demo = await startDemo(['--auth', 'on', '--simulated', '--no-state-file']);
try {
  const refused = [];
  for (let i = 0; i < DEVICES; i++) {
    const start = await api(demo.base, 'POST', '/api/v1/pair/start');
    const v = await api(demo.base, 'POST', '/api/v1/pair/verify', { code: start.json && start.json.code, client: `phone ${i}` });
    if (v.status !== 200 || !(v.json && v.json.token)) refused.push(`phone ${i}: ${v.status} ${v.text}`);
  }
  check(refused.length === 0, `${refused.length} of ${DEVICES} back-to-back pairings refused: ${refused.slice(0, 3).join('; ')}`);

  // The demo said who paired, each time, and the code it printed last still pairs.
  const said = () => (demo.output().match(/^Paired: phone \d+ \(read-write\)$/gm) || []).length;
  const codes = () => [...demo.output().matchAll(/^Pairing code: (\d{6}) /gm)].map((m) => m[1]);
  const paired = DEVICES - refused.length;
  for (let n = 0; n < 200 && (said() < paired || codes().length < 2); n++) await sleep(25);
  check(said() === paired, `the demo announced ${said()} pairings, expected ${paired}`);
  const printed = codes();
  check(printed.length >= 2, `the demo printed no code after the pairings: ${demo.output()}`);
  const last = await api(demo.base, 'POST', '/api/v1/pair/verify', { code: printed[printed.length - 1], client: 'terminal' });
  check(last.status === 200, `the code the demo printed last answered ${last.status}: ${last.text}`);
} finally {
  check(await demo.stop() === 0, 'the demo did not exit 0');
}

if (failures.length) {
  console.log(`FAIL: ${failures.length} problem(s)`);
  for (const f of failures) console.log(`  - ${f}`);
  process.exit(1);
}
console.log(`ok: ${DEVICES} devices paired back to back, each announced; the demo's last code pairs`);
