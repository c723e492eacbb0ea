// Real MCP clients against the demo server with a required static token: the v1 SDK
// (initialize era) and the v2 client in its default mode, in 'auto' mode (which must end in the
// stateless era) and pinned to the stateless revision. Each connects, lists the tools, reads,
// changes, makes a refused and an unknown call, captures a frame, reads a resource and closes.
// Exits non-zero on any failure.
import assert from 'node:assert/strict';
import test from 'node:test';

import { startDemo } from './demo.mjs';

if (typeof fetch !== 'function' || typeof AbortController !== 'function') {
  console.log('SKIPPED: this Node.js has no global fetch/AbortController, which the MCP clients need');
  process.exit(0);
}

const v1 = {
  ...(await import('@modelcontextprotocol/sdk/client/index.js')),
  ...(await import('@modelcontextprotocol/sdk/client/streamableHttp.js')),
};
const v2 = await import('@modelcontextprotocol/client');

const TOKEN = 'sdk-test-token-7f3a9c2e51d84b06';
const STATELESS = '2026-07-28';

const TOOLS = [
  'player_get_state', 'player_open', 'player_play_pause', 'player_seek', 'player_set_rate',
  'player_set_volume', 'player_get_tracks', 'player_select_track', 'player_get_chapters',
  'player_jump_chapter', 'player_search_subtitles', 'player_load_subtitle',
  'player_set_subtitle_delay', 'player_get_home', 'player_get_sources', 'player_browse',
  'player_template_render', 'player_template_click', 'player_menu_invoke', 'player_capture_frame',
  'player_capture_ui', 'player_get_logs', 'player_custom_action', 'player_stop', 'player_next', 'player_previous',
  'player_get_queue', 'player_edit_queue',
];

const CLIENTS = [
  {
    label: 'v1 SDK',
    make: () => ({ Client: v1.Client, Transport: v1.StreamableHTTPClientTransport, options: undefined }),
    // What the transport learnt in initialize and sends as MCP-Protocol-Version.
    version: (client, transport) => transport.protocolVersion,
    expect: '2025-11-25',
  },
  {
    label: 'v2 client, default mode',
    make: () => ({ Client: v2.Client, Transport: v2.StreamableHTTPClientTransport, options: undefined }),
    version: (client) => client.getNegotiatedProtocolVersion(),
    expect: '2025-11-25',
  },
  {
    label: "v2 client, mode 'auto'",
    make: () => ({ Client: v2.Client, Transport: v2.StreamableHTTPClientTransport, options: { versionNegotiation: { mode: 'auto' } } }),
    version: (client) => client.getNegotiatedProtocolVersion(),
    expect: STATELESS,
  },
  {
    label: `v2 client, pinned to ${STATELESS}`,
    make: () => ({ Client: v2.Client, Transport: v2.StreamableHTTPClientTransport, options: { versionNegotiation: { mode: { pin: STATELESS } } } }),
    version: (client) => client.getNegotiatedProtocolVersion(),
    expect: STATELESS,
    listens: true,
  },
];

// Every exchange is recorded as "METHOD STATUS" so the test can show what the client sent.
function connectClient(entry, base, headers) {
  const { Client, Transport, options } = entry.make();
  const client = new Client({ name: 'mrc-sdk-test', version: '1.0.0' }, options);
  const errors = [];
  const exchanges = [];
  client.onerror = (e) => errors.push(e);
  const recordingFetch = async (url, init) => {
    const res = await fetch(url, init);
    exchanges.push(`${init?.method ?? 'GET'} ${res.status}`);
    return res;
  };
  const transport = new Transport(new URL('/mcp', base), { requestInit: { headers }, fetch: recordingFetch });
  return { client, transport, errors, exchanges };
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

async function rest(base, method, path, body) {
  const res = await fetch(new URL(path, base), {
    method,
    headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(res.status, 200, `${method} ${path}`);
  return res.json();
}

test('MCP clients against the demo server', { timeout: 120000 }, async (t) => {
  const demo = await startDemo(['--simulated', '--auth', 'on', '--token', TOKEN]);
  t.after(() => demo.stop());

  for (const entry of CLIENTS) {
    await t.test(entry.label, async (t) => {
      await t.test('refused without the token', async () => {
        const { client, transport } = connectClient(entry, demo.base, {});
        await assert.rejects(client.connect(transport), /401|nauthorized/);
        await client.close().catch(() => {});
      });

      const { client, transport, errors, exchanges } = connectClient(entry, demo.base, { Authorization: `Bearer ${TOKEN}` });
      await client.connect(transport);
      const stateless = entry.expect === STATELESS;

      await t.test('negotiated revision and capabilities', () => {
        assert.equal(entry.version(client, transport), entry.expect);
        const info = client.getServerVersion();
        assert.equal(typeof info.name, 'string');
        assert.ok(info.name.length > 0);
        assert.equal(typeof info.version, 'string');
        const caps = client.getServerCapabilities();
        assert.deepEqual(caps.tools, { listChanged: false });
        assert.equal(caps.resources.listChanged, false);
        // Only the stateless era can watch a resource (through subscriptions/listen).
        assert.equal(caps.resources.subscribe, stateless);
      });

      await t.test('lists the 28 tools in order', async () => {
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

      await t.test('a refused argument is a result the model can read', async () => {
        // Every client here speaks 2025-11-25 or later, where a refusal is a tool result.
        const r = await client.callTool({ name: 'player_seek', arguments: { seconds: 'ten' } });
        assert.equal(r.isError, true);
        assert.match(textOf(r), /Missing numeric argument 'seconds'/);
      });

      await t.test('an unknown tool is a JSON-RPC error', async () => {
        await assert.rejects(client.callTool({ name: 'player_fly', arguments: {} }), (e) => {
          assert.equal(e.code, -32602, String(e));
          assert.match(e.message, /Tool not found: player_fly/);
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

      await t.test('lists and reads the player resources', async () => {
        const { resources } = await client.listResources();
        assert.deepEqual(resources.map((x) => x.uri).slice(0, 3), ['player://state', 'player://tracks', 'player://chapters']);
        assert.ok(resources.some((x) => x.uri === 'player://frame.png' && x.mimeType === 'image/png'));
        const { contents } = await client.readResource({ uri: 'player://state' });
        assert.equal(contents[0].mimeType, 'application/json');
        assert.equal(JSON.parse(contents[0].text).position_sec, 12);
        const frame = await client.readResource({ uri: 'player://frame.png' });
        assert.deepEqual([...Buffer.from(frame.contents[0].blob, 'base64').subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
      });

      if (entry.listens) {
        await t.test('a seek over REST arrives as a resource update', async () => {
          let onUpdate;
          const updated = new Promise((resolve) => { onUpdate = resolve; });
          client.setNotificationHandler('notifications/resources/updated', (n) => onUpdate(n.params.uri));
          const sub = await client.listen({ resourceSubscriptions: ['player://state'] });
          try {
            assert.deepEqual(sub.honoredFilter.resourceSubscriptions, ['player://state']);
            await rest(demo.base, 'POST', '/api/v1/seek', { seconds: 30 });
            assert.equal(await updated, 'player://state');
            // The cache entry of the resource was dropped by the update: the read is fresh.
            const { contents } = await client.readResource({ uri: 'player://state' });
            assert.equal(JSON.parse(contents[0].text).position_sec, 30);
          } finally {
            await sub.close();
          }
        });
      }

      if (!stateless) {
        await t.test('ping', async () => {
          assert.deepEqual(await client.ping(), {});
        });
      }

      await t.test('closes cleanly', async () => {
        // The server issues no session id, so ending the session sends nothing; a DELETE would
        // get 405, which the client accepts as well.
        if (transport.terminateSession) await transport.terminateSession();
        await client.close();
        assert.deepEqual(errors.map(String), []);
        // Requests are answered 200, notifications 202; the optional event stream (GET) gets 405.
        const unexpected = exchanges.filter((x) => !['POST 200', 'POST 202', 'GET 405', 'DELETE 405'].includes(x));
        assert.deepEqual(unexpected, [], exchanges.join(', '));
        if (!stateless) assert.ok(exchanges.includes('POST 202'), exchanges.join(', '));
      });
    });
  }
});
