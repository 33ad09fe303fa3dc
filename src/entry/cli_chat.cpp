// The chat of `run`: a client of the server's own /api/chat that keeps the
// conversation in memory and streams each answer to the terminal.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "compat/ollama_json.h"
#include "entry/cli.h"
#include "models/curl_process.h"
#include "base/logger.h"
#include "base/settings.h"

namespace cli {

namespace {

using curl_process::StreamUse;

constexpr int kHealthProbes = 1800;
constexpr auto kProbeInterval = std::chrono::milliseconds(500);
constexpr std::size_t kInputLine = 16'384;
constexpr std::size_t kReplyLine = 65'536;
// How the server's refusal of a prompt longer than the context begins.
constexpr std::string_view kContextOverflow = "Prompt exceeds maximum context length";
constexpr const char* kContextFull = "ContextFull";
constexpr std::string_view kDroppingNotice = "[context full: the oldest turns are left out from now on]\n";

struct Message {
    std::string role;
    std::string content;
};

// Keeps SIGPIPE from ending the process while this thread writes to a curl
// that has already gone; a write then fails with EPIPE instead.
class SigpipeBlocked {
public:
    SigpipeBlocked() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeBlocked() {
        const timespec now{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

private:
    sigset_t pipe_{}, previous_{};
};

std::string_view trimLine(std::string_view line) {
    constexpr std::string_view kBlanks = " \t\r";
    const auto first = line.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
}

// One line of input without its '\n'; none at the end of input with nothing
// read, on a read error, or for a line longer than the input buffer.
std::optional<std::string> readInputLine(std::istream& in) {
    std::string line;
    for (;;) {
        const int c = in.get();
        if (c == std::char_traits<char>::eof()) {
            if (in.bad() || line.empty()) return std::nullopt;
            return line;
        }
        if (c == '\n') return line;
        if (line.size() == kInputLine) return std::nullopt;
        line += static_cast<char>(c);
    }
}

// {"model":"vantor","stream":true,"messages":[{"role":…,"content":…},…]}, compact.
std::string requestBody(const std::vector<Message>& history) {
    std::string body = R"({"model":"vantor","stream":true,"messages":[)";
    for (std::size_t i = 0; i < history.size(); ++i) {
        body += i == 0 ? "{\"role\":" : ",{\"role\":";
        ollama::writeJsonString(body, history[i].role);
        body += ",\"content\":";
        ollama::writeJsonString(body, history[i].content);
        body += '}';
    }
    body += "]}";
    return body;
}

// Reads curl's output one line at a time; none at its end, on a read error or
// for a line longer than the reply buffer.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    std::optional<std::string> next() {
        for (;;) {
            if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return line;
            }
            if (pending_.size() >= kReplyLine) return std::nullopt;
            char buffer[8192];
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (pending_.empty()) return std::nullopt;
                return std::exchange(pending_, {});
            }
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    int fd_;
    std::string pending_;
};

std::int64_t countField(const nlohmann::json& object, const char* key) {
    const auto value = object.find(key);
    if (value == object.end() || !value->is_number_integer()) return 0;
    if (value->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(value->get<std::uint64_t>(), INT64_MAX));
    return std::max<std::int64_t>(0, value->get<std::int64_t>());
}

// Streams one answer from curl's output to `out`; returns the reply text.
// With `can_shorten`, a refusal of the prompt as longer than the context is
// not shown but returned as ContextFull, for the caller to send less.
base::Result<std::string> streamAnswer(int curl_out, bool can_shorten, std::ostream& out) {
    std::string reply;
    LineReader lines(curl_out);
    while (const auto line = lines.next()) {
        if (line->empty()) continue;
        const nlohmann::json object = nlohmann::json::parse(*line, nullptr, false);
        if (object.is_discarded() || !object.is_object()) continue;
        if (const auto error = object.find("error"); error != object.end() && error->is_string()) {
            const std::string& text = error->get_ref<const std::string&>();
            if (can_shorten && reply.empty() && text.starts_with(kContextOverflow)) return base::fail(kContextFull);
            out << "[server error: " << text << "]" << std::flush;
            break;
        }
        std::string piece;
        if (const auto message = object.find("message"); message != object.end() && message->is_object()) {
            if (const auto content = message->find("content"); content != message->end() && content->is_string()) {
                piece = content->get<std::string>();
            }
        }
        out << piece << std::flush;
        if (!out) return base::fail("WriteFailed");
        reply += piece;
        const auto done = object.find("done");
        if (done == object.end() || !done->is_boolean() || !done->get<bool>()) continue;
        const std::int64_t count = countField(object, "eval_count"), duration = countField(object, "eval_duration");
        if (count != 0 && duration != 0) {
            out << fmt::format("\n[{} tokens, {:.1f} tok/s]", count,
                               static_cast<double>(count) * 1e9 / static_cast<double>(duration))
                << std::flush;
        }
        break;
    }
    return reply;
}

// One turn: sends the whole history, streams the answer. The error is the
// turn's own failure (or ContextFull, see streamAnswer); the chat goes on after it.
base::Result<std::string> chatTurn(const std::string& url, const std::vector<Message>& history, bool can_shorten,
                                   std::ostream& out) {
    curl_process::CurlCommand command{{"curl", "-sN", "-X", "POST", "-H", "Content-Type: application/json"}, {}};
    if (const auto& key = base::settings::get().api_key) curl_process::addBearerHeader(command, *key);
    command.args.insert(command.args.end(), {"--data-binary", "@-", url});
    auto child = curl_process::spawnProcess(command, StreamUse::pipe, StreamUse::pipe, StreamUse::null);
    if (!child) return base::fail("CurlSpawnFailed");
    const bool sent = curl_process::writeAll(child->in, requestBody(history));
    ::close(std::exchange(child->in, -1));
    base::Result<std::string> reply = sent ? streamAnswer(child->out, can_shorten, out) : base::fail("BrokenPipe");
    if (!reply) ::kill(child->pid, SIGTERM);
    curl_process::waitProcess(*child);
    return reply;
}

// Leaves out the oldest turn: the first message and the answers after it, up
// to the next user message. The history ends with a user message and holds more.
void dropOldestTurn(std::vector<Message>& history) {
    const auto next =
        std::find_if(history.begin() + 1, history.end(), [](const Message& message) { return message.role == "user"; });
    history.erase(history.begin(), next);
}

// Sends the history as one turn. While the server finds its prompt longer
// than the context, the oldest turns are left out, down to the latest user
// message alone; `told` says whether the chat has said so already.
base::Result<std::string> fittedTurn(const std::string& url, std::vector<Message>& history, bool& told,
                                     std::ostream& out) {
    for (;;) {
        auto reply = chatTurn(url, history, history.size() > 1, out);
        if (reply || reply.error().name != kContextFull) return reply;
        dropOldestTurn(history);
        if (!std::exchange(told, true)) out << kDroppingNotice << std::flush;
    }
}

void waitForServer(const std::string& health_url) {
    for (int probe = 0; probe < kHealthProbes; ++probe) {
        if (hub_download::curlFetch(health_url)) return;
        std::this_thread::sleep_for(kProbeInterval);
    }
}

void* chatThread(void* block) {
    const std::unique_ptr<std::uint16_t> port(static_cast<std::uint16_t*>(block));
    if (auto ended = chatLoop(*port, std::cin, std::cout); !ended) {
        base::logging::warn("chat REPL exited: {}", ended.error().describe());
    }
    ::kill(::getpid(), SIGTERM);
    return nullptr;
}

}  // namespace

base::Result<void> chatLoop(std::uint16_t port, std::istream& in, std::ostream& out) {
    const SigpipeBlocked sigpipe;
    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    waitForServer(base + "/health");
    const std::string chat_url = base + "/api/chat";
    out << "\n>>> chat is live \u2014 /bye to exit\n" << std::flush;

    std::vector<Message> history;
    bool told_dropping = false;
    for (;;) {
        out << ">>> " << std::flush;
        if (!out) return base::fail("WriteFailed");
        const auto read = readInputLine(in);
        if (!read) return {};
        const std::string_view line = trimLine(*read);
        if (line.empty()) continue;
        if (line == "/bye" || line == "/exit" || line == "/quit") return {};
        history.push_back({"user", std::string(line)});
        auto reply = fittedTurn(chat_url, history, told_dropping, out);
        if (!reply) {
            out << "\n[error: " << reply.error().describe() << "]\n" << std::flush;
            if (!out) return base::fail("WriteFailed");
            continue;
        }
        history.push_back({"assistant", std::move(*reply)});
        out << "\n" << std::flush;
    }
}

base::Result<void> startChatThread(std::uint16_t port) {
    constexpr std::size_t kStack = 16u << 20, kGuard = 16u << 10;
    auto* block = new (std::nothrow) std::uint16_t(port);
    if (block == nullptr) return base::fail("OutOfMemory");
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStack);
    pthread_attr_setguardsize(&attributes, kGuard);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, chatThread, block);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        delete block;
        return base::fail(created == EAGAIN ? "SystemResources" : "Unexpected");
    }
    return {};
}

}  // namespace cli
