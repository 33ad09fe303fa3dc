// The real server binary under hostile requests over raw sockets: each case
// costs little memory, gets its answer, and leaves the server answering
// /health. The process's resident memory is read from /proc.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "../http/http_test_support.h"
#include "base/base64.h"
#include "clients_support.h"
#include "fixtures/dense_model.h"
#include "fixtures/image_bombs.h"
#include "fixtures/vision_models.h"
#include "fixtures/wait_for.h"

namespace hostile_input_test {

using Json = nlohmann::json;

constexpr const char* kKey = "hostile-test-key";
const std::string kKeyHeader = std::string("x-api-key: ") + kKey + "\r\n";

// A /proc/<pid>/status figure in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
std::uint64_t statusKb(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stoull(line.substr(field.size() + 1));
    return 0;
}

// Makes the peak resident size start again from the current one.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

std::string chatBody(const Json& messages, const Json& extra = Json::object()) {
    Json body = {{"messages", messages}, {"max_tokens", 4}};
    body.update(extra);
    return body.dump();
}

std::string post(std::string_view path, const std::string& body, std::string_view headers = kKeyHeader) {
    return httptest::requestText("POST", path, body, headers);
}

// A head that announces the largest body its route takes and sends none of it.
std::string headOnly(std::string_view path, std::string_view headers) {
    const std::uint64_t body = http::requestLimitFor(path) - 4096;
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(headers) +
           "Content-Length: " + std::to_string(body) + "\r\n\r\n";
}

std::string wsUpgrade(std::string_view headers) {
    return "GET /v1/responses HTTP/1.1\r\nHost: localhost\r\n" + std::string(headers) +
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// A first frame that announces the largest message (16 MiB) and sends one byte of it.
const std::string kAnnouncingFrame = std::string("\x81\xff\x00\x00\x00\x00\x01\x00\x00\x00", 10) +  // text, masked
                                     std::string("\x01\x02\x03\x04", 4) + "{";                     // mask, 1 byte

// Reads the answer's head, up to and including its blank line.
std::string readHead(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    return head;
}

enum class Model { gguf, dense };

struct HostileCase {
    const char* name;
    Model model;
    std::function<std::string()> request;
    int connections;                // sent at once, each on its own socket
    bool held;                      // the sockets stay open, unanswered, while memory is read
    int status;                     // expected answer (0 when held)
    std::uint64_t maxGrowthMb;      // peak resident growth allowed for the whole case
    std::string_view answerHolds;   // text the answer must contain
    std::string afterHead = {};     // sent once the answer's head has arrived, as a WebSocket client does
};

TEST(HostileInput, EachCaseIsCheapAndTheServerKeepsAnswering) {
    fixtures::TempDir dir;
    fixtures::writeDenseModel(dir / "dense", fixtures::tinyLlamaSpec());
    const std::vector<std::string> args = {"--api-key", kKey, "--ctx-size", "8192"};
    clientstest::VantorServer gguf(fixtures::TinyLlamaSpec{}, args);
    clientstest::VantorServer dense(dir / "dense", args);
    ASSERT_TRUE(gguf.listening()) << gguf.log();
    ASSERT_TRUE(dense.listening()) << dense.log();
    // With --ctx-size 8192 and a longest token of 13 bytes no text over
    // 106,496 bytes can fit; shorter ones are tokenized, however they run
    // (a run of 100,000 symbols needs some 35 MB of stack to tokenize).
    const std::string bang(100'000, '!'), digits(100'000, '7');
    const std::string huge(12'000'000, '!');
    Json turns = Json::array();
    for (int i = 0; i < 40'000; ++i) turns.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "hi"}});
    const Json tools = {{{"type", "function"}, {"function", {{"name", digits}, {"parameters", Json::object()}}}}};
    const std::string admin = R"({"model":")" + (dir / "dense").string() + R"("})";
    const std::string tooLong = "bytes cannot fit in 8192 tokens";
    const std::string tooMany = "tokens requested, 8192 available";
    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    const std::string deepToolUse = R"({"max_tokens":4,"messages":[{"role":"assistant","content":[)"
                                    R"({"type":"tool_use","id":"t","name":"f","input":)" + deep + "}]}]}";

    const std::vector<HostileCase> cases = {
        {"a symbol run the regex recurses over", Model::gguf,
         [&] { return post("/v1/chat/completions", chatBody({{{"role", "user"}, {"content", bang}}})); }, 1, false,
         400, 96, tooMany},
        {"a digit run in the tools", Model::gguf,
         [&] { return post("/v1/chat/completions", chatBody({{{"role", "user"}, {"content", "x"}}}, {{"tools", tools}})); },
         1, false, 400, 96, tooMany},
        {"a symbol run as a raw prompt", Model::gguf,
         [&] { return post("/v1/completions", Json{{"prompt", bang}}.dump()); }, 1, false, 400, 96, tooMany},
        {"a symbol run to /tokenize", Model::gguf,
         [&] { return post("/tokenize", Json{{"content", bang}}.dump()); }, 1, false, 200, 96, "\"tokens\":["},
        {"forty thousand short turns", Model::gguf,
         [&] { return post("/v1/chat/completions", chatBody(turns)); }, 1, false, 400, 256, tooLong},
        {"a 12 MB prompt", Model::gguf,
         [&] { return post("/v1/chat/completions", chatBody({{{"role", "user"}, {"content", huge}}})); }, 1, false, 400,
         240, tooLong},
        {"a symbol run on the array runtime", Model::dense,
         [&] { return post("/v1/chat/completions", chatBody({{{"role", "user"}, {"content", bang}}})); }, 1, false,
         400, 96, tooMany},
        {"a 12 MB prompt on the array runtime", Model::dense,
         [&] { return post("/v1/completions", Json{{"prompt", huge}}.dump()); }, 1, false, 400, 240, tooLong},
        {"a 60 MB embeddings input", Model::dense,
         [&] { return post("/v1/embeddings", Json{{"input", std::string(60'000'000, '!')}}.dump()); }, 1, false, 400,
         256, "60000000 bytes given, at most"},
        {"a million nested arrays as a Responses input", Model::gguf,
         [&] { return post("/v1/responses", R"({"input":)" + deep + "}"); }, 1, false, 400, 64,
         "Invalid JSON in request body"},
        {"a million nested arrays as a tool call's input", Model::gguf,
         [&] { return post("/v1/messages", deepToolUse); }, 1, false, 400, 64, "Invalid JSON in request body"},
        {"20 heads announcing 64 MiB", Model::gguf,
         [] { return headOnly("/v1/chat/completions", kKeyHeader); }, 20, true, 0, 48, ""},
        {"20 heads announcing 512 MiB on a media route", Model::gguf,
         [] { return headOnly("/v1/images/generations", kKeyHeader); }, 20, true, 0, 48, ""},
        {"40 WebSocket frames announcing 16 MiB", Model::gguf, [] { return wsUpgrade(kKeyHeader); }, 40, true, 0, 50,
         "", kAnnouncingFrame},
        {"20 heads without the key", Model::gguf,
         [] { return headOnly("/v1/chat/completions", ""); }, 20, false, 401, 48, "authentication_error"},
        {"a load from a web page of another origin", Model::gguf,
         [&] { return post("/v1/load-model", admin, kKeyHeader + "Origin: http://evil.example\r\nContent-Type: text/plain\r\n"); },
         1, false, 403, 16, "other origins"},
        {"a pull from a web page of another origin", Model::gguf,
         [&] { return post("/api/pull", R"({"model":"org/repo"})", kKeyHeader + "Origin: http://evil.example\r\n"); }, 1,
         false, 403, 16, "other origins"},
        {"an unload from a web page of another origin", Model::gguf,
         [&] { return post("/v1/unload-model", "{}", kKeyHeader + "Origin: http://127.0.0.1:1\r\n"); }, 1, false, 403,
         16, "other origins"},
    };

    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        clientstest::VantorServer& srv = c.model == Model::gguf ? gguf : dense;
        const std::string request = c.request();
        resetPeak(srv.pid());
        const std::uint64_t before = statusKb(srv.pid(), "VmRSS");
        std::vector<int> sockets;
        for (int i = 0; i < c.connections; ++i) {
            int fd = httptest::connectTo(srv.port());
            ASSERT_GE(fd, 0);
            httptest::sendAll(fd, request);
            if (!c.afterHead.empty()) {
                ASSERT_TRUE(readHead(fd).starts_with("HTTP/1.1 101 "));
                httptest::sendAll(fd, c.afterHead);
            }
            sockets.push_back(fd);
        }
        if (c.held) std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every head has been read
        for (int fd : sockets) {
            if (!c.held) {
                httptest::Response r = httptest::parse(httptest::readAll(fd));
                EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
                EXPECT_NE(r.body.find(c.answerHolds), std::string::npos) << r.body.substr(0, 300);
            }
        }
        const std::uint64_t peak = std::max(statusKb(srv.pid(), "VmHWM"), statusKb(srv.pid(), "VmRSS"));
        for (int fd : sockets) ::close(fd);
        EXPECT_GT(before, 0u);
        EXPECT_LT(peak - std::min(peak, before), c.maxGrowthMb << 10) << "KiB before " << before << ", peak " << peak;
        EXPECT_EQ(httptest::call(srv.port(), "GET", "/health").status, 200);
    }
    // The administration endpoints still answer the server's own clients.
    EXPECT_EQ(httptest::call(gguf.port(), "POST", "/v1/models/rescan", "", kKeyHeader).status, 200);
}

// One user message holding `count` copies of a tiny lossless WebP that
// declares side × side pixels, then, when `broken`, a PNG that is all header.
std::string bombsBody(int count, std::uint32_t side, bool broken = false) {
    const std::string url = "data:image/webp;base64," + base::encodeBase64(fixtures::webpBomb(side, side));
    Json content = Json::array({{{"type", "text"}, {"text", "what is in the pictures"}}});
    for (int i = 0; i < count; ++i) content.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
    if (broken)
        content.push_back({{"type", "image_url"},
                           {"image_url", {{"url", "data:image/png;base64," + base::encodeBase64(fixtures::headerOnlyPng(side, side))}}}});
    return chatBody({{{"role", "user"}, {"content", content}}});
}

std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Images are weighed on what their headers declare before any is decoded:
// a hundred files of forty bytes, each declaring 8192 × 8192 pixels, are
// refused at once without the server allocating for them. A request refused
// for an image after others were decoded gives their memory back, and a
// client that leaves while its images are being decoded stops the decoding.
TEST(HostileInput, ImageBombsAreRefusedBeforeDecoding) {
    fixtures::TempDir dir;
    fixtures::writeGemma3VisionModel(dir / "vision", {});
    clientstest::VantorServer srv(dir / "vision", {"--api-key", kKey});
    ASSERT_TRUE(srv.listening()) << srv.log();

    const std::string bombs = post("/v1/chat/completions", bombsBody(100, 8192));
    resetPeak(srv.pid());
    const std::uint64_t before = statusKb(srv.pid(), "VmRSS");
    const httptest::Response r = httptest::parse(httptest::roundTrip(srv.port(), bombs));
    const std::uint64_t peak = std::max(statusKb(srv.pid(), "VmHWM"), statusKb(srv.pid(), "VmRSS"));
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    EXPECT_NE(r.body.find("image 3 of message 1 takes the pixels the request's images declare past 134217728"),
              std::string::npos)
        << r.body.substr(0, 300);
    EXPECT_LT(peak - std::min(peak, before), std::uint64_t{100} << 10) << "KiB before " << before << ", peak " << peak;
    EXPECT_EQ(occurrences(srv.log(), "Decoded 8192x8192"), 0u);

    // Fifteen images (each 7 MB of floats for this tower, 105 MB in all) decode before the sixteenth fails.
    const std::string broken = post("/v1/chat/completions", bombsBody(15, 2048, true));
    const std::uint64_t idle = statusKb(srv.pid(), "VmRSS");
    for (int i = 0; i < 3; ++i) {
        const httptest::Response refused = httptest::parse(httptest::roundTrip(srv.port(), broken));
        EXPECT_EQ(refused.status, 400);
        EXPECT_NE(refused.body.find("image 16 of message 1 does not decode"), std::string::npos) << refused.body;
    }
    const std::uint64_t after = statusKb(srv.pid(), "VmRSS");
    EXPECT_LT(after - std::min(after, idle), std::uint64_t{48} << 10) << "KiB before " << idle << ", after " << after;

    // Eight images of 4096² fill the budget; the client is gone before the second is decoded.
    const int fd = httptest::connectTo(srv.port());
    ASSERT_GE(fd, 0);
    httptest::sendAll(fd, post("/v1/chat/completions", bombsBody(8, 4096)));
    ::close(fd);
    EXPECT_TRUE(fixtures::waitFor([&] { return srv.log().find("[cancel] client disconnected while its images") != std::string::npos; },
                                  std::chrono::seconds(10)))
        << srv.log();
    EXPECT_LE(occurrences(srv.log(), "Decoded 4096x4096"), 1u);
    EXPECT_EQ(httptest::call(srv.port(), "GET", "/health").status, 200);
}

}  // namespace hostile_input_test
