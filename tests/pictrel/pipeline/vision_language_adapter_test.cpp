// The Mistral adapter's image operations over the facade's tiny
// vision-language model: which model they load, the texts they build and
// print, their results held to the same facade calls made directly after
// the same seed, and failures passed on unchanged.
#include <gtest/gtest.h>

#include "encoders/duri_varu_rozirizi.h"
#include "encoders/embedding_extractor.h"
#include "encoders/text_patterns.h"
#include "fixtures/image_files.h"
#include "fixtures/mistral_vlm_folder.h"
#include "fixtures/output_capture.h"
#include "mx/random.h"
#include "pipeline/zedu2_text_encoder.h"
#include "pipeline_models.h"

namespace vision_language_adapter_test {

using pictrel_test::kMistral8;
using pictrel_test::kMistral4;
namespace fs = std::filesystem;
using duri_varu_rozirizi::DuriVaruRozirizi;
using generate_parameters::GenerateParameters;
using klein_embeddings::klein_config::Mode;
using quantization_config::MistralQuantization;
using raster_image::RasterImage;
using text_encoder_model_registry::ModelVariant;
using zedu2_text_encoder::Zedu2TextEncoder;


// The adapter and the direct calls share this one object: a model the adapter loads shows up in
// isVLMLoaded() here, and one loaded here is used by the adapter. A test that wants a known
// starting state must unload first.
DuriVaruRozirizi& facade() { return DuriVaruRozirizi::shared(); }

// The braces fill GenerateParameters by position, so the argument order has to follow that
// struct's members. The last three values are the same for every call built here, and the
// comparisons rely on them matching what the adapter passes.
GenerateParameters sampling(int maxTokens, float temperature, float topP) {
    return {maxTokens, temperature, topP, 1.1f, 20, std::nullopt};
}

// The conversion to std::string lets the result be passed where analyzed() takes an optional
// string.
std::string systemI2I() { return std::string(embedding_extractor::flux_config::systemMessage(Mode::upsamplingI2I)); }

// The facade's trimmed answers, made directly.
std::string analyzed(const RasterImage& image, const std::string& prompt, const std::optional<std::string>& system,
                     const GenerateParameters& parameters) {
    // Trimming belongs to the expected value, because the adapter's texts are compared with these
    // results character for character.
    return text_patterns::trimmed(facade().analyzeImage(image, prompt, system, parameters).value().text);
}
// Uses the overload that takes a path, so reading the file is left to the facade, as it is when
// the adapter is given file names. The system message is fixed to the image-to-image one.
std::string analyzedFile(const fs::path& path, const std::string& prompt, const GenerateParameters& parameters) {
    return text_patterns::trimmed(facade().analyzeImage(path, prompt, systemI2I(), parameters).value().text);
}
// Runs a text-only chat on whichever model is loaded. It draws from the same random stream as the
// image analyses, so a test has to call it after them, in the adapter's order, or the sampled
// texts differ.
std::string rewritten(const std::string& prompt, const GenerateParameters& parameters) {
    return text_patterns::trimmed(
        facade()
            .chat(embedding_extractor::flux_config::buildMessages(prompt, Mode::upsamplingT2I), parameters, false)
            .value()
            .text);
}

// Each piece, ended by a line feed, found after the one before it (model
// answers may hold line feeds of their own).
void expectPrintedInOrder(const std::string& printed, const std::vector<std::string>& pieces) {
    // Position just past the last match. With "a\nx\nb\n" and the pieces a, b it goes from 0 to 2
    // and then to 6; asking for b, a fails, because the search for a starts at 6.
    std::size_t at = 0;
    for (const std::string& piece : pieces) {
        // The added line feed means a piece matches only where its line ends. Other text may stand
        // between pieces, so a caller lists only the lines it cares about.
        const std::size_t found = printed.find(piece + "\n", at);
        // ASSERT returns from this helper only: the test is marked failed, but the caller carries
        // on with its next statement.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
        at = found + piece.size() + 1;
    }
}

// Two errors count as the same when name and detail agree, so a reworded or wrapped message fails
// the comparison.
void expectSameError(const base::Error& got, const base::Error& want) {
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.detail, want.detail);
}

// A picture of a gradient, distinct per shade.
RasterImage gradient(int width, int height, std::uint8_t shade) {
    RasterImage image{width, height, {}};
    // Rows from top to bottom, four bytes a pixel. Red grows with x and blue with y, while green
    // is the shade. Multiplying before dividing keeps the steps: at width 40 the last column gives
    // 39 * 255 / 40 = 248, where 39 / 40 alone would give 0.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.rgba.insert(image.rgba.end(), {std::uint8_t(x * 255 / width), shade, std::uint8_t(y * 255 / height), 255});
    return image;
}

// The sandbox is a member, so it exists before SetUp and is destroyed after TearDown. The model is
// therefore unloaded while the folders it came from are still there.
class VisionLanguageAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The facade outlives each test, so a model left by an earlier one would change the load
        // path taken and the state lines printed.
        facade().unloadModel();
        facade().unloadKleinModel();
        // The "[Zedu2]" lines expected in the captures appear only with logging on; the failure
        // test below turns it off and checks that they vanish.
        zedu2_debug::Zedu2Debug::setEnabled(true);
        zedu2_debug::Zedu2Debug::setMinLevel(zedu2_debug::Level::info);
    }
    void TearDown() override { facade().unloadModel(); }

    // Only forms the path. A test decides which model is on disk by what it writes there.
    fs::path placeA(const std::string& repo) const { return sandbox_.modelsRoot() / repo; }
    // The tiny vision-language model, its language model ending its answers early.
    void writeVLM(const fs::path& folder) const {
        fixtures::MistralVLMSpec spec;
        spec.text = pictrel_test::shortAnswerMistralSpec();
        fixtures::writeMistralVLM(folder, spec);
    }
    // A PNG of the picture in the sandbox.
    fs::path png(const std::string& name, const RasterImage& image) const {
        // Drops every fourth byte, the alpha, since the PNG is written with 3 channels: a 40x30
        // picture goes from 4800 to 3600 bytes. Nothing is lost for gradient(), whose alpha is 255
        // throughout.
        std::vector<std::uint8_t> rgb;
        for (std::size_t i = 0; i < image.rgba.size(); i += 4)
            rgb.insert(rgb.end(), image.rgba.begin() + i, image.rgba.begin() + i + 3);
        const fs::path path = sandbox_.root() / name;
        fixtures::writeFile(path, fixtures::pngFile(image.width, image.height, 3, rgb));
        return path;
    }

    pictrel_test::Sandbox sandbox_;
};

// Starts with a text model loaded, so the adapter has to swap it for the vision-language model,
// and then replays the same two generations directly to get the expected texts.
TEST_F(VisionLanguageAdapterTest, AnImageFileBecomesOneGenerationPrompt) {
    writeVLM(placeA(kMistral8));
    fixtures::TempDir text;
    fixtures::writeMistralTextEncoder(text.path(), pictrel_test::shortAnswerMistralSpec());
    ASSERT_TRUE(facade().loadModel(text.path()));
    const fs::path first = png("first.png", gradient(40, 30, 20));
    // A bf16 adapter still loads the 8-bit model, which is the one on disk.
    Zedu2TextEncoder encoder(MistralQuantization::bf16);

    // Sampling draws from MLX's global random state. The same seed followed by the same
    // generations in the same order gives the same text, which is what makes exact comparison
    // possible here.
    mx::random::seed(3);
    fixtures::OutputCapture out(1);
    const auto one = encoder.describeImagePathsForPrompt({first.string()}, std::nullopt);
    const std::string printed = out.finish();
    ASSERT_TRUE(one) << one.error().detail;
    EXPECT_TRUE(facade().isVLMLoaded());
    // No request reached the hub, so the model came from the folder written above.
    EXPECT_TRUE(sandbox_.hub().requests().empty());
    // The replay starts without a model and seeds before loading, as in the adapter's run, so
    // anything drawn during the load would be drawn in both.
    facade().unloadModel();
    mx::random::seed(3);
    ASSERT_TRUE(facade().loadVLMModel(ModelVariant::mlx8bit, std::nullopt, {}));
    // Without a context the image is analyzed with an empty prompt, and the rewrite below uses
    // "Generate an image" as the request.
    const std::string interpretation = analyzedFile(first, "", sampling(2048, 0.7f, 0.95f));
    const std::string final =
        rewritten("Based on the image analysis: " + interpretation + "\n\nUser request: Generate an image",
                  sampling(512, 0.15f, 0.95f));
    EXPECT_EQ(*one, std::vector<std::string>{final});
    expectPrintedInOrder(printed, {"[VLM-DEBUG] Starting VLM interpretation for 1 image(s)",
                                          "[VLM-DEBUG] isModelLoaded=true, isVLMLoaded=false",
                                          "[VLM-DEBUG] Unloading text model before VLM load...",
                                          "[VLM-DEBUG] GPU cache cleared and synchronized",
                                          "[VLM-DEBUG] Loading VLM model (8bit)...", "[VLM-DEBUG] VLM loaded!",
                                          "[Zedu2] Interpreting image 1/1: " + first.string(),
                                          "[Step 1 - I2I] Image 1 interpretation: " + interpretation,
                                          "[Step 2 - T2I] Enriching prompt for generation...",
                                          "[Step 2 - T2I] Final generation prompt: " + final});

    // No files: nothing printed, nothing loaded.
    facade().unloadModel();
    fixtures::OutputCapture none(1);
    EXPECT_EQ(encoder.describeImagePathsForPrompt({}, "x").value(), std::vector<std::string>{});
    EXPECT_EQ(none.finish(), "");
    // The model was unloaded just above, so this shows that an empty list returns before any
    // loading.
    EXPECT_FALSE(facade().isModelLoaded());
}

// Two files and a context: numbered lines, the context as the request;
// a loaded model is used as it is.
TEST_F(VisionLanguageAdapterTest, SeveralFilesGiveNumberedInterpretations) {
    // Only the 4-bit model is written and loaded, while the adapter below is set to 8-bit. Success
    // shows that a loaded vision-language model is used whatever variant the adapter names.
    writeVLM(placeA(kMistral4));
    ASSERT_TRUE(facade().loadVLMModel(placeA(kMistral4)));
    const fs::path first = png("first.png", gradient(40, 30, 20)), second = png("second.png", gradient(30, 40, 200));
    Zedu2TextEncoder encoder(MistralQuantization::mlx8bit);
    mx::random::seed(4);
    fixtures::OutputCapture again(1);
    const auto two = encoder.describeImagePathsForPrompt({first.string(), second.string()}, "a watercolour");
    const std::string printedAgain = again.finish();
    ASSERT_TRUE(two) << two.error().detail;
    mx::random::seed(4);
    // Both analyses come before the rewrite, first file first. Swapping any two of these calls
    // would hand each a different part of the random stream.
    const std::string a = analyzedFile(first, "a watercolour", sampling(2048, 0.7f, 0.95f));
    const std::string b = analyzedFile(second, "a watercolour", sampling(2048, 0.7f, 0.95f));
    const std::string both = rewritten(
        "Based on the image analyses:\nImage 1: " + a + "\nImage 2: " + b + "\n\nUser request: a watercolour",
        sampling(512, 0.15f, 0.95f));
    EXPECT_EQ(*two, std::vector<std::string>{both});
    EXPECT_EQ(printedAgain.find("Loading VLM"), std::string::npos);
    expectPrintedInOrder(printedAgain, {"[VLM-DEBUG] isModelLoaded=true, isVLMLoaded=true",
                                        "[Step 1 - I2I] Image 1 interpretation: " + a,
                                        "[Step 1 - I2I] Image 2 interpretation: " + b,
                                        "[Step 2 - T2I] Final generation prompt: " + both});
}

TEST_F(VisionLanguageAdapterTest, RewritingWithPicturesDescribesThemFirst) {
    writeVLM(placeA(kMistral4));
    fixtures::TempDir text;
    fixtures::writeMistralTextEncoder(text.path(), pictrel_test::shortAnswerMistralSpec());
    ASSERT_TRUE(facade().loadModel(text.path()));
    Zedu2TextEncoder encoder(MistralQuantization::mlx4bit);

    // No pictures: the text-only rewrite, and no vision-language model.
    mx::random::seed(8);
    // Both calls run on the text model loaded above and from the same seed, so equal answers mean
    // that an empty picture list adds nothing to the prompt.
    const std::string plain = encoder.upsamplePromptWithImages("a red fox", {}).value();
    mx::random::seed(8);
    EXPECT_EQ(plain, encoder.upsamplePrompt("a red fox").value());
    EXPECT_FALSE(facade().isVLMLoaded());

    // Two pictures: described at 200 tokens by the adapter's own 4-bit
    // model, then the combined request rewritten on its language tower.
    const std::vector<RasterImage> pictures = {gradient(40, 30, 20), gradient(30, 40, 200)};
    mx::random::seed(9);
    fixtures::OutputCapture out(1);
    const auto upsampled = encoder.upsamplePromptWithImages("a red fox", pictures);
    const std::string printed = out.finish();
    ASSERT_TRUE(upsampled) << upsampled.error().detail;
    EXPECT_TRUE(sandbox_.hub().requests().empty());
    facade().unloadModel();
    mx::random::seed(9);
    // The adapter loaded this variant for itself during the captured call, so the replay must load
    // the same one to reproduce its texts.
    ASSERT_TRUE(facade().loadVLMModel(ModelVariant::mlx4bit, std::nullopt, {}));
    const std::string request =
        "Describe this image in detail. Focus on the main subject, colors, style, and any notable elements.";
    // This path sends a fixed request with no system message and its own sampling values, unlike
    // describeImagesForPrompt further down, which sends the image-to-image system message and the
    // balanced parameters.
    const std::string d1 = analyzed(pictures[0], request, std::nullopt, sampling(200, 0.3f, 0.9f));
    const std::string d2 = analyzed(pictures[1], request, std::nullopt, sampling(200, 0.3f, 0.9f));
    const std::string enhanced = "Reference images context:\nImage 1: " + d1 + "\nImage 2: " + d2 +
                                 "\n\nUser request: a red fox\n\nGenerate an image that combines elements from the "
                                 "reference images according to the user's request.";
    const std::string final = rewritten(enhanced, GenerateParameters::balanced);
    EXPECT_EQ(*upsampled, final);
    // Some of these pieces span several lines, as the enhanced prompt does. The helper searches
    // for a piece as one string, so inner line feeds have to match too.
    expectPrintedInOrder(printed, {"[Zedu2] Upsampling prompt with 2 reference image(s)",
                                   "[Zedu2] Loading VLM model for image analysis...",
                                   "[Zedu2] VLM model loaded successfully", "[Zedu2] Analyzing image 1/2...",
                                   "[VLM-Upsample] Image 1 description: " + d1, "[Zedu2] Analyzing image 2/2...",
                                   "[VLM-Upsample] Image 2 description: " + d2,
                                   "[VLM-Upsample] Enhanced prompt with image context:\n" + enhanced,
                                   "[VLM-Upsample] Final enhanced prompt:\n" + final});

    // One interpretation per picture, in order, with the context as prompt.
    mx::random::seed(10);
    // The model loaded for the replay above is still in place, so both the adapter's run and the
    // direct one start from a loaded model and only the seed has to be set again.
    const auto described = encoder.describeImagesForPrompt(pictures, "make it snow");
    ASSERT_TRUE(described) << described.error().detail;
    mx::random::seed(10);
    const std::string i1 = analyzed(pictures[0], "make it snow", systemI2I(), GenerateParameters::balanced);
    const std::string i2 = analyzed(pictures[1], "make it snow", systemI2I(), GenerateParameters::balanced);
    EXPECT_EQ(*described, (std::vector<std::string>{i1, i2}));
    EXPECT_EQ(encoder.describeImagesForPrompt({}, std::nullopt).value(), std::vector<std::string>{});
}

// The first file is valid and the second is missing, so the failure comes after one interpretation
// has been printed and before the rewrite.
TEST_F(VisionLanguageAdapterTest, FailuresPassThroughUnchanged) {
    writeVLM(placeA(kMistral8));
    const fs::path first = png("first.png", gradient(40, 30, 20));
    const fs::path missing = sandbox_.root() / "missing.png";
    Zedu2TextEncoder encoder(MistralQuantization::mlx8bit);
    // Printed lines do not depend on the log settings.
    zedu2_debug::Zedu2Debug::setEnabled(false);
    fixtures::OutputCapture out(1);
    const auto failed = encoder.describeImagePathsForPrompt({first.string(), missing.string()}, std::nullopt);
    const std::string printed = out.finish();
    zedu2_debug::Zedu2Debug::setEnabled(true);
    // The "[Zedu2]" lines follow the log settings and are gone, while the "[VLM-DEBUG]" and
    // "[Step" lines are still printed.
    EXPECT_EQ(printed.find("[Zedu2]"), std::string::npos);
    EXPECT_NE(printed.find("[VLM-DEBUG] Starting VLM interpretation for 2 image(s)\n"), std::string::npos);
    ASSERT_FALSE(failed);
    // No seed is needed for this call, as only the errors are compared.
    const auto direct = facade().analyzeImage(missing, "", systemI2I(), sampling(2048, 0.7f, 0.95f));
    ASSERT_FALSE(direct);
    expectSameError(failed.error(), direct.error());
    EXPECT_NE(failed.error().detail.find("Image file not found: "), std::string::npos) << failed.error().detail;
    EXPECT_NE(printed.find("[Step 1 - I2I] Image 1 interpretation: "), std::string::npos);
    EXPECT_EQ(printed.find("[Step 1 - I2I] Image 2"), std::string::npos);
    EXPECT_EQ(printed.find("[Step 2 - T2I]"), std::string::npos);
    EXPECT_TRUE(facade().isVLMLoaded()) << "the model stays loaded";

    // A download the hub refuses reaches the caller as the facade's error;
    // the next call, with the model on disk, works.
    facade().unloadModel();
    Zedu2TextEncoder fourBit(MistralQuantization::mlx4bit);
    // Written under the hub's root and not the models root, so this variant can only be had by a
    // download, which the forced 403 refuses.
    writeVLM(sandbox_.hubRoot() / kMistral4);
    sandbox_.hub().forceStatus(kMistral4, 403);
    const auto refused = fourBit.describeImagesForPrompt({gradient(20, 20, 9)}, std::nullopt);
    ASSERT_FALSE(refused);
    // The forced status is still in effect, so the direct load meets the same refusal and gives
    // the error to compare with.
    const auto refusedDirectly = facade().loadVLMModel(ModelVariant::mlx4bit, std::nullopt, {});
    ASSERT_FALSE(refusedDirectly);
    expectSameError(refused.error(), refusedDirectly.error());
    EXPECT_FALSE(facade().isVLMLoaded());
    // The 403 is not lifted here; the copy now under the models root is what lets the call
    // succeed.
    writeVLM(placeA(kMistral4));
    const auto works = fourBit.describeImagesForPrompt({gradient(20, 20, 9)}, std::nullopt);
    ASSERT_TRUE(works) << works.error().detail;
    EXPECT_EQ(works->size(), 1u);
}

}  // namespace vision_language_adapter_test
