// Loading an LTX pack into its engine: the log lines of a load, the
// transformer variants and the staged slots, the upsamplers loaded on first
// use, and the LoRA adapter set with its cache.
#include "video/ltx_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures/ltx_pack.h"
#include "fixtures/output_capture.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "models/weight_map.h"
#include "mx/io.h"
#include "mx/memory.h"
#include "mx/ops.h"

namespace ltx_engine_test {

using ::testing::HasSubstr;

// A pack in a fresh folder with its Gemma folder beside it, named by LTX_GEMMA_DIR.
struct Pack {
    // Writes both folders as soon as `dir` exists. Tests change a pack afterwards by moving or
    // rewriting files, or by assigning gemmaText before a load.
    explicit Pack(const fixtures::LtxPackSpec& spec = {}) { fixtures::writeLtxPack(pack(), gemma(), spec); }
    std::filesystem::path pack() const { return dir / "ltx"; }
    std::filesystem::path gemma() const { return dir / "gemma"; }
    // The Gemma path comes from gemmaText and not from gemma(), so a test can point the switch
    // elsewhere while the folder on disk stays where it is.
    base::Switches switches(const char* staged = nullptr, const char* audioDir = nullptr) const {
        return fixtures::switchesWith(
            {{"LTX_GEMMA_DIR", gemmaText.c_str()}, {"VANTOR_LTX_STAGED", staged}, {"LTX_AUDIO_DIR", audioDir}});
    }
    fixtures::TempDir dir;
    // Has to stay below `dir`: members are initialised in the order of their declaration, and
    // gemma() reads `dir`.
    std::string gemmaText = gemma().string();
};

// The engine is kept together with what the load wrote to stderr, so a test can check the result
// and the messages of the same load.
struct Loaded {
    base::Result<std::unique_ptr<gen::LtxVideoEngine>> engine;
    std::string log;
};

Loaded load(const Pack& pack, const char* staged = nullptr, const char* audioDir = nullptr) {
    // The switches and the capture last only for this call. Whatever a test does with the engine
    // later runs without them and needs a capture of its own.
    const base::ScopedSwitches scoped(pack.switches(staged, audioDir));
    fixtures::OutputCapture capture(2);
    auto engine = gen::LtxVideoEngine::load(pack.pack().string());
    return {std::move(engine), capture.finish()};
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count separately:
    // "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(LtxEngineLoad, APackLogsItsComponentsInOrder) {
    Pack pack;
    Loaded loaded = load(pack);
    ASSERT_TRUE(loaded.engine) << loaded.engine.error().text() << loaded.log;
    const gen::LtxVideoEngine& e = **loaded.engine;
    // The tensor counts belong to the pack the fixture writes, so adding or removing a tensor
    // there changes these lines.
    const std::vector<std::string> lines = {
        "[ltx] transformer quant: 4-bit, group 32",
        "[video] LTX v23 — gemma text encoder: " + pack.gemma().string(),
        "[ltx] loaded 351 tensors from " + (pack.pack() / "transformer-distilled.safetensors").string(),
        "[video] audio VAE + vocoder ready (719 tensors) — video will have sound",
        "[video] VAE encoder ready (29 tensors) — image-to-video enabled",
        "[video] LTX IC reference conditioning: enabled",
        "[video] LTX components + tokenizer ready (transformer=distilled)",
    };
    std::size_t at = 0;
    for (const std::string& line : lines) {
        // Each search begins where the previous line was found. A line that is logged too early is
        // therefore reported as missing, which is how the order is checked.
        const std::size_t found = loaded.log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << loaded.log;
        at = found;
    }
    EXPECT_EQ(loaded.log.find("staged memory mode"), std::string::npos);
    EXPECT_TRUE(e.distilled && e.transformerResident && e.connectorResident && e.audio && e.vaeEncoder);
    EXPECT_EQ(e.transformer.quant_group_size, 32u);
    EXPECT_FALSE(e.config.model_v25);
    EXPECT_FALSE(e.staged);
}

TEST(LtxEngineLoad, WhatAPackLacksOrItsFilesSay) {
    struct Case {
        const char* name;
        fixtures::LtxPackSpec spec;
        const char* staged;
        std::string line;
    };
    fixtures::LtxPackSpec noDistilled, oneAudio, bits9, bits3, noEncoder;
    noDistilled.distilled = false;
    // Only the vocoder is left out. The audio VAE is still there, but sound needs both, so the
    // engine has to come up silent.
    oneAudio.vocoder = false;
    // Neither value is usable: 9 bits fall back to 4 and a group size of 0 falls back to 64.
    bits9.quantizeConfig = R"({"quantization":{"bits":9,"group_size":0}})";
    // 3 bits are accepted as given. The group size is a string here, which must not fail the load;
    // the expected 64 is also the fallback size.
    bits3.quantizeConfig = R"({"quantization":{"bits":3,"group_size":"64"}})";
    noEncoder.vaeEncoder = false;
    // Some expected texts stop at "in " because the path that follows differs from run to run.
    const Case cases[] = {
        {"dev", noDistilled, nullptr, "[video] transformer-distilled.safetensors not found — one-stage falls back to the dev transformer"},
        {"silent", oneAudio, nullptr, "[video] no audio VAE/vocoder in "},
        {"bits 9", bits9, nullptr, "[ltx] transformer quant: 4-bit, group 64"},
        {"bits 3", bits3, nullptr, "[ltx] transformer quant: 3-bit, group 64"},
        {"staged 10", {}, "10", "[video] staged memory mode: ON — encode and denoise phases will not co-reside"},
        {"no encoder", noEncoder, nullptr, "[video] no vae_encoder.safetensors in "},
    };
    for (const Case& c : cases) {
        Pack pack(c.spec);
        const base::ScopedSwitches scoped(pack.switches(c.staged));
        fixtures::OutputCapture capture(2);
        auto engine = gen::LtxVideoEngine::load(pack.pack().string());
        const std::string log = capture.finish();
        ASSERT_TRUE(engine) << c.name << ": " << engine.error().text();
        EXPECT_THAT(log, HasSubstr(c.line)) << c.name;
        // Rows with further checks are recognised by name, so renaming one in the table without
        // changing it here would silently skip its checks.
        if (std::string(c.name) == "dev") {
            EXPECT_FALSE((*engine)->distilled);
            EXPECT_THAT(log, HasSubstr("(transformer=dev)"));
        }
        if (std::string(c.name) == "silent") {
            EXPECT_THAT(log, HasSubstr(pack.pack().string() + " — generated video will be silent"));
            EXPECT_FALSE((*engine)->audio);
        }
        if (std::string(c.name) == "staged 10") EXPECT_TRUE((*engine)->staged);
    }
    // Shows which texts turn the staged mode on: "1" does, and so does "10" in the table, but the
    // word "true" does not.
    EXPECT_FALSE(fixtures::switchesWith({{"VANTOR_LTX_STAGED", "true"}}).ltx_staged);
    EXPECT_TRUE(fixtures::switchesWith({{"VANTOR_LTX_STAGED", "1"}}).ltx_staged);
}

TEST(LtxEngineLoad, TheAudioPairMayComeFromItsOwnFolder) {
    fixtures::LtxPackSpec silent;
    silent.audioVae = silent.vocoder = false;
    Pack pack(silent);
    Pack other;
    // The path returned by other.pack() is a temporary. It lives until the end of this full
    // expression, so the pointer stays valid while load runs.
    Loaded loaded = load(pack, nullptr, other.pack().c_str());
    ASSERT_TRUE(loaded.engine) << loaded.engine.error().text();
    EXPECT_TRUE((*loaded.engine)->audio);
    EXPECT_THAT(loaded.log, HasSubstr("[video] audio VAE + vocoder ready (719 tensors)"));
}

TEST(LtxEngineLoad, TheGemmaFolderIsFoundOrTheLoadRefused) {
    fixtures::TempDir home;
    const char* oldHome = std::getenv("HOME");
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned. HOME is put back at the end of the test.
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", home.path().c_str(), 1);
    {
        // A relative LTX_GEMMA_DIR is ignored: with nothing under HOME the load is refused.
        Pack pack;
        pack.gemmaText = "relative/gemma";
        Loaded loaded = load(pack);
        ASSERT_FALSE(loaded.engine);
        EXPECT_EQ(loaded.engine.error().name, "NoGemmaDir");
        EXPECT_THAT(loaded.log, HasSubstr("[video] ignoring non-absolute LTX_GEMMA_DIR: relative/gemma"));
        // The second fallback under HOME serves.
        fixtures::writeLtxGemma(home / ".vantor/models/gemma-3-12b-it-4bit");
        // The same pack and the same relative setting as before; only the folder under HOME is
        // new, so the changed outcome comes from the fallback.
        Loaded found = load(pack);
        ASSERT_TRUE(found.engine) << found.engine.error().text();
        EXPECT_EQ((*found.engine)->gemmaDir, (home / ".vantor/models/gemma-3-12b-it-4bit").string());
    }
    {
        // An absolute one is taken as it is, even when it is not there (the tokenizer then fails).
        Pack pack;
        pack.gemmaText = (home / "nowhere").string();
        Loaded loaded = load(pack);
        ASSERT_FALSE(loaded.engine);
        // The load must get past the choice of the folder and fail later, so any other error name
        // is accepted.
        EXPECT_NE(loaded.engine.error().name, "NoGemmaDir");
        EXPECT_THAT(loaded.log, HasSubstr("gemma text encoder: " + (home / "nowhere").string()));
    }
    {
        // A 2.5 pack reads its own folder; without it the load is refused and leaves nothing behind.
        fixtures::LtxPackSpec v25;
        v25.modelVersion = "2.5";
        Pack pack(v25);
        pack.gemmaText = "";
        Loaded loaded = load(pack);
        ASSERT_TRUE(loaded.engine) << loaded.engine.error().text();
        EXPECT_TRUE((*loaded.engine)->config.model_v25);
        EXPECT_THAT(loaded.log, HasSubstr("[video] LTX v25 — gemma text encoder: " + (pack.pack() / "gemma4-12b-ltx-v1").string()));
        // The first engine has to be gone before the baseline is taken. Otherwise its memory would
        // be part of `before`, and the check after the refused load would prove nothing.
        loaded.engine->reset();
        // Removing config.json is enough for the folder to count as missing, even though the
        // folder itself remains.
        std::filesystem::remove(pack.pack() / "gemma4-12b-ltx-v1/config.json");
        const std::size_t before = mx::get_active_memory();
        Loaded refused = load(pack);
        ASSERT_FALSE(refused.engine);
        EXPECT_EQ(refused.engine.error().name, "NoGemmaDir");
        EXPECT_THAT(refused.log, HasSubstr("[video] LTX 2.5 pack is missing its text encoder (" + pack.pack().string() +
                                           "/gemma4-12b-ltx-v1)"));
        EXPECT_EQ(mx::get_active_memory(), before);
    }
    ::setenv("HOME", savedHome.c_str(), 1);
}

TEST(LtxEngineLoad, AMissingRequiredFileFailsTheLoad) {
    fixtures::LtxPackSpec noConnector, noTransformer;
    noConnector.connector = false;
    // Both variants have to go: with only the distilled file missing, the load falls back to the
    // dev transformer.
    noTransformer.distilled = noTransformer.dev = false;
    for (const auto& spec : {noConnector, noTransformer}) {
        Pack pack(spec);
        Loaded loaded = load(pack);
        ASSERT_FALSE(loaded.engine);
        EXPECT_EQ(loaded.engine.error().name, "MlxError");
    }
}

TEST(LtxEngineSlots, TransformerVariantsSwapAndAFailedLoadLeavesTheSlotEmpty) {
    fixtures::LtxPackSpec distilledOnly;
    distilledOnly.dev = false;
    Pack pack(distilledOnly);
    Loaded loaded = load(pack);
    ASSERT_TRUE(loaded.engine);
    gen::LtxVideoEngine& e = **loaded.engine;
    // The resident variant reads nothing.
    std::filesystem::rename(pack.pack() / "transformer-distilled.safetensors", pack.dir / "kept.safetensors");
    EXPECT_TRUE(e.ensureTransformer(true));
    std::filesystem::rename(pack.dir / "kept.safetensors", pack.pack() / "transformer-distilled.safetensors");

    fixtures::OutputCapture capture(2);
    auto dev = e.ensureTransformer(false);
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().name, "MlxError");
    // The old transformer is released before the new file is opened, so a failed swap leaves no
    // transformer at all instead of the previous one.
    EXPECT_FALSE(e.transformerResident);
    EXPECT_EQ(e.transformer.weights.size(), 0u);
    // A complete second pack is written only to obtain a dev transformer file that can be copied
    // into the first.
    fixtures::writeLtxPack(pack.dir / "full", "", {});
    std::filesystem::copy(pack.dir / "full/transformer-dev.safetensors", pack.pack() / "transformer-dev.safetensors");
    ASSERT_TRUE(e.stagedEnsureTransformer());  // the next ensure loads what the failed one wanted
    EXPECT_TRUE(e.transformerResident && !e.distilled);
    ASSERT_TRUE(e.ensureTransformer(true));
    // The distilled transformer is already resident at this point, so the swap hands out the slot
    // without loading or logging anything.
    gen::Stage2Swap stage2{&e};
    auto slot = stage2.swap();
    ASSERT_TRUE(slot);
    EXPECT_EQ(*slot, &e.transformer);
    const std::string log = capture.finish();
    EXPECT_THAT(log, HasSubstr("[video] swapping transformer: distilled -> dev"));
    EXPECT_THAT(log, HasSubstr("[video][staged] transformer reloaded (dev)"));
    EXPECT_THAT(log, HasSubstr("[video] swapping transformer: dev -> distilled"));
    // The two swaps are the failed distilled -> dev and the later dev -> distilled. The reload
    // between them fills an empty slot and is logged as a reload.
    EXPECT_EQ(occurrences(log, "swapping transformer"), 2u);
}

TEST(LtxEngineSlots, StagedUnloadsAndEnsuresLoadOnce) {
    Pack pack;
    Loaded loaded = load(pack, "1");
    ASSERT_TRUE(loaded.engine);
    gen::LtxVideoEngine& e = **loaded.engine;
    fixtures::OutputCapture capture(2);
    // Unloads and ensures are issued twice in this test. The second call has to be a no-op, which
    // the counts of exactly one log line check further down.
    e.stagedUnloadTransformer();
    e.stagedUnloadTransformer();
    EXPECT_FALSE(e.transformerResident);
    ASSERT_TRUE(e.stagedEnsureConnector());  // resident: nothing to do
    e.stagedUnloadConnector();
    EXPECT_FALSE(e.connectorResident);
    EXPECT_EQ(e.connector.size(), 0u);
    ASSERT_TRUE(e.stagedEnsureConnector());
    ASSERT_TRUE(e.stagedEnsureConnector());
    ASSERT_TRUE(e.stagedEnsureTransformer());
    ASSERT_TRUE(e.stagedEnsureTransformer());
    gen::logStagedPeak("request");
    const std::string log = capture.finish();
    EXPECT_EQ(occurrences(log, "[video][staged] transformer released for the encode phase"), 1u);
    EXPECT_EQ(occurrences(log, "[video][staged] connector released for the denoise phase"), 1u);
    EXPECT_EQ(occurrences(log, "[video][staged] connector reloaded"), 1u);
    EXPECT_EQ(occurrences(log, "[video][staged] transformer reloaded (distilled)"), 1u);
    // The capture started after the initial load, so the two are one connector and one transformer
    // reload.
    EXPECT_EQ(occurrences(log, "[ltx] loaded"), 2u);
    // The peak depends on the machine and on earlier tests, so only its form with two decimals is
    // checked.
    EXPECT_THAT(log, ::testing::ContainsRegex(R"(\[video\]\[staged\] request peak: [0-9]+\.[0-9][0-9] GB)"));
    EXPECT_TRUE(e.transformerResident && e.connectorResident);
}

// The pack's file rewritten with `name` replaced by `value` (or dropped when value is empty).
void rewrite(const std::filesystem::path& file, const std::string& name, const std::optional<mx::array>& value) {
    auto map = weight_map::loadFile(file.string());
    ASSERT_TRUE(map);
    std::vector<std::pair<std::string, mx::array>> tensors;
    for (const auto& [key, array] : map->map)
        if (key != name) tensors.emplace_back(key, array);
    if (value) tensors.emplace_back(name, *value);
    // The arrays come from the very file that is being replaced. Writing under another name and
    // renaming afterwards leaves the original in place until the new content is complete.
    ASSERT_TRUE(mx::save_safetensors(file.string() + ".new", tensors));
    std::filesystem::rename(file.string() + ".new", file);
}

TEST(LtxEngineLoad, NetworksThatDoNotFitTheirTensorsAreFoundAtLoad) {
    {
        Pack pack;
        const std::string kernel = "vae_decoder.up_blocks.2.res_blocks.0.conv1.conv.weight";
        // The video decoder is a required part, so a kernel that does not fit refuses the whole
        // load. The message has to name the tensor and the shape that was found.
        rewrite(pack.pack() / "vae_decoder.safetensors", kernel, mx::zeros({32, 3, 3, 3, 16}));
        Loaded loaded = load(pack);
        ASSERT_FALSE(loaded.engine);
        EXPECT_EQ(loaded.engine.error().name, "WeightShapeMismatch");
        EXPECT_THAT(loaded.engine.error().detail, HasSubstr(kernel + " has shape [32, 3, 3, 3, 16]"));
    }
    {
        Pack pack;
        // The vocoder and the video encoder are optional: each lacks one tensor here, and the
        // engine still loads with just that feature switched off. Finding the gap at load keeps it
        // from surfacing in the middle of a request.
        rewrite(pack.pack() / "vocoder.safetensors", "vocoder.resblocks.17.acts2.2.act.beta", std::nullopt);
        rewrite(pack.pack() / "vae_encoder.safetensors", "vae_encoder.conv_out.conv.weight", std::nullopt);
        Loaded loaded = load(pack);
        ASSERT_TRUE(loaded.engine) << loaded.engine.error().text();
        EXPECT_FALSE((*loaded.engine)->audio);
        EXPECT_FALSE((*loaded.engine)->vaeEncoder);
        EXPECT_THAT(loaded.log, HasSubstr("[video] audio VAE refused (error.MissingAudioWeight: "
                                          "vocoder.resblocks.17.acts2.2.act.beta) — video will be silent"));
        EXPECT_THAT(loaded.log, HasSubstr("[video] vae_encoder refused (error.MissingVaeWeight: "
                                          "vae_encoder.conv_out.conv.weight) — image-to-video disabled"));
        // Changing the file after the load still has an effect, because the upsamplers are read
        // only when first ensured.
        rewrite(pack.pack() / "temporal_upscaler_x2_v1_0.safetensors", "temporal_upscaler_x2_v1_0.final_conv.bias",
                std::nullopt);
        auto refused = (*loaded.engine)->ensureTemporalUpsampler();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().name, "MissingUpsamplerWeight");
        EXPECT_FALSE((*loaded.engine)->temporalUpsampler);
        // The spatial upsampler has a file and a slot of its own, so the refused temporal one must
        // not affect it.
        EXPECT_TRUE((*loaded.engine)->ensureUpsampler());
    }
}

TEST(LtxEngineSlots, TheUpsamplerLoadsOnFirstUseAndItsAbsenceIsNotRemembered) {
    fixtures::LtxPackSpec without;
    without.spatialUpsampler = without.temporalUpsampler = false;
    Pack pack(without);
    Loaded loaded = load(pack);
    ASSERT_TRUE(loaded.engine);
    gen::LtxVideoEngine& e = **loaded.engine;
    // Asked twice, because a remembered failure or a half-filled slot would show only on the
    // second call.
    for (int i = 0; i < 2; ++i) {
        auto missing = e.ensureUpsampler();
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().name, "MissingUpsampler");
    }
    EXPECT_EQ(e.ensureTemporalUpsampler().error().name, "MissingUpsampler");
    fixtures::writeLtxPack(pack.dir / "full", "", {});
    // The file appears while the engine is running, and the next ensure has to find it without a
    // new load of the pack.
    std::filesystem::copy(pack.dir / "full/spatial_upscaler_x2_v1_1.safetensors", pack.pack() / "spatial_upscaler_x2_v1_1.safetensors");
    fixtures::OutputCapture capture(2);
    auto first = e.ensureUpsampler();
    auto second = e.ensureUpsampler();
    const std::string log = capture.finish();
    ASSERT_TRUE(first && second);
    // Equal pointers mean that the second call returned the resident weights, in line with the
    // single log message checked below.
    EXPECT_EQ(*first, *second);
    EXPECT_EQ((*first)->size(), 24u);
    EXPECT_EQ(occurrences(log, "[video] latent upsampler ready (24 tensors)"), 1u);
}

TEST(LtxEngineLoras, AdaptersAttachThroughEitherFeedForwardNameAndAreCached) {
    Pack pack;
    Loaded loaded = load(pack);
    ASSERT_TRUE(loaded.engine);
    gen::LtxVideoEngine& e = **loaded.engine;
    const std::string q = (pack.dir / "q.safetensors").string(), ff = (pack.dir / "ff.safetensors").string();
    const std::string other = (pack.dir / "other.safetensors").string();
    fixtures::writeLtxLora(q, fixtures::kLtxQueryModule);
    fixtures::writeLtxLora(ff, "transformer_blocks.0.ff.net.0.proj", 64, 256);  // the weight is named ".proj_in"
    // The tiny transformer has two blocks, so block 9 does not exist and this adapter can match
    // nothing.
    fixtures::writeLtxLora(other, "transformer_blocks.9.attn2.to_k");

    auto matched = e.setLoras(std::vector<std::string>{q, ff}, std::vector<float>{1.0f, 0.5f});
    ASSERT_TRUE(matched) << matched.error().text();
    EXPECT_EQ(*matched, 2u);
    // The transformer only points to the stack inside the engine, so the pointer has to be set and
    // cleared along with the set.
    EXPECT_EQ(e.transformer.loras, &e.loraStack);

    // Nine are refused and the set in place stays.
    std::vector<std::string> nine(9, q);
    auto refused = e.setLoras(nine, std::vector<float>(9, 1.0f));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "TooManyLoras");
    EXPECT_TRUE(e.hasLoras);
    EXPECT_EQ(e.loraStack.count, 2);

    // The same paths and scales read nothing, even with the files gone.
    std::filesystem::rename(q, q + ".kept");
    auto cached = e.setLoras(std::vector<std::string>{q, ff}, std::vector<float>{1.0f, 0.5f});
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, 2u);
    // A changed scale or order reads the files again.
    for (const auto& [paths, scales] : {std::pair{std::vector<std::string>{q, ff}, std::vector<float>{1.0f, 0.25f}},
                                        std::pair{std::vector<std::string>{ff, q}, std::vector<float>{0.5f, 1.0f}}}) {
        auto reloaded = e.setLoras(paths, scales);
        ASSERT_FALSE(reloaded);
        EXPECT_EQ(reloaded.error().name, "BadLoraPath");
        // Unlike the refusal of nine adapters, a failed read leaves no set behind: the flag is
        // cleared and the transformer no longer points to the stack.
        EXPECT_FALSE(e.hasLoras);
        EXPECT_EQ(e.transformer.loras, nullptr);
    }
    std::filesystem::rename(q + ".kept", q);

    // Eight are accepted, and a reloaded transformer is bound again.
    auto eight = e.setLoras(std::vector<std::string>(8, q), std::vector<float>(8, 1.0f));
    ASSERT_TRUE(eight);
    EXPECT_EQ(*eight, 8u);
    e.stagedUnloadTransformer();
    // Unloading drops the pointer with the transformer but keeps the stack, so the reload can bind
    // it again without another setLoras call.
    EXPECT_EQ(e.transformer.loras, nullptr);
    ASSERT_TRUE(e.stagedEnsureTransformer());
    EXPECT_EQ(e.transformer.loras, &e.loraStack);

    // A readable adapter that matches no module is an error, not a set of zero, and it also
    // removes the set that was in place.
    auto none = e.setLoras(std::vector<std::string>{other}, std::vector<float>{1.0f});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().name, "LoraNoMatch");
    EXPECT_FALSE(e.hasLoras);
    // Puts a set in place first, so that the clearing below has something to remove.
    ASSERT_TRUE(e.setLoras(std::vector<std::string>{q}, std::vector<float>{1.0f}));
    // Empty lists are a request to clear, so they succeed with 0 matches where an adapter without
    // a match fails.
    auto cleared = e.setLoras({}, {});
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, 0u);
    EXPECT_FALSE(e.hasLoras);
    EXPECT_EQ(e.loraStack.count, 0);
}

}  // namespace ltx_engine_test
