// Holds docs/openapi.yaml to the running demo server: the document must be valid OpenAPI 3.1,
// its examples must match its own schemas, it must list exactly the router's routes, and every
// documented request must get an answer whose status, headers and JSON shape (members, types,
// order, nothing undocumented) the document describes. Exits non-zero on any mismatch.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import YAML from 'yaml';
import OpenAPIParser from '@readme/openapi-parser';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import { startDemo } from './demo.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const TOKEN = 'T';
const FOREIGN_ORIGIN = 'http://evil.example';
const REQUEST_TIMEOUT_MS = 5000;
const WATCHDOG_MS = 120000;

// Every route the router answers (OPTIONS pre-flights on any path aside).
const ROUTES = [
  'GET /api/v1/health', 'POST /api/v1/pair/start', 'POST /api/v1/pair/verify',
  'GET /api/v1/state', 'GET /api/v1/events', 'GET /api/v1/tracks', 'GET /api/v1/chapters', 'GET /api/v1/home',
  'GET /api/v1/sources', 'GET /api/v1/browse', 'GET /api/v1/templates', 'GET /api/v1/logs',
  'GET /api/v1/debug/frame.png', 'GET /api/v1/debug/ui.png', 'POST /api/v1/subtitles/search',
  'POST /api/v1/play', 'POST /api/v1/pause', 'POST /api/v1/toggle', 'POST /api/v1/open',
  'POST /api/v1/seek', 'POST /api/v1/rate', 'POST /api/v1/volume', 'POST /api/v1/track',
  'POST /api/v1/chapter', 'POST /api/v1/subtitles/load', 'POST /api/v1/subtitles/delay',
  'POST /api/v1/templates/click', 'POST /api/v1/menu/invoke', 'POST /api/v1/action', 'POST /api/v1/stop',
  'POST /api/v1/next', 'POST /api/v1/previous', 'GET /api/v1/queue', 'POST /api/v1/queue', 'POST /mcp',
  'GET /', 'GET /remote/{file}', 'GET /favicon.ico', 'GET /api/v1/capabilities',
  'GET /api/v1/devices', 'POST /api/v1/devices/revoke', 'POST /api/v1/devices/rename',
];
const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

const failures = [];
let checks = 0;
function check(cond, what) {
  checks++;
  if (!cond) failures.push(what);
  return !!cond;
}

const demos = [];
const watchdog = setTimeout(async () => {
  console.error(`FAIL: no result within ${WATCHDOG_MS} ms`);
  await Promise.allSettled(demos.map((d) => d.stop()));
  process.exit(1);
}, WATCHDOG_MS);

// ---------------------------------------------------------------------------------------------
// The document

const raw = YAML.parse(fs.readFileSync(path.join(ROOT, 'docs/openapi.yaml'), 'utf8'));
check(raw.openapi === '3.1.0', `openapi version is ${raw.openapi}, expected 3.1.0`);
let api;
try {
  api = await OpenAPIParser.validate(structuredClone(raw)); // validated and dereferenced
} catch (e) {
  console.error(`FAIL: docs/openapi.yaml is not valid OpenAPI: ${e.message}`);
  process.exit(1);
}

const ajv = new Ajv2020({ strict: true, strictTypes: false, strictRequired: false, allErrors: true, validateSchema: true });
addFormats(ajv);
const compiled = new Map();
function validator(schema) {
  if (!compiled.has(schema)) compiled.set(schema, ajv.compile(schema));
  return compiled.get(schema);
}
function schemaErrors(schema, value) {
  const v = validator(schema);
  return v(value) ? '' : ajv.errorsText(v.errors);
}

// The documented properties of an object schema, in order, across allOf parts.
function propertiesOf(schema) {
  const out = new Map();
  const walk = (s) => {
    if (!s || typeof s !== 'object') return;
    for (const [k, v] of Object.entries(s.properties || {})) if (!out.has(k)) out.set(k, v);
    for (const part of s.allOf || []) walk(part);
  };
  walk(schema);
  return out;
}

// Beyond JSON Schema: a document member the description lacks, or members in another order than
// documented, are mismatches too (clients rely on the names; the server writes a fixed order).
function shapeErrors(schema, value, where = '$') {
  const errs = [];
  if (!schema || typeof schema !== 'object') return errs;
  if (Array.isArray(value)) {
    const items = schema.items || (schema.allOf || []).map((p) => p.items).find(Boolean);
    if (items) value.forEach((v, i) => errs.push(...shapeErrors(items, v, `${where}[${i}]`)));
    return errs;
  }
  if (value === null || typeof value !== 'object') return errs;
  const props = propertiesOf(schema);
  if (props.size === 0) return errs;
  const keys = Object.keys(value);
  const extra = keys.filter((k) => !props.has(k));
  if (extra.length && schema.additionalProperties === undefined)
    errs.push(`${where}: undocumented member(s) ${extra.join(', ')}`);
  const documented = [...props.keys()].filter((k) => k in value);
  const actual = keys.filter((k) => props.has(k));
  if (documented.join() !== actual.join()) errs.push(`${where}: members in order ${actual.join(',')}, documented ${documented.join(',')}`);
  for (const k of actual) errs.push(...shapeErrors(props.get(k), value[k], `${where}.${k}`));
  return errs;
}

const operations = [];
for (const [p, item] of Object.entries(api.paths)) {
  for (const m of METHODS) if (item[m]) operations.push({ method: m.toUpperCase(), path: p, op: item[m] });
}

// Both ways: no undocumented route, no documented route that the router lacks.
const documentedRoutes = operations.map((o) => `${o.method} ${o.path}`);
for (const r of ROUTES) check(documentedRoutes.includes(r), `route ${r} is missing from the document`);
for (const r of documentedRoutes) check(ROUTES.includes(r), `the document lists ${r}, which the router does not serve`);

function requestExamples(op) {
  const media = op.requestBody?.content?.['application/json'];
  if (!media) return [{ name: 'no body', body: undefined }];
  if (media.examples) return Object.entries(media.examples).map(([name, e]) => ({ name, body: e.value }));
  if ('example' in media) return [{ name: 'example', body: media.example }];
  return [{ name: 'no body', body: undefined }];
}

// The path with its parameters filled from their examples, and the query from theirs.
function targetOf(p, op) {
  const q = new URLSearchParams();
  let filled = p;
  for (const prm of op.parameters || []) {
    if (prm.example === undefined) continue;
    if (prm.in === 'query') q.set(prm.name, String(prm.example));
    if (prm.in === 'path') filled = filled.replace(`{${prm.name}}`, encodeURIComponent(String(prm.example)));
  }
  const s = q.toString();
  return s ? `${filled}?${s}` : filled;
}

const needsToken = (op) => !(op.security && (op.security.length === 0 || op.security.some((s) => Object.keys(s).length === 0)));

// The examples agree with the schemas they illustrate.
for (const { method, path: p, op } of operations) {
  const name = `${method} ${p}`;
  check(typeof op.operationId === 'string' && op.operationId, `${name}: no operationId`);
  check(op.responses && op.responses['200'], `${name}: no 200 response`);
  const media = op.requestBody?.content?.['application/json'];
  if (media) {
    check(requestExamples(op).some((e) => e.body !== undefined), `${name}: the request body has no example`);
    for (const e of requestExamples(op)) {
      const err = schemaErrors(media.schema, e.body);
      check(!err, `${name}: request example '${e.name}' does not match its schema: ${err}`);
    }
  }
  for (const prm of op.parameters || []) {
    check(prm.example !== undefined, `${name}: parameter ${prm.name} has no example`);
    if (prm.example !== undefined) {
      const err = schemaErrors(prm.schema, prm.example);
      check(!err, `${name}: example of parameter ${prm.name} does not match: ${err}`);
    }
  }
  for (const [status, resp] of Object.entries(op.responses || {})) {
    const rm = resp.content?.['application/json'];
    if (!rm) continue;
    check(rm.schema, `${name} ${status}: JSON response without schema`);
    const examples = rm.examples ? Object.values(rm.examples).map((e) => e.value) : 'example' in rm ? [rm.example] : [];
    for (const ex of examples) {
      const err = schemaErrors(rm.schema, ex) || shapeErrors(rm.schema, ex).join('; ');
      check(!err, `${name} ${status}: response example does not match its schema: ${err}`);
    }
    if (Number(status) >= 400) {
      const err = schemaErrors(api.components.schemas.Error, examples[0] ?? { ok: false, code: 'x', error: 'x' });
      check(!err, `${name} ${status}: error example is not an error body: ${err}`);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The server

async function send(base, method, target, { body, token, origin, rawBody } = {}) {
  const headers = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  if (origin) headers.Origin = origin;
  let payload;
  if (rawBody !== undefined) payload = rawBody;
  else if (body !== undefined) payload = JSON.stringify(body);
  if (payload !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(base + target, { method, headers, body: payload, signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS) });
  const type = res.headers.get('content-type') || '';
  const bytes = type.startsWith('text/event-stream') ? await firstEvent(res) : Buffer.from(await res.arrayBuffer());
  let json;
  if (type.startsWith('application/json') && bytes.length) {
    try { json = JSON.parse(bytes.toString('utf8')); } catch { json = undefined; }
  }
  return { status: res.status, headers: res.headers, bytes, type, json };
}

// An event stream never ends by itself: its bytes up to the end of the first event, then the
// stream is cancelled.
async function firstEvent(res) {
  const reader = res.body.getReader();
  let text = '';
  while (!/(^|\n)event: [^\n]*\n(?:[^\n]+\n)*\n/.test(text)) {
    const { done, value } = await reader.read();
    if (done) break;
    text += Buffer.from(value).toString('utf8');
  }
  await reader.cancel().catch(() => {});
  return Buffer.from(text, 'utf8');
}

// Compares one real answer with the operation's documented response for its status.
function checkAnswer(name, op, res, { expect, code } = {}) {
  if (expect !== undefined && !check(res.status === expect, `${name}: status ${res.status}, expected ${expect} (${res.bytes.toString().slice(0, 200)})`)) return;
  const doc = op.responses[String(res.status)];
  if (!check(doc, `${name}: status ${res.status} is not documented`)) return;
  const types = Object.keys(doc.content || {});
  if (types.length === 0) {
    check(res.bytes.length === 0, `${name}: documented without content, got ${res.bytes.length} bytes`);
    return;
  }
  const mediaType = types.find((t) => res.type.split(';')[0].trim() === t);
  if (!check(mediaType, `${name}: content type '${res.type}', documented ${types.join(', ')}`)) return;
  for (const [h, hd] of Object.entries(doc.headers || {})) {
    const got = res.headers.get(h);
    check(got !== null, `${name}: documented header ${h} is missing`);
    if (got !== null && hd.schema?.const !== undefined) check(got === String(hd.schema.const), `${name}: header ${h} is '${got}', documented '${hd.schema.const}'`);
  }
  if (mediaType === 'text/event-stream') {
    const text = res.bytes.toString('utf8');
    check(res.headers.get('content-length') === null, `${name}: an event stream with a Content-Length`);
    const m = /^retry: 2000\n\nid: (\d+)\nevent: state\ndata: ([^\n]*)\n\n$/.exec(text);
    if (!check(m, `${name}: the stream does not start with retry and a state event: ${JSON.stringify(text.slice(0, 200))}`)) return;
    let state;
    try { state = JSON.parse(m[2]); } catch { state = undefined; }
    const stateDoc = api.paths['/api/v1/state'].get.responses['200'].content['application/json'].schema;
    check(state !== undefined && !schemaErrors(stateDoc, state), `${name}: the event's data is not a state document: ${m[2]}`);
    return;
  }
  if (mediaType === 'image/png') {
    check(res.bytes.subarray(0, 8).equals(Buffer.from([137, 80, 78, 71, 13, 10, 26, 10])), `${name}: body is not a PNG image`);
    return;
  }
  if (mediaType === 'image/x-icon') {
    check(res.bytes.subarray(0, 4).equals(Buffer.from([0, 0, 1, 0])), `${name}: body is not an icon`);
    return;
  }
  if (mediaType.startsWith('text/') || mediaType === 'image/svg+xml') {
    check(res.bytes.length > 0, `${name}: empty ${mediaType} body`);
    return;
  }
  if (!check(res.json !== undefined, `${name}: body is not JSON: ${res.bytes.toString().slice(0, 200)}`)) return;
  const schema = doc.content[mediaType].schema;
  const err = schemaErrors(schema, res.json);
  check(!err, `${name}: answer does not match the documented schema: ${err}\n    ${JSON.stringify(res.json)}`);
  for (const e of shapeErrors(schema, res.json)) check(false, `${name}: ${e}\n    ${JSON.stringify(res.json)}`);
  if (code !== undefined) check(res.json.code === code, `${name}: code '${res.json?.code}', expected '${code}'`);
}

try {
  const full = await startDemo(['--simulated', '--auth', 'on', '--token', TOKEN]);
  demos.push(full);
  const readOnly = await startDemo(['--simulated', '--auth', 'on', '--token', TOKEN, '--read-only']);
  demos.push(readOnly);
  const open = await startDemo(['--simulated', '--auth', 'off']);
  demos.push(open);

  // Every documented request with its documented examples.
  for (const { method, path: p, op } of operations) {
    for (const ex of requestExamples(op)) {
      const name = `${method} ${p} [${ex.name}]`;
      const res = await send(full.base, method, targetOf(p, op), { body: ex.body, token: TOKEN });
      // The documented code is an example; a right one comes from pair start below.
      if (p === '/api/v1/pair/verify') checkAnswer(name, op, res, { expect: 401, code: 'invalid_pairing_code' });
      // The documented device id is an example; a paired device follows below.
      else if (p.startsWith('/api/v1/devices/')) checkAnswer(name, op, res, { expect: 404, code: 'not_found' });
      else checkAnswer(name, op, res, { expect: 200 });
      if (p === '/mcp') check(res.json && 'result' in res.json, `${name}: JSON-RPC error ${JSON.stringify(res.json?.error)}`);
    }
  }

  const opOf = (m, p) => operations.find((o) => o.method === m && o.path === p).op;
  const started = await send(full.base, 'POST', '/api/v1/pair/start', { body: { ttl_seconds: 120 }, token: TOKEN });
  checkAnswer('POST /api/v1/pair/start', opOf('POST', '/api/v1/pair/start'), started, { expect: 200 });
  const verified = await send(full.base, 'POST', '/api/v1/pair/verify', { body: { code: started.json?.code, client: 'openapi-test' } });
  checkAnswer('POST /api/v1/pair/verify [right code]', opOf('POST', '/api/v1/pair/verify'), verified, { expect: 200 });
  const paired = await send(full.base, 'GET', '/api/v1/state', { token: verified.json?.token });
  check(paired.status === 200, `the paired token does not work: ${paired.status}`);
  // The paired device: listed as the caller's own, renamed and signed out with the documented bodies.
  const listed = await send(full.base, 'GET', '/api/v1/devices', { token: verified.json?.token });
  checkAnswer('GET /api/v1/devices [paired]', opOf('GET', '/api/v1/devices'), listed, { expect: 200 });
  const own = listed.json?.devices?.find((d) => d.this);
  check(own && own.label === 'openapi-test', `the paired device is not listed as the caller's: ${listed.bytes}`);
  for (const p of ['/api/v1/devices/rename', '/api/v1/devices/revoke']) {
    const body = { ...requestExamples(opOf('POST', p))[0].body, id: own?.id };
    const res = await send(full.base, 'POST', p, { body, token: verified.json?.token });
    checkAnswer(`POST ${p} [paired]`, opOf('POST', p), res, { expect: 200 });
  }
  const gone = await send(full.base, 'GET', '/api/v1/state', { token: verified.json?.token });
  check(gone.status === 401, `a signed-out device still works: ${gone.status}`);

  for (const { method, path: p, op } of operations) {
    const target = targetOf(p, op);
    const first = requestExamples(op)[0].body;
    // No token while one is required: documented 401 with the realm header.
    if (needsToken(op)) {
      const res = await send(full.base, method, target, { body: first });
      checkAnswer(`${method} ${p} without token`, op, res, { expect: 401, code: 'unauthorized' });
    }
    // An empty object that the documented request schema refuses is refused by the server too.
    const media = op.requestBody?.content?.['application/json'];
    if (media && p !== '/mcp' && p !== '/api/v1/pair/verify') {
      const refused = !!schemaErrors(media.schema, {});
      const res = await send(full.base, method, target, { body: {}, token: TOKEN });
      checkAnswer(`${method} ${p} with {}`, op, res, refused ? { expect: 400, code: 'bad_request' } : { expect: 200 });
    }
    // Read-only server: writes refused, reads served.
    const writes = method === 'POST' && !p.startsWith('/api/v1/pair/') && p !== '/mcp' && p !== '/api/v1/subtitles/search';
    const ro = await send(readOnly.base, method, target, { body: first, token: TOKEN });
    if (writes) checkAnswer(`${method} ${p} read-only`, op, ro, { expect: 403, code: 'read_only' });
    else if (p !== '/api/v1/pair/verify') checkAnswer(`${method} ${p} read-only`, op, ro, { expect: 200 });
    // Authentication off: a foreign page is refused everywhere.
    const foreign = await send(open.base, method, target, { body: first, origin: FOREIGN_ORIGIN });
    checkAnswer(`${method} ${p} from a foreign page`, op, foreign, { expect: 403, code: 'forbidden_origin' });
  }

  // Another method on every documented path: the documented 405 with its Allow header.
  for (const p of new Set(operations.map((o) => o.path))) {
    const { op } = operations.find((o) => o.path === p);
    const res = await send(full.base, 'PUT', targetOf(p, op), { token: TOKEN });
    checkAnswer(`PUT ${p}`, op, res, { expect: 405, code: 'method_not_allowed' });
  }

  // A route the router serves never answers "Unknown endpoint".
  for (const r of ROUTES) {
    const [m, p] = r.split(' ');
    const { op } = operations.find((o) => `${o.method} ${o.path}` === r) || { op: {} };
    const res = await send(full.base, m, targetOf(p, op), { token: TOKEN, rawBody: m === 'POST' ? '{}' : undefined });
    check(!(res.status === 404 && res.json?.code === 'not_found' && res.json?.error === 'Unknown endpoint'), `${r}: the router does not know it`);
  }
  const unknown = await send(full.base, 'GET', '/api/v1/nothing', { token: TOKEN });
  check(unknown.status === 404 && !schemaErrors(api.components.schemas.NotFoundError, unknown.json), `unknown path: ${unknown.status} ${unknown.bytes}`);

  // Five wrong codes, then the documented 429 with Retry-After.
  const verifyOp = opOf('POST', '/api/v1/pair/verify');
  for (let i = 0; i < 5; i++) {
    const res = await send(full.base, 'POST', '/api/v1/pair/verify', { body: { code: 'abcdef' } });
    checkAnswer(`POST /api/v1/pair/verify wrong code ${i + 1}`, verifyOp, res, { expect: 401, code: 'invalid_pairing_code' });
  }
  const limited = await send(full.base, 'POST', '/api/v1/pair/verify', { body: { code: 'abcdef' } });
  checkAnswer('POST /api/v1/pair/verify after five wrong codes', verifyOp, limited, { expect: 429, code: 'rate_limited' });
} catch (e) {
  failures.push(`unexpected error: ${e.stack || e}`);
} finally {
  await Promise.allSettled(demos.map((d) => d.stop()));
  clearTimeout(watchdog);
}

if (failures.length) {
  console.error(`FAIL: ${failures.length} of ${checks} checks`);
  for (const f of failures) console.error(`  - ${f}`);
  process.exit(1);
}
console.log(`ok: docs/openapi.yaml, ${operations.length} operations, ${checks} checks against the demo server`);
