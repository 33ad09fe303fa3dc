#include "api/generation_runner.h"

#include <chrono>

#include <fmt/format.h>

#include "api/reply_text.h"
#include "api/streaming_token_source.h"
#include "base/error_names.h"
#include "base/logger.h"

namespace api {

namespace {

// How long a whole reply waits for a token before it looks at the client again.
constexpr std::chrono::milliseconds kWholePeerCheck{250};

base::Result<std::unique_ptr<TokenSource>> submit(ChatEngine& engine, const GenerationPlan& plan) {
    scheduler::SubmitRequest request = plan.submit;
    request.promptTokens = plan.prompt;
    return engine.submit(request);
}

EndFigures figuresOf(const GenerationPlan& plan, const scheduler::SlotOutcome& o, std::int64_t startedMs) {
    return {plan.prompt.size(), o.generatedCount, http::monotonicMs() - startedMs,
            formatPerfBracket(static_cast<std::uint32_t>(plan.prompt.size()), o.cachedTokens, o.generatedCount,
                              o.prefillNs, o.decodeNs)};
}

GenerationEnd endOf(const scheduler::SlotOutcome& outcome, const std::optional<std::string>& stop) {
    GenerationEnd end;
    end.reason = stop ? "stop" : outcome.finishReason;
    end.detail = stop ? std::string() : outcome.finishDetail;
    end.stop = stop;
    end.outcome = outcome;
    return end;
}

// One streamed reply: the token loop between the writer's opening and closing events.
class StreamRun {
public:
    StreamRun(http::Conn& conn, ChatEngine& engine, const GenerationPlan& plan, TokenSource& source,
              StreamWriter& writer, std::int64_t startedMs)
        : conn_(conn), engine_(engine), plan_(plan), source_(source), writer_(writer), startedMs_(startedMs),
          tokens_(source, std::chrono::milliseconds(conn.keepAliveMs)), text_(plan.stops),
          logprobs_(source, plan.submit.topLogprobs > 0) {}

    base::Result<void> run() {
        if (auto opened = writer_.open(logprobs_); !opened) return failed(opened.error());
        if (auto read = readTokens(); !read) return failed(read.error());
        if (!gone_ && !text_.stopped())
            if (auto sent = sendText(text_.finish()); !sent) return failed(sent.error());
        auto outcome = source_.outcome();
        if (gone_) {
            writer_.logEnd("client_disconnect", figuresOf(plan_, outcome, startedMs_));
            return {};
        }
        GenerationEnd end = endOf(outcome, text_.stop());
        end.text = text_.whole();
        if (auto closed = writer_.close(end, logprobs_); !closed) return failed(closed.error());
        writer_.logEnd(end.reason, figuresOf(plan_, outcome, startedMs_));
        return {};
    }

private:
    base::Result<void> readTokens() {
        while (true) {
            auto item = tokens_.nextOrIdle();
            if (!item) return std::unexpected(item.error());
            if (item->kind == StreamItem::Kind::end) return {};
            if (item->kind == StreamItem::Kind::idle) {
                if (peerClosed(conn_.fd())) return leave("  [cancel] client disconnected while waiting for tokens — cancelling slot");
                if (!writer_.keepalive()) return leave("  [cancel] keepalive write failed (client disconnected) — cancelling slot");
                continue;
            }
            if (peerClosed(conn_.fd())) return leave("");
            logprobs_.note(item->token);
            if (auto sent = sendText(text_.push(engine_.tokenText(item->token))); !sent) return sent;
            if (gone_) return {};
            if (text_.stopped()) {
                source_.cancel();  // nothing more of this generation will be sent
                return {};
            }
            if (keepaliveDue() && !writer_.keepalive())
                return leave("  [cancel] keepalive write failed (client disconnected) — cancelling slot");
        }
    }

    // A write the peer refused means it left between the last check and the write.
    base::Result<void> sendText(const std::string& ready) {
        if (ready.empty()) return {};
        auto sent = writer_.text(ready, logprobs_);
        if (!sent && sent.error().name == base::errors::kWriteFailed) return leave("");
        return sent;
    }

    bool keepaliveDue() const {
        return http::monotonicMs() - conn_.lastWriteMs >= static_cast<std::int64_t>(conn_.keepAliveMs);
    }

    base::Result<void> leave(std::string_view line) {
        if (!line.empty()) base::logging::info("{}", line);
        source_.cancel();
        gone_ = true;
        return {};
    }

    base::Result<void> failed(const base::Error& error) {
        source_.cancel();
        base::logging::err("  -> streaming error: {}", error.name);
        return writer_.fail(error);
    }

    http::Conn& conn_;
    ChatEngine& engine_;
    const GenerationPlan& plan_;
    TokenSource& source_;
    StreamWriter& writer_;
    std::int64_t startedMs_;
    StreamingTokenStream tokens_;
    ReplyText text_;
    LogprobPairing logprobs_;
    bool gone_ = false;
};

// The mode the stream decodes with, as the engine planned it.
void logStreamMode(const GenerationPlan& plan) {
    const speculation::Plan& mode = plan.submit.speculation;
    switch (mode.mode) {
        case speculation::Mode::mtp:
            base::logging::info("  mtp=enabled ({}, depth={})", plan.streamLabel, mode.depth);
            break;
        case speculation::Mode::blockDrafter:
        case speculation::Mode::assistantDrafter:
            base::logging::info("  drafter=enabled ({}, block_size={})", plan.streamLabel, mode.blockSize);
            break;
        case speculation::Mode::promptLookup:
            base::logging::info("  pld=enabled ({}, draft_len={}, key_len={})", plan.streamLabel, mode.draftLength,
                                mode.keyLength);
            break;
        default: break;  // plain decoding, and decoders that log their own choice
    }
}

}  // namespace

std::optional<LogprobPairing::Pairs> LogprobPairing::take() {
    if (!enabled_) return std::nullopt;
    for (auto& e : source_.takeLogprobs()) entries_.push_back(std::move(e));
    std::size_t ready = std::min(ids_.size(), entries_.size());
    if (ready <= taken_) return std::nullopt;
    Pairs pairs{std::span<const std::uint32_t>(ids_).subspan(taken_, ready - taken_),
                std::span<const scheduler::LogprobEntry>(entries_).subspan(taken_, ready - taken_)};
    taken_ = ready;
    return pairs;
}

void logStreamedEnd(const EndFigures& figures, std::string_view label) {
    base::logging::info("  <- {}+{} tokens streamed [{}] [{}]", figures.promptTokens, figures.generatedTokens,
                        figures.perf, label);
}

void logWholeEnd(const EndFigures& figures, std::string_view label) {
    base::logging::info("  <- {}+{} tokens ({}ms) [{}] [{}]", figures.promptTokens, figures.generatedTokens,
                        figures.elapsedMs, figures.perf, label);
}

base::Result<void> runStream(http::Conn& conn, ChatEngine& engine, const GenerationPlan& plan, StreamWriter& writer) {
    const std::int64_t started = http::monotonicMs();
    logStreamMode(plan);
    auto source = submit(engine, plan);
    if (!source) return writer.refused(source.error());
    return StreamRun(conn, engine, plan, **source, writer, started).run();
}

base::Result<void> runWhole(http::Conn& conn, ChatEngine& engine, const GenerationPlan& plan, WholeWriter& writer) {
    std::int64_t started = http::monotonicMs();
    auto submitted = submit(engine, plan);
    if (!submitted) return writer.refused(submitted.error());
    std::unique_ptr<TokenSource> source = std::move(*submitted);
    WholeGeneration g;
    ReplyText text(plan.stops);
    auto keep = [&g](std::string ready) {
        if (!ready.empty()) g.pieces.push_back(std::move(ready));
    };
    bool failed = false;
    while (true) {
        auto step = source->next(kWholePeerCheck);
        using K = scheduler::WaitResult::Kind;
        if (step.kind == K::done) break;
        if (step.kind == K::error) {
            failed = true;
            break;
        }
        // The client is looked at after every token and every quiet slice,
        // so a departed one frees its slot while tokens still flow.
        if (peerClosed(conn.fd())) {
            base::logging::info("  [cancel] client disconnected while waiting (non-stream) — cancelling slot");
            source->cancel();
            return {};
        }
        if (step.kind == K::idle) continue;
        g.ids.push_back(step.token);
        // The generation ends at the first stop string, as a stream of the same request does.
        keep(text.push(engine.tokenText(step.token)));
        if (text.stopped()) {
            source->cancel();
            break;
        }
    }
    keep(text.finish());
    auto outcome = source->outcome();
    if (plan.submit.topLogprobs > 0) g.logprobs = source->takeLogprobs();
    source.reset();  // hands the slot back
    if (failed) return writer.generationFailed();
    g.text = text.whole();
    g.end = endOf(outcome, text.stop());
    g.figures = figuresOf(plan, outcome, started);
    return writer.reply(g);
}

std::string formatPerfBracket(std::uint32_t prompt, std::uint32_t cached, std::uint32_t generated,
                              std::uint64_t prefillNs, std::uint64_t decodeNs) {
    double prefill = prefillNs ? double(prompt > cached ? prompt - cached : 0) * 1e9 / double(prefillNs) : 0;
    double decode = decodeNs ? double(generated) * 1e9 / double(decodeNs) : 0;
    if (cached == 0) return fmt::format("prefill: {:.1f} tok/s, decode: {:.1f} tok/s", prefill, decode);
    return fmt::format("prefill: {:.1f} tok/s ({} cached / {} total), decode: {:.1f} tok/s", prefill, cached, prompt,
                       decode);
}

}  // namespace api
