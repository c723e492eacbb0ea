// The documents of docs/schemas/ against the simulated player and the demo player: every schema compiles strictly,
// each answer of the demo validates against its document's schema (the reads, and the state
// that every change answers), the answers use only members the schemas declare, and documents
// with typical host mistakes are refused, so the schemas catch what a host author gets wrong.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import Ajv2020 from 'ajv/dist/2020.js';
import { startDemo } from './demo.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const DIR = path.join(ROOT, 'docs/schemas');
const TIMEOUT_MS = 10000;
const NAMES = ['state', 'tracks', 'chapters', 'home', 'sources', 'browse', 'template', 'logs', 'queue'];

const failures = [];
const check = (cond, what) => { if (!cond) failures.push(what); return !!cond; };

const loaded = Object.fromEntries(NAMES.map((n) => [n, JSON.parse(fs.readFileSync(path.join(DIR, `${n}.schema.json`), 'utf8'))]));
check(fs.readdirSync(DIR).filter((f) => f.endsWith('.schema.json')).length === NAMES.length,
  `docs/schemas holds other schemas than ${NAMES.join(', ')}`);

// The same schema with every object closed: a member the schema does not declare is refused.
function closed(schema) {
  if (Array.isArray(schema)) return schema.map(closed);
  if (!schema || typeof schema !== 'object') return schema;
  const out = Object.fromEntries(Object.entries(schema).map(([k, v]) => [k, k === 'const' ? v : closed(v)]));
  if (out.properties && !('additionalProperties' in out)) out.additionalProperties = false;
  return out;
}

const ajv = new Ajv2020({ strict: true, allErrors: true });
const open = {}, strict = {};
for (const n of NAMES) {
  try {
    open[n] = ajv.compile(loaded[n]);
    strict[n] = new Ajv2020({ strict: true, allErrors: true }).compile(closed(loaded[n]));
  } catch (e) {
    check(false, `${n}.schema.json does not compile: ${e.message}`);
  }
}

function validate(name, doc, what) {
  for (const [kind, v] of [['schema', open[name]], ['declared members', strict[name]]]) {
    if (v && !v(doc)) check(false, `${what} fails the ${name} ${kind}: ${ajv.errorsText(v.errors)} in ${JSON.stringify(doc)}`);
  }
}

// Documents a host might hand out by mistake; each must be refused by its schema.
const WRONG = [
  ['state', { ok: true, playing: 'yes', position_sec: 1, duration_sec: 2 }, 'playing as a string'],
  ['state', { ok: true, playing: true, position: 1, duration: 2 }, 'position and duration without the _sec names'],
  ['state', { ok: true, playing: true, position_sec: -1, duration_sec: 2 }, 'a negative position'],
  ['state', { ok: true, playing: true, position_sec: 1, duration_sec: 2, volume: 150 }, 'volume above 100'],
  ['tracks', { ok: true, video: [], audio: [{ index: 0 }], subtitle: [] }, 'an audio track without selected'],
  ['tracks', { ok: true, audio: [], subtitle: [] }, 'no video list'],
  ['chapters', { ok: true, chapters: [{ index: 0, title: 'A', start: 0 }] }, 'start instead of start_sec'],
  ['home', { ok: true, rows: [{ id: 'r', title: 'R', items: [{ title: 'x' }] }] }, 'an item without url'],
  ['sources', { ok: true, sources: [{ id: '', type: 'SMB3' }] }, 'an empty source id'],
  ['browse', { ok: true, source: 's', path: '/', entries: [{ name: 'a', dir: true }] }, 'dir instead of is_dir'],
  ['template', { ok: true, template: 't', page: -1, nodes: [] }, 'a negative page'],
  ['logs', { ok: true, logs: [{ line: 'x' }] }, 'log lines as objects'],
  ['queue', { ok: true, current: -2, items: [] }, 'current below -1'],
  ['queue', { ok: true, current: 0, items: [{ url: 'a' }] }, 'an item without title'],
  ['queue', { ok: true, current: 0, items: Array.from({ length: 257 }, () => ({ url: 'a', title: 'a' })) }, '257 items'],
  ['state', { playing: true, position_sec: 1, duration_sec: 2 }, 'no ok member'],
  ['tracks', { ok: true, video: [], audio: [{ index: 0, selected: true, lang: 'en-US' }], subtitle: [] }, 'a language tag, not a code'],
  ['tracks', { ok: true, video: [], audio: [{ index: 0, selected: true, lang: 'English' }], subtitle: [] }, 'a language name'],
];
for (const [name, doc, what] of WRONG) if (open[name]) check(!open[name](doc), `${name} accepts ${what}`);

// Language codes as players give them: two letters, three (as containers carry them), or none.
for (const lang of ['en', 'eng', 'fre', '']) {
  const doc = { ok: true, video: [], audio: [{ index: 0, selected: true, lang }], subtitle: [{ index: 0, selected: false, lang }] };
  if (open.tracks) check(open.tracks(doc), `tracks refuses the language code "${lang}": ${ajv.errorsText(open.tracks.errors)}`);
}

// Each player: its command line, the reads (route -> schema), the changes, each answering the
// state after the change, and the queue edits. The demo player's reads reach into its library
// (a season, a folder longer than one answer) and its changes open one of its episodes.
const PLAYERS = [
  {
    name: 'the simulated player',
    args: ['--simulated', '--auth', 'off'],
    reads: [['browse?source=local&path=/Movies', 'browse'], ['templates?name=settings&page=2', 'template']],
    open: { url: 'file:///tmp/other.mkv', options: { start_sec: 5 } },
  },
  {
    name: 'the demo player',
    args: ['--frozen', '--auth', 'off'],
    reads: [['browse?source=series&path=/Harbour%20Lights/Season%201', 'browse'], ['browse?source=music&path=/Singles', 'browse'],
      ['browse?source=series&path=/', 'browse'], ['templates?name=settings&page=0', 'template'],
      ['templates?name=library&page=2', 'template'], ['templates?name=now_playing', 'template']],
    open: { url: 'file:///media/demo/series/harbour_lights/s01e02.mkv', options: { start_sec: 5 } },
  },
];

for (const player of PLAYERS) {
  let demo;
  try {
    demo = await startDemo(player.args);
    const call = async (method, route, body) => {
      const res = await fetch(`${demo.base}/api/v1/${route}`, {
        method, headers: body ? { 'Content-Type': 'application/json' } : {}, body: body ? JSON.stringify(body) : undefined,
        signal: AbortSignal.timeout(TIMEOUT_MS),
      });
      return { status: res.status, json: await res.json() };
    };

    const READS = [
      ['state', 'state'], ['tracks', 'tracks'], ['chapters', 'chapters'], ['home', 'home'], ['sources', 'sources'],
      ...player.reads, ['logs?limit=5', 'logs'],
    ];
    // Changes answer the state after the change; a few change the later reads too.
    const CHANGES = [
      ['play', undefined], ['pause', undefined], ['toggle', undefined], ['seek', { seconds: 61.5, accurate: true }],
      ['rate', { rate: 1.5 }], ['volume', { volume: 20, muted: true }], ['track', { kind: 'subtitle', index: -1 }],
      ['chapter', { index: 2 }], ['subtitles/delay', { delay_ms: -250 }], ['open', player.open],
      ['next', undefined], ['previous', undefined], ['stop', undefined],
    ];
    for (const [route, name] of READS) {
      const r = await call('GET', route);
      if (check(r.status === 200, `${player.name}: GET ${route}: ${r.status}`)) validate(name, r.json, `${player.name}: GET ${route}`);
    }
    for (const [route, body] of CHANGES) {
      const r = await call('POST', route, body);
      if (check(r.status === 200, `${player.name}: POST ${route}: ${r.status} ${JSON.stringify(r.json)}`)) {
        validate('state', r.json, `${player.name}: POST ${route}`);
      }
    }
    await call('POST', 'subtitles/load', { path: '/tmp/extra.srt' });
    for (const [route, name] of READS.slice(0, 3)) validate(name, (await call('GET', route)).json, `${player.name}: GET ${route} after the changes`);

    // The queue, and what each edit answers.
    const q = await call('GET', 'queue');
    if (check(q.status === 200, `${player.name}: GET queue: ${q.status}`)) validate('queue', q.json, `${player.name}: GET queue`);
    for (const edit of [{ op: 'add', url: 'file:///tmp/added.mkv' }, { op: 'move', from: 0, to: 1 }, { op: 'play', index: 0 },
      { op: 'remove', index: 1 }, { op: 'clear' }]) {
      const r = await call('POST', 'queue', edit);
      if (check(r.status === 200, `${player.name}: POST queue ${edit.op}: ${r.status} ${JSON.stringify(r.json)}`)) {
        validate('queue', r.json, `${player.name}: POST queue ${edit.op}`);
      }
    }
  } catch (e) {
    failures.push(`${player.name}: unexpected error: ${e.stack || e}`);
  } finally {
    await demo?.stop();
  }
}

if (failures.length) {
  console.error(`FAIL: ${failures.length} problem(s)`);
  for (const f of failures) console.error(`  - ${f}`);
  process.exit(1);
}
console.log(`ok: ${NAMES.length} schemas compile, the answers of both players validate, ${WRONG.length} wrong documents refused`);
