#pragma once
// The text model families: one row per family with the config.json
// model_type words it answers to, the layer stack it builds, its config block
// (models/families/<family>.cpp), the layer builders the transformer binds it
// with (transformer/families/) and the traits the rest of the server asks
// about it. Code outside src/models reads a family's row, never its
// model_type string.
//
//   const model::Family& family = model::familyOf(config);
//   if (family.stack == model::Stack::encoder) ...
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace model {

struct ModelConfig;
struct ConfigInput;

// The layer stack a family's checkpoints build.
//   dense      standard decoder layers (mixture-of-experts layers when the file names experts)
//   experts    mixture-of-experts and linear-attention layers (standard decoder layers when the
//              file names neither experts nor linear attention)
//   hybrid     state-space, short-convolution and attention layers
//   encoder    a bidirectional encoder without a head (embeddings only)
//   diffusion  the experts stack decoding a canvas of tokens at a time
enum class Stack : std::uint8_t { dense, experts, hybrid, encoder, diffusion };

// The layer builders (src/transformer/families/) a family's stack is bound
// and run with. `standard`: the shared builders (standard decoder layers,
// Qwen-style experts and gated linear attention). `none`: the transformer
// builds no decoder for the family (an encoder built elsewhere, or a family
// another engine serves). `deepseek_v4`: the DeepSeek-V4 model of
// src/deepseek_v4, which keeps its own layers and sequence state.
enum class Layers : std::uint8_t { standard, gemma4, hy_v3, laguna, inkling, lfm2, nemotron_h, deepseek_v4, none };

// The multi-token-prediction head a trunk of the family takes: the native
// head over gated attention, or the Hy3 head.
enum class MtpHead : std::uint8_t { gated, hy3 };

// The pooling an embedding checkpoint's folder name implies.
//   none                     the name says nothing
//   last_token_if_embedding  last-token pooling when the name holds "embedding"
//   cls_if_bge               CLS pooling for "bge-" and "mxbai-embed" names
enum class NamePooling : std::uint8_t { none, last_token_if_embedding, cls_if_bge };

// Checkpoint names (after the language-model prefix) of the embedding
// table, the final norm and the head.
struct WeightStems {
    std::string_view embed = ".embed_tokens";
    std::string_view final_norm = ".norm.weight";
    std::string_view head = ".lm_head";
};

// Sampling values the family fills in where generation_config.json left
// them unset; `unit_pair_temperature` replaces a generation_config of
// temperature 1 with top_p 1.
struct GenerationDefaults {
    std::optional<std::uint32_t> top_k = std::nullopt;
    std::optional<float> top_p = std::nullopt;
    std::optional<float> unit_pair_temperature = std::nullopt;
};

using ConfigBlock = void (*)(const ConfigInput& in, ModelConfig& cfg);

struct Family {
    // The model_type the parsed configuration carries.
    std::string_view name;
    // The config.json model_type words that select the family (empty
    // entries unused), and a prefix that also selects it when not empty.
    std::array<std::string_view, 4> words{};
    std::string_view word_prefix{};
    Stack stack = Stack::dense;
    Layers layers = Layers::standard;
    // Fills the family's values after the generic keys were read.
    ConfigBlock config_block = nullptr;

    // Norm weights are stored as offsets from one.
    bool norm_offset = false;
    WeightStems stems{};
    // A stored prompt prefix can be reused (the family's cache is plain keys and values).
    bool prefix_cacheable = true;
    // Every layer keeps per-sequence state besides its keys and values
    // (short convolutions), whatever the layer kinds.
    bool keeps_conv_state = false;
    // The standard decoder scores attention with scale 1 (the norms carry the scale).
    bool unit_attention_scale = false;
    // A one-token decode step can be recorded and replayed: its masks and
    // scales come from the step's position alone, not from host-made tables.
    bool recordable_decode = true;
    // Logits past unpadded_vocab_size are cut from the head's output.
    bool unpadded_vocab = false;
    // The attention memory follows compressed keys and values (per-layer
    // compress ratios and a top-k index).
    bool compressed_attention = false;
    // A request with tools and no thinking setting thinks.
    bool tools_imply_thinking = false;
    // A block drafter's recommended block size follows a dense target's depth.
    bool depth_drafter_blocks = false;
    // The tensor-op cost profile of multi-token-prediction decoding was
    // calibrated on a checkpoint of this family.
    bool mtp_profile_calibrated = false;
    MtpHead mtp_head = MtpHead::gated;
    GenerationDefaults generation{};
    NamePooling name_pooling = NamePooling::none;
};

// Every family, in the order config.json words are matched.
std::span<const Family> familyTable();

// The family a config.json model_type word selects; null for a word no
// text family answers to.
const Family* familyForWord(std::string_view word);

// Whether a config.json model_type word selects a family whose stack is an encoder.
bool isEncoderWord(std::string_view word);

// The family whose name is `model_type` (the parsed configuration's value);
// the generic row "unknown" for any other text.
const Family& familyNamed(std::string_view model_type);
const Family& familyOf(const ModelConfig& config);

}  // namespace model
