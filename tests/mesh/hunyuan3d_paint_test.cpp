// Loading the paint engine from the tiny paint folder: the model-type and
// folder checks, the configuration table's integer and float rules, the
// sizes read from config.json or else the tensors and the sizes refused, a
// tensor of another shape in each file, the missing-weight reports of both
// tags, a missing dual UNet, the quantized variant and the ready lines.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "mesh/hunyuan3d_paint.h"
#include "mesh/hunyuan3d_paint_layout.h"
#include "fixtures/safetensors_writer.h"
#include "support.h"

namespace hunyuan3d_paint_test {

using nlohmann::json;

// The tests go through this helper to load from a pack's path; the pack must still be alive at
// that moment, because its folder holds the files.
base::Result<std::unique_ptr<hunyuan3d_paint::PaintEngine>> load(const mesh_test::PaintPack& pack) {
    return hunyuan3d_paint::PaintEngine::load(pack.path());
}

TEST(PaintLoad, LoadsTheFolderAndLogsEachStage) {
    const mesh_test::PaintPack pack;
    // The capture takes descriptor 2, standard error, and has to start before the load, since the
    // lines are written while the engine is being built.
    fixtures::OutputCapture log(2);
    auto engine = load(pack);
    const std::string text = log.finish();
    ASSERT_TRUE(engine) << engine.error().text();
    // Each line is looked up on its own, so their order is not checked. The tensor counts belong
    // to the tiny folder and change whenever a tensor is added to or removed from its files.
    for (const char* line : {"[hy3d-paint] loaded 240 tensors from vae.safetensors\n",
                             "[hy3d-paint] SD2.x VAE ready (scaling_factor 0.18215)\n",
                             "[hy3d-paint] DINOv2-giant conditioner ready (2 layers)\n",
                             "[hy3d] loaded 684 tensors from unet_dual.safetensors\n",
                             "[hy3d-paint] paint engine ready (VAE + DINO-giant + 2.5D UNet)\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    const hunyuan3d_paint::PaintEngine& e = **engine;
    EXPECT_EQ(e.config.numContextTokens, 2u);
    EXPECT_EQ(e.conditioner.crossAttentionDim, 32u);
    // The precisions are mixed: the conditioner's norm is held in 32-bit floats while the
    // autoencoder's convolutions are held in 16-bit ones.
    EXPECT_EQ(e.conditioner.normWeight.dtype(), mx::float32);
    EXPECT_EQ(e.vae.encoderIn.weight.dtype(), mx::float16);
    // The learned text has 77 tokens, each as wide as the cross-attention, which is 32 in this
    // folder.
    EXPECT_EQ(e.unet->textRef.shape(), (mx::Shape{77, 32}));
    // A residual block needs a shortcut projection only when its input and output widths differ.
    // All the autoencoder's widths are 32 here, so the optional is empty.
    EXPECT_FALSE(e.vae.encoderResnets[0].shortcutWeight);
    EXPECT_EQ(e.sides().texture, 128u);
    EXPECT_EQ(e.sides().view, 64u);
}

TEST(PaintLoad, TheModelTypeMustBeAStringBeginningWithHunyuan3d) {
    const mesh_test::PaintPack pack;
    // The prefix is compared with case, so a capital H fails, and any ending after the prefix
    // passes. A number or null is refused with the same error and does not throw.
    const std::pair<json, bool> cases[] = {{"hunyuan3d", true},    {"hunyuan3d-paint-v2", true}, {"Hunyuan3D", false},
                                           {"hunyuan", false},     {7, false},                   {nullptr, false}};
    for (const auto& [type, passes] : cases) {
        // The configuration is built anew for each case, so model_type is the one member that
        // differs from a folder that loads.
        json config = json::parse(fixtures::hunyuan3dPaintConfigJson(pack.spec));
        config["model_type"] = type;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the load reads it.
        std::ofstream(pack.dir.path() / "config.json") << config.dump();
        auto engine = load(pack);
        EXPECT_EQ(engine.has_value(), passes) << type.dump();
        // The error is read only when there is one; a load that wrongly succeeded has already been
        // reported by the line above.
        if (!passes && !engine) {
            EXPECT_EQ(engine.error().name, "BadPaintConfig") << type.dump();
        }
    }
    // This is valid JSON whose root is not an object, so it counts as a bad configuration. The
    // truncated text below does not parse at all and keeps the parser's own error name.
    std::ofstream(pack.dir.path() / "config.json") << "[1, 2]";
    EXPECT_EQ(load(pack).error().name, "BadPaintConfig");
    std::ofstream(pack.dir.path() / "config.json") << "{\"model_type\":";
    EXPECT_EQ(load(pack).error().name, "SyntaxError");
}

TEST(PaintLoad, ARelativeOrMissingFolderFailsBeforeAnyWeightOpens) {
    // All three are relative, the empty string included, and are refused whether or not such a
    // folder exists.
    for (const std::string folder : {"", "relative/paint", "paint"}) {
        fixtures::OutputCapture log(2);
        auto engine = hunyuan3d_paint::PaintEngine::load(folder);
        const std::string text = log.finish();
        ASSERT_FALSE(engine);
        EXPECT_EQ(engine.error().name, "BadPaintConfig") << folder;
        // Loading a weight file logs a line with the word "loaded", so its absence shows that the
        // check came first.
        EXPECT_EQ(text.find("loaded"), std::string::npos) << text;
    }
    // An absolute path passes that check and fails later with another name, so a caller can tell a
    // malformed path from a missing folder.
    EXPECT_EQ(hunyuan3d_paint::PaintEngine::load("/nowhere/at/all").error().name, "FileNotFound");
}

TEST(PaintLoad, IntegersAreJsonIntegersAndTheScalingFactorAlsoTakesOne) {
    // One document holds several wrong kinds of value at once. None of them makes the reader fail:
    // it returns a plain configuration and not a result, so each bad member has to resolve to some
    // number.
    const json root = json::parse(R"({"model_type":"hunyuan3d","vae":{"scaling_factor":1},
        "dino":{"num_layers":40.0,"num_heads":"12","hidden_size":4294967297},"image_proj":7})");
    const hunyuan3d_paint::PaintConfig c = hunyuan3d_paint::readPaintConfig(root);
    EXPECT_EQ(c.scalingFactor, 1.0f);
    EXPECT_EQ(c.dinoLayers, 40u);
    // The string "12" is not converted; the default 24 stands.
    EXPECT_EQ(c.dinoHeads, 24u);
    // 4294967297 is 2^32 + 1, which is still a JSON integer, so it is narrowed to 1 and not
    // replaced by the default.
    EXPECT_EQ(c.dinoHidden, 1u) << "the low 32 bits";
    EXPECT_EQ(c.numContextTokens, 4u) << "a member that is not an object gives its defaults";
    // Another model type passes here because this function does not look at it; that check belongs
    // to loading the folder. The absent sections give the defaults below.
    const hunyuan3d_paint::PaintConfig bare = hunyuan3d_paint::readPaintConfig(json::parse(R"({"model_type":"x"})"));
    EXPECT_EQ(bare.scalingFactor, 0.18215f);
    EXPECT_EQ(bare.dinoIntermediate, 4096u);
    EXPECT_EQ(bare.crossAttentionDim, 1024u);
    EXPECT_EQ(hunyuan3d_paint::readPaintConfig(json::parse(R"({"vae":{"scaling_factor":0.5}})")).scalingFactor, 0.5f);
}

// The folder's config.json with `change` applied.
void rewriteConfig(const mesh_test::PaintPack& pack, const json& change) {
    // Starting from the pack's own configuration each time keeps one case's change from leaking
    // into the next.
    json config = json::parse(fixtures::hunyuan3dPaintConfigJson(pack.spec));
    // A merge patch merges objects member by member, replaces an array as a whole and deletes a
    // member whose new value is null. The cases below use null to take a setting away.
    config.merge_patch(change);
    std::ofstream(pack.dir.path() / "config.json") << config.dump();
}

TEST(PaintLoad, TheSizesComeFromTheConfigurationElseTheTensorsElseTheReleasedModel) {
    using Widths = std::array<std::uint32_t, 4>;
    // The change is a merge patch for the configuration; the other fields are the geometry
    // expected once it is applied.
    struct Case {
        const char* change;
        std::uint32_t latent, texture;
        Widths widths;
        std::uint32_t mid;
    };
    const Case cases[] = {
        {"{}", 8, 128, {64, 64, 128, 128}, 128},
        {R"({"unet":null,"texture_size":null})", 64, 2048, {64, 64, 128, 128}, 128},
        {R"({"unet":{"block_out_channels":[64,64,128,128]}})", 8, 128, {64, 64, 128, 128}, 128},
    };
    // One pack serves all the cases: only config.json is rewritten, so the tensors stay the same
    // and any difference in the geometry comes from the configuration.
    const mesh_test::PaintPack pack;
    for (const Case& c : cases) {
        rewriteConfig(pack, json::parse(c.change));
        auto folder = hunyuan3d_paint::openPaintFolder(pack.path());
        ASSERT_TRUE(folder) << c.change << ": " << folder.error().text();
        // In the second case the unet section and the texture size are gone. The widths can still
        // be read from tensor shapes and stay the same, but no weight shape tells the latent or
        // texture side, so those two fall back to 64 and 2048.
        const hunyuan3d_paint::PaintGeometry& g = folder->geometry;
        EXPECT_EQ(g.latentSide, c.latent) << c.change;
        EXPECT_EQ(g.textureSide, c.texture) << c.change;
        EXPECT_EQ(g.widths, c.widths) << c.change;
        EXPECT_EQ(g.midWidth, c.mid) << c.change;
        // No patch touches what these last three checks depend on, so they hold the same values in
        // each case.
        EXPECT_EQ(g.contextWidth, 32u) << c.change;
        EXPECT_EQ(g.vaeWidths, (Widths{32, 32, 32, 32})) << c.change;
        EXPECT_EQ(folder->config.crossAttentionDim, 32u) << c.change;
    }
}

// The last three cases have acceptable sizes that contradict the stored tensors. A projection to 2
// context tokens of width 64 needs 2 · 64 = 128 rows where the file has 64. The conditioner's w_in
// is twice the intermediate size, so 32 asks for 64 rows where the file has 128. Level 1 at width
// 128 asks for 128 output channels where the file has 64.
TEST(PaintLoad, SizesItCannotTakeOrTensorsThatDisagreeAreRefusedNamingThem) {
    // The value 4294967304 is 2^32 + 8: its low 32 bits are 8, a perfectly good latent side, so
    // the range has to be checked before any narrowing. The same goes for −8. Multiples matter as
    // well as limits: 96 is no multiple of 64, and 48 is no multiple of 32.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"unet":{"sample_size":12}})", "BadPaintConfig: the latent side 12 is not a multiple of 8 up to 256"},
        {R"({"unet":{"sample_size":4294967304}})", "BadPaintConfig: unet.sample_size is 4294967304, not a size"},
        {R"({"unet":{"sample_size":-8}})", "BadPaintConfig: unet.sample_size is -8, not a size"},
        {R"({"texture_size":0})", "BadPaintConfig: the texture side 0 is not in 1 to 16384"},
        {R"({"unet":{"block_out_channels":[64,64,128]}})", "BadPaintConfig: unet.block_out_channels is not four widths"},
        {R"({"unet":{"block_out_channels":[64,96,128,128]}})",
         "BadPaintConfig: the UNet's level 1 width 96 is not a multiple of 64 up to 16384"},
        {R"({"vae":{"block_out_channels":[32,32,48,32]}})",
         "BadPaintConfig: the autoencoder's level 2 width 48 is not a multiple of 32 up to 16384"},
        {R"({"vae":{"block_out_channels":[32,32,32,"64"]}})",
         "BadPaintConfig: vae.block_out_channels[3] is \"64\", not a size"},
        {R"({"unet":{"block_out_channels":[64,128,128,128]}})",
         "WeightShapeMismatch: tensor down_blocks.1.resnets.0.conv1.weight has shape [64, 3, 3, 64]; the layer takes "
         "[128, 3, 3, 64]"},
        {R"({"image_proj":{"cross_attention_dim":64}})",
         "WeightShapeMismatch: tensor image_proj_model_dino.proj.weight has shape [64, 32]; the layer takes [128, 32]"},
        {R"({"dino":{"intermediate_size":32}})",
         "WeightShapeMismatch: tensor layers.0.mlp.w_in.weight has shape [128, 32]; the layer takes [64, 32]"},
    };
    const mesh_test::PaintPack pack;
    for (const auto& [change, error] : cases) {
        rewriteConfig(pack, json::parse(change));
        auto folder = hunyuan3d_paint::openPaintFolder(pack.path());
        ASSERT_FALSE(folder) << change;
        // The whole text is compared, name and detail, so rewording a message or changing which
        // check runs first breaks a case here.
        EXPECT_EQ(folder.error().text(), error) << change;
    }
}

TEST(PaintLoad, ATensorOfAnotherShapeInAnyFileIsRefusedNamingItAndBothShapes) {
    struct Case {
        const char* file;
        const char* tensor;
        // Each stored shape has as many elements as the right one, for example 16 · 64 = 32 · 32 =
        // 1024. The file therefore stays well formed and its data length still fits, and only a
        // comparison of shapes can notice the change.
        std::vector<std::int64_t> stored;
        // The shape the layer asks for, as printed in the message. Convolutions are [out, height,
        // width, in] and linear layers [out, in].
        const char* takes;
    };
    const Case cases[] = {
        {"vae.safetensors", "decoder.up_blocks.1.resnets.2.conv2.weight", {32, 3, 32, 3}, "[32, 3, 3, 32]"},
        {"dino.safetensors", "layers.1.attn.k.weight", {16, 64}, "[32, 32]"},
        {"unet.safetensors", "down_blocks.2.attentions.0.transformer_blocks.0.attn_dino.to_v.weight", {64, 64},
         "[128, 32]"},
        {"unet_dual.safetensors", "mid_block.attentions.0.transformer_blocks.0.ff.net.2.weight", {512, 128},
         "[128, 512]"},
    };
    for (const Case& c : cases) {
        // A new pack for each case, because the reshaping alters a weight file on disk and would
        // spoil the cases after it.
        const mesh_test::PaintPack pack;
        fixtures::reshapeSafetensors(pack.dir.path() / c.file, {{c.tensor, c.stored}});
        auto engine = load(pack);
        ASSERT_FALSE(engine) << c.tensor;
        EXPECT_EQ(engine.error().name, "WeightShapeMismatch");
        // The stored shape goes through the same formatter as the message, so the test does not
        // depend on how shapes are spelled on that side.
        EXPECT_EQ(engine.error().detail, std::string("tensor ") + c.tensor + " has shape " +
                                             weight_map::shapeText(mx::Shape(c.stored.begin(), c.stored.end())) +
                                             "; the layer takes " + c.takes);
    }
}

TEST(PaintLoad, MissingWeightsNameTheirTensorWithTheirStagesTag) {
    const std::string dinoKey = "down_blocks.0.attentions.0.transformer_blocks.0.attn_dino.to_k.weight";
    // The tag and the error name go together: UNet tensors report under hy3d, while the
    // autoencoder and the image projection report under hy3d-paint.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {dinoKey, "[hy3d] MISSING WEIGHT: " + dinoKey + "\n", "MissingHy3dWeight"},
        {"decoder.up_blocks.2.resnets.1.conv2.bias", "[hy3d-paint] MISSING WEIGHT: decoder.up_blocks.2.resnets.1.conv2.bias\n",
         "MissingPaintWeight"},
        {"image_proj_model_dino.norm.bias", "[hy3d-paint] MISSING WEIGHT: image_proj_model_dino.norm.bias\n",
         "MissingPaintWeight"},
        {"learned_text_clip_mr", "[hy3d] MISSING WEIGHT: learned_text_clip_mr\n", "MissingHy3dWeight"}};
    // The logged line names the tensor and the returned error gives the kind, so both are checked.
    for (const auto& [omitted, line, error] : cases) {
        const mesh_test::PaintPack pack({.omitted = {omitted}});
        fixtures::OutputCapture log(2);
        auto engine = load(pack);
        const std::string text = log.finish();
        ASSERT_FALSE(engine) << omitted;
        EXPECT_EQ(engine.error().name, error);
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    // The dual UNet does without the image-token layers.
    const mesh_test::PaintPack pack({.omitted = {dinoKey}});
    // The weights are loaded directly here, without the engine, so that the last argument of the
    // UNet's loader can be chosen.
    auto map = hunyuan3d::loadFileWeights(pack.path(), "unet.safetensors");
    ASSERT_TRUE(map);
    // False asks for a UNet without the image-token layers. The key that made the full load fail
    // in the first case is then never looked up, and the load succeeds.
    EXPECT_TRUE(hunyuan3d_paint_unet::BaseUnet::load({*map}, pack.geometry, false));
}

TEST(PaintLoad, NoDualUnetFileIsAnArrayRuntimeError) {
    // With no dual file there is no list of tensors to search, so the failure keeps the array
    // library's name and is not a missing-weight error. It must still arrive as a value and not as
    // an exception.
    const mesh_test::PaintPack pack({.withoutDual = true});
    auto engine = load(pack);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().name, "MlxError");
}

TEST(PaintLoad, TheQuantizedVariantKeepsItsLinearsPacked) {
    const mesh_test::PaintPack pack({.quantized = true});
    auto engine = load(pack);
    ASSERT_TRUE(engine) << engine.error().text();
    // The middle block of the base UNet is taken because it has the extra image-token layers; the
    // dual UNet's blocks have none.
    const auto& block = (*engine)->unet->base.mid.attention.block;
    EXPECT_TRUE(block.ffIn.quantized);
    EXPECT_EQ(block.ffIn.bits, 4u);
    // A group of 32 must divide the last dimension of a packed weight, and the tiny folder's
    // smallest width is exactly 32.
    EXPECT_EQ(block.ffIn.groupSize, 32u);
    EXPECT_TRUE(block.extras->dinoK.quantized);
    EXPECT_TRUE((*engine)->vae.decoderMidAttn.query.quantized);
    EXPECT_EQ((*engine)->vae.decoderMidAttn.query.bits, 4u) << "the attention's width is the autoencoder's own";
    // Together these checks reach the UNet, the autoencoder and the conditioner, so a stage that
    // unpacked its weights on loading would be caught.
    EXPECT_TRUE((*engine)->conditioner.proj.quantized);
}

}  // namespace hunyuan3d_paint_test
