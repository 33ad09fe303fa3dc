/*
 * Holds a constant table with one row per model family, and the lookups that find a row. Two
 * searches run over the same rows: familyForWord takes a raw config.json word and may return null,
 * while familyNamed takes the name stored in a parsed configuration and falls back to the last
 * row. A row carries traits plus a pointer to its config block, which the caller runs on a
 * ModelConfig. Both searches scan from the top and stop at the first match, so row order is part
 * of the behaviour. Nothing here changes at run time, and the results point into the table.
 */
#include "models/families.h"

#include <algorithm>

#include "models/model.h"

namespace model {

// The config blocks, one file each under models/families/.
namespace families {
// These must keep the ConfigBlock signature, because the table stores their addresses. qwen3Config
// runs genericConfig first and then turns on the query/key norms.
void gemma3Config(const ConfigInput& in, ModelConfig& cfg);
void gemma4Config(const ConfigInput& in, ModelConfig& cfg);
void diffusionGemmaConfig(const ConfigInput& in, ModelConfig& cfg);
void zazoZirerazConfig(const ConfigInput& in, ModelConfig& cfg);
void qwen35MoeConfig(const ConfigInput& in, ModelConfig& cfg);
void qwen3MoeConfig(const ConfigInput& in, ModelConfig& cfg);
void hyV3Config(const ConfigInput& in, ModelConfig& cfg);
void lagunaConfig(const ConfigInput& in, ModelConfig& cfg);
void inklingConfig(const ConfigInput& in, ModelConfig& cfg);
void deepseekV4Config(const ConfigInput& in, ModelConfig& cfg);
void qwen3NextConfig(const ConfigInput& in, ModelConfig& cfg);
void lfm2Config(const ConfigInput& in, ModelConfig& cfg);
void nemotronHConfig(const ConfigInput& in, ModelConfig& cfg);
void bertConfig(const ConfigInput& in, ModelConfig& cfg);
void qwen3Config(const ConfigInput& in, ModelConfig& cfg);
void genericConfig(const ConfigInput& in, ModelConfig& cfg);
}  // namespace families

namespace {

// unit_pair_temperature stays unset in both presets, so a generation_config with temperature 1 and
// top_p 1 is left as it is for rows using them.
constexpr GenerationDefaults kQwenSampling{.top_k = 20u, .top_p = 0.95f};
constexpr GenerationDefaults kGemmaSampling{.top_k = 64u, .top_p = 0.95f};

// Designated initializers must follow the declaration order of Family, and a trait left out of a
// row takes the default written there. The word list has four slots, which gemma4 and qwen3_5_moe
// already fill; a fifth word needs a larger array. A new row goes above "unknown", which
// familyNamed finds by its position at the end.
const Family kFamilies[] = {
    {.name = "gemma3", .words = {"gemma3", "gemma3_text"}, .stack = Stack::dense, .layers = Layers::standard,
     .config_block = families::gemma3Config, .norm_offset = true, .generation = kGemmaSampling},
    {.name = "gemma4", .words = {"gemma4", "gemma4_text", "gemma4_unified", "gemma4_unified_text"},
     .stack = Stack::experts, .layers = Layers::gemma4, .config_block = families::gemma4Config,
     .unit_attention_scale = true, .depth_drafter_blocks = true, .generation = kGemmaSampling},
    {.name = "diffusion_gemma", .words = {"diffusion_gemma"}, .stack = Stack::diffusion, .layers = Layers::gemma4,
     .config_block = families::diffusionGemmaConfig, .generation = kGemmaSampling},
    {.name = "zazo_zireraz", .words = {"zazo_zireraz", "zazo_zireraz_text"}, .stack = Stack::dense,
     .layers = Layers::standard, .config_block = families::zazoZirerazConfig, .tools_imply_thinking = true},
    {.name = "qwen3_5_moe", .words = {"qwen3_5_moe", "qwen3_5", "qwen3_5_moe_text", "qwen3_5_text"},
     .stack = Stack::experts, .layers = Layers::standard, .config_block = families::qwen35MoeConfig,
     .mtp_profile_calibrated = true, .generation = kQwenSampling, .name_pooling = NamePooling::last_token_if_embedding},
    {.name = "qwen3_moe", .words = {"qwen3_moe", "qwen3_moe_text"}, .stack = Stack::experts,
     .layers = Layers::standard, .config_block = families::qwen3MoeConfig, .generation = kQwenSampling,
     .name_pooling = NamePooling::last_token_if_embedding},
    {.name = "hy_v3", .words = {"hy_v3"}, .stack = Stack::experts, .layers = Layers::hy_v3,
     .config_block = families::hyV3Config, .mtp_head = MtpHead::hy3},
    {.name = "laguna", .words = {"laguna"}, .stack = Stack::experts, .layers = Layers::laguna,
     .config_block = families::lagunaConfig},
    {.name = "inkling_mm_model", .words = {"inkling_mm_model"}, .stack = Stack::experts, .layers = Layers::inkling,
     .config_block = families::inklingConfig, .stems = {.embed = ".embed", .head = ".unembed"},
     .keeps_conv_state = true, .recordable_decode = false, .unpadded_vocab = true,
     .generation = {.top_p = 0.95f}},
    {.name = "deepseek_v4", .words = {"deepseek_v4"}, .stack = Stack::experts, .layers = Layers::deepseek_v4,
     .config_block = families::deepseekV4Config, .prefix_cacheable = false, .compressed_attention = true,
     .generation = {.unit_pair_temperature = 0.6f}},
    {.name = "qwen3_next", .words = {"qwen3_next"}, .stack = Stack::experts, .layers = Layers::standard,
     .config_block = families::qwen3NextConfig, .generation = kQwenSampling,
     .name_pooling = NamePooling::last_token_if_embedding},
    {.name = "lfm2", .word_prefix = "lfm2", .stack = Stack::hybrid, .layers = Layers::lfm2,
     .config_block = families::lfm2Config, .stems = {.final_norm = ".embedding_norm.weight"}},
    {.name = "nemotron_h", .words = {"nemotron_h"}, .stack = Stack::hybrid, .layers = Layers::nemotron_h,
     .config_block = families::nemotronHConfig, .stems = {.embed = ".embeddings", .final_norm = ".norm_f.weight"}},
    {.name = "bert", .words = {"bert"}, .stack = Stack::encoder, .layers = Layers::none,
     .config_block = families::bertConfig, .name_pooling = NamePooling::cls_if_bge},
    {.name = "qwen3", .words = {"qwen3"}, .stack = Stack::dense, .layers = Layers::standard,
     .config_block = families::qwen3Config, .generation = kQwenSampling,
     .name_pooling = NamePooling::last_token_if_embedding},
    {.name = "qwen2", .words = {"qwen2"}, .stack = Stack::dense, .layers = Layers::standard,
     .config_block = families::genericConfig},
    {.name = "llama", .words = {"llama"}, .stack = Stack::dense, .layers = Layers::standard,
     .config_block = families::genericConfig},
    {.name = "mistral", .words = {"mistral"}, .stack = Stack::dense, .layers = Layers::standard,
     .config_block = families::genericConfig},
    // Any other word: read as a generic decoder. Last, and selected by no word.
    {.name = "unknown", .stack = Stack::dense, .layers = Layers::standard, .config_block = families::genericConfig},
};

// Words are compared whole, so "qwen3_moe" does not select the "qwen3" row. A prefix is looser:
// "lfm2" also takes "lfm2_moe".
bool answersTo(const Family& family, std::string_view word) {
    // Without the emptiness test, rows with no prefix would accept any word, since a string always
    // starts with the empty string, and the first row would win each lookup.
    if (!family.word_prefix.empty() && word.starts_with(family.word_prefix)) return true;
    // Unused word slots are empty views. An empty word would equal the third slot of "gemma3" and
    // select that family, so it is turned away first.
    return !word.empty() && std::find(family.words.begin(), family.words.end(), word) != family.words.end();
}

}  // namespace

// The span includes the closing "unknown" row, so code that walks it meets a row without words.
std::span<const Family> familyTable() { return kFamilies; }

// Null lets the caller tell an unrecognized word from a family that merely uses the generic block,
// such as "llama".
const Family* familyForWord(std::string_view word) {
    for (const Family& family : kFamilies)
        if (answersTo(family, word)) return &family;
    // The word "unknown" ends here too: its row has neither words nor prefix, so the scan passes
    // over it.
    return nullptr;
}

// A word that selects no family gives false, not an error. "bert" gives true through the stack of
// its row.
bool isEncoderWord(std::string_view word) {
    const Family* family = familyForWord(word);
    return family && family->stack == Stack::encoder;
}

// Compares row names, not the words that select them: "gemma3" finds its row, but "gemma3_text"
// gets the fallback. The configuration must therefore carry the family's name, not the raw word.
const Family& familyNamed(std::string_view model_type) {
    for (const Family& family : kFamilies)
        if (family.name == model_type) return family;
    // Picks the fallback by position, so the generic row has to remain last.
    return kFamilies[std::size(kFamilies) - 1];
}

// The reference points into the table, not into the config, and stays valid after the config is
// gone.
const Family& familyOf(const ModelConfig& config) { return familyNamed(config.model_type); }

}  // namespace model
