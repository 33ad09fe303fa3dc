#pragma once
// The live part of a streamed Responses turn: the stream head and the
// created / in_progress events, then, while tokens arrive, the reply
// splitter's reasoning and answer sent as their deltas. With tools in force
// nothing is sent until the generation has ended. The completion closes what
// was opened.
#include <string_view>

#include "api/dialect_writer.h"
#include "api/generation_plan.h"
#include "compat/responses_completion.h"
#include "reply/reply_splitter.h"

namespace responses {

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
    reply::ReplySplitter splitter_;
};

}  // namespace responses
