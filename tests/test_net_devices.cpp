// Paired devices over real sockets: a device paired over REST survives its server through the
// export and the import (REST, MCP and the event stream take its token again; a revoked one is
// refused; the export holds no token), the host's listener has the new device before the
// pairing answer arrives, and event streams follow the devices list under the list's rights and
// end when their device is revoked, as do MCP listens.
#include "net_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

using namespace nettest;

namespace {

std::string bearer(const std::string &token) { return "Authorization: Bearer " + token + "\r\n"; }

server_ptr start_server() {
    options o;
    o.require_auth = 1;
    server_ptr s = make_server(o);
    if (!s || mrc_set_config_json(s.get(), "{\"enable_mcp\":true,\"events_poll_ms\":0}") != 0 ||
        mrc_install_fake_backend(s.get()) != 0 || mrc_start(s.get()) != 0)
        s.reset();
    return s;
}

int port_of(const server_ptr &s) { return mrc_bound_port(s.get()); }

std::string call(const server_ptr &s, const char *method, const char *path, const std::string &body,
                 const std::string &token) {
    return round_trip(port_of(s), mrct::request(method, path, body, token.empty() ? "" : bearer(token))).bytes;
}

// Pairs over REST (the code shown on the loopback side), as a phone would.
std::string pair(const server_ptr &s, const char *client) {
    std::string code = mrct::json_member(mrct::body_of(call(s, "POST", "/api/v1/pair/start", "", "")), "code");
    std::string resp = call(s, "POST", "/api/v1/pair/verify", "{\"code\":\"" + code + "\",\"client\":\"" + client + "\"}", "");
    return mrct::json_member(mrct::body_of(resp), "token");
}

// The events of one GET /api/v1/events stream, by name.
class event_stream {
public:
    event_stream(int port, const std::string &token) : c_(connect_local(port)) {
        if (c_.ok() && !send_text(c_, mrct::request("GET", "/api/v1/events", "", bearer(token)))) c_.reset();
    }
    int status() {
        std::string head = take("\r\n\r\n");
        return head.empty() ? 0 : mrct::status_of(head);
    }
    // The data of the next event named `name` (others skipped); "" when none came in time.
    std::string next(const std::string &name, int bound_ms = 10000) {
        for (;;) {
            std::string block = take("\n\n", bound_ms);
            if (block.empty()) return "";
            if (block.find("event: " + name + "\n") == std::string::npos) continue;
            size_t at = block.find("data: ");
            return block.substr(at + 6, block.size() - at - 8);
        }
    }
    bool ends_within(int bound_ms) {
        while (!closed_)
            if (!read_more(c_, &buf_, &closed_, bound_ms)) break;
        return closed_;
    }

private:
    std::string take(const char *end, int bound_ms = 10000) {
        size_t at;
        while ((at = buf_.find(end)) == std::string::npos)
            if (!read_more(c_, &buf_, &closed_, bound_ms)) return "";
        std::string r = buf_.substr(0, at + strlen(end));
        buf_.erase(0, r.size());
        return r;
    }
    conn c_;
    std::string buf_;
    bool closed_ = false;
};

class NetDevices : public ::testing::Test {
protected:
    void SetUp() override { warm_up(); }
};

} // namespace

TEST_F(NetDevices, ExportImportCarriesTheDeviceToTheNextServer) {
    server_ptr s = start_server();
    ASSERT_TRUE(s);
    // The host stores what the listener hands it; the device is in it before the answer comes.
    struct store {
        std::mutex mu;
        std::string text;
        static void fn(void *ctx, mrc_server *srv) {
            store *st = static_cast<store *>(ctx);
            char *t = mrc_devices_export(srv);
            std::lock_guard<std::mutex> g(st->mu);
            st->text = t ? t : "";
            mrc_free(t);
        }
    } kept;
    ASSERT_EQ(mrc_set_devices_listener(s.get(), store::fn, &kept), 0);
    std::string phone = pair(s, "Phone"), laptop = pair(s, "Laptop");
    ASSERT_EQ(phone.size(), 64u);
    std::string text;
    {
        std::lock_guard<std::mutex> g(kept.mu);
        text = kept.text;
    }
    EXPECT_NE(text.find(mrct::sha256_hex(laptop)), std::string::npos) << text;
    EXPECT_EQ(text.find(phone), std::string::npos);
    EXPECT_EQ(text.find(laptop), std::string::npos);
    char *now = mrc_devices_export(s.get());
    EXPECT_EQ(text, now);
    mrc_free(now);
    // The laptop is revoked before the restart; the stored text is the one after that.
    std::string list = mrct::body_of(call(s, "GET", "/api/v1/devices", "", phone));
    size_t at = list.find("\"label\":\"Laptop\"");
    ASSERT_NE(at, std::string::npos) << list;
    std::string laptop_id = list.substr(list.rfind("\"id\":\"", at) + 6, 16);
    ASSERT_EQ(mrct::status_of(call(s, "POST", "/api/v1/devices/revoke", "{\"id\":\"" + laptop_id + "\"}", phone)), 200);
    {
        std::lock_guard<std::mutex> g(kept.mu);
        text = kept.text;
    }
    s.reset();

    server_ptr next = start_server();
    ASSERT_TRUE(next);
    EXPECT_EQ(mrct::status_of(call(next, "GET", "/api/v1/state", "", phone)), 401);
    ASSERT_EQ(mrc_devices_import(next.get(), text.c_str()), 0) << mrc_last_error(next.get());
    EXPECT_EQ(mrct::status_of(call(next, "GET", "/api/v1/state", "", phone)), 200);
    std::string mcp = call(next, "POST", "/mcp", mrct::tool_call_body("player_get_state"), phone);
    EXPECT_EQ(mrct::status_of(mcp), 200);
    EXPECT_NE(mrct::body_of(mcp).find("\"result\""), std::string::npos) << mcp;
    event_stream ev(port_of(next), phone);
    EXPECT_EQ(ev.status(), 200);
    EXPECT_NE(ev.next("state"), "");
    for (const char *path : {"/api/v1/state", "/api/v1/devices"})
        EXPECT_EQ(mrct::status_of(call(next, "GET", path, "", laptop)), 401) << path;
    EXPECT_EQ(mrct::status_of(call(next, "POST", "/mcp", mrct::tool_call_body("player_get_state"), laptop)), 401);
    event_stream refused(port_of(next), laptop);
    EXPECT_EQ(refused.status(), 401);
}

TEST_F(NetDevices, StreamsFollowTheListUnderItsRightsAndEndWhenRevoked) {
    server_ptr s = start_server();
    ASSERT_TRUE(s);
    std::string rw = pair(s, "Sofa");
    ASSERT_EQ(mrc_add_token(s.get(), "read-only-remote", "Kitchen", 1), 0);
    event_stream all(port_of(s), rw), own(port_of(s), "read-only-remote");
    ASSERT_EQ(all.status(), 200);
    ASSERT_EQ(own.status(), 200);
    ASSERT_NE(all.next("state"), "");
    ASSERT_NE(own.next("state"), "");

    std::string third = pair(s, "Tablet");
    std::string seen = all.next("devices");
    EXPECT_NE(seen.find("\"label\":\"Tablet\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"label\":\"Kitchen\""), std::string::npos) << seen;
    EXPECT_EQ(seen.find("{\"devices\":[{"), 0u) << seen;
    EXPECT_NE(seen.find("\"label\":\"Sofa\",\"read_only\":false,\"paired_ms\":"), std::string::npos);
    std::string mine = own.next("devices");
    EXPECT_EQ(mine.find("Tablet"), std::string::npos) << mine;
    EXPECT_NE(mine.find("\"label\":\"Kitchen\",\"read_only\":true"), std::string::npos) << mine;
    EXPECT_NE(mine.find("\"this\":true"), std::string::npos);

    // Removing another device from the list ends that device's stream; the rest go on.
    event_stream tablet(port_of(s), third);
    ASSERT_EQ(tablet.status(), 200);
    std::string list = mrct::body_of(call(s, "GET", "/api/v1/devices", "", third));
    size_t at = list.find("\"label\":\"Tablet\"");
    ASSERT_NE(at, std::string::npos);
    std::string id = list.substr(list.rfind("\"id\":\"", at) + 6, 16);
    ASSERT_EQ(mrct::status_of(call(s, "POST", "/api/v1/devices/revoke", "{\"id\":\"" + id + "\"}", rw)), 200);
    EXPECT_TRUE(tablet.ends_within(5000));
    std::string after = all.next("devices");
    EXPECT_EQ(after.find("Tablet"), std::string::npos) << after;
    EXPECT_NE(after.find("Kitchen"), std::string::npos) << after;
}

// An MCP listen of a device ends when that one device is revoked; another device's goes on.
TEST_F(NetDevices, RevokingOneDeviceEndsItsMcpListens) {
    server_ptr s = start_server();
    ASSERT_TRUE(s);
    std::string gone = pair(s, "Agent"), stays = pair(s, "Other agent");
    auto listen = [&](const std::string &token) {
        std::string body = R"({"jsonrpc":"2.0","id":1,"method":"subscriptions/listen","params":{"notifications":)"
                           R"({"resourceSubscriptions":["player://state"]},"_meta":{"io.modelcontextprotocol/protocolVersion":)"
                           R"("2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})";
        conn c = connect_local(port_of(s));
        send_text(c, mrct::request("POST", "/mcp", body,
                                   bearer(token) + "Content-Type: application/json\r\nMCP-Protocol-Version: 2026-07-28\r\n"
                                                   "Mcp-Method: subscriptions/listen\r\n"));
        return c;
    };
    conn a = listen(gone), b = listen(stays);
    std::string head_a, head_b;
    bool closed_a = false, closed_b = false;
    while (head_a.find("\r\n\r\n") == std::string::npos && read_more(a, &head_a, &closed_a, 10000)) {
    }
    while (head_b.find("\r\n\r\n") == std::string::npos && read_more(b, &head_b, &closed_b, 10000)) {
    }
    ASSERT_EQ(mrct::status_of(head_a), 200) << head_a;
    ASSERT_EQ(mrct::status_of(head_b), 200) << head_b;

    std::string list = mrct::body_of(call(s, "GET", "/api/v1/devices", "", gone));
    size_t at = list.find("\"label\":\"Agent\"");
    ASSERT_NE(at, std::string::npos) << list;
    ASSERT_EQ(mrc_revoke_device(s.get(), list.substr(list.rfind("\"id\":\"", at) + 6, 16).c_str()), 0);
    std::string rest;
    while (!closed_a && read_more(a, &rest, &closed_a, 10000)) {
    }
    EXPECT_TRUE(closed_a) << "the revoked device's listen goes on";
    read_more(b, &rest, &closed_b, 300);
    EXPECT_FALSE(closed_b) << "the other device's listen ended";
    EXPECT_EQ(mrct::status_of(call(s, "POST", "/mcp", mrct::tool_call_body("player_get_state"), gone)), 401);
    EXPECT_EQ(mrct::status_of(call(s, "POST", "/mcp", mrct::tool_call_body("player_get_state"), stays)), 200);
}

// A use of a device is a request served: a head whose body never comes moves no last-use time
// and wakes no listener; the same token on a whole request does both.
TEST_F(NetDevices, AHeadWithoutItsBodyIsNoUse) {
    server_ptr s = start_server();
    ASSERT_TRUE(s);
    static int64_t clock_ms = 0;
    clock_ms = 10 * 60000 + 5000;
    mrc_set_clock(s.get(), [](void *) { return clock_ms; }, nullptr);
    ASSERT_EQ(mrc_add_token(s.get(), "phone-token", "Phone", 0), 0);
    std::atomic<int> told{0};
    ASSERT_EQ(mrc_set_devices_listener(s.get(), [](void *ctx, mrc_server *) { static_cast<std::atomic<int> *>(ctx)->fetch_add(1); },
                                       &told),
              0);
    auto last_used = [&] {
        char *t = mrc_devices_export(s.get());
        std::string text = t ? t : "";
        mrc_free(t);
        size_t at = text.find("\"last_used_ms\":");
        if (at == std::string::npos) return std::string();
        at += strlen("\"last_used_ms\":");
        return text.substr(at, text.find_first_not_of("0123456789", at) - at);
    };
    ASSERT_EQ(last_used(), "0");
    clock_ms += 60000; // a minute after the listener heard of the new device

    conn c = connect_local(port_of(s));
    ASSERT_TRUE(send_text(c, "POST /api/v1/devices/rename HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer("phone-token") +
                                 "Content-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"id\":"));
    shutdown(c.fd(), SHUT_WR);
    reply r = read_reply(c);
    EXPECT_TRUE(r.closed);
    EXPECT_NE(mrct::status_of(r.bytes), 200) << r.bytes;
    EXPECT_EQ(last_used(), "0");
    EXPECT_EQ(told.load(), 0);

    EXPECT_EQ(mrct::status_of(call(s, "GET", "/api/v1/state", "", "phone-token")), 200);
    EXPECT_EQ(last_used(), std::to_string(11 * 60000));
    EXPECT_EQ(told.load(), 1);
}
