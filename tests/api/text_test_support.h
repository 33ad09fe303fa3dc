#pragma once
// A server whose text routes (completions, messages, tokenize, detokenize)
// run the scripted engine of chat_test_support.h, a byte tokenizer for raw
// prompts, and a reader of named server-sent events.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/text_handlers.h"
#include "base/error_names.h"
#include "chat_test_support.h"

namespace apitest {

// One id per byte; ids decode through the script's vocabulary, else as the
// byte they stand for; any other id is outside the vocabulary.
class ByteTokenizer : public api::TextTokenizer {
public:
    explicit ByteTokenizer(const Script& script) : script_(script) {}
    base::Result<std::vector<std::uint32_t>> tokenize(std::string_view text) override {
        if (script_.renderError) return std::unexpected(*script_.renderError);
        std::vector<std::uint32_t> ids;
        for (unsigned char c : text) ids.push_back(c);
        return ids;
    }
    base::Result<std::string> detokenize(std::span<const std::uint32_t> ids) override {
        std::string out;
        for (std::uint32_t id : ids) {
            auto it = script_.vocab.find(id);
            if (it != script_.vocab.end()) out += it->second;
            else if (id < 256) out += static_cast<char>(id);
            else return base::fail(base::errors::kInvalidTokenId, "token id " + std::to_string(id) + " is outside the vocabulary");
        }
        return out;
    }

private:
    const Script& script_;
};

class TextServer {
public:
    explicit TextServer(Script script, std::uint64_t keepAliveMs = 5'000, api::TokenizerFor tokenizerFor = {})
        : script_(std::move(script)) {
        backend_.entries["tiny"] = httptest::readyChatModel("tiny");
        backend_.defaultName = "tiny";
        http::ServeConfig cfg;
        cfg.backend = &backend_;
        if (!tokenizerFor)
            tokenizerFor = [this](http::RequestContext&) {
                return std::unique_ptr<api::TextTokenizer>(new ByteTokenizer(script_));
            };
        api::installTextHandlers(
            cfg.handlers,
            [this, keepAliveMs](http::RequestContext& ctx) {
                ctx.conn.keepAliveMs = keepAliveMs;
                return std::unique_ptr<api::ChatEngine>(new ScriptedEngine(script_, record, cache_));
            },
            tokenizerFor);
        server_ = std::make_unique<httptest::TestServer>(cfg);
    }
    std::uint16_t port() const { return server_->port(); }
    httptest::Response post(std::string_view path, std::string_view body) {
        return httptest::call(port(), "POST", path, body);
    }
    std::string raw(std::string_view path, std::string_view body) {
        return httptest::roundTrip(port(), httptest::requestText("POST", path, body));
    }
    httptest::FakeBackend& backend() { return backend_; }

    // Sends a streamed request, reads until `marker` has arrived, then hangs
    // up and waits (up to 2 s) for the handler to hand its generation back.
    // False when the stream ended before the marker.
    bool leaveAfter(std::string_view path, std::string_view body, std::string_view marker) {
        int fd = httptest::connectTo(port());
        if (fd < 0) return false;
        httptest::sendAll(fd, httptest::requestText("POST", path, body));
        std::string got;
        char buf[4096];
        while (got.find(marker) == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        for (int i = 0; i < 200 && !record.completed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return got.find(marker) != std::string::npos;
    }

    Record record;

private:
    Script script_;
    api::TokenizeCache cache_{4};
    httptest::FakeBackend backend_;
    std::unique_ptr<httptest::TestServer> server_;
};

struct Event {
    std::string name;
    std::string data;
};

// The "event: <name>\ndata: <json>\n\n" events of a stream body, in order.
inline std::vector<Event> namedEvents(std::string_view body) {
    std::vector<Event> out;
    std::size_t pos = 0;
    while ((pos = body.find("event: ", pos)) != std::string_view::npos) {
        auto nameEnd = body.find('\n', pos);
        auto dataEnd = body.find("\n\n", nameEnd);
        if (nameEnd == std::string_view::npos || dataEnd == std::string_view::npos) break;
        Event e;
        e.name = body.substr(pos + 7, nameEnd - pos - 7);
        e.data = body.substr(nameEnd + 7, dataEnd - nameEnd - 7);  // after "\ndata: "
        out.push_back(std::move(e));
        pos = dataEnd + 2;
    }
    return out;
}

// The JSON payloads of the "data: " events of an OpenAI-style stream.
inline std::vector<std::string> dataEvents(std::string_view body) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = body.find("data: ", pos)) != std::string_view::npos) {
        auto end = body.find("\n\n", pos);
        if (end == std::string_view::npos) break;
        out.emplace_back(body.substr(pos + 6, end - pos - 6));
        pos = end + 2;
    }
    return out;
}

}  // namespace apitest
