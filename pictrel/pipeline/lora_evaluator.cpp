/*
 * Runs the five-step evaluation and holds the prompts and parsing it needs. evaluate passes each
 * answer on: the description becomes the baseline's prompt, the baseline goes back to the
 * vision-language model beside the reference, and the two scores and the DOP advice go into
 * computeRecommendation. Model calls go through the EvaluationModels object, so this code decides
 * the order, the token limits and when the vision-language model is loaded or unloaded. A failed
 * model call ends the run with its error, while an unreadable context analysis falls back to
 * defaults.
 */
#include "pipeline/lora_evaluator.h"

#include <nlohmann/json.hpp>

#include "core/caption_text.h"
#include "encoders/duri_varu_rozirizi.h"
#include "flux2/zedu2_error.h"
#include "mx/memory.h"

namespace lora_evaluator {
namespace {

constexpr int kDescriptionTokens = 300;
constexpr int kAnalysisTokens = 100;
constexpr int kComparisonTokens = 300;
constexpr float kComparisonTopP = 0.9f;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string contextLine(const LoRAContext& context) {
    return quoted(context.name) + " — " + context.description;
}

// The value of an optional key, or absent; false when the key holds another type.
template <typename T>
bool optionalKey(const nlohmann::json& object, const char* key, std::optional<T>& value) {
    const auto it = object.find(key);
    // A JSON null counts as absent, so "dop_class": null is accepted and leaves the value empty.
    if (it == object.end() || it->is_null()) return true;
    // The else branch checks for a string, so T can be bool or std::string. Another type would
    // need its own check here, because get throws on a mismatch.
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
    } else {
        if (!it->is_string()) return false;
    }
    value = it->template get<T>();
    return true;
}

}  // namespace

ContextAnalysis parseContextAnalysis(std::string_view answer) {
    // Taking the outermost braces drops text around the object: in ok {"dop_recommended": true}
    // bye, open is 3 and close is 27, so 25 characters are parsed, giving "sks", true and no
    // class.
    const auto open = answer.find('{');
    const auto close = answer.rfind('}');
    // The last test catches an answer such as "} {", where close is 0 and open is 2 and the
    // unsigned length below would wrap around.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
    // With exceptions turned off, malformed JSON yields a discarded value. That is not an object,
    // so the next line returns the defaults.
    const nlohmann::json object = nlohmann::json::parse(answer.substr(open, close - open + 1), nullptr, false);
    if (!object.is_object()) return {};
    std::optional<std::string> triggerWord;
    std::optional<bool> dopRecommended;
    std::optional<std::string> dopClass;
    // One key of the wrong type drops the whole answer, including keys already read: a good
    // trigger_word beside "dop_recommended": "yes" still ends as "sks".
    if (!optionalKey(object, "trigger_word", triggerWord) || !optionalKey(object, "dop_recommended", dopRecommended) ||
        !optionalKey(object, "dop_class", dopClass))
        return {};
    return {triggerWord.value_or("sks"), dopRecommended.value_or(false), dopClass};
}

std::string descriptionRequest(const LoRAContext& context) {
    return "This image is a training reference for a LoRA called " + quoted(context.name) +
           ". Training goal: " + context.description +
           ". Describe the image focusing on what makes this subject unique and what the model needs to learn.";
}

// The image numbering in this text must match the order of the list that evaluate gives to
// compareImages, and the answer in this JSON format is what parseComparisonForEvaluation receives.
std::string comparisonSystemPrompt(const LoRAContext& context) {
    return "You compare two images for FLUX.2 LoRA training evaluation.\n"
           "Image 1 is the REFERENCE (target). Image 2 is what the base model generated WITHOUT any LoRA.\n"
           "\n"
           "TRAINING CONTEXT: " + contextLine(context) + "\n"
           "\n"
           "Score each criterion from 0 to 10, focusing on what matters for this specific LoRA training goal:\n"
           "\n"
           "SCENE (content fidelity):\n"
           "- Does the generated image capture the SPECIFIC subject described in the training context?\n"
           "- Same distinctive features, shapes, proportions, details?\n"
           "- Same spatial arrangement and setting?\n"
           "\n"
           "STYLE (visual fidelity):\n"
           "- Same art style, rendering technique?\n"
           "- Same color palette, lighting, contrast?\n"
           "- Same textures, materials, surface quality?\n"
           "\n"
           "Respond ONLY with this exact JSON format, no other text:\n"
           "{\"scene_score\": N, \"scene_reason\": \"brief explanation focusing on what the LoRA needs to learn\", "
           "\"style_score\": N, \"style_reason\": \"brief explanation\"}";
}

std::string analysisPrompt(const LoRAContext& context) {
    return "TASK: Analyze this LoRA training description and provide recommendations.\n"
           "\n"
           "TRAINING NAME: " + quoted(context.name) + "\n"
           "DESCRIPTION: " + quoted(context.description) + "\n"
           "\n"
           "CONTEXT:\n"
           "- A LoRA teaches an AI image generator a new concept\n"
           "- A \"trigger word\" is a unique word that activates the LoRA in prompts (e.g., \"ohwx\", \"sks\")\n"
           "- DOP (Differential Output Preservation) helps preserve the general class while learning specific "
           "features\n"
           "- DOP is useful when training a specific instance of a category (e.g., a specific person, a specific "
           "object)\n"
           "- DOP requires knowing the \"class\" (e.g., \"woman\", \"man\", \"cat\", \"dog\", \"car\", \"toy\")\n"
           "\n"
           "OUTPUT FORMAT: Valid JSON only, no markdown, no explanation.\n"
           "{\"trigger_word\": \"xyz_name\", \"dop_recommended\": true, \"dop_class\": \"cat\"}";
}

LoRAEvaluator::LoRAEvaluator() : LoRAEvaluator(facadeEvaluationModels()) {}

LoRAEvaluator::LoRAEvaluator(std::shared_ptr<EvaluationModels> models) : models_(std::move(models)) {}

// Fails only when generateText fails. An answer that cannot be parsed still counts as a success
// and carries the defaults, so the evaluation goes on.
base::Result<ContextAnalysis> LoRAEvaluator::analyzeContext(const LoRAContext& context) {
    auto answer = models_->generateText(analysisPrompt(context), std::string(kAnalysisSystemPrompt), kAnalysisTokens, 0);
    if (!answer) return std::unexpected(answer.error());
    return parseContextAnalysis(*answer);
}

base::Result<LoRAEvaluation> LoRAEvaluator::evaluate(const EvaluationRequest& request,
                                                     const ProgressCallback& onProgress) {
    // Lets the steps below report without checking each time; calling an empty std::function would
    // throw.
    const auto progress = [&](const std::string& text) {
        if (onProgress) onProgress(text);
    };
    const LoRAContext& context = request.context;

    progress("[1/5] Analyzing reference image with VLM...");
    progress("  LoRA context: " + contextLine(context));
    // A model that is already loaded is reused here, but it is still unloaded after step 2.
    if (!models_->isVLMLoaded()) {
        progress("  Loading Qwen3.5 VLM...");
        if (auto loaded = models_->loadVLM(); !loaded) return std::unexpected(loaded.error());
    }
    auto description = models_->describeImage(request.referenceImage, descriptionRequest(context), kDescriptionTokens);
    if (!description) return std::unexpected(description.error());
    progress("  Description: \"" + caption_text::characterPrefix(*description, 80) + "...\"");

    progress("[2/5] Analyzing LoRA training context...");
    auto analysis = analyzeContext(context);
    if (!analysis) return std::unexpected(analysis.error());
    progress("  Trigger word: " + analysis->triggerWord);
    // "object" fills in the log line only. The recommendation and the result get dopClass as it
    // was parsed, possibly absent.
    progress("  DOP: " + (analysis->dopRecommended ? "yes (" + analysis->dopClass.value_or("object") + ")"
                                                   : std::string("no")));
    // Description and analysis both need this model, so it can go only now. Clearing the cache
    // then gives back buffers that MLX would otherwise keep for reuse, making room for the
    // baseline pipeline.
    models_->unloadVLM();
    mx::clear_cache();

    progress("[3/5] Generating baseline image (" + std::to_string(request.width) + "x" +
             std::to_string(request.height) + ", seed=" + std::to_string(request.seed) + ")...");
    zedu2_pipeline::GenerationRequest generation;
    // Copied, not moved, because the description is also returned in the result at the end.
    generation.prompt = *description;
    generation.height = request.height;
    generation.width = request.width;
    generation.steps = request.model.defaultSteps();
    generation.guidance = request.model.defaultGuidance();
    generation.seed = request.seed;
    // Holds progress by reference, so this callback must not be kept beyond the current evaluate
    // call.
    generation.onProgress = [&](int step, int total) {
        progress("  Step " + std::to_string(step) + "/" + std::to_string(total));
    };
    auto baseline = models_->generateBaseline(request.model, request.quantization, request.hfToken, generation);
    if (!baseline) return std::unexpected(baseline.error());
    mx::clear_cache();

    progress("[4/5] Comparing reference vs baseline...");
    if (!models_->isVLMLoaded()) {
        if (auto loaded = models_->loadVLM(); !loaded) return std::unexpected(loaded.error());
    }
    if (!models_->isVLMLoaded()) return std::unexpected(zedu2_error::modelNotLoaded("Qwen3.5 VLM not loaded"));
    // The reference must come first and the baseline second; swapped, the model would score
    // against the wrong target.
    auto answer = models_->compareImages({request.referenceImage, *baseline}, std::string(kComparisonPrompt),
                                         comparisonSystemPrompt(context), kComparisonTokens, 0, kComparisonTopP);
    if (!answer) return std::unexpected(answer.error());
    const auto comparison = duri_varu_rozirizi::DuriVaruRozirizi::parseComparisonForEvaluation(*answer);
    progress("  Scene: " + std::to_string(comparison.sceneScore) + "/10 — " + comparison.sceneReason);
    progress("  Style: " + std::to_string(comparison.styleScore) + "/10 — " + comparison.styleReason);
    models_->unloadVLM();

    progress("[5/5] Generating training recommendation...");
    // The scores are passed on without a range check, so -1 from an unreadable comparison reaches
    // computeRecommendation as it is.
    LoRARecommendation recommendation =
        lora_recommendation::computeRecommendation(comparison.sceneScore, comparison.styleScore, request.model,
                                                   analysis->dopRecommended, analysis->dopClass);
    progress("  " + recommendation.summary);

    // Fields are filled by position and must follow the declaration order of LoRAEvaluation. The
    // two scores share a type, as do the two reasons, so swapping them would still compile.
    return LoRAEvaluation{request.referenceImage, context,
                          std::move(*description), analysis->triggerWord,
                          analysis->dopRecommended, analysis->dopClass,
                          std::move(*baseline), comparison.sceneScore,
                          comparison.styleScore, comparison.sceneReason,
                          comparison.styleReason, std::move(recommendation)};
}

}  // namespace lora_evaluator
