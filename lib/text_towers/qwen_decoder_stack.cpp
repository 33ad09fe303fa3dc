/*
 * Turns token ids into hidden states and logits: ids are embedded, passed through the decoder
 * layers in order and normalised, and CausalLM projects the result to the vocabulary. Both paths
 * that start from ids check their inputs first, then obtain one rotation, one causal mask and one
 * optional query scale, and hand the same three to every layer. The offset is read from the caches
 * once, before the first layer receives them. checkpoints_ is mutable, so these const passes write
 * shared state and a new pass overwrites the last record.
 */
#include "text_towers/qwen_decoder_stack.h"

#include "mx/memory.h"
#include "text_towers/rms_norm.h"

namespace qwen_decoder_stack {
namespace {

base::Error invalidInput(const std::string& model, const std::string& text) {
    return {"invalidInput", model + " model: " + text};
}

}  // namespace

DecoderStack::DecoderStack(std::string model, const qwen_layers::LayerShape& shape, int layers, int vocabSize)
    : model_(std::move(model)) {
    // The names given here are the ones embedTokens(), layer() and norm() look up, so a rename
    // must be made on both sides.
    register_child("embed_tokens", std::make_shared<mx::nn::Embedding>(vocabSize, shape.hidden));
    std::vector<std::shared_ptr<mx::nn::Module>> list;
    for (int i = 0; i < layers; ++i) list.push_back(std::make_shared<qwen_layers::DecoderLayer>(shape));
    register_list("layers", std::move(list));
    register_child("norm", std::make_shared<rms_norm::RMSNorm>(shape.hidden, shape.rmsNormEps));
}

const qwen_layers::DecoderLayer& DecoderStack::layer(int i) const {
    // i counts from 0 and is not checked here. The unchecked cast holds because the constructor
    // fills the list with DecoderLayer objects only.
    return static_cast<const qwen_layers::DecoderLayer&>(*child_list("layers")[static_cast<std::size_t>(i)]);
}

mx::array DecoderStack::norm(const mx::array& h) const { return child_as<rms_norm::RMSNorm>("norm")(h); }

std::optional<mx::array> DecoderStack::queryScale(int, int) const { return std::nullopt; }

// Returns the number of cached positions, 0 for a null or empty cache list, which run uses as the
// position offset; selected passes no caches and so gets 0.
base::Result<int> DecoderStack::checkInputs(const mx::array& ids, const std::vector<kv_cache::KVCache>* caches,
                                            const std::optional<mx::array>& attentionMask) const {
    if (ids.ndim() != 2) return std::unexpected(invalidInput(model_, "token ids must be [batch, length]"));
    int offset = 0;
    if (caches && !caches->empty()) {
        if (static_cast<int>(caches->size()) != layerCount())
            return std::unexpected(invalidInput(model_, std::to_string(caches->size()) + " caches for " +
                                                            std::to_string(layerCount()) + " layers"));
        offset = static_cast<int>(caches->front().length());
        for (const kv_cache::KVCache& cache : *caches)
            if (cache.length() != offset) return std::unexpected(invalidInput(model_, "caches of different lengths"));
    }
    // The mask covers cached positions too: 5 new ids after 10 cached ones need a width of 15.
    const int total = ids.shape(1) + offset;
    if (attentionMask && (attentionMask->ndim() != 2 || attentionMask->shape(0) != ids.shape(0) ||
                          attentionMask->shape(1) != total))
        return std::unexpected(invalidInput(model_, "the attention mask must be [batch, " + std::to_string(total) + "]"));
    return offset;
}

base::Result<StackOutput> DecoderStack::run(const mx::array& ids, std::vector<kv_cache::KVCache>* caches,
                                            bool collect, const std::optional<mx::array>& attentionMask,
                                            const std::optional<mx::array>& positionIds) const {
    auto offset = checkInputs(ids, caches, attentionMask);
    if (!offset) return std::unexpected(offset.error());
    const int length = ids.shape(1);
    auto rotate = rotation(length, *offset, positionIds);
    if (!rotate) return std::unexpected(rotate.error());
    const std::optional<mx::array> mask = qwen_layers::causalMask(length, *offset, attentionMask);
    const std::optional<mx::array> scale = queryScale(length, *offset);
    const bool cached = caches && !caches->empty();

    checkpoints_ = {};
    mx::array h = embedTokens()(ids);
    std::optional<std::vector<mx::array>> all;
    if (collect) all.emplace();
    for (int i = 0; i < layerCount(); ++i) {
        // Stores the state before layer i, so the last layer's raw output never enters the list;
        // with 3 layers it holds the embedding, the states after layers 1 and 2, then the
        // normalised output: 4 entries.
        if (collect) {
            mx::eval(h);
            all->push_back(h);
        }
        h = layer(i)(h, mask, cached ? &(*caches)[static_cast<std::size_t>(i)] : nullptr, *rotate, scale);
        text_encoder_memory_config::afterLayer(memoryConfig, i + 1, h, false, checkpoints_);
    }
    mx::array out = norm(h);
    if (collect) {
        mx::eval(out);
        all->push_back(out);
    }
    return StackOutput{out, std::move(all)};
}

// Unlike run, this builds no causal mask, checks only the number of caches and takes the offset
// from the first, so the caller must keep their lengths equal. The memory record is not applied.
// afterLayer is called after each layer without a test, so it must hold a callable.
base::Result<mx::array> DecoderStack::runLayers(const mx::array& h, std::vector<kv_cache::KVCache>* caches,
                                               const std::optional<mx::array>& mask,
                                               const std::function<void(int, const mx::array&)>& afterLayer) const {
    const bool cached = caches && !caches->empty();
    if (cached && static_cast<int>(caches->size()) != layerCount())
        return std::unexpected(invalidInput(model_, std::to_string(caches->size()) + " caches for " +
                                                        std::to_string(layerCount()) + " layers"));
    const int length = h.shape(1), offset = cached ? static_cast<int>(caches->front().length()) : 0;
    auto rotate = rotation(length, offset, std::nullopt);
    if (!rotate) return std::unexpected(rotate.error());
    const std::optional<mx::array> scale = queryScale(length, offset);
    mx::array x = h;
    for (int i = 0; i < layerCount(); ++i) {
        x = layer(i)(x, mask, cached ? &(*caches)[static_cast<std::size_t>(i)] : nullptr, *rotate, scale);
        afterLayer(i + 1, x);
    }
    return x;
}

base::Result<std::map<int, mx::array>> DecoderStack::selected(const mx::array& ids, const std::set<int>& layerIndices,
                                                              const std::optional<mx::array>& attentionMask,
                                                              const std::optional<mx::array>& positionIds) const {
    auto offset = checkInputs(ids, nullptr, attentionMask);
    if (!offset) return std::unexpected(offset.error());
    const int length = ids.shape(1), n = layerCount();
    auto rotate = rotation(length, 0, positionIds);
    if (!rotate) return std::unexpected(rotate.error());

    checkpoints_ = {};
    mx::array h = embedTokens()(ids);
    mx::eval(h);
    const std::optional<mx::array> mask = qwen_layers::causalMask(length, 0, attentionMask);
    if (mask) mx::eval(*mask);
    const std::optional<mx::array> scale = queryScale(length, 0);
    std::map<int, mx::array> result;
    if (layerIndices.count(0)) result.emplace(0, h);
    // Layers past the highest wanted state change nothing that is returned.
    const int last = layerIndices.empty() ? 0 : std::min(n, *layerIndices.rbegin());
    // With 36 layers, wanted {9, 18, 27} stops after layer 27; {40} is capped at 36, runs them all
    // and returns an empty map. An empty set runs none.
    for (int k = 1; k <= last; ++k) {
        h = layer(k - 1)(h, mask, nullptr, *rotate, scale);
        const bool wanted = layerIndices.count(k) > 0;
        text_encoder_memory_config::afterLayer(memoryConfig, k, h, wanted, checkpoints_);
        if (wanted) result.insert_or_assign(k, h);
    }
    // If n is wanted, last equals n, so h has passed every layer. The loop has already stored the
    // raw state under n, and insert_or_assign replaces it with the normalised one, where emplace
    // would keep the raw state. With no layers the same happens to entry 0.
    if (layerIndices.count(n)) {
        mx::array out = norm(h);
        mx::eval(out);
        result.insert_or_assign(n, out);
    }
    mx::clear_cache();
    return result;
}

base::Result<StackOutput> DecoderStack::operator()(const mx::array& ids, std::vector<kv_cache::KVCache>* cache,
                                                   bool outputHiddenStates,
                                                   const std::optional<mx::array>& attentionMask) const {
    return run(ids, cache, outputHiddenStates, attentionMask, std::nullopt);
}

base::Result<std::map<int, mx::array>> DecoderStack::forwardWithHiddenStates(
    const mx::array& ids, const std::set<int>& layerIndices, const std::optional<mx::array>& attentionMask) const {
    return selected(ids, layerIndices, attentionMask, std::nullopt);
}

bool validShape(const qwen_layers::LayerShape& shape, std::int64_t layers, std::int64_t vocabSize) {
    // Short-circuiting tests kvHeads for zero before the remainder divides by it. 32 heads with 8
    // key/value heads pass, 32 with 5 do not.
    const bool heads = shape.heads > 0 && shape.kvHeads > 0 && shape.heads % shape.kvHeads == 0;
    // Zero layers are allowed: such a stack only embeds and normalises.
    const bool sizes = vocabSize > 0 && shape.hidden > 0 && shape.intermediate > 0 && layers >= 0 &&
                       shape.headDim > 0 && shape.headDim % 2 == 0;
    return heads && sizes;
}

CausalLM::CausalLM(std::shared_ptr<DecoderStack> model, int hidden, int vocabSize) {
    register_child("model", std::move(model));
    register_child("lm_head", std::make_shared<mx::nn::Linear>(hidden, vocabSize, false));
}

mx::array CausalLM::computeLogits(const mx::array& hidden) const {
    // The flag is read on each call, so it can be set after construction; lm_head is registered
    // either way.
    return useTiedWeights ? stack().embedTokens().as_linear(hidden) : child_as<mx::nn::Linear>("lm_head")(hidden);
}

base::Result<CausalLMOutput> CausalLM::withLogits(base::Result<StackOutput> pass) const {
    if (!pass) return std::unexpected(pass.error());
    return CausalLMOutput{computeLogits(pass->hiddenStates), std::move(pass->allHiddenStates), pass->hiddenStates};
}

base::Result<mx::array> CausalLM::logitsOf(const base::Result<StackOutput>& pass) const {
    if (!pass) return std::unexpected(pass.error());
    return computeLogits(pass->hiddenStates);
}

std::vector<kv_cache::KVCache> CausalLM::createCache() const {
    // Copies one empty cache per layer; with the 0 bits of this configuration, update never
    // quantizes them.
    return std::vector<kv_cache::KVCache>(static_cast<std::size_t>(stack().layerCount()),
                                          kv_cache::KVCache(kv_cache::KVCacheQuantizationConfig::none));
}

}  // namespace qwen_decoder_stack
