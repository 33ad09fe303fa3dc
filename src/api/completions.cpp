/*
 * Serves text completions: reads the JSON body into a request, plans the generation and answers
 * with a stream of SSE chunks or with one JSON object. handleCompletions drives this:
 * parseCompletionRequest checks and clamps the fields, planRequestOf carries them to the planner,
 * and a stream or whole writer is handed to the runner, which calls back into it. Both writers
 * reach the request, the plan and the token lookup through CompletionReply. The stream writer also
 * keeps an id, a creation time and a text offset between callbacks; open sets the first two before
 * a chunk is written.
 */
#include "api/completions.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/chat_generation.h"
#include "api/generation_preamble.h"
#include "api/generation_runner.h"
#include "api/chat_objects.h"
#include "api/request_diagnostics.h"
#include "api/sse_framing.h"
#include "api/request_options.h"
#include "api/text_handlers.h"
#include "base/error_names.h"
#include "base/json_read.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "http/server_response.h"

namespace api {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kRoute = "POST /v1/completions";

// Milliseconds since the Unix epoch by the system clock; the replies use it as the number in their
// cmpl- id.
std::uint64_t wallMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}


// Leaves request unset, so a caller must look at error before it reads the request.
CompletionParse refusal(std::string message, std::string reason) {
    CompletionParse p;
    p.error = BadRequest{std::move(message), std::move(reason)};
    return p;
}

// Unsigned values are tested in their own type, because a number above the signed 64-bit range
// would turn negative if read as signed. Floats such as 5.0 do not count as integers.
bool positiveInteger(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() > 0;
    return v.is_number_integer() && v.get<std::int64_t>() > 0;
}

// "max_tokens" when present (a positive integer, else the default); otherwise "max_completion_tokens" alike.
std::uint32_t readBudget(const Json& body) {
    for (const char* key : {"max_tokens", "max_completion_tokens"}) {
        auto it = body.find(key);
        if (it == body.end()) continue;
        // The first key present decides, even with an unusable value:
        // {"max_tokens":null,"max_completion_tokens":50} gives the default, not 50.
        if (!positiveInteger(*it)) return kUnlimitedTokens;
        // Limits before narrowing, so 5000000000 becomes 4294967295 instead of wrapping to a small
        // budget.
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), UINT32_MAX));
    }
    return kUnlimitedTokens;
}

// An absent or null n means one choice, and 1 and 1.0 are both accepted. Other numbers and other
// kinds, the string "1" included, are refused.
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

// Returns a JSON fragment to be placed right after "finish_reason":. For a repetition loop it runs
// on past the value, so finish_details becomes a sibling key of finish_reason. The reason is
// quoted but not escaped, so it must be a plain word.
std::string finishValue(const std::string& reason, const std::string& detail) {
    std::string out = "\"" + reason + "\"";
    if (reason == "length" && detail == "repetition_loop") out += R"(,"finish_details":{"type":"repetition_loop"})";
    return out;
}

// Doubled braces are literal braces to fmt. A prompt of 12 tokens with 30 generated gives a total
// of 42.
std::string usageJson(std::uint32_t prompt, std::uint32_t generated) {
    return fmt::format(R"({{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{}}})", prompt, generated,
                       prompt + generated);
}

// What both completions writers share: the request, the plan and the dialect's error answers.
class CompletionReply {
public:
    // The token lookup captures the engine by reference, so the engine must outlive the writer.
    CompletionReply(http::Conn& conn, ChatEngine& engine, const CompletionRequest& request, const GenerationPlan& plan)
        : conn_(conn), r_(request), plan_(plan), tokenText_([&engine](std::uint32_t t) { return engine.tokenText(t); }) {}

protected:
    base::Result<void> answerRefusal(const base::Error& error) { return answerOpenAiRefusal(conn_, error); }

    // The plan's prompt is a list of tokens, so its size is the prompt token count.
    std::string usage(const scheduler::SlotOutcome& o) const {
        return usageJson(static_cast<std::uint32_t>(plan_.prompt.size()), o.generatedCount);
    }

    // References, not copies: the connection, request and plan must live until the run ends.
    // handleCompletions keeps the writer, request and plan on its own stack during the run.
    http::Conn& conn_;
    const CompletionRequest& r_;
    const GenerationPlan& plan_;
    TokenTextFn tokenText_;
};

// The chunks of a streamed completion; a token's log-probabilities go out with
// the first chunk after both the token and its entry arrived.
class CompletionStreamWriter : public StreamWriter, CompletionReply {
public:
    using CompletionReply::CompletionReply;

    base::Result<void> refused(const base::Error& error) override { return answerRefusal(error); }

    // The id and creation time are fixed here once, because the chunks repeat them and a client
    // uses them to see that the chunks belong together. The stream head has to go out before the
    // first event.
    base::Result<void> open(LogprobPairing&) override {
        id_ = wallMs();
        created_ = static_cast<long long>(std::time(nullptr));
        if (auto r = conn_.streamBytes(kStreamHead); !r) return r;
        logHttpStreamStart("completions");
        return {};
    }

    base::Result<void> keepalive() override { return sendStreamKeepalive(conn_); }

    base::Result<void> text(std::string_view text, LogprobPairing& logprobs) override {
        // Collected before the branch below, since the answer decides which way the text is sent.
        std::string entries = logprobsOf(logprobs);
        // Text without log-probabilities is first offered to the connection as it is; when
        // streamText accepts it, no JSON chunk is built. Text with entries needs the full chunk to
        // carry them.
        if (entries == "null" && conn_.streamText({.content = text, .reasoning = {}})) return {};
        return sendSSEData(conn_, chunk(http::jsonEscape(text), entries, "null"));
    }

    // Sends the closing events in order: a chunk with empty text that carries the finish reason
    // and the remaining log-probabilities, the usage chunk if requested, then the end marker. A
    // failed write stops the sequence and is returned.
    base::Result<void> close(const GenerationEnd& end, LogprobPairing& logprobs) override {
        std::string finish = finishValue(end.reason, end.detail);
        if (auto r = sendSSEData(conn_, chunk(R"("")", logprobsOf(logprobs), finish)); !r) return r;
        if (r_.includeUsage) {
            // This chunk has an empty choices array, so a client that reads choices[0] must allow
            // for that.
            std::string usageChunk = fmt::format(
                R"({{"id":"cmpl-{}","object":"text_completion.chunk","created":{},"model":{},"system_fingerprint":"vantor","choices":[],"usage":{}}})",
                id_, created_, http::jsonEscape(r_.model), usage(end.outcome));
            if (auto r = sendSSEData(conn_, usageChunk); !r) return r;
        }
        logHttpSseData("[DONE]");
        return conn_.streamBytes(kStreamDone);
    }

    // The stream ends without an error event; the connection closes.
    base::Result<void> fail(const base::Error& error) override { return std::unexpected(error); }

    void logEnd(std::string_view reason, const EndFigures& f) const override {
        base::logging::info("  <- {}+{} tokens streamed ({}ms) [{}] [{}]", f.promptTokens, f.generatedTokens,
                            f.elapsedMs, reason, f.perf);
    }

private:
    // Gives the JSON text null when no complete pair is waiting. offset_ is passed by reference
    // and moves on, so offsets continue across chunks: after "Hel" and "lo" at 0 and 3, the next
    // token starts at 5.
    std::string logprobsOf(LogprobPairing& logprobs) {
        auto pairs = logprobs.take();
        if (!pairs) return "null";
        return formatCompletionsLogprobs(tokenText_, pairs->ids, pairs->entries, offset_);
    }

    // The three arguments are inserted unchanged and must already be valid JSON: text escaped and
    // quoted, logprobs an object or null, finish from finishValue or null while the stream goes
    // on.
    std::string chunk(std::string_view textJson, std::string_view logprobs, std::string_view finish) const {
        return fmt::format(
            R"({{"id":"cmpl-{}","object":"text_completion.chunk","created":{},"model":{},"system_fingerprint":"vantor","choices":[{{"index":0,"text":{},"logprobs":{},"finish_reason":{}}}]}})",
            id_, created_, http::jsonEscape(r_.model), textJson, logprobs, finish);
    }

    std::uint64_t id_ = 0;
    long long created_ = 0;
    // Bytes of token text covered by the log-probabilities sent so far; it stays at 0 when none
    // are sent.
    std::uint64_t offset_ = 0;
};

// Answers with a single JSON object after the generation has ended. Nothing has been sent before
// that, so a failed generation can still get a proper 500 status.
class CompletionWholeWriter : public WholeWriter, CompletionReply {
public:
    using CompletionReply::CompletionReply;

    base::Result<void> refused(const base::Error& error) override { return answerRefusal(error); }

    base::Result<void> generationFailed() override {
        return http::sendErrorResponse(conn_, "500 Internal Server Error", "server_error", "generation failed",
                                         500);
    }

    base::Result<void> reply(const WholeGeneration& g) override {
        std::string logprobs = "null";
        // A local offset is enough, because the tokens are formatted in one go.
        std::uint64_t offset = 0;
        // Without entries the field is null rather than an object of empty arrays.
        if (!g.logprobs.empty()) logprobs = formatCompletionsLogprobs(tokenText_, g.ids, g.logprobs, offset);
        logWholeEnd(g.figures, g.end.reason);
        // Unlike the stream, this reply carries usage whether or not the client asked for it
        // through stream_options.
        std::string body = fmt::format(
            R"({{"id":"cmpl-{}","object":"text_completion","created":{},"model":{},"system_fingerprint":"vantor","choices":[{{"index":0,"text":{},"logprobs":{},"finish_reason":{}}}],"usage":{}}})",
            wallMs(), static_cast<long long>(std::time(nullptr)), http::jsonEscape(r_.model),
            http::jsonEscape(g.text), logprobs, finishValue(g.end.reason, g.end.detail), usage(g.end.outcome));
        return http::sendResponse(conn_, "200 OK", "application/json", body);
    }
};

// Maps the request to the planner's input.
PlanRequest planRequestOf(const CompletionRequest& r, bool pldDefault) {
    PlanRequest p = basePlanRequest(r);
    p.topLogprobs = r.logprobs;
    // The request's own setting wins, and the server default fills in when it gave none. An
    // explicit false therefore turns prompt lookup off even where the default is on.
    p.speculation.promptLookup = r.enablePld.value_or(pldDefault);
    // Records that the client made the choice, which the resolved value alone cannot show.
    p.speculation.promptLookupNamed = r.enablePld.has_value();
    p.speculation.drafter = r.enableDrafter;
    p.speculation.mtp = r.enableMtp;
    p.logBudget = false;
    return p;
}

base::Result<void> badRequest(http::Conn& conn, std::string_view message) {
    return http::sendErrorResponse(conn, "400 Bad Request", "invalid_request_error", message, 400);
}

// A refused plan: 400 with its message; a prompt that could not be tokenized
// is the handler's error, and the connection closes without a reply.
base::Result<void> refusePlan(http::Conn& conn, const PlanRefusal& refusal) {
    // Other statuses get no HTTP reply here; the error goes back to the caller of the handler.
    if (refusal.status == 400) return badRequest(conn, refusal.message);
    return std::unexpected(base::Error{refusal.name, refusal.message});
}

}  // namespace

// Refuses a body for broken JSON, a non-object, an unsupported n or a missing prompt, tested in
// that order, so a body with several faults reports the first. Sampling fields are not grounds for
// refusal here.
CompletionParse parseCompletionRequest(std::string_view text, const Defaults& defaults) {
    Json body = base::parseRequestJson<Json>(text);
    if (body.is_discarded()) return refusal("Invalid JSON in request body", "invalid JSON");
    if (!body.is_object()) return refusal("Request body must be a JSON object", "body is not a JSON object");
    if (!acceptableN(body))
        return refusal(
            "'n' > 1 is not supported: this server returns a single choice per request; omit 'n' or set it to 1",
            "unsupported n");

    CompletionRequest r;
    // Clamped to 0 through 20, so 50 becomes 20 and -3 becomes 0. The two branches read the number
    // in its own signedness. A boolean or float is ignored and leaves the field at its initial
    // value.
    if (auto lp = body.find("logprobs"); lp != body.end() && lp->is_number_integer())
        r.logprobs = lp->is_number_unsigned() ? static_cast<std::uint32_t>(std::min<std::uint64_t>(lp->get<std::uint64_t>(), 20))
                                              : static_cast<std::uint32_t>(std::clamp<std::int64_t>(lp->get<std::int64_t>(), 0, 20));
    auto prompt = body.find("prompt");
    // The prompt must be a non-empty string; arrays of strings or tokens get the same refusal.
    if (prompt == body.end() || !prompt->is_string() || prompt->get_ref<const std::string&>().empty())
        return refusal("'prompt' is a required field", "missing prompt");
    r.prompt = prompt->get<std::string>();
    r.maxTokens = readBudget(body);
    r.stream = readBool(body, "stream").value_or(false);
    r.temperature = readTemperature(body, defaults);
    r.topP = readTopP(body, defaults);
    r.topK = readTopK(body, defaults);
    r.repeatPenalty = readRepeatPenalty(body);
    // Limited to 0 through 2, so a negative penalty becomes 0.
    if (auto pp = body.find("presence_penalty"); pp != body.end() && pp->is_number())
        r.presencePenalty = std::clamp(pp->get<float>(), 0.0f, 2.0f);
    r.seed = readSeed(body);
    r.stop = readStrings(body, "stop");
    auto model = body.find("model");
    // Without a model name the server's model type is used; the replies echo whichever was chosen.
    r.model = model != body.end() && model->is_string() ? model->get<std::string>() : defaults.modelType;
    if (auto so = body.find("stream_options"); so != body.end() && so->is_object())
        r.includeUsage = readBool(*so, "include_usage").value_or(false);
    // Stays optional, so planRequestOf can tell an absent setting from a chosen one and apply the
    // server default.
    r.enablePld = readBool(body, "enable_pld");
    // A key that is present but not boolean counts as false; an absent key leaves the field at its
    // initial value. enable_mtp below also tells the two cases apart.
    if (auto drafter = body.find("enable_drafter"); drafter != body.end())
        r.enableDrafter = drafter->is_boolean() && drafter->get<bool>();
    if (body.contains("enable_mtp")) r.enableMtp = readBool(body, "enable_mtp").value_or(false);

    CompletionParse p;
    p.request = std::move(r);
    return p;
}

// Builds four parallel arrays in one pass, so index i describes the same token in tokens,
// token_logprobs, top_logprobs and text_offset.
std::string formatCompletionsLogprobs(const TokenTextFn& tokenText, std::span<const std::uint32_t> ids,
                                      std::span<const scheduler::LogprobEntry> entries, std::uint64_t& offset) {
    std::string tokens = "[", values = "[", tops = "[", offsets = "[";
    // Pairs ids with entries by position and ignores a surplus on either side.
    std::size_t n = std::min(ids.size(), entries.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i) {
            tokens += ',';
            values += ',';
            tops += ',';
            offsets += ',';
        }
        std::string text = tokenText(ids[i]);
        tokens += http::jsonEscape(text);
        values += fmt::format("{:.6f}", entries[i].logprob);
        // An object from token text to log-probability; a token without alternatives gets {}.
        tops += '{';
        for (std::size_t k = 0; k < entries[i].alternatives.size(); ++k) {
            const auto& alt = entries[i].alternatives[k];
            if (k) tops += ',';
            tops += http::jsonEscape(tokenText(alt.token)) + fmt::format(":{:.6f}", alt.logprob);
        }
        tops += '}';
        // Written before the length is added, so it marks where the token starts. From 0, the
        // tokens "Hi" and " there" get offsets 0 and 2 and leave offset at 8. Lengths are in
        // bytes, so a two-byte UTF-8 character counts as 2.
        offsets += std::to_string(offset);
        offset += text.size();
    }
    return R"({"tokens":)" + tokens + R"(],"token_logprobs":)" + values + R"(],"top_logprobs":)" + tops +
           R"(],"text_offset":)" + offsets + "]}";
}

// Parses, plans and runs one request. A bad body is answered with 400 before the tokenizer or the
// engine is used.
base::Result<void> handleCompletions(http::RequestContext& ctx, ChatEngine& engine, TextTokenizer& tokenizer) {
    auto parsed = parseCompletionRequest(ctx.request.body, requestDefaults(ctx));
    if (parsed.error) {
        base::logging::warn("{} -> 400 ({})", kRoute, parsed.error->reason);
        return badRequest(ctx.conn, parsed.error->message);
    }

    // Refers into parsed, which stays alive until the run below returns.
    const CompletionRequest& r = *parsed.request;
    base::logging::info("{} (max_tokens={}, temp={:.2f}, top_p={:.2f}, top_k={}, stream={}) ", kRoute, r.maxTokens,
                  r.temperature, r.topP, r.topK, r.stream);
    // Logs at most the first 80 bytes of the prompt, escaped so that control characters do not
    // break up the log line.
    base::logging::info("  > \"{}{}\"", base::logging::escaped(std::string_view(r.prompt).substr(0, 80)),
                        r.prompt.size() > 80 ? "..." : "");

    const http::RequestDefaults& defaults = ctx.server.config.defaults;
    // The result is passed on unchecked; a failed tokenization comes back as a plan refusal and is
    // handled by refusePlan.
    auto prompt = tokenizer.tokenize(r.prompt);
    auto plan = prepareTextGeneration(kRoute, defaults, engine, std::move(prompt),
                                      planRequestOf(r, defaults.speculation.promptLookup));
    if (!plan) return refusePlan(ctx.conn, plan.error());
    if (r.stream) {
        // The writer lives on this stack and refers to the plan and request, so runStream has to
        // finish with it before returning.
        CompletionStreamWriter writer(ctx.conn, engine, r, *plan);
        return runStream(ctx.conn, engine, *plan, writer);
    }
    CompletionWholeWriter writer(ctx.conn, engine, r, *plan);
    return runWhole(ctx.conn, engine, *plan, writer);
}

}  // namespace api
