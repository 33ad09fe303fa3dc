/*
 * Converts the input of a Responses request into chat messages, its function tools into nested
 * tool JSON, and a JSON output format into prompt text. parseInput builds one list in the order
 * instructions, prior messages, new input, with appendItem choosing the conversion for each array
 * item by its type. Images are admitted while their parts are read and decoded together at the
 * end. Items of unknown shape are skipped, whereas an image that cannot be used fails the whole
 * request. unansweredCallId is a separate check that tool outputs belong to a known call.
 */
#include "compat/responses_input.h"

#include <set>

#include <fmt/format.h>

#include "base/error_names.h"
#include "compat/compaction_blob.h"

namespace responses {
namespace {

// The JSON demand is limited to final messages, since an unconditional one would contradict
// calling a function. The trailing space lets kSchemaLead follow directly.
constexpr std::string_view kJsonWithTools =
    "If you answer without calling a function, respond with valid JSON only. Do not include markdown or "
    "explanation outside the JSON. If a function call is needed, call the function instead; this JSON format "
    "applies only to final assistant messages. ";
constexpr std::string_view kJsonOnly = "Respond with valid JSON only. No other text, no markdown, no explanation. ";
constexpr std::string_view kSchemaLead = "Your response MUST conform to this JSON schema:\n";

// The member as a string; empty when absent or of another kind.
std::string stringMember(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Points into the object instead of copying, so the result is good only while obj lives unchanged.
// Null means the type is absent or not a string.
const std::string* typeOf(const Json& obj) {
    auto it = obj.find("type");
    return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Each call becomes an assistant message of its own with no text, so two function_call items in a
// row give two messages.
void appendFunctionCall(std::vector<chat::Message>& messages, const Json& item) {
    chat::ToolCall call;
    call.id = stringMember(item, "call_id");
    call.name = stringMember(item, "name");
    auto args = item.find("arguments");
    // Missing or non-string arguments become an empty object, while an empty string is kept as it
    // is.
    call.arguments = args != item.end() && args->is_string() ? args->get<std::string>() : "{}";
    chat::Message m;
    m.role = "assistant";
    m.tool_calls = std::vector<chat::ToolCall>{std::move(call)};
    messages.push_back(std::move(m));
}

void appendFunctionCallOutput(std::vector<chat::Message>& messages, const Json& item) {
    chat::Message m;
    m.role = "tool";
    m.content = stringMember(item, "output");
    // This id ties the result to the call that appendFunctionCall stored under the same call_id.
    m.tool_call_id = stringMember(item, "call_id");
    messages.push_back(std::move(m));
}

// Puts the messages folded into the blob where the item stood, so one item can add several. An
// item whose blob is missing or does not decode adds nothing.
void appendCompaction(std::vector<chat::Message>& messages, const Json& item) {
    auto content = item.find("encrypted_content");
    if (content == item.end() || !content->is_string()) return;
    auto folded = decodeCompactionBlob(content->get_ref<const std::string&>());
    if (!folded) return;
    for (auto& m : *folded) messages.push_back(std::move(m));
}

base::Result<void> appendItem(std::vector<chat::Message>& messages, const Json& item, std::size_t number,
                              http::RequestImages* images) {
    if (!item.is_object()) return {};
    auto type = item.find("type");
    // An item without a type is read as a message, so {"role":"user","content":"hi"} works as it
    // stands. A type that is present but not a string skips the item.
    if (type == item.end()) return appendMessageItem(messages, item, number, images);
    if (!type->is_string()) return {};
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "message") return appendMessageItem(messages, item, number, images);
    if (t == "function_call") appendFunctionCall(messages, item);
    else if (t == "function_call_output") appendFunctionCallOutput(messages, item);
    else if (t == "compaction") appendCompaction(messages, item);
    // Reasoning items are never fed back; built-in tool items and files are not read.
    return {};
}

}  // namespace

chat::Message textMessage(std::string role, std::string content) {
    chat::Message m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

base::Result<std::vector<chat::Message>> parseInput(const Json* input, std::optional<std::string_view> instructions,
                                                    const std::vector<chat::Message>& prior,
                                                    http::RequestImages* images) {
    std::vector<chat::Message> messages;
    // Non-empty instructions replace the system messages of the prior turns, so an old prompt does
    // not stand beside the new one. Empty instructions count as none and leave the prior ones in
    // place. System messages in the new input are kept either way.
    bool replaceSystem = instructions && !instructions->empty();
    if (replaceSystem) messages.push_back(textMessage("system", std::string(*instructions)));
    for (const auto& m : prior)
        if (!replaceSystem || m.role != "system") messages.push_back(m);
    if (!input) return messages;
    if (input->is_string()) messages.push_back(textMessage("user", input->get<std::string>()));
    if (input->is_array()) {
        std::size_t number = 0;
        // The number goes up for skipped items too, so an image error names the item's real
        // position in the request, counted from 1.
        for (const auto& item : *input)
            if (auto added = appendItem(messages, item, ++number, images); !added)
                return std::unexpected(added.error());
    }
    // Decoding waits until the list is complete and covers all of it, prior messages included.
    if (images)
        if (auto decoded = images->decodeInto(messages); !decoded) return base::fail("BadImage", decoded.error().detail);
    return messages;
}

namespace {

// The URL of an "input_image" part: "image_url" as a string, or its "url" when it is an object.
const std::string* inputImageUrl(const Json& part) {
    auto url = part.find("image_url");
    if (url == part.end()) return nullptr;
    if (url->is_string()) return &url->get_ref<const std::string&>();
    if (!url->is_object()) return nullptr;
    auto inner = url->find("url");
    return inner != url->end() && inner->is_string() ? &inner->get_ref<const std::string&>() : nullptr;
}

// The image of an "input_image" part, or why it gives none, after the image's name.
base::Result<chat::ImageData> inputImage(const Json& part, std::string name, http::RequestImages& images) {
    if (const std::string* url = inputImageUrl(part)) return images.admit(*url, std::move(name));
    // These messages start with a verb because the caller puts the image's name in front, as in
    // "image 1 of input item 2 has no image_url: ...".
    if (part.contains("file_id"))
        return base::fail(base::errors::kNotDataUrl, fmt::format("names a file (file_id): {}", http::kImagesAsDataUrls));
    return base::fail(base::errors::kNotDataUrl, fmt::format("has no image_url: {}", http::kImagesAsDataUrls));
}

}  // namespace

// Takes content as a plain string or as an array of parts. An item without a string role or
// without content is skipped and is no error.
base::Result<void> appendMessageItem(std::vector<chat::Message>& messages, const Json& item, std::size_t number,
                                     http::RequestImages* images) {
    auto role = item.find("role");
    auto content = item.find("content");
    if (role == item.end() || !role->is_string() || content == item.end()) return {};
    chat::Message m;
    m.role = role->get<std::string>();
    if (content->is_string()) m.content = content->get<std::string>();
    if (content->is_array()) {
        std::size_t imageCount = 0;
        for (const auto& part : *content) {
            if (!part.is_object()) continue;
            const std::string* type = typeOf(part);
            if (type && *type == "input_image") {
                // Counted before anything can skip the image, so the name follows its place among
                // the item's images: the second one in item 3 is "image 2 of input item 3".
                ++imageCount;
                if (!images) continue;  // the model takes no images
                std::string name = fmt::format("image {} of input item {}", imageCount, number);
                auto image = inputImage(part, name, *images);
                if (!image) return base::fail("BadImage", name + " " + image.error().detail);
                m.images.push_back(std::move(*image));
                continue;
            }
            // Accepting output_text lets an assistant message from an earlier response be sent
            // back as input.
            if (!type || (*type != "input_text" && *type != "text" && *type != "output_text")) continue;
            auto text = part.find("text");
            if (text == part.end() || !text->is_string()) continue;
            // The newline goes only between texts: parts "a" and "b" give two lines, and an empty
            // first part leaves no blank line.
            if (!m.content.empty()) m.content += '\n';
            m.content += text->get_ref<const std::string&>();
        }
    }
    // A message left with neither text nor images, such as one with an empty content array, is not
    // added.
    if (m.content.empty() && m.images.empty()) return {};
    messages.push_back(std::move(m));
    return {};
}

// Gives nullopt when every output has its call, an empty string when an output lacks a string
// call_id, and otherwise the first id that no call carries.
std::optional<std::string> unansweredCallId(const Json& input, const std::vector<chat::Message>& prior) {
    if (!input.is_array()) return std::nullopt;
    auto typed = [](const Json& item, std::string_view type) {
        // The order of tests matters: operator[] on a const object requires the key to exist, so
        // contains() must come before it.
        return item.is_object() && item.contains("type") && item["type"] == type;
    };
    std::set<std::string, std::less<>> known;
    for (const chat::Message& m : prior)
        if (m.tool_calls)
            for (const chat::ToolCall& call : *m.tool_calls) known.insert(call.id);
    // All calls are gathered before any output is checked, so an output may stand ahead of its
    // call in the array.
    for (const Json& item : input)
        if (typed(item, "function_call") && item.contains("call_id") && item["call_id"].is_string())
            known.insert(item["call_id"].get<std::string>());
    for (const Json& item : input) {
        if (!typed(item, "function_call_output")) continue;
        if (!item.contains("call_id") || !item["call_id"].is_string()) return std::string();
        const std::string& callId = item["call_id"].get_ref<const std::string&>();
        if (!known.contains(callId)) return callId;
    }
    return std::nullopt;
}

// Moves the flat members of a function tool into a nested "function" object:
// {"type":"function","name":"f"} becomes
// {"type":"function","function":{"name":"f","description":"","parameters":{}}}. Tools of other
// types are left out, so the result can be "[]".
std::string buildToolsJson(const Json& tools) {
    std::string out = "[";
    bool first = true;
    for (const auto& tool : tools) {
        if (!tool.is_object()) continue;
        const std::string* type = typeOf(tool);
        if (!type || *type != "function") continue;
        if (!first) out += ',';
        // Cleared only once a tool has passed the filters, so skipped tools leave no stray comma.
        first = false;
        out += R"({"type":"function","function":{"name":)" + jsonEscape(stringMember(tool, "name"));
        out += R"(,"description":)" + jsonEscape(stringMember(tool, "description"));
        out += R"(,"parameters":)";
        auto params = tool.find("parameters");
        if (params == tool.end()) out += "{}";
        else serializeJsonValue(out, *params);
        out += "}}";
    }
    out += ']';
    return out;
}

// The schema comes last, in compact form, directly after its lead line. With a null schema only
// the general JSON wording is returned.
std::string buildResponsesJsonInstruction(const Json* schema, bool toolsOffered) {
    std::string out(toolsOffered ? kJsonWithTools : kJsonOnly);
    if (schema) {
        out += kSchemaLead;
        out += schema->dump();
    }
    return out;
}

}  // namespace responses
