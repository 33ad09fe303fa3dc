#include "models/config_json.h"

#include <fmt/format.h>

namespace model::config_json {

[[noreturn]] void failWith(std::string name, std::string detail) {
    throw ConfigFailure{base::Error{std::move(name), std::move(detail)}};
}

const Json* find(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool has(const Json& object, std::string_view key) { return find(object, key) != nullptr; }

const Json* findObject(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    return value && value->is_object() ? value : nullptr;
}

const Json* objectKey(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (!value || value->is_null()) return nullptr;
    if (!value->is_object()) failWith("InvalidConfig", fmt::format("\"{}\" must be an object", key));
    return value;
}

const std::string* findString(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::uint32_t low32(const Json& value) {
    if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
}

bool readInt(const Json& object, std::string_view key, std::uint32_t& field) {
    const Json* value = find(object, key);
    if (!value || !value->is_number_integer()) return false;
    field = low32(*value);
    return true;
}

bool readIntStrict(const Json& object, std::string_view key, std::uint32_t& field) {
    const Json* value = find(object, key);
    if (!value || value->is_null()) return false;
    bool ok = value->is_number_unsigned() ? value->get<std::uint64_t>() <= 0xFFFFFFFFull
              : value->is_number_integer() ? value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= 0xFFFFFFFFll
                                           : false;
    if (!ok) failWith("InvalidConfig", fmt::format("\"{}\" must be a non-negative integer below 2^32", key));
    field = low32(*value);
    return true;
}

float realOf(const Json& value) {
    if (value.is_number()) return static_cast<float>(value.get<double>());
    return 0.0f;
}

bool readReal(const Json& object, std::string_view key, float& field) {
    const Json* value = find(object, key);
    if (!value) return false;
    field = realOf(*value);
    return true;
}

bool readBool(const Json& object, std::string_view key, bool& field) {
    const Json* value = find(object, key);
    if (!value || !value->is_boolean()) return false;
    field = value->get<bool>();
    return true;
}

void readEos(const Json& value, ModelConfig& cfg) {
    if (value.is_number_integer()) {
        cfg.appendEos(low32(value));
    } else if (value.is_array()) {
        for (const Json& item : value)
            if (item.is_number_integer()) cfg.appendEos(low32(item));
    }
}

void setFlags(ModelConfig& cfg, bool qk_norm, bool post_attention_norms, bool scale_embeddings, bool silu) {
    cfg.qk_norm = qk_norm;
    cfg.post_attention_norms = post_attention_norms;
    cfg.scale_embeddings = scale_embeddings;
    cfg.silu_activation = silu;
}

std::uint32_t divideOrZero(std::uint32_t a, std::uint32_t b) { return b == 0 ? 0 : a / b; }

void qwenLikeRotary(const Json& text, ModelConfig& cfg) {
    cfg.rope_scaling_factor = 1.0f;
    cfg.rope_local_base_freq = cfg.rope_theta;
    if (!has(text, "query_pre_attn_scalar")) cfg.query_pre_attn_scalar = cfg.head_dim;
}

void appendTextEosWhenEmpty(const Json& text, ModelConfig& cfg) {
    if (cfg.eos_count != 0) return;
    if (const Json* eos = find(text, "eos_token_id"); eos && eos->is_number_integer()) cfg.appendEos(low32(*eos));
}

}  // namespace model::config_json
