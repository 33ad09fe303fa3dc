#pragma once
// `pictrel evaluate-lora`: one reference picture, a LoRA's name and what it
// should learn go to the LoRA evaluator; the reference, the baseline, the
// description, a recommended training configuration in YAML and a report
// are written into the output folder, and a summary box is printed.
#include <cstdint>
#include <optional>
#include <string>

#include "cli/command.h"
#include "flux2/zedu2_config.h"
#include "pipeline/lora_evaluator.h"

namespace evaluate_lora {

class EvaluateLoRA : public command::Command {
public:
    void declare(CLI::App& app) override;
    command::Outcome run() override;

    std::string image;
    std::string name;
    std::string loraDescription;
    std::string model = "klein-4b";
    std::uint64_t seed = 42;
    int width = 512;
    int height = 512;
    std::string outputDir = "./evaluation";
    std::string datasetPath = "./dataset";
    std::string transformerQuant = "qint8";
    std::optional<std::string> hfToken;
};

// The report's lines, dated with the UTC time given in its ISO 8601 form.
std::string buildReport(const lora_evaluator::LoRAEvaluation& result, zedu2_config::Zedu2Model model,
                        const std::string& utcDate);

// The summary box's lines (no line feed after the last), for the
// configuration file's path.
std::string summaryBox(const lora_evaluator::LoRAEvaluation& result, const std::string& configPath);

}  // namespace evaluate_lora
