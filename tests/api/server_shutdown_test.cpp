// SIGTERM to the real server while it generates on its single GGUF engine:
// a request waiting for the engine fails at once instead of starting a new
// generation, the cut stream says it was cancelled, and the process ends
// without waiting out the drain limit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>

#include "../http/http_test_support.h"
#include "clients_support.h"
#include "fixtures/wait_for.h"
#include "text_test_support.h"

namespace server_shutdown_test {

using Json = nlohmann::json;

// Greedy decoding of the tiny model never picks the end token: the generation
// runs until the shutdown cuts it (its context is far longer than the tokens
// it makes before the signal, several thousand a second).
std::string chatRequest(bool stream) {
    Json body = {{"messages", {{{"role", "user"}, {"content", "Tell me everything."}}}},
                 {"max_tokens", 100'000},
                 {"temperature", 0},
                 {"stream", stream}};
    return httptest::requestText("POST", "/v1/chat/completions", body.dump());
}

// Reads from the socket until `events` server-sent events have arrived or the peer closed.
std::string readEvents(int fd, std::size_t events) {
    std::string got;
    char buf[4096];
    while (apitest::dataEvents(got).size() < events) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Whether `line` appears twice in the server's log within ten seconds.
bool logShowsTwice(const clientstest::VantorServer& server, const std::string& line) {
    return fixtures::waitFor(
        [&] {
            const std::string log = server.log();
            const std::size_t first = log.find(line);
            return first != std::string::npos && log.find(line, first + line.size()) != std::string::npos;
        },
        std::chrono::seconds(10));
}

TEST(ServerShutdown, QueuedRequestsFailAtOnceAndTheCutStreamEndsAsCancelled) {
    clientstest::VantorServer server({.contextLength = 131072}, {"--ctx-size", "131072"});
    ASSERT_TRUE(server.listening()) << server.log();

    int streaming = httptest::connectTo(server.port());
    httptest::sendAll(streaming, chatRequest(true));
    // The role chunk and at least two generated pieces (one read may bring more).
    std::string streamed = readEvents(streaming, 3);
    ASSERT_GE(apitest::dataEvents(streamed).size(), 3u) << streamed;

    int queued = httptest::connectTo(server.port());
    httptest::sendAll(queued, chatRequest(false));
    // Signalled once the server has read it and it waits for the engine (a
    // fixed pause was too short on a loaded machine).
    ASSERT_TRUE(logShowsTwice(server, "POST /v1/chat/completions")) << server.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto signalled = std::chrono::steady_clock::now();
    ::kill(server.pid(), SIGTERM);
    httptest::Response refused = httptest::parse(httptest::readAll(queued));
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_NE(refused.body.find("Server is shutting down"), std::string::npos) << refused.body;

    streamed += httptest::readAll(streaming);
    auto events = apitest::dataEvents(streamed);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), "[DONE]");
    std::string finish;
    for (const auto& e : events)
        if (e != "[DONE]") {
            Json chunk = Json::parse(e, nullptr, false);
            EXPECT_FALSE(chunk.is_discarded()) << e;
            if (chunk.is_discarded()) continue;
            if (!chunk["choices"].empty() && chunk["choices"][0]["finish_reason"].is_string())
                finish = chunk["choices"][0]["finish_reason"];
        }
    EXPECT_EQ(finish, "cancelled") << server.log();
    ::close(streaming);
    ::close(queued);

    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
    EXPECT_EQ(server.log().find("still active"), std::string::npos) << server.log();
}

}  // namespace server_shutdown_test
