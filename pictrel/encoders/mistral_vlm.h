#pragma once
// The Mistral Small 3.x vision-language model: the Pixtral tower, the
// projector and the Mistral language model, joined so that the projected
// image features take the places of the image tokens in the prompt. It keeps
// the features of the last encoded image, so that an explicit encoding and
// the prefill after it run the vision networks once. Loading a model folder
// (full precision or with quantized components) is in mistral_vlm_loading.cpp.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "encoders/mistral_model.h"
#include "encoders/mistral_vlm_config.h"
#include "encoders/multimodal_projector.h"
#include "encoders/pixtral_vision_encoder.h"
#include "mx/nn.h"
#include "text_towers/kv_cache.h"
#include "text_towers/text_encoder_memory_config.h"

namespace mistral_vlm {

struct EncodedImage {
    mx::array embeddings;  // [1, N, text hidden]
    int patchesH = 0;
    int patchesW = 0;
};

// A patch-convolution weight brought to [out, kh, kw, 3] from the layouts
// checkpoints store (channels last, [out, 3, kh, kw] or [out, kh, 3, kw]);
// any other shape is returned as it is.
mx::array patchConvChannelsLast(const mx::array& weight);

class MistralVLM : public mx::nn::Module {
public:
    // The configuration must pass validate().
    explicit MistralVLM(const mistral_vlm_config::MistralVLMConfig& config);

    // Patch and merge sizes of at least 1, a vision tower whose heads split
    // its width, and a language model MistralForCausalLM accepts; else
    // invalidConfig.
    static base::Result<void> validate(const mistral_vlm_config::MistralVLMConfig& config);
    // The folder's config.json and every ".safetensors" file in name order
    // (a later file's tensor wins); components whose tensors carry ".scales"
    // are quantized as config.json's "quantization" says before the weights
    // arrive (none usable: loadError naming the component). Vision tensors
    // gain the "vision_model" level and the patch convolution is brought to
    // channels last; names the model does not know are ignored.
    static base::Result<std::shared_ptr<MistralVLM>> load(const std::filesystem::path& folder);

    void clearVisionCache();
    bool hasVisionCache() const { return cache_.has_value(); }
    // Tower and projector over pixels [1, H, W, 3]; with useCache the cached
    // entry of the same pixels is returned, or the result replaces it.
    // Without, the cache is neither read nor written.
    base::Result<EncodedImage> encodeImage(const mx::array& pixels, bool useCache);

    // Logits [1, L, vocabulary]. With pixels: the image features (through
    // the cache) merged into the token embeddings, then the language layers
    // under this model's memory record; without: the language model's own
    // pass. The caches (one per language layer, or none) are extended.
    base::Result<mx::array> operator()(const mx::array& inputIds, const std::optional<mx::array>& pixelValues,
                                       std::vector<kv_cache::KVCache>* cache);
    // Token embeddings with the k-th image position replaced by feature row
    // k, [1, L, hidden]; features [1, N, hidden] or [N, hidden]. More image
    // positions than rows fail with "invalidInput"; surplus rows are unused.
    base::Result<mx::array> mergeEmbeddings(const mx::array& textEmbeddings, const mx::array& imageFeatures,
                                            const mx::array& inputIds) const;
    // The states after the wanted layers over embeddings [1, L, hidden]
    // without a cache: 0 the embeddings themselves, k the output of layer k,
    // a negative k counts from the layer count; other indices stay missing.
    base::Result<std::map<int, mx::array>> forwardWithHiddenStates(const mx::array& embeddings,
                                                                   const std::vector<int>& layerIndices) const;
    // The states after layers 10, 20 and 30 of the merged sequence, joined
    // on the feature axis, [1, L, 3 · hidden], evaluated.
    base::Result<mx::array> extractFluxEmbeddingsWithImage(const mx::array& pixelValues, const mx::array& inputIds);

    std::vector<kv_cache::KVCache> createCache() const { return languageModel().createCache(); }
    // (H / patch / merge) × (W / patch / merge).
    int getNumImageTokens(int imageHeight, int imageWidth) const;
    // 0 where a key is at or before its query, −infinity after,
    // [1, 1, L, L + offset]; none for one position.
    static std::optional<mx::array> createCausalMask(int seqLen, int offset);

    pixtral_vision_encoder::VisionModel& visionTower() const {
        return child_as<pixtral_vision_encoder::VisionModel>("vision_tower");
    }
    multimodal_projector::MultiModalProjector& multiModalProjector() const {
        return child_as<multimodal_projector::MultiModalProjector>("multi_modal_projector");
    }
    mistral_model::MistralForCausalLM& languageModel() const {
        return child_as<mistral_model::MistralForCausalLM>("language_model");
    }
    const mistral_vlm_config::MistralVLMConfig& config() const { return config_; }

    text_encoder_memory_config::TextEncoderMemoryConfig memoryConfig =
        text_encoder_memory_config::TextEncoderMemoryConfig::disabled;
    const text_encoder_memory_config::MemoryCheckpoints& lastCheckpoints() const { return checkpoints_; }

private:
    struct CachedImage {
        std::uint64_t key;
        EncodedImage image;
    };
    base::Result<mx::array> forwardFromEmbeddings(const mx::array& embeddings,
                                                  std::vector<kv_cache::KVCache>* cache) const;
    // The prefill writes "[Debug]" lines on the ids and text embeddings;
    // the FLUX embeddings do not.
    base::Result<mx::array> mergedEmbeddings(const mx::array& inputIds, const mx::array& pixelValues,
                                             bool describeText);

    mistral_vlm_config::MistralVLMConfig config_;
    std::optional<CachedImage> cache_;
    mutable text_encoder_memory_config::MemoryCheckpoints checkpoints_;
};

}  // namespace mistral_vlm
