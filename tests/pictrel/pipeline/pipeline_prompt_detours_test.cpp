// Phase 1's vision-language detours: image files interpreted into the
// prompt, and image-to-image rewriting with the reference pictures; on
// klein each swaps the Qwen3 encoder for a temporary Mistral one and back.
#include <gtest/gtest.h>

#include "encoders/duri_varu_rozirizi.h"
#include "fixtures/image_files.h"
#include "fixtures/mistral_vlm_folder.h"
#include "pipeline_models.h"

namespace pipeline_prompt_detours_test {

using pictrel_test::kMistral8;
using pictrel_test::indexOf;
using pictrel_test::indexStarting;
using pictrel_test::logOf;
using pictrel_test::picture;
using pictrel_test::PipelineWorld;
using pictrel_test::TransformerVariant;
using pictrel_test::Zedu2Model;
using zedu2_pipeline::GenerationRequest;


// The world with the vision-language model where the 8-bit adapters find
// it, and one picture file.
struct DetourWorld {
    PipelineWorld world;
    std::filesystem::path file;

    // Both encoder families are written whichever variant is asked for, so a dev world also has
    // Qwen3 on disk. The dev tests can therefore treat a missing Qwen3 line in the log as the
    // pipeline's choice and not as a missing checkpoint.
    explicit DetourWorld(TransformerVariant variant) {
        world.writeComponents(variant);
        fixtures::MistralVLMSpec spec;
        spec.text = pictrel_test::shortAnswerMistralSpec();
        fixtures::writeMistralVLM(world.sandbox().modelsRoot() / kMistral8, spec);
        world.writeKleinEncoder(pictrel_test::kQwen4B8, pictrel_test::shortAnswerQwen3Spec());
        file = world.sandbox().root() / "reference.png";
        std::vector<std::uint8_t> rgb;
        // The casts wrap modulo 256, which gives a varying pattern from plain counters: pixel 300
        // gets red 44 (300 - 256) and green 132 (900 - 768), with blue fixed at 90. Three bytes
        // for each of the 784 pixels give the 2352 that a 28 by 28 RGB picture needs.
        for (int i = 0; i < 28 * 28; ++i) rgb.insert(rgb.end(), {std::uint8_t(i), std::uint8_t(3 * i), 90});
        fixtures::writeFile(file, fixtures::pngFile(28, 28, 3, rgb));
    }
};

// One 16 by 16 step keeps the generation phase short, since the tests look at the prompt work
// before it. The file goes in as a picture to interpret, so a test that wants no interpretation
// has to clear that list, and one that wants rewriting has to set the flag itself.
GenerationRequest request(const std::filesystem::path& file) {
    GenerationRequest r;
    r.prompt = "make it blue";
    r.height = r.width = 16;
    r.steps = 1;
    r.seed = 5;
    r.interpretImagePaths = {file.string()};
    return r;
}

// The lines joined again.
std::string text(const std::vector<std::string>& log) {
    std::string joined;
    for (const std::string& line : log) joined += line + "\n";
    return joined;
}

// Interpretation and image-to-image rewriting on klein: two unload/reload
// cycles of Qwen3, interpretation first, and nothing resident afterwards.
TEST(PipelineDetours, KleinSwapsQwen3OutAndBackForEachDetour) {
    DetourWorld w(TransformerVariant::klein4B_bf16);
    auto pipeline = w.world.pipeline(Zedu2Model::klein4B);
    auto r = request(w.file);
    r.upsamplePrompt = true;
    // Declared outside the lambda because logOf hands back the log lines; the generation's own
    // result gets out through the capture.
    base::Result<zedu2_pipeline::Zedu2GenerationResult> result;
    const auto log = logOf([&] { result = pipeline->generateImageToImageWithResult({picture(16, 16)}, r); },
                           zedu2_debug::Level::info);
    ASSERT_TRUE(result) << result.error().detail;
    // These lines are expected twice, once for each detour, and are spliced into the expected
    // order at both places. Qwen3 has to be gone before the Mistral model is loaded.
    const std::vector<std::string> cycle = {"[Zedu2] Unloading Qwen3 to make room for Mistral VLM...",
                                            "[Zedu2] Klein text encoder unloaded",
                                            "[Zedu2] Full memory cleanup performed"};
    // The first Qwen3 load comes before any detour, so the encoder is loaded three times in all:
    // once at the start and once after each swap.
    std::vector<std::string> order = {"[Zedu2] Klein text encoder loaded successfully",
                                      "[Zedu2] Klein with --interpret: loading Mistral VLM temporarily to analyze "
                                      "images..."};
    order.insert(order.end(), cycle.begin(), cycle.end());
    order.insert(order.end(), {"[Zedu2] Loading Mistral VLM for image interpretation...",
                               "[Zedu2] Mistral text encoder loaded successfully", "[VLM-DEBUG] VLM loaded!",
                               "[Zedu2] Prompt enriched with 1 VLM description(s)", "[VLM-Interpret] Enriched prompt:",
                               "[Zedu2] Unloading Mistral VLM...", "[Zedu2] Text encoder unloaded",
                               "[Zedu2] Reloading Qwen3 for Klein text encoding...",
                               "[Zedu2] Klein text encoder loaded successfully",
                               "[Zedu2] Klein I2I with upsampling: using Mistral VLM to analyze reference images..."});
    order.insert(order.end(), cycle.begin(), cycle.end());
    order.insert(order.end(), {"[Zedu2] Loading Mistral VLM for image analysis...",
                               "[Zedu2] Upsampling prompt with 1 reference image(s)...",
                               "[Zedu2] Loading VLM model for image analysis...", "[Zedu2] Analyzing image 1/1...",
                               "[VLM-Upsample] Final enhanced prompt:", "[Zedu2] Unloading Mistral VLM...",
                               "[Zedu2] Reloading Qwen3 for Klein text encoding...",
                               "[Zedu2] Klein text encoder loaded successfully",
                               "[Zedu2] Text embeddings shape: [1, 512, 192]", "[Zedu2] Unloading text encoder...",
                               "[Zedu2] === PHASE 2: Image Generation ==="});
    pictrel_test::expectInOrder(log, order);
    // The ordered match shows that two reloads happen but says nothing about extra lines; the
    // exact count rules out a third.
    EXPECT_EQ(pictrel_test::countContaining(log, "] Reloading Qwen3"), 2u);

    // The rewrite works on the enriched prompt, and is what was encoded.
    const std::string printed = text(log);
    const std::string header = "[VLM-Interpret] Enriched prompt:\n", tail = "\n\nUser request: make it blue";
    // The header must be followed directly by the first description, so an enrichment that is
    // empty or numbered from 0 is not found.
    const auto enriched = printed.find(header + "Interpret image 1: ");
    ASSERT_NE(enriched, std::string::npos);
    // From here on this local hides the request() helper, so r has to be built before it.
    const auto request = printed.find(tail + "\n", enriched);
    ASSERT_NE(request, std::string::npos);
    // Cuts out the enriched prompt, from after the header to the end of the user's words. With the
    // 33-character header found at 1000 and the 28-character tail at 1200, it starts at 1033 and
    // is 1200 + 28 - 1033 = 195 characters long.
    const auto from = enriched + header.size();
    const std::string enrichedPrompt = printed.substr(from, request + tail.size() - from);
    // The phrase "User request: " occurs twice in the rewrite's input: once put in front by the
    // rewrite, and once inside the enriched prompt, ahead of the user's own words.
    EXPECT_NE(printed.find("\n\nUser request: " + enrichedPrompt + "\n\nGenerate an image that combines"),
              std::string::npos)
        << "the rewrite's request is the enriched prompt";
    // The newlines on both sides make this a match of the whole text; a used prompt that had been
    // cut short would not be followed by one.
    EXPECT_NE(printed.find("[VLM-Upsample] Final enhanced prompt:\n" + result->usedPrompt + "\n"), std::string::npos);
    EXPECT_TRUE(result->wasUpsampled);
    // The original prompt stays what the user typed, without the descriptions that interpretation
    // put in front of it.
    EXPECT_EQ(result->originalPrompt, "make it blue");
    // The facade is shared by the whole process and outlives the pipeline, so a model left in it
    // would still be resident when the next test starts.
    auto& facade = duri_varu_rozirizi::DuriVaruRozirizi::shared();
    EXPECT_FALSE(facade.isKleinLoaded());
    EXPECT_FALSE(facade.isModelLoaded());
    EXPECT_FALSE(facade.isVLMLoaded());
}

// On dev the pipeline's own Mistral encoder interprets the files; the
// enriched prompt is what is encoded.
TEST(PipelineDetours, DevInterpretsWithItsOwnEncoder) {
    DetourWorld w(TransformerVariant::bf16);
    auto pipeline = w.world.pipeline(Zedu2Model::dev);
    base::Result<zedu2_pipeline::Zedu2GenerationResult> result;
    const auto log =
        logOf([&] { result = pipeline->generateTextToImageWithResult(request(w.file)); }, zedu2_debug::Level::info);
    ASSERT_TRUE(result) << result.error().detail;
    // The text model and the vision model sit in the same facade. The pipeline has loaded the
    // first by the time interpretation starts, so it is unloaded before the second comes in.
    pictrel_test::expectInOrder(log, {"[Zedu2] Mistral text encoder loaded successfully",
                                      "[Zedu2] Interpreting 1 image(s) with VLM for prompt injection...",
                                      "[VLM-DEBUG] isModelLoaded=true, isVLMLoaded=false",
                                      "[VLM-DEBUG] Unloading text model before VLM load...",
                                      "[Zedu2] Prompt enriched with 1 VLM description(s)",
                                      "[Zedu2] Text embeddings shape: [1, 512, 192]", "[Zedu2] Text encoder unloaded"});
    // An index equal to the log's size means that no line matched.
    EXPECT_EQ(indexStarting(log, "[Zedu2] Unloading Qwen3"), log.size());
    EXPECT_TRUE(result->usedPrompt.starts_with("Interpret image 1: ")) << result->usedPrompt;
    EXPECT_TRUE(result->usedPrompt.ends_with("\n\nUser request: make it blue")) << result->usedPrompt;
    // Interpretation alone adds descriptions but does not count as rewriting; the flag is kept for
    // upsampling.
    EXPECT_FALSE(result->wasUpsampled);
    EXPECT_FALSE(duri_varu_rozirizi::DuriVaruRozirizi::shared().isVLMLoaded());
}

// Image-to-image rewriting on dev: the pipeline's encoder describes the
// reference pictures and rewrites; the result counts as rewritten.
TEST(PipelineDetours, DevRewritesWithTheReferencePictures) {
    DetourWorld w(TransformerVariant::bf16);
    auto pipeline = w.world.pipeline(Zedu2Model::dev);
    auto r = request(w.file);
    // Without this the file would be interpreted as well, and the rewrite would start from an
    // enriched prompt instead of the user's words.
    r.interpretImagePaths.clear();
    r.upsamplePrompt = true;
    base::Result<zedu2_pipeline::Zedu2GenerationResult> result;
    const auto log = logOf([&] { result = pipeline->generateImageToImageWithResult({picture(16, 16)}, r); },
                           zedu2_debug::Level::info);
    ASSERT_TRUE(result) << result.error().detail;
    pictrel_test::expectInOrder(log, {"[Zedu2] Using vision-based prompt upsampling for I2I with 1 image(s)",
                                      "[Zedu2] Upsampling prompt with 1 reference image(s)",
                                      "[Zedu2] Loading VLM model for image analysis...",
                                      "[VLM-Upsample] Final enhanced prompt:",
                                      "[Zedu2] Text embeddings shape: [1, 512, 192]"});
    EXPECT_NE(text(log).find("[VLM-Upsample] Final enhanced prompt:\n" + result->usedPrompt + "\n"),
              std::string::npos);
    EXPECT_TRUE(result->wasUpsampled);
    EXPECT_EQ(indexStarting(log, "[Zedu2] Unloading Qwen3"), log.size());
    EXPECT_FALSE(duri_varu_rozirizi::DuriVaruRozirizi::shared().isVLMLoaded());
}

// A failed klein detour leaves Qwen3 out; the next generation loads it again.
TEST(PipelineDetours, AfterAFailedDetourTheNextGenerationReloadsQwen3) {
    DetourWorld w(TransformerVariant::klein4B_bf16);
    auto pipeline = w.world.pipeline(Zedu2Model::klein4B);
    // Nothing writes this file, so the detour fails at reading it, after Qwen3 has made room and
    // the Mistral model is in.
    auto r = request(w.world.sandbox().root() / "missing.png");
    auto failed = pipeline->generateTextToImageWithResult(r);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().detail.find("Image file not found: "), std::string::npos) << failed.error().detail;
    auto& facade = duri_varu_rozirizi::DuriVaruRozirizi::shared();
    EXPECT_FALSE(facade.isKleinLoaded());
    EXPECT_TRUE(facade.isVLMLoaded()) << "the temporary encoder is dropped without its unload";
    // The error ends the run in the prompt phase, before the transformer is loaded for image
    // generation.
    EXPECT_FALSE(pipeline->isTransformerLoaded());

    // Same pipeline and same request apart from the file list, so the second run takes no detour
    // and needs Qwen3 straight away.
    r.interpretImagePaths.clear();
    base::Result<zedu2_pipeline::Zedu2GenerationResult> result;
    const auto log = logOf([&] { result = pipeline->generateTextToImageWithResult(r); }, zedu2_debug::Level::info);
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_NE(indexOf(log, "[Zedu2] Klein text encoder loaded successfully"), log.size());
    // No fixture empties the facade after these tests, so what the failed detour left in it has to
    // be released here.
    facade.unloadModel();
}

}  // namespace pipeline_prompt_detours_test
