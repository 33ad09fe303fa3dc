#include "encoders/qwen35_language_model.h"

#include "encoders/flux_debug.h"
#include "encoders/qwen35_attention.h"
#include "encoders/qwen_checkpoint.h"
#include "mx/ops.h"
#include "text_towers/qwen_decoder_stack.h"
#include "text_towers/qwen_layers.h"
#include "text_towers/rms_norm.h"

namespace qwen35_language_model {
namespace {

using flux_debug::FluxDebug;
using qwen35_attention::Qwen35Attention;
using qwen35_gated_delta_net::Qwen35GatedDeltaNet;
using rms_norm::RMSNorm;

const qwen_checkpoint::Wording& wording() {
    static const qwen_checkpoint::Wording w{"Qwen3.5", loadError, noWeightsFound, ""};
    return w;
}

qwen_layers::LayerShape layerShape(const qwen35_config::Qwen35TextConfig& c) {
    return {.hidden = static_cast<int>(c.hiddenSize),
            .intermediate = static_cast<int>(c.intermediateSize),
            .heads = static_cast<int>(c.numAttentionHeads),
            .kvHeads = static_cast<int>(c.numKeyValueHeads),
            .headDim = static_cast<int>(c.headDim),
            .rmsNormEps = c.rmsNormEps,
            .attentionBias = c.attentionBias};
}

base::Error invalidInput(const std::string& text) { return {"invalidInput", "Qwen3.5 model: " + text}; }

}  // namespace

base::Error loadError(const std::string& text) { return {"loadError", "Failed to load Qwen3.5 model: " + text}; }
base::Error noWeightsFound() { return {"noWeightsFound", "No safetensors files found in Qwen3.5 model directory"}; }
base::Error invalidConfig() { return {"invalidConfig", "Invalid Qwen3.5 model configuration"}; }

Qwen35DecoderLayer::Qwen35DecoderLayer(const qwen35_config::Qwen35TextConfig& c, int layerIndex)
    : isLinear_(c.isLinearLayer(layerIndex)) {
    if (isLinear_)
        register_child("linear_attn", std::make_shared<Qwen35GatedDeltaNet>(c));
    else
        register_child("self_attn", std::make_shared<Qwen35Attention>(c));
    register_child("mlp", std::make_shared<qwen_layers::MLP>(layerShape(c)));
    register_child("input_layernorm", std::make_shared<RMSNorm>(static_cast<int>(c.hiddenSize), c.rmsNormEps));
    register_child("post_attention_layernorm", std::make_shared<RMSNorm>(static_cast<int>(c.hiddenSize), c.rmsNormEps));
}

mx::array Qwen35DecoderLayer::operator()(const mx::array& x, const std::optional<mx::array>& mask,
                                         const mx::array& positionIds, kv_cache::KVCache* kvCache,
                                         qwen35_gated_delta_net::DeltaState& deltaCache) const {
    const mx::array normed = child_as<RMSNorm>("input_layernorm")(x);
    const mx::array mixed = isLinear_ ? child_as<Qwen35GatedDeltaNet>("linear_attn")(normed, std::nullopt, deltaCache)
                                      : child_as<Qwen35Attention>("self_attn")(normed, mask, positionIds, kvCache);
    const mx::array h = mx::add(x, mixed);
    return mx::add(h, child_as<qwen_layers::MLP>("mlp")(child_as<RMSNorm>("post_attention_layernorm")(h)));
}

Qwen35LayerCache::Qwen35LayerCache(bool linear) : isLinear(linear) {
    if (!linear) kvCache.emplace(kv_cache::KVCacheQuantizationConfig::none);
}

std::int64_t Qwen35LayerCache::length() const {
    if (isLinear) return offset;
    return kvCache ? kvCache->length() : 0;
}

StackInputs stackInputs(int length, const std::vector<Qwen35LayerCache>* caches) {
    int offset = 0;
    if (caches)
        for (const Qwen35LayerCache& cache : *caches)
            if (!cache.isLinear) {
                offset = cache.kvCache ? static_cast<int>(cache.kvCache->length()) : 0;
                break;
            }
    return {offset, qwen35_attention::Qwen35MRoPE::textOnlyPositionIds(length, offset),
            qwen_layers::causalMask(length, offset, std::nullopt)};
}

Qwen35LanguageModel::Qwen35LanguageModel(const qwen35_config::Qwen35TextConfig& c) : config_(c) {
    const int hidden = static_cast<int>(c.hiddenSize);
    register_child("embed_tokens", std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabSize), hidden));
    std::vector<std::shared_ptr<mx::nn::Module>> layers;
    for (int i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<Qwen35DecoderLayer>(c, i));
    register_list("layers", std::move(layers));
    register_child("norm", std::make_shared<RMSNorm>(hidden, c.rmsNormEps));
}

const Qwen35DecoderLayer& Qwen35LanguageModel::layer(int i) const {
    return static_cast<const Qwen35DecoderLayer&>(*child_list("layers")[static_cast<std::size_t>(i)]);
}

base::Result<void> Qwen35LanguageModel::checkInputs(const mx::array& h, const std::optional<mx::array>& positionIds,
                                                    const std::vector<Qwen35LayerCache>* caches) const {
    const int batch = h.shape(0), length = h.shape(1);
    if (length < 1) return std::unexpected(invalidInput("no tokens"));
    if (positionIds && (positionIds->ndim() != 3 || positionIds->shape(0) != 3 ||
                        (positionIds->shape(1) != 1 && positionIds->shape(1) != batch) ||
                        positionIds->shape(2) != length))
        return std::unexpected(invalidInput("the position ids must be [3, " + std::to_string(batch) + ", " +
                                            std::to_string(length) + "]"));
    if (!caches) return {};
    if (static_cast<int>(caches->size()) != layerCount())
        return std::unexpected(invalidInput(std::to_string(caches->size()) + " caches for " +
                                            std::to_string(layerCount()) + " layers"));
    for (int i = 0; i < layerCount(); ++i) {
        const Qwen35LayerCache& cache = (*caches)[static_cast<std::size_t>(i)];
        if (cache.isLinear != layer(i).isLinear() || (!cache.isLinear && !cache.kvCache))
            return std::unexpected(invalidInput("cache " + std::to_string(i) + " is not made for its layer"));
    }
    return {};
}

base::Result<mx::array> Qwen35LanguageModel::operator()(const mx::array& ids,
                                                        const std::optional<mx::array>& positionIds,
                                                        std::vector<Qwen35LayerCache>* caches,
                                                        const std::optional<mx::array>& inputEmbeddings) const {
    const int hidden = static_cast<int>(config_.hiddenSize);
    if (inputEmbeddings && (inputEmbeddings->ndim() != 3 || inputEmbeddings->shape(2) != hidden))
        return std::unexpected(invalidInput("input embeddings must be [batch, length, " + std::to_string(hidden) + "]"));
    if (!inputEmbeddings && ids.ndim() != 2) return std::unexpected(invalidInput("token ids must be [batch, length]"));
    const base::Result<mx::array> embedded = inputEmbeddings ? base::Result<mx::array>(*inputEmbeddings)
                                                             : mx::capture([&] { return embedTokens()(ids); });
    if (!embedded) return embedded;
    const mx::array h0 = *embedded;
    if (auto ok = checkInputs(h0, positionIds, caches); !ok) return std::unexpected(ok.error());
    return mx::capture([&] {
        const int length = h0.shape(1);
        const StackInputs in = stackInputs(length, caches);
        const mx::array positions = positionIds ? *positionIds : in.positionIds;
        checkpoints_ = {};
        mx::array h = h0;
        for (int i = 0; i < layerCount(); ++i) {
            qwen35_gated_delta_net::DeltaState fresh;
            Qwen35LayerCache* cache = caches ? &(*caches)[static_cast<std::size_t>(i)] : nullptr;
            h = layer(i)(h, in.mask, positions, cache && cache->kvCache ? &*cache->kvCache : nullptr,
                         cache ? cache->deltaCache : fresh);
            if (cache) cache->offset += length;
            text_encoder_memory_config::afterLayer(memoryConfig, i + 1, h, false, checkpoints_);
        }
        return child_as<RMSNorm>("norm")(h);
    });
}

Qwen35ForConditionalGeneration::Qwen35ForConditionalGeneration(const qwen35_config::Qwen35Config& config)
    : config_(config) {
    const qwen35_config::Qwen35TextConfig& c = config.textConfig;
    register_child("model", std::make_shared<Qwen35LanguageModel>(c));
    register_child("lm_head",
                   std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.vocabSize), false));
}

mx::array Qwen35ForConditionalGeneration::computeLogits(const mx::array& hidden) const {
    return useTiedWeights ? model().embedTokens().as_linear(hidden) : child_as<mx::nn::Linear>("lm_head")(hidden);
}

base::Result<mx::array> Qwen35ForConditionalGeneration::forward(const mx::array& ids,
                                                                std::vector<Qwen35LayerCache>* caches,
                                                                const std::optional<mx::array>& inputEmbeddings) const {
    auto hidden = model()(ids, std::nullopt, caches, inputEmbeddings);
    if (!hidden) return hidden;
    return mx::capture([&] { return computeLogits(*hidden); });
}

std::vector<Qwen35LayerCache> Qwen35ForConditionalGeneration::createCache() const {
    std::vector<Qwen35LayerCache> caches;
    for (std::int64_t i = 0; i < config_.textConfig.numHiddenLayers; ++i)
        caches.emplace_back(config_.textConfig.isLinearLayer(i));
    return caches;
}

std::optional<std::string> Qwen35ForConditionalGeneration::languageTensorName(const std::string& name) {
    if (name.starts_with("vision_tower.")) return std::nullopt;
    constexpr std::string_view kPrefix = "language_model.";
    return name.starts_with(kPrefix) ? name.substr(kPrefix.size()) : name;
}

base::Result<void> Qwen35ForConditionalGeneration::validate(const qwen35_config::Qwen35TextConfig& c) {
    const std::int64_t rotary = c.rotaryDim();
    const bool linearHeads = c.linearNumKeyHeads > 0 && c.linearNumValueHeads > 0 &&
                             c.linearNumValueHeads % c.linearNumKeyHeads == 0 && c.linearKeyHeadDim > 0 &&
                             c.linearValueHeadDim > 0 && c.linearConvKernelDim > 0;
    const bool rope = rotary >= 2 && rotary % 2 == 0 && rotary <= c.headDim && c.mropeSectionSizes.size() >= 3;
    const bool intervals =
        c.fullAttentionInterval >= 1 || static_cast<std::int64_t>(c.layerTypes.size()) >= c.numHiddenLayers;
    if (!qwen_decoder_stack::validShape(layerShape(c), c.numHiddenLayers, c.vocabSize) || !linearHeads || !rope ||
        !intervals)
        return std::unexpected(invalidConfig());
    return {};
}

base::Result<std::shared_ptr<Qwen35ForConditionalGeneration>> Qwen35ForConditionalGeneration::load(
    const std::filesystem::path& folder) {
    auto config = qwen35_config::Qwen35Config::load(folder / "config.json");
    if (!config) return std::unexpected(config.error());
    if (auto valid = validate(config->textConfig); !valid) return std::unexpected(valid.error());
    auto model = std::make_shared<Qwen35ForConditionalGeneration>(*config);
    auto loaded = qwen_checkpoint::loadCheckpoint(*model, folder, config->textConfig.tieWordEmbeddings,
                                                  languageTensorName, wording());
    if (!loaded) return std::unexpected(loaded.error());
    FluxDebug::log("Qwen3.5: loaded " + std::to_string(loaded->tensors) + " language tensors, skipped " +
                   std::to_string(loaded->skipped) + " vision tensors");
    model->useTiedWeights = loaded->tied;
    FluxDebug::log("Qwen3.5 model loaded successfully");
    return model;
}

}  // namespace qwen35_language_model
