// The evaluator's models as the program runs them: the text-encoder
// facade's Qwen3.5 slot and a pipeline made for each baseline.
#include "encoders/duri_varu_rozirizi.h"
#include "encoders/text_encoder_model_downloader.h"
#include "flux2/zedu2_error.h"
#include "pipeline/lora_evaluator.h"

namespace lora_evaluator {
namespace {

using duri_varu_rozirizi::DuriVaruRozirizi;

// Forwards each service to the facade's shared instance and keeps only the pipeline factory
// itself. Whether the vision-language model is loaded is therefore state shared with every other
// user of the facade: an unload through one evaluator is seen by the others.
class FacadeEvaluationModels final : public EvaluationModels {
public:
    explicit FacadeEvaluationModels(PipelineFactory makePipeline) : makePipeline_(std::move(makePipeline)) {}

    bool isVLMLoaded() const override { return facade().isQwen35VLMLoaded(); }

    // Works in two stages, first getting the checkpoint's folder and then loading from it. A
    // download error returns before the facade is asked to load, so the model it holds is not
    // touched by that failure.
    base::Result<void> loadVLM() override {
        text_encoder_model_downloader::TextEncoderModelDownloader downloader;
        auto folder = downloader.downloadQwen35(text_encoder_model_registry::Qwen35Variant::qwen35_4B_4bit);
        if (!folder) return std::unexpected(folder.error());
        return facade().loadQwen35VLM(*folder);
    }

    void unloadVLM() override { facade().unloadQwen35VLM(); }

    base::Result<std::string> describeImage(const RasterImage& image, const std::string& request,
                                            int maxTokens) override {
        return text(facade().describeImageForFlux(image, request, maxTokens));
    }

    base::Result<std::string> generateText(const std::string& prompt, const std::string& systemPrompt, int maxTokens,
                                           float temperature) override {
        return text(facade().generateWithQwen35(prompt, systemPrompt, maxTokens, temperature));
    }

    base::Result<std::string> compareImages(const std::vector<RasterImage>& images, const std::string& prompt,
                                            const std::string& systemPrompt, int maxTokens, float temperature,
                                            float topP) override {
        // Multi-image generation is called on the model itself and not through a facade method, so
        // the missing model has to be turned into an error here before the pointer is used.
        const auto vlm = facade().qwen35VLMForEvaluation();
        if (!vlm) return std::unexpected(zedu2_error::modelNotLoaded("Qwen3.5 VLM not loaded"));
        return text(vlm->generateMultiImage(images, prompt, systemPrompt, maxTokens, temperature, topP));
    }

    base::Result<RasterImage> generateBaseline(Zedu2Model model,
                                               const quantization_config::Zedu2QuantizationConfig& quantization,
                                               const std::optional<std::string>& hfToken,
                                               const zedu2_pipeline::GenerationRequest& request) override {
        // The factory must return a non-null pipeline, since it is used at once. The pipeline is a
        // local owner, so its destructor runs on success and on failure alike, before the caller
        // can load the next model.
        const auto pipeline = makePipeline_(model, quantization, hfToken);
        auto result = pipeline->generateWithResult(zedu2_pipeline::Zedu2GenerationMode::textToImage(), request);
        if (!result) return std::unexpected(result.error());
        // Moves the picture out of the local result, which is destroyed on return along with the
        // pipeline.
        return std::move(result->image);
    }

private:
    PipelineFactory makePipeline_;

    static DuriVaruRozirizi& facade() { return DuriVaruRozirizi::shared(); }

    // Reduces a generation result to its text and passes an error through unchanged. The answer is
    // taken by value so that its string can be moved out.
    static base::Result<std::string> text(base::Result<generate_parameters::GenerationResult> answer) {
        if (!answer) return std::unexpected(answer.error());
        return std::move(answer->text);
    }
};

}  // namespace

std::shared_ptr<EvaluationModels> facadeEvaluationModels(PipelineFactory makePipeline) {
    // An empty factory is replaced here, once, so that generateBaseline can call makePipeline_
    // without a check; calling an empty std::function would throw.
    if (!makePipeline)
        makePipeline = [](Zedu2Model model, const quantization_config::Zedu2QuantizationConfig& quantization,
                          const std::optional<std::string>& hfToken) {
            return std::make_unique<zedu2_pipeline::Zedu2Pipeline>(model, quantization, std::nullopt, hfToken);
        };
    return std::make_shared<FacadeEvaluationModels>(std::move(makePipeline));
}

}  // namespace lora_evaluator
