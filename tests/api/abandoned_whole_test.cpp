// Whole (non-streamed) replies whose client leaves while tokens still flow,
// against the real server binary on both text engines: the log shows the
// slot cancelled, and the next request is answered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../http/http_test_support.h"
#include "clients_support.h"
#include "fixtures/dense_model.h"

namespace abandoned_whole_test {

// A request asking for far more tokens than the client waits for.
struct WholeAsk {
    const char* dialect;
    const char* path;
    const char* body;
    const char* cancelLine;  // what the log says when the slot is cancelled
};

constexpr const char* kWholeCancel = "[cancel] client disconnected while waiting (non-stream)";
constexpr const char* kStreamCancel = "[client_disconnect]";  // an Ollama whole reply is read as a stream

const WholeAsk kAsks[] = {
    {"chat", "/v1/chat/completions",
     R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":6000,"temperature":0})", kWholeCancel},
    {"completions", "/v1/completions", R"({"prompt":"hi","max_tokens":6000,"temperature":0})", kWholeCancel},
    {"messages", "/v1/messages", R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":6000,"temperature":0})",
     kWholeCancel},
    {"responses", "/v1/responses", R"({"input":"hi","max_output_tokens":6000,"temperature":0})", kWholeCancel},
    {"ollama chat", "/api/chat",
     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,"options":{"num_predict":6000,"temperature":0}})",
     kStreamCancel},
    {"ollama generate", "/api/generate",
     R"({"model":"m","prompt":"hi","stream":false,"options":{"num_predict":6000,"temperature":0}})", kStreamCancel},
};

std::size_t occurrences(const std::string& text, std::string_view word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
    return n;
}

// Waits (up to a generous bound, for a loaded machine) until the server's log holds `word` more than `count` times.
bool logGrows(const clientstest::VantorServer& server, std::string_view word, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (occurrences(server.log(), word) <= count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// For each dialect: a whole request whose client hangs up once the server
// took it, then a two-token chat on the same server.
void abandonEachDialect(const clientstest::VantorServer& server) {
    for (const WholeAsk& ask : kAsks) {
        SCOPED_TRACE(ask.dialect);
        const std::string before = server.log();
        const int fd = httptest::connectTo(server.port());
        ASSERT_GE(fd, 0);
        httptest::sendAll(fd, httptest::requestText("POST", ask.path, ask.body));
        ASSERT_TRUE(logGrows(server, "\nPOST ", occurrences(before, "\nPOST "))) << server.log();
        ::close(fd);
        ASSERT_TRUE(logGrows(server, ask.cancelLine, occurrences(before, ask.cancelLine))) << server.log();
        const httptest::Response next = httptest::call(
            server.port(), "POST", "/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":2})");
        EXPECT_EQ(next.status, 200) << next.body;
    }
}

TEST(AbandonedWholeReply, CancelsItsSlotOnTheGgufEngine) {
    clientstest::VantorServer server(fixtures::TinyLlamaSpec{}, {"--ctx-size", "8192"});
    ASSERT_TRUE(server.listening()) << server.log();
    abandonEachDialect(server);
}

TEST(AbandonedWholeReply, CancelsItsSlotOnTheArrayRuntime) {
    // Silent layers and a head that walks the printable ASCII characters in
    // turn: greedy text never reaches an end token, and its cycle is too
    // long for the repetition stop until a thousand tokens have passed.
    fixtures::DenseModelSpec spec = fixtures::tinyQwen3Spec(false);
    spec.silent_branches = true;
    for (char c = '!'; c <= '~'; ++c) spec.head_walk.push_back(std::string(1, c));
    fixtures::TempDir dir;
    fixtures::writeDenseModel(dir / "m", spec);
    clientstest::VantorServer server(dir / "m", {"--ctx-size", "8192"});
    ASSERT_TRUE(server.listening()) << server.log();
    abandonEachDialect(server);
}

}  // namespace abandoned_whole_test
