#pragma once
// The one object through which the rest of the image program reaches the
// text encoders: the slots it keeps (Mistral text, Mistral vision-language,
// klein from Qwen3, klein from the Qwen3-VL language tower, Qwen3.5
// vision-language), their loads from a folder or through the downloader,
// their unloads, and the embedding, generation and image entry points over
// whatever is loaded. Loads run on the calling thread, which is the
// program's main thread; nothing here locks, so callers must not load or
// unload while another thread uses the facade.
//
// The code lives in five files: loading and the slots
// (duri_varu_rozirizi.cpp), the embedding entry points
// (duri_varu_rozirizi_embeddings.cpp), generation and the answer parsing of
// image comparisons (duri_varu_rozirizi_generation.cpp), the Mistral
// vision-language entries (duri_varu_rozirizi_vision.cpp) and the Qwen3.5
// services (duri_varu_rozirizi_qwen35.cpp).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/raster_image.h"
#include "encoders/embedding_extractor.h"
#include "encoders/generate_parameters.h"
#include "encoders/hidden_states_config.h"
#include "encoders/klein_embeddings.h"
#include "encoders/klein_vl_embeddings.h"
#include "encoders/mistral_config.h"
#include "encoders/mistral_generator.h"
#include "encoders/mistral_model.h"
#include "encoders/mistral_vlm.h"
#include "encoders/pixtral_image_processor.h"
#include "encoders/qwen35_vlm.h"
#include "encoders/qwen3_generator.h"
#include "encoders/qwen3_model.h"
#include "encoders/qwen3vl_generator.h"
#include "encoders/qwen3vl_model.h"
#include "encoders/tekken_tokenizer.h"
#include "encoders/text_encoder_model_downloader.h"
#include "encoders/text_encoder_model_registry.h"
#include "platform/tokenizer_loader.h"

namespace duri_varu_rozirizi {

using generate_parameters::GenerateParameters;
using generate_parameters::GenerationResult;
using klein_embeddings::KleinVariant;
using raster_image::RasterImage;
using text_encoder_model_downloader::Progress;
using TokenCallback = token_loop::TokenCallback;

// A scored comparison of a generated image with its reference, as the
// vision-language model answered it (scores unclamped, -1 when none found).
struct FluxImageComparison {
    std::int64_t sceneScore = -1;
    std::int64_t styleScore = -1;
    std::string sceneReason;
    std::string styleReason;
    std::string rawResponse;
    bool operator==(const FluxImageComparison&) const = default;
};

class DuriVaruRozirizi {
public:
    static constexpr std::string_view version = "0.1.0";
    // What the Mistral text encoder is.
    struct MistralVersion {
        static constexpr std::string_view version = "0.1.0";
        static constexpr std::string_view modelName = "Mistral Small 3.2";
        static constexpr std::string_view modelVersion = "24B-Instruct-2506";
    };

    // The process-wide facade, made on first use with every slot empty.
    static DuriVaruRozirizi& shared();

    DuriVaruRozirizi(const DuriVaruRozirizi&) = delete;
    DuriVaruRozirizi& operator=(const DuriVaruRozirizi&) = delete;

    // Readiness, computed on each call.
    bool isModelLoaded() const { return model_ && tokenizer_; }
    bool isVLMLoaded() const { return vlmModel_ && tokenizer_ && imageProcessor_; }
    bool isKleinLoaded() const { return qwen3Model_ && qwen3Tokenizer_ && kleinExtractor_; }
    bool isKleinVLLoaded() const { return qwen3VLModel_ && qwen3VLTokenizer_ && kleinVLExtractor_; }
    bool isQwen3GenerationAvailable() const { return qwen3Generator_ != nullptr; }
    bool isQwen35VLMLoaded() const { return qwen35VLM_ != nullptr; }
    // The Qwen3.5 model, for the LoRA evaluator that runs it itself.
    std::shared_ptr<const qwen35_vlm::Qwen35VLM> qwen35VLMForEvaluation() const { return qwen35VLM_; }
    // The variant of the latest klein load (Qwen3 or Qwen3-VL).
    std::optional<KleinVariant> kleinVariant() const { return loadedKleinVariant_; }
    // The loaded klein models, for callers that inspect or run them directly.
    std::shared_ptr<const qwen3_model::Qwen3ForCausalLM> kleinQwen3Model() const { return qwen3Model_; }
    std::shared_ptr<const qwen3vl_model::Qwen3VLForCausalLM> kleinQwen3VLModel() const { return qwen3VLModel_; }
    // A copy of the loaded Mistral model's configuration.
    std::optional<mistral_config::MistralTextConfig> config() const;

    // --- Loading (duri_varu_rozirizi.cpp) ---

    // Downloads the Mistral Small 3.2 checkpoint when it is not on disk, then
    // loads it as a text model. A given token is exported as HF_TOKEN.
    base::Result<void> loadModel(text_encoder_model_registry::ModelVariant variant,
                                 std::optional<std::string> hfToken = std::nullopt, const Progress& progress = {});
    // The folder's Tekken tokenizer, then its Mistral model with a generator
    // and an extractor. A folder whose tokenizer is only the placeholder
    // fails with invalidInput before any weight is read; a failed model load
    // leaves the new tokenizer beside the old model.
    base::Result<void> loadModel(const std::filesystem::path& folder);
    // As loadModel, but the checkpoint is loaded as a vision-language model.
    base::Result<void> loadVLMModel(text_encoder_model_registry::ModelVariant variant,
                                    std::optional<std::string> hfToken = std::nullopt, const Progress& progress = {});
    // The folder's Tekken tokenizer (a placeholder one fails with
    // invalidInput, as in loadModel), then its Mistral vision-language model
    // with the Pixtral image processor; its language model also becomes the
    // text slot's model, with a generator and an extractor on it. A failed
    // model load leaves the new tokenizer beside the old models.
    base::Result<void> loadVLMModel(const std::filesystem::path& folder);
    // Empties the Mistral text and vision-language slots and the klein Qwen3
    // members except its generator, then clears the buffer cache.
    void unloadModel();

    // Loads a Qwen3 checkpoint folder as the klein encoder, printing its
    // "[Klein]" steps. A missing path fails with invalidInput.
    base::Result<void> loadKleinModel(KleinVariant variant, const std::filesystem::path& folder);
    // The given checkpoint, else the 8-bit one of the variant's size (nothing
    // on disk is consulted), downloaded when needed, then loaded as above.
    base::Result<void> loadKleinModel(KleinVariant variant,
                                      std::optional<text_encoder_model_registry::Qwen3Variant> qwen3Variant,
                                      std::optional<std::string> hfToken = std::nullopt, const Progress& progress = {});
    // Empties every Qwen3 and Qwen3-VL member, then clears the buffer cache.
    void unloadKleinModel();

    // Loads the language tower of a Qwen3-VL checkpoint folder as the klein
    // encoder, printing its "[Klein-VL]" steps; the Qwen3 members stay.
    base::Result<void> loadKleinVLModel(KleinVariant variant, const std::filesystem::path& folder);
    // The given checkpoint, else the first of the variant's size on disk,
    // 8-bit before 4-bit, else the 8-bit one; downloaded when needed.
    base::Result<void> loadKleinVLModel(KleinVariant variant,
                                        std::optional<text_encoder_model_registry::Qwen3VLVariant> qwen3VLVariant,
                                        std::optional<std::string> hfToken = std::nullopt,
                                        const Progress& progress = {});

    // Prints its "[Qwen3.5]" steps, caps the buffer cache at 512 MiB and
    // loads the folder's Qwen3.5 vision-language model; a failed load keeps
    // the previous one.
    base::Result<void> loadQwen35VLM(const std::filesystem::path& folder);
    // Drops the Qwen3.5 model, then clears the buffer cache.
    void unloadQwen35VLM();

    // A Tekken tokenizer for the folder without a model (the placeholder
    // when the folder has none). Never fails.
    void loadTokenizerOnly(const std::filesystem::path& folder);
    // Through the Mistral tokenizer; modelNotLoaded without one.
    base::Result<std::vector<std::int64_t>> encode(std::string_view text, bool addSpecialTokens = true) const;
    base::Result<std::string> decode(const std::vector<std::int64_t>& ids, bool skipSpecialTokens = true) const;

    void printAvailableModels() const;

    // --- Embeddings (duri_varu_rozirizi_embeddings.cpp) ---

    // The Mistral extractor's roads; modelNotLoaded without one.
    base::Result<mx::array> extractEmbeddings(std::string_view prompt,
                                              const hidden_states_config::HiddenStatesConfig& config) const;
    base::Result<mx::array> extractMfluxEmbeddings(std::string_view prompt) const;
    base::Result<mx::array> extractFluxEmbeddings(std::string_view prompt, int maxLength = 512) const;
    base::Result<std::vector<std::int64_t>> getFluxTokenIds(std::string_view prompt, int maxLength = 512) const;
    // The Qwen3 klein extractor's; kleinNotLoaded without one.
    base::Result<mx::array> extractKleinEmbeddings(std::string_view prompt, int maxLength = 512) const;
    base::Result<std::vector<std::int64_t>> getKleinTokenIds(std::string_view prompt, int maxLength = 512) const;
    // The Qwen3-VL klein extractor's; invalidInput "Klein VL model not loaded" without one.
    base::Result<mx::array> extractKleinVLEmbeddings(std::string_view prompt, int maxLength = 512) const;
    // The Qwen3 klein extractor's output width (7680, 12288), none without one.
    std::optional<int> kleinEmbeddingDimension() const;

    // FLUX.2 dev conditioning of an editing prompt with its reference
    // picture on the vision-language model: the picture prepared for an edge
    // of at most 768, the prompt without "[IMG]" after the image-editing
    // system block and the picture's image ids, neither padded nor masked;
    // the states after layers 10, 20 and 30 joined, [1, L, 3 · hidden].
    // vlmNotLoaded without the vision-language slot.
    base::Result<mx::array> extractFluxEmbeddingsWithImage(const RasterImage& image, std::string_view prompt) const;
    // Checks the image processor, reads the picture (fileNotFound for one
    // missing or unreadable), then as above.
    base::Result<mx::array> extractFluxEmbeddingsWithImage(const std::filesystem::path& imagePath,
                                                           std::string_view prompt) const;

    // binary: the float32 values, no header; numpy: an .npy file; json:
    // {"shape": [...], "values": [...]}, pretty-printed. Replaces a file.
    static base::Result<void> exportEmbeddings(const mx::array& embeddings, const std::filesystem::path& path,
                                               embedding_extractor::ExportFormat format);

    // --- Generation (duri_varu_rozirizi_generation.cpp) ---

    // The Mistral generator's; modelNotLoaded without one.
    base::Result<GenerationResult> generate(std::string_view prompt, const GenerateParameters& parameters,
                                            const TokenCallback& onToken = {}) const;
    base::Result<GenerationResult> chat(const std::vector<tekken_tokenizer::Message>& messages,
                                        const GenerateParameters& parameters, bool stream,
                                        const TokenCallback& onToken = {}) const;
    base::Result<text_stream::TextStream> generateStream(std::string_view prompt,
                                                               const GenerateParameters& parameters) const;
    // The Qwen3 generator's, thinking off; kleinNotLoaded without one.
    base::Result<GenerationResult> generateQwen3(std::string_view prompt, const GenerateParameters& parameters,
                                                 const TokenCallback& onToken = {}) const;
    base::Result<GenerationResult> chatQwen3(const std::vector<qwen3_generator::Message>& messages,
                                             const GenerateParameters& parameters, bool stream,
                                             const TokenCallback& onToken = {}) const;
    // The Qwen3-VL generator's; invalidInput "Klein VL model not loaded" without one.
    base::Result<GenerationResult> generateQwen3VL(std::string_view prompt, const GenerateParameters& parameters,
                                                   const TokenCallback& onToken = {}) const;

    // An answer about one picture from the vision-language model: its image
    // ids after the instruction id (and the system prompt with two line
    // feeds, when given), the prompt after them, generated with this
    // facade's own sampler; the callback gets the whole text once. The
    // seed is not used; a negative token limit fails with invalidInput.
    // With VLM_DEBUG set it prints "[Analyze]" and "[Debug]" lines, and with
    // it or the profiler on "[VLM-INF]" memory notes. vlmNotLoaded without
    // the vision-language slot.
    base::Result<GenerationResult> analyzeImage(const RasterImage& image, std::string_view prompt,
                                                const std::optional<std::string>& systemPrompt,
                                                const GenerateParameters& parameters,
                                                const TokenCallback& onToken = {}) const;
    // Checks the image processor, reads the picture (fileNotFound for one
    // missing or unreadable), then as above.
    base::Result<GenerationResult> analyzeImage(const std::filesystem::path& path, std::string_view prompt,
                                                const std::optional<std::string>& systemPrompt,
                                                const GenerateParameters& parameters,
                                                const TokenCallback& onToken = {}) const;
    // The image analysis's sampler: over logits [V], the penalty on the last
    // repetitionContextSize generated ids (a positive logit divided, any
    // other multiplied), the temperature when above 0, the nucleus kept and
    // renormalised when topP is below 1, then a draw from the global random
    // state when the temperature is above 0, else the most probable id.
    static mx::array sampleToken(const mx::array& logits, const GenerateParameters& parameters,
                                 const std::vector<std::int32_t>& generatedTokens);

    // --- Qwen3.5 services (duri_varu_rozirizi_qwen35.cpp) ---
    // Each generates on the Qwen3.5 model with top-p 0.9, streaming to the
    // callback, and fails with invalidInput "Qwen3.5 VLM not loaded"
    // without it. The file forms read their pictures first: one that cannot
    // be read fails with invalidInput "Failed to load image: " + path (the
    // comparison names the reference or generated image).

    base::Result<GenerationResult> analyzeImageWithQwen35(const RasterImage& image, const std::string& prompt,
                                                          const std::optional<std::string>& systemPrompt,
                                                          int maxTokens, float temperature,
                                                          const TokenCallback& onToken = {}) const;
    base::Result<GenerationResult> analyzeImageWithQwen35(const std::filesystem::path& path, const std::string& prompt,
                                                          const std::optional<std::string>& systemPrompt,
                                                          int maxTokens, float temperature,
                                                          const TokenCallback& onToken = {}) const;
    base::Result<GenerationResult> generateWithQwen35(const std::string& prompt,
                                                      const std::optional<std::string>& systemPrompt, int maxTokens,
                                                      float temperature, const TokenCallback& onToken = {}) const;
    // The context as the whole prompt, else "Describe this image.", under
    // the description system prompt at temperature 0.
    base::Result<GenerationResult> describeImageForFlux(const RasterImage& image,
                                                        const std::optional<std::string>& context, int maxTokens,
                                                        const TokenCallback& onToken = {}) const;
    base::Result<GenerationResult> describeImageForFlux(const std::filesystem::path& path,
                                                        const std::optional<std::string>& context, int maxTokens,
                                                        const TokenCallback& onToken = {}) const;
    // "Compare these two images." over the reference, then the generated
    // picture, under the comparison system prompt, 300 tokens at
    // temperature 0; the answer parsed.
    base::Result<FluxImageComparison> compareImagesForFlux(const RasterImage& reference, const RasterImage& generated,
                                                           const TokenCallback& onToken = {}) const;
    base::Result<FluxImageComparison> compareImagesForFlux(const std::filesystem::path& referencePath,
                                                           const std::filesystem::path& generatedPath,
                                                           const TokenCallback& onToken = {}) const;

    // The system prompts of the image description and comparison services.
    static const std::string_view fluxImageDescriptionSystemPrompt;
    static const std::string_view fluxImageComparisonSystemPrompt;

    // An answer to the comparison prompt: its JSON object when it has one
    // with "scene_score", else the score and reason patterns. Never fails.
    static FluxImageComparison parseComparisonForEvaluation(std::string_view answer);

private:
    DuriVaruRozirizi() = default;

    // invalidInput "Klein VL model not loaded".
    static base::Error kleinVLNotLoaded();

    // invalidInput "Qwen3.5 VLM not loaded".
    static base::Error qwen35NotLoaded();
    // The Tekken tokenizer of a folder; the placeholder fails with invalidInput.
    static base::Result<std::shared_ptr<const tekken_tokenizer::TekkenTokenizer>> folderTokenizer(
        const std::filesystem::path& folder);

    std::shared_ptr<const mistral_model::MistralForCausalLM> model_;
    // Not const: it keeps the features of the last picture it encoded.
    std::shared_ptr<mistral_vlm::MistralVLM> vlmModel_;
    std::shared_ptr<const tekken_tokenizer::TekkenTokenizer> tokenizer_;
    std::shared_ptr<const mistral_generator::MistralGenerator> generator_;
    std::shared_ptr<const embedding_extractor::EmbeddingExtractor> extractor_;
    std::shared_ptr<const pixtral_image_processor::ImageProcessor> imageProcessor_;
    std::shared_ptr<const qwen3_model::Qwen3ForCausalLM> qwen3Model_;
    std::shared_ptr<const klein_embeddings::KleinEmbeddingExtractor> kleinExtractor_;
    std::shared_ptr<const tokenizer_loader::LoadedTokenizer> qwen3Tokenizer_;
    std::optional<KleinVariant> loadedKleinVariant_;
    std::shared_ptr<const qwen3_generator::Qwen3Generator> qwen3Generator_;
    std::shared_ptr<const qwen3vl_model::Qwen3VLForCausalLM> qwen3VLModel_;
    std::shared_ptr<const klein_vl_embeddings::KleinVLEmbeddingExtractor> kleinVLExtractor_;
    std::shared_ptr<const tokenizer_loader::LoadedTokenizer> qwen3VLTokenizer_;
    std::shared_ptr<const qwen3vl_generator::Qwen3VLGenerator> qwen3VLGenerator_;
    std::shared_ptr<const qwen35_vlm::Qwen35VLM> qwen35VLM_;
};

}  // namespace duri_varu_rozirizi
