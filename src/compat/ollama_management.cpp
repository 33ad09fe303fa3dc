/*
 * Answers the Ollama requests for the version, the model lists, the details of a model and a pull,
 * and refuses the authoring paths. The list and show handlers ask the backend for its current
 * models and write the JSON as text. handleShow and handlePull first take the model name from the
 * request body. handlePull answers through PullLines, which holds back the response head until the
 * first line, so that a failure before it can still carry an HTTP error status.
 */
#include "compat/ollama_management.h"

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "compat/ollama_json.h"
#include "http/server_response.h"
#include "http/server_routing.h"
#include "models/families.h"
#include "models/hub_download.h"

namespace ollama {

namespace {

using nlohmann::json;

// The head gives no Content-Length, since the number of progress lines is unknown when it goes
// out; the close of the connection marks the end of the body.
constexpr std::string_view kPullHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-cache\r\nConnection: close\r\n"
    "Access-Control-Allow-Origin: *\r\n\r\n";

base::Result<void> answerJson(http::Conn& conn, std::string_view body) {
    http::logHttpResponse("200 OK", "application/json", body);
    return http::sendResponseFramed(conn, "200 OK", "application/json", body);
}

// The member's text when it is a string, else empty; none when the member is absent.
std::optional<std::string> textMember(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : std::string();
}

// "model" when present, else "name"; empty when neither is a usable string.
std::string requestedName(const json& request) {
    // A "model" member decides as soon as it is present: {"model":5,"name":"x"} gives an empty
    // name, which the handlers answer with 400.
    if (auto model = textMember(request, "model")) return *model;
    return textMember(request, "name").value_or("");
}

// embeddingOnly keeps completion, tools and thinking out of the capability list, and embeddings
// adds the embedding word. capabilitiesOf sets the first only together with the second.
struct Capabilities {
    bool embeddingOnly = false;
    bool embeddings = false;
};

Capabilities capabilitiesOf(const http::ModelSummary& model) {
    // Without a configuration the architecture word is all there is to judge by, so such a model
    // is either an encoder with both flags or a text model with neither.
    if (!model.config) {
        bool bert = model::isEncoderWord(model.arch);
        return {bert, bert};
    }
    if (model.config->encoderOnly) return {true, true};
    return {false, model.config->embeddingPooling};
}

void writeWords(std::string& out, const std::vector<std::string_view>& words) {
    out += '[';
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ',';
        writeJsonString(out, words[i]);
    }
    out += ']';
}

// A media model: what it is in place of the numbers of its placeholder
// text configuration, and what it makes as its capabilities.
std::string mediaShowBody(const http::ModelSummary& model, const http::MediaSummary& media) {
    std::string out = "{\"modelfile\":\"\",\"parameters\":\"\",\"template\":\"\",\"details\":";
    writeDetails(out, tagEntryOf(model));
    out += ",\"model_info\":{\"general.architecture\":";
    writeJsonString(out, media.architecture);
    out += ",\"general.basename\":";
    writeJsonString(out, model.name);
    // The media fields are spliced in after a comma, so mediaFieldsJson has to give at least one
    // bare member, without braces, or the object would be malformed.
    out += "," + http::mediaFieldsJson(media) + "},\"capabilities\":";
    writeWords(out, http::mediaCapabilities(model));
    out += '}';
    return out;
}

std::string showBody(http::ServerState& state, const http::ModelSummary& model) {
    // Media models leave here, so the context length and the text capabilities below are worked
    // out for the others only.
    if (model.media) return mediaShowBody(model, *model.media);
    const TagEntry entry = tagEntryOf(model);
    const std::string templateText = model.chatTemplate.value_or("");
    const Capabilities caps = capabilitiesOf(model);
    // 0 stands for an unknown length and leaves the context_length member out of the answer.
    const std::uint32_t contextLength = model.config ? http::contextSizeOf(state, model) : 0;

    std::string out = "{\"modelfile\":\"\",\"parameters\":\"\",\"template\":";
    writeJsonString(out, templateText);
    out += ",\"details\":";
    writeDetails(out, entry);
    out += ",\"model_info\":{\"general.architecture\":";
    writeJsonString(out, entry.family);
    out += ",\"general.basename\":";
    writeJsonString(out, model.name);
    if (contextLength != 0) {
        // The key carries the family as its prefix, "llama.context_length" for the family "llama".
        // The quotes are written by hand around the whole key, so the family goes in as an escaped
        // body only.
        out += ",\"";
        writeJsonStringBody(out, entry.family);
        out += ".context_length\":" + std::to_string(contextLength);
    }
    out += "},\"capabilities\":";
    std::vector<std::string_view> words;
    if (!caps.embeddingOnly) words.insert(words.end(), {"completion", "tools"});
    if (model.visionEncoder) words.push_back("vision");
    // An encoder is never said to think, whatever its chat template holds.
    if (!caps.embeddingOnly && http::chatTemplateSupportsThinking(templateText)) words.push_back("thinking");
    if (caps.embeddings) words.push_back("embedding");
    writeWords(out, words);
    out += '}';
    return out;
}

// The NDJSON progress of one pull: {"status":…} lines, and the error line.
class PullLines {
public:
    PullLines(http::Conn& conn, bool quiet) : conn_(conn), quiet_(quiet) {}

    base::Result<void> emit(std::string_view key, std::string_view text) {
        // The flag is set before the write, so a head that fails partway is not sent twice, and
        // handlePull does not start a second HTTP response behind it.
        if (!headSent_) {
            headSent_ = true;
            conn_.stampWrite();
            if (auto sent = conn_.writeAll(kPullHead); !sent) return sent;
        }
        // The key goes in unescaped and must be a plain word; the text is escaped.
        std::string line = "{\"" + std::string(key) + "\":";
        writeJsonString(line, text);
        line += "}\n";
        return conn_.writeAll(line);
    }
    void report(std::string_view text) {
        // The result of the write is dropped, so a client that has gone away does not stop the
        // download.
        if (!quiet_) (void)emit("status", text);
    }
    void speak() { quiet_ = false; }
    bool headSent() const { return headSent_; }

private:
    http::Conn& conn_;
    bool quiet_;
    bool headSent_ = false;
};

}  // namespace

std::string resolveModelName(std::string_view name, std::span<const http::ModelSummary> models) {
    if (std::string chosen = resolveRegistryName(name, models); !chosen.empty()) return chosen;
    // This catches short names that share no text with the repository they stand for. The registry
    // must hold the repository id exactly, or the name stays unresolved.
    const auto ref = hub_download::resolveShortName(name);
    if (!ref) return {};
    for (const http::ModelSummary& model : models)
        if (model.name == ref->repo_id) return model.name;
    return {};
}

base::Result<void> handleVersion(http::RequestContext& ctx, std::string_view version) {
    const std::string_view method = ctx.request.method;
    base::logging::debug("{} /api/version -> 200", method);
    const std::string body = "{\"version\":\"" + std::string(version) + "\"}";
    // HEAD states the length that the GET body would have but sends no body.
    if (method == "HEAD") return ctx.conn.respond(http::responseHead("200 OK", "application/json", body.size()), "");
    return answerJson(ctx.conn, body);
}

base::Result<void> handleTags(http::RequestContext& ctx, bool running) {
    std::string body = "{\"models\":[";
    bool first = true;
    for (const http::ModelSummary& model : ctx.server.backend.listModels()) {
        // Only /api/ps filters by state. The resident size is handed over for both lists, but
        // writeTagModel writes it only when `running` is set.
        if (running && model.state != http::EntryState::ready) continue;
        if (!first) body += ',';
        first = false;
        writeTagModel(body, tagEntryOf(model), model.bytesResident, running);
    }
    body += "]}";
    base::logging::debug("GET  {} -> 200", running ? "/api/ps" : "/api/tags");
    return answerJson(ctx.conn, body);
}

base::Result<void> handleShow(http::RequestContext& ctx) {
    const json request = base::parseRequestJson<json>(ctx.request.body);
    // A body that is not a JSON object ends in the same 400 as a missing name.
    const std::string name = request.is_object() ? requestedName(request) : std::string();
    if (name.empty()) return http::sendOllamaError(ctx.conn, "400 Bad Request", "model is required");
    // Every id a chat request takes.
    const std::optional<std::string> chosen = http::servedModelName(ctx.server, ctx.request, name);
    // Kept in a local because `model` points into it until the body has been built.
    const std::vector<http::ModelSummary> models = ctx.server.backend.listModels();
    const http::ModelSummary* model = nullptr;
    for (const http::ModelSummary& m : models)
        if (chosen && m.name == *chosen) model = &m;
    if (!model) {
        base::logging::warn("POST /api/show -> 404 (unknown model {})", base::logging::escaped(name));
        return http::sendOllamaError(ctx.conn, "404 Not Found", "model not found");
    }
    const std::string body = showBody(ctx.server, *model);
    base::logging::debug("POST /api/show -> 200 ({})", base::logging::escaped(name));
    return answerJson(ctx.conn, body);
}

base::Result<void> handlePull(http::RequestContext& ctx) {
    const json request = base::parseRequestJson<json>(ctx.request.body);
    if (!request.is_object()) return http::sendOllamaError(ctx.conn, "400 Bad Request", "model is required");
    const std::string name = requestedName(request);
    auto stream = request.find("stream");
    // Progress is streamed when "stream" is absent or true. Any other value, such as false, null
    // or "yes", turns it off.
    const bool streaming = stream == request.end() || (stream->is_boolean() && stream->get<bool>());
    if (name.empty()) return http::sendOllamaError(ctx.conn, "400 Bad Request", "model is required");
    // Only two segments of the hub's id alphabet resolve, so the folder stays under the model root.
    const auto ref = hub_download::resolveShortName(name);
    if (!ref)
        return http::sendOllamaError(ctx.conn, "404 Not Found",
                                     "unknown model name; use a known short name or a HuggingFace 'org/repo' id");
    const std::string dest = hub_download::modelDestPath(hub_download::homeFolder(), ref->repo_id);
    base::logging::info("POST /api/pull {} -> {}", base::logging::escaped(name), dest);

    // Quiet silences report but not emit, so a pull without streaming that succeeds answers with
    // the closing status line alone.
    PullLines lines(ctx.conn, !streaming);
    // A model already on disk skips the download but is still registered below, so a repeated pull
    // ends in success too.
    if (!hub_download::modelPresent(dest)) {
        auto pulled = hub_download::pullRepo(*ref, dest, [&lines](std::string_view text) { lines.report(text); },
                                             false);
        if (!pulled) {
            // What failed and why, as the pull reported it last.
            const std::string failure = "pull failed: " + pulled.error().detail;
            // Once the head is out, the status 200 can't be taken back, so the failure travels as
            // an error line. Without streaming nothing has been sent at this point, and the client
            // gets a real 500.
            if (lines.headSent()) {
                (void)lines.emit("error", failure);
                return {};
            }
            return http::sendOllamaError(ctx.conn, "500 Internal Server Error", failure);
        }
    }
    (void)ctx.server.backend.registerByPath(dest);
    lines.speak();
    (void)lines.emit("status", "success");
    return {};
}

base::Result<bool> refuseAuthoring(http::RequestContext& ctx) {
    const std::string_view path = ctx.request.path;
    // Prefixes also cover the longer paths below them, such as /api/blobs/ followed by a digest.
    for (std::string_view prefix : {"/api/create", "/api/copy", "/api/delete", "/api/push", "/api/blobs"}) {
        if (!path.starts_with(prefix)) continue;
        base::logging::warn("{} {} -> 501 (unsupported ollama endpoint)", base::logging::escaped(ctx.request.method), base::logging::escaped(path));
        auto sent = http::sendOllamaError(ctx.conn, "501 Not Implemented",
                                          "this Ollama endpoint is not supported by vantor; manage models via "
                                          "/v1/load-model, /api/pull, or the Tolvane app");
        if (!sent) return std::unexpected(sent.error());
        // True means that a response has gone out and the request is finished; a failure to send
        // it comes back as the error instead.
        return true;
    }
    return false;
}

}  // namespace ollama
