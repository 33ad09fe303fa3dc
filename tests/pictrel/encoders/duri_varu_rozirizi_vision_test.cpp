// The facade's vision-language slots and entries: the Mistral
// vision-language load that also fills the text slot, image-conditioned dev
// conditioning and image analysis on the tiny Mistral VLM (their id layouts
// held to sequences built here from the tokenizer, their diagnostics and
// memory notes), the analysis's sampler, and the Qwen3.5 load and services
// held to the model's own generation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/switches.h"
#include "facade_test_support.h"
#include "encoders/duri_varu_rozirizi.h"
#include "encoders/flux_profiler.h"
#include "fixtures/image_files.h"
#include "fixtures/mistral_vlm_folder.h"
#include "fixtures/output_capture.h"
#include "fixtures/qwen35_vlm_folder.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "vision_test_support.h"

namespace duri_varu_rozirizi_vision_test {

namespace fs = std::filesystem;
using duri_varu_rozirizi::DuriVaruRozirizi;
using facade_test::cacheLimit;
using facade_test::tagged;
using generate_parameters::GenerateParameters;
using raster_image::RasterImage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Ids = std::vector<std::int32_t>;

// The same process-wide instance that other suites use, which is why the fixture below empties the
// slots it fills.
DuriVaruRozirizi& facade() { return DuriVaruRozirizi::shared(); }

// A picture whose pixels vary, so the vision tower sees something.
RasterImage picture(int width, int height, std::uint8_t shade = 0) {
    // Four bytes per pixel, in the order red, green, blue, alpha. Casting the width first makes
    // the whole product a size_t and not an int.
    RasterImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    // Every fourth byte is the alpha and stays opaque. With shade 0 the first pixel is 0, 37, 74,
    // 255 and the second 148, 185, 222, 255; shade 9 starts at 9, 46, 83 instead, so a different
    // shade makes a different picture.
    for (std::size_t i = 0; i < image.rgba.size(); ++i)
        image.rgba[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>((i * 37 + shade) % 251);
    return image;
}

fs::path writePng(const fs::path& folder, const std::string& name, int width, int height) {
    const RasterImage image = picture(width, height);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before its path is returned. The pixels are those of picture() with shade 0, which lets
    // tests compare the file form with the in-memory form.
    std::ofstream(folder / name, std::ios::binary) << fixtures::pngFile(width, height, 4, image.rgba);
    return folder / name;
}

// The defaults give a repeatable run: temperature 0 takes the largest logit, and a penalty of 1
// changes nothing whether it divides or multiplies.
GenerateParameters settings(int maxTokens, float temperature = 0, float penalty = 1) {
    GenerateParameters p = GenerateParameters::greedy;
    p.maxTokens = maxTokens;
    p.temperature = temperature;
    p.repetitionPenalty = penalty;
    return p;
}

// Writes ids the way the debug lines print them, for example "[1, 3, 10]", and "[]" for none.
std::string idText(const Ids& ids) {
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : "") + std::to_string(ids[i]);
    return text + "]";
}

// The second list must not be the first one itself, because inserting a vector's own range into it
// is undefined. The callers pass freshly encoded text.
void append(Ids& ids, const Ids& more) { ids.insert(ids.end(), more.begin(), more.end()); }

class VisionFacadeTest : public ::testing::Test {
protected:
    void SetUp() override { emptyEverySlot(); }
    void TearDown() override { emptyEverySlot(); }
    // unloadModel covers the Mistral text and vision-language slots. The Qwen3.5 model has a slot
    // of its own that this call does not touch, hence the second one.
    static void emptyEverySlot() {
        facade().unloadModel();
        facade().unloadQwen35VLM();
    }

    // The tiny Mistral VLM (seeded, or with a constant head) loaded into the
    // facade; its tower takes pictures of up to imageSize a side.
    fs::path loadMistralVLM(std::map<std::int32_t, float> head = {}, int imageSize = 112) {
        fixtures::MistralVLMSpec spec;
        // The map gives token ids the logits they should have at every step, which makes answers
        // predictable. An empty map leaves the seeded head in place.
        spec.constantHead = std::move(head);
        spec.imageSize = imageSize;
        // The counter gives each load its own folder, vlm0, vlm1 and so on, so a second load in
        // one test does not overwrite files that the first still refers to.
        const fs::path folder = dir.path() / ("vlm" + std::to_string(folders++));
        fixtures::writeMistralVLM(folder, spec);
        const auto loaded = facade().loadVLMModel(folder);
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns a path.
        EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().detail);
        return folder;
    }

    // Lives as long as the fixture object, so TearDown unloads the models before their folder goes
    // away.
    fixtures::TempDir dir;
    int folders = 0;
};

// One load has to serve two slots: text embeddings work straight after it, and unloadModel takes
// both away again. Between these ends, failed loads must leave the pair usable.
TEST_F(VisionFacadeTest, TheVisionLanguageLoadAlsoFillsTheTextSlot) {
    EXPECT_FALSE(facade().isVLMLoaded());
    const fs::path folder = loadMistralVLM();
    EXPECT_TRUE(facade().isVLMLoaded());
    EXPECT_TRUE(facade().isModelLoaded());
    ASSERT_TRUE(facade().config().has_value());
    EXPECT_EQ(facade().config()->hiddenSize, 64);
    EXPECT_EQ(facade().config()->numHiddenLayers, 31);
    const auto embedded = facade().extractFluxEmbeddings("a red fox", 8);
    ASSERT_TRUE(embedded.has_value()) << embedded.error().detail;
    EXPECT_EQ(embedded->shape(), (mx::Shape{1, 8, 192}));

    // A folder without a tokenizer is refused before any weight is read, and
    // one whose weights do not load leaves the loaded model in place.
    const fs::path bare = dir.path() / "bare";
    fs::create_directories(bare);
    const auto refused = facade().loadVLMModel(bare);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().name, "invalidInput");
    const fs::path broken = dir.path() / "broken";
    fs::create_directories(broken);
    // With the tokenizer file alone the folder passes the first check, so the failure comes from
    // the weights and not from the refusal tested just before.
    fs::copy_file(folder / "tekken.json", broken / "tekken.json");
    EXPECT_FALSE(facade().loadVLMModel(broken).has_value());
    EXPECT_TRUE(facade().isVLMLoaded());
    // The readiness flag could stay true over a damaged slot, so a one-token analysis shows that
    // the first model still runs after both failures.
    EXPECT_TRUE(facade().analyzeImage(picture(112, 56), "hi", std::nullopt, settings(1)).has_value());

    {
        // The switch holds for this block only; leaving the scope puts the earlier setting back
        // before the unload checks.
        const base::ScopedSwitches debug(fixtures::switchesWith("VLM_DEBUG", "1"));
        fixtures::OutputCapture out(1);
        ASSERT_TRUE(facade().loadVLMModel(folder).has_value());
        EXPECT_THAT(tagged(out.finish(), "[Core]"),
                    ElementsAre("[Core] Loading VLM from " + folder.string(), "[Core] VLM loading complete!"));
    }

    facade().unloadModel();
    EXPECT_FALSE(facade().isVLMLoaded());
    EXPECT_FALSE(facade().isModelLoaded());
    EXPECT_EQ(facade().config(), std::nullopt);
}

// Compares the facade with a second copy of the same model that is fed an id sequence written out
// here. Equal values then mean that the facade cleaned the prompt, placed the image ids and
// prepared the pixels in the same way.
TEST_F(VisionFacadeTest, ImageConditionedEmbeddingsFollowTheEditingLayout) {
    const fs::path folder = loadMistralVLM();
    // Loaded separately from the same folder, so it has the same weights as the facade's model but
    // shares no slot with it.
    auto reference = mistral_vlm::MistralVLM::load(folder);
    ASSERT_TRUE(reference.has_value());
    const tekken_tokenizer::TekkenTokenizer tokenizer(folder);
    const pixtral_image_processor::ImageProcessor processor(pixtral_image_processor::ImageProcessorConfig::pixtral);
    const RasterImage image = picture(112, 56);
    const mx::array pixels = processor.preprocess(image, 768).value();
    // The picture is already below the 768 limit and keeps its size. The shape lists height before
    // width, so 112 × 56 becomes 56, 112.
    ASSERT_EQ(pixels.shape(), (mx::Shape{1, 56, 112, 3}));
    const std::string system =
        "<<SYS>>\n" +
        std::string(embedding_extractor::flux_config::systemMessage(embedding_extractor::flux_config::Mode::upsamplingI2I)) +
        "\n<</SYS>>\n\n";
    // bos, 3, the system block, 8 image ids, "\n" + prompt + " ", 4.
    const auto expected = [&](const std::string& prompt) {
        // The opening ids are written by hand, which is why each encode call below passes false
        // and adds no opening id of its own.
        Ids ids = {1, 3};
        append(ids, tokenizer.encode(system, false));
        // Eight copies of id 10, count first. The number has to match the picture: 56 × 112 pixels
        // in patches of 14 make 4 × 8, and merging them two by two leaves 2 × 4 = 8.
        ids.insert(ids.end(), 8, 10);
        append(ids, tokenizer.encode("\n" + prompt + " ", false));
        ids.push_back(4);
        return (*reference)->extractFluxEmbeddingsWithImage(pixels, mx::array(ids, {1, static_cast<int>(ids.size())}))
            .value();
    };
    struct Case {
        std::string prompt, sameAs;
    };
    // "[IMG]" is taken out of the prompt wherever it stands, so the second row must equal the
    // first. The lower-case form is ordinary text and stays. An empty prompt is allowed and still
    // leaves the newline and the space in the sequence.
    for (const Case& c : {Case{"make it red", "make it red"}, Case{"make [IMG]it red[IMG]", "make it red"},
                          Case{"make [img]it red", "make [img]it red"}, Case{"", ""}}) {
        SCOPED_TRACE(c.prompt);
        const auto got = facade().extractFluxEmbeddingsWithImage(image, c.prompt);
        ASSERT_TRUE(got.has_value()) << got.error().detail;
        const mx::array want = expected(c.sameAs);
        ASSERT_EQ(got->shape(), want.shape());
        EXPECT_EQ(got->shape(2), 192);
        // Compared for exact equality without a tolerance, since both sides run the same weights
        // on the same input.
        EXPECT_EQ(vision_test::values(*got), vision_test::values(want));
    }

    const auto unreadable = facade().extractFluxEmbeddingsWithImage(dir.path() / "none.png", "a");
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().detail, "Image file not found: " + (dir.path() / "none.png").string());
    std::ofstream(dir.path() / "text.png") << "not a picture";
    // A file that exists but does not decode is reported with the same "not found" text as a
    // missing one, so the message alone does not tell the two apart.
    EXPECT_EQ(facade().extractFluxEmbeddingsWithImage(dir.path() / "text.png", "a").error().detail,
              "Image file not found: " + (dir.path() / "text.png").string());
    const auto fromFile = facade().extractFluxEmbeddingsWithImage(writePng(dir.path(), "p.png", 112, 56), "make it red");
    ASSERT_TRUE(fromFile.has_value());
    EXPECT_EQ(vision_test::values(*fromFile), vision_test::values(expected("make it red")));

    facade().unloadModel();
    // Without the slot the file is not even read.
    EXPECT_EQ(facade().extractFluxEmbeddingsWithImage(dir.path() / "none.png", "a").error().name, "vlmNotLoaded");
    EXPECT_EQ(facade().extractFluxEmbeddingsWithImage(image, "a").error().name, "vlmNotLoaded");
}

TEST_F(VisionFacadeTest, AWideReferencePictureGivesItsImageTokenCount) {
    // The tower must accept sides up to 784, because the picture below is 770 wide after padding;
    // the default of 112 would be too small.
    loadMistralVLM({}, 784);
    const base::ScopedSwitches debug(fixtures::switchesWith("VLM_DEBUG", "1"));
    fixtures::OutputCapture out(1);
    const auto got = facade().extractFluxEmbeddingsWithImage(picture(1024, 512), "a");
    const std::string printed = out.finish();
    ASSERT_TRUE(got.has_value()) << got.error().detail;
    // 768 × 384 padded to 770 × 392: 27 × 14 merged patches.
    const pixtral_image_processor::ImageProcessor processor(pixtral_image_processor::ImageProcessorConfig::pixtral);
    // 1024 × 512 is scaled to a longest side of 768, then each side is rounded up to a multiple of
    // 14: 55 × 14 = 770 and 28 × 14 = 392. Merging patches in pairs drops the odd column, 55 / 2 =
    // 27, and 27 × 14 = 378 tokens.
    EXPECT_EQ(processor.preprocess(picture(1024, 512), 768).value().shape(), (mx::Shape{1, 392, 770, 3}));
    EXPECT_THAT(tagged(printed, "[FLUX I2I] Image will generate"),
                ElementsAre("[FLUX I2I] Image will generate 378 tokens"));
    const auto total = tagged(printed, "[FLUX I2I] Total sequence length: ");
    ASSERT_EQ(total.size(), 1u);
    // Only the image part is fixed here; the total in front of it depends on how the system text
    // and prompt are tokenized.
    EXPECT_THAT(total[0], HasSubstr(" tokens (image: 378)"));
    EXPECT_THAT(tagged(printed, "[FLUX I2I] Embeddings shape: "),
                ElementsAre("[FLUX I2I] Embeddings shape: [1, " + std::to_string(got->shape(1)) + ", 192]"));
    EXPECT_THAT(tagged(printed, "[FLUX I2I] Starting"), ElementsAre("[FLUX I2I] Starting with prompt: a"));
}

// The head answers 'h', then 'i', then the end id, so the test can tell apart what is kept, what
// is streamed and what is counted. The same picture and model then serve the limits of zero and
// minus one and the printed id layout.
TEST_F(VisionFacadeTest, AnalysisLaysOutItsPromptAndStopsAtTheEndId) {
    const fs::path folder = loadMistralVLM(fixtures::hiThenEndHead());
    const tekken_tokenizer::TekkenTokenizer tokenizer(folder);
    const RasterImage image = picture(112, 56);
    // Differs from the editing layout above: the system text stands bare, followed by an empty
    // line, without the SYS markers, and it is left out altogether when there is none.
    const auto layout = [&](const std::optional<std::string>& system, const std::string& prompt) {
        Ids ids = {1, 3};
        if (system) append(ids, tokenizer.encode(*system + "\n\n", false));
        ids.insert(ids.end(), 8, 10);
        append(ids, tokenizer.encode("\n" + prompt + " ", false));
        ids.push_back(4);
        return ids;
    };

    // The vision-language test's settings: "hi", then the end id, never kept.
    GenerateParameters sampled = settings(2048, 0.7f, 1.1f);
    sampled.topP = 0.95f;
    std::vector<std::string> calls;
    const auto answered = facade().analyzeImage(image, "describe", std::nullopt, sampled, [&](const std::string& t) {
        calls.push_back(t);
        return true;
    });
    ASSERT_TRUE(answered.has_value()) << answered.error().detail;
    EXPECT_EQ(answered->tokens, (Ids{fixtures::kTekkenH, fixtures::kTekkenI}));
    EXPECT_EQ(answered->text, "hi");
    // Two tokens but a single call, so the callback receives pieces of text and not one call per
    // token. A caller must not count tokens by counting calls.
    EXPECT_THAT(calls, ElementsAre("hi"));
    // The prompt count includes the eight image ids and the framing ids, not just the words of the
    // question.
    EXPECT_EQ(answered->promptTokens, static_cast<std::int64_t>(layout(std::nullopt, "describe").size()));
    EXPECT_EQ(answered->generatedTokens, 2);

    // No step: the prefill alone, one call with the empty text.
    calls.clear();
    const auto none = facade().analyzeImage(image, "describe", std::nullopt, settings(0), [&](const std::string& t) {
        calls.push_back(t);
        return true;
    });
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->tokens.empty());
    EXPECT_EQ(none->generatedTokens, 0);
    EXPECT_THAT(calls, ElementsAre(""));

    // Zero is a valid request for the prefill alone, while a negative limit is refused as invalid
    // input.
    const auto negative = facade().analyzeImage(image, "describe", std::nullopt, settings(-1));
    ASSERT_FALSE(negative.has_value());
    EXPECT_EQ(negative.error().name, "invalidInput");

    // The ids, as the debug lines show them, with and without a system prompt.
    const base::ScopedSwitches debug(fixtures::switchesWith("VLM_DEBUG", "1"));
    for (const std::optional<std::string>& system : {std::optional<std::string>(), std::optional<std::string>("Be brief.")}) {
        SCOPED_TRACE(system.value_or("(none)"));
        const Ids ids = layout(system, "what is it");
        fixtures::OutputCapture out(1);
        const auto result = facade().analyzeImage(image, "what is it", system, settings(1));
        const std::string printed = out.finish();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->promptTokens, static_cast<std::int64_t>(ids.size()));
        EXPECT_THAT(tagged(printed, "[Analyze] Input tokens:"),
                    ElementsAre("[Analyze] Input tokens: " + std::to_string(ids.size()) + " total (8 image tokens)"));
        // Ten ids are sure to exist: two opening ids and eight image ids already make ten. Without
        // a system prompt the line therefore reads 1, 3 and then eight times 10; with one, the
        // system text begins at the third place.
        EXPECT_THAT(tagged(printed, "[Analyze] First 10 tokens:"),
                    ElementsAre("[Analyze] First 10 tokens: " + idText(Ids(ids.begin(), ids.begin() + 10))));
        EXPECT_THAT(tagged(printed, "[Analyze] Last 10 tokens:"),
                    ElementsAre("[Analyze] Last 10 tokens: " + idText(Ids(ids.end() - 10, ids.end()))));
    }
}

TEST_F(VisionFacadeTest, AnEndIdFirstGivesAnEmptyAnswer) {
    // The end id is the only one raised, so the first choice ends the answer despite the room for
    // 50 tokens. The result is a success with nothing in it, not an error.
    loadMistralVLM({{fixtures::kTekkenEnd, 10.0f}});
    const auto answered = facade().analyzeImage(picture(112, 56), "describe", std::nullopt, settings(50));
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->text, "");
    EXPECT_TRUE(answered->tokens.empty());
}

TEST_F(VisionFacadeTest, DebugLinesAndMemoryNotesOfAnAnalysis) {
    // The logits are spaced so that a penalty of 1.1 walks through them. First 'h' wins with 44
    // and drops to 44 / 1.1 = 40. Then 'i' wins with 42 and drops to about 38.2. Now the end id
    // leads with 41, so two tokens are kept. The letters are 1000 plus their character code: 'a'
    // is 1097 and 'h' is 1104.
    loadMistralVLM({{fixtures::kTekkenH, 44}, {fixtures::kTekkenI, 42}, {fixtures::kTekkenEnd, 41}, {1000 + 'a', 5},
                    {1000 + 'b', 3}});
    const RasterImage image = picture(112, 56, 9);
    const base::ScopedSwitches debug(fixtures::switchesWith("VLM_DEBUG", "1"));
    fixtures::OutputCapture out(1);
    // Longer than the 80 characters that the debug line shows, so the cut and the trailing dots
    // can be checked.
    const std::string longSystem(100, 's');
    const auto result = facade().analyzeImage(image, "look", longSystem, settings(3, 0.0f, 1.1f));
    const std::string printed = out.finish();
    ASSERT_TRUE(result.has_value()) << result.error().detail;

    EXPECT_THAT(tagged(printed, "[Analyze] Starting"), ElementsAre("[Analyze] Starting with prompt: look"));
    EXPECT_THAT(tagged(printed, "[Analyze] System prompt:"),
                ElementsAre("[Analyze] System prompt: " + std::string(80, 's') + "..."));
    // These are patches before merging, rows first: 56 / 14 = 4 and 112 / 14 = 8. The prompt holds
    // a quarter of them, 8 image ids.
    EXPECT_THAT(tagged(printed, "[Analyze] Image encoded:"),
                ElementsAre("[Analyze] Image encoded: 4x8 patches"));
    const std::string length = std::to_string(result->promptTokens);
    // The prefill returns logits for every prompt position, not just the last, over a vocabulary
    // of 4256.
    EXPECT_THAT(tagged(printed, "[Debug] Logits shape:"),
                ElementsAre("[Debug] Logits shape: [1, " + length + ", 4256]"));
    // Just the presence of the line is checked, since its figures come from floating-point sums.
    EXPECT_EQ(tagged(printed, "[Debug] Last position logits: mean=").size(), 1u);
    // The five largest, the largest last: 'b', 'a', the end id, 'i', 'h'.
    EXPECT_THAT(tagged(printed, "[Debug] Top 5"),
                ElementsAre("[Debug] Top 5 token indices: [1098, 1097, 2, 1105, 1104]"));
    // The tower ran once: the prefill took the features the encoding cached.
    EXPECT_EQ(tagged(printed, "[Vision] Input pixel values shape").size(), 1u);
    EXPECT_EQ(tagged(printed, "[Vision] Using cached embeddings").size(), 1u);

    std::vector<std::string> stages;
    // The stage name is captured for comparison, and the two memory figures are checked for form
    // alone because they differ from run to run.
    const std::regex note(R"(\[VLM-INF\] (.+): MLX=\d+\.\dMB, Process=\d+\.\dMB)");
    for (const std::string& line : tagged(printed, "[VLM-INF]")) {
        std::smatch match;
        // Has to be an ASSERT, because the captured group read next has meaning only after a
        // match.
        ASSERT_TRUE(std::regex_match(line, match, note)) << line;
        stages.push_back(match[1]);
    }
    EXPECT_THAT(stages, ElementsAre("START inference", "After image preprocess", "After image encode (vision tower)",
                                    "After KV cache creation", "After first forward pass (prefill)",
                                    "After generation loop (2 tokens)", "After KV cache clear",
                                    "After GPU cache clear"));
}

// Two switches govern the console: VLM_DEBUG turns on all the lines, while profiling turns on the
// memory notes and nothing else.
TEST_F(VisionFacadeTest, WithoutTheSwitchOnlyTheProfilerBringsTheMemoryNotes) {
    loadMistralVLM();
    const base::ScopedSwitches quiet(fixtures::switchesWith("VLM_DEBUG", nullptr));
    fixtures::OutputCapture out(1);
    ASSERT_TRUE(facade().analyzeImage(picture(112, 56), "look", "sys", settings(2)).has_value());
    // The whole captured output must be empty, which also catches untagged lines.
    EXPECT_EQ(out.finish(), "");

    fixtures::OutputCapture profiled(1);
    const auto result = flux_profiler::withProfiling(
        true, [&] { return facade().analyzeImage(picture(112, 56, 5), "look", "sys", settings(2)); });
    const std::string printed = profiled.finish();
    ASSERT_TRUE(result.has_value());
    // Eight notes, one for each stage that the previous test lists by name.
    EXPECT_EQ(tagged(printed, "[VLM-INF]").size(), 8u);
    EXPECT_TRUE(tagged(printed, "[Analyze]").empty());
    EXPECT_TRUE(tagged(printed, "[Debug] Top").empty());
}

// Here the slot is checked before the file, so a perfectly good picture still gets vlmNotLoaded.
// The Qwen3.5 services further down do it the other way round.
TEST_F(VisionFacadeTest, TheFileFormsReadThePictureAfterTheSlotCheck) {
    const fs::path png = writePng(dir.path(), "p.png", 112, 56);
    EXPECT_EQ(facade().analyzeImage(png, "a", std::nullopt, settings(1)).error().name, "vlmNotLoaded");
    EXPECT_EQ(facade().analyzeImage(picture(112, 56), "a", std::nullopt, settings(1)).error().name, "vlmNotLoaded");
    loadMistralVLM({{fixtures::kTekkenH, 10.0f}});
    const auto answered = facade().analyzeImage(png, "a", std::nullopt, settings(2));
    ASSERT_TRUE(answered.has_value());
    // With 'h' alone raised and a penalty of 1 the same token wins again at each step, and no end
    // id comes before the cap of two.
    EXPECT_EQ(answered->text, "hh");
    std::ofstream(dir.path() / "text.png") << "plain text";
    EXPECT_EQ(facade().analyzeImage(dir.path() / "text.png", "a", std::nullopt, settings(1)).error().detail,
              "Image file not found: " + (dir.path() / "text.png").string());
}

TEST(VisionFacadeSampler, ThePenaltyDividesPositiveAndMultipliesNegativeLogits) {
    struct Case {
        std::vector<float> logits;
        Ids generated;
        std::int32_t chosen;
    };
    // Penalty 1.5 over the last two ids at temperature 0.
    for (const Case& c : {
             Case{{2.0f, 1.9f, 0.5f}, {}, 0},         // nothing generated: no penalty
             Case{{2.0f, 1.9f, 0.5f}, {0}, 1},        // 2.0 / 1.5 falls below 1.9
             Case{{-1.0f, -1.2f, -3.0f}, {0}, 1},     // -1.0 × 1.5 falls below -1.2 (divided it would stay top)
             Case{{2.0f, 1.9f, 0.5f}, {0, 2, 2}, 0},  // id 0 is outside the last two
             Case{{2.0f, 1.9f, 0.5f}, {7, -1}, 0},    // ids outside the vocabulary change nothing
         }) {
        GenerateParameters p = settings(1, 0.0f, 1.5f);
        // Limits the penalty to the two latest ids. In the row with {0, 2, 2} both places are
        // taken by id 2, so id 0 keeps its full 2.0 and wins.
        p.repetitionContextSize = 2;
        const mx::array token = DuriVaruRozirizi::sampleToken(
            mx::array(c.logits, {static_cast<int>(c.logits.size())}), p, c.generated);
        EXPECT_EQ(token.item<std::int32_t>(), c.chosen) << idText(c.generated);
    }
}

TEST(VisionFacadeSampler, DrawsStayInsideTheNucleus) {
    // Probabilities 0.6, 0.3, 0.1 at temperature 1: a nucleus of 0.7 keeps
    // ids 0 and 1, renormalised to 2 : 1.
    const std::vector<float> logits = {std::log(0.6f), std::log(0.3f), std::log(0.1f)};
    GenerateParameters p = settings(1, 1.0f, 1.0f);
    // 0.6 alone does not reach 0.7, so id 1 is taken in as well and the sum of 0.9 closes the
    // nucleus before id 2.
    p.topP = 0.7f;
    std::array<int, 3> seen{};
    for (int i = 0; i < 600; ++i)
        ++seen[static_cast<std::size_t>(
            DuriVaruRozirizi::sampleToken(mx::array(logits, {3}), p, {}).item<std::int32_t>())];
    // Without the cut, id 2 would turn up in about 60 of the 600 draws, so none at all is clear
    // evidence that it was excluded.
    EXPECT_EQ(seen[2], 0);
    EXPECT_GT(seen[0], seen[1]);
    // At 2 : 1 about 400 and 200 draws are expected. The bounds are wide on purpose for a random
    // test: the order of the two counts, and a floor of half the expected 200.
    EXPECT_GT(seen[1], 100);
}

// --- Qwen3.5 ---

TEST_F(VisionFacadeTest, TheQwen35LoadPrintsItsStepsAndKeepsTheModelOnFailure) {
    const fs::path folder = dir.path() / "qwen35";
    fixtures::writeQwen35VLM(folder);
    // Starts from 1 MiB so that the 512 MB checked below must come from the Qwen3.5 load.
    mx::set_cache_limit(1 << 20);
    fixtures::OutputCapture out(1);
    const auto loaded = facade().loadQwen35VLM(folder);
    const std::string printed = out.finish();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().detail;
    EXPECT_THAT(tagged(printed, "[Qwen3.5]"),
                ElementsAre("[Qwen3.5] Loading VLM from " + folder.string() + "...", "[Qwen3.5] VLM loaded successfully"));
    EXPECT_EQ(cacheLimit(), 536870912u);
    EXPECT_TRUE(facade().isQwen35VLMLoaded());
    const auto first = facade().qwen35VLMForEvaluation();

    const auto failed = facade().loadQwen35VLM(dir.path() / "missing");
    EXPECT_FALSE(failed.has_value());
    // The same object as before and not merely some loaded model: a failed load leaves the slot as
    // it was.
    EXPECT_EQ(facade().qwen35VLMForEvaluation(), first);
    // The Mistral slots do not touch it.
    facade().unloadModel();
    EXPECT_TRUE(facade().isQwen35VLMLoaded());
    facade().unloadQwen35VLM();
    EXPECT_FALSE(facade().isQwen35VLMLoaded());
    EXPECT_EQ(facade().qwen35VLMForEvaluation(), nullptr);
}

// These services read their files before they look at the slot. With no model loaded, a readable
// file leads to the "not loaded" error and a missing one to an error about the file.
TEST_F(VisionFacadeTest, Qwen35ServicesNeedTheModelButFilesAreReadFirst) {
    const RasterImage image = picture(64, 64);
    const fs::path png = writePng(dir.path(), "p.png", 64, 64), missing = dir.path() / "none.png";
    const std::string notLoaded = "Invalid input: Qwen3.5 VLM not loaded";
    EXPECT_EQ(facade().analyzeImageWithQwen35(image, "a", std::nullopt, 4, 0).error().detail, notLoaded);
    EXPECT_EQ(facade().analyzeImageWithQwen35(png, "a", std::nullopt, 4, 0).error().detail, notLoaded);
    EXPECT_EQ(facade().generateWithQwen35("a", std::nullopt, 4, 0).error().detail, notLoaded);
    EXPECT_EQ(facade().describeImageForFlux(image, std::nullopt, 4).error().detail, notLoaded);
    EXPECT_EQ(facade().describeImageForFlux(png, std::nullopt, 4).error().detail, notLoaded);
    EXPECT_EQ(facade().compareImagesForFlux(image, image).error().detail, notLoaded);
    EXPECT_EQ(facade().compareImagesForFlux(png, png).error().detail, notLoaded);
    EXPECT_EQ(facade().analyzeImageWithQwen35(missing, "a", std::nullopt, 4, 0).error().detail,
              "Invalid input: Failed to load image: " + missing.string());
    EXPECT_EQ(facade().describeImageForFlux(missing, std::nullopt, 4).error().detail,
              "Invalid input: Failed to load image: " + missing.string());
    // Both paths are missing, and the message names the reference, so that one is read first. The
    // next check gives a good reference to reach the error for the generated picture.
    EXPECT_EQ(facade().compareImagesForFlux(missing, missing).error().detail,
              "Invalid input: Failed to load reference image: " + missing.string());
    EXPECT_EQ(facade().compareImagesForFlux(png, missing).error().detail,
              "Invalid input: Failed to load generated image: " + missing.string());
}

// Each service is compared with a direct call on the same model, with prompt, system text, picture
// order and length written out. A changed default in the facade would show up as different tokens.
TEST_F(VisionFacadeTest, Qwen35ServicesSendTheirPromptsToTheModel) {
    const fs::path folder = dir.path() / "qwen35";
    fixtures::writeQwen35VLM(folder);
    {
        fixtures::OutputCapture quiet(1);
        ASSERT_TRUE(facade().loadQwen35VLM(folder).has_value());
    }
    const auto vlm = facade().qwen35VLMForEvaluation();
    // Different shades and different heights, so the comparison would notice if the two pictures
    // were swapped or one were sent twice.
    const RasterImage reference = picture(64, 64, 1), generated = picture(64, 32, 2);
    const fs::path png = writePng(dir.path(), "p.png", 64, 64);
    // Runs the model without the facade. value() throws on failure, so a broken direct call fails
    // the test instead of comparing against nothing.
    const auto direct = [&](const std::vector<RasterImage>& images, const std::string& prompt,
                            const std::optional<std::string>& system, int maxTokens) {
        return vlm->generateMultiImage(images, prompt, system, maxTokens, 0.0f, 0.9f).value();
    };
    const std::string describe(DuriVaruRozirizi::fluxImageDescriptionSystemPrompt);

    const auto described = facade().describeImageForFlux(reference, std::nullopt, 6);
    ASSERT_TRUE(described.has_value()) << described.error().detail;
    EXPECT_EQ(described->tokens, direct({reference}, "Describe this image.", describe, 6).tokens);
    const auto withContext = facade().describeImageForFlux(reference, "A cat on a mat.", 6);
    ASSERT_TRUE(withContext.has_value());
    // A context replaces the default question and is not added to it. With a limit of 0 the direct
    // call generates nothing and serves to count the prompt, which exposes a differing prompt even
    // where the answers happen to agree.
    EXPECT_EQ(withContext->promptTokens, direct({reference}, "A cat on a mat.", describe, 0).promptTokens);
    EXPECT_EQ(withContext->tokens, direct({reference}, "A cat on a mat.", describe, 6).tokens);
    const auto fromFile = facade().describeImageForFlux(png, std::nullopt, 6);
    ASSERT_TRUE(fromFile.has_value());
    // PNG loses nothing, so the file form must match the in-memory picture of shade 0 exactly.
    EXPECT_EQ(fromFile->tokens, direct({picture(64, 64)}, "Describe this image.", describe, 6).tokens);

    const auto asked = facade().analyzeImageWithQwen35(reference, "What is it?", "Be short.", 5, 0.0f);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->tokens, direct({reference}, "What is it?", "Be short.", 5).tokens);
    const auto text = facade().generateWithQwen35("Say hi.", std::nullopt, 5, 0.0f);
    ASSERT_TRUE(text.has_value());
    // An empty picture list makes the direct call a text-only one, which is what
    // generateWithQwen35 has to amount to.
    EXPECT_EQ(text->tokens, direct({}, "Say hi.", std::nullopt, 5).tokens);

    std::string streamed;
    const auto compared = facade().compareImagesForFlux(reference, generated, [&](const std::string& piece) {
        streamed += piece;
        return true;
    });
    ASSERT_TRUE(compared.has_value()) << compared.error().detail;
    // The reference goes first and the generated picture second, with a limit of 300 tokens that
    // the facade's caller does not pass.
    const auto answer = direct({reference, generated}, "Compare these two images.",
                               std::string(DuriVaruRozirizi::fluxImageComparisonSystemPrompt), 300);
    EXPECT_EQ(compared->rawResponse, answer.text);
    // The tiny model is unlikely to write proper JSON, so the scores themselves say little. What
    // counts is that the service returns the same result as the parser does for the same text.
    EXPECT_EQ(*compared, DuriVaruRozirizi::parseComparisonForEvaluation(answer.text));
    // How the text is split into pieces is left open; it is enough that the callback received
    // some.
    EXPECT_FALSE(streamed.empty());
}

}  // namespace duri_varu_rozirizi_vision_test
