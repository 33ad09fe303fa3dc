// The Riro-Zadu engine's load on the tiny pack: the configuration values
// each file gives (and the defaults of what it lacks), the ready line, the
// edit folder that adds the latent encoder and the vision tower, and the
// sizes the networks take from the pack's files (and a pack whose files
// and tensors disagree refused), and the loads that fail leaving nothing behind.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "diffusion/riro_zadu_engine.h"
#include "diffusion/riro_zadu_vae.h"
#include "models/model.h"
#include "mx/memory.h"
#include "riro_zadu_support.h"
#include "support.h"

namespace riro_zadu_engine_test {

using diffusion_test::LogCapture;
using riro_zadu::PackConfig;
using riro_zadu_test::RiroPack;

// Counts occurrences that do not overlap: the search resumes after the whole match, so "aa" is
// found once in "aaa". The part must not be empty, because its length is what moves the search
// forward.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

void writeConfig(const RiroPack& pack, const std::string& file, const std::string& text) {
    fixtures::writeFile(pack.folder / file, text);
}

// A failed read is recorded and replaced by the default configuration, so the value checks that
// follow still have something to compare.
PackConfig configOf(const RiroPack& pack) {
    auto config = riro_zadu::readPackConfig(pack.path());
    EXPECT_TRUE(config) << config.error().name << " " << config.error().detail;
    return config.value_or(PackConfig{});
}

TEST(RiroZaduEngine, EachConfigurationValueFallsBackToItsDefault) {
    RiroPack pack;
    // The case lambdas capture this by reference, so it has to live as long as the case table.
    const PackConfig defaults;
    // The pack's files declare its networks' sizes.
    const PackConfig written = configOf(pack);
    // These come from the files the pack wrote; the cases below show 36 text layers where the file
    // gives no usable number.
    EXPECT_EQ(written.depth, 1u);
    EXPECT_EQ(written.textLayers, 3u);
    EXPECT_EQ(written.mropeSection, defaults.mropeSection);
    EXPECT_EQ(written.maxPixels, 16777216u);

    struct Case {
        const char* name;
        const char* file;
        const char* text;
        // Runs on the configuration read back after text has replaced the file.
        std::function<void(const PackConfig&)> check;
    };
    const Case cases[] = {
        {"a transformer configuration that is an array", "transformer/config.json", R"([{"depth": 40}])",
         [&](const PackConfig& c) {
             // The depth of 40 sits inside an array, not at the top level, so it is not picked up.
             EXPECT_EQ(c.depth, defaults.depth);
             EXPECT_EQ(c.hiddenSize, defaults.hiddenSize);
             EXPECT_EQ(c.axesDim, defaults.axesDim);
             EXPECT_EQ(c.theta, defaults.theta);
         }},
        {"negative and fractional numbers", "transformer/config.json",
         R"({"num_heads": -3, "depth": 23.9, "hidden_size": -2.5, "max_sequence_length": 1e12, "theta": -5,
             "mlp_ratio": "4", "in_channels": 4294967396})",
         [&](const PackConfig& c) {
             // A negative integer counts as no value at all, so the default of 24 stands.
             EXPECT_EQ(c.numHeads, 24u);
             EXPECT_EQ(c.depth, 23u);
             // A negative fraction is a value: −2.5 is truncated and then held at the lower end of
             // the unsigned range, which gives 0 and not the default.
             EXPECT_EQ(c.hiddenSize, 0u);
             // 1e12 parses as a floating-point number, so it is held at the largest u32. The
             // integer given for in_channels wraps instead: 4294967396 − 4294967296 = 100.
             EXPECT_EQ(c.maxSequenceLength, 4294967295u);
             // theta is a float field, so its sign is kept.
             EXPECT_EQ(c.theta, -5.0f);
             EXPECT_EQ(c.mlpRatio, 4.0f);
             EXPECT_EQ(c.inChannels, 100u);  // the low 32 bits
         }},
        {"a text_config that is a number", "text_encoder/config.json",
         R"({"text_config": 5, "num_hidden_layers": 7, "vision_config": {"depth": 3}})",
         [&](const PackConfig& c) {
             // A text_config that is present but unusable does not send the reader to the top
             // level: the 7 there is ignored and the default of 36 applies. The vision section is
             // read on its own and still gives 3.
             EXPECT_EQ(c.textLayers, 36u);
             EXPECT_EQ(c.ropeTheta, defaults.ropeTheta);
             EXPECT_EQ(c.visionDepth, 3u);
         }},
        {"no text_config: the top level's keys", "text_encoder/config.json",
         R"({"num_hidden_layers": 7, "rope_theta": 100, "rope_scaling": {"mrope_section": [1, 2, 3]},
             "vision_config": [1], "image_token_id": 9})",
         [&](const PackConfig& c) {
             // With no text_config key at all, the top level stands in for it, including the
             // nested rope_scaling.
             EXPECT_EQ(c.textLayers, 7u);
             EXPECT_EQ(c.ropeTheta, 100.0f);
             EXPECT_EQ(c.mropeSection, (riro_zadu::U32x3{1, 2, 3}));
             EXPECT_EQ(c.visionDepth, 24u);
             EXPECT_EQ(c.imageTokenId, 9u);
         }},
        {"a preprocessor configuration that does not parse", "text_encoder/preprocessor_config.json", "{",
         [&](const PackConfig& c) {
             // A file that does not parse counts as one without values; the read itself still
             // succeeds.
             EXPECT_EQ(c.minPixels, 65536u);
             EXPECT_EQ(c.maxPixels, 16777216u);
         }},
        {"a preprocessor configuration of its own", "text_encoder/preprocessor_config.json",
         R"({"min_pixels": 1024, "max_pixels": 4096})",
         [&](const PackConfig& c) {
             EXPECT_EQ(c.minPixels, 1024u);
             EXPECT_EQ(c.maxPixels, 4096u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The original text is put back after the check, so each case changes exactly one file of
        // an otherwise intact pack.
        const std::string original = fixtures::readFile(pack.folder / c.file);
        writeConfig(pack, c.file, c.text);
        c.check(configOf(pack));
        writeConfig(pack, c.file, original);
    }
    // A negative integer takes the default; a fraction is truncated toward zero into the u32 range.
    for (const auto& [heads, expected] : {std::pair{"-3", 24u}, {"23.9", 23u}, {"-2.5", 0u}}) {
        writeConfig(pack, "transformer/config.json", std::string(R"({"num_heads": )") + heads + "}");
        EXPECT_EQ(configOf(pack).numHeads, expected) << heads;
    }

    // This file may be missing altogether, unlike vae/config.json, whose absence fails the load in
    // a later test.
    std::filesystem::remove(pack.folder / "text_encoder/preprocessor_config.json");
    EXPECT_EQ(configOf(pack).minPixels, 65536u);
    EXPECT_EQ(configOf(pack).maxPixels, 16777216u);
}

TEST(RiroZaduEngine, EditFoldersAreNamedSoInAnyLetterCase) {
    EXPECT_TRUE(riro_zadu::isEditFolder("/models/tiny-RIRO-zadu-EDIT"));
    // The name may belong to a parent folder and may have more text after it.
    EXPECT_TRUE(riro_zadu::isEditFolder("/models/org/RiroZadu-Edit-2/weights"));
    EXPECT_FALSE(riro_zadu::isEditFolder("/models/Riro-Zadu"));
    // The underscored spelling does not count as an edit folder.
    EXPECT_FALSE(riro_zadu::isEditFolder("/models/riro_zadu_edit"));
}

TEST(RiroZaduEngine, AnEditFolderLoadsTheEncoderAndTowerFromSecondReads) {
    RiroPack plain(fixtures::RiroZaduPackSpec{}, false);
    RiroPack edit(fixtures::RiroZaduPackSpec{}, true);
    // The edit mode follows from the folder's name, so the directory is renamed to a mixed-case
    // edit name and the folder member is moved along with it.
    std::filesystem::rename(edit.folder, edit.dir / "tiny-RIRO-zadu-EDIT");
    edit.folder = edit.dir / "tiny-RIRO-zadu-EDIT";
    for (const RiroPack* pack : {&plain, &edit}) {
        const bool isEdit = pack == &edit;
        SCOPED_TRACE(isEdit ? "edit" : "text-to-image");
        LogCapture log;
        auto backend = riro_zadu::RiroZaduBackend::load(pack->path());
        ASSERT_TRUE(backend) << backend.error().name << " " << backend.error().detail;
        const std::string lines = log.standardError();
        const std::string mode = isEdit ? "EDIT (multi-reference in-context editor)"
                                        : "text-to-image only \u2014 editing needs the Riro-Zadu-Edit checkpoint";
        EXPECT_NE(lines.find("[image] RiroZadu ready (DiT 1\u00d7128 heads 1; VAE 128ch /16; TE Qwen3-VL 3L; " +
                             mode + ")\n"),
                  std::string::npos)
            << lines;
        // text_encoder/ holds model.safetensors; transformer/ and vae/ each a diffusion_pytorch_model.safetensors.
        EXPECT_EQ(count(lines, "Loading model.safetensors..."), isEdit ? 2u : 1u);
        // The transformer and the vae account for one read each; the edit folder's latent encoder
        // adds a second read of the vae file, which makes three.
        EXPECT_EQ(count(lines, "Loading diffusion_pytorch_model.safetensors..."), isEdit ? 3u : 2u);
        const riro_zadu::Engine& engine = (*backend)->engine();
        EXPECT_EQ(engine.encoder.has_value(), isEdit);
        EXPECT_EQ(engine.tower.has_value(), isEdit);
        EXPECT_EQ((*backend)->editReady(), isEdit);
        // Variations are not offered in either mode.
        EXPECT_FALSE((*backend)->variationReady());
    }
}

TEST(RiroZaduEngine, TheNetworksTakeTheSizesThePackDeclares) {
    // The sizes differ from those of the plain tiny pack, for example two transformer blocks
    // against one and two text layers against three. A size fixed in the loader instead of read
    // from the pack would show up here.
    const fixtures::RiroZaduPackSpec spec{.textHidden = 96, .textLayers = 2, .textHeads = 3, .textKvHeads = 3,
                                          .visionDepth = 3, .visionHidden = 64, .visionIntermediate = 96,
                                          .ditHeads = 2, .ditBlocks = 2, .ditFeedForward = 384,
                                          .vae = {.dicoWidth = 48, .dicoBlocks = 3, .headWidth = 32}};
    RiroPack pack(spec, true);
    // Two routes to the same record: g is derived from the JSON files, want from the specification
    // that produced them.
    const riro_zadu::Geometry g = riro_zadu::packGeometry(configOf(pack));
    const riro_zadu::Geometry want = pack.geometry();
    EXPECT_EQ(g.textEncoder.layers, want.textEncoder.layers);
    EXPECT_EQ(g.textEncoder.hidden, want.textEncoder.hidden);
    EXPECT_EQ(g.textEncoder.heads, want.textEncoder.heads);
    EXPECT_EQ(g.textEncoder.kvHeads, want.textEncoder.kvHeads);
    EXPECT_EQ(g.textEncoder.headDim, want.textEncoder.headDim);
    EXPECT_EQ(g.textEncoder.intermediate, want.textEncoder.intermediate);
    EXPECT_EQ(g.dit.hidden, want.dit.hidden);
    EXPECT_EQ(g.dit.heads, want.dit.heads);
    EXPECT_EQ(g.dit.blocks, want.dit.blocks);
    EXPECT_EQ(g.dit.feedForward, want.dit.feedForward);
    EXPECT_EQ(g.dit.textWidth, want.dit.textWidth);
    EXPECT_EQ(g.vision.depth, want.vision.depth);
    EXPECT_EQ(g.vision.deepStackTaps, want.vision.deepStackTaps);
    EXPECT_EQ(g.vision.hidden, want.vision.hidden);
    EXPECT_EQ(g.vision.heads, want.vision.heads);
    EXPECT_EQ(g.vision.intermediate, want.vision.intermediate);
    EXPECT_EQ(g.vision.outHidden, want.vision.outHidden);

    auto vae = model::loadWeightsOpt(pack.path() + "/vae", false);
    ASSERT_TRUE(vae) << vae.error().name;
    // The codec's sizes are taken from the tensors of the weight map, not from a configuration
    // file.
    const riro_zadu::VaeGeometry codec = riro_zadu::vaeGeometry(*vae);
    EXPECT_EQ(codec.dicoBlocks, 3);
    EXPECT_EQ(codec.dicoWidth, 48);
    EXPECT_EQ(codec.headWidth, 32);

    auto backend = riro_zadu::RiroZaduBackend::load(pack.path());
    ASSERT_TRUE(backend) << backend.error().name << " " << backend.error().detail;
    // Reading the sizes is not enough; the network that was built must hold both blocks.
    EXPECT_EQ((*backend)->engine().dit.blocks.size(), 2u);
    EXPECT_TRUE((*backend)->editReady());
}

TEST(RiroZaduEngine, AConfigurationTheTensorsDisagreeWithIsRefusedNamingTheTensor) {
    struct Case {
        const char* file;
        nlohmann::json change;  // merged into the file
        const char* error;
        const char* detail;  // a part of the error's detail or log
    };
    // The pack holds one transformer block and three text layers, so the first absent ones are
    // numbers 1 and 3. The hidden size and head count change together, 256 over 2, to keep 128 per
    // head; that way the load gets as far as comparing shapes and is not refused for its geometry.
    const Case cases[] = {
        {"transformer/config.json", {{"depth", 2}}, "MissingRiroZaduWeight", "transformer_blocks.1."},
        // A count no pack holds is refused at its first missing block, nothing made for the rest.
        {"transformer/config.json", {{"depth", 4000000000u}}, "MissingRiroZaduWeight", "transformer_blocks.1."},
        {"text_encoder/config.json", {{"text_config", {{"num_hidden_layers", 4000000000u}}}}, "MissingRiroZaduWeight",
         "model.language_model.layers.3."},
        {"transformer/config.json", {{"hidden_size", 256}, {"num_heads", 2}}, "WeightShapeMismatch",
         "tensor img_in.weight has shape [128, 128]; the layer takes [256, 128]"},
        {"text_encoder/config.json", {{"text_config", {{"intermediate_size", 64}}}}, "WeightShapeMismatch",
         "tensor model.language_model.layers.0.mlp.gate_proj.weight has shape [128, 64]; the layer takes [64, 64]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change.dump());
        RiroPack pack;
        nlohmann::json doc = nlohmann::json::parse(fixtures::readFile(pack.folder / c.file));
        // merge_patch descends into objects and replaces only the keys it names, so the other
        // entries of text_config survive a change to one of them.
        doc.merge_patch(c.change);
        writeConfig(pack, c.file, doc.dump());
        LogCapture log;
        auto backend = riro_zadu::RiroZaduBackend::load(pack.path());
        ASSERT_FALSE(backend);
        EXPECT_EQ(backend.error().name, c.error);
        // The detail and the log are searched together for a part of the tensor's name, which
        // leaves open which tensor of the missing block is reached first.
        EXPECT_NE((backend.error().detail + log.standardError()).find(c.detail), std::string::npos)
            << backend.error().detail << "\n" << log.standardError();
    }
}

TEST(RiroZaduEngine, AFailedLoadLeavesNothingResident) {
    // The baseline is taken before the first pack exists; the last line of the test compares
    // against it.
    const std::size_t before = mx::get_active_memory();
    {
        RiroPack pack;
        std::filesystem::remove(pack.folder / "vae/config.json");
        // The scope around this load ends before memory is measured, so the failed result itself
        // is gone by then.
        auto backend = riro_zadu::RiroZaduBackend::load(pack.path());
        ASSERT_FALSE(backend);
        EXPECT_EQ(backend.error().name, "FileNotFound");
    }
    // Missing tensors late in each part's construction, once the parts before are built.
    for (const char* missing : {"norm_out.linear.weight", "pipeline.blocks.1.conv1.weight",
                                "pipeline.final_layer.linear.bias", "student.dconv_encoder.proj_out.weight",
                                "model.visual.merger.norm.bias"}) {
        SCOPED_TRACE(missing);
        // The pack is an edit pack, because the last two names belong to the latent encoder and
        // the vision tower, which a text-to-image load would not build.
        RiroPack pack({.omitted = {missing}}, true);
        LogCapture log;
        auto backend = riro_zadu::RiroZaduBackend::load(pack.path());
        ASSERT_FALSE(backend);
        EXPECT_EQ(backend.error().name, "MissingRiroZaduWeight");
        EXPECT_NE(log.standardError().find(std::string("[rirozadu] MISSING VAE WEIGHT: ") + missing + "\n"),
                  std::string::npos);
        // The ready line may appear only after a complete load.
        EXPECT_EQ(log.standardError().find("RiroZadu ready"), std::string::npos);
    }
    // Active memory counts buffers still held by arrays and leaves out those MLX keeps in its
    // cache for reuse. The comparison is exact, so a single array kept alive by a failed load is
    // enough to fail it.
    EXPECT_EQ(mx::get_active_memory(), before);
}

}  // namespace riro_zadu_engine_test
