// Request helpers, the API-key and LAN gates, and the LAN gate over a real
// network namespace.
#include <cstdlib>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "http/server_gates.h"
#include "http/server_response.h"
#include "http/server_routing.h"
#include "http_test_support.h"

using namespace httptest;

namespace gates_test {

// Lookups take the raw request head. The name matches in any case, and both spaces and tabs are
// stripped around the value.
TEST(RequestHelpers, HeaderLookupIgnoresNameCaseAndTrimsValue) {
    std::string_view head = "GET / HTTP/1.1\r\nX-Api-KEY: \t abc \t\r\nEmpty:\r\ncontent-type: text/x\r\n\r\n";
    EXPECT_EQ(http::findHeaderValueCI(head, "x-api-key"), "abc");
    EXPECT_EQ(http::findHeaderValueCI(head, "empty"), std::nullopt);  // ends right after the colon
    // Without a name argument the lookup is for Content-Type.
    EXPECT_EQ(http::findHeaderValue(head), "text/x");
    EXPECT_EQ(http::findHeaderValueCI(head, "missing"), std::nullopt);
}

// A length of 0 stands for a missing header as well as for a value that is not wholly a number, so
// callers cannot tell the two apart. `7x` gives 0, not 7, and a negative number does not wrap
// around to a huge unsigned one.
TEST(RequestHelpers, ContentLength) {
    struct Case {
        std::string head;
        std::uint64_t length;
    };
    for (const Case& c : {Case{"POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 12},
                          Case{"POST / HTTP/1.1\r\ncontent-LENGTH:   7  \r\n\r\n", 7},
                          Case{"POST / HTTP/1.1\r\nContent-Length:7\r\n\r\n", 0},
                          Case{"POST / HTTP/1.1\r\nContent-Length: 7x\r\n\r\n", 0},
                          Case{"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 0},
                          Case{"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 0}})
        EXPECT_EQ(http::contentLengthOf(c.head), c.length) << c.head;
}

// A parameter that is absent or has no '=' gives nullopt, while `api_key=` gives an empty string.
// Of the two `key` parameters the first one wins, and its `%20` comes back as a space.
TEST(RequestHelpers, QueryParametersAreDecodedFirstMatchAndNeedAnEquals) {
    std::string_view t = "/x?flag&key=a%20b&key=second&api_key=&a%5Fb=1";
    EXPECT_EQ(http::queryParamValue(t, "key"), "a b");
    EXPECT_EQ(http::queryParamValue(t, "flag"), std::nullopt);
    EXPECT_EQ(http::queryParamValue(t, "api_key"), "");
    EXPECT_EQ(http::queryParamValue(t, "a_b"), std::nullopt);  // names match as written
    EXPECT_EQ(http::queryParamValue("/x", "key"), std::nullopt);
}

// The rules of a browser's URLSearchParams, which the console page reads its key with.
TEST(RequestHelpers, QueryValuesDecodeAsFormsDo) {
    // Views rather than C strings, because the decoded `%00` is a single NUL byte: its expected
    // value needs an explicit length, or it would end before that byte.
    struct Case {
        std::string_view text, decoded;
    };
    // Decoding is a single pass, so the '+' that comes out of `%2B` is not turned into a space
    // afterwards. In `%%41` the first '%' is followed by `%4`, which is not two hex digits, so it
    // stays; the scan goes on at the next character and reads `%41` as 'A'.
    for (const Case& c : {Case{"a+b", "a b"}, Case{"a%2Bb%2Fc%3D", "a+b/c="}, Case{"%2b%2f%3d", "+/="},
                          Case{"a/b=c", "a/b=c"}, Case{"%C3%A9", "\xC3\xA9"}, Case{"%00", std::string_view("\0", 1)},
                          // A '%' without two hex digits after it stays as it is.
                          Case{"%zz", "%zz"}, Case{"%4", "%4"}, Case{"100%", "100%"}, Case{"%%41", "%A"},
                          Case{"%4g", "%4g"}, Case{"%+", "% "}, Case{"", ""}})
        EXPECT_EQ(http::formDecode(c.text), c.decoded) << c.text;
}

// Only the values of `key` and `api_key` are replaced. The names, the other parameters and their
// order stay, so a logged target can still be matched to its request.
TEST(RequestHelpers, LoggedTargetsHideKeys) {
    EXPECT_EQ(http::redactTarget("/v1/models?key=s3cret&x=1&api_key=abc"),
              "/v1/models?key=[redacted]&x=1&api_key=[redacted]");
    EXPECT_EQ(http::redactTarget("/health"), "/health");
}

TEST(ResponseFraming, JsonEscape) {
    EXPECT_EQ(http::jsonEscape("a\"b\\c\td\x01/e\n\r\x1b\x7f\xc3\xa9"),
              "\"a\\\"b\\\\c\\td\\u0001/e\\n\\r\\u001b\x7f\xc3\xa9\"");
}

// The expected ids show a text scan rather than a JSON parse: a nested `model` is found, and the
// escape in `x\"y` is returned with its backslash. Quoted text such as `\"model\"` does not match,
// since a backslash stands before its closing quote. A newline is accepted after the colon but not
// before it.
TEST(Routing, ModelIdFromBody) {
    struct Case {
        std::string body;
        std::optional<std::string> id;
    };
    for (const Case& c : {
             Case{R"({"model":"a/b"})", "a/b"},
             Case{R"({ "messages": [], "model" :
                     "x\"y"})", "x\\\"y"},
             Case{R"({"text":"say \"model\": \"no\"","model":"yes"})", "yes"},
             Case{R"({"opts":{"model":"nested"}})", "nested"},
             Case{R"({"model":7})", std::nullopt},
             Case{"{\"model\"\n:\"x\"}", std::nullopt},
             Case{R"({"model":"open)", std::nullopt},
             Case{"", std::nullopt},
         }) {
        // The result is copied into an owned string so that both sides of the comparison have the
        // same optional type.
        auto got = http::parseModelFromBody(c.body);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.id) << c.body;
    }
    // Two parts carry the name `model`. The first is empty and is passed over, so the second
    // supplies the id.
    std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n\r\n--XyZ\r\n"
                       "Content-Disposition: form-data; name=\"model\"\r\n\r\nflux\r\n--XyZ--\r\n";
    EXPECT_EQ(http::parseModelFromRequest(form, "multipart/form-data; boundary=XyZ"), "flux");
    // Multipart boundaries may have at most 70 characters. This one has 71, and the outcome is no
    // model id rather than an error.
    EXPECT_EQ(http::parseModelFromRequest(form, "multipart/form-data; boundary=" + std::string(71, 'b')),
              std::nullopt);
}

TEST(ApiKeyGate, FormsAndRefusals) {
    // The key holds a colon on purpose: Basic credentials are split at a colon too, and splitting
    // at the last one would leave only `ey` as the password.
    std::optional<std::string> key = "k:ey";
    // Each header passed in brings its own line ending; the one added here is the blank line that
    // ends the head.
    auto head = [](std::string h) { return "GET /v1/models HTTP/1.1\r\n" + h + "\r\n"; };
    // With no key configured, a request without credentials is let through.
    EXPECT_TRUE(http::apiKeyAuthorized(std::nullopt, head(""), "/"));
    EXPECT_TRUE(http::apiKeyAuthorized(key, head("authorization: Bearer k:ey\r\n"), "/"));
    // A prefix of the key is refused: the whole value has to match.
    EXPECT_FALSE(http::apiKeyAuthorized(key, head("Authorization: Bearer k:e\r\n"), "/"));
    // "u:k:ey" and ":k:ey"; the password follows the first colon.
    EXPECT_TRUE(http::apiKeyAuthorized(key, head("Authorization: Basic dTprOmV5\r\n"), "/"));
    EXPECT_TRUE(http::apiKeyAuthorized(key, head("Authorization: Basic Oms6ZXk=\r\n"), "/"));
    EXPECT_FALSE(http::apiKeyAuthorized(key, head("Authorization: Basic Oms6ZXk\r\n"), "/"));  // unpadded
    // Only the header's name ignores case. The scheme word has to be written `Basic`.
    EXPECT_FALSE(http::apiKeyAuthorized(key, head("Authorization: basic Oms6ZXk=\r\n"), "/"));
    EXPECT_TRUE(http::apiKeyAuthorized(key, head(""), "/?api_key=k%3Aey"));
    EXPECT_TRUE(http::apiKeyAuthorized(key, head(""), "/?x=1&api_key=k:ey"));
    EXPECT_FALSE(http::apiKeyAuthorized(key, head(""), "/?api_key=k%3Ae"));

    // Query keys are decoded as the console page decodes them: '+' is a space.
    std::optional<std::string> signs = "a+b/c=";
    for (std::string_view target : {"/?api_key=a%2Bb%2Fc%3D", "/?key=a%2Bb%2Fc%3D", "/?api_key=a%2bb/c="})
        EXPECT_TRUE(http::apiKeyAuthorized(signs, head(""), target)) << target;
    // Each target fails for its own reason: the bare '+' decodes to a space, the second value
    // lacks the final '=', and the third spells the parameter name with an escape, which is not
    // decoded in names.
    for (std::string_view target : {"/?api_key=a+b/c=", "/?api_key=a%2Bb%2Fc", "/?api%5Fkey=a%2Bb%2Fc%3D"})
        EXPECT_FALSE(http::apiKeyAuthorized(signs, head(""), target)) << target;
    EXPECT_TRUE(http::apiKeyAuthorized(std::optional<std::string>("a b"), head(""), "/?api_key=a+b"));

    // The input is well formed, 342 groups of four characters at 3 bytes each, so it is refused
    // for its size alone.
    EXPECT_EQ(http::decodeBase64(std::string(1368, 'A')), std::nullopt);  // 1,026 decoded bytes
    EXPECT_EQ(http::decodeBase64("QQ==")->size(), 1u);
    // Padding is accepted only at the end; here data follows the first '='.
    EXPECT_EQ(http::decodeBase64("Q=Q="), std::nullopt);
}

TEST(LanGate, LoopbackRule) {
    // Sets the first and last byte only. The cases with 127 in front show that the last byte does
    // not matter for IPv4.
    auto v4 = [](std::uint8_t a, std::uint8_t b) {
        http::PeerAddress p;
        p.bytes[0] = a;
        p.bytes[3] = b;
        return p;
    };
    // Takes pairs of byte index and value, and leaves the other bytes at their defaults.
    auto v6 = [](std::initializer_list<std::pair<int, std::uint8_t>> bytes) {
        http::PeerAddress p;
        p.v6 = true;
        for (auto [i, b] : bytes) p.bytes[i] = b;
        return p;
    };
    EXPECT_TRUE(http::isLoopback(v4(127, 1)));
    EXPECT_TRUE(http::isLoopback(v4(127, 9)));
    EXPECT_FALSE(http::isLoopback(v4(192, 1)));
    EXPECT_TRUE(http::isLoopback(v6({{15, 1}})));
    // An IPv4 address mapped into IPv6 has 0xff in bytes 10 and 11 and the IPv4 address in bytes
    // 12 to 15. It follows the IPv4 rule, so 127 in byte 12 makes it loopback and the 10 in the
    // next case does not.
    EXPECT_TRUE(http::isLoopback(v6({{10, 0xff}, {11, 0xff}, {12, 127}, {15, 1}})));
    EXPECT_FALSE(http::isLoopback(v6({{10, 0xff}, {11, 0xff}, {12, 10}, {15, 1}})));
    // A link-local address: ending in 1 is not enough, the bytes before it have to be zero as
    // well.
    EXPECT_FALSE(http::isLoopback(v6({{0, 0xfe}, {1, 0x80}, {15, 1}})));
}

TEST(LanGate, SharedModelsAndDenials) {
    http::LanState lan;
    // Ids are split at commas and trimmed, and empty pieces are dropped.
    http::applyLanShare(lan, "  org/shared , bare,, ");
    ASSERT_TRUE(lan.sharing);
    EXPECT_EQ(lan.sharedIds, (std::vector<std::string>{"org/shared", "bare"}));
    // When both the request and the shared entry name an owner, the two must agree in full. When
    // either has none, only the part after the slash is compared: `shared` matches `org/shared`,
    // and `bare` matches `anyone/bare`.
    EXPECT_TRUE(lan.sharedAllows("org/shared"));
    EXPECT_TRUE(lan.sharedAllows("shared"));
    EXPECT_FALSE(lan.sharedAllows("other/shared"));
    EXPECT_TRUE(lan.sharedAllows("anyone/bare"));
    EXPECT_FALSE(lan.sharedAllows(""));

    http::LanState none;
    // A list of nothing but separators yields no ids, so sharing stays off instead of being on
    // with nothing shared.
    http::applyLanShare(none, " , ,");
    EXPECT_FALSE(none.sharing);
    http::LanState all;
    http::applyLanShare(all, "ALL");
    EXPECT_TRUE(all.shareAll && all.sharedAllows("x"));

    FakeBackend backend;
    backend.entries["org/shared"] = readyChatModel("org/shared");
    backend.entries["private"] = readyChatModel("private");
    // The default is a shared model, which decides the answer for ids the backend does not know.
    backend.defaultName = "org/shared";
    // Gives the reason for a refusal, or nullopt when the request may go on. `peer` tells whether
    // the request was itself passed on by another server.
    auto deny = [&](std::string_view method, std::string_view path, std::string_view body, bool peer = false) {
        return http::lanShareDenial(lan, backend, method, path, body, "application/json", peer);
    };
    EXPECT_EQ(deny("GET", "/health", ""), std::nullopt);
    EXPECT_EQ(deny("GET", "/metrics", ""), http::kLanHostLocal);
    // Routes that manage the host are refused whatever the body says; the model id is not what
    // decides.
    EXPECT_EQ(deny("POST", "/v1/load-model", "{}"), http::kLanHostLocal);
    EXPECT_EQ(deny("DELETE", "/v1/responses/x", ""), http::kLanHostLocal);
    EXPECT_EQ(deny("POST", "/v1/chat/completions", R"({"model":"private"})"), http::kLanNotShared);
    EXPECT_EQ(deny("POST", "/v1/chat/completions", R"({"model":"org\/shared"})"), std::nullopt);
    EXPECT_EQ(deny("POST", "/v1/chat/completions", R"({"model":"not-here"})"), std::nullopt);  // judged as default
    EXPECT_EQ(deny("POST", "/v1/chat/completions", R"({"model":"m@peer"})"), std::nullopt);
    // An id of the form name@peer may be sent onward for a client, but not for a request that came
    // from a peer, so requests are not relayed from server to server. With nothing before the '@',
    // as in the next case, the id does not count as remote.
    EXPECT_EQ(deny("POST", "/v1/chat/completions", R"({"model":"m@peer"})", true), http::kLanRemoteOnward);
    EXPECT_EQ(deny("POST", "/v1/chat/completions", R"({"model":"@peer"})", true), std::nullopt);
}

TEST(LanGate, AdvertisedName) {
    // The `.local` suffix goes, runs of other characters become one '-', and none is left at the
    // end: the space and bracket before the 2 give a single dash. A name with nothing usable falls
    // back to `mac`, and long ones are cut to 64 characters.
    EXPECT_EQ(http::cleanAdvertisedName("My Mac (2).local"), "My-Mac-2");
    EXPECT_EQ(http::cleanAdvertisedName("()!!"), "mac");
    EXPECT_EQ(http::cleanAdvertisedName(std::string(80, 'x')).size(), 64u);
    EXPECT_EQ(http::newInstanceToken().size(), 16u);
}

// Runs a shell command; true when it exits 0.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A network namespace joined to ours by a veth pair: the server listens on
// <subnet>.1 here, the client runs inside the namespace at <subnet>.2. The
// names and the subnet come from the process id, so parallel runs differ.
class LanNamespace : public ::testing::Test {
protected:
    std::string ns = "vantor-lan-" + std::to_string(::getpid());
    // Linux allows 15 characters in an interface name. The remainder keeps this to at most 7, and
    // 8 with the `p` added for the peer end.
    std::string hostIf = "vh" + std::to_string(::getpid() % 100000);
    // Process id 12345 gives 145 for the second number and 123 for the third. `hostAddr` is built
    // from this member, so it has to be declared after it.
    std::string subnet = "10." + std::to_string(100 + ::getpid() % 100) + "." + std::to_string(::getpid() / 100 % 250);
    std::string hostAddr = subnet + ".1";
    // Stays false unless the whole setup succeeds; the tests then skip instead of failing.
    bool ready = false;

    // The chain stops at the first command that fails. The peer end has to be moved into the
    // namespace before it is given an address, because the later commands look for it there.
    void SetUp() override {
        ready = sh("ip netns add " + ns) &&
                sh("ip link add " + hostIf + " type veth peer name " + hostIf + "p") &&
                sh("ip link set " + hostIf + "p netns " + ns) && sh("ip addr add " + hostAddr + "/24 dev " + hostIf) &&
                sh("ip link set " + hostIf + " up") &&
                sh("ip netns exec " + ns + " ip addr add " + subnet + ".2/24 dev " + hostIf + "p") &&
                sh("ip netns exec " + ns + " ip link set " + hostIf + "p up") &&
                sh("ip netns exec " + ns + " ip link set lo up");
    }
    // Also runs after a setup that failed halfway, so the exit codes are ignored: either object
    // may not exist. Deleting one end of a veth pair removes the other as well.
    void TearDown() override {
        sh("ip link del " + hostIf);
        sh("ip netns del " + ns);
    }
    // Status code of a request made from inside the namespace.
    // `headers`: further curl arguments, such as "-H 'x-api-key: k'".
    int lanStatus(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& headers = "") {
        // The body sits in single quotes so that the JSON's double quotes survive the shell; it
        // must therefore contain no single quote itself. `headers` and `path` are inserted as they
        // are.
        std::string cmd = "ip netns exec " + ns + " curl -s -m 5 -o /dev/null -w '%{http_code}' " + headers + " -X " +
                          method +
                          (body.empty() ? "" : " -H 'Content-Type: application/json' --data '" + body + "'") +
                          " http://" + hostAddr + ":" + std::to_string(port) + path;
        FILE* p = popen(cmd.c_str(), "r");
        char out[16] = {};
        // No output leaves an empty string, which `atoi` turns into 0. A result of 0 thus means
        // that no HTTP answer arrived.
        if (!fgets(out, sizeof out, p)) out[0] = 0;
        pclose(p);
        return std::atoi(out);
    }
};

TEST_F(LanNamespace, LanClientsSeeOnlySharedModels) {
    if (!ready) GTEST_SKIP() << "cannot create a network namespace with a veth pair here (needs root and iproute2)";
    FakeBackend backend;
    backend.entries["org/shared"] = readyChatModel("org/shared");
    backend.entries["private"] = readyChatModel("private");
    // The default is the private model here, the reverse of the gate test above, so an unknown id
    // has to be refused.
    backend.defaultName = "private";
    http::ServeConfig cfg;
    cfg.backend = &backend;
    cfg.host = "0.0.0.0";
    cfg.lanShare = "org/shared";
    // A stub that always answers 200, so for this route a 200 shows that the request passed the
    // gates and a 403 that it did not.
    cfg.handlers.routes["POST /v1/chat/completions"] = [](http::RequestContext& ctx) {
        return http::sendResponse(ctx.conn, "200 OK", "text/plain", "ok");
    };
    TestServer srv(cfg);
    ASSERT_NE(srv.port(), 0);

    EXPECT_EQ(lanStatus(srv.port(), "GET", "/health"), 200);
    EXPECT_EQ(lanStatus(srv.port(), "GET", "/metrics"), 403);
    EXPECT_EQ(lanStatus(srv.port(), "POST", "/v1/load-model", R"({"model":"private"})"), 403);
    EXPECT_EQ(lanStatus(srv.port(), "POST", "/v1/chat/completions", R"({"model":"private"})"), 403);
    EXPECT_EQ(lanStatus(srv.port(), "POST", "/v1/chat/completions", R"({"model":"org/shared"})"), 200);
    // Unknown ids are judged by the default model, which is not shared.
    EXPECT_EQ(lanStatus(srv.port(), "POST", "/v1/chat/completions", R"({"model":"ghost"})"), 403);

    // The LAN view of the list holds only the shared model; loopback clients see both.
    std::string cmd = "ip netns exec " + ns + " curl -s -m 5 http://" + hostAddr + ":" + std::to_string(srv.port()) +
                      "/v1/models";
    FILE* p = popen(cmd.c_str(), "r");
    std::string body;
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) body += buf;
    pclose(p);
    auto lanList = nlohmann::json::parse(body)["data"];
    ASSERT_EQ(lanList.size(), 1u);
    EXPECT_EQ(lanList[0]["id"], "org/shared");
    Response local = call(srv.port(), "GET", "/v1/models");
    EXPECT_EQ(nlohmann::json::parse(local.body)["data"].size(), 2u);
    // The list sent to a loopback client also carries the LAN token header.
    EXPECT_NE(local.head.find("X-VANTOR-LAN-Token: "), std::string::npos);
    EXPECT_EQ(call(srv.port(), "GET", "/metrics").status, 503);  // loopback never meets the LAN gate
}

// Bound to every interface, a server lets other machines pull, unload and
// rescan only with the API key; loading a served model by name and inference
// stay open to them, and a Host naming another server is refused there too.
TEST_F(LanNamespace, OtherMachinesChangeModelsOnlyWithTheKey) {
    if (!ready) GTEST_SKIP() << "cannot create a network namespace with a veth pair here (needs root and iproute2)";
    FakeBackend backend;
    backend.entries["m"] = readyChatModel("m");
    http::ServeConfig cfg;
    cfg.backend = &backend;
    cfg.host = "0.0.0.0";
    cfg.handlers.routes["POST /v1/chat/completions"] = [](http::RequestContext& ctx) {
        return http::sendResponse(ctx.conn, "200 OK", "text/plain", "ok");
    };
    // The order counts: this server is built while the config has no key, and the key is set
    // before the second one. Otherwise the two share the same config and the same backend.
    TestServer open(cfg);
    cfg.apiKey = "k";
    TestServer keyed(cfg);
    ASSERT_NE(open.port(), 0);
    ASSERT_NE(keyed.port(), 0);
    const std::string key = "-H 'x-api-key: k'", rebound = "-H 'Host: rebound.example'";
    const std::string pull = R"({"model":"org/repo"})", named = R"({"model":"m"})";
    // The server is held by reference, which lets the failure message compare its address with
    // that of `open` to say which one was asked.
    struct Case {
        const TestServer& server;
        std::string method, path, body, headers;
        int status;  // 501: through the gates to a route this test installs no handler for
    };
    // Without a configured key the guarded routes answer 403, since no credential could open them;
    // with one, a request that lacks it gets 401. The key does not override the other checks: a
    // foreign Host or Origin still gets 403 with the right key.
    for (const Case& c : {
             Case{open, "POST", "/api/pull", pull, "", 403},
             Case{open, "POST", "/v1/unload-model", named, "", 403},
             Case{open, "POST", "/v1/models/rescan", "", "", 403},
             Case{open, "POST", "/v1/load-model", named, "", 200},
             Case{open, "POST", "/v1/load-model", named, rebound, 403},
             Case{open, "POST", "/v1/chat/completions", named, "", 200},
             Case{open, "DELETE", "/v1/responses/resp_x", "", "", 501},
             Case{keyed, "POST", "/api/pull", pull, "", 401},
             Case{keyed, "POST", "/api/pull", pull, key, 501},
             Case{keyed, "POST", "/v1/models/rescan", "", key, 200},
             Case{keyed, "POST", "/v1/unload-model", named, key, 200},
             Case{keyed, "POST", "/v1/unload-model", named, key + " " + rebound, 403},
             Case{keyed, "POST", "/api/pull", pull, key + " -H 'Origin: http://evil.example'", 403},
         })
        EXPECT_EQ(lanStatus(c.server.port(), c.method, c.path, c.body, c.headers), c.status)
            << c.method << " " << c.path << " " << c.headers << (&c.server == &open ? " (no key)" : " (key)");
    // This machine's own clients still reach the routes kept to it.
    EXPECT_EQ(call(open.port(), "POST", "/v1/models/rescan").status, 200);
    // The same request that got 403 from inside the namespace, sent to the same server without a
    // key; only the side it comes from differs.
    EXPECT_EQ(call(open.port(), "POST", "/v1/unload-model", named).status, 200);
}

TEST_F(LanNamespace, LoadByPathNeedsLoopbackOrTheKey) {
    if (!ready) GTEST_SKIP() << "cannot create a network namespace with a veth pair here (needs root and iproute2)";
    FakeBackend backend;
    auto m = readyChatModel("m");
    // The path and the name lead to the same model, so the differing answers below come from how
    // the request names it. No key is configured on this server, and the path is accepted over
    // loopback only.
    m.path = "/models/m";
    backend.entries["m"] = m;
    http::ServeConfig cfg;
    cfg.backend = &backend;
    cfg.host = "0.0.0.0";
    TestServer srv(cfg);
    ASSERT_NE(srv.port(), 0);
    EXPECT_EQ(lanStatus(srv.port(), "POST", "/v1/load-model", R"({"model":"/models/m"})"), 403);
    EXPECT_EQ(lanStatus(srv.port(), "POST", "/v1/load-model", R"({"model":"m"})"), 200);
    EXPECT_EQ(call(srv.port(), "POST", "/v1/load-model", R"({"model":"/models/m"})").status, 200);
}

}  // namespace gates_test
