#!/usr/bin/env python3
"""Writes the seed corpora of fuzz_dispatch, fuzz_mcp and fuzz_config_json into fuzz/corpus/.
Run from the repository root after changing the routes, tools or tokens the seeds use:
    python3 scripts/fuzz-seeds.py
The seeds are plain files; the fuzzers only read them."""
import json
import os

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus")
STATIC = "Authorization: Bearer fuzz-static-token-0123456789\r\n"
RO = "Authorization: Bearer fuzz-readonly-token-0123456789\r\n"


def req(method, target, body=None, extra="", ctype=True):
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}"
    if body is None:
        return (head + "\r\n").encode()
    b = body.encode() if isinstance(body, str) else body
    if ctype:
        head += "Content-Type: application/json\r\n"
    return (head + f"Content-Length: {len(b)}\r\n\r\n").encode() + b


def chunked(method, target, parts, extra=""):
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}Transfer-Encoding: chunked\r\n\r\n"
    body = "".join(f"{len(p):x}\r\n{p}\r\n" for p in parts) + "0\r\n\r\n"
    return (head + body).encode()


def rpc(method, params=None, rid=1):
    m = {"jsonrpc": "2.0", "id": rid, "method": method}
    if params is not None:
        m["params"] = params
    return json.dumps(m, separators=(",", ":"))


def call(name, args=None, rid=1):
    p = {"name": name}
    if args is not None:
        p["arguments"] = args
    return rpc("tools/call", p, rid)


TOOLS = [
    ("player_get_state", {}), ("player_open", {"url": "file:///m/a.mkv", "options": {"start_sec": 90}}),
    ("player_play_pause", {"action": "pause"}), ("player_seek", {"seconds": 12.5, "accurate": True}),
    ("player_set_rate", {"rate": 1.5}), ("player_set_volume", {"volume": 55.9, "muted": False}),
    ("player_get_tracks", {}), ("player_select_track", {"kind": "audio", "index": 1}),
    ("player_get_chapters", {}), ("player_jump_chapter", {"index": 2}),
    ("player_search_subtitles", {"query": "demo", "lang": "en"}), ("player_load_subtitle", {"path": "/s/a.srt"}),
    ("player_set_subtitle_delay", {"delay_ms": -250}), ("player_get_home", {}), ("player_get_sources", {}),
    ("player_browse", {"source": "nas_smb", "path": "/Movies"}), ("player_template_render", {"name": "home", "page": 1}),
    ("player_template_click", {"path": "home/row0/item1", "value": True}),
    ("player_menu_invoke", {"handler": "settings", "args": {"x": 1}}), ("player_capture_frame", {}),
    ("player_capture_ui", {}), ("player_get_logs", {"limit": 5}),
    ("player_custom_action", {"name": "reboot", "args": [1, "two"]}),
]

MCP_MESSAGES = [
    rpc("initialize", {"protocolVersion": "2024-11-05", "capabilities": {}, "clientInfo": {"name": "f", "version": "1"}}),
    rpc("ping", rid="abc"), rpc("tools/list", rid=2), '{"jsonrpc":"2.0","method":"notifications/initialized"}',
    '[{"jsonrpc":"2.0","id":1,"method":"ping"}]', '{}', '{"id":-3,"method":5}', '{"id":1.5,"method":"ping"}',
    '{"id":18446744073709551615,"method":"nope"}', '{"id":"a\\u0000b","method":"ping"}',
    rpc("tools/call", None, 3), rpc("tools/call", {"name": 1}, 4), call("player_GET_STATE", {}, 5),
    call("player_get_state", None, 6), '{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"player_seek","arguments":null}}',
] + [call(n, a, i + 10) for i, (n, a) in enumerate(TOOLS)]

# The stateless revision's per-request envelope.
ENVELOPE = {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
            "io.modelcontextprotocol/clientCapabilities": {},
            "io.modelcontextprotocol/clientInfo": {"name": "f", "version": "1"}}


def stateless(method, params=None, rid="s-1"):
    p = dict(params or {})
    p["_meta"] = ENVELOPE
    return rpc(method, p, rid)


MCP_MESSAGES += [
    rpc("initialize", {"protocolVersion": "2025-11-25", "capabilities": {}}, 40),
    rpc("initialize", {"protocolVersion": "2099-01-01"}, 41),
    rpc("resources/list", rid=42), rpc("resources/read", {"uri": "player://state"}, 43),
    rpc("resources/read", {"uri": "player://frame.png"}, 44), rpc("resources/read", {"uri": "player://x"}, 45),
    stateless("server/discover"), stateless("tools/list"), stateless("resources/list"),
    stateless("resources/templates/list"), stateless("resources/read", {"uri": "player://chapters"}),
    stateless("tools/call", {"name": "player_seek", "arguments": {"seconds": "ten"}}),
    stateless("tools/call", {"name": "player_capture_frame"}), stateless("initialize"), stateless("ping", rid=7),
    stateless("subscriptions/listen", {"notifications": {"resourceSubscriptions": ["player://state", "x:y"]}},
              "listen:1"),
    rpc("tools/list", {"_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28"}}, 46),
    rpc("tools/list", {"_meta": {"io.modelcontextprotocol/protocolVersion": 1,
                                 "io.modelcontextprotocol/clientCapabilities": []}}, 47),
    # ids and members that a strict reading refuses, and the ids it echoes whole
    '{"jsonrpc":"2.0","id":1,"id":2,"method":"ping"}',
    '{"jsonrpc":"2.0","id":3,"method":"ping","params":{},"params":[]}',
    stateless("tools/list", rid=1.5), stateless("tools/list", rid="a\x00b"),
    stateless("subscriptions/listen", {"notifications": {"resourceSubscriptions": ["player://state"]}}, "l" * 257),
]

REST = [
    ("GET", "/api/v1/health", None), ("GET", "/api/v1/state", None), ("GET", "/api/v1/tracks", None),
    ("GET", "/api/v1/chapters", None), ("GET", "/api/v1/home", None), ("GET", "/api/v1/sources", None),
    ("GET", "/api/v1/browse?source=nas_smb&path=%2FMovies", None), ("GET", "/api/v1/browse?source=local&path=", None),
    ("GET", "/api/v1/templates?name=home&page=-2", None), ("GET", "/api/v1/logs?limit=5000", None),
    ("GET", "/api/v1/debug/frame.png", None), ("GET", "/api/v1/debug/ui.png", None),
    ("POST", "/api/v1/subtitles/search", '{"query":"demo","lang":"en"}'), ("POST", "/api/v1/play", ""),
    ("POST", "/api/v1/pause", None), ("POST", "/api/v1/toggle", None),
    ("POST", "/api/v1/open", '{"url":"file:///m/b.mkv","options":{"start_sec":7200}}'),
    ("POST", "/api/v1/seek", '{"seconds":10,"accurate":true}'), ("POST", "/api/v1/rate", '{"rate":0.25}'),
    ("POST", "/api/v1/volume", '{"volume":150,"muted":true}'), ("POST", "/api/v1/track", '{"kind":"subtitle","index":-1}'),
    ("POST", "/api/v1/chapter", '{"index":4294967297}'), ("POST", "/api/v1/subtitles/load", '{"url":"http://x/s.srt"}'),
    ("POST", "/api/v1/subtitles/delay", '{"ms":250}'), ("POST", "/api/v1/templates/click", '{"path":"a/b","value":"v"}'),
    ("POST", "/api/v1/menu/invoke", '{"path":"menu/x","args":null}'), ("POST", "/api/v1/action", '{"name":"go","args":{}}'),
    ("POST", "/api/v1/pair/start", '{"ttl_seconds":5000}'), ("POST", "/api/v1/pair/verify", '{"code":"123456","client":"fz"}'),
    ("OPTIONS", "*", None), ("OPTIONS", "/api/v1/state", None), ("PUT", "/api/v1/state", None),
    ("GET", "/api/v1/play", None), ("POST", "/api/v1/health", None), ("GET", "/mcp", None),
]


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def main():
    for i, (m, t, b) in enumerate(REST):
        base = f"rest{i:02d}_{m.lower()}_" + t.strip("/").replace("/", "_").split("?")[0].replace("*", "star")
        write("fuzz_dispatch", base, req(m, t, b))
        write("fuzz_dispatch", base + "_token", req(m, t, b, STATIC))
        if m == "POST":
            write("fuzz_dispatch", base + "_ro", req(m, t, b, RO))
    for i, msg in enumerate(MCP_MESSAGES):
        write("fuzz_dispatch", f"mcp{i:02d}", req("POST", "/mcp", msg))
        write("fuzz_dispatch", f"mcp{i:02d}_token", req("POST", "/mcp", msg, STATIC))
        write("fuzz_mcp", f"msg{i:02d}", msg)
    write("fuzz_dispatch", "mcp_ro_open", req("POST", "/mcp", call("player_open", {"url": "x"}), RO))
    write("fuzz_dispatch", "chunked_seek", chunked("POST", "/api/v1/seek", ['{"seconds":', '33.25}'], STATIC))
    write("fuzz_dispatch", "chunked_mcp", chunked("POST", "/mcp", [rpc("tools/list", rid=9)]))
    pv = "MCP-Protocol-Version: 2026-07-28\r\n"
    write("fuzz_dispatch", "mcp_stateless_list", req("POST", "/mcp", stateless("tools/list"), pv + "Mcp-Method: tools/list\r\n"))
    write("fuzz_dispatch", "mcp_stateless_call", req("POST", "/mcp", stateless("tools/call", {"name": "player_get_state"}),
                                                     pv + "Mcp-Method: tools/call\r\nMcp-Name: player_get_state\r\n"))
    write("fuzz_dispatch", "mcp_stateless_listen",
          req("POST", "/mcp", stateless("subscriptions/listen", {"notifications": {"resourceSubscriptions": ["player://state"]}}),
              pv + "Mcp-Method: subscriptions/listen\r\n"))
    write("fuzz_dispatch", "mcp_bad_version", req("POST", "/mcp", rpc("ping"), "MCP-Protocol-Version: 1999-01-01\r\n"))
    write("fuzz_dispatch", "mcp_removed", req("POST", "/mcp", stateless("ping"), pv + "Mcp-Method: ping\r\n"))
    write("fuzz_dispatch", "chunked_ext", b"POST /api/v1/open HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
          b"10;ext=1\r\n{\"url\":\"a/b/c\"}\r\n0\r\nTrailer: x\r\n\r\n")
    write("fuzz_dispatch", "http10", b"GET /api/v1/health HTTP/1.0\r\n\r\n")
    write("fuzz_dispatch", "bad_token", req("GET", "/api/v1/state", None, "Authorization: Bearer nope\r\n"))
    write("fuzz_dispatch", "foreign_origin", req("POST", "/api/v1/play", "", "Origin: http://evil.example\r\n"))
    write("fuzz_dispatch", "pair_start_own_origin", req("POST", "/api/v1/pair/start", "", "Origin: http://127.0.0.1\r\n"))
    write("fuzz_dispatch", "pair_start_local_origin",
          req("POST", "/api/v1/pair/start", "", "Origin: http://localhost:3000\r\n" + STATIC))
    write("fuzz_dispatch", "pair_verify_local_origin",
          req("POST", "/api/v1/pair/verify", '{"code":"000000"}', "Origin: http://localhost:3000\r\n"))
    write("fuzz_dispatch", "mcp_version_not_utf8",
          req("POST", "/mcp", rpc("ping"), "MCP-Protocol-Version: 2025-@@\r\n").replace(b"@@", b"\xff\xfe"))
    write("fuzz_dispatch", "truncated_body", b"POST /api/v1/seek HTTP/1.1\r\nContent-Length: 40\r\n\r\n{\"seconds\":")
    write("fuzz_dispatch", "hello", b"hello")

    configs = [
        '{"port":8080}', '{"bind_host":"0.0.0.0","require_auth":-1,"allow_unauth_lan":true}',
        '{"enable_mcp":7,"read_only":false,"require_auth":true}', '{"max_body_bytes":-5,"io_timeout_ms":0}',
        '{"max_body_bytes":16777217,"io_timeout_ms":4000000000}', '{"port":-3}', '{"port":"80"}', '[1,2]', 'not json',
        '{"server_name":"","product_version":"","static_bearer_token":"abc"}', '{"static_bearer_token":""}',
        '{"static_bearer_token":null}', '{"port":4294967296,"require_auth":4294967295}', '{"require_auth":2}',
        '{"port":1.5,"enable_mcp":1e3}', '{"server_name":"' + "n" * 300 + '","port":65535,"port":1}',
        '{"port":8080}\x00{"port":65536}\x00{"read_only":1}',
    ]
    for i, c in enumerate(configs):
        write("fuzz_config_json", f"cfg{i:02d}", c)


if __name__ == "__main__":
    main()
