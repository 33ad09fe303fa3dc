// A real server on a free loopback port, driven with raw sockets and curl.
#include <cstdio>
#include <sstream>

#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fixtures/process_threads.h"
#include "fixtures/temp_dir.h"
#include "base/logger.h"
#include "http/server_gates.h"
#include "http/server_response.h"
#include "http_test_support.h"

using namespace httptest;
using nlohmann::json;

namespace server_test {

// The end of an ordinary response head, with the blank line included, so that a test can compare a
// whole raw response byte for byte. The 401 answer has a different set of headers and does not use
// it.
constexpr std::string_view kCors =
    "Connection: close\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization\r\n\r\n";

// A body that is not JSON throws here and fails the test. An object without an "error" member
// gives null, which then fails the comparison made by the caller.
json errorOf(const Response& r) { return json::parse(r.body)["error"]; }

// Tests fill backend, cfg and the handlers first and call start() last. cfg keeps a plain pointer
// to backend, and members are destroyed in reverse order, so srv goes away before the
// configuration and the backend it works with.
class ServerTest : public ::testing::Test {
protected:
    FakeBackend backend;
    http::ServeConfig cfg;
    std::unique_ptr<TestServer> srv;

    void SetUp() override { cfg.backend = &backend; }

    void start() {
        // A second start() builds the new server before the old one is destroyed, so a test that
        // restarts calls srv->stop() first. The assertion below leaves this helper but not the
        // test that called it.
        srv = std::make_unique<TestServer>(cfg);
        ASSERT_NE(srv->port(), 0) << "server did not start";
    }
    std::uint16_t port() const { return srv->port(); }

    // Registers a handler for a model route that answers with the lease's model name.
    void echoModelOn(const std::string& key) {
        // The handler reads ctx.lease without a check, so it fits just those routes for which the
        // server has picked a model before calling the handler.
        cfg.handlers.routes[key] = [](http::RequestContext& ctx) {
            return http::sendResponse(ctx.conn, "200 OK", "text/plain", "served by " + ctx.lease->name);
        };
    }
};

TEST_F(ServerTest, HealthAnswerCarriesExactHeadAndCors) {
    start();
    // The raw text is compared instead of the parsed response, which pins header order, line ends
    // and the length: {"status":"ok"} is 15 bytes.
    std::string raw = roundTrip(port(), requestText("GET", "/health"));
    EXPECT_EQ(raw, std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n") +
                       std::string(kCors) + "{\"status\":\"ok\"}");
    EXPECT_TRUE(backend.started);
    // Stopping has to cancel the running work exactly once and stop the backend before stop()
    // returns, since the flags are read right after it without waiting.
    srv->stop();
    EXPECT_TRUE(backend.stopped);
    EXPECT_EQ(backend.cancelAllCalls, 1);
}

TEST_F(ServerTest, HeadLimitIsSixteenKibibytes) {
    start();
    // Pads one header so that the head, blank line included, has exactly the wanted size. The
    // fixed text takes 29 + 4 bytes, so 16384 needs 16351 letters; a size below 33 would wrap the
    // subtraction.
    auto headOfSize = [](std::size_t size) {
        std::string base = "GET /health HTTP/1.1\r\nX-Pad: ";
        std::string tail = "\r\n\r\n";
        return base + std::string(size - base.size() - tail.size(), 'a') + tail;
    };
    EXPECT_EQ(parse(roundTrip(port(), headOfSize(16'384))).status, 200);
    EXPECT_EQ(roundTrip(port(), headOfSize(16'385)), "");  // closed without a reply
}

TEST_F(ServerTest, OversizedChatBodyGets413WithoutReadingIt) {
    start();
    std::string head = "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: ";
    // Head plus body is exactly 65 MiB.
    std::size_t total = 65ull << 20;
    std::string probe = head + "68157000\r\n\r\n";
    std::size_t body = total - probe.size();
    std::string req = head + std::to_string(body) + "\r\n\r\n";
    ASSERT_EQ(req.size() + body, total);
    // No byte of the announced body is sent, so an answer can come just from the declared length.
    // The 65 in the message counts the head as well: the body alone falls 64 bytes short of 65
    // MiB.
    Response r = parse(roundTrip(port(), req));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(errorOf(r)["message"], "Request body too large: 65 MB exceeds this endpoint's 64 MB limit");
    EXPECT_EQ(errorOf(r)["type"], "invalid_request_error");
    EXPECT_EQ(errorOf(r)["code"], 413);
}

TEST_F(ServerTest, MediaTargetsAllowLargerBodies) {
    // The limit follows from the target alone. Media routes may carry images and get 536870912
    // bytes, while the chat route stays at 67108864.
    EXPECT_EQ(http::requestLimitFor("/v1/images/generations"), 512ull << 20);
    EXPECT_EQ(http::requestLimitFor("/v1/3d/generations"), 512ull << 20);
    EXPECT_EQ(http::requestLimitFor("/v1/chat/completions"), 64ull << 20);
}

TEST_F(ServerTest, BodyArrivingInManySmallWritesIsReadWhole) {
    std::string seen;
    // The handler writes to a local of the test by reference, while the server lives until the
    // fixture is destroyed. Every request must therefore be answered before the test body returns.
    cfg.handlers.routes["POST /v1/embeddings"] = [&](http::RequestContext& ctx) {
        seen = std::string(ctx.request.body);
        return http::sendResponse(ctx.conn, "200 OK", "text/plain", "ok");
    };
    backend.entries["m"] = readyChatModel("m");
    backend.defaultName = "m";
    start();
    std::string body = R"({"input":")" + std::string(3000, 'x') + "\"}";
    std::string req = requestText("POST", "/v1/embeddings", body);
    int fd = connectTo(port());
    // Pieces of 7 bytes cut through the request line, the header names and the blank line, so the
    // reader has to find the end of the head across reads. Every hundredth piece is followed by a
    // pause of 1 ms, which keeps the kernel from merging them all into a few large reads.
    for (std::size_t i = 0; i < req.size(); i += 7) {
        sendAll(fd, std::string_view(req).substr(i, 7));
        if (i % 700 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Response r = parse(readAll(fd));
    ::close(fd);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(seen, body);
}

TEST_F(ServerTest, ShortBodyThenCloseIsProcessedAsReceived) {
    // The starting value tells a handler that never ran from one that ran with an empty body.
    std::string seen = "unset";
    cfg.handlers.routes["POST /v1/embeddings"] = [&](http::RequestContext& ctx) {
        seen = std::string(ctx.request.body);
        return http::sendResponse(ctx.conn, "200 OK", "text/plain", "ok");
    };
    backend.entries["m"] = readyChatModel("m");
    backend.defaultName = "m";
    start();
    int fd = connectTo(port());
    // 100 bytes are announced but 10 are sent. The shutdown below closes the sending half alone,
    // so the server sees the end of input while the client can still read the answer. The cut JSON
    // does not stop the request: the default model is taken and the handler gets the 10 bytes.
    sendAll(fd, "POST /v1/embeddings HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"input\":1");
    ::shutdown(fd, SHUT_WR);
    Response r = parse(readAll(fd));
    ::close(fd);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(seen, "{\"input\":1");
}

TEST_F(ServerTest, ClientDisconnectingMidBodyLeavesServerServing) {
    start();
    for (int i = 0; i < 5; ++i) {
        int fd = connectTo(port());
        sendAll(fd, "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 100000\r\n\r\n{\"model\":");
        // Lingering switched on with a time of 0 makes close() drop the connection with a reset,
        // so the server meets a read error in the middle of the body instead of a plain end of
        // input.
        struct linger lg {1, 0};  // reset, not a clean close
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(fd);
    }
    // The five broken connections must neither end the process nor block the accept loop, which an
    // ordinary request afterwards shows.
    EXPECT_EQ(call(port(), "GET", "/health").status, 200);
}

TEST_F(ServerTest, CurlWithExpectContinueGetsAnAnswerPromptly) {
    std::size_t seenSize = 0;
    cfg.handlers.routes["POST /v1/embeddings"] = [&](http::RequestContext& ctx) {
        seenSize = ctx.request.body.size();
        return http::sendResponse(ctx.conn, "200 OK", "application/json", "{\"ok\":true}");
    };
    backend.entries["m"] = readyChatModel("m");
    backend.defaultName = "m";
    start();
    fixtures::TempDir dir;
    // A body of 2 MiB. The Expect header makes curl hold it back until it sees 100 Continue or its
    // own 30 seconds have run out.
    std::string body(2 << 20, 'b');
    fixtures::writeFile(dir / "body", body);
    // The response body goes to a file, so the single line that curl prints holds just the status
    // code and the total time, which sscanf splits below.
    std::string cmd = "curl -s -m 60 --expect100-timeout 30 -o " + (dir / "out").string() + " -w '%{http_code} %{time_total}' -H 'Expect: 100-continue' " +
                      "--data-binary @" + (dir / "body").string() + " http://127.0.0.1:" + std::to_string(port()) +
                      "/v1/embeddings";
    FILE* p = popen(cmd.c_str(), "r");
    char out[128] = {};
    ASSERT_TRUE(fgets(out, sizeof out, p));
    pclose(p);
    int code = 0;
    // The preset values fail the checks below if the output cannot be read: 0 is not 200, and 99
    // is not under 10.
    double seconds = 99;
    std::sscanf(out, "%d %lf", &code, &seconds);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(seenSize, body.size());
    // Ten seconds lies far above a normal loopback upload and far below the 30 seconds of curl, so
    // a slow machine passes and a missing interim answer does not.
    EXPECT_LT(seconds, 10) << "curl waited out its 30 s for a 100 Continue that never came";
}

TEST_F(ServerTest, FixedRoutesAndUnknownPaths) {
    start();
    // OPTIONS is answered without looking the path up, because a browser's preflight must succeed
    // before the real request is sent.
    Response options = call(port(), "OPTIONS", "/no/such/path");
    EXPECT_EQ(options.status, 204);
    EXPECT_NE(options.head.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_NE(options.head.find("Access-Control-Allow-Methods: POST, GET, OPTIONS"), std::string::npos);
    EXPECT_EQ(options.body, "");

    Response unknown = call(port(), "GET", "/nope");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(errorOf(unknown)["message"], "Unknown endpoint");
    EXPECT_EQ(errorOf(unknown)["type"], "not_found");
    EXPECT_EQ(errorOf(unknown)["code"], 404);
    // A path that the server does not know must not leave a model held. leases is read as the
    // number of references still out, here and in the tests below.
    EXPECT_EQ(backend.leases, 0);

    // HEAD gets a length of 0 and not the length of the page that GET would return.
    Response headRoot = call(port(), "HEAD", "/");
    EXPECT_EQ(headRoot.status, 200);
    EXPECT_NE(headRoot.head.find("Content-Length: 0\r\n"), std::string::npos);
}

TEST_F(ServerTest, WrongMethodOnKnownRouteLoadsThenAnswersNullCode404) {
    backend.entries["m"] = readyChatModel("m");
    backend.defaultName = "m";
    start();
    // The path is known, so this goes through the choice of a model before the method is found not
    // to fit. The answer therefore differs from the one for an unknown path: another message, and
    // null in place of 404 as the code.
    Response r = call(port(), "GET", "/v1/chat/completions");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body,
              R"({"error":{"message":"The requested endpoint does not exist","type":"not_found","param":null,"code":null}})");
    EXPECT_EQ(backend.leases, 0) << "the model reference was not released";
}

TEST_F(ServerTest, ChatWithoutDefaultModelIs503NoModel) {
    start();
    // With no model in the body the server turns to the default, and none is set here. The answer
    // is a 503, as the request itself is well formed.
    Response r = call(port(), "POST", "/v1/chat/completions", R"({"messages":[]})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(errorOf(r)["message"], "No default model configured");
    EXPECT_EQ(errorOf(r)["type"], "no_model");
    EXPECT_EQ(errorOf(r)["code"], 503);
}

TEST_F(ServerTest, ModelStagePicksTheModelFromTheBody) {
    echoModelOn("POST /v1/chat/completions");
    backend.entries["org/a"] = readyChatModel("org/a");
    backend.entries["b"] = readyChatModel("b");
    backend.defaultName = "b";
    start();
    // The slash is escaped in the JSON text, so the name matches only if the value is really
    // unescaped and not copied out of the body as it stands.
    EXPECT_EQ(call(port(), "POST", "/v1/chat/completions", R"({"model":"org\/a","messages":[]})").body,
              "served by org/a");
    // The model may come after other members. In the next request "vantor" is no entry of the
    // backend and yet gets the default model b, the same as a request that names no model.
    EXPECT_EQ(call(port(), "POST", "/v1/chat/completions", R"({"messages":[],"model":"b"})").body, "served by b");
    EXPECT_EQ(call(port(), "POST", "/v1/chat/completions", R"({"model":"vantor"})").body, "served by b");
    EXPECT_EQ(call(port(), "POST", "/v1/chat/completions", R"({"messages":[]})").body, "served by b");
    EXPECT_EQ(backend.leases, 0);
}

// On a server holding several models an id it does not hold is answered 404
// in the dialect of the route; a server holding one model serves it under any id.
TEST_F(ServerTest, AnUnknownModelIdIsNotFoundWhenSeveralModelsAreServed) {
    for (const char* key : {"POST /v1/chat/completions", "POST /v1/messages", "POST /api/chat", "POST /v1/embeddings"})
        echoModelOn(key);
    // The resolver knows one name, a:latest, which leads to entry a. llama3 stays unresolved and
    // gets the 404 in the Ollama form further down.
    cfg.handlers.ollamaResolveId = [](http::ServerState&, std::string_view name) {
        return name == "a:latest" ? std::string("a") : std::string();
    };
    backend.entries["a"] = readyChatModel("a");
    backend.entries["b"] = readyChatModel("b");
    backend.defaultName = "b";
    start();
    const std::string message =
        "The model 'gpt-4o' does not exist on this server; GET /v1/models lists the models it serves";
    for (const char* path : {"/v1/chat/completions", "/v1/embeddings"}) {
        Response r = call(port(), "POST", path, R"({"model":"gpt-4o","messages":[]})");
        EXPECT_EQ(r.status, 404) << path;
        // Comparing parsed values leaves the order of members free but still fails on a missing or
        // an extra one. The body goes into the message in case the texts differ.
        EXPECT_EQ(json::parse(r.body),
                  json::parse(R"({"error":{"message":")" + message + R"(","type":"model_not_found","param":null,"code":404}})"))
            << path << r.body;
    }
    // The same message is wrapped in the Anthropic form, with a type at the top level and no param
    // or code. The Ollama answer below is a bare string with a text of its own.
    Response anthropic = call(port(), "POST", "/v1/messages", R"({"model":"gpt-4o","messages":[]})");
    EXPECT_EQ(anthropic.status, 404);
    EXPECT_EQ(json::parse(anthropic.body),
              (json{{"type", "error"}, {"error", {{"type", "not_found_error"}, {"message", message}}}}));
    Response ollama = call(port(), "POST", "/api/chat", R"({"model":"llama3","messages":[]})");
    EXPECT_EQ(ollama.status, 404);
    EXPECT_EQ(json::parse(ollama.body), (json{{"error", "model \"llama3\" not found, try pulling it first"}}));
    // An Ollama name that resolves still reaches its model.
    EXPECT_EQ(call(port(), "POST", "/api/chat", R"({"model":"a:latest"})").body, "served by a");
    EXPECT_EQ(backend.leases, 0);
    // The old server has to be down before the map is changed, since it reads the same backend,
    // and before start() builds the next one. With b as the sole entry, names that were refused
    // above are now served.
    srv->stop();

    backend.entries.erase("a");
    start();
    EXPECT_EQ(call(port(), "POST", "/v1/chat/completions", R"({"model":"gpt-4o"})").body, "served by b");
    EXPECT_EQ(call(port(), "POST", "/api/chat", R"({"model":"llama3"})").body, "served by b");
}

TEST_F(ServerTest, RouteWithoutHandlerAnswers501) {
    backend.entries["m"] = readyChatModel("m");
    backend.defaultName = "m";
    start();
    // The route is known and its model can be used, but no handler is registered. That gives 501
    // and not 404, and the reference taken for the model must be released on this path too.
    Response r = call(port(), "POST", "/v1/completions", R"({"prompt":"x"})");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(errorOf(r)["type"], "not_implemented");
    EXPECT_EQ(backend.leases, 0);
}

TEST_F(ServerTest, TextGenerationOnMediaModelIsRefusedInTheRouteDialect) {
    http::ModelSummary image;
    image.name = "flux";
    image.arch = "flux2";
    // The entry is marked as an image model by its architecture. No handler is registered in this
    // test, so an answer of 400 instead of 501 shows that the refusal comes before the handler is
    // looked up.
    image.archMedia = http::MediaKind::image;
    backend.entries["flux"] = image;
    cfg.handlers.ollamaResolveId = [](http::ServerState&, std::string_view name) {
        return name == "flux:latest" ? std::string("flux") : std::string();
    };
    start();
    Response openai = call(port(), "POST", "/v1/chat/completions", R"({"model":"flux"})");
    EXPECT_EQ(openai.status, 400);
    EXPECT_EQ(errorOf(openai)["message"],
              "This is an image generation model; it cannot serve chat/text requests. Use POST /v1/images/generations "
              "instead.");
    Response anthropic = call(port(), "POST", "/v1/messages", R"({"model":"flux"})");
    EXPECT_EQ(anthropic.status, 400);
    // The Anthropic form has the bare word Error as its reason phrase, so the status line is
    // checked as text.
    EXPECT_NE(anthropic.head.find("HTTP/1.1 400 Error\r\n"), std::string::npos);
    EXPECT_EQ(json::parse(anthropic.body)["type"], "error");
    EXPECT_EQ(json::parse(anthropic.body)["error"]["type"], "invalid_request_error");
    // The Ollama route takes the plain id as well as the tagged name, which goes through the
    // resolver. Both have to end in the same refusal, and its error is a string, not an object.
    for (const char* body : {R"({"model":"flux"})", R"({"model":"flux:latest"})"}) {
        Response ollama = call(port(), "POST", "/api/chat", body);
        EXPECT_EQ(ollama.status, 400) << body;
        EXPECT_TRUE(json::parse(ollama.body)["error"].is_string()) << body;
    }
    EXPECT_EQ(backend.leases, 0);
}

TEST_F(ServerTest, LoadErrorsAreAnsweredInOpenAiShape) {
    backend.entries["m"] = readyChatModel("m");
    backend.defaultName = "m";
    struct Case {
        std::string error;
        int status;
        std::string type;
    };
    // Each case gets a server of its own. Two names for lack of memory share one type, and a name
    // that the server does not know falls through to 500 instead of passing as a temporary 503.
    for (const Case& c : {Case{"InsufficientMemory", 503, "out_of_memory"}, Case{"NotEnoughMemory", 503, "out_of_memory"},
                          Case{"Shutdown", 503, "shutting_down"}, Case{"NotLoaded", 503, "model_not_loaded"},
                          Case{"Weird", 500, "model_load_failed"}}) {
        backend.loadErrors["m"] = c.error;
        http::ServeConfig one = cfg;
        TestServer s(one);
        // The request goes to the Anthropic route on purpose: a failed load is reported in the
        // OpenAI shape there too, unlike the refusals of the test above.
        Response r = call(s.port(), "POST", "/v1/messages", R"({"model":"m"})");
        EXPECT_EQ(r.status, c.status) << c.error;
        EXPECT_EQ(errorOf(r)["type"], c.type) << c.error;
    }
    backend.loadErrors["m"] = "Weird";
    TestServer s(cfg);
    // An empty object names no model, so the default one is loaded. For an error without an answer
    // of its own the name is put into the message.
    EXPECT_EQ(errorOf(call(s.port(), "POST", "/v1/chat/completions", "{}"))["message"], "Failed to load model: Weird");
}

TEST_F(ServerTest, ApiKeyGate) {
    // The key contains a colon itself, so Basic credentials have to be split at the first colon.
    // Splitting at the last one would cut off the front of the key.
    cfg.apiKey = "s3cr:et";
    start();
    std::string raw = roundTrip(port(), requestText("GET", "/v1/models"));
    // The 401 has headers of its own: it offers Basic so that a browser asks for the key, and it
    // lists x-api-key among the allowed headers. As the raw text is compared, a change in their
    // order fails the test.
    EXPECT_EQ(raw, std::string("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 80\r\n"
                               "WWW-Authenticate: Basic realm=\"vantor\"\r\nConnection: close\r\n"
                               "Access-Control-Allow-Origin: *\r\n"
                               "Access-Control-Allow-Headers: Content-Type, Authorization, x-api-key\r\n\r\n") +
                       std::string(http::kUnauthorizedBody));

    // Health checks and preflights pass without a key. The exemption holds for the path exactly,
    // with or without a query, so a trailing slash already needs the key.
    EXPECT_EQ(call(port(), "GET", "/health").status, 200);
    EXPECT_EQ(call(port(), "GET", "/health?x=1").status, 200);
    EXPECT_EQ(call(port(), "OPTIONS", "/v1/models").status, 204);
    EXPECT_EQ(call(port(), "GET", "/health/").status, 401);

    struct Case {
        std::string target, headers;
        int status;
    };
    // "user:s3cr:et" and "s3cr:et" in Base64.
    for (const Case& c : {
             // Blanks around the token are dropped, and one valid place is enough: a wrong Bearer
             // value next to a right x-api-key passes. Header names match in any case, while the
             // scheme name and the key itself do not.
             Case{"/v1/models", "Authorization: Bearer  s3cr:et\t\r\n", 200},
             Case{"/v1/models", "Authorization: Basic dXNlcjpzM2NyOmV0\r\n", 200},
             Case{"/v1/models", "Authorization: Basic OnMzY3I6ZXQ=\r\n", 200},
             Case{"/v1/models", "x-api-key: s3cr:et\r\n", 200},
             Case{"/v1/models?key=s3cr:et", "", 200},
             Case{"/v1/models?api_key=s3cr:et", "", 200},
             Case{"/v1/models?key=s3cr%3Aet", "", 200},  // query values are percent-decoded
             Case{"/v1/models?key=s3cr%3Aet+", "", 401},  // ... and '+' is a space
             Case{"/v1/models", "Authorization: bearer s3cr:et\r\n", 401},
             Case{"/v1/models", "Authorization: Bearer wrong\r\nX-Api-Key: s3cr:et\r\n", 200},
             Case{"/v1/models?key=s3cr:eT", "", 401},
         }) {
        EXPECT_EQ(call(port(), "GET", c.target, {}, c.headers).status, c.status) << c.target << " " << c.headers;
    }
}

// The key is checked as soon as the head is read: a client without it never
// gets the server to wait for (or hold) the body it announces.
TEST_F(ServerTest, ApiKeyIsCheckedBeforeTheBodyIsRead) {
    cfg.apiKey = "k";
    echoModelOn("POST /v1/chat/completions");
    backend.entries["m"] = readyChatModel("m");
    backend.defaultName = "m";
    start();
    // 60000000 bytes is below the chat limit of 67108864, so the size check cannot be what answers
    // here.
    const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 60000000\r\n";
    int fd = connectTo(port());
    // Nothing follows the head. If the body were awaited before the key is checked, the read below
    // would hang instead of returning the 401.
    sendAll(fd, head + "\r\n");
    EXPECT_EQ(parse(readAll(fd)).status, 401);
    ::close(fd);
    // With the key the body is awaited and read as it arrives.
    EXPECT_EQ(call(port(), "POST", "/v1/chat/completions", "{}", "x-api-key: k\r\n").body, "served by m");
}

// The routes that change the server (load, unload, rescan, pull, deleting a
// stored response, the Responses WebSocket) answer only requests without an
// Origin or from the server's own origin, and only requests whose Host names
// this server: a page of another site, or one whose DNS name was rebound to
// this machine, changes nothing. Inference and reads stay open to any page.
TEST_F(ServerTest, StateChangingRoutesRefuseOtherOriginsAndHosts) {
    backend.entries["m"] = readyChatModel("m");
    backend.defaultName = "m";
    echoModelOn("POST /v1/chat/completions");
    start();
    // The port is known only after start(), and the allowed origins below contain it, so the table
    // cannot be built earlier.
    const std::string own = std::to_string(port());
    char machine[256] = {};
    // One byte is kept back and the array starts as zeros, because gethostname need not terminate
    // a name that it cuts short.
    ASSERT_EQ(::gethostname(machine, sizeof machine - 1), 0);
    // These headers make GET /v1/responses a WebSocket request, the form of that route which the
    // table below puts to the test.
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a2V5\r\n";
    struct Route {
        std::string method, path, headers;
        int passes;  // the status when the gate lets the request through
    };
    // Pull, delete and the socket have no handler here, so a 501 from them proves that the request
    // got past the gate. A refusal is a 403 and cannot be mistaken for it.
    const Route load{"POST", "/v1/load-model", "", 200}, unload{"POST", "/v1/unload-model", "", 200},
        rescan{"POST", "/v1/models/rescan", "", 200}, pull{"POST", "/api/pull", "", 501},
        remove{"DELETE", "/v1/responses/resp_x", "", 501}, socket{"GET", "/v1/responses", upgrade, 501},
        chat{"POST", "/v1/chat/completions", "", 200}, health{"GET", "/health", "", 200};
    // refusal is the exact message expected from the gate. It tells which of the two checks
    // refused the request, which the status alone does not.
    struct Case {
        Route route;
        std::string origin, host;  // empty: not sent
        std::string_view refusal;  // empty: passes
    };
    const std::string_view foreignOrigin = http::kForeignOrigin, foreignHost = http::kForeignHost;
    const std::string localhost = "localhost:" + own;
    // An origin passes if it has the scheme http, the port of this server and a local name;
    // another port, https or "null" is refused. A Host may lack the port and is matched in any
    // case. If both are foreign, the origin is the one reported. An Origin equal to the Host is
    // still refused, since a rebound DNS name yields just such a pair.
    for (const Case& c : {
             Case{load, "", localhost, {}},
             Case{load, "", "", {}},
             Case{load, "http://127.0.0.1:" + own, "127.0.0.1:" + own, {}},
             Case{load, "http://localhost:" + own, "LOCALHOST", {}},
             Case{load, "http://[::1]:" + own, "[::1]:" + own, {}},
             Case{load, "", "127.0.0.2", {}},
             Case{load, "", std::string(machine) + ":" + own, {}},
             Case{load, "", std::string(machine) + ".local", {}},
             Case{load, "http://evil.example", localhost, foreignOrigin},
             Case{load, "http://evil.example:" + own, localhost, foreignOrigin},
             Case{load, "http://127.0.0.1:1", localhost, foreignOrigin},
             Case{load, "https://127.0.0.1:" + own, localhost, foreignOrigin},
             Case{load, "null", localhost, foreignOrigin},
             Case{load, "", "evil.example:" + own, foreignHost},
             Case{load, "", "evil.example", foreignHost},
             Case{load, "", "127.0.0.1.evil.example", foreignHost},
             Case{load, "", "0.0.0.0:" + own, foreignHost},
             Case{load, "", "::1", foreignHost},
             Case{load, "", "127.0.0.1:x", foreignHost},
             Case{load, "http://evil.example:" + own, "evil.example:" + own, foreignOrigin},
             Case{unload, "http://evil.example", localhost, foreignOrigin},
             Case{unload, "", "evil.example", foreignHost},
             Case{rescan, "http://evil.example", localhost, foreignOrigin},
             Case{rescan, "", "evil.example", foreignHost},
             Case{pull, "", localhost, {}},
             Case{pull, "http://evil.example", localhost, foreignOrigin},
             Case{pull, "", "evil.example", foreignHost},
             Case{remove, "http://evil.example", localhost, foreignOrigin},
             Case{remove, "", "evil.example", foreignHost},
             Case{socket, "", localhost, {}},
             Case{socket, "http://localhost:" + own, localhost, {}},
             Case{socket, "http://evil.example", localhost, foreignOrigin},
             Case{socket, "", "evil.example", foreignHost},
             Case{chat, "http://evil.example", "evil.example", {}},
             Case{health, "http://evil.example", "evil.example", {}},
         }) {
        // The request is put together by hand, because a row has to be able to leave out Host or
        // Origin altogether, which is not the same as sending it empty.
        std::string request = c.route.method + " " + c.route.path + " HTTP/1.1\r\n";
        if (!c.host.empty()) request += "Host: " + c.host + "\r\n";
        if (!c.origin.empty()) request += "Origin: " + c.origin + "\r\n";
        const std::string body = c.route.method == "POST" ? R"({"model":"m"})" : "";
        // A page may send text/plain to another site without a preflight. The gate therefore has
        // to stop the request itself and cannot count on the browser asking first.
        request += c.route.headers + "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body;
        const Response r = parse(roundTrip(port(), request));
        const std::string label = c.route.path + " origin=" + c.origin + " host=" + c.host + " " + r.body;
        if (c.refusal.empty()) {
            EXPECT_EQ(r.status, c.route.passes) << label;
            continue;
        }
        EXPECT_EQ(r.status, 403) << label;
        // Pull belongs to the Ollama dialect, whose error is a plain string. The other routes wrap
        // the message in an error object.
        if (c.route.path == "/api/pull") EXPECT_EQ(json::parse(r.body)["error"], c.refusal) << label;
        else EXPECT_EQ(errorOf(r)["message"], c.refusal) << label;
        // The refusal carries the open CORS header as well, so a page that was turned away can
        // read the reason.
        EXPECT_NE(r.head.find("Access-Control-Allow-Origin: *"), std::string::npos) << label;
    }
}

TEST_F(ServerTest, ModelListPutsDefaultFirstAndShowsBothForms) {
    auto a = readyChatModel("recent");
    // The default model has the oldest use of the three that can serve, so it comes first by its
    // role and not by its time. The others follow by last use, 50 before 10.
    a.lastUse = 50;
    auto def = readyChatModel("default-model");
    def.lastUse = 1;
    http::ModelSummary stub;
    stub.name = "org/on-disk";
    stub.path = "/models/org/on-disk";
    stub.arch = "llama";
    stub.lastUse = 10;
    // An entry known from disk alone: what the list says about it comes from this record. The 8192
    // comes back below as the context length.
    stub.stub = http::StubMeta{100, 32, 4, 8192, 8, false, true, true, false, false, false};
    http::ModelSummary broken;
    // The quotes in the name have to be escaped in the list, or the parse of the whole body below
    // would throw.
    broken.name = "broken \"one\"";
    broken.state = http::EntryState::error;
    broken.errorText = "OutOfMemory";
    backend.entries = {{a.name, a}, {def.name, def}, {stub.name, stub}, {broken.name, broken}};
    backend.defaultName = "default-model";
    start();
    Response r = call(port(), "GET", "/v1/models");
    ASSERT_EQ(r.status, 200);
    json list = json::parse(r.body);
    EXPECT_EQ(list["object"], "list");
    ASSERT_EQ(list["data"].size(), 4u);
    EXPECT_EQ(list["data"][0]["id"], "default-model");
    EXPECT_EQ(list["data"][1]["id"], "recent");
    EXPECT_EQ(list["data"][2]["id"], "org/on-disk");

    json loaded = list["data"][0];
    EXPECT_EQ(loaded["loaded"], true);
    EXPECT_EQ(loaded["bytes_resident"], 1234);
    EXPECT_EQ(loaded["capabilities"], json({"chat", "tool_use", "streaming", "reasoning", "json_schema"}));
    EXPECT_EQ(loaded["input_modalities"], json({"text"}));
    EXPECT_EQ(loaded["meta"]["engine"], "mlx");
    EXPECT_EQ(loaded["meta"]["quantization"], "4-bit");
    EXPECT_EQ(loaded["meta"]["context_length"], 4096);
    // The text is checked as well as the value: a float printed by way of double would show as
    // 0.699999988, which a client would then display.
    EXPECT_EQ(loaded["meta"]["gen_temperature"].dump(), "0.7");
    // Values that the model does not set are present as null and are not left out, so a client can
    // rely on the members being there.
    EXPECT_TRUE(loaded["meta"]["gen_top_k"].is_null());
    EXPECT_TRUE(loaded["meta"]["embedding_max_length"].is_null());
    EXPECT_NE(r.body.find("\"gen_temperature\":0.7,"), std::string::npos);

    json catalogue = list["data"][2];
    EXPECT_EQ(catalogue["loaded"], false);
    EXPECT_EQ(catalogue["created"], 0);
    EXPECT_EQ(catalogue["state"], "unloaded");
    // Vision and the image input are reported before the model is loaded, so a client can choose a
    // model by what it can do without loading it first.
    EXPECT_EQ(catalogue["capabilities"], json({"chat", "tool_use", "streaming", "json_schema", "vision"}));
    EXPECT_EQ(catalogue["input_modalities"], json({"text", "image"}));
    EXPECT_EQ(catalogue["meta"]["architecture"], "llama");
    EXPECT_EQ(catalogue["meta"]["context_length"], 8192);

    json err = list["data"][3];
    EXPECT_EQ(err["id"], "broken \"one\"");
    EXPECT_EQ(err["state"], "error");
    EXPECT_EQ(err["error"], "OutOfMemory");
    EXPECT_EQ(r.head.find("X-VANTOR-LAN-Token"), std::string::npos);
}

TEST_F(ServerTest, LoadUnloadRescan) {
    auto m = readyChatModel("m");
    // The entry starts unloaded, so the "ready" in the answer below has to come from a load that
    // really took place.
    m.state = http::EntryState::unloaded;
    backend.entries["m"] = m;
    http::ModelSummary found;
    found.name = "new-one";
    backend.rescanFinds = {found};
    start();

    // "default" makes the loaded model the default one too, which the later unload without a body
    // depends on.
    Response load = call(port(), "POST", "/v1/load-model", R"({"model":"m","default":true})");
    ASSERT_EQ(load.status, 200);
    EXPECT_EQ(json::parse(load.body),
              json::parse(R"({"model":{"id":"m","object":"model","loaded":true,"state":"ready","bytes_resident":1234,
                          "bytes_on_disk":5678,"drafter_loaded":false,"drafter_path":null}})"));
    EXPECT_EQ(backend.defaultName, "m");
    EXPECT_EQ(backend.leases, 0);

    // A value that starts with a slash is taken as a folder and not as an id, and so it gets a
    // message of its own. The status is 404 in both cases.
    Response byPath = call(port(), "POST", "/v1/load-model", R"({"model":"/no/such/folder"})");
    EXPECT_EQ(byPath.status, 404);
    EXPECT_EQ(errorOf(byPath)["message"], "No loadable model directory at that path");

    Response unknown = call(port(), "POST", "/v1/load-model", R"({"model":"ghost"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(errorOf(unknown)["message"], "Unknown model id");

    // An empty body is accepted and means the default model. The answer names it "vantor", while
    // the entry that changes is m.
    Response unload = call(port(), "POST", "/v1/unload-model", "");
    EXPECT_EQ(json::parse(unload.body),
              json::parse(R"({"model":{"id":"vantor","object":"model","loaded":false,"state":"unloaded"}})"));
    EXPECT_EQ(backend.entries["m"].state, http::EntryState::unloaded);

    // The first scan reports one new model. The second finds the same one again and must not count
    // it twice.
    EXPECT_EQ(call(port(), "POST", "/v1/models/rescan").body, R"({"added":1})");
    EXPECT_EQ(call(port(), "POST", "/v1/models/rescan").body, R"({"added":0})");
}

TEST_F(ServerTest, LoadFailureReportsTheStoredError) {
    auto m = readyChatModel("m");
    m.state = http::EntryState::error;
    m.errorText = "UnsupportedArch";
    backend.entries["m"] = m;
    // Two errors are in play: the load call fails with a general name, while the entry holds the
    // precise reason. The client has to be given the second one.
    backend.loadErrors["m"] = "LoadFailed";
    start();
    Response r = call(port(), "POST", "/v1/load-model", R"({"model":"m"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(errorOf(r)["message"], "Model load failed: UnsupportedArch");
}

TEST_F(ServerTest, Props) {
    // A configured context size shows as n_ctx as it is. The largest context advised by the memory
    // section is worked out apart from it and ends at 2048.
    cfg.defaults.ctxSize = 8192;
    backend.entries["m"] = readyChatModel("m");
    backend.defaultName = "m";
    start();
    json props = json::parse(call(port(), "GET", "/props").body);
    // This is the architecture of the model and not its id, which is "m".
    EXPECT_EQ(props["default_generation_settings"]["model"], "qwen3");
    EXPECT_EQ(props["default_generation_settings"]["n_ctx"], 8192);
    EXPECT_EQ(props["total_slots"], 1);
    EXPECT_EQ(props["model_info"]["num_key_value_heads"], 2);
    EXPECT_EQ(props["memory"]["active_bytes"], 1000);
    EXPECT_EQ(props["memory"]["cache_bytes"], 300);
    // Plenty of memory: capped by max_position_embeddings.
    EXPECT_EQ(props["memory"]["max_safe_context"], 2048);
    EXPECT_GT(props["memory"]["available_bytes"].get<std::uint64_t>(), 0u);

    // Without a default model the route still answers 200: the memory figures stay, the model
    // section is left out and the advised context drops to 0. The change is made between two
    // requests, when no handler is reading the backend.
    backend.defaultName.reset();
    Response reduced = call(port(), "GET", "/props");
    EXPECT_EQ(reduced.status, 200);
    json small = json::parse(reduced.body);
    EXPECT_FALSE(small.contains("model_info"));
    EXPECT_EQ(small["memory"]["max_safe_context"], 0);
}

// A media model whose backend this build lacks is still described: kind and
// backend, why it cannot serve, and none of its placeholder configuration.
TEST_F(ServerTest, AMediaModelThisBuildCannotServeSaysWhy) {
    // The entry starts as a working chat model, so it carries a full configuration. The checks
    // below would show any of it that leaked into the description.
    http::ModelSummary clip = readyChatModel("clip");
    clip.chatTemplate = "";
    clip.media = http::MediaSummary{.kind = "video", .backend = "LTX", .architecture = "AudioVideo",
                                    .inputs = {"text"}, .takes = "",
                                    .unavailable = "'clip' is a video model (LTX); this server build has no LTX engine"};
    backend.entries["clip"] = clip;
    backend.defaultName = "clip";
    start();
    const json entry = json::parse(call(port(), "GET", "/v1/models").body)["data"][0];
    EXPECT_EQ(entry["capabilities"], json::array()) << "no engine is resident";
    // The whole object is compared, so an added member fails the test. The empty takes field is
    // left out of it, and no context length is made up.
    EXPECT_EQ(entry["meta"], json::parse(R"({"architecture":"AudioVideo","engine":"mlx","kind":"video","backend":"LTX",
        "unavailable":"'clip' is a video model (LTX); this server build has no LTX engine"})"));
    const json props = json::parse(call(port(), "GET", "/props").body);
    EXPECT_EQ(props["default_generation_settings"], json::parse(R"({"model":"AudioVideo","n_ctx":0})"));
    // Props describes the model with the same members as the list, apart from these two, so both
    // routes have to be kept in step.
    json described = entry["meta"];
    described.erase("architecture");
    described.erase("engine");
    EXPECT_EQ(props["model_info"], described);
}

TEST_F(ServerTest, MetricsDisabledAnswers503InBothForms) {
    start();
    Response text = call(port(), "GET", "/metrics");
    // No metrics object is set in cfg, which is what switches the routes off. They still exist and
    // answer 503 with a hint, not 404, each in its own content format.
    EXPECT_EQ(text.status, 503);
    EXPECT_EQ(text.body, "metrics not enabled (start with --metrics)");
    Response js = call(port(), "GET", "/metrics.json");
    EXPECT_EQ(js.status, 503);
    EXPECT_EQ(js.body, "{\"error\":\"metrics not enabled \xE2\x80\x94 start with --metrics\"}");
}

TEST_F(ServerTest, MetricsPassPromtoolAndMirrorInJson) {
    metrics::Metrics m;
    // 10 prompt tokens with 4 of them cached leave 6 for prefill. The latency sum of 0.55 s is the
    // first time plus the last, 0.25 + 0.3, and the middle one is not part of it.
    m.recordSlotFinish({"stop", 10, 4, 5, 250'000'000, 100'000'000, 300'000'000});
    // The 3 prompt tokens of this slot must not show up: the prompt total below stays at 10. It
    // does count as a cancelled request and as a cache query.
    m.recordSlotFinish({"cancelled", 3, 0, 1, 0, 0, 0});
    cfg.metrics = &m;
    start();
    // The gauge thread samples at once; wait for its first figures.
    for (int i = 0; i < 100 && m.memoryMb.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Response r = call(port(), "GET", "/metrics");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(r.body.find("vllm:prompt_tokens_total 10\n"), std::string::npos);
    EXPECT_NE(r.body.find("vantor:prefill_tokens_total 6\n"), std::string::npos);
    EXPECT_NE(r.body.find("vllm:request_cancelled_total 1\n"), std::string::npos);
    EXPECT_NE(r.body.find("vllm:num_requests_waiting 3\n"), std::string::npos);
    EXPECT_NE(r.body.find("vllm:time_to_first_token_seconds_bucket{le=\"0.25\"} 1\n"), std::string::npos);
    EXPECT_NE(r.body.find("vllm:time_to_first_token_seconds_bucket{le=\"0.1\"} 0\n"), std::string::npos);
    EXPECT_NE(r.body.find("vllm:e2e_request_latency_seconds_sum 0.55\n"), std::string::npos);
    EXPECT_GT(m.memoryMb.load(), 0u);

    fixtures::TempDir dir;
    fixtures::writeFile(dir / "metrics.txt", r.body);
    // promtool writes its findings to the error stream, while popen reads standard output alone,
    // so the two are joined.
    std::string cmd = "promtool check metrics < " + (dir / "metrics.txt").string() + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // pclose returns a wait status, from which the exit code has to be taken. Exit code 3 stands
    // for naming findings and is accepted, as long as the loop below recognises every line.
    int rc = WEXITSTATUS(pclose(p));
    // promtool parses the text (exit 1 on a parse error) and then lints names; the metric
    // names are fixed ones shared with other servers' dashboards, and its naming lint
    // objects to their colons and to "mb". Nothing else may be reported.
    EXPECT_TRUE(rc == 0 || rc == 3) << out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        bool namingOnly = line.ends_with("metric names should not contain ':'") ||
                          line.ends_with("metric names should not contain abbreviated units");
        EXPECT_TRUE(namingOnly) << line;
    }

    json j = json::parse(call(port(), "GET", "/metrics.json").body);
    // The JSON form has to show the same figures as the text. Its arrays hold one count more than
    // there are bounds, the last being the overflow, so 11 counts belong to 10 bounds.
    EXPECT_EQ(j["counters"]["prefix_cache_tokens_total"], 4);
    EXPECT_EQ(j["counters"]["prefix_cache_queries_total"], 2);
    EXPECT_EQ(j["histograms"]["time_to_first_token_seconds"]["bucket_counts"].size(), 11u);
    EXPECT_EQ(j["histograms"]["output_tokens"]["bucket_counts"].size(), 9u);
    EXPECT_EQ(j["histograms"]["time_to_first_token_seconds"]["bounds"][0].dump(), "0.01");
}

TEST_F(ServerTest, SecondInstanceCannotBindTheSamePort) {
    start();
    FakeBackend other;
    http::ServeConfig second;
    second.backend = &other;
    second.port = port();
    // This signal is not triggered, so serve() has to return by itself when binding fails;
    // otherwise the call below would block the test.
    http::ShutdownSignal never;
    second.shutdown = &never;
    auto r = http::serve(second);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().name, "AddressInUse");
    // serve() must stop the backend on the failing path too, and the failed attempt must leave the
    // first server on that port undisturbed.
    EXPECT_TRUE(other.stopped);
    EXPECT_EQ(call(port(), "GET", "/health").status, 200);
}

TEST_F(ServerTest, HostThatIsNotAnAddressIsRefused) {
    cfg.host = "my-laptop.example";
    // A host name is refused and not looked up. serve() is called directly, as no server should
    // come up that would have to be stopped.
    auto r = http::serve(cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().name, "InvalidHost");
}

TEST(HostAddress, DottedAddressesAndTheLoopbackName) {
    EXPECT_EQ(http::parseHostAddress("0.0.0.0"), INADDR_ANY);
    EXPECT_EQ(http::parseHostAddress("127.0.0.1"), INADDR_LOOPBACK);
    EXPECT_EQ(http::parseHostAddress("localhost"), INADDR_LOOPBACK);
    EXPECT_EQ(http::parseHostAddress("10.1.2.3"), (10u << 24) | (1u << 16) | (2u << 8) | 3u);
    // Each entry breaks one rule, such as a number above 255, too few or too many parts, an empty
    // part or a dot at the end.
    for (const char* bad : {"", "256.0.0.1", "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.4.", "my-laptop.example", "::2"}) {
        EXPECT_FALSE(http::parseHostAddress(bad).has_value()) << bad;
    }
}

TEST_F(ServerTest, SixtyFourConcurrentClientsAreAllAnswered) {
    backend.entries["m"] = readyChatModel("m");
    backend.defaultName = "m";
    start();
    // One request and a short pause before counting let threads that start on first use come up,
    // and let the one of this connection end, so that the baseline is a steady number.
    call(port(), "GET", "/health");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::size_t baseline = fixtures::processThreads();

    std::atomic<int> ok{0}, failed{0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::vector<std::thread> clients;
    for (int c = 0; c < 64; ++c) {
        // c is captured by value, because the loop goes on while the thread runs. The other
        // captures are references, which holds since the threads are joined before those locals go
        // away.
        clients.emplace_back([&, c] {
            while (std::chrono::steady_clock::now() < deadline) {
                Response r = c % 2 ? call(port(), "GET", "/health") : call(port(), "GET", "/v1/models");
                (r.status == 200 ? ok : failed)++;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed, 0);
    // More answers than clients means that at least one client was served repeatedly and not just
    // on its first connection.
    EXPECT_GT(ok, 64);

    // A client can see its connection closed a moment before the server thread has ended, so the
    // count is given 2 seconds to fall back.
    EXPECT_TRUE(fixtures::waitFor([&] { return fixtures::processThreads() <= baseline; }, std::chrono::milliseconds(2000)))
        << "connection threads left behind: " << fixtures::processThreads() << " threads, " << baseline << " before";
}

}  // namespace server_test

namespace server_test {

TEST_F(ServerTest, BytesAfterTheAnnouncedBodyAreIgnored) {
    start();
    std::string two = requestText("GET", "/health") + requestText("GET", "/health");
    // Both requests go out in one piece, so the second may already sit in the read buffer when the
    // first is answered. The search from position 1 below skips the first status line and must
    // find no other.
    std::string raw = roundTrip(port(), two);
    EXPECT_EQ(raw.find("HTTP/1.1 200 OK"), 0u);
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << "a second response was sent";
}

// Debug logging goes to a file for the length of one test.
class DebugLog {
public:
    DebugLog() {
        base::logging::setLevel(base::logging::Level::debug);
        // EXPECT is used because ASSERT contains a return statement that a constructor does not
        // allow. A log file that could not be opened is reported here, and the text checks then
        // fail too.
        EXPECT_TRUE(base::logging::openFile((dir_ / "vantor.log").string()).has_value());
    }
    ~DebugLog() {
        // Level and file belong to the whole process, so two of these must not overlap. The file
        // is closed here before dir_ is destroyed, which happens after this body.
        base::logging::closeFile();
        base::logging::setLevel(base::logging::Level::info);
    }
    std::string text() const { return fixtures::readFile(dir_ / "vantor.log"); }

private:
    fixtures::TempDir dir_;
};

TEST_F(ServerTest, ApiKeyNeverReachesTheLog) {
    cfg.apiKey = "TOPSECRET";
    start();
    DebugLog log;
    // One request with the right key and one with a wrong one, under both query names: a refused
    // value can be a mistyped real key, so it must not be written either.
    EXPECT_EQ(call(port(), "GET", "/v1/models?key=TOPSECRET").status, 200);
    EXPECT_EQ(call(port(), "GET", "/v1/models?api_key=WRONGKEY").status, 401);
    std::string text = log.text();
    EXPECT_NE(text.find("[http] -> GET /v1/models?key=[redacted] body=0b"), std::string::npos) << text;
    EXPECT_EQ(text.find("TOPSECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("WRONGKEY"), std::string::npos) << text;
}

// How many times `line` (a whole line) stands in `text`.
std::size_t linesEqualTo(const std::string& text, const std::string& line) {
    // The search text includes the line feed, so a last line without one is not counted. A match
    // in the middle of a longer line is found but left out, because a line feed or the start of
    // the text must come before it.
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find(line + "\n", at)) != std::string::npos; at += line.size() + 1)
        if (at == 0 || text[at - 1] == '\n') ++count;
    return count;
}

TEST_F(ServerTest, LoadErrorsWithoutAnAnswerOfTheirOwnAreLoggedByTheirRoute) {
    backend.entries["m"] = readyChatModel("m");
    backend.defaultName = "m";
    struct Case {
        std::string error;
        int modelStage, loadModel;  // the statuses of a chat request and of /v1/load-model
    };
    // Shutdown and NotLoaded have answers of their own on the model stage only.
    for (const Case& c : {Case{"Weird", 500, 500}, Case{"Shutdown", 503, 500}, Case{"NotLoaded", 503, 500},
                          Case{"NotEnoughMemory", 503, 503}, Case{"InsufficientMemory", 503, 503}}) {
        // The error is set before the server of this round exists. The log is created after the
        // server and so is closed before that server stops, which keeps shutdown lines out of the
        // file.
        backend.loadErrors["m"] = c.error;
        TestServer s(cfg);
        DebugLog log;
        Response chat = call(s.port(), "POST", "/v1/chat/completions", R"({"model":"m"})");
        Response load = call(s.port(), "POST", "/v1/load-model", R"({"model":"m"})");
        EXPECT_EQ(chat.status, c.modelStage) << c.error;
        EXPECT_EQ(load.status, c.loadModel) << c.error;
        // The entry has no error text stored here, so the message falls back to the name of the
        // error.
        if (c.loadModel == 500) {
            EXPECT_EQ(errorOf(load)["message"], "Failed to load model: " + c.error);
        }
        const std::string text = log.text();
        // The chat route logs the error just for Weird, as the other four have answers of their
        // own there. On the load route Shutdown and NotLoaded are logged too, since they end in a
        // plain 500.
        EXPECT_EQ(linesEqualTo(text, "  -> 500 (" + c.error + ") while resolving model"), c.modelStage == 500 ? 1u : 0u)
            << text;
        EXPECT_EQ(linesEqualTo(text, "  -> 500 (" + c.error + ") on /v1/load-model"), c.loadModel == 500 ? 1u : 0u)
            << text;
        EXPECT_EQ(linesEqualTo(text, "POST /v1/load-model -> 200"), 1u) << text;
    }
}

// Each fixed route that answers by itself writes its own line, once.
TEST_F(ServerTest, FixedRoutesWriteTheirLines) {
    start();
    DebugLog log;
    const struct {
        const char* method;
        const char* path;
        const char* line;
    } cases[] = {
        {"GET", "/", "GET  / -> 200 (console)"},
        {"HEAD", "/", "HEAD / -> 200"},
        {"GET", "/health", "GET  /health -> 200"},
        {"GET", "/v1/models", "GET  /v1/models -> 200"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(port(), c.method, c.path).status, 200) << c.line;
    // The log is read once after all the requests, so a line written twice, or by the wrong route,
    // shows up in the counts below.
    const std::string text = log.text();
    for (const auto& c : cases) EXPECT_EQ(linesEqualTo(text, c.line), 1u) << c.line << "\n" << text;
}

TEST_F(ServerTest, RequestTextInALineHasItsControlCharactersEscaped) {
    backend.entries["m"] = readyChatModel("m");
    backend.defaultName = "m";
    start();
    DebugLog log;
    // The target holds a raw escape character and a delete character. The request is still served,
    // so the log has to do the cleaning: printed raw, the sequence would clear the terminal of
    // whoever reads the file.
    EXPECT_EQ(roundTrip(port(), "OPTIONS /x\x1b[2Jy\x7f HTTP/1.1\r\nHost: a\r\n\r\n").find("HTTP/1.1 204"), 0u);
    EXPECT_EQ(call(port(), "GET", "/v1/chat/completions").status, 404);
    const std::string text = log.text();
    // The doubled backslashes stand for one in the log, so each control character appears there as
    // four visible characters, such as \x1b.
    EXPECT_EQ(linesEqualTo(text, "[http] -> OPTIONS /x\\x1b[2Jy\\x7f body=0b"), 1u) << text;
    EXPECT_EQ(linesEqualTo(text, "OPTIONS /x\\x1b[2Jy\\x7f -> 204"), 1u) << text;
    EXPECT_EQ(linesEqualTo(text, "GET /v1/chat/completions -> 404"), 1u) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST(BodyLogging, BinaryBodiesAreSampledAndSanitized) {
    DebugLog log;
    std::string body(5000, 'a');
    // A single zero byte makes the whole body count as binary. In the sample it appears as a dot,
    // so the expected text is 3 + 1 + 4092 = 4096 characters and then an ellipsis.
    body[3] = '\0';
    http::logHttpBody("[http] request body", body);
    // The accented letter takes two bytes, which makes 3 + 2 + 1 + 4 = 10. Bytes above 127 do not
    // make a body binary and are written unchanged.
    http::logHttpBody("[http] request body", "caf\xC3\xA9\ttext");
    std::string text = log.text();
    EXPECT_NE(text.find("[http] request body (5000b binary, first 4096 sanitized):\naaa." + std::string(4092, 'a') +
                        "\xE2\x80\xA6\n"),
              std::string::npos);
    // Text from the request is written with its control characters escaped.
    EXPECT_NE(text.find("[http] request body (10b):\ncaf\xC3\xA9\\ttext\n"), std::string::npos) << text;
}

}  // namespace server_test

namespace server_test {

TEST_F(ServerTest, BannerReportsConcurrencyFallbackAndAutomaticContext) {
    // The log has to be open before start(), because the banner is written while the server comes
    // up.
    DebugLog log;
    http::StartModelInfo moe;
    // A model with experts runs one request at a time, so the 4 requested below has to fall back
    // to 1, and the banner has to say so.
    moe.numExperts = 8;
    moe.config = readyChatModel("m").config;
    // A maximum of 0 means that the model gives none. Taken as a cap it would bring the context
    // down to 0 instead of the 4096 expected below.
    moe.config->maxPositionEmbeddings = 0;
    cfg.startModel = moe;
    cfg.maxConcurrent = 4;
    start();
    // Stopping before the log is read puts the shutdown line into the text and makes sure that
    // nothing is still being written.
    srv->stop();
    std::string text = log.text();
    EXPECT_NE(text.find("Concurrency: requested 4 but model is hybrid/MoE/encoder; falling back to 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Context size: 4096 tokens (auto: 85% of the "), std::string::npos) << text;
    EXPECT_NE(text.find("\nServer listening on http://127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find("Shutting down gracefully..."), std::string::npos) << text;
}

}  // namespace server_test
