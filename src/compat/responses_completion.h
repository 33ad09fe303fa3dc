#pragma once
// The end of a Responses turn, the same for a stream and a whole reply:
// reasoning split from the answer, tool calls checked against the declared
// tools, the output items written (and, in a stream, their closing events
// sent), status and usage settled, the turn stored, and the final response
// object delivered as the last event or as the whole body.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "api/chat_engine.h"
#include "api/reply_options.h"
#include "api/dialect_writer.h"
#include "compat/responses_envelope.h"
#include "compat/responses_events.h"
#include "compat/responses_request.h"
#include "reply/reply_splitter.h"
#include "reply/tool_call_readers.h"

namespace responses {

// What a turn asks of its reply's splitter.
api::ReplyAsk replyAskOf(const TurnSettings& settings);

// One turn after its request was read and its prompt rendered.
struct Turn {
    const TurnSettings& settings;
    std::vector<chat::Message> messages;  // the rendered conversation
    std::span<const std::uint32_t> prompt;
    std::string id;
    std::string idJson;     // the id as a JSON string
    std::string modelJson;  // the model name as a JSON string
    ResponsesEcho echo;
    std::uint64_t tokenizeNs = 0;
};

// The items a stream opened while tokens arrived.
struct LiveItems {
    bool reasoningStarted = false;
    std::string reasoningId;
    std::uint32_t reasoningIndex = 0;
    bool messageStarted = false;
    std::string messageId;
    std::uint32_t messageIndex = 0;
};

struct GenerationResult {
    reply::SplitReply reply;  // what the reply splitter made of the text before any stop string
    std::string finishReason;
    std::uint32_t promptTokens = 0;
    std::uint32_t generatedTokens = 0;
    std::uint32_t cachedTokens = 0;  // a whole reply's figures; 0 for a stream
    std::uint64_t prefillNs = 0;
    std::uint64_t decodeNs = 0;
};

// `events` is the stream's counter, null for a whole reply.
base::Result<void> completeTurn(http::Conn& conn, const api::ChatEngine& engine, const Turn& turn,
                                const GenerationResult& generation, const LiveItems& live, EventCounter* events);

// The parsed calls the request allows: the name of a flat function tool in its
// "tools", arguments a JSON object. Each call dropped is logged.
std::vector<reply::ParsedToolCall> acceptDeclaredCalls(const Json& body, std::vector<reply::ParsedToolCall> calls);

// Whether the text parses as a JSON object.
bool isJsonObjectString(std::string_view text);

// The whole-reply writer of a turn for the shared whole runner.
class ResponsesWholeWriter : public api::WholeWriter {
public:
    ResponsesWholeWriter(http::Conn& conn, const api::ChatEngine& engine, const Turn& turn)
        : conn_(conn), engine_(engine), turn_(turn) {}
    base::Result<void> refused(const base::Error& error) override;
    base::Result<void> generationFailed() override;
    base::Result<void> reply(const api::WholeGeneration& generation) override;

private:
    http::Conn& conn_;
    const api::ChatEngine& engine_;
    const Turn& turn_;
};

}  // namespace responses
