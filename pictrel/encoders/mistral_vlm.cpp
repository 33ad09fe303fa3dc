#include "encoders/mistral_vlm.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>

#include "encoders/vision_diagnostics.h"
#include "mx/ops.h"
#include "text_towers/qwen_layers.h"

namespace mistral_vlm {
namespace {

base::Error invalidInput(const std::string& text) { return {"invalidInput", "Mistral VLM: " + text}; }

// The key of a pixel array: its shape and every byte of its values.
std::uint64_t pixelKey(const mx::array& pixels) {
    const mx::array values = mx::astype(pixels, mx::float32);
    mx::eval(values);
    std::string bytes;
    for (int d : values.shape()) bytes.append(reinterpret_cast<const char*>(&d), sizeof d);
    bytes.append(reinterpret_cast<const char*>(values.data<float>()), values.size() * sizeof(float));
    return std::hash<std::string_view>{}(bytes);
}

namespace vd = vision_diagnostics;

void logMeanStd(const std::string& prefix, const mx::array& x) {
    const auto stats = vd::statsOf(x);
    vd::line(prefix + " - mean: " + vd::number(stats.mean) + ", std: " + vd::number(stats.std));
}

void logFullStats(const std::string& prefix, const mx::array& x) {
    const auto stats = vd::statsOf(x);
    vd::line(prefix + " - mean: " + vd::number(stats.mean) + ", std: " + vd::number(stats.std) +
             ", min: " + vd::number(stats.min) + ", max: " + vd::number(stats.max));
}

void logMergeInputs(const mx::array& text, const mx::array& features) {
    vd::line("[Merge] Text embeddings shape: " + vd::shape(text));
    vd::line("[Merge] Image embeddings shape: " + vd::shape(features));
    vd::line("[Merge] Merging by masked select: image position k takes feature row k");
    const float t = vd::statsOf(text).std, i = vd::statsOf(features).std;
    vd::line("[Merge] Text std: " + vd::number(t) + ", Image std: " + vd::number(i) + ", ratio: " + vd::number(i / t) +
             "x");
}

void logMergeCount(int count, int features) {
    vd::line("[Merge] Found " + std::to_string(count) + " image token positions in input_ids");
    vd::line("[Merge] Image features count: " + std::to_string(features));
    if (count == features) return;
    vd::line("[Merge] FATAL ERROR: Mismatch! " + std::to_string(count) + " positions vs " + std::to_string(features) +
             " features");
    vd::line("[Merge] This indicates a bug in getNumImageTokens or projector output!");
}

// The ids and single embedding rows of the first sequence.
void logTextInputs(const mx::array& inputIds, const mx::array& text) {
    vd::line("[Debug] Input IDs shape: " + vd::shape(inputIds));
    const int length = inputIds.shape(1);
    const mx::array ids = mx::astype(mx::reshape(mx::slice(inputIds, {0, 0}, {1, length}), {length}), mx::int32);
    mx::eval(ids);
    std::string first = "[";
    for (int i = 0; i < std::min(5, length); ++i) first += (i ? ", " : "") + std::to_string(ids.data<std::int32_t>()[i]);
    vd::line("[Debug] First 5 tokens: " + first + "]");
    const auto row = [&](int i, const std::string& name) {
        if (i >= length) return;
        const auto stats = vd::statsOf(mx::slice(text, {0, i, 0}, {1, i + 1, text.shape(2)}));
        vd::line("[Debug] Token " + std::to_string(i) + " (" + name + ") embedding: mean=" + vd::number(stats.mean) +
                 ", std=" + vd::number(stats.std));
    };
    row(0, "BOS");
    row(1, "[INST]");
    row(2, "IMG");
    row(length - 1, "last");
}

}  // namespace

MistralVLM::MistralVLM(const mistral_vlm_config::MistralVLMConfig& config) : config_(config) {
    register_child("vision_tower", std::make_shared<pixtral_vision_encoder::VisionModel>(config.visionConfig));
    register_child("multi_modal_projector",
                   std::make_shared<multimodal_projector::MultiModalProjector>(config.projectorConfig));
    register_child("language_model", std::make_shared<mistral_model::MistralForCausalLM>(config.textConfig));
}

base::Result<void> MistralVLM::validate(const mistral_vlm_config::MistralVLMConfig& c) {
    const auto& v = c.visionConfig;
    const bool vision = v.patchSize >= 1 && v.hiddenSize >= 1 && v.numAttentionHeads >= 1 && v.headDim >= 4 &&
                        v.headDim % 4 == 0 && v.numChannels >= 1 && v.intermediateSize >= 1 && v.numHiddenLayers >= 0 &&
                        v.imageSize >= v.patchSize;
    const bool projector = c.projectorConfig.spatialMergeSize >= 1;
    if (!vision || !projector) return std::unexpected(mistral_model::invalidConfig());
    return mistral_model::MistralForCausalLM::validate(c.textConfig);
}

void MistralVLM::clearVisionCache() {
    cache_.reset();
    if (vd::vlmDebug()) vd::line("[Vision] Cache cleared");
}

base::Result<EncodedImage> MistralVLM::encodeImage(const mx::array& pixels, bool useCache) {
    if (pixels.ndim() != 4) return std::unexpected(invalidInput("pixel values must be [1, height, width, 3]"));
    const std::uint64_t key = pixelKey(pixels);
    const std::string keyText = std::to_string(key);
    if (useCache && cache_ && cache_->key == key) {
        if (vd::vlmDebug()) vd::line("[Vision] Using cached embeddings (hash: " + keyText + ")");
        return cache_->image;
    }
    if (vd::vlmDebug()) {
        vd::line("[Vision] Input pixel values shape: " + vd::shape(pixels));
        logMeanStd("[Vision] Pixel values", pixels);
    }
    auto features = visionTower().visionModel()(pixels);
    if (!features) return std::unexpected(features.error());
    if (vd::vlmDebug()) {
        vd::line("[Vision] Vision encoder output shape: " + vd::shape(*features));
        logFullStats("[Vision] Vision output", *features);
    }
    const int p = static_cast<int>(config_.visionConfig.patchSize);
    const int patchesH = pixels.shape(1) / p, patchesW = pixels.shape(2) / p;
    auto projected = multiModalProjector()(*features, patchesH, patchesW);
    if (!projected) return std::unexpected(projected.error());
    if (vd::vlmDebug()) {
        vd::line("[Vision] Projector output shape: " + vd::shape(*projected));
        logFullStats("[Vision] Projector output", *projected);
    }
    EncodedImage image{*projected, patchesH, patchesW};
    if (useCache) {
        cache_ = CachedImage{key, image};
        if (vd::vlmDebug()) vd::line("[Vision] Cached new embeddings (hash: " + keyText + ")");
    }
    return image;
}

base::Result<mx::array> MistralVLM::mergeEmbeddings(const mx::array& text, const mx::array& features,
                                                    const mx::array& inputIds) const {
    const mx::array rows = features.ndim() == 3 && features.shape(0) == 1 ? mx::squeeze(features, 0) : features;
    if (rows.ndim() != 2 || text.ndim() != 3 || inputIds.ndim() != 2 || text.shape(1) != inputIds.shape(1))
        return std::unexpected(invalidInput("embeddings, features and ids do not fit together"));
    if (vd::vlmDebug()) logMergeInputs(text, features);
    const int length = inputIds.shape(1);
    const mx::array ids = mx::reshape(mx::slice(inputIds, {0, 0}, {1, length}), {length});
    const mx::array mask = mx::astype(mx::equal(mx::astype(ids, mx::int32),
                                                mx::array(static_cast<std::int32_t>(config_.imageTokenIndex), mx::int32)),
                                      mx::int32);
    const int positions = mx::sum(mask).item<std::int32_t>();
    if (vd::vlmDebug()) logMergeCount(positions, rows.shape(0));
    if (positions > rows.shape(0))
        return std::unexpected(invalidInput(std::to_string(positions) + " image positions for " +
                                            std::to_string(rows.shape(0)) + " features"));
    const mx::array index = mx::subtract(mx::cumsum(mask, 0), mx::array(1, mx::int32));
    const mx::array safe = mx::where(mx::astype(mask, mx::bool_), index, mx::array(0, mx::int32));
    const mx::array gathered = mx::take(rows, safe, 0);
    const mx::array first = mx::reshape(mx::slice(text, {0, 0, 0}, {1, length, text.shape(2)}), {length, text.shape(2)});
    const mx::array merged = mx::expand_dims(mx::where(mx::expand_dims(mx::astype(mask, mx::bool_), 1), gathered, first), 0);
    if (vd::vlmDebug()) {
        vd::line("[Merge] Result shape: " + vd::shape(merged));
        logMeanStd("[Merge] Result stats", merged);
    }
    return merged;
}

std::optional<mx::array> MistralVLM::createCausalMask(int seqLen, int offset) {
    return qwen_layers::causalMask(seqLen, offset, std::nullopt);
}

base::Result<mx::array> MistralVLM::forwardFromEmbeddings(const mx::array& embeddings,
                                                          std::vector<kv_cache::KVCache>* cache) const {
    const int offset = cache && !cache->empty() ? static_cast<int>(cache->front().length()) : 0;
    const auto mask = createCausalMask(embeddings.shape(1), offset);
    checkpoints_ = {};
    auto& stack = languageModel().model();
    auto out = stack.runLayers(embeddings, cache, mask, [this](int k, const mx::array& h) {
        text_encoder_memory_config::afterLayer(memoryConfig, k, h, false, checkpoints_);
    });
    if (!out) return std::unexpected(out.error());
    return languageModel().computeLogits(stack.norm(*out));
}

base::Result<mx::array> MistralVLM::mergedEmbeddings(const mx::array& inputIds, const mx::array& pixelValues,
                                                     bool describeText) {
    auto image = encodeImage(pixelValues, true);
    if (!image) return std::unexpected(image.error());
    const mx::array text = languageModel().model().embedTokens()(inputIds);
    if (describeText && vd::vlmDebug()) logTextInputs(inputIds, text);
    return mergeEmbeddings(text, image->embeddings, inputIds);
}

base::Result<mx::array> MistralVLM::operator()(const mx::array& inputIds, const std::optional<mx::array>& pixelValues,
                                               std::vector<kv_cache::KVCache>* cache) {
    if (!pixelValues) return languageModel().forward(inputIds, cache);
    auto merged = mergedEmbeddings(inputIds, *pixelValues, true);
    if (!merged) return std::unexpected(merged.error());
    return forwardFromEmbeddings(*merged, cache);
}

base::Result<std::map<int, mx::array>> MistralVLM::forwardWithHiddenStates(const mx::array& embeddings,
                                                                           const std::vector<int>& layerIndices) const {
    const auto& stack = languageModel().model();
    const int n = stack.layerCount();
    std::set<int> wanted;
    for (int k : layerIndices) wanted.insert(k < 0 ? n + k : k);
    std::map<int, mx::array> states;
    if (wanted.count(0)) states.emplace(0, embeddings);
    checkpoints_ = {};
    auto out = stack.runLayers(embeddings, nullptr, createCausalMask(embeddings.shape(1), 0),
                               [&](int k, const mx::array& h) {
                                   if (wanted.count(k)) states.insert_or_assign(k, h);
                                   text_encoder_memory_config::afterLayer(memoryConfig, k, h, false, checkpoints_);
                               });
    if (!out) return std::unexpected(out.error());
    return states;
}

base::Result<mx::array> MistralVLM::extractFluxEmbeddingsWithImage(const mx::array& pixelValues,
                                                                   const mx::array& inputIds) {
    auto merged = mergedEmbeddings(inputIds, pixelValues, false);
    if (!merged) return std::unexpected(merged.error());
    auto states = forwardWithHiddenStates(*merged, {10, 20, 30});
    if (!states) return std::unexpected(states.error());
    std::vector<mx::array> parts;
    for (int k : {10, 20, 30}) {
        const auto it = states->find(k);
        if (it == states->end())
            return std::unexpected(base::Error{"missingHiddenState", "Missing hidden state for layer " + std::to_string(k)});
        parts.push_back(it->second);
    }
    mx::array joined = mx::concatenate(parts, -1);
    mx::eval(joined);
    if (vd::vlmDebug()) vd::line("[VLM] FLUX I2I embeddings: shape " + vd::shape(joined));
    return joined;
}

int MistralVLM::getNumImageTokens(int imageHeight, int imageWidth) const {
    const int p = static_cast<int>(config_.visionConfig.patchSize), m = static_cast<int>(config_.projectorConfig.spatialMergeSize);
    return (imageHeight / p / m) * (imageWidth / p / m);
}

}  // namespace mistral_vlm
