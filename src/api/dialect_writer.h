#pragma once
// The writers a dialect hands to the generation runners: one for an event
// stream, one for a whole reply. The runners own the token loop (keep-alive,
// departed clients, stop strings, log-probability pairing); a writer owns the
// dialect's bytes and writes them through the connection's output sink.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat_engine.h"
#include "base/error.h"

namespace api {

// Pairs each generated token with its log-probability entry as both arrive:
// an entry goes out with the first chunk written after its token and itself.
class LogprobPairing {
public:
    LogprobPairing(TokenSource& source, bool enabled) : source_(source), enabled_(enabled) {}

    struct Pairs {
        std::span<const std::uint32_t> ids;
        std::span<const scheduler::LogprobEntry> entries;
    };

    void note(std::uint32_t token) {
        if (enabled_) ids_.push_back(token);
    }
    // The pairs not taken yet; none when there are none or log-probabilities are off.
    std::optional<Pairs> take();

private:
    TokenSource& source_;
    bool enabled_;
    std::vector<std::uint32_t> ids_;
    std::vector<scheduler::LogprobEntry> entries_;
    std::size_t taken_ = 0;
};

// How a generation ended.
struct GenerationEnd {
    std::string reason;               // "stop" after a stop string, else the slot's finish reason
    std::string detail;               // the slot's finish detail; empty after a stop string
    std::optional<std::string> stop;  // the stop string that ended the text
    scheduler::SlotOutcome outcome;
    std::string text;                 // a stream's whole text, cut before the stop string
};

// What the log line that closes a generation reports.
struct EndFigures {
    std::size_t promptTokens = 0;
    std::uint32_t generatedTokens = 0;
    std::int64_t elapsedMs = 0;  // since the generation was submitted
    std::string perf;            // the prefill and decode throughput bracket
};

// "  <- <prompt>+<generated> tokens streamed [<perf>] [<label>]": the closing
// line of a chat or Messages stream, the label being its finish reason.
void logStreamedEnd(const EndFigures& figures, std::string_view label);
// "  <- <prompt>+<generated> tokens (<ms>ms) [<perf>] [<label>]": the closing
// line of a whole reply, which its writer writes once it knows the label.
void logWholeEnd(const EndFigures& figures, std::string_view label);

// A whole reply's generation, read to its end.
struct WholeGeneration {
    std::string text;                 // complete UTF-8, cut before the stop string
    std::vector<std::string> pieces;  // the text as a stream of the same tokens hands it out
    std::vector<std::uint32_t> ids;
    std::vector<scheduler::LogprobEntry> logprobs;  // taken when log-probabilities were asked for
    GenerationEnd end;
    EndFigures figures;
};

class StreamWriter {
public:
    virtual ~StreamWriter() = default;
    // The submission was refused; nothing was written yet.
    virtual base::Result<void> refused(const base::Error& error) = 0;
    // The head and the opening events.
    virtual base::Result<void> open(LogprobPairing& logprobs) = 0;
    // The keep-alive of an idle stream.
    virtual base::Result<void> keepalive() = 0;
    // Complete UTF-8 text before any stop string.
    virtual base::Result<void> text(std::string_view text, LogprobPairing& logprobs) = 0;
    // The closing events of a generation that ended while the client stayed.
    virtual base::Result<void> close(const GenerationEnd& end, LogprobPairing& logprobs) = 0;
    // An error after the head went out: the dialect's error ending (the
    // generation is already cancelled), or the error back to end the connection.
    virtual base::Result<void> fail(const base::Error& error) = 0;
    // The log line of a stream that ended, after close() or when the client
    // went away (`reason` is then "client_disconnect").
    virtual void logEnd(std::string_view reason, const EndFigures& figures) const { logStreamedEnd(figures, reason); }
};

class WholeWriter {
public:
    virtual ~WholeWriter() = default;
    // The submission was refused; nothing was written yet.
    virtual base::Result<void> refused(const base::Error& error) = 0;
    // The slot failed before the generation ended.
    virtual base::Result<void> generationFailed() = 0;
    // The reply, or the dialect's answer to what keeps it from being written.
    virtual base::Result<void> reply(const WholeGeneration& generation) = 0;
};

}  // namespace api
