#include "compat/responses_turn.h"

#include "api/generation_preamble.h"
#include "api/generation_runner.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "compat/response_store.h"
#include "compat/responses_input.h"
#include "compat/responses_stream.h"
#include "http/server_response.h"

namespace responses {
namespace {

constexpr std::string_view kRoute = "POST /v1/responses";

base::Result<void> badRequest(http::Conn& conn, std::string_view message) {
    return http::sendErrorResponse(conn, "400 Bad Request", "invalid_request_error", message, 400);
}

base::Result<void> refuse(http::Conn& conn, const Refusal& r) {
    if (r.logReason) base::logging::warn("{} -> 400 ({})", kRoute, *r.logReason);
    return badRequest(conn, r.message);
}

// A refused plan: 400 with its message; a prompt that could not be rendered
// is the handler's error, and the connection closes without a reply.
base::Result<void> refusePlan(http::Conn& conn, const api::PlanRefusal& refusal) {
    if (refusal.status == 400) return badRequest(conn, refusal.message);
    return std::unexpected(base::Error{refusal.name, refusal.message});
}

// The JSON-output instruction: appended to the first system message, or a new one in front.
void placeJsonInstruction(std::vector<chat::Message>& messages, const TurnSettings& s) {
    if (!s.jsonMode || (s.toolsInForce && s.toolChoiceInstruction)) return;
    std::string instruction = buildResponsesJsonInstruction(s.schema ? &*s.schema : nullptr, s.toolsInForce);
    if (!messages.empty() && messages.front().role == "system")
        messages.front().content += "\n\n" + instruction;
    else
        messages.insert(messages.begin(), textMessage("system", std::move(instruction)));
    if (s.toolsInForce)
        base::logging::info("[grammar] injected JSON schema prompt while tools are available (mask deferred for tool calls)");
}

// What the chat pipeline renders: the conversation, the tools in force and the reasoning switch.
api::ChatRequest chatRequestOf(const TurnSettings& s, std::vector<chat::Message> messages) {
    api::ChatRequest r;
    r.messages = std::move(messages);
    r.stream = s.stream;
    r.model = s.model;
    r.toolsPresent = s.toolsInForce;
    if (s.toolsInForce) r.toolsJson = s.toolsJson;
    r.toolChoice = s.toolChoiceInstruction;
    r.parallelToolCalls = s.parallelToolCalls;
    r.thinking = s.reasoningRequested;
    r.reasoningEffort = s.reasoningEffort;
    return r;
}

api::PlanRequest planRequestOf(const TurnSettings& s) {
    api::PlanRequest p;
    p.sampling.seed = s.seed;
    p.sampling.temperature = s.temperature;
    p.sampling.topP = s.topP;
    p.sampling.topK = s.topK;
    p.sampling.repeatPenalty = s.frequencyPenalty > 0 ? 1.0f + s.frequencyPenalty : 1.0f;
    p.sampling.presencePenalty = s.presencePenalty;
    p.maxTokens = s.outputLimit;
    if (s.schema && !s.toolsInForce) p.schema = s.schema->dump();
    p.toolsPresent = s.toolsInForce;
    p.reasoning = s.reasoningRequested;
    p.fusedAttention = s.kvAttn;
    p.kvQuant = s.kvQuant;
    p.speculation.promptLookup = s.pld;
    p.speculation.promptLookupNamed = s.pldExplicit;
    p.speculation.drafter = s.drafter;
    p.speculation.mtp = s.mtp;
    p.stops = s.stops;
    p.stream = s.stream;
    p.streamLabel = "streaming responses";
    return p;
}

void logTurn(const TurnSettings& s, std::size_t messages) {
    base::logging::info("{} ({} msgs, max_out={}, temp={:.2f}, stream={}, thinking={}, prev={})", kRoute, messages,
                        s.outputLimit, s.temperature, s.stream, s.reasoningRequested, base::logging::escaped(s.previousId.value_or("null")));
}

}  // namespace

base::Result<void> handleResponses(http::Conn& conn, api::ChatEngine& engine, std::string_view body,
                                   const TurnEnvironment& env) {
    auto read = readTurnSettings(body, env.defaults);
    if (!read) return refuse(conn, read.error());
    const TurnSettings& s = *read;

    // The earlier turn stays valid while it is read, whatever other threads do to the store.
    StoredPtr earlier;
    if (s.previousId) {
        earlier = responseStore().get(*s.previousId);
        if (!earlier)
            return http::sendErrorResponse(conn, "404 Not Found", "not_found", "previous_response_id not found", 404);
    }
    static const std::vector<chat::Message> kNone;
    auto input = s.body.find("input");
    if (auto orphan = unansweredCallId(*input, earlier ? earlier->messages : kNone))
        return badRequest(conn, orphan->empty() ? std::string("function_call_output needs a string 'call_id'")
                                                : "function_call_output answers call_id '" + *orphan +
                                                      "', which no function_call of this input or of "
                                                      "previous_response_id made");
    std::optional<http::RequestImages> images;
    if (env.defaults.imageOptions) images.emplace(*env.defaults.imageOptions, env.defaults.clientLeft);
    auto parsed = parseInput(&*input, s.instructions, earlier ? earlier->messages : kNone, images ? &*images : nullptr);
    if (!parsed) return refuse(conn, Refusal{parsed.error().detail, "bad image"});
    std::vector<chat::Message> messages = std::move(*parsed);
    if (messages.empty()) return badRequest(conn, "No valid messages found in 'input'");
    placeJsonInstruction(messages, s);
    logTurn(s, messages.size());

    api::ChatRequest chat = chatRequestOf(s, std::move(messages));
    auto plan = api::prepareChatGeneration(kRoute, env.server, engine, chat, planRequestOf(s));
    if (!plan) return refusePlan(conn, plan.error());
    api::prepareSchemaGrammar(s.schema ? std::optional(s.schema->dump()) : std::nullopt, s.toolsInForce);

    std::string id = makeId("resp");
    Turn turn{s,
              std::move(chat.messages),
              plan->prompt,
              id,
              http::jsonEscape(id),
              http::jsonEscape(s.model),
              makeEcho(s.body, s.temperature, s.topP),
              plan->prepareNs};
    if (s.stream) {
        ResponsesStreamWriter writer(conn, engine, turn);
        return api::runStream(conn, engine, *plan, writer);
    }
    ResponsesWholeWriter writer(conn, engine, turn);
    return api::runWhole(conn, engine, *plan, writer);
}

}  // namespace responses
