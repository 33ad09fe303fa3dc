// The generation road: size and seed, phase 1 (text encoding, skipped with
// pre-computed embeddings), phase 2 (transformer and autoencoder, then
// denoising and decoding); and the public entry points that choose the mode
// and check the reference pictures before anything loads.
#include <string>

#include "base/console_output.h"
#include "base/float_text.h"
#include "core/memory_manager.h"
#include "core/zedu2_profiler.h"
#include "flux2/latent_utils.h"
#include "flux2/zedu2_debug.h"
#include "flux2/zedu2_error.h"
#include "mx/random.h"
#include "pipeline/zedu2_pipeline.h"

namespace zedu2_pipeline {
namespace {

using zedu2_debug::Zedu2Debug;
using zedu2_profiler::Zedu2Profiler;

// Stands in for each side on its own: a request that sets just a width of 512 goes into the size
// check as 512 wide by 1024 high.
constexpr int kDefaultSize = 1024;

// The separator goes before each entry except the first, so a shape of 1, 512, 64 reads "[1, 512,
// 64]" and an array without axes reads "[]".
std::string shapeText(const mx::array& a) {
    std::string text = "[";
    for (std::size_t i = 0; i < a.shape().size(); ++i) text += (i ? ", " : "") + std::to_string(a.shape()[i]);
    return text + "]";
}

// Runs straight after an encoder is unloaded and before the next one is loaded.
void fullCleanup() { memory_manager::Zedu2MemoryManager::shared().fullCleanup(); }

// The prompt with the descriptions of the interpreted images before it.
std::string enrichedPrompt(const std::vector<std::string>& descriptions, const std::string& prompt) {
    std::string lines;
    // Numbers count from 1. The inner parentheses make a std::string first; without them two
    // character pointers would be added, which does not compile.
    for (std::size_t i = 0; i < descriptions.size(); ++i)
        lines += (i ? "\n" : "") + ("Interpret image " + std::to_string(i + 1) + ": ") + descriptions[i];
    // One description "a cat" and the prompt "at night" give "Interpret image 1: a cat", an empty
    // line, then "User request: at night".
    return lines + "\n\nUser request: " + prompt;
}

// Checks that fail before anything loads.
base::Result<void> checkRequest(const GenerationRequest& request) {
    // Zero steps pass; negative counts are refused.
    if (request.steps < 0)
        return std::unexpected(zedu2_error::invalidConfiguration("steps must be at least 0, got " +
                                                                 std::to_string(request.steps)));
    // An unset interval skips this test, while a set one must be 1 or more, so 0 is refused here.
    if (request.checkpointInterval && *request.checkpointInterval < 1)
        return std::unexpected(zedu2_error::invalidConfiguration("checkpointInterval must be at least 1, got " +
                                                                 std::to_string(*request.checkpointInterval)));
    return {};
}

}  // namespace

// Lends a Mistral encoder to the work in place of the Klein encoder, then brings the Klein encoder
// back so the caller can embed text with it. A failed load or a failed work step returns at once,
// with the Klein object kept but its model unloaded; loadTextEncoder tests isLoaded() for that
// case and loads it anew. The template is defined in this source file, so it is instantiated here,
// by both callers with std::string.
template <class T>
base::Result<T> Zedu2Pipeline::withTemporaryVisionLanguageEncoder(
    const std::string& loading, const std::function<base::Result<T>(zedu2_text_encoder::Zedu2TextEncoder&)>& work) {
    Zedu2Debug::info("Unloading Qwen3 to make room for Mistral VLM...");
    // Drops the model but keeps the encoder object, because the reload at the end calls load() on
    // the same object.
    if (kleinEncoder_) kleinEncoder_->unload();
    fullCleanup();
    Zedu2Debug::info(loading);
    // The encoder works through the process-wide facade, so the model it loads has to be dropped
    // by the explicit unload() below.
    zedu2_text_encoder::Zedu2TextEncoder temporary(quantization_.textEncoder);
    if (auto loaded = temporary.load(); !loaded) return std::unexpected(loaded.error());
    auto result = work(temporary);
    if (!result) return std::unexpected(result.error());
    Zedu2Debug::info("Unloading Mistral VLM...");
    // Mistral leaves before Klein is loaded again, so that the two models are not held side by
    // side. The result is already a value of its own by then.
    temporary.unload();
    fullCleanup();
    Zedu2Debug::info("Reloading Qwen3 for Klein text encoding...");
    if (auto reloaded = kleinEncoder_->load(); !reloaded) return std::unexpected(reloaded.error());
    return result;
}

// Returns the prompt to encode: the texts the vision model wrote about the picture files, followed
// by the user's request. Klein variants take the detour through a temporary Mistral encoder, the
// others use the encoder that encodePrompt has just loaded.
base::Result<std::string> Zedu2Pipeline::interpretImages(const GenerationRequest& request) {
    const auto& paths = request.interpretImagePaths;
    auto& profiler = Zedu2Profiler::shared();
    // Shared by both branches. It captures by reference, which holds because it runs before this
    // method returns.
    const auto describe = [&](zedu2_text_encoder::Zedu2TextEncoder& encoder) -> base::Result<std::string> {
        // Answers with one text that already merges all the pictures and the request, so three
        // paths still give a single description to number.
        auto descriptions = encoder.describeImagePathsForPrompt(paths, request.prompt);
        if (!descriptions) return std::unexpected(descriptions.error());
        // Without descriptions the prompt goes on unchanged, with no headings added.
        if (descriptions->empty()) return request.prompt;
        std::string enriched = enrichedPrompt(*descriptions, request.prompt);
        Zedu2Debug::info("Prompt enriched with " + std::to_string(descriptions->size()) + " VLM description(s)");
        console_output::printLine("[VLM-Interpret] Enriched prompt:\n" + enriched);
        return enriched;
    };
    base::Result<std::string> enriched;
    if (isKlein()) {
        Zedu2Debug::info("Klein with --interpret: loading Mistral VLM temporarily to analyze images...");
        profiler.start("1b. VLM Interpretation");
        enriched = withTemporaryVisionLanguageEncoder<std::string>("Loading Mistral VLM for image interpretation...",
                                                                   describe);
    } else {
        Zedu2Debug::info("Interpreting " + std::to_string(paths.size()) + " image(s) with VLM for prompt injection...");
        profiler.start("1b. VLM Interpretation");
        // May swap the text model for the vision model inside the shared facade.
        enriched = describe(*textEncoder_);
    }
    // Comes before the caller looks at the result, so the timing entry is closed after a failed
    // interpretation too.
    profiler.end("1b. VLM Interpretation");
    return enriched;
}

// Works in two steps: Mistral rewrites the prompt with the pictures in view, then the variant's
// own encoder embeds the rewritten text. On Klein the detour must have ended by then, since it is
// what reloads the Klein encoder.
base::Result<Zedu2Pipeline::Encoded> Zedu2Pipeline::encodeWithImages(const std::string& prompt,
                                                                     const std::vector<RasterImage>& images) {
    const auto upsample = [&](zedu2_text_encoder::Zedu2TextEncoder& encoder) {
        return encoder.upsamplePromptWithImages(prompt, images);
    };
    base::Result<std::string> rewritten;
    if (isKlein()) {
        Zedu2Debug::info("Klein I2I with upsampling: using Mistral VLM to analyze reference images...");
        rewritten = withTemporaryVisionLanguageEncoder<std::string>(
            "Loading Mistral VLM for image analysis...", [&](zedu2_text_encoder::Zedu2TextEncoder& encoder) {
                Zedu2Debug::info("Upsampling prompt with " + std::to_string(images.size()) + " reference image(s)...");
                return upsample(encoder);
            });
    } else {
        Zedu2Debug::info("Using vision-based prompt upsampling for I2I with " + std::to_string(images.size()) +
                         " image(s)");
        rewritten = upsample(*textEncoder_);
    }
    if (!rewritten) return std::unexpected(rewritten.error());
    // The false switches upsampling off, as the text has just been rewritten and would otherwise
    // be rewritten a second time.
    auto encoding = isKlein() ? kleinEncoder_->encodeWithPrompt(*rewritten, false)
                              : textEncoder_->encodeWithPrompt(*rewritten, false);
    if (!encoding) return std::unexpected(encoding.error());
    // The flag is set even if the rewritten text equals the prompt, unlike the plain path in
    // encodePrompt, which compares the two.
    return Encoded{std::move(encoding->embeddings), std::move(*rewritten), true};
}

// Runs phase 1 from loading to unloading: load the encoder, optionally interpret picture files,
// embed the text, evaluate, unload. On success the embeddings are finished arrays and the pipeline
// no longer holds an encoder, which leaves room for the transformer.
base::Result<Zedu2Pipeline::Encoded> Zedu2Pipeline::encodePrompt(const Zedu2GenerationMode& mode,
                                                                 const GenerationRequest& request) {
    auto& profiler = Zedu2Profiler::shared();
    profiler.start("1. Load Text Encoder");
    auto loaded = loadTextEncoder();
    profiler.end("1. Load Text Encoder");
    if (!loaded) return std::unexpected(loaded.error());
    // Interpretation replaces this copy, while request.prompt stays as the user wrote it and is
    // reported as the original prompt in the result.
    std::string working = request.prompt;
    if (!request.interpretImagePaths.empty()) {
        auto enriched = interpretImages(request);
        if (!enriched) return std::unexpected(enriched.error());
        working = std::move(*enriched);
    }

    profiler.start("2. Text Encoding");
    base::Result<Encoded> encoded;
    // The reference pictures shape the text just when upsampling is asked for; otherwise
    // image-to-image encodes the words alone. Interpretation may have run before, so both kinds of
    // rewriting can apply to one request.
    if (mode.isImageToImage() && request.upsamplePrompt) {
        encoded = encodeWithImages(working, *mode.referenceImages);
    } else {
        auto encoding = isKlein() ? kleinEncoder_->encodeWithPrompt(working, request.upsamplePrompt)
                                  : textEncoder_->encodeWithPrompt(working, request.upsamplePrompt);
        if (encoding) {
            // Must be worked out before usedPrompt is moved away on the next line. An upsampling
            // that hands back the same text counts as not upsampled.
            const bool wasUpsampled = request.upsamplePrompt && encoding->usedPrompt != working;
            encoded = Encoded{std::move(encoding->embeddings), std::move(encoding->usedPrompt), wasUpsampled};
        } else {
            encoded = std::unexpected(encoding.error());
        }
    }
    if (!encoded) return std::unexpected(encoded.error());
    // Arrays are computed lazily. Evaluating here, while the encoder is loaded, frees the
    // embeddings from its weights so that the unload below can release them, and it puts the work
    // inside the timing of this step.
    encoded->embeddings.eval();
    profiler.end("2. Text Encoding");
    Zedu2Debug::info("Text embeddings shape: " + shapeText(encoded->embeddings));
    profiler.start("3. Unload Text Encoder");
    unloadTextEncoder();
    profiler.end("3. Unload Text Encoder");
    return encoded;
}

// The common road behind the entry points below. Cheap checks come first, then the encoder is
// loaded, used and dropped, and after that the transformer and autoencoder come in. Those two stay
// in the pipeline, so a later call finds them loaded and skips the folder check.
base::Result<Zedu2GenerationResult> Zedu2Pipeline::generateWithResult(const Zedu2GenerationMode& mode,
                                                                      const GenerationRequest& request) {
    if (auto checked = checkRequest(request); !checked) return std::unexpected(checked.error());
    // Folders that do not fit their networks fail before any encoding.
    if (!transformer_ || !vae_)
        if (auto fit = checkModelFolders(); !fit) return std::unexpected(fit.error());
    auto& profiler = Zedu2Profiler::shared();
    // From here on the returned sizes count, not the requested ones. The order is height, then
    // width, although the log prints width first.
    const auto [height, width] =
        latent_utils::validateDimensions(request.height.value_or(kDefaultSize), request.width.value_or(kDefaultSize), 2);
    // Seeds the library's global generator, so the effect reaches beyond this call. Without a seed
    // the generator goes on from its present state.
    if (request.seed) mx::random::seed(*request.seed);
    Zedu2Debug::info("Starting generation: " + std::to_string(width) + "x" + std::to_string(height) + ", " +
                     std::to_string(request.steps) + " steps, guidance=" + float_text::floatText(request.guidance));
    const auto limits = memory_config::PhaseLimits::forModel(model_, memoryProfile_);

    std::optional<Encoded> encoded;
    // Ready embeddings bypass interpretation and upsampling as well; the prompt is then merely
    // reported, and marked as not upsampled.
    if (request.precomputedEmbeddings) {
        Zedu2Debug::info("=== PHASE 1: SKIPPED (using pre-computed embeddings) ===");
        Zedu2Debug::info("Pre-computed embeddings shape: " + shapeText(*request.precomputedEmbeddings));
        encoded = Encoded{*request.precomputedEmbeddings, request.prompt, false};
    } else {
        Zedu2Debug::info("=== PHASE 1: Text Encoding ===");
        // Covers the encoding phase; the same set of limits is handed to denoiseAndDecode for the
        // later work.
        memory_config::MemoryConfig::applyCacheLimitBytes(limits.textEncoding);
        auto result = encodePrompt(mode, request);
        if (!result) return std::unexpected(result.error());
        encoded = std::move(*result);
    }

    Zedu2Debug::info("=== PHASE 2: Image Generation ===");
    const auto check = memory_manager::Zedu2MemoryManager::shared().checkImageGenerationPhase(quantization_);
    // A poor memory check is logged and generation goes on regardless.
    if (!check.isOk()) Zedu2Debug::info("Memory warning: " + check.message());
    profiler.start("4. Load Transformer");
    // Returns at once if an earlier call left the transformer in place; loadVAE below does the
    // same.
    auto transformer = loadTransformer();
    profiler.end("4. Load Transformer");
    if (!transformer) return std::unexpected(transformer.error());
    profiler.start("5. Load VAE");
    auto vae = loadVAE();
    profiler.end("5. Load VAE");
    if (!vae) return std::unexpected(vae.error());

    auto image = denoiseAndDecode(mode, request, height, width, encoded->embeddings, limits);
    if (!image) return std::unexpected(image.error());
    // Carries both texts, the prompt that was encoded and the one the user gave, so a caller can
    // show what rewriting changed.
    return Zedu2GenerationResult{std::move(*image), encoded->usedPrompt, encoded->wasUpsampled, request.prompt};
}

base::Result<RasterImage> Zedu2Pipeline::generate(const Zedu2GenerationMode& mode, const GenerationRequest& request) {
    auto result = generateWithResult(mode, request);
    if (!result) return std::unexpected(result.error());
    return std::move(result->image);
}

// Passes the request on untouched, so ready embeddings are used here, whereas the variant with a
// result clears them.
base::Result<RasterImage> Zedu2Pipeline::generateTextToImage(const GenerationRequest& request) {
    return generate(Zedu2GenerationMode::textToImage(), request);
}

base::Result<Zedu2GenerationResult> Zedu2Pipeline::generateTextToImageWithResult(const GenerationRequest& request) {
    GenerationRequest forwarded = request;
    // Clearing the embeddings forces real encoding, so the prompt reported in the result is the
    // one that was embedded.
    forwarded.precomputedEmbeddings.reset();
    return generateWithResult(Zedu2GenerationMode::textToImage(), forwarded);
}

// Seven pictures pass on a Klein variant and fail on the others; an empty list fails on both.
base::Result<void> Zedu2Pipeline::checkReferenceImages(std::size_t count) const {
    const std::size_t limit = isKlein() ? 8 : 6;
    if (count == 0 || count > limit)
        return std::unexpected(
            zedu2_error::invalidConfiguration("Provide 1-" + std::to_string(limit) + " reference images"));
    return {};
}

base::Result<Zedu2GenerationResult> Zedu2Pipeline::generateImageToImageWithResult(
    const std::vector<RasterImage>& images, const GenerationRequest& request) {
    // Must come before images.front() below, which needs a list that is not empty.
    if (auto checked = checkReferenceImages(images.size()); !checked) return std::unexpected(checked.error());
    GenerationRequest forwarded = request;
    forwarded.precomputedEmbeddings.reset();
    // Each open side is taken from the first picture separately: a requested height of 512 with a
    // first picture 800 wide and 600 high gives 512 high by 800 wide.
    if (!forwarded.height) forwarded.height = images.front().height;
    if (!forwarded.width) forwarded.width = images.front().width;
    return generateWithResult(Zedu2GenerationMode::imageToImage(images), forwarded);
}

base::Result<RasterImage> Zedu2Pipeline::generateImageToImage(const std::vector<RasterImage>& images,
                                                              const GenerationRequest& request) {
    auto result = generateImageToImageWithResult(images, request);
    if (!result) return std::unexpected(result.error());
    return std::move(result->image);
}

// Decodes the whole list before the number of pictures is checked. The first undecodable entry
// ends the call with its index, counted from 0, and an empty list is refused later by
// checkReferenceImages.
base::Result<Zedu2GenerationResult> Zedu2Pipeline::generateImageToImageWithResult(
    const std::vector<std::vector<std::uint8_t>>& imageData, const GenerationRequest& request) {
    std::vector<RasterImage> images;
    for (std::size_t i = 0; i < imageData.size(); ++i) {
        auto image = cgImage(imageData[i]);
        if (!image)
            return std::unexpected(
                zedu2_error::invalidConfiguration("Failed to decode image data at index " + std::to_string(i)));
        images.push_back(std::move(*image));
    }
    // The element type selects the overload for decoded pictures, which does the remaining checks
    // and fills in the size.
    return generateImageToImageWithResult(images, request);
}

base::Result<RasterImage> Zedu2Pipeline::generateImageToImage(const std::vector<std::vector<std::uint8_t>>& imageData,
                                                              const GenerationRequest& request) {
    auto result = generateImageToImageWithResult(imageData, request);
    if (!result) return std::unexpected(result.error());
    return std::move(result->image);
}

}  // namespace zedu2_pipeline
