#pragma once
// Before any training: how far the base model is from what a LoRA should
// teach it. The Qwen3.5 vision-language model describes a reference picture
// and advises a trigger word and differential output preservation (DOP),
// the base model draws a baseline from that description, the
// vision-language model scores the baseline against the reference for scene
// and style, and the scores become recommended training settings. The
// vision-language model is unloaded while the baseline is drawn, so only
// one large model family is in memory at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/lora_recommendation.h"
#include "core/raster_image.h"
#include "flux2/quantization_config.h"
#include "flux2/zedu2_config.h"
#include "pipeline/zedu2_pipeline.h"

namespace lora_evaluator {

using lora_recommendation::LoRARecommendation;
using raster_image::RasterImage;
using zedu2_config::Zedu2Model;

struct LoRAContext {
    std::string name;
    std::string description;
};

struct LoRAEvaluation {
    RasterImage referenceImage;
    LoRAContext context;
    std::string prompt;  // the reference's description, also the baseline's prompt
    std::string triggerWord;
    bool dopRecommended = false;
    std::optional<std::string> dopClass;
    RasterImage baselineImage;
    std::int64_t sceneScore = -1;  // as the model wrote them; -1 when unreadable
    std::int64_t styleScore = -1;
    std::string sceneReason;
    std::string styleReason;
    LoRARecommendation recommendation;
};

// The trigger word and DOP advice read from the model's answer.
struct ContextAnalysis {
    std::string triggerWord = "sks";
    bool dopRecommended = false;
    std::optional<std::string> dopClass;
    bool operator==(const ContextAnalysis&) const = default;
};

// The JSON object from the first "{" to the last "}" of the answer; the
// defaults when there is none or it does not decode (a key holding a value
// of another type included).
ContextAnalysis parseContextAnalysis(std::string_view answer);

// The three prompts of an evaluation and the analysis's system prompt.
std::string descriptionRequest(const LoRAContext& context);
std::string comparisonSystemPrompt(const LoRAContext& context);
std::string analysisPrompt(const LoRAContext& context);
inline constexpr std::string_view kAnalysisSystemPrompt =
    "You are a LoRA training configuration assistant. Output only valid JSON.";
inline constexpr std::string_view kComparisonPrompt = "Compare these two images for LoRA training evaluation.";

// What an evaluation drives: the text-encoder facade's Qwen3.5 services and
// one baseline generation. The evaluator's own implementation goes through
// the facade and a Zedu2Pipeline; tests give a scripted one.
class EvaluationModels {
public:
    virtual ~EvaluationModels() = default;
    virtual bool isVLMLoaded() const = 0;
    // The 4-bit Qwen3.5 4B model, downloaded when it is not on disk, then loaded.
    virtual base::Result<void> loadVLM() = 0;
    virtual void unloadVLM() = 0;
    virtual base::Result<std::string> describeImage(const RasterImage& image, const std::string& request,
                                                    int maxTokens) = 0;
    virtual base::Result<std::string> generateText(const std::string& prompt, const std::string& systemPrompt,
                                                   int maxTokens, float temperature) = 0;
    // Through the held model's multi-image generation.
    virtual base::Result<std::string> compareImages(const std::vector<RasterImage>& images, const std::string& prompt,
                                                    const std::string& systemPrompt, int maxTokens, float temperature,
                                                    float topP) = 0;
    // A text-to-image picture from a pipeline made for the model,
    // quantization and token; the pipeline is released before returning.
    virtual base::Result<RasterImage> generateBaseline(Zedu2Model model,
                                                       const quantization_config::Zedu2QuantizationConfig& quantization,
                                                       const std::optional<std::string>& hfToken,
                                                       const zedu2_pipeline::GenerationRequest& request) = 0;
};

// Makes the baseline's pipeline for a model, quantization and hub token.
using PipelineFactory = std::function<std::unique_ptr<zedu2_pipeline::Zedu2Pipeline>(
    Zedu2Model, const quantization_config::Zedu2QuantizationConfig&, const std::optional<std::string>&)>;

// The facade's shared instance and pipelines from the factory (by default
// over the full-size presets).
std::shared_ptr<EvaluationModels> facadeEvaluationModels(PipelineFactory makePipeline = {});

using ProgressCallback = std::function<void(const std::string&)>;

struct EvaluationRequest {
    RasterImage referenceImage;
    LoRAContext context;
    Zedu2Model model = Zedu2Model::klein4B;
    quantization_config::Zedu2QuantizationConfig quantization = quantization_config::Zedu2QuantizationConfig::balanced;
    std::uint64_t seed = 42;
    int width = 512;
    int height = 512;
    std::optional<std::string> hfToken;
};

class LoRAEvaluator {
public:
    LoRAEvaluator();
    explicit LoRAEvaluator(std::shared_ptr<EvaluationModels> models);

    // Describe, analyse, draw the baseline, compare and recommend, each
    // step announced through the progress function when one is given. The
    // models' failures pass through; a vision-language model missing after
    // the reload fails with modelNotLoaded "Qwen3.5 VLM not loaded".
    base::Result<LoRAEvaluation> evaluate(const EvaluationRequest& request, const ProgressCallback& onProgress = {});

private:
    base::Result<ContextAnalysis> analyzeContext(const LoRAContext& context);

    std::shared_ptr<EvaluationModels> models_;
};

}  // namespace lora_evaluator
