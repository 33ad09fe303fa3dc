// The LoRA evaluation's road over scripted models: the progress lines, the
// prompts and limits of each model call, when the vision-language model is
// loaded and unloaded, the baseline request, and the reading of the
// analysis answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flux2/zedu2_error.h"
#include "pipeline/lora_evaluator.h"

namespace lora_evaluator_test {

using lora_evaluator::ContextAnalysis;
using lora_evaluator::EvaluationRequest;
using lora_evaluator::LoRAEvaluator;
using lora_evaluator::parseContextAnalysis;
using raster_image::RasterImage;
using zedu2_config::Zedu2Model;

// Every byte, alpha included, gets the same value, so one byte is enough to tell pictures apart
// later: the reference is filled with 200 and the baseline with 7.
RasterImage picture(int width, int height, std::uint8_t value) {
    // The cast comes first so that the whole product is computed in size_t rather than int; 40x30
    // gives 4800 bytes.
    return {width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, value)};
}

// Answers by call and records every call with its arguments.
class ScriptedModels final : public lora_evaluator::EvaluationModels {
public:
    // Public so that a test can start with the model already in memory. loadVLM and unloadVLM
    // change it, and generateBaseline reads it to record whether the model was still there.
    bool loaded = false;
    bool reloadFails = false;  // a load after the first leaves no model
    std::string description =
        "A hand-painted wooden cat figurine with bright blue, orange and yellow stripes on a white table in soft "
        "light";
    std::string analysis = R"(Sure: {"trigger_word": "ohwx_cat", "dop_recommended": true, "dop_class": "toy"})";
    std::string comparison = R"({"scene_score": 3, "scene_reason": "generic cat", "style_score": 9, )"
                             R"("style_reason": "similar paint"})";
    std::vector<std::string> calls;
    std::string describeRequest, analysisPrompt, analysisSystem, comparePrompt, compareSystem;
    std::vector<RasterImage> compared;
    zedu2_pipeline::GenerationRequest baselineRequest;

    bool isVLMLoaded() const override { return loaded; }
    base::Result<void> loadVLM() override {
        calls.push_back("load");
        // `loads` is raised only after this line, so the first call sees 0 and succeeds even with
        // reloadFails set. The second call sees 1 and leaves `loaded` false.
        loaded = !(reloadFails && loads > 0);
        ++loads;
        // Success is reported even when `loaded` stayed false, so a failed reload shows only
        // through isVLMLoaded, not through this result.
        return {};
    }
    void unloadVLM() override {
        calls.push_back("unload");
        loaded = false;
    }
    base::Result<std::string> describeImage(const RasterImage& image, const std::string& request,
                                            int maxTokens) override {
        calls.push_back("describe " + size(image) + " " + std::to_string(maxTokens));
        describeRequest = request;
        return description;
    }
    base::Result<std::string> generateText(const std::string& prompt, const std::string& systemPrompt, int maxTokens,
                                           float temperature) override {
        // std::to_string writes a float with six decimals, which is why the expected calls read
        // "0.000000" for 0 and "0.900000" for 0.9.
        calls.push_back("generate " + std::to_string(maxTokens) + " " + std::to_string(temperature));
        analysisPrompt = prompt;
        analysisSystem = systemPrompt;
        return analysis;
    }
    base::Result<std::string> compareImages(const std::vector<RasterImage>& images, const std::string& prompt,
                                            const std::string& systemPrompt, int maxTokens, float temperature,
                                            float topP) override {
        calls.push_back("compare " + std::to_string(maxTokens) + " " + std::to_string(temperature) + " " +
                        std::to_string(topP));
        compared = images;
        comparePrompt = prompt;
        compareSystem = systemPrompt;
        return comparison;
    }
    base::Result<RasterImage> generateBaseline(Zedu2Model model,
                                               const quantization_config::Zedu2QuantizationConfig& quantization,
                                               const std::optional<std::string>& hfToken,
                                               const zedu2_pipeline::GenerationRequest& request) override {
        // The suffix appears only when the model is still loaded at this point. An expected entry
        // without it therefore proves that the unload came before the baseline. A missing token is
        // written as "-".
        calls.push_back("baseline " + std::string(model.rawValue()) + " " +
                        std::string(quantization.transformer.rawValue()) + " " + hfToken.value_or("-") +
                        (loaded ? " with VLM" : ""));
        baselineRequest = request;
        // Two steps are reported whatever request.steps says, so the transcript shows "Step 1/2"
        // although klein is asked for 4. The callback is called unchecked, so the evaluator has to
        // set one even when evaluate was given no progress function.
        request.onProgress(1, 2);
        request.onProgress(2, 2);
        // Both sides are dereferenced, so the evaluator must have filled them in. The picture
        // takes the requested size, which lets the tests follow width and height through to the
        // result.
        return picture(*request.width, *request.height, 7);
    }

private:
    int loads = 0;
    static std::string size(const RasterImage& image) {
        return std::to_string(image.width) + "x" + std::to_string(image.height);
    }
};

// The request the tests start from. Width and height differ in both the reference (40x30) and the
// baseline (64x48), so swapped sides would show in the recorded calls and progress lines. Each
// call builds a new request, which the first test uses to get an untouched copy of the reference.
EvaluationRequest catToy() {
    EvaluationRequest request;
    request.referenceImage = picture(40, 30, 200);
    request.context = {"Cat Toy", "A specific wooden cat figurine"};
    request.model = Zedu2Model::klein4B;
    request.seed = 7;
    request.width = 64;
    request.height = 48;
    request.hfToken = "tok";
    return request;
}

// Runs one complete evaluation and pins everything seen from outside: the progress lines, the
// order of model calls, the prompts, the baseline request and the final fields. A change of
// wording or of call order in the evaluator has to be matched here.
TEST(LoRAEvaluator, RunsTheFiveStepsWithTheirPromptsAndLoads) {
    auto models = std::make_shared<ScriptedModels>();
    std::vector<std::string> progress;
    auto evaluation =
        LoRAEvaluator(models).evaluate(catToy(), [&](const std::string& line) { progress.push_back(line); });
    ASSERT_TRUE(evaluation) << evaluation.error().text();

    // The description is cut to its first 80 characters, here in the middle of "on", and then gets
    // "...". The loading line appears once although the model is loaded twice: the reload before
    // step 4 prints nothing.
    EXPECT_EQ(progress, (std::vector<std::string>{
                            "[1/5] Analyzing reference image with VLM...",
                            "  LoRA context: \"Cat Toy\" — A specific wooden cat figurine",
                            "  Loading Qwen3.5 VLM...",
                            "  Description: \"A hand-painted wooden cat figurine with bright blue, orange and yellow "
                            "stripes o...\"",
                            "[2/5] Analyzing LoRA training context...",
                            "  Trigger word: ohwx_cat",
                            "  DOP: yes (toy)",
                            "[3/5] Generating baseline image (64x48, seed=7)...",
                            "  Step 1/2",
                            "  Step 2/2",
                            "[4/5] Comparing reference vs baseline...",
                            "  Scene: 3/10 — generic cat",
                            "  Style: 9/10 — similar paint",
                            "[5/5] Generating training recommendation...",
                            "  Scene gap: HIGH (3/10), Style gap: LOW (9/10) → 400 steps, rank 16, content sampling",
                        }));
    // The model is unloaded before the baseline is generated and loaded again for the comparison,
    // so the two are not in memory together. The numbers after each name are the token limit, the
    // temperature and, for the comparison, top-p.
    EXPECT_EQ(models->calls, (std::vector<std::string>{"load", "describe 40x30 300", "generate 100 0.000000",
                                                       "unload", "baseline klein-4b qint8 tok", "load",
                                                       "compare 300 0.000000 0.900000", "unload"}));
    // The evaluator loaded the model itself and leaves none behind when it is done.
    EXPECT_FALSE(models->loaded);

    EXPECT_EQ(models->describeRequest,
              "This image is a training reference for a LoRA called \"Cat Toy\". Training goal: A specific wooden "
              "cat figurine. Describe the image focusing on what makes this subject unique and what the model "
              "needs to learn.");
    EXPECT_EQ(models->analysisSystem, "You are a LoRA training configuration assistant. Output only valid JSON.");
    EXPECT_TRUE(models->analysisPrompt.starts_with(
        "TASK: Analyze this LoRA training description and provide recommendations.\n\nTRAINING NAME: \"Cat Toy\"\n"
        "DESCRIPTION: \"A specific wooden cat figurine\"\n\nCONTEXT:\n"));
    EXPECT_TRUE(models->analysisPrompt.ends_with(
        "OUTPUT FORMAT: Valid JSON only, no markdown, no explanation.\n"
        "{\"trigger_word\": \"xyz_name\", \"dop_recommended\": true, \"dop_class\": \"cat\"}"));
    // The checks above fix the start and end of the prompt; the count of line breaks guards the
    // middle without repeating it. Thirteen breaks make fourteen lines, so a line added or dropped
    // between the two ends fails here.
    EXPECT_EQ(std::count(models->analysisPrompt.begin(), models->analysisPrompt.end(), '\n'), 13);

    EXPECT_EQ(models->comparePrompt, "Compare these two images for LoRA training evaluation.");
    EXPECT_EQ(std::count(models->compareSystem.begin(), models->compareSystem.end(), '\n'), 18);
    // The context line must stand as a paragraph of its own, with a blank line on each side.
    EXPECT_NE(models->compareSystem.find("\n\nTRAINING CONTEXT: \"Cat Toy\" — A specific wooden cat figurine\n\n"),
              std::string::npos);
    EXPECT_TRUE(models->compareSystem.ends_with(
        "\"style_score\": N, \"style_reason\": \"brief explanation\"}"));
    ASSERT_EQ(models->compared.size(), 2u);
    // Order matters: the reference goes first and the baseline second. The first is compared byte
    // for byte, the second is known by the fill value 7 that generateBaseline gave it.
    EXPECT_EQ(models->compared[0].rgba, catToy().referenceImage.rgba);
    EXPECT_EQ(models->compared[1].width, 64);
    EXPECT_EQ(models->compared[1].rgba.front(), 7);

    const auto& baseline = models->baselineRequest;
    // The baseline is drawn from the whole description, not from the 80-character preview, and
    // with upsampling off, so the prompt reaches the generator unchanged.
    EXPECT_EQ(baseline.prompt, models->description);
    // Steps and guidance are not set in catToy, so these are the values the evaluator picks for
    // klein4B; the next test holds the ones for dev.
    EXPECT_EQ(baseline.steps, 4);
    EXPECT_EQ(baseline.guidance, 1.0f);
    EXPECT_EQ(baseline.seed, 7u);
    EXPECT_EQ(baseline.width, 64);
    EXPECT_EQ(baseline.height, 48);
    EXPECT_FALSE(baseline.upsamplePrompt);
    EXPECT_TRUE(baseline.interpretImagePaths.empty());

    EXPECT_EQ(evaluation->prompt, models->description);
    EXPECT_EQ(evaluation->triggerWord, "ohwx_cat");
    EXPECT_TRUE(evaluation->dopRecommended);
    EXPECT_EQ(evaluation->dopClass, "toy");
    EXPECT_EQ(evaluation->sceneScore, 3);
    EXPECT_EQ(evaluation->styleReason, "similar paint");
    EXPECT_EQ(evaluation->baselineImage.height, 48);
    // The recommendation follows from both scores: scene 3 is reported as a high gap and style 9
    // as a low one, which together give 400 steps. The class "toy" is carried over from the
    // context analysis.
    EXPECT_EQ(evaluation->recommendation.steps, 400);
    EXPECT_EQ(evaluation->recommendation.dopClass, "toy");
}

// Covers the other branches of the same road: a model that is already loaded, a description
// shorter than the preview, an analysis answer without JSON, and a model with other generation
// defaults.
TEST(LoRAEvaluator, UsesAModelLoadedAtEntryAndTheDefaultsOfOtherModels) {
    auto models = std::make_shared<ScriptedModels>();
    models->loaded = true;
    models->description = "short";
    models->analysis = "no json here";
    EvaluationRequest request = catToy();
    request.model = Zedu2Model::dev;
    std::vector<std::string> progress;
    auto evaluation =
        LoRAEvaluator(models).evaluate(request, [&](const std::string& line) { progress.push_back(line); });
    ASSERT_TRUE(evaluation) << evaluation.error().text();
    EXPECT_EQ(models->calls.front(), "describe 40x30 300");
    // The first load is skipped because the model was there at entry. The one that remains is the
    // reload after the baseline, since the model is unloaded for that step in this case too.
    EXPECT_EQ(std::count(models->calls.begin(), models->calls.end(), "load"), 1);
    EXPECT_EQ(std::count(progress.begin(), progress.end(), "  Loading Qwen3.5 VLM..."), 0);
    // With no loading line the description moves up to index 2, and the analysis lines to 4 and 5.
    // The "..." is added even though nothing was cut from "short".
    EXPECT_EQ(progress[2], "  Description: \"short...\"");
    EXPECT_EQ(progress[4], "  Trigger word: sks");
    EXPECT_EQ(progress[5], "  DOP: no");
    EXPECT_EQ(models->baselineRequest.steps, 28);
    EXPECT_EQ(models->baselineRequest.guidance, 4.0f);
    EXPECT_EQ(evaluation->recommendation.useDOP, true);  // scene 3 is below 7
    // The two flags are separate: the low scene score switches DOP on in the recommendation, while
    // the analysis result keeps its own default of false.
    EXPECT_FALSE(evaluation->dopRecommended);
    EXPECT_TRUE(evaluation->recommendation.useGradientCheckpointing);
}

// loadVLM reports success both times here, so this holds only if the evaluator asks isVLMLoaded
// again after the second load instead of relying on the result.
TEST(LoRAEvaluator, NoModelAfterTheReloadIsModelNotLoaded) {
    auto models = std::make_shared<ScriptedModels>();
    models->reloadFails = true;
    auto evaluation = LoRAEvaluator(models).evaluate(catToy());
    ASSERT_FALSE(evaluation);
    EXPECT_EQ(evaluation.error().text(), zedu2_error::modelNotLoaded("Qwen3.5 VLM not loaded").text());
    EXPECT_NE(evaluation.error().text().find("Model component not loaded: Qwen3.5 VLM not loaded"),
              std::string::npos);
    // The last recorded call is the failed reload: no comparison was tried, and no unload follows
    // for a model that is not there.
    EXPECT_EQ(models->calls.back(), "load");
}

TEST(LoRAEvaluator, AnalysisAnswersOutsideTheFormGiveTheDefaults) {
    // Default-constructed, so the cases that use it follow the type's own defaults instead of
    // repeating them.
    const ContextAnalysis defaults;
    struct Case {
        const char* answer;
        ContextAnalysis expected;
    };
    // Text around the object is ignored, a missing key keeps its default, and an unknown key does
    // no harm. An empty trigger word is kept as given, not replaced by "sks". One value of the
    // wrong type discards the whole answer: "yes" for the flag also loses the valid "zxq". Braces
    // in the wrong order, or none, count as no object, while an object inside an array is still
    // found.
    const Case cases[] = {
        {R"({"trigger_word": "zxq", "dop_recommended": true, "dop_class": "dog"})", {"zxq", true, "dog"}},
        {R"(Here: {"trigger_word": "zxq"} hope it helps)", {"zxq", false, std::nullopt}},
        {R"({"dop_recommended": false, "other": 3})", {"sks", false, std::nullopt}},
        {R"({"trigger_word": ""})", {"", false, std::nullopt}},
        {R"(} "trigger_word": "zxq" {)", defaults},
        {R"("trigger_word": "zxq")", defaults},
        {R"({"trigger_word": "zxq", "dop_recommended": "yes"})", defaults},
        {R"({"trigger_word": 5})", defaults},
        {R"({not json})", defaults},
        {R"([{"trigger_word": "zxq"}])", {"zxq", false, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // The parser returns a plain ContextAnalysis, not a Result, so a bad answer can never stop
        // an evaluation.
        EXPECT_EQ(parseContextAnalysis(c.answer), c.expected);
    }
}

}  // namespace lora_evaluator_test
