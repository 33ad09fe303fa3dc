#include "api/completions.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/chat_generation.h"
#include "api/chat_objects.h"
#include "api/reply_text.h"
#include "api/request_diagnostics.h"
#include "api/sse_events.h"
#include "api/streaming_token_source.h"
#include "api/sse_framing.h"
#include "api/request_options.h"
#include "api/text_handlers.h"
#include "base/error_names.h"
#include "base/logger.h"
#include "http/server_response.h"

namespace api {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kRoute = "POST /v1/completions";

std::uint64_t wallMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}


CompletionParse refusal(std::string message, std::string reason) {
    CompletionParse p;
    p.error = BadRequest{std::move(message), std::move(reason)};
    return p;
}

bool positiveInteger(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() > 0;
    return v.is_number_integer() && v.get<std::int64_t>() > 0;
}

// "max_tokens" when present (a positive integer, else the default); otherwise "max_completion_tokens" alike.
std::uint32_t readBudget(const Json& body) {
    for (const char* key : {"max_tokens", "max_completion_tokens"}) {
        auto it = body.find(key);
        if (it == body.end()) continue;
        if (!positiveInteger(*it)) return kUnlimitedTokens;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), UINT32_MAX));
    }
    return kUnlimitedTokens;
}

bool acceptableN(const Json& body) {
    auto it = body.find("n");
    if (it == body.end() || it->is_null()) return true;
    if (it->is_number_integer()) return it->get<std::int64_t>() == 1 && !(it->is_number_unsigned() && it->get<std::uint64_t>() != 1);
    if (it->is_number_float()) return it->get<double>() == 1.0;
    return false;
}

float readRepeatPenalty(const Json& body) {
    auto it = body.find("repeat_penalty");
    if (it == body.end()) return 1.0f;
    if (it->is_number()) return it->get<float>();
    auto freq = body.find("frequency_penalty");
    if (freq != body.end() && freq->is_number()) return 1.0f + freq->get<float>();
    return 1.0f;
}

std::string finishValue(const std::string& reason, const std::string& detail) {
    std::string out = "\"" + reason + "\"";
    if (reason == "length" && detail == "repetition_loop") out += R"(,"finish_details":{"type":"repetition_loop"})";
    return out;
}

std::string usageJson(std::uint32_t prompt, std::uint32_t generated) {
    return fmt::format(R"({{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{}}})", prompt, generated,
                       prompt + generated);
}

struct Prepared {
    CompletionRequest request;
    std::vector<std::uint32_t> prompt;
    std::uint32_t timeoutSeconds = 300;
    bool promptLookup = false;  // after the repetition gate
    std::uint32_t pldDraftLen = 5;
    std::uint32_t pldKeyLen = 3;
};

scheduler::SubmitRequest submitRequestOf(const Prepared& p) {
    const CompletionRequest& r = p.request;
    scheduler::SubmitRequest s;
    s.promptTokens = p.prompt;
    s.sampling = samplingOf(r);
    s.maxTokens = r.maxTokens;
    s.stallTimeoutNs = std::uint64_t(p.timeoutSeconds) * 1'000'000'000ULL;
    s.topLogprobs = r.logprobs;
    // Speculative decoding is never used while log-probabilities are collected.
    s.promptLookupOn = r.logprobs == 0 && p.promptLookup;
    s.pldDraftLen = p.pldDraftLen;
    s.pldKeyLen = p.pldKeyLen;
    return s;
}

// The log-probabilities of a stream, rendered as chunks go out: a token's
// entry is sent with the first chunk after both the token and its entry arrived.
class StreamLogprobs {
public:
    StreamLogprobs(bool enabled, const TokenTextFn& tokenText) : enabled_(enabled), tokenText_(tokenText) {}

    void note(std::uint32_t token) {
        if (enabled_) ids_.push_back(token);
    }

    // The pending entries as JSON, or "null".
    std::string take(TokenSource& source) {
        if (!enabled_) return "null";
        for (auto& e : source.takeLogprobs()) entries_.push_back(std::move(e));
        std::size_t ready = std::min(ids_.size(), entries_.size());
        if (ready <= emitted_) return "null";
        std::span<const std::uint32_t> ids(ids_.data() + emitted_, ready - emitted_);
        std::span<const scheduler::LogprobEntry> entries(entries_.data() + emitted_, ready - emitted_);
        emitted_ = ready;
        return formatCompletionsLogprobs(tokenText_, ids, entries, offset_);
    }

private:
    bool enabled_;
    const TokenTextFn& tokenText_;
    std::vector<std::uint32_t> ids_;
    std::vector<scheduler::LogprobEntry> entries_;
    std::size_t emitted_ = 0;
    std::uint64_t offset_ = 0;
};

class CompletionStream {
public:
    CompletionStream(server::Conn& conn, ChatEngine& engine, const Prepared& p, TokenSource& source)
        : conn_(conn),
          p_(p),
          source_(source),
          tokenText_([&engine](std::uint32_t t) { return engine.tokenText(t); }),
          text_(p.request.stop),
          logprobs_(p.request.logprobs > 0, tokenText_) {}

    base::Result<void> run() {
        id_ = wallMs();
        created_ = static_cast<long long>(std::time(nullptr));
        std::int64_t started = server::monotonicMs();
        auto result = stream();
        auto o = source_.outcome();
        std::string reason = gone_ ? "client_disconnect" : stopHit_ ? "stop" : o.finishReason;
        auto prompt = static_cast<std::uint32_t>(p_.prompt.size());
        base::logging::info("  <- {}+{} tokens streamed ({}ms) [{}] [{}]", prompt, o.generatedCount, server::monotonicMs() - started,
                      reason, formatPerfBracket(prompt, o.cachedTokens, o.generatedCount, o.prefillNs, o.decodeNs));
        return result;
    }

private:
    base::Result<void> stream() {
        if (auto r = conn_.writeAll(kStreamHead); !r) return r;
        logHttpStreamStart("completions");
        if (auto r = readTokens(); !r) {
            source_.cancel();
            return r;
        }
        if (gone_) return {};
        auto o = source_.outcome();
        std::string finish = stopHit_ ? finishValue("stop", "") : finishValue(o.finishReason, o.finishDetail);
        if (auto r = sendSSEData(conn_, chunk(R"("")", logprobs_.take(source_), finish)); !r) return r;
        if (p_.request.includeUsage) {
            std::string usage = fmt::format(
                R"({{"id":"cmpl-{}","object":"text_completion.chunk","created":{},"model":{},"system_fingerprint":"vantor","choices":[],"usage":{}}})",
                id_, created_, server::jsonEscape(p_.request.model),
                usageJson(static_cast<std::uint32_t>(p_.prompt.size()), o.generatedCount));
            if (auto r = sendSSEData(conn_, usage); !r) return r;
        }
        logHttpSseData("[DONE]");
        return conn_.writeAll(kStreamDone);
    }

    base::Result<void> readTokens() {
        while (true) {
            auto step = source_.next(std::chrono::milliseconds(conn_.keepAliveMs));
            using K = scheduler::WaitResult::Kind;
            if (step.kind == K::done) return {};
            if (step.kind == K::error) return base::fail("GenerationFailed");
            if (step.kind == K::idle) {
                if (peerClosed(conn_.fd())) {
                    base::logging::info("  [cancel] client disconnected while waiting for tokens — cancelling slot");
                    return disconnect();
                }
                if (!sendStreamKeepalive(conn_)) {
                    base::logging::info("  [cancel] keepalive write failed (client disconnected) — cancelling slot");
                    return disconnect();
                }
                continue;
            }
            if (peerClosed(conn_.fd())) return disconnect();
            logprobs_.note(step.token);
            std::string piece = text_.push(tokenText_(step.token));
            if (piece.empty()) continue;
            if (text_.appendAndFindStop(piece)) {
                stopHit_ = true;
                source_.cancel();  // nothing more of this generation will be sent
                return {};
            }
            auto sent = sendSSEData(conn_, chunk(jsonEscapeLossy(piece), logprobs_.take(source_), "null"));
            if (!sent) return sent;
        }
    }

    base::Result<void> disconnect() {
        source_.cancel();
        gone_ = true;
        return {};
    }

    std::string chunk(std::string_view textJson, std::string_view logprobs, std::string_view finish) const {
        return fmt::format(
            R"({{"id":"cmpl-{}","object":"text_completion.chunk","created":{},"model":{},"system_fingerprint":"vantor","choices":[{{"index":0,"text":{},"logprobs":{},"finish_reason":{}}}]}})",
            id_, created_, server::jsonEscape(p_.request.model), textJson, logprobs, finish);
    }

    server::Conn& conn_;
    const Prepared& p_;
    TokenSource& source_;
    TokenTextFn tokenText_;
    ReplyText text_;
    StreamLogprobs logprobs_;
    std::uint64_t id_ = 0;
    long long created_ = 0;
    bool stopHit_ = false;
    bool gone_ = false;
};

// The earliest position of any stop string in the text.
std::optional<std::size_t> earliestStop(std::string_view text, const std::vector<std::string>& stops) {
    std::optional<std::size_t> at;
    for (const auto& s : stops) {
        if (s.empty()) continue;
        auto pos = text.find(s);
        if (pos != std::string_view::npos && (!at || pos < *at)) at = pos;
    }
    return at;
}

base::Result<void> answerWhole(server::Conn& conn, ChatEngine& engine, const Prepared& p, TokenSource& source) {
    std::int64_t started = server::monotonicMs();
    auto read = readWholeTokens(conn.fd(), source);
    if (read.end == WholeTokens::End::failed) {
        base::logging::err("  -> 500 (generation failed)");
        return server::sendErrorResponse(conn, "500 Internal Server Error", "server_error", "generation failed",
                                         500);
    }
    if (read.end == WholeTokens::End::clientGone) return {};
    const std::vector<std::uint32_t>& ids = read.ids;
    auto o = source.outcome();
    std::string text;
    for (std::uint32_t id : ids) text += engine.tokenText(id);
    // An unfinished character at the end is dropped, as the stream drops it.
    text.resize(text.size() - utf8TrailingIncomplete(text));
    std::string reason = o.finishReason;
    std::string detail = o.finishDetail;
    if (auto at = earliestStop(text, p.request.stop)) {
        text.resize(*at);
        reason = "stop";
        detail.clear();
    }
    auto prompt = static_cast<std::uint32_t>(p.prompt.size());
    base::logging::info("  <- {}+{} tokens ({}ms) [{}] [{}]", prompt, o.generatedCount, server::monotonicMs() - started, reason,
                  formatPerfBracket(prompt, o.cachedTokens, o.generatedCount, o.prefillNs, o.decodeNs));
    std::string logprobs = "null";
    if (p.request.logprobs > 0) {
        auto entries = source.takeLogprobs();
        std::uint64_t offset = 0;
        if (!entries.empty())
            logprobs = formatCompletionsLogprobs([&](std::uint32_t t) { return engine.tokenText(t); }, ids, entries,
                                                 offset);
    }
    std::string body = fmt::format(
        R"({{"id":"cmpl-{}","object":"text_completion","created":{},"model":{},"system_fingerprint":"vantor","choices":[{{"index":0,"text":{},"logprobs":{},"finish_reason":{}}}],"usage":{}}})",
        wallMs(), static_cast<long long>(std::time(nullptr)), server::jsonEscape(p.request.model),
        jsonEscapeLossy(text), logprobs, finishValue(reason, detail), usageJson(prompt, o.generatedCount));
    return server::sendResponse(conn, "200 OK", "application/json", body);
}

base::Result<void> badRequest(server::Conn& conn, const BadRequest& error) {
    base::logging::warn("{} -> 400 ({})", kRoute, error.reason);
    return server::sendErrorResponse(conn, "400 Bad Request", "invalid_request_error", error.message, 400);
}

}  // namespace

CompletionParse parseCompletionRequest(std::string_view text, const Defaults& defaults) {
    Json body = Json::parse(text, nullptr, false);
    if (body.is_discarded()) return refusal("Invalid JSON in request body", "invalid JSON");
    if (!body.is_object()) return refusal("Request body must be a JSON object", "body is not a JSON object");
    if (!acceptableN(body))
        return refusal(
            "'n' > 1 is not supported: this server returns a single choice per request; omit 'n' or set it to 1",
            "unsupported n");

    CompletionRequest r;
    if (auto lp = body.find("logprobs"); lp != body.end() && lp->is_number_integer())
        r.logprobs = lp->is_number_unsigned() ? static_cast<std::uint32_t>(std::min<std::uint64_t>(lp->get<std::uint64_t>(), 20))
                                              : static_cast<std::uint32_t>(std::clamp<std::int64_t>(lp->get<std::int64_t>(), 0, 20));
    auto prompt = body.find("prompt");
    if (prompt == body.end() || !prompt->is_string() || prompt->get_ref<const std::string&>().empty())
        return refusal("'prompt' is a required field", "missing prompt");
    r.prompt = prompt->get<std::string>();
    r.maxTokens = readBudget(body);
    r.stream = readBool(body, "stream").value_or(false);
    r.temperature = readTemperature(body, defaults);
    r.topP = readTopP(body, defaults);
    r.topK = readTopK(body, defaults);
    r.repeatPenalty = readRepeatPenalty(body);
    if (auto pp = body.find("presence_penalty"); pp != body.end() && pp->is_number())
        r.presencePenalty = std::clamp(pp->get<float>(), 0.0f, 2.0f);
    r.seed = readSeed(body);
    r.stop = readStrings(body, "stop");
    auto model = body.find("model");
    r.model = model != body.end() && model->is_string() ? model->get<std::string>() : defaults.modelType;
    if (auto so = body.find("stream_options"); so != body.end() && so->is_object())
        r.includeUsage = readBool(*so, "include_usage").value_or(false);
    r.enablePld = readBool(body, "enable_pld");

    CompletionParse p;
    p.request = std::move(r);
    return p;
}

std::string formatCompletionsLogprobs(const TokenTextFn& tokenText, std::span<const std::uint32_t> ids,
                                      std::span<const scheduler::LogprobEntry> entries, std::uint64_t& offset) {
    std::string tokens = "[", values = "[", tops = "[", offsets = "[";
    std::size_t n = std::min(ids.size(), entries.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i) {
            tokens += ',';
            values += ',';
            tops += ',';
            offsets += ',';
        }
        std::string text = tokenText(ids[i]);
        tokens += jsonEscapeLossy(text);
        values += fmt::format("{:.6f}", entries[i].logprob);
        tops += '{';
        for (std::size_t k = 0; k < entries[i].alternatives.size(); ++k) {
            const auto& alt = entries[i].alternatives[k];
            if (k) tops += ',';
            tops += jsonEscapeLossy(tokenText(alt.token)) + fmt::format(":{:.6f}", alt.logprob);
        }
        tops += '}';
        offsets += std::to_string(offset);
        offset += text.size();
    }
    return R"({"tokens":)" + tokens + R"(],"token_logprobs":)" + values + R"(],"top_logprobs":)" + tops +
           R"(],"text_offset":)" + offsets + "]}";
}

base::Result<void> handleCompletions(server::RequestContext& ctx, ChatEngine& engine, TextTokenizer& tokenizer) {
    auto parsed = parseCompletionRequest(ctx.request.body, requestDefaults(ctx));
    if (parsed.error) return badRequest(ctx.conn, *parsed.error);

    Prepared p;
    p.request = std::move(*parsed.request);
    p.timeoutSeconds = ctx.server.config.defaults.timeoutSeconds;
    p.pldDraftLen = ctx.server.config.defaults.pldDraftLen;
    p.pldKeyLen = ctx.server.config.defaults.pldKeyLen;
    const CompletionRequest& r = p.request;
    base::logging::info("{} (max_tokens={}, temp={:.2f}, top_p={:.2f}, top_k={}, stream={}) ", kRoute, r.maxTokens,
                  r.temperature, r.topP, r.topK, r.stream);
    base::logging::info("  > \"{}{}\"", std::string_view(r.prompt).substr(0, 80), r.prompt.size() > 80 ? "..." : "");

    auto prompt = tokenizer.tokenize(r.prompt);
    if (!prompt && prompt.error().name == base::errors::kPromptTooLong) {
        base::logging::warn("{} -> 400 ({})", kRoute, prompt.error().detail);
        return server::sendErrorResponse(ctx.conn, "400 Bad Request", "invalid_request_error", prompt.error().detail,
                                         400);
    }
    if (!prompt) return std::unexpected(prompt.error());
    p.prompt = std::move(*prompt);
    std::uint32_t contextSize = engine.contextSize();
    if (contextSize > 0 && p.prompt.size() > contextSize) {
        base::logging::warn("{} -> 400 (prompt {} tokens exceeds ctx_size {})", kRoute, p.prompt.size(), contextSize);
        return server::sendErrorResponse(ctx.conn, "400 Bad Request", "invalid_request_error",
                                         contextOverflowMessage(p.prompt.size(), contextSize), 400);
    }
    if (auto refusal = engine.checkAttentionMemory(p.prompt.size(), std::nullopt)) {
        base::logging::warn("{} -> 400 (attention memory)", kRoute);
        return server::sendErrorResponse(ctx.conn, "400 Bad Request", "invalid_request_error", *refusal, 400);
    }
    p.request.maxTokens = clampMaxTokens(r.maxTokens, p.prompt.size(), contextSize);
    p.promptLookup = gatePromptLookup(r.enablePld.value_or(ctx.server.config.defaults.pld), r.enablePld.has_value(),
                                      p.prompt);

    if (r.stream && r.logprobs == 0 && p.promptLookup)
        base::logging::info("  pld=enabled (streaming, draft_len={}, key_len={})", p.pldDraftLen, p.pldKeyLen);
    auto source = engine.submit(submitRequestOf(p));
    if (!source && source.error().name == base::errors::kShutdown) return server::sendShuttingDown(ctx.conn);
    if (!source) {
        base::logging::err("  -> 500 ({})", source.error().name);
        return server::sendErrorResponse(ctx.conn, "500 Internal Server Error", "server_error", source.error().name,
                                         500);
    }
    if (!r.stream) return answerWhole(ctx.conn, engine, p, **source);
    auto streamed = CompletionStream(ctx.conn, engine, p, **source).run();
    if (!streamed) base::logging::err("  -> streaming error: error.{}", streamed.error().name);
    return streamed;
}

}  // namespace api
