// Fetching a peer's model list and the LAN proxy, against a scripted peer on
// the loopback address (no DNS-SD needed: the peer is put in the table).
#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "fixtures/scripted_peer.h"
#include "http/lan.h"
#include "http/server_response.h"
#include "http_test_support.h"

using namespace httptest;

namespace lan_peer_test {

// In network byte order, the form in_addr::s_addr uses.
const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Short limits, so that tests of absent or silent peers end quickly. AClientThatLeavesStopsTheWait
// raises the proxy wait again because it needs a long one to cut short.
http::LanTimings quickTimings() {
    http::LanTimings t;
    t.tickMs = 60'000;  // no DNS-SD daemon here: keep the retries quiet
    t.connectMs = 500;
    t.readMs = 1'000;
    t.proxyWaitMs = 600;
    t.proxyRetryMs = 50;
    return t;
}

// The name "studio" given here is what the tests expect after the @ and in lan_peer. The default
// token differs from those the scripted peers send.
base::Result<std::vector<http::LanPeerModel>> fetch(std::uint16_t port, std::string_view ownToken = "0011223344556677") {
    return http::lan::fetchPeerModels(kLoopback, port, "studio", ownToken, quickTimings());
}

// Of the five entries in the answer two survive: "b@elsewhere" is itself borrowed from another
// peer, one object has no id, and "x" is not an object.
TEST(LanPeerList, EntriesAreRenamedAndBorrowedOnesSkipped) {
    fixtures::ScriptedPeer peer;
    peer.reply("/v1/models",
               fixtures::httpOk("application/json",
                                R"({"object":"list","data":[{"id":"org/a","object":"model","loaded":true},)"
                                R"({"id":"b@elsewhere","lan_peer":"elsewhere"},{"object":"model"},"x",{"id":"c"}]})"));
    auto models = fetch(peer.port());
    ASSERT_TRUE(models) << models.error().name;
    ASSERT_EQ(models->size(), 2u);
    // id keeps the peer's own name for the model, while entryText carries the name with the
    // suffix. The other members keep their order and lan_peer is appended.
    EXPECT_EQ((*models)[0].id, "org/a");
    EXPECT_EQ((*models)[0].entryText,
              R"({"id":"org/a@studio","object":"model","loaded":true,"lan_peer":"studio"})");
    EXPECT_EQ((*models)[1].id, "c");

    auto requests = peer.requests();
    // One fetch is one request, and its head is compared in full. The X-VANTOR-LAN header marks it
    // as coming from another server; the Refusals test shows what it does on a proxied request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].head,
              "GET /v1/models HTTP/1.1\r\nHost: vantor\r\nConnection: close\r\nX-VANTOR-LAN: 1\r\n\r\n");
}

// The padding of the large body is 9 << 20 = 9,437,184 bytes, above the 8,388,608 of 8 MiB, so the
// closing brackets lie beyond the cut.
TEST(LanPeerList, AnswersThatGiveNoModels) {
    const std::string ownToken = "a1b2c3d4e5f60718";
    // A body that is valid JSON only when read whole: cut at 8 MiB, it no longer parses.
    const std::string big = R"({"data":[{"id":"big","pad":")" + std::string(9 << 20, 'x') + R"("}]})";
    struct Case {
        std::string name;
        std::string answer;
        std::string error;
    };
    // The own-token case has a valid list as its body, so the token alone causes the refusal. Its
    // header name is in lower case and its value has spaces on both sides: the comparison has to
    // ignore case and trim.
    for (const Case& c : {
             Case{"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\n{}", "BadPeerJson"},
             Case{"not json", fixtures::httpOk("text/html", "<html>hi</html>"), "BadPeerJson"},
             Case{"no data member", fixtures::httpOk("application/json", R"({"object":"list"})"), "BadPeerJson"},
             Case{"no line break", "HTTP/1.1 200 OK", "BadPeerJson"},
             Case{"own token", fixtures::httpOk("application/json", R"({"data":[{"id":"m"}]})",
                                                "x-vantor-lan-token:  " + ownToken + " \r\n"),
                  "SelfFetch"},
             Case{"over 8 MiB", fixtures::httpOk("application/json", big), "BadPeerJson"},
         }) {
        fixtures::ScriptedPeer peer;
        peer.reply("/v1/models", c.answer);
        auto models = fetch(peer.port(), ownToken);
        ASSERT_FALSE(models) << c.name;
        EXPECT_EQ(models.error().name, c.error) << c.name;
    }
    // Another server's token is no reason to refuse.
    fixtures::ScriptedPeer other;
    // The same body as in the own-token case, now accepted, because the token belongs to someone
    // else.
    other.reply("/v1/models", fixtures::httpOk("application/json", R"({"data":[{"id":"m"}]})",
                                               "X-VANTOR-LAN-Token: ffffffffffffffff\r\n"));
    EXPECT_TRUE(fetch(other.port(), ownToken));
}

TEST(LanPeerList, NobodyListening) {
    // The inner scope destroys the peer once its port is read, which leaves a port number with no
    // listener behind it.
    std::uint16_t port;
    { fixtures::ScriptedPeer gone; port = gone.port(); }
    auto models = fetch(port);
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().name, "PeerUnreachable");
}

TEST(LanPeerList, TxtRecordAndAddresses) {
    // Each string in the record follows a byte with its length: 3 for "v=1" and 0x12 = 18 for "t="
    // plus 16 digits. With the two length bytes that makes 1 + 3 + 1 + 18 = 23.
    EXPECT_EQ(http::lan::txtRecord("0123456789abcdef"), std::string("\x03v=1\x12t=0123456789abcdef"));
    EXPECT_EQ(http::lan::txtRecord("0123456789abcdef").size(), 23u);
    EXPECT_EQ(http::lan::tokenOfTxt(http::lan::txtRecord("0123456789abcdef")), "0123456789abcdef");
    // Cut at 17 bytes, so a longer token never equals a 16-digit one; a string running past the end stops the walk.
    EXPECT_EQ(http::lan::tokenOfTxt(std::string("\x14t=0123456789abcdefgh")), "0123456789abcdefg");
    // The first string is "t=" with nothing after it; the next claims 9 bytes where 3 remain.
    EXPECT_EQ(http::lan::tokenOfTxt(std::string("\x02t=\x09t=x")), "");
    // A one-byte "t" has no equals sign and is passed over, so the token comes from the second
    // string.
    EXPECT_EQ(http::lan::tokenOfTxt(std::string("\x01t\x03t=x")), "x");

    http::lan::AddrOut out;
    for (const char* a : {"10.0.0.5", "127.0.0.1", "10.0.0.5", "10.0.0.6", "127.0.1.1", "10.0.0.7"}) {
        in_addr addr{};
        ::inet_pton(AF_INET, a, &addr);
        out.add(addr.s_addr);
    }
    std::vector<std::string> ordered;
    for (auto a : out.ordered()) ordered.push_back(http::lan::dottedQuad(a));
    EXPECT_EQ(ordered, (std::vector<std::string>{"127.0.0.1", "127.0.1.1", "10.0.0.5", "10.0.0.6"}));
    // The space and bracket in the middle become a single dash, and nothing is left of those at
    // the ends.
    EXPECT_EQ(http::cleanPeerName("  studio (2) "), "studio-2");
}

TEST(LanPeerList, FailedAttemptsDropThePeerAfterThreeAndForgetItAfterTwentyFour) {
    ::setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    http::LanState lan;  // no DNS-SD daemon in this namespace: every resolve fails
    // The loop below makes 24 attempts, so a long wait in each would add up.
    lan.timings.dnsWaitMs = 20;
    // The known table uses the raw service name, the peer table the cleaned "studio-2". A failed
    // attempt on the first must find and drop the second.
    lan.known["studio (2)"] = {"local.", 0};
    http::lan::installPeer(lan, {"studio-2", {{"m", "{}"}}, 1, kLoopback});
    for (int attempt = 1; attempt <= 24; ++attempt) {
        http::lan::attemptKnown(lan, "studio (2)");
        // Both conditions are checked after each attempt, so dropping too early fails as well as
        // too late: the peer is there after attempts 1 and 2, and the name is still known after
        // 23.
        EXPECT_EQ(lan.peers.empty(), attempt >= 3) << attempt;
        EXPECT_EQ(lan.known.count("studio (2)") == 0, attempt >= 24) << attempt;
    }
}

// Server B with discovery on and the scripted peer in its table as "studio".
struct ProxyRig {
    FakeBackend backend;
    fixtures::ScriptedPeer peer;
    std::vector<std::string> peerModels{"org/model"};
    std::uint16_t peerPort = 0;
    // Declared last so that it is destroyed first: the server thread is joined while the backend,
    // the peer and the model list it uses still exist.
    std::unique_ptr<TestServer> server;

    // A non-zero portOverride puts another port in the peer table, such as one where nobody
    // listens. With discover false the server shares its models instead.
    explicit ProxyRig(bool discover = true, std::uint16_t portOverride = 0) {
        backend.entries["local"] = readyChatModel("local");
        backend.defaultName = "local";
        peerPort = portOverride ? portOverride : peer.port();
        http::ServeConfig cfg;
        cfg.backend = &backend;
        cfg.lanDiscover = discover;
        if (!discover) cfg.lanShare = "all";
        cfg.lanTimings = quickTimings();
        // Captures this, so the rig must stay where it was built. The fields it reads are set
        // before the server starts.
        cfg.onLanState = [this](http::LanState& lan) {
            http::LanPeer p{"studio", {}, peerPort, kLoopback};
            for (const auto& id : peerModels) p.models.push_back({id, "{}"});
            http::lan::installPeer(lan, std::move(p));
        };
        server = std::make_unique<TestServer>(cfg);
    }
};

// The model goes into the JSON text unescaped, so a caller can pass an id that already contains a
// JSON escape.
std::string chatBody(const std::string& model) {
    return R"({"model":")" + model + R"(","messages":[{"role":"user","content":"hi"}],"stream":true})";
}

TEST(LanProxy, ForwardsTheRequestAndRelaysTheAnswerByteForByte) {
    // The odd spacing around "kept" would be lost if the proxy parsed and rewrote the headers.
    // There is no Content-Length, so the end of the answer is the closing of the connection.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Odd:  kept \r\n\r\n"
        "data: {\"a\":1}\n\ndata: [DONE]\n\n";
    // The second id is org\/model@studio in the request, an escaped slash that JSON reads as a
    // plain one. Both spellings must reach the peer as org/model.
    for (const std::string id : {"org/model@studio", "org\\/model@studio"}) {
        ProxyRig rig;
        // Sent in two pieces, cut inside the head: the first 30 bytes end right after
        // "Content-Type:". The relay must not depend on receiving a whole head at once.
        rig.peer.reply("/v1/chat/completions", std::vector<std::string>{answer.substr(0, 30), answer.substr(30)});
        const std::string body = chatBody(id);
        std::string raw = roundTrip(rig.server->port(),
                                    requestText("POST", "/v1/chat/completions?x=1", body,
                                                "Authorization: Bearer secret\r\nContent-Type: application/json\r\n"));
        EXPECT_EQ(raw, answer) << id;

        auto requests = rig.peer.requests();
        ASSERT_EQ(requests.size(), 1u) << id;
        const std::string forwarded = chatBody("org/model");
        // The expected head has neither the query ?x=1 nor the Authorization header, so the
        // client's credentials stay on this server. The length is computed anew because removing
        // "@studio" shortens the body.
        EXPECT_EQ(requests[0].head, "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(rig.peer.port()) +
                                        "\r\nContent-Type: application/json\r\nAccept: */*\r\nConnection: "
                                        "close\r\nX-VANTOR-LAN: 1\r\nContent-Length: " +
                                        std::to_string(forwarded.size()) + "\r\n\r\n")
            << id;
        EXPECT_EQ(requests[0].body, forwarded) << id;
    }
}

TEST(LanProxy, MultipartFormsKeepTheirContentType) {
    ProxyRig rig;
    rig.peer.reply("/v1/images/edits", fixtures::httpOk("application/json", "{}"));
    // The boundary has to arrive unchanged, since the peer needs it to split the form.
    const std::string type = "multipart/form-data; boundary=XyZ";
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\norg/model@studio\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\ncat\r\n--XyZ--\r\n";
    Response r = call(rig.server->port(), "POST", "/v1/images/edits", body, "Content-Type: " + type + "\r\n");
    EXPECT_EQ(r.status, 200);
    auto requests = rig.peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].head.find("\r\nContent-Type: " + type + "\r\n"), std::string::npos) << requests[0].head;
    // The match runs from the blank line to the next delimiter, so it fails if any of "@studio" is
    // left in the field.
    EXPECT_NE(requests[0].body.find("\r\n\r\norg/model\r\n--XyZ"), std::string::npos) << requests[0].body;
}

TEST(LanProxy, Refusals) {
    // Throws if the body is not JSON or has no error message, which fails the test.
    auto message = [](const Response& r) {
        return nlohmann::json::parse(r.body)["error"]["message"].get<std::string>();
    };
    {
        ProxyRig rig;  // the peer lists org/model only: no waiting
        auto start = std::chrono::steady_clock::now();
        Response r = call(rig.server->port(), "POST", "/v1/chat/completions", chatBody("other@studio"));
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(message(r), "The LAN peer no longer shares this model");
        // 500 ms is below the 600 ms proxy wait of quickTimings(), so a request that waited would
        // fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

        r = call(rig.server->port(), "POST", "/v1/chat/completions", chatBody("org/model@nobody"));
        EXPECT_EQ(r.status, 404);
        // The 15 s is part of the expected wording, although this rig waits 600 ms.
        EXPECT_EQ(message(r), "LAN peer for this model is offline (waited 15 s for discovery)");
        EXPECT_EQ(rig.peer.requests().size(), 0u);

        // A request a peer already forwarded is never forwarded again.
        call(rig.server->port(), "POST", "/v1/chat/completions", chatBody("org/model@studio"), "X-VANTOR-LAN: 1\r\n");
        // The answer is ignored; what counts is that the peer saw nothing. Without this rule two
        // servers could pass a request back and forth.
        EXPECT_EQ(rig.peer.requests().size(), 0u);
    }
    {
        std::uint16_t closedPort;
        { fixtures::ScriptedPeer gone; closedPort = gone.port(); }
        ProxyRig rig(true, closedPort);
        Response r = call(rig.server->port(), "POST", "/v1/chat/completions", chatBody("org/model@studio"));
        // The peer is in the table and lists the model, so the failure is the connection itself:
        // 502, unlike the 404 for an unknown peer or model.
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(message(r), "LAN peer did not accept the connection");
        EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["type"], "lan_peer_unreachable");
        // A head over 1,024 bytes is refused the same way.
        ProxyRig open;
        // The 1,100 letters in the path exceed the limit by themselves. This peer does listen, so
        // the refusal is not a failed connection.
        r = call(open.server->port(), "POST", "/v1/chat/completions/" + std::string(1100, 'p'),
                 chatBody("org/model@studio"));
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(open.peer.requests().size(), 0u);
    }
    {
        ProxyRig rig(false);  // sharing, discovery off
        Response r = call(rig.server->port(), "POST", "/v1/chat/completions", chatBody("org/model@studio"));
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["type"], "model_not_found");
        // Only this part of the message is compared, so the text around it may change.
        EXPECT_NE(message(r).find("LAN discovery is off on this server"), std::string::npos);
    }
}

TEST(LanProxy, AClientThatLeavesStopsTheWait) {
    // Declared before the server, so it is still there when the server is joined. No peer is
    // installed, which keeps the request for "m@away" waiting.
    FakeBackend backend;
    http::ServeConfig cfg;
    cfg.backend = &backend;
    cfg.lanDiscover = true;
    cfg.lanTimings = quickTimings();
    cfg.lanTimings.proxyWaitMs = 20'000;
    cfg.lanTimings.proxyRetryMs = 250;
    TestServer server(cfg);
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, requestText("POST", "/v1/chat/completions", chatBody("m@away")));
    // Gives the request time to arrive and start waiting before the client hangs up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(fd);
    // Longer than the 250 ms between retries, so at least one retry falls after the close and can
    // notice it.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The shutdown waits for open connections: it is quick only when the
    // proxied request already gave up.
    auto start = std::chrono::steady_clock::now();
    server.stop();
    // At this point about 0.7 s of the wait has passed. A request still waiting would hold the
    // shutdown for some 19 s more, well over the limit of 10 s, which leaves a slow machine plenty
    // of room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the proxied wait is 20 s";
}

}  // namespace lan_peer_test
