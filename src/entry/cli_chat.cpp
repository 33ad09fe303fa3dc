// The chat of `run`: a client of the server's own /api/chat that keeps the
// conversation in memory and streams each answer to the terminal. Once the
// server answers, Ctrl-C belongs to the chat: during an answer it stops that
// answer (curl closes the request, and the server cancels the generation),
// at the prompt it ends the chat.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error_names.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "base/settings.h"
#include "base/text.h"
#include "compat/ollama_json.h"
#include "entry/cli.h"
#include "hub/curl_process.h"

namespace cli {

namespace {

using curl_process::StreamUse;

constexpr int kHealthProbes = 1800;
constexpr auto kProbeInterval = std::chrono::milliseconds(500);
constexpr std::size_t kInputLine = 16'384;
constexpr std::size_t kReplyLine = 65'536;
// How the server's refusal of a prompt longer than the context begins.
constexpr std::string_view kContextOverflow = "Prompt exceeds maximum context length";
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

// Reads a descriptor one line at a time while watching for interrupts.
class LineReader {
public:
    LineReader(int fd, std::size_t limit, int interrupts) : fd_(fd), limit_(limit), interrupts_(interrupts) {}

    // The next line without its '\n' (the rest at the end of input); none at
    // the end of input with nothing left, on a read error, for a line longer
    // than the limit, or on an interrupt.
    std::optional<std::string> next() {
        for (;;) {
            if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return line;
            }
            if (pending_.size() > limit_ || !waitForInput()) return std::nullopt;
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
    bool interrupted() const { return interrupted_; }

private:
    // Waits until the descriptor can be read; false when an interrupt came first.
    bool waitForInput() {
        pollfd fds[2] = {{interrupts_, POLLIN, 0}, {fd_, POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR) return true;  // the read reports it
        }
        if (fds[0].revents == 0) return true;
        char byte = 0;
        (void)!::read(interrupts_, &byte, 1);
        interrupted_ = true;
        return false;
    }

    int fd_;
    std::size_t limit_;
    int interrupts_;
    bool interrupted_ = false;
    std::string pending_;
};

// Model output for the terminal: its control characters escaped as the log
// escapes them, so that no answer can move the cursor, clear the screen or
// retitle the window; line feeds and tabs stay as they are.
std::string terminalText(std::string_view text) {
    std::string shown;
    for (;;) {
        const auto layout = text.find_first_of("\n\t");
        shown += fmt::format("{}", base::logging::escaped(text.substr(0, layout)));
        if (layout == std::string_view::npos) return shown;
        shown += text[layout];
        text.remove_prefix(layout + 1);
    }
}

std::int64_t countField(const nlohmann::json& object, const char* key) {
    const auto value = object.find(key);
    if (value == object.end() || !value->is_number_integer()) return 0;
    if (value->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(value->get<std::uint64_t>(), INT64_MAX));
    return std::max<std::int64_t>(0, value->get<std::int64_t>());
}

// Streams one answer from curl's output to `out` until it ends or an
// interrupt stops it; returns the reply text so far. With `can_shorten`, a
// refusal of the prompt as longer than the context is not shown but returned
// as ContextFull, for the caller to send less.
base::Result<std::string> streamAnswer(LineReader& lines, bool can_shorten, std::ostream& out) {
    std::string reply;
    while (const auto line = lines.next()) {
        if (line->empty()) continue;
        const nlohmann::json object = nlohmann::json::parse(*line, nullptr, false);
        if (object.is_discarded() || !object.is_object()) continue;
        if (const auto error = object.find("error"); error != object.end() && error->is_string()) {
            const std::string& text = error->get_ref<const std::string&>();
            if (can_shorten && reply.empty() && text.starts_with(kContextOverflow)) return base::fail(base::errors::kContextFull);
            out << fmt::format("[server error: {}]", base::logging::escaped(text)) << std::flush;
            break;
        }
        std::string piece;
        if (const auto message = object.find("message"); message != object.end() && message->is_object()) {
            if (const auto content = message->find("content"); content != message->end() && content->is_string()) {
                piece = content->get<std::string>();
            }
        }
        out << terminalText(piece) << std::flush;
        if (!out) return base::fail(base::errors::kWriteFailed);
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

// One turn: sends the whole history, streams the answer. An interrupt stops
// curl, which closes the request; the answer is what came before it. The
// error is the turn's own failure (or ContextFull, see streamAnswer); the chat
// goes on after it.
base::Result<std::string> chatTurn(const std::string& url, const std::vector<Message>& history, bool can_shorten,
                                   const ChatTerminal& terminal) {
    curl_process::CurlCommand command{{"curl", "-sN", "-X", "POST", "-H", "Content-Type: application/json"}, {}};
    if (const auto& key = base::settings::get().api_key) curl_process::addBearerHeader(command, *key);
    command.args.insert(command.args.end(), {"--data-binary", "@-", url});
    // The terminal's Ctrl-C is the chat's to act on, not curl's.
    command.own_process_group = true;
    auto child = curl_process::spawnProcess(command, StreamUse::pipe, StreamUse::pipe, StreamUse::null);
    if (!child) return base::fail("CurlSpawnFailed");
    const bool sent = curl_process::writeAll(child->in, requestBody(history));
    ::close(std::exchange(child->in, -1));
    LineReader lines(child->out, kReplyLine, terminal.interrupts);
    base::Result<std::string> reply =
        sent ? streamAnswer(lines, can_shorten, terminal.out) : base::fail("BrokenPipe");
    if (!reply || lines.interrupted()) ::kill(child->pid, SIGTERM);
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
                                     const ChatTerminal& terminal) {
    for (;;) {
        auto reply = chatTurn(url, history, history.size() > 1, terminal);
        if (reply || reply.error().name != base::errors::kContextFull) return reply;
        dropOldestTurn(history);
        if (!std::exchange(told, true)) terminal.out << kDroppingNotice << std::flush;
    }
}

// Returns after the first answer of the server's health endpoint, or after
// the last probe (about 15 minutes).
void waitForServer(std::uint16_t port) {
    const std::string health_url = fmt::format("http://127.0.0.1:{}/health", port);
    for (int probe = 0; probe < kHealthProbes; ++probe) {
        if (hub_download::curlFetch(health_url)) return;
        std::this_thread::sleep_for(kProbeInterval);
    }
}

// The write end of the pipe that each Ctrl-C writes a byte to.
std::atomic<int> interrupt_pipe{-1};
std::atomic<bool> ended_by_interrupt{false};

void onInterrupt(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(interrupt_pipe.load(), &byte, 1);
    errno = saved;
}

// Makes Ctrl-C the chat's; returns the descriptor it can be read from, or -1
// when that fails (the server then keeps it, as its shutdown). Called once the
// server answers, which is after the server set its own handler.
int takeInterrupts() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    interrupt_pipe = fds[1];
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    return fds[0];
}

void* chatThread(void* block) {
    const std::unique_ptr<std::uint16_t> port(static_cast<std::uint16_t*>(block));
    waitForServer(*port);
    const ChatTerminal terminal{STDIN_FILENO, std::cout, takeInterrupts()};
    auto ended = chatLoop(*port, terminal);
    if (!ended) base::logging::warn("chat REPL exited: {}", ended.error().describe());
    if (ended == ChatEnd::interrupted) ended_by_interrupt = true;
    ::kill(::getpid(), SIGTERM);
    return nullptr;
}

}  // namespace

base::Result<ChatEnd> chatLoop(std::uint16_t port, const ChatTerminal& terminal) {
    const SigpipeBlocked sigpipe;
    std::ostream& out = terminal.out;
    const std::string chat_url = fmt::format("http://127.0.0.1:{}/api/chat", port);
    out << "\n>>> chat is live \u2014 /bye to exit\n" << std::flush;

    LineReader input(terminal.in, kInputLine, terminal.interrupts);
    std::vector<Message> history;
    bool told_dropping = false;
    for (;;) {
        out << ">>> " << std::flush;
        if (!out) return base::fail(base::errors::kWriteFailed);
        const auto read = input.next();
        if (input.interrupted()) {
            out << "\n" << std::flush;
            return ChatEnd::interrupted;
        }
        if (!read) return ChatEnd::left;
        const std::string_view line = base::trim(*read, " \t\r");
        if (line.empty()) continue;
        if (line == "/bye" || line == "/exit" || line == "/quit") return ChatEnd::left;
        history.push_back({"user", std::string(line)});
        auto reply = fittedTurn(chat_url, history, told_dropping, terminal);
        if (!reply) {
            out << "\n[error: " << reply.error().describe() << "]\n" << std::flush;
            if (!out) return base::fail(base::errors::kWriteFailed);
            continue;
        }
        history.push_back({"assistant", std::move(*reply)});
        out << "\n" << std::flush;
    }
}

base::Result<void> startChatThread(std::uint16_t port) {
    constexpr std::size_t kStack = 16u << 20, kGuard = 16u << 10;
    auto* block = new (std::nothrow) std::uint16_t(port);
    if (block == nullptr) return base::fail(base::errors::kOutOfMemory);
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

bool chatEndedByInterrupt() { return ended_by_interrupt; }

}  // namespace cli
