#pragma once
// The Qwen3.5 vision-language model: each picture becomes visual tokens
// through the Qwen3.5 tower, a chat prompt holds one vision block per
// picture, the tokens take the places of the image-pad ids, and the hybrid
// language model answers token by token with a repetition penalty over the
// last 20 ids and temperature with nucleus sampling.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/raster_image.h"
#include "encoders/generate_parameters.h"
#include "encoders/qwen35_config.h"
#include "encoders/qwen35_image_processor.h"
#include "encoders/qwen35_language_model.h"
#include "encoders/qwen35_vision_encoder.h"
#include "encoders/token_loop.h"
#include "mx/array.h"
#include "platform/tokenizer_loader.h"

namespace qwen35_vlm {

struct EncodedImage {
    mx::array embeddings;  // [1, numTokens, outHiddenSize]
    int numTokens = 0;
};

class Qwen35VLM {
public:
    Qwen35VLM(qwen35_config::Qwen35Config config,
              std::shared_ptr<qwen35_language_model::Qwen35ForConditionalGeneration> languageModel,
              std::shared_ptr<qwen35_vision_encoder::Qwen35VisionEncoder> visionEncoder,
              qwen35_image_processor::Qwen35ImageProcessor imageProcessor,
              std::shared_ptr<const tokenizer_loader::LoadedTokenizer> tokenizer);

    // config.json, the language model, the "vision_tower." tensors of every
    // ".safetensors" file in name order (pos_embed set directly, class_token
    // dropped, the rest applied strictly, else leniently after a warning)
    // and the folder's tokenizer.
    static base::Result<std::shared_ptr<Qwen35VLM>> load(const std::filesystem::path& folder);

    base::Result<EncodedImage> encodeImage(const raster_image::RasterImage& image) const;
    // The chat prompt's ids: the system block (the default system prompt
    // when none), then per picture "<|vision_start|>", numTokens image pads
    // and "<|vision_end|>", then the prompt and the assistant opener.
    std::vector<std::int32_t> buildTokenSequence(const std::string& prompt, const std::optional<std::string>& systemPrompt,
                                                 const std::vector<int>& imageTokenCounts) const;
    // The token embeddings [1, L, hidden] of ids [1, L] with the image rows,
    // in order, at the image-pad positions; pads past the rows keep their
    // embedding and rows past the pads are dropped.
    mx::array buildInputEmbeddings(const mx::array& inputIds, const std::vector<EncodedImage>& images) const;
    // Answers the prompt about the pictures (none is fine); text reaches
    // onToken in pieces of 10 tokens, false stops. The answer keeps only
    // what follows a first "</think>", without "<|im_end|>", trimmed. A
    // negative maxTokens fails with "invalidInput".
    base::Result<generate_parameters::GenerationResult> generateMultiImage(
        const std::vector<raster_image::RasterImage>& images, const std::string& prompt,
        const std::optional<std::string>& systemPrompt, int maxTokens, float temperature, float topP,
        const token_loop::TokenCallback& onToken = {}) const;
    // The next id from logits [1, L, vocabulary] (their last row), with the
    // generation's penalty.
    std::int32_t sampleToken(const mx::array& logits, float temperature, float topP,
                             const std::vector<std::int32_t>& generatedTokens) const;

    const qwen35_config::Qwen35Config& config() const { return config_; }
    const qwen35_vision_encoder::Qwen35VisionEncoder& visionEncoder() const { return *visionEncoder_; }

private:
    // The limit, temperature and nucleus with the penalty of 1.1 over the last 20 ids.
    static generate_parameters::GenerateParameters samplingParameters(int maxTokens, float temperature, float topP);

    qwen35_config::Qwen35Config config_;
    std::shared_ptr<qwen35_language_model::Qwen35ForConditionalGeneration> languageModel_;
    std::shared_ptr<qwen35_vision_encoder::Qwen35VisionEncoder> visionEncoder_;
    qwen35_image_processor::Qwen35ImageProcessor imageProcessor_;
    std::shared_ptr<const tokenizer_loader::LoadedTokenizer> tokenizer_;
};

// The answer text of decoded ids: after the first "</think>" when there is
// one, every "<|im_end|>" removed, white space trimmed at both ends.
std::string cleanAnswer(const std::string& decoded);

}  // namespace qwen35_vlm
