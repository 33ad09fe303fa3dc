// The log lines of the real server binary, produced by their real
// conditions: the load lines of a model folder and a GGUF file, the
// once-per-process kernel lines under concurrent requests, and a scripted
// exchange whose debug log is compared line by line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/dense_model.h"
#include "fixtures/moe_model.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_llama_gguf.h"
#include "process_support.h"

namespace log_lines_test {

using namespace entry_test;

// Splits at each newline and leaves the newline out. A final newline adds no empty last line,
// while a blank line in the middle is kept as "": "a\n\nb\n" gives "a", "", "b", and empty text
// gives no lines. expectExactly relies on this to see the blank line before the shutdown message.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // Steps over the newline. When the last line has none, `end` is text.size(), so `start`
        // lands one past it and the loop ends.
        start = end + 1;
    }
    return lines;
}

// A line pattern: the text as it stands, except {n} (a whole number), {f} (a
// number with decimals), {*} (any text), and {{ and }} for braces.
struct Piece {
    // `text` below is filled for Kind::text alone; the other kinds carry an empty string and are
    // matched by their kind.
    enum class Kind { text, number, decimal, any } kind;
    std::string text;
};

// Reads the pattern from left to right into pieces for matchFrom. "n={n} tg={n}" becomes text
// "n=", number, text " tg=", number. A brace that starts none of the known forms stands for
// itself.
std::vector<Piece> piecesOf(const std::string& pattern) {
    std::vector<Piece> pieces;
    auto literal = [&](char c) {
        // Neighbouring characters join one text piece; a new one begins at the start of the
        // pattern or after a placeholder.
        if (pieces.empty() || pieces.back().kind != Piece::Kind::text) pieces.push_back({Piece::Kind::text, ""});
        pieces.back().text += c;
    };
    for (std::size_t i = 0; i < pattern.size();) {
        // The doubled braces are tested before the placeholders, so "{{n}}" gives the literal text
        // {n} and not a number. "{{{n}}}" gives a brace, a number and a brace. Near the end of the
        // pattern compare() takes just the characters left, so a short tail fails to match instead
        // of reading past the end.
        if (pattern.compare(i, 2, "{{") == 0 || pattern.compare(i, 2, "}}") == 0) {
            literal(pattern[i]);
            i += 2;
        } else if (pattern.compare(i, 3, "{n}") == 0) {
            pieces.push_back({Piece::Kind::number, ""});
            i += 3;
        } else if (pattern.compare(i, 3, "{f}") == 0) {
            pieces.push_back({Piece::Kind::decimal, ""});
            i += 3;
        } else if (pattern.compare(i, 3, "{*}") == 0) {
            pieces.push_back({Piece::Kind::any, ""});
            i += 3;
        } else {
            literal(pattern[i++]);
        }
    }
    return pieces;
}

// Counts the ASCII digits in a row from `at`, without a sign or separators; 0 means there is no
// digit there or `at` is the end of the text.
std::size_t digitsAt(std::string_view text, std::size_t at) {
    std::size_t n = 0;
    while (at + n < text.size() && text[at + n] >= '0' && text[at + n] <= '9') ++n;
    return n;
}

// Matches pieces[k] and those after it against the whole of `line` by backtracking: a piece with
// several possible lengths tries each one and lets the recursion decide whether the rest fits.
// With no pieces left the line must be used up, so a pattern covers the full line and not just a
// prefix. An empty pattern therefore matches an empty line alone.
bool matchFrom(const std::vector<Piece>& pieces, std::size_t k, std::string_view line) {
    if (k == pieces.size()) return line.empty();
    const Piece& piece = pieces[k];
    // Goes on with the next piece after `used` characters of the line. The callers pass no more
    // than line.size(), which substr requires.
    auto rest = [&](std::size_t used) { return matchFrom(pieces, k + 1, line.substr(used)); };
    switch (piece.kind) {
        case Piece::Kind::text: return line.starts_with(piece.text) && rest(piece.text.size());
        case Piece::Kind::any:
            // Shortest first, starting from zero characters, so {*} can stand for nothing. The
            // bound includes line.size(), which lets a {*} at the end take the whole rest.
            for (std::size_t used = 0; used <= line.size(); ++used)
                if (rest(used)) return true;
            return false;
        case Piece::Kind::number:
            // Takes the longest run of digits first and gives digits back if the rest does not
            // fit. At least one digit is required, so "id={n}" does not match "id=".
            for (std::size_t used = digitsAt(line, 0); used > 0; --used)
                if (rest(used)) return true;
            return false;
        case Piece::Kind::decimal: {
            const std::size_t whole = digitsAt(line, 0);
            // The whole part is not shortened as it is for {n}, because the point must follow its
            // last digit. Digits are needed on both sides: "12.34" gives whole=2 and fraction=2,
            // so 5 characters are used, while "12", "12." and ".5" all fail.
            if (whole == 0 || whole >= line.size() || line[whole] != '.') return false;
            for (std::size_t fraction = digitsAt(line, whole + 1); fraction > 0; --fraction)
                if (rest(whole + 1 + fraction)) return true;
            return false;
        }
    }
    return false;
}

// The pattern is parsed anew on each call. The pieces are a temporary that lives until matchFrom
// has returned, so the references and views held during the recursion stay valid.
bool matches(const std::string& line, const std::string& pattern) { return matchFrom(piecesOf(pattern), 0, line); }

// Each pattern matches exactly one line of `text`, and the lines come in the order of the patterns.
void expectOnceInOrder(const std::string& text, const std::vector<std::string>& patterns) {
    const std::vector<std::string> lines = linesOf(text);
    std::size_t previous = 0;
    for (const std::string& pattern : patterns) {
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (matches(lines[i], pattern)) at.push_back(i);
        // An ASSERT leaves this function but not the test that called it. It also guards at[0]
        // below, which does not exist when nothing matched.
        ASSERT_EQ(at.size(), 1u) << pattern << "\n" << text;
        // Greater or equal, so two patterns may meet on the same line; a later pattern whose line
        // comes earlier fails.
        EXPECT_GE(at[0], previous) << pattern << " is out of order\n" << text;
        previous = at[0];
    }
}

// One step of an expected log: its lines once, or as a group repeated any number of times.
struct Expect {
    std::vector<std::string> lines;
    bool repeated = false;
};

Expect once(std::string line) { return {{std::move(line)}, false}; }
Expect anyTimes(std::vector<std::string> lines) { return {std::move(lines), true}; }

// `text` is exactly the expected lines, in order.
void expectExactly(const std::string& text, const std::vector<Expect>& expected) {
    const std::vector<std::string> lines = linesOf(text);
    std::size_t at = 0;
    auto groupAt = [&](const Expect& e) {
        // Checked first, so that a group reaching past the end of the log counts as no match and
        // lines[at + k] stays in range.
        if (at + e.lines.size() > lines.size()) return false;
        for (std::size_t k = 0; k < e.lines.size(); ++k)
            if (!matches(lines[at + k], e.lines[k])) return false;
        return true;
    };
    for (const Expect& e : expected) {
        // Zero repetitions are accepted. A repeated group needs at least one line, because an
        // empty one would match without moving `at` and the loop would not end.
        if (e.repeated) {
            while (groupAt(e)) at += e.lines.size();
            continue;
        }
        ASSERT_TRUE(groupAt(e)) << "line " << at << ": expected\n  " << e.lines[0] << "\ngot\n  "
                                << (at < lines.size() ? lines[at] : "(end)") << "\n\n" << text;
        at += e.lines.size();
    }
    // Without this check a log that goes on after the last expected step would pass.
    EXPECT_EQ(at, lines.size()) << "more lines than expected:\n" << text;
}

// One start of the binary. When `serves` is true the run waits until the port listens and must
// report that it did; otherwise the program is expected to end by itself after a prompt. An empty
// `lines` demands an empty stderr.
struct LoadRun {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool serves = true;
    std::vector<std::string> lines;  // in order, each once
};

TEST(LogLines, EachLoadLineOfAModelComesOnceInOrder) {
    fixtures::TempDir dir;
    fixtures::DenseModelSpec spec = fixtures::tinyLlamaSpec();
    // This extra token is what the "Added <pad> as stop token" lines below come from.
    spec.extra_special_tokens = {"<pad>"};
    const std::string folder = (dir / "tiny").string();
    fixtures::writeDenseModel(folder, spec);
    // Heads of 64 values, which a quantized KV cache's groups divide.
    const std::string whole = (dir / "whole").string();
    fixtures::writeDenseModel(whole, fixtures::tinyHeadDim64Model());
    const std::string gguf = (dir / "tiny.gguf").string();
    fixtures::writeTinyLlamaGguf(gguf);
    // One port serves all the server runs, which works because they run one after another.
    const std::string port = freePort();
    // Shared by the server runs. The debug level is needed for the full set of load lines, and the
    // log file is off because the lines are read from stderr. The limit given as 2GB comes back in
    // the registry line as "2.0 GB".
    const std::vector<std::string> serve = {"--serve",     "--host",     "127.0.0.1", "--port", port,
                                            "--log-file",  "off",        "--log-level", "debug",
                                            "--max-resident-mem", "2GB"};
    // Puts the model arguments in front of the shared ones. `head` is taken by value, so `serve`
    // stays unchanged for the next run.
    auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // The tables list what must appear, not all that may: the quantized run names a single line
    // and leaves the others unchecked. The folder and the GGUF file go through different engines,
    // so their lines differ, for example ctx-size=0 against ctx-size=8192 and the "[llama]" lines.
    const std::vector<LoadRun> runs = {
        {with({"--model", folder}, serve),
         {},
         true,
         {"[args] model: " + folder, "[args] serve: 127.0.0.1:" + port + ", ctx-size=0, pld=on, no-vision=false",
          "[args] kv-quant: off", "EOS token from tokenizer: <|im_end|> (id={n})", "Added <pad> as stop token (id={n})",
          "[registry] max_resident_models=3, max_resident_mem=2.0 GB", "[preflight] weights ~0.00 GB, available {f} GB",
          "Batch eval all weights: {n}ms", "[wired] mode=max declined (no gpu / empty live set)",
          "Warmup complete ({n} ms).", "Model ready (loaded on inference thread)."}},
        {with({"--model", whole, "--kv-quant", "8"}, serve), {}, true, {"[args] kv-quant: affine 8-bit (group=64)"}},
        {with({"--model", gguf}, serve),
         {},
         true,
         {"[gguf] engine: llama (arch=llama, keel-lora=false)", "[args] model: " + gguf,
          "[args] serve: 127.0.0.1:" + port + ", ctx-size=8192", "[registry] max_resident_models=3, max_resident_mem=2.0 GB",
          "[llama] opening engine: " + gguf, "[llama] engine ready (EOS={n}, n_vocab={n})",
          "Model ready (loaded on inference thread)."}},
        {{"--model", folder, "--prompt", "Hi", "--max-tokens", "1"},
         {},
         false,
         {"EOS token from tokenizer: <|im_end|> (id={n})", "Added <pad> as stop token (id={n})", "Loading weights...",
          "Batch eval all weights: {n}ms", "Model ready."}},
        // At warn level the info and debug lines of the load are gone.
        {{"--model", folder, "--prompt", "Hi", "--max-tokens", "1", "--log-level", "warn"}, {}, false, {}},
    };
    for (const LoadRun& r : runs) {
        // Without a server there is no port to wait for, so the one-shot runs pass no action at
        // all.
        Outcome run = runVantor(r.args, r.env, r.serves ? std::optional(untilListening(port)) : std::nullopt);
        EXPECT_EQ(run.status, 0) << run.err;
        if (r.serves) EXPECT_TRUE(run.listened) << run.err;
        expectOnceInOrder(run.err, r.lines);
        // expectOnceInOrder has nothing to check for an empty list, so the silence at warn level
        // is tested here.
        if (r.lines.empty()) EXPECT_EQ(run.err, "");
    }
}

// The fused kernels announce themselves the first time they run in the
// process, however many requests run them at once.
TEST(LogLines, OncePerProcessLinesComeOnceAfterSixteenConcurrentRequests) {
    fixtures::TempDir dir;
    // The folder names "dense" and "moe" under the model directory are the model names that the
    // requests use.
    fixtures::writeDenseModel(dir / "models" / "dense", fixtures::tinyLlamaSpec());
    fixtures::MoeModelSpec moe = fixtures::tinyQwen35MoeSpec();
    moe.head_dim = 128;      // the fused query/key norm and rotary kernel's width
    moe.first_k_dense = 1;   // a dense MLP runs the fused SwiGLU kernel
    fixtures::writeMoeModel(dir / "models" / "moe", moe);
    const std::string port = freePort();
    const auto number = static_cast<std::uint16_t>(std::stoi(port));
    // One slot for each client, allocated before the threads start. Each thread writes its own
    // element and the vector is not resized, so no lock is needed.
    std::vector<std::string> replies(16);
    Outcome run = runVantor(
        {"serve", "--model-dir", (dir / "models").string(), "--host", "127.0.0.1", "--port", port, "--log-file", "off",
         "--max-concurrent", "16"},
        {{"VANTOR_ADD_RMSNORM_FUSED", "1"}}, WhileServing{number, [&] {
            // Even indexes ask for the dense model and odd ones for the other, so each of the two
            // gets eight of the sixteen requests. --max-concurrent is 16 as well, to let them
            // overlap.
            std::vector<std::thread> clients;
            for (std::size_t i = 0; i < replies.size(); ++i)
                clients.emplace_back([&, i] {
                    // `i` is captured by value because the loop changes it while the threads run;
                    // `replies`, `number` and the rest are captured by reference.
                    const std::string model = i % 2 == 0 ? "dense" : "moe";
                    replies[i] = httpPostJson(number, "/v1/chat/completions",
                                              R"({"model":")" + model +
                                                  R"(","messages":[{"role":"user","content":"Hello"}],"max_tokens":4})");
                });
            // The joins must come before this callback returns: the threads refer to locals of the
            // test, and the replies are read afterwards.
            for (std::thread& t : clients) t.join();
        }});
    ASSERT_TRUE(run.listened) << run.err;
    for (const std::string& reply : replies) EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200")) << reply;
    // Three separate calls and not one list, because the kernels are reached by concurrent
    // requests and the order of their lines is not fixed. Each call still demands exactly one
    // matching line.
    expectOnceInOrder(run.err, {"[mlp] fused SwiGLU kernel engaged: n={n} tg={n}"});
    expectOnceInOrder(run.err, {"[layer] fused residual+RMSNorm kernel engaged: axis=64 tg=32"});
    expectOnceInOrder(run.err, {"[attn] fused QK-norm+RoPE engaged: hq=2 hk=1 rd=32 scaled=false"});
}

// Sends a streamed request and hangs up once the first token's chunk has arrived.
void leaveAfterTheFirstToken(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        (void)::write(fd, request.data(), request.size());
        // Collects all that has arrived, so a "data: " split over two reads is still found. The
        // loop ends at the second "data: ". While none has arrived the inner find gives npos, and
        // npos + 1 wraps to 0, so the outer search simply starts at the front. The end of the
        // stream or a read error ends the loop too.
        std::string got;
        char buffer[4096];
        // The role chunk, then the first content chunk.
        for (ssize_t n; got.find("data: ", got.find("data: ") + 1) == std::string::npos &&
                        (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
}

// A pattern of text that must stand as it is in a line pattern ({ and } doubled as {{ }}).
std::string literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '{') out += "{{";
        else if (c == '}') out += "}}";
        else out += c;
    }
    return out;
}

// One scripted exchange with a real server at `level`, with a log file: each
// dialect whole and streamed, the 400 answers, a 401 under --api-key, an
// unknown route and a known one with the wrong method, the load-model route,
// text with control characters and a client that leaves. Returns the file.
std::string scriptedExchange(const std::string& level, const std::string& longText) {
    fixtures::TempDir dir;
    fixtures::writeDenseModel(dir / "tiny", fixtures::tinyLlamaSpec());
    const auto logPath = dir / "vantor.log";
    const std::string port = freePort();
    const auto number = static_cast<std::uint16_t>(std::stoi(port));
    // A whole header line with its CRLF, ready to be placed among the request headers. Its key
    // must equal the one given to --api-key.
    const std::string key = "Authorization: Bearer k3y\r\n";
    // The members of a JSON object without the outer braces, so that a request can add
    // ,"stream":true before closing it.
    const std::string hello = R"("messages":[{"role":"user","content":"Hello"}],"max_tokens":2,"temperature":0)";
    auto post = [&](const std::string& target, const std::string& body) { httpPostJson(number, target, body, key); };
    Outcome run = runVantor(
        {"--model", (dir / "tiny").string(), "--serve", "--host", "127.0.0.1", "--port", port, "--log-level", level,
         "--log-file", logPath.string(), "--api-key", "k3y", "--prefix-cache-entries", "0"},
        {}, WhileServing{number, [&] {
            post("/v1/chat/completions", "{" + hello + "}");
            post("/v1/chat/completions", "{" + hello + R"(,"stream":true})");
            post("/v1/completions", R"({"prompt":"Hello","max_tokens":2,"temperature":0})");
            post("/v1/completions", R"({"prompt":"Hello","max_tokens":2,"temperature":0,"stream":true})");
            post("/v1/messages", "{" + hello + "}");
            post("/v1/messages", "{" + hello + R"(,"stream":true})");
            // Malformed or oversized bodies from here on: messages that are no array, a message
            // without content, a prompt over the context length, and a missing prompt.
            post("/v1/chat/completions", R"({"messages":"Hello"})");
            post("/v1/chat/completions", R"({"messages":[{"role":"user"}]})");
            post("/v1/chat/completions", R"({"messages":[{"role":"user","content":")" + longText + R"("}]})");
            post("/v1/completions", R"({"max_tokens":2})");
            post("/v1/completions", R"({"prompt":")" + longText + R"("})");
            post("/v1/messages", R"({"messages":[{"role":"user","content":")" + longText + R"("}],"max_tokens":2})");
            // Sent without the key, unlike the requests around it, to get the 401.
            httpGet(number, "/v1/models");
            httpGet(number, "/nope", key);
            httpGet(number, "/v1/chat/completions", key);
            post("/v1/load-model", R"({"model":"tiny"})");
            post("/v1/chat/completions",
                 "{\n" R"("messages":[{"role":"user","content":"one\ntwo\u001b[31m"}],"max_tokens":1,"temperature":0})");
            // 3000 tokens keep the generation going well after the client has left, and with the
            // 19 tokens of the prompt they still fit the context of 4096.
            const std::string away = R"({"messages":[{"role":"user","content":"Hello"}],"max_tokens":3000,"temperature":0,"stream":true})";
            leaveAfterTheFirstToken(number, "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\n" + key +
                                                "Content-Length: " + std::to_string(away.size()) + "\r\n\r\n" + away);
            // The last request follows the end of the departed stream: its line first (at debug
            // level, where there is one), then its slot, which one request at a time waits for.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (level == "debug" && fixtures::readFile(logPath).find("[client_disconnect]") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"Hello"}],"max_tokens":1,"temperature":0})");
        }});
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(run.listened) << run.err;
    // The file is read before `dir` goes out of scope and while its path is still valid.
    return fixtures::readFile(logPath);
}

TEST(LogLines, ScriptedExchangeAtDebugAndWarnLevels) {
    std::string longText;
    // 6 characters 5000 times make 30000 bytes, the user=30000b of the summary below. The log
    // counts two tokens for each repetition, 10000 in all, which is far over the context of 4096.
    for (int i = 0; i < 5000; ++i) longText += "Hello ";
    const std::string log = scriptedExchange("debug", longText);
    // The comparison begins at the first request, so the load lines before it are not part of this
    // test.
    const auto first = log.find("[http] -> ");
    ASSERT_NE(first, std::string::npos) << log;

    // The whole expected log, built up in the order of the script. The helpers below append to it
    // by reference, so the order of their calls is the order of the lines.
    std::vector<Expect> want;
    auto add = [&](std::initializer_list<std::string> lines) {
        for (const std::string& line : lines) want.push_back(once(line));
    };
    // A request's own lines: the request log and its body.
    auto request = [&](const std::string& method, const std::string& target, const std::string& body) {
        add({"[http] -> " + method + " " + target + " body=" + std::to_string(body.size()) + "b"});
        if (!body.empty()) add({"[http] request body (" + std::to_string(body.size()) + "b):", literal(body)});
    };
    auto post = [&](const std::string& target, const std::string& body) { request("POST", target, body); };
    // `body` is a pattern, so callers pass its fixed parts through literal(). The sizes are left
    // as {n} because many replies hold ids and times whose length may vary.
    auto response = [&](const std::string& status, const std::string& body) {
        add({"[http] <- " + status + " application/json body={n}b", "[http] response body ({n}b):", body});
    };
    auto sse = [&](const std::string& data) { add({"[http] sse data ({n}b):", data}); };
    // Named events write one more line than the plain chunks of sse(): the event's name and size,
    // then the data.
    auto event = [&](const std::string& name, const std::string& data) {
        add({"[http] <- sse event=" + name + " data={n}b", "[http] sse data ({n}b):", data});
    };
    const std::string hello = R"("messages":[{"role":"user","content":"Hello"}],"max_tokens":2,"temperature":0)";
    // Stops in the middle of the JSON, right after "delta":, so each use adds its own delta and
    // finish reason. The id and the creation time differ between runs and are matched as numbers.
    const std::string chunk = literal(R"({"id":"chatcmpl-)") + "{n}" + literal(R"(","object":"chat.completion.chunk","created":)") +
                              "{n}" + literal(R"(,"model":"llama","system_fingerprint":"vantor","choices":[{"index":0,"delta":)");
    const std::string cmpl = literal(R"({"id":"cmpl-)") + "{n}" + literal(R"(","object":"text_completion.chunk","created":)") +
                             "{n}" + literal(R"(,"model":"llama","system_fingerprint":"vantor","choices":[{"index":0,"text":)");
    const std::string gate = "  spec-gate: ngram-score=0.000 (threshold=0.010)";
    const std::string gated = "  pld=disabled (ngram-score=0.000 < gate threshold 0.010)";
    const std::string permitted = "  pld=enabled (draft_len=5, key_len=3)";
    // `sizes` carries the user=…b part, the byte length of the message after JSON parsing: 5 for
    // Hello, and 12 for the text with control characters.
    auto chatSummary = [&](const std::string& settings, const std::string& sizes) {
        // The summary ends with a blank.
        return "POST /v1/chat/completions (1 msgs, " + settings + ", thinking=false, sys=0b, " + sizes +
               ", tools=0b, tool_msgs=0) ";
    };
    const std::string plain = "max_tokens=2, temp=0.00, top_p=1.00, top_k=0";

    // Chat, whole and streamed.
    post("/v1/chat/completions", "{" + hello + "}");
    // The "chars -> tokens" line is expected the first time a chat prompt occurs. The later Hello
    // requests, streamed or not, go without it. The prompt has 50 characters more than the
    // message: 5 + 50 = 55 here, 12 + 50 = 62 and 30000 + 50 = 30050 further down.
    add({permitted, chatSummary(plain + ", stream=false", "user=5b"), "  > \"Hello\"", "  prompt: 55 chars -> 19 tokens",
         "  prompt=19 tokens, max_gen=2, ctx=4096", gate, gated,
         "  <- 19+2 tokens ({n}ms) [prefill: {f} tok/s, decode: {f} tok/s] [length]"});
    response("200 OK", literal(R"({"id":"chatcmpl-)") + "{n}" + literal(R"(","object":"chat.completion",)") + "{*}");
    post("/v1/chat/completions", "{" + hello + R"(,"stream":true})");
    add({permitted, chatSummary(plain + ", stream=true", "user=5b"), "  > \"Hello\"", "  prompt=19 tokens, max_gen=2, ctx=4096",
         gate, gated, "[http] <- 200 OK text/event-stream (chat.completions)"});
    sse(chunk + literal(R"({"role":"assistant","content":""},"finish_reason":null}],"usage":null})"));
    // The number of content chunks is left open, so the test does not depend on how the generated
    // text is divided into chunks. The closing chunk has an empty delta and a finish reason, so
    // this group cannot take it.
    want.push_back(anyTimes({"[http] sse data ({n}b):", chunk + literal(R"({"content":)") + "{*}" +
                                                           literal(R"(},"finish_reason":null}],"usage":null})")}));
    sse(chunk + literal(R"({},"finish_reason":"length"}],"usage":null})"));
    sse("[DONE]");
    add({"  <- 19+2 tokens streamed [prefill: {f} tok/s, decode: {f} tok/s] [length]"});

    // Completions, whole and streamed.
    const std::string completion = R"({"prompt":"Hello","max_tokens":2,"temperature":0)";
    post("/v1/completions", completion + "}");
    // A completion has no chat template around its prompt: Hello is 1 token here against 19 in the
    // chat requests.
    add({"POST /v1/completions (" + plain + ", stream=false) ", "  > \"Hello\"", gate, gated,
         "  <- 1+2 tokens ({n}ms) [prefill: {f} tok/s, decode: {f} tok/s] [length]"});
    response("200 OK", literal(R"({"id":"cmpl-)") + "{n}" + literal(R"(","object":"text_completion",)") + "{*}");
    post("/v1/completions", completion + R"(,"stream":true})");
    add({"POST /v1/completions (" + plain + ", stream=true) ", "  > \"Hello\"", gate, gated,
         "[http] <- 200 OK text/event-stream (completions)"});
    want.push_back(anyTimes({"[http] sse data ({n}b):", cmpl + "{*}" + literal(R"(,"logprobs":null,"finish_reason":null}]})")}));
    sse(cmpl + literal(R"("","logprobs":null,"finish_reason":"length"}]})"));
    sse("[DONE]");
    // Here the time and the finish reason stand before the speeds, unlike in the streamed chat
    // line above, which has no time.
    add({"  <- 1+2 tokens streamed ({n}ms) [length] [prefill: {f} tok/s, decode: {f} tok/s]"});

    // Messages, whole and streamed: the gate writes only its verdict, before the budget line.
    auto messagesSummary = [&](const std::string& settings) {
        // Unlike the chat summary this one has no sys or user sizes and no blank at its end.
        return "POST /v1/messages (1 msgs, " + settings + ", thinking=false, tools=0b, tool_msgs=0)";
    };
    post("/v1/messages", "{" + hello + "}");
    add({messagesSummary(plain + ", stream=false"), "  > \"Hello\"", gated, "  prompt=19 tokens, max_gen=2, ctx=4096",
         "  <- 19+2 tokens ({n}ms) [prefill: {f} tok/s, decode: {f} tok/s] [max_tokens]"});
    response("200 OK", literal(R"({"id":"msg_)") + "{*}");
    post("/v1/messages", "{" + hello + R"(,"stream":true})");
    add({messagesSummary(plain + ", stream=true"), "  > \"Hello\"", gated, "  prompt=19 tokens, max_gen=2, ctx=4096",
         "[http] <- 200 OK text/event-stream (anthropic.messages)"});
    event("message_start", literal(R"({"type":"message_start","message":{"id":"msg_)") + "{*}");
    event("ping", literal(R"({"type":"ping"})"));
    event("content_block_start", literal(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
    // Three lines make up one repetition, so each delta must bring its event line, its size line
    // and its data together.
    want.push_back(anyTimes({"[http] <- sse event=content_block_delta data={n}b", "[http] sse data ({n}b):",
                             literal(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)") +
                                 "{*}"}));
    event("content_block_stop", literal(R"({"type":"content_block_stop","index":0})"));
    event("message_delta", literal(R"({"type":"message_delta","delta":{"stop_reason":"max_tokens",)") + "{*}");
    event("message_stop", literal(R"({"type":"message_stop"})"));
    add({"  <- 19+2 tokens streamed [prefill: {f} tok/s, decode: {f} tok/s] [max_tokens]"});

    // The 400 answers.
    auto refused = [&](const std::string& target, const std::string& body, std::vector<std::string> lines,
                       const std::string& status, const std::string& answer) {
        post(target, body);
        for (const std::string& line : lines) add({line});
        add({"[http] <- " + status + " application/json body=" + std::to_string(answer.size()) + "b",
             "[http] response body (" + std::to_string(answer.size()) + "b):", literal(answer)});
    };
    refused("/v1/chat/completions", R"({"messages":"Hello"})",
            {"POST /v1/chat/completions -> 400 (messages is not an array)"}, "400 Bad Request",
            R"({"error":{"message":"'messages' must be an array","type":"invalid_request_error","param":null,"code":400}})");
    refused("/v1/chat/completions", R"({"messages":[{"role":"user"}]})",
            {"POST /v1/chat/completions -> 400 (no valid messages)"}, "400 Bad Request",
            R"({"error":{"message":"No valid messages found in request","type":"invalid_request_error","param":null,"code":400}})");
    // Long messages are shown by their first 80 characters and "...". Here that is 13 repetitions
    // of "Hello " (78 characters) and "He".
    const std::string head = "  > \"" + longText.substr(0, 80) + "...\"";
    // The settings as logged for a request that gives neither max_tokens nor a temperature.
    const std::string unbounded = "max_tokens=1073741823, temp=1.00, top_p=1.00, top_k=0";
    // The file copy of a request body longer than its line cap ends with the marker.
    auto longRequest = [&](const std::string& target, const std::string& body) {
        // The size lines still give the full length of the body, although its text is cut. The
        // pattern fixes the first 40 characters and the marker at the end; the escaped bytes are
        // the UTF-8 ellipsis that begins the marker.
        add({"[http] -> POST " + target + " body=" + std::to_string(body.size()) + "b",
             "[http] request body (" + std::to_string(body.size()) + "b):",
             literal(body.substr(0, 40)) + "{*}\xE2\x80\xA6[vantor: log line truncated]"});
    };
    auto overflow = [](const std::string& route, std::size_t tokens) {
        return route + " -> 400 (prompt " + std::to_string(tokens) + " tokens exceeds ctx_size 4096)";
    };
    auto tooLong = [](std::size_t tokens) {
        return "Prompt exceeds maximum context length: " + std::to_string(tokens) + " tokens requested, 4096 available";
    };
    longRequest("/v1/chat/completions", R"({"messages":[{"role":"user","content":")" + longText + R"("}]})");
    // 10018 tokens are the 10000 of the text and the 18 that the chat template adds, the same 18
    // that make 19 of a Hello. The request ends here: no budget line, no gate and no generation
    // follow.
    add({permitted, chatSummary(unbounded + ", stream=false", "user=30000b"), head,
         "  prompt: 30050 chars -> 10018 tokens", overflow("POST /v1/chat/completions", 10018)});
    response("400 Bad Request", literal(R"({"error":{"message":")" + tooLong(10018) +
                                        R"(","type":"invalid_request_error","param":null,"code":400}})"));
    refused("/v1/completions", R"({"max_tokens":2})", {"POST /v1/completions -> 400 (missing prompt)"},
            "400 Bad Request",
            R"({"error":{"message":"'prompt' is a required field","type":"invalid_request_error","param":null,"code":400}})");
    longRequest("/v1/completions", R"({"prompt":")" + longText + R"("})");
    add({"POST /v1/completions (" + unbounded + ", stream=false) ", head, overflow("POST /v1/completions", 10000)});
    response("400 Bad Request", literal(R"({"error":{"message":")" + tooLong(10000) +
                                        R"(","type":"invalid_request_error","param":null,"code":400}})"));
    longRequest("/v1/messages", R"({"messages":[{"role":"user","content":")" + longText + R"("}],"max_tokens":2})");
    add({messagesSummary("max_tokens=2, temp=1.00, top_p=1.00, top_k=0, stream=false"), head,
         overflow("POST /v1/messages", 10018)});
    // Written out instead of using response(), because this route logs the status as "400 Error"
    // and its JSON has another shape.
    add({"[http] <- 400 Error application/json body={n}b", "[http] response body ({n}b):",
         literal(R"({"type":"error","error":{"type":"invalid_request_error","message":")" + tooLong(10018) + "\"}}")});

    // The API-key gate answers before the request is read.
    add({"GET /v1/models -> 401 (missing/invalid API key)"});
    response("401 Unauthorized", literal(R"({"error":{"message":"missing or invalid API key","type":"authentication_error"}})"));
    // An unknown route has no line of its own; a known one with the wrong method has.
    request("GET", "/nope", "");
    response("404 Not Found", literal(R"({"error":{"message":"Unknown endpoint","type":"not_found","param":null,"code":404}})"));
    request("GET", "/v1/chat/completions", "");
    add({"GET /v1/chat/completions -> 404"});
    response("404 Not Found", literal(R"({"error":{"message":"The requested endpoint does not exist","type":"not_found","param":null,"code":null}})"));
    post("/v1/load-model", R"({"model":"tiny"})");
    add({"POST /v1/load-model -> 200"});
    response("200 OK", literal(R"({"model":{"id":"tiny","object":"model","loaded":true,"state":"ready",)") + "{*}");

    // Control characters of the request are escaped: each call stays one line.
    add({"[http] -> POST /v1/chat/completions body=93b", "[http] request body (93b):",
         literal(R"({\n"messages":[{"role":"user","content":"one\ntwo\u001b[31m"}],"max_tokens":1,"temperature":0})"),
         permitted, chatSummary("max_tokens=1, temp=0.00, top_p=1.00, top_k=0, stream=false", "user=12b"),
         literal(R"(  > "one\ntwo\x1b[31m")"), "  prompt: 62 chars -> 29 tokens", "  prompt=29 tokens, max_gen=1, ctx=4096",
         gate, gated, "  <- 29+1 tokens ({n}ms) [prefill: {f} tok/s, decode: {f} tok/s] [length]"});
    response("200 OK", literal(R"({"id":"chatcmpl-)") + "{*}");

    // A client that leaves after the first token.
    post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"Hello"}],"max_tokens":3000,"temperature":0,"stream":true})");
    add({permitted, chatSummary("max_tokens=3000, temp=0.00, top_p=1.00, top_k=0, stream=true", "user=5b"), "  > \"Hello\"",
         "  prompt=19 tokens, max_gen=3000, ctx=4096", gate, gated, "[http] <- 200 OK text/event-stream (chat.completions)"});
    sse(chunk + literal(R"({"role":"assistant","content":""},"finish_reason":null}],"usage":null})"));
    want.push_back(anyTimes({"[http] sse data ({n}b):", chunk + literal(R"({"content":)") + "{*}" +
                                                           literal(R"(},"finish_reason":null}],"usage":null})")}));
    // How many tokens were generated before the server noticed the closed connection depends on
    // timing, so the count is open. There is no closing chunk and no [DONE] before this line.
    add({"  <- 19+{n} tokens streamed [prefill: {f} tok/s, decode: {f} tok/s] [client_disconnect]"});
    post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"Hello"}],"max_tokens":1,"temperature":0})");
    add({permitted, chatSummary("max_tokens=1, temp=0.00, top_p=1.00, top_k=0, stream=false", "user=5b"), "  > \"Hello\"",
         "  prompt=19 tokens, max_gen=1, ctx=4096", gate, gated,
         "  <- 19+1 tokens ({n}ms) [prefill: {f} tok/s, decode: {f} tok/s] [length]"});
    response("200 OK", literal(R"({"id":"chatcmpl-)") + "{*}");
    // The empty pattern matches the blank line in front of the shutdown message and nothing else.
    add({"", "Shutting down gracefully..."});

    // The inference thread writes its speculative-mode line when a slot
    // starts, at a moment the connection's own lines do not fix: one for each
    // generating request (each ends with its "  <- … tokens" line), taken out
    // before the rest is compared.
    std::string connectionLines;
    std::size_t slotLines = 0;
    for (const std::string& line : linesOf(log.substr(first))) {
        // The prefix stops at "pld=", so the line counts whatever value follows. The other lines
        // get back the newline that linesOf removed, ready to be split again by expectExactly.
        if (line.starts_with("[spec-wiring] mtp=false dflash=false drafter=false pld=")) ++slotLines;
        else connectionLines += line + "\n";
    }
    // Counts the summary lines of finished generations. The two leading blanks keep the "[http] <-
    // " lines out, and " tokens " keeps to summaries. The script gives nine: two for each of the
    // three dialects, then the control characters, the departed client and the last request. The
    // refused prompts generate nothing and have none.
    const auto generations = std::count_if(want.begin(), want.end(), [](const Expect& e) {
        return e.lines[0].starts_with("  <- ") && e.lines[0].find(" tokens ") != std::string::npos;
    });
    EXPECT_EQ(slotLines, static_cast<std::size_t>(generations)) << log;
    expectExactly(connectionLines, want);

    // At warn level only the warnings and errors of the same exchange remain.
    expectExactly(scriptedExchange("warn", longText),
                  {once("POST /v1/chat/completions -> 400 (messages is not an array)"),
                   once("POST /v1/chat/completions -> 400 (no valid messages)"),
                   once("POST /v1/chat/completions -> 400 (prompt 10018 tokens exceeds ctx_size 4096)"),
                   once("POST /v1/completions -> 400 (missing prompt)"),
                   once("POST /v1/completions -> 400 (prompt 10000 tokens exceeds ctx_size 4096)"),
                   once("POST /v1/messages -> 400 (prompt 10018 tokens exceeds ctx_size 4096)"),
                   once("GET /v1/chat/completions -> 404")});
}

}  // namespace log_lines_test
