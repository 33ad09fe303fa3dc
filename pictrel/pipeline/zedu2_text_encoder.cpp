/*
 * Turns prompts into embeddings, rewrites prompts, and puts pictures into words with the Mistral
 * models. The models are held by one process-wide facade, so what one encoder object loads or
 * unloads changes what the others see. Text work goes through model(), which hands the shared
 * encoding code the loaded state and two callbacks. Picture work makes sure that the vision model
 * is loaded, asks about one picture at a time, and in two of its three forms feeds the answers to
 * the rewriting chat. Each step returns its error at once, so partial results are dropped.
 */
#include "pipeline/zedu2_text_encoder.h"

#include "base/console_output.h"
#include "encoders/duri_varu_rozirizi.h"
#include "encoders/embedding_extractor.h"
#include "encoders/text_patterns.h"
#include "flux2/zedu2_debug.h"
#include "flux2/zedu2_error.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "pipeline/encoder_log_text.h"
#include "pipeline/mistral_text_model_load.h"

namespace zedu2_text_encoder {
namespace {

using duri_varu_rozirizi::DuriVaruRozirizi;
using embedding_extractor::flux_config::Mode;
using generate_parameters::GenerateParameters;
using zedu2_debug::Zedu2Debug;

// The single access point to the shared models; no method here keeps a model of its own.
DuriVaruRozirizi& facade() { return DuriVaruRozirizi::shared(); }

// Put to the vision model for each reference picture in upsamplePromptWithImages; the interpreting
// methods send the caller's context instead.
constexpr std::string_view kDescriptionRequest =
    "Describe this image in detail. Focus on the main subject, colors, style, and any notable elements.";
// Sets the user's words apart from the picture descriptions in both texts that go to the rewriting
// chat.
constexpr std::string_view kRequestSeparator = "\n\nUser request: ";
// Used when picture files are interpreted without a context.
constexpr std::string_view kDefaultRequest = "Generate an image";

// Sets the three values that differ between tasks; the rest are the same for the sets below. The
// fields are filled by position, so the order has to match the struct.
GenerateParameters sampling(int maxTokens, float temperature, float topP) {
    return {maxTokens, temperature, topP, 1.1f, 20, std::nullopt};
}
// A reference picture's description while rewriting with pictures.
const GenerateParameters kDescription = sampling(200, 0.3f, 0.9f);
// An image file's interpretation, and the prompt written from them.
const GenerateParameters kInterpretation = sampling(2048, 0.7f, 0.95f);
// Writes the final prompt with a quarter of the tokens allowed for an interpretation, 512 against
// 2048, and a lower temperature, which makes the wording vary less.
const GenerateParameters kEnrichment = sampling(512, 0.15f, 0.95f);

const char* trueFalse(bool value) { return value ? "true" : "false"; }

// "Image 1: a", "Image 2: b", … joined by line feeds.
std::string numberedLines(const std::vector<std::string>& texts) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i)
        joined += (i ? "\n" : "") + ("Image " + std::to_string(i + 1) + ": ") + texts[i];
    return joined;
}

// The text model's answer to the rewriting chat of a prompt.
base::Result<generate_parameters::GenerationResult> rewriteChat(std::string_view prompt,
                                                                const GenerateParameters& parameters) {
    return facade().chat(embedding_extractor::flux_config::buildMessages(prompt, Mode::upsamplingT2I), parameters,
                         false);
}

// That answer trimmed.
base::Result<std::string> rewritten(std::string_view prompt, const GenerateParameters& parameters) {
    auto answer = rewriteChat(prompt, parameters);
    if (!answer) return std::unexpected(answer.error());
    return text_patterns::trimmed(answer->text);
}

}  // namespace

// Asks the facade, so a new encoder object reports true if the text model was loaded through
// another one. The vision model has its own query.
bool Zedu2TextEncoder::isLoaded() const { return facade().isModelLoaded(); }

// Hands the optional folder on to the shared loading routine, together with the quantization and
// the log lines for start and success.
base::Result<void> Zedu2TextEncoder::load(const std::optional<std::filesystem::path>& folder) {
    return mistral_text_model_load::loadMistralTextModel(
        quantization_, folder, "Loading Mistral text encoder (" + std::string(quantization_.displayName()) + ")...",
        "Mistral text encoder loaded successfully");
}

// Bundles the loaded state, the error for an unloaded model, the rewriting call and the embedding
// call. The loaded state is read once, when the bundle is made, and the last callback captures
// this. The bundle is therefore built anew for each call and must not outlive the encoder.
prompt_encoding::EncoderModel Zedu2TextEncoder::model() const {
    return {isLoaded(), zedu2_error::modelNotLoaded("Text encoder not loaded"),
            [](std::string_view prompt) { return rewriteChat(prompt, GenerateParameters::balanced); },
            [this](std::string_view prompt) { return facade().extractFluxEmbeddings(prompt, maxSequenceLength()); }};
}

base::Result<std::string> Zedu2TextEncoder::upsamplePrompt(std::string_view prompt) const {
    return prompt_encoding::upsamplePrompt(model(), prompt);
}

// Returns the embeddings with the prompt that produced them, which lets the pipeline tell whether
// upsampling changed the text.
base::Result<Encoding> Zedu2TextEncoder::encodeWithPrompt(std::string_view prompt, bool upsample) const {
    return prompt_encoding::encodeWithPrompt(model(), prompt, upsample);
}

// For callers that need the embeddings alone; the prompt that was used is discarded.
base::Result<mx::array> Zedu2TextEncoder::encode(std::string_view prompt, bool upsample) const {
    auto encoded = encodeWithPrompt(prompt, upsample);
    if (!encoded) return std::unexpected(encoded.error());
    return std::move(encoded->embeddings);
}

// Encodes the prompts one after another, and a single failure ends the batch. An empty list is
// refused because there would be nothing to stack.
base::Result<mx::array> Zedu2TextEncoder::encodeBatch(const std::vector<std::string>& prompts, bool upsample) const {
    if (prompts.empty()) return std::unexpected(zedu2_error::invalidConfiguration("Empty prompt list"));
    std::vector<mx::array> encoded;
    for (const std::string& prompt : prompts) {
        auto one = encode(prompt, upsample);
        if (!one) return std::unexpected(one.error());
        encoded.push_back(std::move(*one));
    }
    // Each entry has a leading axis of 1, so three prompts stack to [3, 1, length, width], and
    // removing axis 1 leaves [3, length, width]. Stacking needs entries of equal shape.
    return mx::squeeze(mx::stack(encoded, 0), 1);
}

// Loads the vision model if the facade has none, in the variant that matches this encoder's
// quantization. The argument is the log line for the start, which differs by caller. The method
// can be const because the change happens in the facade.
base::Result<void> Zedu2TextEncoder::ensureVisionLanguageModel(const std::string& opening) const {
    if (facade().isVLMLoaded()) return {};
    Zedu2Debug::info(opening);
    auto loaded = facade().loadVLMModel(mistral_text_model_load::modelVariant(quantization_), std::nullopt,
                                        [](double fraction, const std::string& message) {
                                            Zedu2Debug::info(
                                                encoder_log_text::downloadLine("VLM Download: ", fraction, message));
                                        });
    if (!loaded) return std::unexpected(loaded.error());
    Zedu2Debug::info("VLM model loaded successfully");
    return {};
}

// Describes each picture, places the descriptions before the user's request and lets the chat
// rewrite the whole into one prompt. Without pictures it is plain prompt upsampling.
base::Result<std::string> Zedu2TextEncoder::upsamplePromptWithImages(
    std::string_view prompt, const std::vector<raster_image::RasterImage>& images) {
    if (images.empty()) return upsamplePrompt(prompt);
    Zedu2Debug::info("Upsampling prompt with " + std::to_string(images.size()) + " reference image(s)");
    if (auto loaded = ensureVisionLanguageModel("Loading VLM model for image analysis..."); !loaded)
        return std::unexpected(loaded.error());
    std::vector<std::string> descriptions;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::string number = std::to_string(i + 1);
        Zedu2Debug::info("Analyzing image " + number + "/" + std::to_string(images.size()) + "...");
        // No system message is sent; the fixed question and the short description settings guide
        // the answer.
        auto answer = facade().analyzeImage(images[i], kDescriptionRequest, std::nullopt, kDescription);
        if (!answer) return std::unexpected(answer.error());
        // Appending in list order keeps "Image 2" in the combined text on the second picture.
        descriptions.push_back(text_patterns::trimmed(answer->text));
        console_output::printLine("[VLM-Upsample] Image " + number + " description: " + descriptions.back());
    }
    // The request follows the descriptions, and the closing sentence tells the chat to join the
    // two. This text is input for the chat and is not returned.
    const std::string enhanced = "Reference images context:\n" + numberedLines(descriptions) +
                                 std::string(kRequestSeparator) + std::string(prompt) +
                                 "\n\nGenerate an image that combines elements from the reference images according to "
                                 "the user's request.";
    console_output::printLine("[VLM-Upsample] Enhanced prompt with image context:\n" + enhanced);
    auto final = rewritten(enhanced, GenerateParameters::balanced);
    if (!final) return std::unexpected(final.error());
    console_output::printLine("[VLM-Upsample] Final enhanced prompt:\n" + *final);
    return final;
}

// Returns one interpretation per picture, in order and without a final rewrite, whereas the
// variant for file paths returns a single finished prompt. An empty list returns before a model is
// loaded.
base::Result<std::vector<std::string>> Zedu2TextEncoder::describeImagesForPrompt(
    const std::vector<raster_image::RasterImage>& images, const std::optional<std::string>& context) {
    if (images.empty()) return std::vector<std::string>{};
    Zedu2Debug::info("Describing " + std::to_string(images.size()) + " image(s) with VLM for prompt injection");
    if (auto loaded = ensureVisionLanguageModel("Loading VLM model for image interpretation..."); !loaded)
        return std::unexpected(loaded.error());
    // Fetched once before the loop, since the same instruction goes with each picture.
    const auto system = std::string(embedding_extractor::flux_config::systemMessage(Mode::upsamplingI2I));
    std::vector<std::string> interpretations;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::string number = std::to_string(i + 1);
        Zedu2Debug::info("Interpreting image " + number + "/" + std::to_string(images.size()) + "...");
        auto answer = facade().analyzeImage(images[i], context.value_or(""), system, GenerateParameters::balanced);
        if (!answer) return std::unexpected(answer.error());
        interpretations.push_back(text_patterns::trimmed(answer->text));
        console_output::printLine("[VLM-Interpret] Image " + number + " description: " + interpretations.back());
    }
    return interpretations;
}

// Works in two steps: the vision model interprets each file, then the chat writes one prompt from
// the interpretations and the context. The returned list is empty for no paths and otherwise holds
// exactly one text, however many files were given.
base::Result<std::vector<std::string>> Zedu2TextEncoder::describeImagePathsForPrompt(
    const std::vector<std::string>& paths, const std::optional<std::string>& context) {
    using console_output::printLine;
    if (paths.empty()) return std::vector<std::string>{};
    printLine("[VLM-DEBUG] Starting VLM interpretation for " + std::to_string(paths.size()) + " image(s)");
    printLine(std::string("[VLM-DEBUG] isModelLoaded=") + trueFalse(facade().isModelLoaded()) +
              ", isVLMLoaded=" + trueFalse(facade().isVLMLoaded()));
    // The text model makes room before the vision model is loaded. If the vision model is already
    // there, nothing is unloaded and the loading step below is skipped too.
    if (facade().isModelLoaded() && !facade().isVLMLoaded()) {
        printLine("[VLM-DEBUG] Unloading text model before VLM load...");
        facade().unloadModel();
        // Follows the unload so that buffers the library keeps for reuse are given back before the
        // large load.
        mx::clear_cache();
        mx::eval(std::vector<mx::array>{});
        printLine("[VLM-DEBUG] GPU cache cleared and synchronized");
    }
    if (!facade().isVLMLoaded()) {
        printLine("[VLM-DEBUG] Loading VLM model (8bit)...");
        // Asks for the 8-bit variant whatever quantization this encoder has, unlike
        // ensureVisionLanguageModel.
        auto loaded = facade().loadVLMModel(
            text_encoder_model_registry::ModelVariant::mlx8bit, std::nullopt,
            [](double fraction, const std::string& message) {
                printLine(encoder_log_text::downloadLine("[VLM-DEBUG] VLM Download: ", fraction, message));
            });
        if (!loaded) return std::unexpected(loaded.error());
        printLine("[VLM-DEBUG] VLM loaded!");
    }
    const auto system = std::string(embedding_extractor::flux_config::systemMessage(Mode::upsamplingI2I));
    std::vector<std::string> interpretations;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string number = std::to_string(i + 1);
        Zedu2Debug::info("Interpreting image " + number + "/" + std::to_string(paths.size()) + ": " + paths[i]);
        // Wrapping the string in a path selects the overload that takes a file rather than a
        // decoded picture. The callback ignores its text and returns true each time.
        auto answer = facade().analyzeImage(std::filesystem::path(paths[i]), context.value_or(""), system,
                                            kInterpretation, [](const std::string&) { return true; });
        if (!answer) return std::unexpected(answer.error());
        interpretations.push_back(text_patterns::trimmed(answer->text));
        printLine("[Step 1 - I2I] Image " + number + " interpretation: " + interpretations.back());
    }
    const std::string request = context.value_or(std::string(kDefaultRequest));
    // A single picture goes in without a number: "a cat" and the request "at night" give "Based on
    // the image analysis: a cat", an empty line, then "User request: at night". Two or more are
    // listed as "Image 1: ", "Image 2: " on lines of their own.
    const std::string enrichment =
        interpretations.size() == 1
            ? "Based on the image analysis: " + interpretations.front() + std::string(kRequestSeparator) + request
            : "Based on the image analyses:\n" + numberedLines(interpretations) + std::string(kRequestSeparator) +
                  request;
    printLine("[Step 2 - T2I] Enriching prompt for generation...");
    auto final = rewritten(enrichment, kEnrichment);
    if (!final) return std::unexpected(final.error());
    printLine("[Step 2 - T2I] Final generation prompt: " + *final);
    // The list form suits the return type; the pipeline then puts this one text under its heading
    // for image 1.
    return std::vector<std::string>{*final};
}

// Drops the text model from the shared facade, so other encoder objects lose it as well, then
// waits for pending array work.
void Zedu2TextEncoder::unload() {
    facade().unloadModel();
    mx::eval(std::vector<mx::array>{});
    Zedu2Debug::info("Text encoder unloaded");
}

// Gives the quantization and an estimated size rather than a measured one, and a plain notice
// while no text model is loaded.
std::string Zedu2TextEncoder::modelInfo() const {
    if (!isLoaded()) return "Model not loaded";
    return "Mistral Text Encoder:\n  Quantization: " + std::string(quantization_.displayName()) + "\n  Memory: ~" +
           std::to_string(estimatedMemoryGB()) + "GB";
}

}  // namespace zedu2_text_encoder
