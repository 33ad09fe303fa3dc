/*
 * Turns a model folder into a ModelConfig and its safetensors files into a weight map. parseConfig
 * reads config.json through parseConfigFromJson, which applies the generic keys first and the
 * family's config block last, and then consults the companion files for sampling, pooling and
 * image limits. Readers inside the JSON parse report errors by throwing, and parseConfigFromJson
 * turns those into Results, so callers see no ConfigFailure. The weight loaders filter and convert
 * tensors file by file into one map. resolveWeightPrefix needs both products, so it belongs after
 * the configuration and the weights are loaded. The loaders share one process-wide counter of
 * narrowed arrays.
 */
#include "models/model.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error_names.h"
#include "base/json_read.h"
#include "base/logger.h"
#include "base/switches.h"
#include "base/text.h"
#include "models/config_json.h"
#include "models/families.h"
#include "models/files.h"
#include "models/mlx_helpers.h"
#include "mx/io.h"
#include "mx/ops.h"

namespace model {

using namespace config_json;

std::string_view poolingName(Pooling pooling) {
    switch (pooling) {
        case Pooling::mean: return "mean";
        case Pooling::cls: return "cls";
        case Pooling::last_token: return "last_token";
    }
    // Reached only for a value outside the enumerators, since each of the three returns from the
    // switch.
    return "mean";
}

void ModelConfig::appendEos(std::uint32_t id) {
    // The array has a fixed size of kMaxEos (8), so the test also guards the write: a ninth id is
    // dropped without an error.
    if (eos_count < kMaxEos) eos_token_ids[eos_count++] = id;
}

void ModelConfig::appendEosUnique(std::uint32_t id) {
    // The search stops at eos_count, not at the end of the array. The unused slots hold 0, so a
    // search of the whole array would take id 0 for present and never add it.
    if (std::find(eos_token_ids.begin(), eos_token_ids.begin() + eos_count, id) != eos_token_ids.begin() + eos_count) return;
    appendEos(id);
}

void ModelConfig::ensureGemmaTerminators() {
    // With a list of {1} the first call changes nothing and the second gives {1, 106}. On a full
    // list neither id is added.
    appendEosUnique(1);
    appendEosUnique(106);
}

void ModelConfig::ensureVediTerminators() {
    appendEosUnique(200001);
    appendEosUnique(200008);
}

namespace {

// For a flat config.json, root and text are the same object; otherwise text is the text_config
// block. Several keys share a destination field, so the order of the reads decides which key wins:
// the later one. Must run before the family block, which builds on these values.
void readGenericKeys(const Json& root, const Json& text, ModelConfig& cfg) {
    readIntStrict(text, "vocab_size", cfg.vocab_size);
    readIntStrict(text, "hidden_size", cfg.hidden_size);
    if (readIntStrict(text, "intermediate_size", cfg.intermediate_size)) cfg.has_intermediate_size = true;
    readIntStrict(text, "num_hidden_layers", cfg.num_hidden_layers);
    readIntStrict(text, "num_attention_heads", cfg.num_attention_heads);
    readIntStrict(text, "num_key_value_heads", cfg.num_key_value_heads);
    readIntStrict(text, "head_dim", cfg.head_dim);
    readIntStrict(text, "max_position_embeddings", cfg.max_position_embeddings);
    readReal(text, "rms_norm_eps", cfg.rms_norm_eps);
    readReal(text, "rope_theta", cfg.rope_theta);
    readIntStrict(text, "query_pre_attn_scalar", cfg.query_pre_attn_scalar);
    readInt(text, "num_experts", cfg.num_experts);
    readInt(text, "num_experts_per_tok", cfg.num_experts_per_tok);
    // Another spelling of num_experts_per_tok, with the same destination. Being read second, it
    // wins if a file has both.
    readInt(text, "top_k_experts", cfg.num_experts_per_tok);
    readInt(text, "moe_intermediate_size", cfg.moe_intermediate_size);
    readInt(text, "shared_expert_intermediate_size", cfg.shared_expert_intermediate_size);
    readInt(text, "first_k_dense_replace", cfg.first_k_dense_replace);
    readBool(text, "norm_topk_prob", cfg.norm_topk_prob);
    readReal(text, "routed_scaling_factor", cfg.routed_scaling_factor);
    readIntStrict(text, "linear_num_key_heads", cfg.linear_num_key_heads);
    readIntStrict(text, "linear_num_value_heads", cfg.linear_num_value_heads);
    readIntStrict(text, "linear_key_head_dim", cfg.linear_key_head_dim);
    readIntStrict(text, "linear_value_head_dim", cfg.linear_value_head_dim);
    readIntStrict(text, "linear_conv_kernel_dim", cfg.linear_conv_kernel_dim);
    readIntStrict(text, "full_attention_interval", cfg.full_attention_interval);
    readBool(text, "attn_output_gate", cfg.attn_output_gate);
    // Read into a local so that an explicit false changes nothing. Only true sets the two flags,
    // and it marks the model as embedding-only as well.
    bool bidirectional = false;
    if (readBool(text, "use_bidirectional_attention", bidirectional) && bidirectional) {
        cfg.bidirectional_attention = true;
        cfg.embedding_only = true;
    }
    // Taken from the root even when there is a text_config. A value set here keeps parseConfig
    // from looking at 1_Pooling/config.json or the folder name; an unknown word fails the whole
    // parse.
    if (const std::string* mode = findString(root, "pooling_mode")) {
        if (*mode == "mean") cfg.pooling = Pooling::mean;
        else if (*mode == "cls") cfg.pooling = Pooling::cls;
        else if (*mode == "last_token") cfg.pooling = Pooling::last_token;
        else failWith("UnsupportedPoolingMode");
    }
    if (const Json* bos = find(text, "bos_token_id"); bos && bos->is_number_integer()) {
        // The unsigned test comes first so that a large unsigned value is not read as a signed
        // one. A negative id such as -1 leaves bos_token_id unset instead of becoming a large
        // token id.
        if (bos->is_number_unsigned() || bos->get<std::int64_t>() >= 0) cfg.bos_token_id = low32(*bos);
    }
    if (const Json* rope = findObject(text, "rope_parameters")) {
        readReal(*rope, "rope_theta", cfg.rope_theta);
        readReal(*rope, "partial_rotary_factor", cfg.partial_rotary_factor);
    }
    if (const Json* window = find(text, "sliding_window")) {
        // Null and a missing key differ. Null turns the sliding window off, while a missing key
        // leaves both fields at their defaults, enabled with a window of 1024.
        if (window->is_null()) {
            cfg.sliding_window_enabled = false;
        } else {
            readIntStrict(text, "sliding_window", cfg.sliding_window);
            cfg.sliding_window_enabled = true;
        }
    }
    readIntStrict(text, "sliding_window_pattern", cfg.sliding_window_pattern);
    readReal(text, "rope_local_base_freq", cfg.rope_local_base_freq);
    if (const Json* scaling = findObject(text, "rope_scaling")) readReal(*scaling, "factor", cfg.rope_scaling_factor);
    if (const Json* types = find(text, "layer_types"); types && types->is_array()) {
        cfg.has_layer_types = true;
        // The index is bounded by the fixed array, so entries past kMaxLayers (128) are ignored.
        // ["sliding_attention", "full_attention"] gives false, true; an entry that is not a string
        // leaves its slot as it was.
        for (std::size_t i = 0; i < types->size() && i < kMaxLayers; ++i)
            if ((*types)[i].is_string()) cfg.layer_is_full_attention[i] = (*types)[i].get<std::string>() == "full_attention";
    }
    readInt(text, "global_head_dim", cfg.global_head_dim);
    readInt(text, "num_global_key_value_heads", cfg.num_global_key_value_heads);
    readInt(text, "num_kv_shared_layers", cfg.num_kv_shared_layers);
    readBool(text, "attention_k_eq_v", cfg.attention_k_eq_v);
    readReal(text, "final_logit_softcapping", cfg.final_logit_softcapping);
    readInt(text, "hidden_size_per_layer_input", cfg.hidden_size_per_layer_input);

    // Nested rotary parameters: the object's own values win over the nested ones.
    if (const Json* rope = findObject(text, "rope_parameters")) {
        if (const Json* full = findObject(*rope, "full_attention")) {
            readReal(*full, "rope_theta", cfg.rope_theta);
            readReal(*full, "partial_rotary_factor", cfg.full_attention_partial_rotary_factor);
            const std::string* type = findString(*full, "rope_type");
            // The factor has a meaning of its own under this type, so it is read only here and
            // kept apart from rope_scaling_factor.
            if (type && *type == "proportional") {
                cfg.rope_proportional = true;
                readReal(*full, "factor", cfg.rope_proportional_factor);
            }
        }
        if (const Json* sliding = findObject(*rope, "sliding_attention"))
            readReal(*sliding, "rope_theta", cfg.rope_local_base_freq);
        // Read a second time because the full_attention block above may have replaced rope_theta.
        // With rope_theta 10000 on the object and 1000000 under full_attention, the field goes
        // 10000, 1000000, and here back to 10000.
        readReal(*rope, "rope_theta", cfg.rope_theta);
        readReal(*rope, "partial_rotary_factor", cfg.partial_rotary_factor);
    }

    // Root first, then the text block, so a value in text_config overrides the one at the top
    // level.
    readBool(root, "tie_word_embeddings", cfg.tie_word_embeddings);
    readBool(text, "tie_word_embeddings", cfg.tie_word_embeddings);
    // Zero is the field's default and stands for "not given", so the root is a fallback and does
    // not override the text block.
    if (cfg.max_position_embeddings == 0) readInt(root, "max_position_embeddings", cfg.max_position_embeddings);

    if (const Json* quant = objectKey(root, "quantization")) {
        readIntStrict(*quant, "bits", cfg.quant_bits);
        readIntStrict(*quant, "group_size", cfg.quant_group_size);
        if (const std::string* mode = findString(*quant, "mode")) {
            if (*mode == "affine") cfg.quant_mode = QuantMode::affine;
            else if (*mode == "nvfp4") cfg.quant_mode = QuantMode::nvfp4;
            else if (*mode == "mxfp4") cfg.quant_mode = QuantMode::mxfp4;
            else if (*mode == "mxfp8") cfg.quant_mode = QuantMode::mxfp8;
            else {
                base::logging::err("unsupported quantization mode '{}' (supported: affine, nvfp4, mxfp4, mxfp8)", *mode);
                failWith("UnsupportedQuantMode", fmt::format("quantization mode '{}'", *mode));
            }
        }
        // Bits of 0 mean not quantized and pass. The width list applies to affine alone; for the
        // other modes the bits are stored without a check here. An affine 7 fails with
        // UnsupportedQuantBits.
        if (cfg.quant_mode == QuantMode::affine && cfg.quant_bits != 0) {
            static constexpr std::uint32_t kBits[] = {2, 3, 4, 5, 6, 8};
            if (std::find(std::begin(kBits), std::end(kBits), cfg.quant_bits) == std::end(kBits)) {
                base::logging::err("unsupported affine quantization: {}-bit (this MLX runtime supports 2, 3, 4, 5, 6, 8)",
                             cfg.quant_bits);
                failWith("UnsupportedQuantBits", fmt::format("{}-bit affine quantization", cfg.quant_bits));
            }
        }
    }

    if (const Json* eos = find(root, "eos_token_id")) readEos(*eos, cfg);

    if (const Json* vision = findObject(root, "vision_config")) {
        cfg.has_vision_config = true;
        readInt(*vision, "hidden_size", cfg.vision_hidden_size);
        readInt(*vision, "num_hidden_layers", cfg.vision_num_layers);
        readInt(*vision, "num_attention_heads", cfg.vision_num_heads);
        readInt(*vision, "head_dim", cfg.vision_head_dim);
        // Shares its field with head_dim and is read after it, so the global value wins where both
        // are present. num_soft_tokens below stands in the same relation to default_output_length.
        readInt(*vision, "global_head_dim", cfg.vision_head_dim);
        readInt(*vision, "intermediate_size", cfg.vision_intermediate_size);
        readInt(*vision, "patch_size", cfg.vision_patch_size);
        readInt(*vision, "pooling_kernel_size", cfg.vision_pooling_kernel_size);
        readInt(*vision, "default_output_length", cfg.vision_output_length);
        readInt(*vision, "position_embedding_size", cfg.vision_position_embedding_size);
        if (const Json* rope = findObject(*vision, "rope_parameters")) readReal(*rope, "rope_theta", cfg.vision_rope_theta);
        readBool(*vision, "use_clipped_linears", cfg.use_clipped_linears);
        readInt(*vision, "mm_embed_dim", cfg.mm_embed_dim);
        readInt(*vision, "model_patch_size", cfg.model_patch_size);
        readInt(*vision, "num_soft_tokens", cfg.vision_output_length);
        readInt(*vision, "mm_posemb_size", cfg.mm_posemb_size);
    }

    if (const Json* audio = findObject(root, "audio_config")) {
        readInt(*audio, "audio_embed_dim", cfg.audio_embed_dim);
        readInt(*audio, "audio_samples_per_token", cfg.audio_samples_per_token);
    }

    readInt(root, "audio_token_id", cfg.audio_token_id);
    readInt(root, "boa_token_id", cfg.boa_token_id);
    readInt(root, "eoa_token_index", cfg.eoa_token_id);
    // The two spellings are tried in turn, with 0 as "not set". An explicit 0 under the first key
    // therefore also falls through to the second. The image token below works the same way.
    if (cfg.eoa_token_id == 0) readInt(root, "eoa_token_id", cfg.eoa_token_id);
    readInt(root, "image_token_id", cfg.image_token_id);
    if (cfg.image_token_id == 0) readInt(root, "image_token_index", cfg.image_token_id);
    readInt(root, "boi_token_id", cfg.boi_token_id);
    readInt(root, "eoi_token_id", cfg.eoi_token_id);
}

// The family's values after the generic keys: the row's name and stack,
// then its config block.
void applyFamily(const Family& family, const ConfigInput& in, ModelConfig& cfg) {
    // From here on model_type is the family's own name and not the word in the file. The raw word
    // reaches the config block through ConfigInput.
    cfg.model_type = std::string(family.name);
    if (family.stack == Stack::hybrid) cfg.is_hybrid = true;
    if (family.stack == Stack::encoder) cfg.embedding_only = true;
    // Runs last so that it can build on, and override, the generic values and the two flags set
    // above.
    family.config_block(in, cfg);
}

}  // namespace

// The one place where the readers' exceptions become Results. A new reader may call failWith at
// any depth below the try, but must not be called outside it.
base::Result<ModelConfig> parseConfigFromJson(std::string_view json) {
    auto parsed = base::parseJson(json, "config.json");
    if (!parsed) return std::unexpected(parsed.error());
    const Json& root = *parsed;
    try {
        if (!root.is_object()) failWith("InvalidConfig", "the top level must be an object");
        ModelConfig cfg;
        // The type assumed when model_type is missing or null. Any other value that is not a
        // string is an error.
        std::string word = "gemma3";
        if (const Json* type = find(root, "model_type"); type && !type->is_null()) {
            if (!type->is_string()) failWith("InvalidConfig", "\"model_type\" must be a string");
            word = type->get<std::string>();
        }
        const Json* text = objectKey(root, "text_config");
        // Without a text_config the language model's keys sit at the top level, so both names
        // refer to the same object.
        if (!text) text = &root;
        readGenericKeys(root, *text, cfg);
        const Family* family = familyForWord(word);
        // A word that matches no family is not an error: the "unknown" row supplies the stack and
        // config block, and the original word stays available in the input.
        applyFamily(family ? *family : familyNamed("unknown"), ConfigInput{word, root, *text}, cfg);
        return cfg;
    } catch (const ConfigFailure& failure) {
        const base::Error& e = failure.error;
        // The file name is put in front of the detail here, so the readers need not know which
        // file they are parsing.
        return base::fail(e.name, e.detail.empty() ? "config.json" : "config.json: " + e.detail);
    } catch (const nlohmann::json::exception& e) {
        // Catches errors the JSON library itself raises, for instance from a typed get on a value
        // of another type.
        return base::fail("InvalidConfig", "config.json: " + base::jsonReason(e));
    }
}


// ---- companion files ----

namespace {

// The two limits fail differently: a config.json over 10 MiB ends the load, while a companion file
// over 1 MiB is skipped with a warning.
constexpr std::size_t kConfigLimit = 10 * 1024 * 1024;
constexpr std::size_t kCompanionLimit = 1024 * 1024;

// The root object of an optional companion file; none when it is missing,
// unreadable, too long, malformed or not an object. A file that is there but
// cannot be read is passed over with a warning that says why.
std::optional<Json> readCompanion(const std::string& folder, std::string_view name) {
    const std::string path = files::join(folder, name);
    auto bytes = files::readWhole(path, kCompanionLimit);
    if (!bytes) {
        // A missing file is the ordinary case for an optional companion, so it alone gives no
        // warning among the read errors.
        if (bytes.error().name != base::errors::kFileNotFound)
            base::logging::warn("[config] passed over {}: {}", path, bytes.error().name);
        return std::nullopt;
    }
    auto root = base::parseJson(*bytes, path);
    if (!root) {
        base::logging::warn("[config] passed over {}", root.error().detail);
        return std::nullopt;
    }
    // Valid JSON with another root, such as an array, counts as no companion and is not logged.
    if (!root->is_object()) return std::nullopt;
    return std::move(*root);
}

// Accepts integers as well as fractions, so a temperature of 1 and one of 1.0 read alike. A number
// written as a string gives none.
std::optional<double> numberOf(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

// Values out of range are left unset rather than clamped, so applyFamilySampling can still supply
// the family's top_k or top_p. A temperature of 0 is accepted, a top_p of 0 is not.
void readGenerationDefaults(const std::string& folder, ModelConfig& cfg) {
    auto root = readCompanion(folder, "generation_config.json");
    if (!root) return;
    if (auto t = numberOf(*root, "temperature"); t && *t >= 0.0 && *t <= 2.0) cfg.temperature = static_cast<float>(*t);
    if (auto p = numberOf(*root, "top_p"); p && *p > 0.0 && *p <= 1.0) cfg.top_p = static_cast<float>(*p);
    if (const Json* k = find(*root, "top_k"); k && k->is_number_integer()) {
        // Each integer is compared in the type the JSON library stored it in, before it is cut to
        // 32 bits. The range is 1 to 1000: 40 is kept, while 0, -1 and 5000 leave top_k unset.
        bool in_range = k->is_number_unsigned() ? k->get<std::uint64_t>() >= 1 && k->get<std::uint64_t>() <= 1000
                                                : k->get<std::int64_t>() >= 1 && k->get<std::int64_t>() <= 1000;
        if (in_range) cfg.top_k = low32(*k);
    }
}

base::Result<void> readSentencePooling(const std::string& folder, ModelConfig& cfg) {
    auto root = readCompanion(folder, "1_Pooling/config.json");
    if (!root) return {};
    // Only a JSON true counts; 1 or "true" does not.
    auto isTrue = [&](std::string_view key) {
        const Json* value = find(*root, key);
        return value && value->is_boolean() && value->get<bool>();
    };
    std::optional<Pooling> mode;
    // If several modes are true the first in this order wins: last token, then cls, then mean.
    if (isTrue("pooling_mode_lasttoken")) mode = Pooling::last_token;
    else if (isTrue("pooling_mode_cls_token")) mode = Pooling::cls;
    else if (isTrue("pooling_mode_mean_tokens")) mode = Pooling::mean;
    else {
        // None of the three known modes is true. A file that still has a pooling_mode_ key is an
        // error, whatever that key's value; a file without such keys leaves pooling unset, and
        // parseConfig goes on to the folder name.
        for (const auto& [key, value] : root->items())
            if (key.size() > 12 && key.starts_with("pooling_mode_")) return base::fail("UnsupportedPoolingMode");
        return {};
    }
    cfg.pooling = mode;
    base::logging::info("[embed] pooling from 1_Pooling/config.json: {}", poolingName(*mode));
    return {};
}

// The family's sampling values where generation_config.json left them unset.
void applyFamilySampling(ModelConfig& cfg) {
    const GenerationDefaults& defaults = familyOf(cfg).generation;
    // Must run after readGenerationDefaults: only empty fields are filled, so the folder's own
    // values take precedence.
    if (defaults.top_k && !cfg.top_k) cfg.top_k = defaults.top_k;
    if (defaults.top_p && !cfg.top_p) cfg.top_p = defaults.top_p;
    // An unset temperature does not compare equal to 1.0, so both values must be present. The test
    // comes after the fills above, so a top_p supplied by the family counts too. For 1.0 and 1.0
    // only the temperature changes; 1.0 with a top_p of 0.95 stays as it is.
    if (defaults.unit_pair_temperature && cfg.temperature == 1.0f && cfg.top_p == 1.0f) {
        cfg.temperature = defaults.unit_pair_temperature;
        base::logging::info(
            "{}: generation_config carries the source's wild 1.0/1.0 signature \xE2\x80\x94 resolving to the "
            "reference default temp {}",
            cfg.model_type, *defaults.unit_pair_temperature);
    }
}

// An image-processor value: an integer from 1 to 2^32 - 1.
std::optional<std::uint32_t> pixelValue(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
        std::uint64_t v = value->get<std::uint64_t>();
        // Checked before the cast, so 4294967296 gives none instead of wrapping to 0.
        if (v >= 1 && v <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v);
        return std::nullopt;
    }
    std::int64_t v = value->get<std::int64_t>();
    if (v >= 1 && v <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(v);
    return std::nullopt;
}

// Merges the limits of two files field by field. processor_config.json is read first and wins, and
// preprocessor_config.json fills what is still empty.
void readImageLimits(const std::string& folder, ModelConfig& cfg) {
    std::optional<std::uint32_t> min_pixels, max_pixels, max_tokens;
    for (std::string_view name : {"processor_config.json", "preprocessor_config.json"}) {
        auto root = readCompanion(folder, name);
        if (!root) continue;
        // The values may sit in a nested image_processor object or at the top level. If the nested
        // object exists, the top level is not searched.
        const Json* lookup = findObject(*root, "image_processor");
        if (!lookup) lookup = &*root;
        auto file_min = pixelValue(*lookup, "min_pixels");
        auto file_max = pixelValue(*lookup, "max_pixels");
        auto file_tokens = pixelValue(*lookup, "max_image_tokens");
        if (const Json* size = findObject(*lookup, "size")) {
            // The size object is a fallback for the two pixel limits; min_pixels and max_pixels
            // win over its edges.
            if (!file_min) file_min = pixelValue(*size, "shortest_edge");
            if (!file_max) file_max = pixelValue(*size, "longest_edge");
        }
        // A file whose own limits contradict each other is skipped whole, including its token
        // limit.
        if (file_min && file_max && *file_min > *file_max) continue;
        if (!min_pixels) min_pixels = file_min;
        if (!max_pixels) max_pixels = file_max;
        if (!max_tokens) max_tokens = file_tokens;
    }
    // Zero means "no limit given". It cannot be confused with a value from a file, because
    // pixelValue rejects 0.
    cfg.min_pixels = min_pixels.value_or(0);
    cfg.max_pixels = max_pixels.value_or(0);
    cfg.max_image_tokens = max_tokens.value_or(4096);
    // Files that are consistent alone can still clash once merged. A first file with only a
    // minimum of 5000 and a second with 100 to 4000 give 5000 and 4000, so all three values return
    // to their defaults.
    if (min_pixels && max_pixels && *min_pixels > *max_pixels) {
        cfg.min_pixels = 0;
        cfg.max_pixels = 0;
        cfg.max_image_tokens = 4096;
    }
}

}  // namespace

// The last resort for pooling. The family decides which name test applies, so "embedding" in a
// folder name means nothing for a family without such a rule.
std::optional<Pooling> poolingFromDirName(std::string_view name, std::string_view model_type) {
    if (name.size() > 256) return std::nullopt;
    const Family* family = familyForWord(model_type);
    if (!family) return std::nullopt;
    switch (family->name_pooling) {
        case NamePooling::none: return std::nullopt;
        case NamePooling::last_token_if_embedding:
            // The name has to confirm it, because the family also covers models that are not
            // embedders; those get no pooling.
            if (base::containsIgnoringCase(name, "embedding")) return Pooling::last_token;
            return std::nullopt;
        case NamePooling::cls_if_bge:
            if (base::containsIgnoringCase(name, "bge-") || base::containsIgnoringCase(name, "mxbai-embed"))
                return Pooling::cls;
            return std::nullopt;
    }
    return std::nullopt;
}

base::Result<ModelConfig> parseConfig(const std::string& folder) {
    auto bytes = files::readWhole(files::join(folder, "config.json"), kConfigLimit);
    if (!bytes) return std::unexpected(bytes.error());
    auto parsed = parseConfigFromJson(*bytes);
    if (!parsed) return parsed;
    ModelConfig cfg = *parsed;
    // Set here alone, so a configuration built from bare JSON text keeps false.
    cfg.from_folder = true;

    readGenerationDefaults(folder, cfg);
    // Pooling sources go from explicit to guessed: config.json, then 1_Pooling/config.json, then
    // the folder name. Each is consulted only while the field is empty. An unsupported mode in the
    // second ends the load.
    if (!cfg.pooling) {
        if (auto pooled = readSentencePooling(folder, cfg); !pooled) return std::unexpected(pooled.error());
    }
    if (!cfg.pooling) {
        if (auto mode = poolingFromDirName(files::lastComponent(folder), cfg.model_type)) {
            cfg.pooling = mode;
            base::logging::info("[embed] pooling inferred from checkpoint name: {}", poolingName(*mode));
        }
    }
    // Has to follow readGenerationDefaults, since it fills gaps and looks at the final temperature
    // and top_p.
    applyFamilySampling(cfg);
    // For other models the files are not opened, and max_image_tokens stays 0 instead of becoming
    // 4096.
    if (cfg.qwen_vision || cfg.vedi_vision) readImageLimits(folder, cfg);
    return cfg;
}

base::Result<void> ModelConfig::populateUserTurnMarker(
    const std::function<base::Result<std::vector<std::uint32_t>>(std::string_view)>& encode,
    std::string_view chat_template) {
    // Pairs of the text to look for in the template and the marker to encode. Table order decides,
    // not the position in the template: if a template contains two openers, the earlier row is
    // used.
    static constexpr std::pair<std::string_view, std::string_view> kOpeners[] = {
        {"<|turn>", "<|turn>user\n"},
        {"<start_of_turn>", "<start_of_turn>user\n"},
        {"<|im_start|>", "<|im_start|>user\n"},
        {"<|start_header_id|>", "<|start_header_id|>user<|end_header_id|>\n\n"},
        {"<|start|>user<|message|>", "<|start|>user<|message|>"},
    };
    std::string_view marker;
    for (const auto& [opener, text] : kOpeners) {
        if (chat_template.find(opener) != std::string_view::npos) {
            marker = text;
            break;
        }
    }
    // A template without a known opener is no error; the count stays as it was, 0 on a fresh
    // configuration.
    if (marker.empty()) return {};
    auto ids = encode(marker);
    if (!ids) return std::unexpected(ids.error());
    // user_turn_ids holds kMaxUserTurnIds (16) entries, so the size is checked before the copy. A
    // marker that is too long is skipped whole, as a shortened one would match other text.
    if (ids->empty() || ids->size() > kMaxUserTurnIds) {
        base::logging::warn("user turn marker '{}' encoded to {} tokens (cap 16); skipping", marker, ids->size());
        return {};
    }
    std::copy(ids->begin(), ids->end(), user_turn_ids.begin());
    // Readers must go by this count, because the slots past it are not cleared.
    user_turn_count = static_cast<std::uint8_t>(ids->size());
    base::logging::info("User turn marker: \"{}\" -> {} tokens", marker, ids->size());
    return {};
}

// ---- weight maps ----

namespace {

// 1-D float16 arrays converted to bfloat16 since the last report.
std::atomic<std::uint64_t> narrowed_count{0};

bool narrow1dEnabled() { return base::switches().f16_narrow_1d; }

bool startsWithAny(std::string_view name, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view prefix : prefixes)
        if (name.starts_with(prefix)) return true;
    return false;
}

bool alwaysDropped(std::string_view name) {
    return startsWithAny(name, {"audio_tower.", "language_model.audio_multi_modal_projector.", "model.encoder.vision_tower.",
                                "model.encoder.embed_vision."});
}

// Prefixes are matched at the start of the name only, which is why vision_tower and
// model.vision_tower each need an entry. Audio embedding tensors go by the same flag.
bool droppedWithoutVision(std::string_view name) {
    return startsWithAny(name, {"vision_tower.", "embed_vision.", "vision_embedder.", "embed_audio.",
                                "multi_modal_projector.", "language_model.multi_modal_projector.", "model.vision_tower.",
                                "model.vision_adapter.", "model.vision_projection.", "vision_adapter.",
                                "vision_projection."});
}

// Folds the runtime's various error names into one that callers can test for, and keeps the
// original text as the detail.
base::Error mlxError(const base::Error& error) {
    return base::Error{"MlxError", error.text()};
}

// The array runtime names a file by the descriptor path it was read through:
// the error names it as the folder does.
base::Error namedAfter(base::Error error, std::string_view opened, std::string_view name) {
    if (error.detail.starts_with(opened)) error.detail.replace(0, opened.size(), name);
    return error;
}

}  // namespace

base::Result<void> loadSafetensorsFile(weight_map::WeightMap& map, const std::string& path, bool keep_vision) {
    // The tensors are loaded through the descriptor opened here, so the loader reads this file and
    // not whatever the path may name by then.
    auto opened = files::RegularFile::open(path);
    if (!opened) return base::fail("MlxError", path + ": " + opened.error().name);
    auto file = mx::load_safetensors(opened->fdPath());
    mlx_helpers::countCall();
    // The path is replaced before mlxError wraps the error, because namedAfter looks for it at the
    // very start of the detail.
    if (!file) return std::unexpected(mlxError(namedAfter(file.error(), opened->fdPath(), files::lastComponent(path))));
    for (auto& [name, array] : file->tensors) {
        if (alwaysDropped(name) || (!keep_vision && droppedWithoutVision(name))) continue;
        if (array.dtype() == mx::float16) {
            bool one_dim = array.ndim() == 1;
            // A float16 .scales array of shape [512, 32] is converted regardless of the switch. A
            // [512] array of any name is converted only with the switch on, and a [512, 512]
            // weight keeps its type.
            bool table = !one_dim && (name.ends_with(".scales") || name.ends_with(".biases"));
            bool narrow = one_dim && narrow1dEnabled();
            if (table || narrow) {
                auto converted = mlx_helpers::checked([&] { return mx::astype(array, mx::bfloat16); });
                if (!converted) return std::unexpected(converted.error());
                array = std::move(*converted);
                if (narrow) narrowed_count.fetch_add(1, std::memory_order_relaxed);
            }
        }
        // If two files hold the same tensor name, the one loaded later replaces the earlier.
        map.map.insert_or_assign(name, std::move(array));
    }
    return {};
}

base::Result<weight_map::WeightMap> loadWeightsOpt(const std::string& folder, bool keep_vision) {
    auto entries = files::listDir(folder);
    if (!entries) return std::unexpected(entries.error());
    weight_map::WeightMap map;
    std::size_t file_count = 0;
    for (const auto& entry : *entries) {
        if (entry.kind != files::EntryKind::file && entry.kind != files::EntryKind::symlink) continue;
        // The suffix is 12 characters long. Matching at the end of the name leaves out companions
        // such as model.safetensors.index.json.
        if (entry.name.size() < 12 || !entry.name.ends_with(".safetensors")) continue;
        std::string path = files::join(folder, entry.name);
        if (!files::regularFileSize(path)) continue;  // a link to a folder, FIFO or device, or a dangling link
        base::logging::info("Loading {}...", entry.name);
        // One shard that cannot be loaded fails the whole call, and the tensors gathered so far
        // are discarded with the local map.
        if (auto loaded = loadSafetensorsFile(map, path, keep_vision); !loaded) return std::unexpected(loaded.error());
        ++file_count;
    }
    // Tests the tensors and not the files: a folder whose files hold nothing but dropped towers
    // ends here too, with a file count above 0 in the message.
    if (map.size() == 0) {
        base::logging::err(
            "no usable weights loaded from {} ({} *.safetensors file(s) found) \xE2\x80\x94 the checkpoint looks like an "
            "incomplete download (config/tokenizer present, weight shards missing). Re-download the model (e.g. `vantor "
            "pull <model>`) or delete the dir and re-fetch.",
            folder, file_count);
        return base::fail("NoWeightFiles", folder);
    }
    base::logging::info("Loaded {} weights from {} file(s)", map.size(), file_count);
    // Reads and clears the counter in one step, so the next report starts from 0. The counter is
    // process-wide and also includes arrays narrowed by loadWeightsSingleFile, which prints no
    // report.
    if (std::uint64_t narrowed = narrowed_count.exchange(0)) {
        base::logging::info("[dtype] narrowed {} 1-D f16 tables to bf16 (VANTOR_F16_NARROW_1D=0 disables)", narrowed);
    }
    return map;
}

base::Result<weight_map::WeightMap> loadWeightsSingleFile(const std::string& path) {
    weight_map::WeightMap map;
    if (auto loaded = loadSafetensorsFile(map, path, false); !loaded) return std::unexpected(loaded.error());
    if (map.size() == 0) {
        base::logging::err("no usable weights loaded from {} \xE2\x80\x94 corrupt or empty safetensors file?", path);
        return base::fail("NoWeightFiles", path);
    }
    return map;
}

bool hasWeightsUnder(const weight_map::WeightMap& map, std::string_view prefix) {
    // The length test comes first so that the index of the dot is within the name. The dot makes
    // the prefix a whole path: "model" matches "model.norm.weight" but not "model_extra.weight".
    for (const auto& [name, array] : map.map)
        if (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '.') return true;
    return false;
}

bool keepsRecurrentState(const ModelConfig& config) {
    // Any one of the three signs is enough; a nonzero full_attention_interval counts even when the
    // hybrid flag is off.
    return config.is_hybrid || config.full_attention_interval != 0 || familyOf(config).keeps_conv_state;
}

void resolveWeightPrefix(ModelConfig& config, const weight_map::WeightMap& map) {
    static constexpr std::string_view kCandidates[] = {"language_model.model", "model.language_model", "model"};
    // A copy, because weight_prefix is overwritten below while the log line still needs the old
    // value.
    const std::string configured = config.weight_prefix;
    // A prefix outside the list was chosen on purpose by the family's block and is left alone,
    // even if the map has nothing under it.
    if (std::find(std::begin(kCandidates), std::end(kCandidates), configured) == std::end(kCandidates)) return;
    if (hasWeightsUnder(map, configured)) return;
    // Order matters, because names under "model.language_model" are also under "model". With
    // "language_model.model" configured and "model.language_model.layers.0" in the map, the longer
    // prefix is tried first and chosen. If no candidate fits, the configuration is unchanged.
    for (std::string_view candidate : kCandidates) {
        if (candidate == configured || !hasWeightsUnder(map, candidate)) continue;
        config.weight_prefix = std::string(candidate);
        base::logging::info("weight prefix: config implies \"{}\", checkpoint uses \"{}\" \xE2\x80\x94 using the checkpoint's",
                      configured, candidate);
        return;
    }
}

}  // namespace model
