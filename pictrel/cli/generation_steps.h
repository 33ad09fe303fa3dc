#pragma once
// The steps the two generation commands, `t2i` and `i2i`, share: reading the
// model, the hub token (with the gated-model notice), the LoRA request, the
// step count and guidance, the quantization pair and the memory profile;
// the memory warning and the LoRA lines; loading the LoRA into the
// pipeline; the progress line, the checkpoint saver and the completion
// lines. Where the two commands word a message differently, `Form` picks it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/lora_config.h"
#include "core/model_registry.h"
#include "core/raster_image.h"
#include "flux2/quantization_config.h"
#include "flux2/zedu2_config.h"
#include "pipeline/zedu2_pipeline.h"

namespace CLI {
class App;
class Validator;
}

namespace generation_steps {

using Clock = std::chrono::steady_clock;
using zedu2_config::Zedu2Model;

enum class Form { textToImage, imageToImage };

// "Invalid model: X. Use dev, klein-4b, or klein-9b" for an unknown name.
command::Expected<Zedu2Model> parseModel(const std::string& text);

// --model when given (parsed as parseModel does); without it the first of
// dev, klein-4b and klein-9b whose transformer (at --transformer-quant, qint8
// when that names none) is on disk, said in a line when it is not dev; dev
// when none is.
command::Expected<Zedu2Model> chooseModel(const std::optional<std::string>& option, const std::string& transformerQuant);

// dev, klein-9b and klein-9b-kv need a token to download.
bool isGated(Zedu2Model model);
// "⚠️  No HuggingFace token provided." and what to do about it.
void printGatedModelNotice(Zedu2Model model);

// --hf-token when given, else HF_TOKEN when set (an empty value counts in
// both); the notice when there is none and the model is gated.
std::optional<std::string> hubToken(const std::optional<std::string>& option, Zedu2Model model);

// The LoRA options of a command.
struct LoRAOptions {
    std::optional<std::string> lora;
    float loraScale = 1.0f;
    std::optional<std::string> loraConfigPath;
};

// The options both commands declare alike, in two runs of their help order.
struct SharedOptions {
    std::optional<std::string> model;  // none: the model on disk (chooseModel)
    std::string textQuant = "8bit";
    std::string transformerQuant = "qint8";
    LoRAOptions lora;
    std::string memoryProfile = "auto";
    std::optional<std::string> hfToken;
    std::optional<std::string> modelsDir;
};
// Refuses a value with a minus sign, which the parser would otherwise wrap
// around into an unsigned option (--seed -1).
const CLI::Validator& unsignedValue();

// --model, --text-quant and --transformer-quant.
void declareModelOptions(CLI::App& app, SharedOptions& options);
// --lora, --lora-scale, --lora-config-path, --memory-profile, --hf-token and
// --models-dir.
void declareLoRAAndStorageOptions(CLI::App& app, SharedOptions& options);

// The configuration file when one is named (--lora and --lora-scale are then
// ignored), else a request for --lora at --lora-scale, else none. Missing
// files and bad JSON are validation errors; other read errors pass through.
command::Expected<std::optional<lora_config::LoRAConfig>> loraRequest(const LoRAOptions& options);

struct StepsAndGuidance {
    int steps;
    float guidance;
};

// The options, else the LoRA's recommendations, else the model's defaults.
StepsAndGuidance stepsAndGuidance(std::optional<int> steps, std::optional<float> guidance,
                                  const std::optional<lora_config::LoRAConfig>& lora, Zedu2Model model);

// The text encoder's precision, then the transformer's, with the message
// tails of the form.
command::Expected<quantization_config::Zedu2QuantizationConfig> parseQuantization(const std::string& text,
                                                                                  const std::string& transformer,
                                                                                  Form form);

// The dev model's bf16 transformer on a machine below 96 GB; a klein model
// on a machine below its estimate.
void warnAboutMemory(Zedu2Model model, const quantization_config::Zedu2QuantizationConfig& quantization);

// The components the pipeline misses, then the command that fetches them,
// and asks the run to end with status 1.
command::Outcome reportMissingModels(const std::vector<model_registry::ModelComponent>& missing, Zedu2Model model,
                                     const quantization_config::Zedu2QuantizationConfig& quantization);

// A width or height below 1 is a validation error: "Width must be at least 1
// (got 0)". Absent sides are not checked.
command::Outcome checkSize(std::optional<int> width, std::optional<int> height);

// The size the pipeline draws for the one asked for, whose sides it rounds up
// to multiples of 16: "80x64 (asked for 70x50; sides are rounded up to
// multiples of 16)", or "64x64" when nothing is rounded.
std::string drawnSizeText(int width, int height);

// "Interpret image not found: " for the first path with nothing there.
command::Outcome checkInterpretImage(const std::string& path);

// The head line and the scheduler-override lines of a LoRA request;
// `stepsGiven` and `guidanceGiven` leave out the recommendations the
// options replace.
void printLoRASummary(const lora_config::LoRAConfig& lora, bool stepsGiven, bool guidanceGiven, Form form);

// The pipelines the commands make, over the architectures of the model
// folders on disk.
std::unique_ptr<zedu2_pipeline::Zedu2Pipeline> makePipeline(
    Zedu2Model model, const quantization_config::Zedu2QuantizationConfig& quantization,
    const std::optional<std::string>& hubToken);

// --memory-profile, matched without regard to case, set on the pipeline.
command::Outcome applyMemoryProfile(zedu2_pipeline::Zedu2Pipeline& pipeline, const std::string& text);

// Loads the request and prints what was loaded, warning when the adapter was
// made for another model; a failure is a validation error.
command::Outcome loadLoRA(zedu2_pipeline::Zedu2Pipeline& pipeline, const lora_config::LoRAConfig& lora,
                          Zedu2Model model);

// Creates the checkpoint folder with any missing parents and says where it
// is; a folder that cannot be made ends the run.
command::Outcome createCheckpointFolder(const std::string& folder);

// The generation both commands ask for: the options as given (an interval
// below 1 asks for no intermediate image), the run's steps and guidance, the
// progress line and the checkpoint saver over the folder.
struct RequestOptions {
    std::string prompt;
    std::vector<std::string> interpret;
    std::optional<int> height;
    std::optional<int> width;
    StepsAndGuidance run;
    std::optional<std::uint64_t> seed;
    bool upsamplePrompt = false;
    std::optional<int> checkpoint;
    std::optional<std::string> checkpointFolder;
};
zedu2_pipeline::GenerationRequest generationRequest(const RequestOptions& options);

// "\rStep 3/4 [75%]", left open for the next step to overwrite.
void printProgress(int step, int total);

// "step_007.png": the step with at least three digits.
std::string checkpointFileName(int step);

// Writes each preview as PNG into the folder and says so; a failed write is
// reported and generation goes on. Without a folder it does nothing.
std::function<void(int, const raster_image::RasterImage&)> checkpointSaver(std::optional<std::string> folder);

// Ends the progress line, prints the time since `start`, writes the image to
// `output` and says where.
command::Outcome finishGeneration(const raster_image::RasterImage& image, const std::string& output,
                                  Clock::time_point start);

}  // namespace generation_steps
