// GET /v1/models: every registry entry, loaded or only discovered, plus the
// models LAN peers share (local clients only).
#include <algorithm>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "http/server_response.h"
#include "http/server_routing.h"

namespace http {

namespace {

class JsonArray {
public:
    void add(std::string_view word) {
        if (!text_.empty()) text_ += ',';
        text_ += '"';
        text_ += word;
        text_ += '"';
    }
    std::string text() const { return "[" + text_ + "]"; }

private:
    std::string text_;
};

std::string optU64(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "null"; }

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isGguf(const ModelSummary& m) { return endsWith(m.path, ".gguf") || m.arch == "gguf"; }

void addMediaCaps(JsonArray& caps, const ModelSummary& m) {
    for (std::string_view word : mediaCapabilities(m)) caps.add(word);
}

std::string inputsOf(const MediaSummary& media) {
    JsonArray modalities;
    for (const std::string& input : media.inputs) modalities.add(input);
    return modalities.text();
}

// A loaded media model: the loaded form's keys, with its description in
// place of the text numbers its placeholder configuration holds.
std::string renderLoadedMedia(const ModelSummary& m, const MediaSummary& media) {
    JsonArray caps;
    addMediaCaps(caps, m);
    return fmt::format(
        "{{\"id\":{},\"object\":\"model\",\"created\":{},\"owned_by\":\"vantor\",\"loaded\":true,\"state\":\"ready\","
        "\"bytes_resident\":{},\"bytes_on_disk\":{},\"capabilities\":{},\"input_modalities\":{},"
        "\"meta\":{{\"architecture\":{},\"engine\":\"mlx\",{}}}}}",
        jsonEscape(m.name.empty() ? media.architecture : m.name), static_cast<long long>(std::time(nullptr)),
        m.bytesResident, optU64(m.bytesOnDisk), caps.text(), inputsOf(media), jsonEscape(media.architecture),
        mediaFieldsJson(media));
}

std::string renderLoaded(ServerState& state, const ModelSummary& m) {
    const ConfigSummary& c = *m.config;
    const std::string tpl = m.chatTemplate.value_or("");
    bool embeddingModel = c.encoderOnly || c.embeddingPooling;
    bool chat = !c.encoderOnly && (m.ggufFiles || !tpl.empty());

    JsonArray caps;
    if (chat) {
        caps.add("chat");
        caps.add("tool_use");
        caps.add("streaming");
    }
    if (m.visionEncoder) caps.add("vision");
    if (m.visionEncoder && m.visionTakesAudio) caps.add("audio");
    if (chat && chatTemplateSupportsThinking(tpl)) caps.add("reasoning");
    if (chat) caps.add("json_schema");
    if (embeddingModel) caps.add("embeddings");
    addMediaCaps(caps, m);

    JsonArray modalities;
    modalities.add("text");
    if (m.visionEncoder) modalities.add("image");
    if (m.visionEncoder && m.visionTakesAudio) modalities.add("audio");

    std::string engine = !m.engine.empty() ? m.engine : isGguf(m) ? "gguf" : "mlx";

    std::uint32_t ctx = contextSizeOf(state, m);
    std::string contextLength = ctx ? std::to_string(ctx) : "null";

    std::string embeddingMax = "null";
    if (embeddingModel) {
        embeddingMax = std::to_string(embeddingCeiling(state.config.embeddingMaxLength, c.maxPositionEmbeddings));
    }

    return fmt::format(
        "{{\"id\":{},\"object\":\"model\",\"created\":{},\"owned_by\":\"vantor\",\"loaded\":true,\"state\":\"ready\","
        "\"bytes_resident\":{},\"bytes_on_disk\":{},\"capabilities\":{},\"input_modalities\":{},"
        "\"meta\":{{\"architecture\":{},\"engine\":\"{}\",\"vocab_size\":{},\"hidden_size\":{},\"num_layers\":{},"
        "\"quantization\":\"{}-bit\",\"context_length\":{},\"model_max_tokens\":{},\"embedding_max_length\":{},"
        "\"is_moe\":{},\"drafter_loaded\":{},\"drafter_path\":{},\"mtp_loaded\":{},\"gen_temperature\":{},"
        "\"gen_top_p\":{},\"gen_top_k\":{}}}}}",
        jsonEscape(m.name.empty() ? c.modelType : m.name), static_cast<long long>(std::time(nullptr)),
        m.bytesResident, optU64(m.bytesOnDisk), caps.text(), modalities.text(), jsonEscape(c.modelType), engine,
        c.vocabSize, c.hiddenSize, c.numLayers, c.quantBits, contextLength, c.maxPositionEmbeddings, embeddingMax,
        c.numExperts != 0, m.drafter, m.drafterPath ? jsonEscape(*m.drafterPath) : std::string("null"), m.mtp,
        optSamplingRecJson(c.genTemperature), optSamplingRecJson(c.genTopP),
        c.genTopK ? std::to_string(*c.genTopK) : std::string("null"));
}

std::string renderCatalogue(const ModelSummary& m) {
    std::string out = fmt::format(
        "{{\"id\":{},\"object\":\"model\",\"created\":0,\"owned_by\":\"vantor\",\"loaded\":false,\"state\":\"{}\","
        "\"bytes_resident\":0,\"bytes_on_disk\":{}",
        jsonEscape(m.name), entryStateName(m.state), optU64(m.bytesOnDisk));
    if (m.errorText) out += ",\"error\":" + jsonEscape(*m.errorText);

    const StubMeta* meta = m.stub ? &*m.stub : nullptr;
    std::optional<JsonArray> caps;
    if (m.archMedia) {
        caps.emplace();
        switch (*m.archMedia) {
            case MediaKind::image: caps->add("image"); break;
            case MediaKind::audio:
                caps->add("audio");
                if (m.arch == "acestep") caps->add("music");
                break;
            case MediaKind::video: caps->add("video"); break;
            case MediaKind::mesh: caps->add("3d"); break;
        }
    } else if (m.arch == "bert" || (meta && meta->embedding)) {
        caps.emplace();
        caps->add("embeddings");
    } else if (m.arch == "gguf") {
        caps.emplace();
        for (auto w : {"chat", "tool_use", "streaming", "json_schema"}) caps->add(w);
    } else if (meta && (meta->chat || meta->vision || meta->pooling)) {
        caps.emplace();
        if (meta->chat)
            for (auto w : {"chat", "tool_use", "streaming", "json_schema"}) caps->add(w);
        if (meta->vision) caps->add("vision");
        if (meta->pooling || meta->embeddingByName) caps->add("embeddings");
    }
    if (caps) out += ",\"capabilities\":" + caps->text();

    if (meta && meta->vision) out += ",\"input_modalities\":[\"text\",\"image\"]";
    else if ((meta && meta->chat) || m.arch == "gguf") out += ",\"input_modalities\":[\"text\"]";
    else if (m.media) out += ",\"input_modalities\":" + inputsOf(*m.media);

    out += ",\"meta\":{";
    bool first = true;
    auto key = [&](std::string_view k) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += k;
        out += "\":";
    };
    const std::string& architecture = m.media ? m.media->architecture : m.arch;
    if (!architecture.empty()) {
        key("architecture");
        out += jsonEscape(architecture);
    }
    key("engine");
    out += isGguf(m) ? "\"gguf\"" : "\"mlx\"";
    if (m.media) out += "," + mediaFieldsJson(*m.media);
    if (meta) {
        out += fmt::format(
            ",\"vocab_size\":{},\"hidden_size\":{},\"num_layers\":{},\"quantization\":\"{}-bit\","
            "\"context_length\":{},\"model_max_tokens\":{},\"is_moe\":{}",
            meta->vocabSize, meta->hiddenSize, meta->numLayers, meta->quantBits, meta->maxPositionEmbeddings,
            meta->maxPositionEmbeddings, meta->moe);
    }
    key("bytes_on_disk");
    out += optU64(m.bytesOnDisk);
    out += "}}";
    return out;
}

}  // namespace

std::string_view entryStateName(EntryState state) {
    switch (state) {
        case EntryState::unloaded: return "unloaded";
        case EntryState::loading: return "loading";
        case EntryState::ready: return "ready";
        case EntryState::error: return "error";
        case EntryState::evicting: return "evicting";
    }
    return "unloaded";
}

std::string optSamplingRecJson(std::optional<float> value) {
    if (!value) return "null";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, *value);
    return std::string(buf, res.ptr);
}

std::vector<std::string_view> mediaCapabilities(const ModelSummary& m) {
    std::vector<std::string_view> words;
    if (m.imageEngine) words.push_back("image");
    if (m.audioEngine && !(m.visionEncoder && m.visionTakesAudio)) words.push_back("audio");
    if (m.audioEngine && m.audioIsMusic) words.push_back("music");
    if (m.videoEngine) words.push_back("video");
    if (m.meshEngine) words.push_back("3d");
    return words;
}

std::string mediaFieldsJson(const MediaSummary& media) {
    std::string out = fmt::format("\"kind\":{},\"backend\":{}", jsonEscape(media.kind), jsonEscape(media.backend));
    if (!media.takes.empty()) out += ",\"takes\":" + media.takes;
    if (media.unavailable) out += ",\"unavailable\":" + jsonEscape(*media.unavailable);
    return out;
}

std::string renderModelEntry(ServerState& state, const ModelSummary& model) {
    if (model.state == EntryState::ready && model.media) return renderLoadedMedia(model, *model.media);
    // A GGUF file's engine may encode chats itself, without a template.
    const bool chatReady = model.chatTemplate || model.ggufFiles;
    if (model.state == EntryState::ready && model.config && chatReady) return renderLoaded(state, model);
    return renderCatalogue(model);
}

base::Result<void> handleModels(ServerState& state, Conn& conn, bool lanView) {
    std::vector<ModelSummary> models = state.backend.listModels();
    std::string defaultName = state.backend.defaultModel().value_or(std::string{});
    std::stable_sort(models.begin(), models.end(), [&](const ModelSummary& a, const ModelSummary& b) {
        bool aDefault = !defaultName.empty() && a.name == defaultName;
        bool bDefault = !defaultName.empty() && b.name == defaultName;
        if (aDefault != bDefault) return aDefault;
        return a.lastUse > b.lastUse;
    });

    std::string list;
    auto append = [&](std::string_view entry) {
        if (!list.empty()) list += ',';
        list += entry;
    };
    for (const auto& m : models) {
        if (lanView && !(state.lan && state.lan->sharedAllows(m.name))) continue;
        append(renderModelEntry(state, m));
    }
    if (!lanView && state.lan) {
        std::lock_guard lock(state.lan->mutex);
        for (const auto& peer : state.lan->peers)
            for (const auto& pm : peer.models) append(pm.entryText);
    }
    std::string body = "{\"object\":\"list\",\"data\":[" + list + "]}";
    logHttpResponse("200 OK", "application/json", body);
    if (state.lan) {
        std::string head = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n"
            "X-VANTOR-LAN-Token: {}\r\nAccess-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type, Authorization\r\n\r\n",
            body.size(), state.lan->token);
        return conn.respond(head, body);
    }
    return sendResponseFramed(conn, "200 OK", "application/json", body);
}

bool chatTemplateSupportsThinking(std::string_view templateText) {
    for (std::string_view marker : {"enable_thinking", "<think>", "thought", "<|channel>"})
        if (templateText.find(marker) != std::string_view::npos) return true;
    return false;
}

}  // namespace http
