// The MCP client commands a user copies, checked against the demo server with a token: the MCP
// Inspector command of docs/mcp.md is pinned (the same version in each of its forms); the
// mcpServers entry the demo prints at start-up is valid JSON whose URL and Authorization header
// list the 28 tools, and is refused without the header; the demo's mcp-remote line names the bridge
// version that docs/mcp.md pins. With MRC_RUN_INSPECTOR=1 the documented Inspector command itself
// runs (it fetches the inspector from the npm registry; below Node.js 22 through the form with the
// registry's node package), and must list the 28 tools too.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

import { startDemo } from './demo.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const DOC = fs.readFileSync(path.join(ROOT, 'docs/mcp.md'), 'utf8');
const TOKEN = 'docs-test-token-2b7e151628aed2a6';
const TOOL_COUNT = 28;

// The documented Inspector commands: the shell blocks that run it, joined across their line
// continuations.
const inspectorCommands = [...DOC.matchAll(/```sh\n([\s\S]*?)```/g)]
  .map((m) => m[1].replace(/\\\n\s*/g, '').trim())
  .filter((c) => c.includes('@modelcontextprotocol/inspector@'));

test('the documented MCP Inspector command is pinned and complete', () => {
  assert.equal(inspectorCommands.length, 2, 'the plain form and the form with the node package');
  const versions = inspectorCommands.map((c) => c.match(/@modelcontextprotocol\/inspector@(\S+)/)[1]);
  for (const v of versions) assert.match(v, /^\d+\.\d+\.\d+$/, `inspector version ${v} is not pinned exactly`);
  assert.equal(new Set(versions).size, 1, `the forms name different versions: ${versions}`);
  for (const c of inspectorCommands) {
    assert.match(c, / --cli http:\/\/127\.0\.0\.1:8787\/mcp /);
    assert.match(c, / --header "Authorization: Bearer YOUR_TOKEN" /);
    assert.match(c, / --method tools\/list$/);
  }
  assert.match(inspectorCommands[1], /^npx -y -p node@22 -p @modelcontextprotocol\/inspector@/);
});

async function listTools(url, headers) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...headers },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' }),
    signal: AbortSignal.timeout(10000),
  });
  return { status: res.status, body: await res.json() };
}

test('the start-up client configuration works as printed', { timeout: 600000 }, async (t) => {
  const demo = await startDemo(['--auth', 'on', '--token', TOKEN]);
  t.after(() => demo.stop());
  const out = demo.output();

  const line = out.split('\n').find((l) => l.trim().startsWith('{"mcpServers"'));
  assert.ok(line, `no mcpServers line in:\n${out}`);
  const entry = JSON.parse(line).mcpServers.player;
  assert.equal(entry.url, `${demo.base}/mcp`);
  assert.deepEqual(entry.headers, { Authorization: `Bearer ${TOKEN}` });

  const ok = await listTools(entry.url, entry.headers);
  assert.equal(ok.status, 200);
  assert.equal(ok.body.result.tools.length, TOOL_COUNT);
  assert.equal((await listTools(entry.url, {})).status, 401);

  const bridge = DOC.match(/"mcp-remote@(\d+\.\d+\.\d+)"/);
  assert.ok(bridge, 'docs/mcp.md pins no mcp-remote version');
  assert.ok(out.includes(` npx -y mcp-remote@${bridge[1]} ${entry.url} --transport http-only `),
    `the demo's mcp-remote line differs from docs/mcp.md (mcp-remote@${bridge[1]}):\n${out}`);

  await t.test('the documented Inspector command lists the tools', { skip: process.env.MRC_RUN_INSPECTOR !== '1' && 'set MRC_RUN_INSPECTOR=1 to fetch and run the inspector' }, () => {
    const major = Number(process.versions.node.split('.')[0]);
    const command = inspectorCommands[major >= 22 ? 0 : 1]
      .replace('http://127.0.0.1:8787/mcp', entry.url).replace('YOUR_TOKEN', TOKEN);
    const r = spawnSync('sh', ['-c', command], { encoding: 'utf8', timeout: 540000 });
    assert.equal(r.status, 0, `${command}\n${r.stderr}`);
    const listed = JSON.parse(r.stdout.slice(r.stdout.indexOf('{')));
    assert.equal(listed.tools.length, TOOL_COUNT);
  });
});
