/*
 * Turns a Messages API body into the server's own chat request and runs it. Parsing yields either
 * a request or a refusal; a parsed request is logged, planned, and handed to the streamed or the
 * whole writer according to its "stream" field. Conversation items of unknown shape are mostly
 * skipped rather than refused, while a bad image or a missing max_tokens refuses the whole
 * request. The stop-reason and error helpers near the end are shared with both writers, so the two
 * reply forms agree.
 */
#include "api/anthropic_request.h"

#include <chrono>

#include <fmt/format.h>

#include "api/anthropic_reply.h"
#include "api/anthropic_stream.h"
#include "api/generation_preamble.h"
#include "api/request_options.h"
#include "api/text_handlers.h"
#include "models/families.h"
#include "reply/reasoning.h"
#include "base/json_read.h"
#include "base/json_value.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "http/server_response.h"
#include "base/error_names.h"

namespace api {
namespace {

using Json = AnthropicJson;

constexpr std::string_view kRoute = "POST /v1/messages";

// The message is what the client reads in the 400 answer; the reason goes to the server's log.
AnthropicParse refusal(std::string message, std::string reason) {
    AnthropicParse p;
    p.error = BadRequest{std::move(message), std::move(reason)};
    return p;
}

// Gives null for a value that is not an object as well as for a missing key, so callers can probe
// any JSON shape without testing it first. A member whose value is JSON null still gives a
// pointer. The pointer refers into the document and is valid as long as that is unchanged.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The string member, or none when absent or of another kind.
const std::string* stringMember(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// A block that is no object, or has no string "type", matches nothing, so loops over blocks need
// no separate shape check.
bool typeIs(const Json& block, std::string_view type) {
    const std::string* t = stringMember(block, "type");
    return t && *t == type;
}

// A string is taken whole. From an array, the first text block with a string "text" is returned
// and the blocks after it are not read. Other shapes count as no system prompt.
std::optional<std::string> systemText(const Json& body) {
    const Json* system = member(body, "system");
    if (!system) return std::nullopt;
    if (system->is_string()) return system->get<std::string>();
    if (!system->is_array()) return std::nullopt;
    for (const auto& block : *system)
        if (typeIs(block, "text"))
            if (const std::string* text = stringMember(block, "text")) return *text;
    return std::nullopt;
}

// The text of a tool result: its string content, else the first text block of its content array.
std::string toolResultText(const Json& block) {
    const Json* content = member(block, "content");
    if (!content) return {};
    if (content->is_string()) return content->get<std::string>();
    if (content->is_array())
        for (const auto& part : *content)
            if (typeIs(part, "text"))
                if (const std::string* text = stringMember(part, "text")) return *text;
    return {};
}

constexpr std::string_view kBase64Sources =
    R"(images are sent as base64 sources ({"type":"base64","media_type":"image/png","data":"..."}): the server fetches nothing)";

// The data URL (or remote URL) an image block's source names; none for other shapes.
std::optional<std::string> imageReference(const Json& block) {
    const Json* source = member(block, "source");
    if (!source || !source->is_object()) return std::nullopt;
    const std::string* type = stringMember(*source, "type");
    if (!type) return std::nullopt;
    // The source is rebuilt as a data URL so that both source types go through the same admission
    // step. With data "AAAA" and no media_type the result is "data:image/png;base64,AAAA".
    if (*type == "base64") {
        const std::string* data = stringMember(*source, "data");
        if (!data || data->empty()) return std::nullopt;
        const std::string* mediaType = stringMember(*source, "media_type");
        return "data:" + (mediaType ? *mediaType : std::string("image/png")) + ";base64," + *data;
    }
    // The URL is passed on instead of being dropped here, so that blockImage can answer a remote
    // one with its own explanation.
    if (*type == "url") {
        const std::string* url = stringMember(*source, "url");
        if (url && !url->empty()) return *url;
    }
    return std::nullopt;
}

// The image of an image block, or why it gives none, after the image's name.
base::Result<chat::ImageData> blockImage(const Json& block, std::string name, http::RequestImages& images) {
    // Each error detail written here is a phrase that continues the image's name; addUserBlocks
    // puts the two together, as in "image 1 of message 3 has no base64 source: ...".
    auto reference = imageReference(block);
    if (!reference) return base::fail("NoImageSource", fmt::format("has no base64 source: {}", kBase64Sources));
    auto image = images.admit(*reference, std::move(name));
    // These errors are reworded in terms of the "source" fields, because the client wrote those
    // and not the data URL built from them. Other errors pass through unchanged.
    if (!image && (image.error().name == base::errors::kRemoteImageUrl || image.error().name == base::errors::kNotDataUrl))
        return base::fail(image.error().name, fmt::format("is a remote URL: {}", kBase64Sources));
    if (!image && image.error().name == base::errors::kNotImageDataUrl)
        return base::fail(image.error().name, "has a media_type that is not an image's (image/png, image/jpeg, image/webp, ...)");
    return image;
}

// `number`: the message's place in the request's list, from 1, as image names give it.
base::Result<void> addUserBlocks(std::vector<chat::Message>& out, const Json& blocks, std::size_t number,
                                 std::optional<http::RequestImages>& images) {
    for (const auto& block : blocks) {
        // Tool results are collected in a pass of their own, each as a separate "tool" message
        // ahead of the user's text. Blocks [text, tool_result] therefore give a tool message first
        // and then the user message.
        if (!typeIs(block, "tool_result")) continue;
        chat::Message tool;
        tool.role = "tool";
        const std::string* id = stringMember(block, "tool_use_id");
        tool.tool_call_id = id ? *id : std::string();
        tool.content = toolResultText(block);
        out.push_back(std::move(tool));
    }
    chat::Message user;
    user.role = "user";
    std::size_t imageCount = 0;
    for (const auto& block : blocks) {
        if (typeIs(block, "image")) {
            // A model without vision takes no images: they are left out.
            ++imageCount;
            if (!images) continue;
            // Images are counted from 1 within their own message, so the second image block of the
            // third message is "image 2 of message 3".
            std::string name = fmt::format("image {} of message {}", imageCount, number);
            auto image = blockImage(block, name, *images);
            if (!image) return base::fail("BadImage", name + " " + image.error().detail);
            user.images.push_back(std::move(*image));
            continue;
        }
        if (!typeIs(block, "text")) continue;
        const std::string* t = stringMember(block, "text");
        if (!t || t->empty()) continue;
        // Text blocks are joined by a newline, and empty ones were skipped above: "a", "", "b"
        // gives "a\nb" with no blank line.
        if (!user.content.empty()) user.content += '\n';
        user.content += *t;
    }
    // A message made of tool results alone ends here, so no empty user turn follows them. The same
    // happens when its images were left out and it had no text.
    if (user.content.empty() && user.images.empty()) return {};
    out.push_back(std::move(user));
    return {};
}

// Folds all blocks of one assistant turn into a single message, which is added even if no block
// was recognised. Text blocks are joined without a separator, unlike user text, whereas thinking
// blocks are separated by a newline.
void addAssistantBlocks(std::vector<chat::Message>& out, const Json& blocks) {
    chat::Message m;
    m.role = "assistant";
    std::vector<chat::ToolCall> calls;
    std::string reasoning;
    for (const auto& block : blocks) {
        if (typeIs(block, "text")) {
            if (const std::string* t = stringMember(block, "text")) m.content += *t;
        } else if (typeIs(block, "tool_use")) {
            chat::ToolCall call;
            if (const std::string* id = stringMember(block, "id")) call.id = *id;
            if (const std::string* name = stringMember(block, "name")) call.name = *name;
            // Arguments are kept as JSON text, so the parsed input is written back out. A call
            // without input gets "{}", which keeps the text a valid object.
            if (const Json* input = member(block, "input")) base::appendJsonValue(call.arguments, *input);
            else call.arguments = "{}";
            calls.push_back(std::move(call));
        } else if (typeIs(block, "thinking")) {
            const std::string* t = stringMember(block, "thinking");
            if (!t || t->empty()) continue;
            if (!reasoning.empty()) reasoning += '\n';
            reasoning += *t;
        }
    }
    // Both fields are set only when something was found, so a plain text turn leaves them at their
    // defaults.
    if (!calls.empty()) m.tool_calls = std::move(calls);
    if (!reasoning.empty()) m.reasoning_content = std::move(reasoning);
    out.push_back(std::move(m));
}

// The messages, or BadImage with the client's message when an image gives none.
base::Result<std::vector<chat::Message>> conversation(const Json& body, const Json& messages, const Defaults& defaults) {
    std::vector<chat::Message> out;
    std::optional<http::RequestImages> images;
    // The collector exists only when image options are configured. Its absence is what tells
    // addUserBlocks to leave images out.
    if (defaults.imageOptions) images.emplace(*defaults.imageOptions, defaults.clientLeft);
    // The system prompt goes in first, ahead of the client's messages. An empty one adds no
    // message.
    if (auto system = systemText(body); system && !system->empty()) {
        chat::Message m;
        m.role = "system";
        m.content = std::move(*system);
        out.push_back(std::move(m));
    }
    std::size_t number = 0;
    for (const auto& item : messages) {
        // Counted before any item is skipped, so the number in an image error matches the client's
        // own list even when earlier items were ignored.
        ++number;
        const std::string* role = stringMember(item, "role");
        const Json* content = member(item, "content");
        // Items without a string role or without content are passed over, as are roles other than
        // user and assistant below. If nothing is left at the end, parseAnthropicRequest refuses
        // the request.
        if (!role || !content) continue;
        if (*role == "user") {
            if (content->is_string()) {
                chat::Message m;
                m.role = "user";
                m.content = content->get<std::string>();
                out.push_back(std::move(m));
            } else if (content->is_array()) {
                if (auto added = addUserBlocks(out, *content, number, images); !added)
                    return std::unexpected(added.error());
            }
        } else if (*role == "assistant") {
            if (content->is_string()) {
                chat::Message m;
                m.role = "assistant";
                m.content = content->get<std::string>();
                out.push_back(std::move(m));
            } else if (content->is_array()) {
                addAssistantBlocks(out, *content);
            }
        }
    }
    // Decoding waits until the whole list is built. Its error detail goes to the client as it
    // stands, without a name put in front.
    if (images)
        if (auto decoded = images->decodeInto(out); !decoded) return base::fail("BadImage", decoded.error().detail);
    return out;
}

// Tools, the tool-choice instruction and the parallel-calls switch.
void readTools(const Json& body, ChatRequest& r) {
    const Json* tools = member(body, "tools");
    // Without a non-empty tools array, tool_choice is not looked at either.
    if (!tools || !tools->is_array() || tools->empty()) return;
    r.toolsJson = buildOpenAIToolsJson(*tools);
    r.toolsPresent = true;
    const Json* choice = member(body, "tool_choice");
    if (!choice || !choice->is_object()) return;
    // Read before the type, so the switch takes effect even when the choice names no type.
    if (const Json* off = member(*choice, "disable_parallel_tool_use"); off && off->is_boolean() && off->get<bool>())
        r.parallelToolCalls = false;
    const std::string* type = stringMember(*choice, "type");
    if (!type) return;
    // Undoes the two assignments above, so the rest of the program sees a request without tools
    // although the client listed some.
    if (*type == "none") {
        r.toolsPresent = false;
        r.toolsJson.reset();
    } else if (*type == "any") {
        // A required call is carried as an instruction in words, starting with a newline. "auto"
        // and unknown types add no instruction.
        r.toolChoice = "\nYou MUST call one of the available functions. Do not respond with text.";
    } else if (*type == "tool") {
        if (const std::string* name = stringMember(*choice, "name"))
            r.toolChoice = "\nYou MUST call the function \"" + *name + "\". Do not respond with text.";
    }
}

void readThinking(const Json& body, const Defaults& defaults, ChatRequest& r) {
    r.reasoningBudget = defaults.reasoningBudget;
    const Json* thinking = member(body, "thinking");
    if (!thinking) {
        // With no "thinking" member the model family decides, and only for a request that has a
        // "tools" member. The member's presence is enough here, whatever it holds.
        r.thinking = member(body, "tools") != nullptr && model::familyNamed(defaults.modelType).tools_imply_thinking;
        return;
    }
    // A "thinking" value that is no object leaves the request's thinking switch as it was and
    // keeps the default budget.
    if (!thinking->is_object()) return;
    const std::string* type = stringMember(*thinking, "type");
    // Any other type, or none, turns thinking off. The budget below is read independently of this
    // outcome.
    r.thinking = type && (*type == "enabled" || *type == "adaptive");
    if (const Json* budget = member(*thinking, "budget_tokens"); budget && budget->is_number_integer())
        r.reasoningBudget = static_cast<std::int32_t>(static_cast<std::uint32_t>(budget->get<std::int64_t>()));
}

// Accepts integers from 1 up; 0, negative numbers, strings and fractions such as 10.5 give none,
// which the caller answers with a 400. Large values are capped, not refused: 5000000000 becomes
// 4294967295.
std::optional<std::uint32_t> positiveMaxTokens(const Json& body) {
    const Json* v = member(body, "max_tokens");
    if (!v || !v->is_number_integer()) return std::nullopt;
    // Unsigned values are read as such because one above the int64 maximum would not survive the
    // signed read below.
    if (v->is_number_unsigned()) {
        std::uint64_t n = v->get<std::uint64_t>();
        if (n < 1) return std::nullopt;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
    }
    std::int64_t n = v->get<std::int64_t>();
    if (n < 1) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(n, UINT32_MAX));
}


void logRequest(const ChatRequest& r) {
    std::size_t toolMsgs = 0;
    for (const auto& m : r.messages)
        if (m.role == "tool") ++toolMsgs;
    base::logging::info(
        "{} ({} msgs, max_tokens={}, temp={:.2f}, top_p={:.2f}, top_k={}, stream={}, thinking={}, tools={}b, "
        "tool_msgs={})",
        kRoute, r.messages.size(), r.maxTokens, r.temperature, r.topP, r.topK, r.stream, r.thinking,
        r.toolsJson ? r.toolsJson->size() : 0, toolMsgs);
    // back() needs at least one message, which parseAnthropicRequest guarantees by refusing an
    // empty list. The preview holds at most 80 bytes, and the dots appear from the 81st on.
    std::string_view last = r.messages.back().content;
    base::logging::info("  > \"{}{}\"", base::logging::escaped(last.substr(0, 80)), last.size() > 80 ? "..." : "");
}

// The client's enable_pld wins over the server's default. Whether the client named it at all is
// recorded separately, since the merged value no longer shows that.
PlanRequest messagesPlanRequest(const AnthropicRequest& a, bool pldDefault) {
    PlanRequest p = planRequestOf(a.chat);
    p.speculation.promptLookup = a.enablePld.value_or(pldDefault);
    p.speculation.promptLookupNamed = a.enablePld.has_value();
    // The repetition gate runs before the context check and writes only its verdict.
    p.gateBeforeLimits = true;
    p.speculation.logGateScore = false;
    p.speculation.mtp = a.enableMtp;
    return p;
}

// The Anthropic error of a refused plan: invalid_request_error 400 with its
// message, or api_error 500 naming the error when the prompt could not be rendered.
base::Result<void> refusePlan(http::Conn& conn, const PlanRefusal& refusal) {
    if (refusal.status == 400) return http::sendAnthropicError(conn, "invalid_request_error", refusal.message, 400);
    base::logging::err("{} -> 500 (prompt rendering failed: {})", kRoute, refusal.name);
    return http::sendAnthropicError(conn, "api_error", refusal.name, 500);
}

}  // namespace

std::string buildOpenAIToolsJson(const Json& tools) {
    std::string out = "[";
    bool first = true;
    for (const auto& tool : tools) {
        // Entries that are not objects are skipped. The comma depends on the flag and not on the
        // position, so a skipped first entry leaves no stray comma.
        if (!tool.is_object()) continue;
        if (!first) out += ',';
        first = false;
        const std::string* name = stringMember(tool, "name");
        const std::string* description = stringMember(tool, "description");
        out += R"({"type":"function","function":{"name":)";
        out += http::jsonEscape(name ? *name : std::string());
        out += R"(,"description":)";
        out += http::jsonEscape(description ? *description : std::string());
        out += R"(,"parameters":)";
        // The schema is written back from ordered JSON, so its members keep the client's order. A
        // tool without a schema gets an empty object.
        if (const Json* schema = member(tool, "input_schema")) base::appendJsonValue(out, *schema);
        else out += "{}";
        out += "}}";
    }
    return out + "]";
}

// Fills exactly one of the result's two fields. The cheap checks of the body, max_tokens and
// messages come first, so images are processed only for a request that passed them.
AnthropicParse parseAnthropicRequest(std::string_view text, const Defaults& defaults) {
    Json body = base::parseRequestJson<Json>(text);
    if (body.is_discarded()) return refusal("Invalid JSON in request body", "invalid JSON");
    if (!body.is_object()) return refusal("Request body must be a JSON object", "body is not a JSON object");
    auto maxTokens = positiveMaxTokens(body);
    if (!maxTokens) return refusal("'max_tokens' is required and must be > 0", "invalid max_tokens");
    const Json* messages = member(body, "messages");
    if (!messages) return refusal("'messages' is required", "missing messages");
    if (!messages->is_array()) return refusal("'messages' must be an array", "messages is not an array");

    AnthropicRequest a;
    ChatRequest& r = a.chat;
    auto conversed = conversation(body, *messages, defaults);
    if (!conversed) return refusal(conversed.error().detail, "bad image");
    r.messages = std::move(*conversed);
    // Tested after conversion, because a non-empty list can still consist entirely of skipped
    // items.
    if (r.messages.empty()) return refusal("No valid messages found in request", "no valid messages");
    r.maxTokens = *maxTokens;
    // The readers of the shared option fields take a plain JSON object: a copy of those members alone.
    nlohmann::json plain = nlohmann::json::object();
    // Only members that are present are copied, so a missing option stays missing for the readers
    // instead of turning into null.
    for (const char* key : {"temperature", "top_p", "top_k", "seed", "stream", "stop_sequences", "enable_pld",
                            "enable_drafter", "enable_mtp", "kv_quant", "kv_attn_mode"})
        if (const Json* v = member(body, key)) plain[key] = nlohmann::json(*v);
    r.temperature = readTemperature(plain, defaults);
    r.topP = readTopP(plain, defaults);
    r.topK = readTopK(plain, defaults);
    r.seed = readSeed(plain);
    r.stop = readStrings(plain, "stop_sequences");
    // A stop_sequences value that is not an array counts as no stop sequences, whatever
    // readStrings made of it.
    if (member(body, "stop_sequences") && !member(body, "stop_sequences")->is_array()) r.stop.clear();
    const std::string* model = stringMember(body, "model");
    r.model = model ? *model : defaults.modelType;
    r.stream = readBool(plain, "stream").value_or(false);
    readTools(body, r);
    readThinking(body, defaults, r);
    a.enablePld = readBool(plain, "enable_pld");
    // The presence test keeps "not given" apart from "false": an absent member leaves the field
    // untouched, while one that gives no boolean is taken as false. enable_mtp works the same way.
    if (plain.contains("enable_drafter")) r.enableDrafter = readBool(plain, "enable_drafter").value_or(false);
    if (plain.contains("enable_mtp")) a.enableMtp = readBool(plain, "enable_mtp").value_or(false);
    r.kvQuant = parseKvQuantOverride(plain);
    r.kvAttn = parseKvAttnExplicit(plain);

    AnthropicParse p;
    p.request = std::move(a);
    return p;
}

// The flag matters only together with "stop". Both writers rely on this when they read the matched
// sequence after seeing "stop_sequence".
std::string_view anthropicStopReason(std::string_view finishReason, bool stopSequenceMatched) {
    if (finishReason == "stop") return stopSequenceMatched ? "stop_sequence" : "end_turn";
    if (finishReason == "length") return "max_tokens";
    if (finishReason == "tool_calls") return "tool_use";
    return "end_turn";
}

base::Result<void> answerSubmitFailure(http::Conn& conn, const base::Error& error) {
    if (error.name == base::errors::kShutdown) return http::sendAnthropicError(conn, "api_error", "Server is shutting down", 503);
    base::logging::err("  -> 500 ({})", error.name);
    return http::sendAnthropicError(conn, "api_error", error.name, 500);
}

base::Error cancelledGeneration() {
    return base::Error{base::errors::kCancelled, "Generation was cancelled before it finished"};
}

std::string clientMessage(const base::Error& error) {
    // An error with only a name, say "OutOfMemory", reads "Internal server error: OutOfMemory".
    return error.detail.empty() ? "Internal server error: " + error.name : error.detail;
}

base::Result<void> handleAnthropicMessages(http::RequestContext& ctx, ChatEngine& engine) {
    auto parsed = parseAnthropicRequest(ctx.request.body, requestDefaults(ctx, engine));
    if (parsed.error) {
        base::logging::warn("{} -> 400 ({})", kRoute, parsed.error->reason);
        return http::sendAnthropicError(ctx.conn, "invalid_request_error", parsed.error->message, 400);
    }
    // With no error set, the request is present. The references below point into parsed, which
    // must stay alive until the answer has been written.
    const AnthropicRequest& a = *parsed.request;
    const ChatRequest& r = a.chat;
    logRequest(r);

    auto plan = prepareChatGeneration(kRoute, ctx.server.config.defaults, engine, r,
                                      messagesPlanRequest(a, ctx.server.config.defaults.speculation.promptLookup));
    if (!plan) return refusePlan(ctx.conn, plan.error());
    if (r.stream) return answerMessagesStream(ctx.conn, engine, r, *plan);
    return answerMessagesWhole(ctx.conn, engine, r, *plan);
}

}  // namespace api
