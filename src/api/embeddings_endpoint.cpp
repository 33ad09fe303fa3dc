#include "api/embeddings_endpoint.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/logger.h"
#include "http/server_response.h"
#include "models/families.h"
#include "models/model.h"
#include "models/model_registry.h"
#include "scheduler/scheduler.h"
#include "tokenizer/tokenizer.h"

namespace api {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kRoute = "POST /v1/embeddings";

class SchedulerEmbedder : public Embedder {
public:
    SchedulerEmbedder(scheduler::Scheduler& scheduler, model_registry::LoadedModel& entry)
        : scheduler_(scheduler), entry_(entry) {}

    EmbeddingTraits traits() const override {
        const model::ModelConfig& config = *entry_.config;
        EmbeddingTraits t;
        t.modelType = config.model_type;
        t.bertFamily = model::familyOf(config).stack == model::Stack::encoder;
        t.lastTokenPooling = config.pooling == model::Pooling::last_token;
        t.bos = config.bos_token_id;
        if (config.eos_count > 0) t.firstEos = config.eos_token_ids[0];
        t.contextWindow = config.max_position_embeddings;
        t.maxTokenBytes = entry_.tokenizer->max_token_bytes;
        t.vocabSize = config.vocab_size;
        return t;
    }

    base::Result<std::vector<std::uint32_t>> encode(std::string_view text) override {
        return entry_.tokenizer->encode(text);
    }

    base::Result<std::vector<std::vector<float>>> compute(std::span<const std::vector<std::uint32_t>> inputs) override {
        return scheduler_.computeEmbeddings(&entry_, inputs);
    }

private:
    scheduler::Scheduler& scheduler_;
    model_registry::LoadedModel& entry_;
};

base::Result<void> sendBadRequest(http::Conn& conn, std::string_view message) {
    return http::sendErrorResponse(conn, "400 Bad Request", "invalid_request_error", message, std::nullopt);
}

base::Result<void> refuse(http::Conn& conn, std::string_view message) {
    base::logging::warn("{} -> 400 ({})", kRoute, message);
    return sendBadRequest(conn, message);
}

// One input: a text, or the token ids of an array of integers.
struct EmbeddingInput {
    std::string_view text;  // within the request's JSON
    const Json* ids = nullptr;
};

bool allIntegers(const Json& array) {
    return !array.empty() && std::all_of(array.begin(), array.end(), [](const Json& v) { return v.is_number_integer(); });
}

// The inputs of "input": a string is one text and an array of integers one
// list of token ids; any other array contributes its strings and its arrays
// of integers, in order, and skips the rest. None when "input" is of another kind.
std::optional<std::vector<EmbeddingInput>> collectInputs(const Json& input) {
    if (input.is_string()) return std::vector<EmbeddingInput>{{input.get_ref<const std::string&>()}};
    if (!input.is_array()) return std::nullopt;
    if (allIntegers(input)) return std::vector<EmbeddingInput>{{{}, &input}};
    std::vector<EmbeddingInput> inputs;
    for (const Json& element : input) {
        if (element.is_string()) inputs.push_back({element.get_ref<const std::string&>()});
        else if (element.is_array() && allIntegers(element)) inputs.push_back({{}, &element});
    }
    return inputs;
}

// The ends the model's pooling expects around a text's tokens.
void adjustEnds(std::vector<std::uint32_t>& ids, const EmbeddingTraits& t) {
    if (t.bertFamily) {
        if (t.bos && (ids.empty() || ids.front() != *t.bos)) ids.insert(ids.begin(), *t.bos);
        if (t.firstEos && (ids.empty() || ids.back() != *t.firstEos)) ids.push_back(*t.firstEos);
    } else if (t.lastTokenPooling && t.firstEos && (ids.empty() || ids.back() != *t.firstEos)) {
        ids.push_back(*t.firstEos);
    }
}

// The token ids of an id input; the refusal's message names the first id the model has no row for.
std::variant<std::vector<std::uint32_t>, std::string> tokenIds(const Json& ids, std::size_t index, std::uint32_t vocab) {
    const std::uint64_t limit = vocab != 0 ? vocab : std::uint64_t{1} << 32;
    std::vector<std::uint32_t> out;
    for (const Json& id : ids) {
        if (!id.is_number_unsigned() || id.get<std::uint64_t>() >= limit)
            return fmt::format("Input at index {} holds token id {}, which is not in the model's vocabulary (ids 0 to {})",
                               index, id.dump(), limit - 1);
        out.push_back(static_cast<std::uint32_t>(id.get<std::uint64_t>()));
    }
    return out;
}

// The inputs' token lists with their ends adjusted, or the message refusing
// the request and whether the refusal wrote its own warning line.
struct Tokenized {
    std::vector<std::vector<std::uint32_t>> lists;
    std::size_t tokens = 0;
    std::optional<std::string> refusal;
    bool logged = false;
};

Tokenized refusal(std::string message, bool logged = false) { return Tokenized{{}, 0, std::move(message), logged}; }

// Texts are weighed by their bytes before they are tokenized: at most
// `tokens` tokens of the longest token text's bytes (no bound when either is unknown).
bool overBytes(std::size_t bytes, std::size_t tokens, std::size_t maxTokenBytes) {
    return tokens != 0 && maxTokenBytes != 0 && bytes > tokens * maxTokenBytes;
}

// The refusal of texts too long to tokenize: one past the ceiling's bytes, or all past the batch's.
std::optional<Tokenized> weighTexts(const std::vector<EmbeddingInput>& inputs, const EmbeddingTraits& traits,
                                    std::uint32_t ceiling) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::size_t size = inputs[i].text.size();
        if (overBytes(size, ceiling, traits.maxTokenBytes)) {
            base::logging::warn("  embedding input {} over limit: {} bytes > {} tokens", i, size, ceiling);
            return refusal(fmt::format("Input at index {} exceeds the maximum embedding input length: {} bytes given, "
                                       "at most {} allowed ({} tokens of up to {} bytes)",
                                       i, size, std::size_t{ceiling} * traits.maxTokenBytes, ceiling,
                                       traits.maxTokenBytes),
                           true);
        }
        bytes += size;
    }
    if (!overBytes(bytes, kMaxEmbeddingBatchTokens, traits.maxTokenBytes)) return std::nullopt;
    return refusal(fmt::format("The inputs hold {} bytes, at most {} are embedded in one request ({} tokens of up to "
                               "{} bytes): send the inputs in smaller batches",
                               bytes, kMaxEmbeddingBatchTokens * traits.maxTokenBytes, kMaxEmbeddingBatchTokens,
                               traits.maxTokenBytes));
}

base::Result<Tokenized> tokenizeInputs(Embedder& model, const std::vector<EmbeddingInput>& inputs,
                                       const EmbeddingTraits& traits, std::uint32_t ceiling) {
    if (auto refused = weighTexts(inputs, traits, ceiling)) return std::move(*refused);
    Tokenized out;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const EmbeddingInput& input = inputs[i];
        std::vector<std::uint32_t> ids;
        if (input.ids) {
            auto read = tokenIds(*input.ids, i, traits.vocabSize);
            if (auto* message = std::get_if<std::string>(&read)) return refusal(std::move(*message));
            ids = std::move(std::get<std::vector<std::uint32_t>>(read));
        } else {
            auto encoded = model.encode(input.text);
            if (!encoded) return std::unexpected(encoded.error());
            ids = std::move(*encoded);
        }
        adjustEnds(ids, traits);
        if (ids.empty()) return refusal(fmt::format("Input at index {} is empty: it gives no token to embed", i));
        if (ceiling != 0 && ids.size() > ceiling) {
            base::logging::warn("  embedding input {} over limit: {} > {}", i, ids.size(), ceiling);
            return refusal(embedOverflowMessage(i, ids.size(), ceiling), true);
        }
        out.tokens += ids.size();
        if (out.tokens > kMaxEmbeddingBatchTokens)
            return refusal(fmt::format("The inputs hold more than {0} tokens (input {1} passes the limit): at most "
                                       "{0} tokens are embedded in one request, send the inputs in smaller batches",
                                       kMaxEmbeddingBatchTokens, i));
        out.lists.push_back(std::move(ids));
    }
    return out;
}

// The vector's float32 bytes, little-endian, as base64.
std::string base64Vector(const std::vector<float>& vector) {
    std::string bytes;
    bytes.reserve(vector.size() * 4);
    for (float value : vector) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((bits >> shift) & 0xff);
    }
    return '"' + base::encodeBase64(bytes) + '"';
}

std::string numberArray(const std::vector<float>& vector) {
    std::string out = "[";
    for (std::size_t i = 0; i < vector.size(); ++i) {
        if (i > 0) out += ',';
        out += formatEmbeddingValue(vector[i]);
    }
    return out + "]";
}

std::string replyBody(const std::vector<std::vector<float>>& vectors, bool base64, std::string_view model,
                      std::size_t tokens) {
    std::string out = R"({"object":"list","data":[)";
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        if (i > 0) out += ',';
        out += R"({"object":"embedding","embedding":)";
        out += base64 ? base64Vector(vectors[i]) : numberArray(vectors[i]);
        out += fmt::format(R"(,"index":{}}})", i);
    }
    out += fmt::format(R"(],"model":{},"usage":{{"prompt_tokens":{},"total_tokens":{}}}}})", http::jsonEscape(model),
                       tokens, tokens);
    return out;
}

}  // namespace

std::unique_ptr<Embedder> schedulerEmbedder(scheduler::Scheduler& scheduler, model_registry::LoadedModel& entry) {
    if (!entry.config || !entry.tokenizer) return nullptr;
    return std::make_unique<SchedulerEmbedder>(scheduler, entry);
}

void installEmbeddingsHandler(http::Handlers& handlers, EmbedderFor embedderFor) {
    handlers.routes["POST /v1/embeddings"] = [embedderFor](http::RequestContext& ctx) {
        auto model = embedderFor(ctx);
        return handleEmbeddings(ctx, ctx.request.body, model.get());
    };
}

std::string embedOverflowMessage(std::size_t index, std::size_t tokens, std::uint32_t ceiling) {
    return fmt::format("Input at index {} exceeds the maximum embedding input length: {} tokens given, {} allowed",
                       index, tokens, ceiling);
}

std::string formatEmbeddingValue(float value) {
    if (!std::isfinite(value)) return "0";
    std::string text = fmt::format("{:.8f}", value);
    return text.size() > 32 ? "0" : text;
}

void truncateAndRenormalize(std::vector<float>& vector, std::size_t dimensions) {
    if (vector.size() <= dimensions) return;
    vector.resize(dimensions);
    float sum = 0.0f;
    for (float v : vector) sum += v * v;
    if (sum <= 0.0f) return;
    const float scale = 1.0f / std::sqrt(sum);
    for (float& v : vector) v *= scale;
}

base::Result<void> handleEmbeddings(http::RequestContext& ctx, std::string_view body, Embedder* model) {
    http::Conn& conn = ctx.conn;
    const Json request = base::parseRequestJson<Json>(body);
    if (request.is_discarded()) return refuse(conn, "Invalid JSON in request body");
    if (!request.is_object()) return refuse(conn, "Request body must be a JSON object");
    auto input = request.find("input");
    if (input == request.end()) return refuse(conn, "Missing 'input' field");

    std::optional<std::string> modelName;
    if (auto m = request.find("model"); m != request.end() && m->is_string()) modelName = m->get<std::string>();
    std::optional<std::size_t> dimensions;
    if (auto d = request.find("dimensions"); d != request.end()) {
        if (!d->is_number_integer() || d->get<std::int64_t>() <= 0)
            return refuse(conn, "'dimensions' must be a positive integer");
        dimensions = d->get<std::size_t>();
    }
    auto format = request.find("encoding_format");
    const bool named = format != request.end() && !format->is_null();
    if (named && !(format->is_string() && (*format == "float" || *format == "base64")))
        return refuse(conn, "'encoding_format' must be \"float\" or \"base64\" (got " +
                                format->dump(-1, ' ', true, Json::error_handler_t::replace).substr(0, 40) + ")");
    const bool base64 = named && *format == "base64";

    auto inputs = collectInputs(*input);
    if (!inputs) return refuse(conn, "'input' must be a string or array of strings");
    if (inputs->empty()) return refuse(conn, "'input' must not be empty");
    base::logging::info("POST /v1/embeddings ({} inputs)", inputs->size());
    if (model == nullptr) return refuse(conn, "Embeddings require an MLX (safetensors) model; this model has no encoder");

    const EmbeddingTraits traits = model->traits();
    const std::uint32_t ceiling = http::embeddingCeiling(ctx.server.config.embeddingMaxLength, traits.contextWindow);
    auto tokenized = tokenizeInputs(*model, *inputs, traits, ceiling);
    if (!tokenized) return std::unexpected(tokenized.error());
    if (tokenized->refusal) {
        // An over-limit refusal's own line stands for the route's usual one.
        if (tokenized->logged) return sendBadRequest(conn, *tokenized->refusal);
        return refuse(conn, *tokenized->refusal);
    }
    const std::size_t tokens = tokenized->tokens;

    auto vectors = model->compute(tokenized->lists);
    if (!vectors) {
        const base::Error& e = vectors.error();
        base::logging::err("  embedding error: {}", e.detail.empty() ? e.describe() : e.detail);
        return http::sendErrorResponse(conn, "500 Internal Server Error", "server_error", "Failed to compute embedding",
                                       std::nullopt);
    }
    if (dimensions) {
        const std::size_t length = vectors->empty() ? 0 : vectors->front().size();
        if (*dimensions > length)
            return refuse(conn, fmt::format("'dimensions' must be between 1 and {} for this model", length));
        for (auto& vector : *vectors) truncateAndRenormalize(vector, *dimensions);
    }

    const std::string reply = replyBody(*vectors, base64, modelName.value_or(traits.modelType), tokens);
    if (auto sent = http::sendResponse(conn, "200 OK", "application/json", reply); !sent) return sent;
    base::logging::info("  <- {} embeddings ({} tokens)", vectors->size(), tokens);
    return {};
}

}  // namespace api
