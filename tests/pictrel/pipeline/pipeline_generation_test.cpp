// The generation road end to end on tiny models: phases, determinism,
// guidance, loop rhythm and the output checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "core/save_image.h"
#include "encoders/duri_varu_rozirizi.h"
#include "encoders/text_patterns.h"
#include "mx/random.h"
#include "pipeline/encoder_log_text.h"
#include "pipeline_models.h"

namespace pipeline_generation_test {

using pictrel_test::indexOf;
using pictrel_test::indexStarting;
using pictrel_test::logOf;
using pictrel_test::PipelineWorld;
using pictrel_test::TransformerVariant;
using pictrel_test::Zedu2Model;
using zedu2_pipeline::GenerationRequest;

// The request most tests start from. The fixed seed makes runs comparable, and the embeddings make
// the pipeline skip text encoding, so tests of the encoders must reset them. The size of 200 is
// deliberately no multiple of 16: the pipeline brings it up to 208, and tests that don't care
// about rounding set 16 or 32 instead.
GenerationRequest request(const mx::array& embeddings, int steps = 4, float guidance = 1.0f) {
    GenerationRequest r;
    r.prompt = "a red fox";
    r.height = 200;
    r.width = 200;
    r.steps = steps;
    r.guidance = guidance;
    r.seed = 42;
    r.precomputedEmbeddings = embeddings;
    return r;
}

// Holds the whole road for given embeddings: the size after rounding, the order of the phases in
// the log, and a result that can be repeated.
TEST(PipelineGeneration, PrecomputedTextToImageRunsThePhasesInOrder) {
    PipelineWorld world;
    world.writeComponents(TransformerVariant::klein4B_bf16);
    auto pipeline = world.pipeline(Zedu2Model::klein4B);
    base::Result<zedu2_pipeline::Zedu2GenerationResult> result;
    const auto log = logOf([&] { result = pipeline->generateWithResult({}, request(world.embeddings())); },
                           zedu2_debug::Level::info);
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(result->image.width, 208);
    EXPECT_EQ(result->image.height, 208);
    EXPECT_EQ(result->usedPrompt, "a red fox");
    EXPECT_EQ(result->originalPrompt, "a red fox");
    EXPECT_FALSE(result->wasUpsampled);

    // The sizes in the log follow from 208: the latents are 208 / 8 = 26 on a side, and the
    // transformer sees one token for each 16x16 pixels, so 13 x 13 = 169. The 5 in the embeddings'
    // shape is the token count of the prepared embeddings; the prompt text itself is not encoded
    // here.
    const std::vector<std::string> milestones = {"[Zedu2] Starting generation: 208x208, 4 steps, guidance=1.0",
                                                 "[Zedu2] === PHASE 1: SKIPPED (using pre-computed embeddings) ===",
                                                 "[Zedu2] Pre-computed embeddings shape: [1, 5, 192]",
                                                 "[Zedu2] === PHASE 2: Image Generation ===",
                                                 "[Zedu2] Transformer loaded successfully",
                                                 "[Zedu2] VAE loaded successfully",
                                                 "[Zedu2] Image sequence length: 169",
                                                 "[Zedu2] Starting denoising loop (4 steps)...",
                                                 "[Zedu2] Denoising complete, decoding image...",
                                                 "[Zedu2] Final latents for VAE: [1, 32, 26, 26]",
                                                 "[Zedu2] === PHASE 3: VAE Decoding ===",
                                                 "[Zedu2] Generation complete!"};
    pictrel_test::expectInOrder(log, milestones);
    // Each phase that runs sets its cache limit: denoising, then decoding.
    const auto denoising = indexStarting(log, "[Zedu2] GPU cache limit:", indexOf(log, milestones[7]));
    // The search starts at the line that opens the loop and takes the next limit line after it.
    // Found before the loop's closing line, it must be the one denoising set.
    EXPECT_LT(denoising, indexOf(log, milestones[8]));
    const auto decoding = indexStarting(log, "[Zedu2] GPU cache limit:", indexOf(log, milestones[10]));
    // Here it is enough that a limit line exists after the decoding phase begins, hence the
    // comparison with the end of the log.
    EXPECT_LT(decoding, log.size());

    // The same call again gives the same bytes; guidance does not reach klein.
    auto again = pipeline->generateTextToImage(request(world.embeddings(), 4, 3.5f));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->rgba, result->image.rgba);
    // Equal bytes would also come from a picture that is all black or all white. Asking for more
    // than 50 different byte values keeps the comparison above meaningful.
    const auto distinct = std::set<std::uint8_t>(result->image.rgba.begin(), result->image.rgba.end()).size();
    EXPECT_GT(distinct, 50u) << "the picture carries the decoder's values, not saturation";
}

// The counterpart of the klein check above: embeddings, seed and steps are the same in both runs,
// so a difference in the pictures can come only from guidance.
TEST(PipelineGeneration, GuidanceChangesDevImages) {
    PipelineWorld world;
    world.writeComponents(TransformerVariant::bf16);
    auto pipeline = world.pipeline(Zedu2Model::dev);
    auto first = pipeline->generateTextToImage(request(world.embeddings(), 2, 1.0f));
    auto second = pipeline->generateTextToImage(request(world.embeddings(), 2, 4.0f));
    ASSERT_TRUE(first) << first.error().detail;
    ASSERT_TRUE(second);
    EXPECT_NE(first->rgba, second->rgba);
}

// Checks how often the denoising loop calls out: progress after each step, previews at the given
// interval, and the periodic clearing of the GPU cache.
TEST(PipelineGeneration, LoopRhythmAndPreviews) {
    PipelineWorld world;
    world.writeComponents(TransformerVariant::klein4B_bf16);
    auto pipeline = world.pipeline(Zedu2Model::klein4B);
    auto r = request(world.embeddings(), 4);
    r.height = r.width = 32;
    std::vector<int> previews, progress;
    r.checkpointInterval = 2;
    // The image handed over is already decoded to full size: 32 is a multiple of 16, so nothing is
    // rounded.
    r.onCheckpoint = [&](int k, const raster_image::RasterImage& image) {
        EXPECT_EQ(image.width, 32);
        previews.push_back(k);
    };
    r.onProgress = [&](int k, int n) {
        EXPECT_EQ(n, 4);
        progress.push_back(k);
    };
    ASSERT_TRUE(pipeline->generateTextToImage(r));
    // Steps count from 1, and the last one is not left out: with an interval of 2 over 4 steps,
    // previews come after 2 and 4.
    EXPECT_EQ(previews, (std::vector<int>{2, 4}));
    EXPECT_EQ(progress, (std::vector<int>{1, 2, 3, 4}));

    // 20 steps: the logged clearing follows steps 1 and 11.
    r.steps = 20;
    // Previews are turned off by clearing the interval alone, though onCheckpoint stays set. The
    // progress callback has to go because it expects a total of 4 and would fail at 20.
    r.checkpointInterval.reset();
    r.onProgress = nullptr;
    // No level is passed here, unlike in the other tests, because the scan below needs the
    // "[Zedu2:V]" step lines as well as the info lines.
    const auto log = logOf([&] { ASSERT_TRUE(pipeline->generateTextToImage(r)); });
    std::vector<int> clearedAfter;
    int step = 0;
    const auto loopStart = indexStarting(log, "[Zedu2] Starting denoising loop");
    const auto loopEnd = indexOf(log, "[Zedu2] Denoising complete, decoding image...");
    // Only the lines of the loop itself are scanned, so a cache clearing during loading or
    // decoding is not counted as a step's.
    for (std::size_t i = loopStart; i < loopEnd; ++i) {
        // The prefix is 15 characters long, so substr(15) starts at the step number, and stoi
        // stops at the first character that is no digit. `step` keeps its value until the next
        // step line, which ties each clearing to the step logged before it.
        if (log[i].starts_with("[Zedu2:V] Step ")) step = std::stoi(log[i].substr(15));
        if (log[i] == "[Zedu2] GPU cache cleared") clearedAfter.push_back(step);
    }
    EXPECT_EQ(clearedAfter, (std::vector<int>{1, 11}));
}

// Zero steps is a valid request: the loop does nothing and the starting noise goes straight to the
// decoder. A negative count and a preview interval of zero are refused.
TEST(PipelineGeneration, ZeroStepsDecodeTheNoiseAndBadRequestsFailFirst) {
    PipelineWorld world;
    world.writeComponents(TransformerVariant::klein4B_bf16);
    auto pipeline = world.pipeline(Zedu2Model::klein4B);
    auto r = request(world.embeddings(), 0);
    r.height = r.width = 16;
    ASSERT_TRUE(pipeline->generateTextToImage(r));

    // The first pair tests the step count alone: with -1 steps the condition below is false and no
    // interval is set. The second has a valid count of 2 and gets the interval 0, so each request
    // is wrong in just one way.
    for (auto [steps, interval] : {std::pair{-1, 0}, std::pair{2, 0}}) {
        auto bad = request(world.embeddings(), steps);
        if (interval == 0 && steps > 0) bad.checkpointInterval = 0;
        // A new pipeline for each request, because the one above has already generated, and its
        // state would say nothing about whether the refused call loaded a transformer.
        auto fresh = world.pipeline(Zedu2Model::klein4B);
        auto refused = fresh->generateTextToImage(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().name, "invalidConfiguration");
        EXPECT_FALSE(fresh->isTransformerLoaded()) << "checked before loading";
    }
}

// The models load and run, but the decoder yields four channels, so the failure comes only at the
// last step, when the tensor is to become a picture.
TEST(PipelineGeneration, AnOutputThatIsNoPictureFails) {
    PipelineWorld world;
    world.writeTransformer(TransformerVariant::klein4B_bf16);
    auto fourChannels = pictrel_test::pipelineVaeGeometry();
    fourChannels.outChannels = 4;
    world.writeVae(true, fourChannels);
    auto pipeline = world.pipeline(Zedu2Model::klein4B);
    auto r = request(world.embeddings(), 1);
    r.height = r.width = 16;
    base::Result<raster_image::RasterImage> out;
    // `out` is declared outside the lambda so that both the result and the log of the same run can
    // be checked.
    const auto log = logOf([&] { out = pipeline->generateTextToImage(r); }, zedu2_debug::Level::info);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().detail, "Image processing failed: Failed to convert output to image");
    // The log names the shape as batch, channels, height, width, so the 4 that caused the failure
    // can be read there, while the error itself stays general.
    EXPECT_LT(indexOf(log, "[Zedu2] Unexpected tensor shape: [1, 4, 16, 16]"), log.size());
}


// Reads a picture back with python3-pil and returns its RGB bytes.
std::string pilRgbBytes(const std::filesystem::path& png, const std::filesystem::path& out) {
    // The script takes the PNG as its first argument and writes the raw pixels to the second. What
    // it prints, the size and the stored mode, is redirected to a text file beside them. The mode
    // is printed before the conversion to RGB, so it shows how the file was really stored.
    const std::string command = "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                                "sys.stdout.write('%dx%d %s' % (im.size[0], im.size[1], im.mode)); "
                                "open(sys.argv[2], 'wb').write(im.convert('RGB').tobytes())\" " +
                                png.string() + " " + out.string() + " > " + out.string() + ".txt";
    // A missing interpreter or a PNG that cannot be opened gives a non-zero status and is recorded
    // as a failure of the calling test.
    EXPECT_EQ(std::system(command.c_str()), 0);
    // The returned text is the size and mode, such as "208x208 RGB"; the pixel bytes are left in
    // `out` for the caller to read.
    return fixtures::readFile(out.string() + ".txt");
}

// Follows a prompt from the klein encoder to a PNG on disk, and lets another library read the
// file, so that an error shared by the project's own writer and reader could not hide.
TEST(PipelineGeneration, KleinEncodesThePromptAndTheSavedPictureReadsBack) {
    PipelineWorld world;
    world.writeComponents(TransformerVariant::klein4B_bf16, true);
    auto pipeline = world.pipeline(Zedu2Model::klein4B);
    auto r = request(world.embeddings());
    // Without this reset the request would skip phase 1 and the encoder would never run.
    r.precomputedEmbeddings.reset();
    base::Result<zedu2_pipeline::Zedu2GenerationResult> result;
    const auto log = logOf([&] { result = pipeline->generateTextToImageWithResult(r); }, zedu2_debug::Level::info);
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(result->usedPrompt, "a red fox");
    // The encoder gives 512 tokens, against the 5 of the prepared embeddings. Its unload lines
    // must come before phase 2, so that the transformer is not loaded on top of the encoder.
    const std::vector<std::string> milestones = {"[Zedu2] Starting generation: 208x208, 4 steps, guidance=1.0",
                                                 "[Zedu2] === PHASE 1: Text Encoding ===",
                                                 "[Zedu2] Loading text encoder for Flux.2 Klein 4B...",
                                                 "[Zedu2] Text embeddings shape: [1, 512, 192]",
                                                 "[Zedu2] Unloading text encoder...",
                                                 "[Zedu2] Klein text encoder unloaded",
                                                 "[Zedu2] === PHASE 2: Image Generation ===",
                                                 "[Zedu2] Starting denoising loop (4 steps)...",
                                                 "[Zedu2] === PHASE 3: VAE Decoding ===",
                                                 "[Zedu2] Generation complete!"};
    pictrel_test::expectInOrder(log, milestones);
    // Phase 1 sets its own cache limit before loading the encoder.
    EXPECT_LT(indexStarting(log, "[Zedu2] GPU cache limit:", indexOf(log, milestones[1])), indexOf(log, milestones[2]));
    EXPECT_FALSE(duri_varu_rozirizi::DuriVaruRozirizi::shared().isKleinLoaded()) << "unloaded before denoising";

    fixtures::TempDir dir;
    // The checks below compare the file with the picture in memory, so a failed save has to end
    // the test here.
    ASSERT_TRUE(save_image::saveImage(result->image, (dir / "fox.png").string()));
    // An opaque picture: stored as RGB.
    EXPECT_EQ(pilRgbBytes(dir / "fox.png", dir / "fox.rgb"), "208x208 RGB");
    const std::string rgb = fixtures::readFile((dir / "fox.rgb").string());
    std::string expected;
    // Each pixel is four bytes, of which the first three are kept, as the file has no alpha. For
    // 208x208 that turns 173056 bytes into the 129792 that the PNG must give back.
    for (std::size_t p = 0; p < result->image.rgba.size(); p += 4)
        expected.append(reinterpret_cast<const char*>(&result->image.rgba[p]), 3);
    EXPECT_EQ(rgb, expected);
}

// Dev encodes with the Mistral adapter; the picture is the one its
// conditioning gives as pre-computed embeddings.
TEST(PipelineGeneration, DevEncodesWithTheMistralTextEncoder) {
    // The test makes the picture twice: once from the prompt, and once from embeddings it extracts
    // itself with the same encoder. Equal bytes show that the pipeline's text phase adds nothing
    // of its own to the conditioning.
    PipelineWorld world;
    world.writeComponents(TransformerVariant::bf16);
    // The encoder is written under the sandbox's models root, where the pipeline finds it; the
    // same folder is loaded by hand further down.
    fixtures::writeMistralTextEncoder(
        world.sandbox().modelsRoot() / pictrel_test::kMistral8,
        pictrel_test::shortAnswerMistralSpec());
    auto pipeline = world.pipeline(Zedu2Model::dev);
    auto r = request(world.embeddings(), 2);
    r.height = r.width = 32;
    r.precomputedEmbeddings.reset();
    base::Result<zedu2_pipeline::Zedu2GenerationResult> result;
    const auto log = logOf([&] { result = pipeline->generateTextToImageWithResult(r); }, zedu2_debug::Level::info);
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(result->usedPrompt, "a red fox");
    EXPECT_FALSE(result->wasUpsampled);
    // The encoder has to be gone, and the memory cleaned up, before phase 2 begins. The wait for
    // reclamation is logged with the dev model's name.
    pictrel_test::expectInOrder(log, {"[Zedu2] === PHASE 1: Text Encoding ===",
                                      "[Zedu2] Loading text encoder for Flux.2 Dev (32B)...",
                                      "[Zedu2] Loading Mistral text encoder (8-bit)...",
                                      "[Zedu2] Mistral text encoder loaded successfully",
                                      "[Zedu2] Encoding prompt: \"a red fox...\"",
                                      "[Zedu2] Text embeddings shape: [1, 512, 192]",
                                      "[Zedu2] Unloading text encoder...",
                                      "[Zedu2] Text encoder unloaded",
                                      "[Zedu2] Full memory cleanup performed",
                                      "[Zedu2] Waiting for memory reclamation (Dev model)...",
                                      "[Zedu2] === PHASE 2: Image Generation ==="});
    auto& facade = duri_varu_rozirizi::DuriVaruRozirizi::shared();
    // The facade is shared by the pipeline and the test, so the test can see whether the pipeline
    // left a model in it.
    EXPECT_FALSE(facade.isModelLoaded()) << "unloaded before denoising";

    ASSERT_TRUE(facade.loadModel(
        world.sandbox().modelsRoot() / pictrel_test::kMistral8));
    r.precomputedEmbeddings = facade.extractFluxEmbeddings("a red fox", 512).value();
    // Since the facade is shared, a model left loaded here would still be there for the next
    // generation and for later tests.
    facade.unloadModel();
    // `r` is the earlier request with the embeddings filled in; seed, size and steps are
    // unchanged, so the bytes can be compared directly.
    auto same = pipeline->generateTextToImage(r);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->rgba, result->image.rgba);
}

// Text-to-image upsampling is the klein encoder's own rewrite with the
// generation's seed; wasUpsampled says whether the text changed.
TEST(PipelineGeneration, KleinTextToImageUpsamplingRewritesWithTheQwen3Model) {
    // The expected rewrite is not written down but worked out: after the run, the test repeats the
    // encoder's chat with the same seed, messages and sampling parameters, and compares the texts.
    PipelineWorld world;
    world.writeComponents(TransformerVariant::klein4B_bf16);
    world.writeKleinEncoder(pictrel_test::kQwen4B8, pictrel_test::shortAnswerQwen3Spec());
    auto pipeline = world.pipeline(Zedu2Model::klein4B);
    auto r = request(world.embeddings(), 1);
    r.height = r.width = 16;
    r.precomputedEmbeddings.reset();
    r.upsamplePrompt = true;
    base::Result<zedu2_pipeline::Zedu2GenerationResult> result;
    const auto log = logOf([&] { result = pipeline->generateTextToImageWithResult(r); }, zedu2_debug::Level::info);
    ASSERT_TRUE(result) << result.error().detail;

    auto& facade = duri_varu_rozirizi::DuriVaruRozirizi::shared();
    EXPECT_FALSE(facade.isKleinLoaded());
    // The road seeds before the encoder loads, and loading draws numbers.
    mx::random::seed(42);
    // The order of seeding, loading and chatting must mirror the pipeline's. Seeding after the
    // load would leave the generator in another state, and the sampled answer could differ.
    ASSERT_TRUE(facade.loadKleinModel(klein_embeddings::KleinVariant::klein4B,
                                      world.sandbox().modelsRoot() / pictrel_test::kQwen4B8));
    // Must use the same message mode and the same parameters as the pipeline; with others, the
    // answer would be a different text even from the same seed.
    const auto answer = facade.chatQwen3(
        klein_embeddings::klein_config::buildMessages(r.prompt, klein_embeddings::klein_config::Mode::upsamplingT2I),
        generate_parameters::GenerateParameters::balanced, false);
    facade.unloadKleinModel();
    ASSERT_TRUE(answer);
    // The pipeline uses the answer without the white space around it, so it is trimmed here before
    // it is compared.
    const std::string rewritten = text_patterns::trimmed(answer->text);
    EXPECT_EQ(result->usedPrompt, rewritten);
    EXPECT_EQ(result->originalPrompt, r.prompt);
    // A model may return the prompt unchanged, so the flag is held to the comparison of the two
    // texts and not simply to true, even though upsampling was asked for.
    EXPECT_EQ(result->wasUpsampled, rewritten != r.prompt);
    // The text is encoded after the rewrite: the embeddings line must follow the enhanced prompt.
    pictrel_test::expectInOrder(log, {"[Zedu2] Upsampling prompt: \"a red fox...\"",
                                      "[Zedu2] Enhanced prompt: " + encoder_log_text::quotedPreview(rewritten, 100),
                                      "[Zedu2] Text embeddings shape: [1, 512, 192]"});
}

// Pre-computed embeddings skip phase 1 whole: no interpretation, no rewrite.
TEST(PipelineGeneration, PrecomputedEmbeddingsIgnoreInterpretationAndUpsampling) {
    PipelineWorld world;
    world.writeComponents(TransformerVariant::klein4B_bf16);
    auto pipeline = world.pipeline(Zedu2Model::klein4B);
    auto r = request(world.embeddings(), 1);
    r.height = r.width = 16;
    // The path names no real picture, so the run can succeed only if the interpretation step is
    // left out altogether.
    r.interpretImagePaths = {"/nowhere.png"};
    r.upsamplePrompt = true;
    base::Result<zedu2_pipeline::Zedu2GenerationResult> result;
    const auto log = logOf([&] { result = pipeline->generateWithResult({}, r); }, zedu2_debug::Level::info);
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_FALSE(result->wasUpsampled);
    // The prompt is reported as it was given, although upsampling was asked for.
    EXPECT_EQ(result->usedPrompt, r.prompt);
    EXPECT_LT(indexOf(log, "[Zedu2] === PHASE 1: SKIPPED (using pre-computed embeddings) ==="), log.size());
    // The log is searched for any mention of either model, which also rules out one that was
    // loaded and then not used.
    EXPECT_EQ(pictrel_test::countContaining(log, "VLM"), 0u);
    EXPECT_EQ(pictrel_test::countContaining(log, "text encoder"), 0u);
}

}  // namespace pipeline_generation_test
