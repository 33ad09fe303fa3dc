#pragma once
// The live part of a streamed Responses turn: the stream head and the
// created / in_progress events, then, while tokens arrive, reasoning told
// apart from the answer across the reasoning markups of several model
// families and sent as reasoning and answer deltas. With tools in force
// nothing is sent until the generation has ended. The completion closes what
// was opened.
#include <functional>
#include <string>
#include <string_view>

#include "api/dialect_writer.h"
#include "api/generation_plan.h"
#include "compat/responses_completion.h"

namespace responses {

// Splits streamed text into reasoning and answer. Reasoning is held back by
// up to 9 bytes so that a closer arriving in pieces is never shown.
class ReasoningSplitter {
public:
    using Emit = std::function<base::Result<void>(std::string_view)>;
    ReasoningSplitter(bool thinking, Emit reasoning, Emit answer)
        : thinking_(thinking), reasoning_(std::move(reasoning)), answer_(std::move(answer)) {}

    base::Result<void> piece(std::string_view text);
    // The end of the generation: reasoning still held is sent.
    base::Result<void> finish();
    bool thinking() const { return thinking_; }

private:
    // False while the start of the buffer may still become an opener.
    bool handleOpener();
    base::Result<void> split();

    bool thinking_;
    bool prefixHandled_ = false;
    bool channelStyle_ = false;
    // Line feeds after an opener and blanks after a closer are dropped also
    // when they arrive in later pieces, so the live text equals the final one.
    bool reasoningLead_ = false;
    bool answerLead_ = false;
    std::string buffer_;
    Emit reasoning_;
    Emit answer_;
};

class ResponsesStreamWriter : public api::StreamWriter {
public:
    ResponsesStreamWriter(http::Conn& conn, const api::ChatEngine& engine, const Turn& turn);

    base::Result<void> refused(const base::Error& error) override;
    base::Result<void> open(api::LogprobPairing& logprobs) override;
    base::Result<void> keepalive() override;
    base::Result<void> text(std::string_view text, api::LogprobPairing& logprobs) override;
    base::Result<void> close(const api::GenerationEnd& end, api::LogprobPairing& logprobs) override;
    base::Result<void> fail(const base::Error& error) override;
    // Only a turn the client left has a closing line.
    void logEnd(std::string_view reason, const api::EndFigures& figures) const override;

private:
    base::Result<void> sendReasoning(std::string_view text);
    base::Result<void> sendAnswer(std::string_view text);

    http::Conn& conn_;
    const api::ChatEngine& engine_;
    const Turn& turn_;
    EventCounter events_;
    LiveItems live_;
    std::uint32_t nextIndex_ = 0;
    ReasoningSplitter splitter_;
};

}  // namespace responses
