// A real MCP client (the pinned SDK's Streamable HTTP transport) against the demo server with a
// required static token: connect, list the tools, read, change, capture a frame, call an
// unknown tool, close. Exits non-zero on any failure.
import assert from 'node:assert/strict';
import test from 'node:test';

import { startDemo } from './demo.mjs';

if (typeof fetch !== 'function' || typeof AbortController !== 'function') {
  console.log('SKIPPED: this Node.js has no global fetch/AbortController, which the MCP SDK client needs');
  process.exit(0);
}

const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { McpError } = await import('@modelcontextprotocol/sdk/types.js');

const TOKEN = 'sdk-test-token-7f3a9c2e51d84b06';

const TOOLS = [
  'player_get_state', 'player_open', 'player_play_pause', 'player_seek', 'player_set_rate',
  'player_set_volume', 'player_get_tracks', 'player_select_track', 'player_get_chapters',
  'player_jump_chapter', 'player_search_subtitles', 'player_load_subtitle',
  'player_set_subtitle_delay', 'player_get_home', 'player_get_sources', 'player_browse',
  'player_template_render', 'player_template_click', 'player_menu_invoke', 'player_capture_frame',
  'player_capture_ui', 'player_get_logs', 'player_custom_action',
];

// Every exchange is recorded as "METHOD STATUS" so the test can show what the SDK sent.
function connectClient(base, headers) {
  const client = new Client({ name: 'mrc-sdk-test', version: '1.0.0' });
  const errors = [];
  const exchanges = [];
  client.onerror = (e) => errors.push(e);
  const recordingFetch = async (url, init) => {
    const res = await fetch(url, init);
    exchanges.push(`${init?.method ?? 'GET'} ${res.status}`);
    return res;
  };
  const transport = new StreamableHTTPClientTransport(new URL('/mcp', base), { requestInit: { headers }, fetch: recordingFetch });
  return { client, transport, errors, exchanges };
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

test('MCP SDK client against the demo server', { timeout: 60000 }, async (t) => {
  const demo = await startDemo(['--auth', 'on', '--token', TOKEN]);
  t.after(() => demo.stop());

  await t.test('refused without the token', async () => {
    const { client, transport } = connectClient(demo.base, {});
    await assert.rejects(client.connect(transport), /401|nauthorized/);
    await client.close().catch(() => {});
  });

  const { client, transport, errors, exchanges } = connectClient(demo.base, { Authorization: `Bearer ${TOKEN}` });
  await client.connect(transport);

  await t.test('initialize answer', () => {
    // The demo names itself; only the shape is the server's own.
    const info = client.getServerVersion();
    assert.equal(typeof info.name, 'string');
    assert.ok(info.name.length > 0);
    assert.equal(typeof info.version, 'string');
    // The SDK asks for the latest revision of the initialize era and gets it.
    assert.deepEqual(client.getServerCapabilities(), {
      tools: { listChanged: false },
      resources: { subscribe: false, listChanged: false },
    });
  });

  await t.test('lists the 23 tools in order', async () => {
    const { tools, nextCursor } = await client.listTools();
    assert.deepEqual(tools.map((x) => x.name), TOOLS);
    assert.equal(nextCursor, undefined);
    const seek = tools.find((x) => x.name === 'player_seek');
    assert.deepEqual(seek.inputSchema.required, ['seconds']);
    assert.equal(seek.annotations.readOnlyHint, false);
  });

  await t.test('reads the state', async () => {
    const r = await client.callTool({ name: 'player_get_state', arguments: {} });
    assert.ok(!r.isError);
    const state = JSON.parse(textOf(r));
    assert.equal(typeof state.position_sec, 'number');
  });

  await t.test('seeks, and the state follows', async () => {
    const r = await client.callTool({ name: 'player_seek', arguments: { seconds: 12 } });
    assert.ok(!r.isError, textOf(r));
    assert.equal(JSON.parse(textOf(r)).position_sec, 12);
    const after = JSON.parse(textOf(await client.callTool({ name: 'player_get_state' })));
    assert.equal(after.position_sec, 12);
  });

  await t.test('a refused argument is a JSON-RPC error', async () => {
    await assert.rejects(client.callTool({ name: 'player_seek', arguments: { seconds: 'ten' } }), (e) => {
      assert.ok(e instanceof McpError, String(e));
      assert.equal(e.code, -32602);
      assert.match(e.message, /Missing numeric argument 'seconds'/);
      return true;
    });
  });

  await t.test('captures a frame as a PNG image', async () => {
    const r = await client.callTool({ name: 'player_capture_frame', arguments: {} });
    assert.ok(!r.isError);
    assert.equal(r.content.length, 1);
    const item = r.content[0];
    assert.equal(item.type, 'image');
    assert.equal(item.mimeType, 'image/png');
    const png = Buffer.from(item.data, 'base64');
    assert.deepEqual([...png.subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
  });

  await t.test('an unknown tool is a JSON-RPC error', async () => {
    await assert.rejects(client.callTool({ name: 'player_fly', arguments: {} }), (e) => {
      assert.ok(e instanceof McpError, String(e));
      assert.equal(e.code, -32602);
      assert.match(e.message, /Tool not found: player_fly/);
      return true;
    });
  });

  await t.test('ping', async () => {
    assert.deepEqual(await client.ping(), {});
  });

  await t.test('closes cleanly', async () => {
    // The server issues no session id, so ending the session sends nothing; a DELETE would get
    // 405, which the client accepts as well.
    await transport.terminateSession();
    await client.close();
    assert.deepEqual(errors.map(String), []);
    // Requests are answered 200, notifications 202; the optional event stream (GET) gets 405.
    const unexpected = exchanges.filter((x) => !['POST 200', 'POST 202', 'GET 405', 'DELETE 405'].includes(x));
    assert.deepEqual(unexpected, [], exchanges.join(', '));
    assert.ok(exchanges.includes('POST 202'), exchanges.join(', '));
  });
});
