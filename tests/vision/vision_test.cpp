// The SigLIP-style and encoder-free towers against their float references,
// and what loading takes, checks and logs for each family.
#include "vision/vision.h"

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "fixtures/vision_models.h"
#include "mx/ops.h"
#include "tower_loading.h"
#include "tower_reference.h"

namespace vision_test {

using tower_ref::loadTower;

mx::array pixelsOf(const tower_ref::Planes& img) {
    return mx::array(img.values, {1, 3, img.height, img.width});
}

struct SiglipCase {
    const char* name;
    int height, width;
    int tokens;
    fixtures::SiglipTowerSpec spec;
};

fixtures::SiglipTowerSpec plainProjector() {
    fixtures::SiglipTowerSpec s;
    s.clipped = false;
    s.std_scale = false;
    s.projector_bits = 0;
    s.projector_stem = "multi_modal_projector";
    return s;
}

void PrintTo(const SiglipCase& c, std::ostream* os) { *os << c.name; }

class SiglipForward : public testing::TestWithParam<SiglipCase> {};

// 768² gives 2,304 patches padded with 216 masked rows to 2,520; 752² has
// Hp = 47, so its last pooled row averages two patch rows over 9; 672 × 960
// is exactly 2,520 patches and runs unpadded.
TEST_P(SiglipForward, EqualsTheFloatReference) {
    const SiglipCase& c = GetParam();
    fixtures::TempDir dir;
    auto model = fixtures::writeGemma3VisionModel(dir.path(), c.spec);
    auto loaded = loadTower(dir.path());
    ASSERT_TRUE(loaded->encoder.has_value()) << loaded->encoder.error().name;
    const auto img = tower_ref::seededPlanes(c.height, c.width, 5, false);
    auto out = loaded->encoder->forward(pixelsOf(img));
    ASSERT_TRUE(out.has_value()) << out.error().detail;
    EXPECT_EQ(out->shape(), (mx::Shape{1, c.tokens, c.spec.text_hidden}));
    EXPECT_EQ(out->dtype(), mx::bfloat16);
    EXPECT_LT(tower_ref::relativeError(*out, tower_ref::siglip(c.spec, model.tower, img)), 0.03);
}

INSTANTIATE_TEST_SUITE_P(Images, SiglipForward,
                         testing::Values(SiglipCase{"Padded768", 768, 768, 256, {}},
                                         SiglipCase{"EdgeWindow752", 752, 752, 256, {}},
                                         SiglipCase{"ExactBudget", 672, 960, 280, {}},
                                         SiglipCase{"PlainProjector", 96, 128, 6, plainProjector()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SiglipForward, RefusesImagesBeyondThePatchBudgetAndBadShapes) {
    fixtures::TempDir dir;
    fixtures::writeGemma3VisionModel(dir.path(), {});
    auto loaded = loadTower(dir.path());
    ASSERT_TRUE(loaded->encoder.has_value());
    auto over = loaded->encoder->forward(mx::zeros({1, 3, 816, 816}));  // 2,601 patches
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().name, "TooManyPatches");
    auto ragged = loaded->encoder->forward(mx::zeros({1, 3, 100, 96}));
    ASSERT_FALSE(ragged.has_value());
    EXPECT_EQ(ragged.error().name, "InvalidPixels");
}

TEST(UnifiedForward, OneSoftTokenPerPatchEqualsTheFloatReference) {
    fixtures::TempDir dir;
    const fixtures::UnifiedTowerSpec spec;
    auto model = fixtures::writeUnifiedVisionModel(dir.path(), spec);
    auto loaded = loadTower(dir.path());
    ASSERT_TRUE(loaded->encoder.has_value()) << loaded->encoder.error().name;
    EXPECT_TRUE(loaded->encoder->unified);
    const auto img = tower_ref::seededPlanes(768, 768, 6, false);
    auto out = loaded->encoder->forward(pixelsOf(img));
    ASSERT_TRUE(out.has_value()) << out.error().detail;
    EXPECT_EQ(out->shape(), (mx::Shape{1, 256, spec.text_hidden}));
    EXPECT_LT(tower_ref::relativeError(*out, tower_ref::unified(spec, model.tower, img)), 0.03);
}

TEST(VisionLoading, DetectsProjectorBits) {
    const mx::array packed = mx::zeros({8, 512}, mx::uint32);
    EXPECT_EQ(vision::detectProjBits(packed, mx::zeros({8, 64}), 64), 4u);   // 512·32 / (64·64)
    EXPECT_EQ(vision::detectProjBits(packed, mx::zeros({8, 128}), 32), 4u);  // 512·32 / (32·128)
    EXPECT_EQ(vision::detectProjBits(mx::zeros({8, 256}, mx::uint32), mx::zeros({8, 64}), 64), 2u);
    EXPECT_EQ(vision::detectProjBits(packed, {}, 64), 4u);
    EXPECT_EQ(vision::detectProjBits(packed, mx::zeros({64}), 64), 4u);
}

// What each family logs when it builds.
TEST(VisionLoading, LogsOneInfoLinePerFamily) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> write;
        const char* line;
    };
    const Case cases[] = {
        {"siglip", [](const auto& p) { fixtures::writeGemma3VisionModel(p, {}); },
         "Vision encoder: 2 layers, hidden=32, heads=2, pool\u2192280 tokens, clipped, std\n"},
        {"siglip-plain", [](const auto& p) { fixtures::writeGemma3VisionModel(p, plainProjector()); },
         "Vision encoder: 2 layers, hidden=32, heads=2, pool\u2192280 tokens\n"},
        {"unified", [](const auto& p) { fixtures::writeUnifiedVisionModel(p, {}); },
         "Vision encoder: Gemma 4 12B unified (encoder-free), patch=48px, mm_embed_dim=64, posemb=16, +audio\n"},
        {"unified-no-audio", [](const auto& p) { fixtures::UnifiedTowerSpec s; s.audio = false; fixtures::writeUnifiedVisionModel(p, s); },
         "Vision encoder: Gemma 4 12B unified (encoder-free), patch=48px, mm_embed_dim=64, posemb=16\n"},
        {"qwen", [](const auto& p) { fixtures::writeQwenVisionFolder(p, {}); },
         "Vision encoder: Qwen3-VL ViT (depth=1, hidden=32, heads=2, merge=2, out_hidden=64)\n"},
        {"vedi", [](const auto& p) { fixtures::writeVediVisionModel(p, {}); },
         "Vision encoder: Vedi-Glimmer ViT (depth=2, hidden=32, heads=2, merge=2, out_hidden=64)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        c.write(dir.path());
        testing::internal::CaptureStderr();
        auto loaded = loadTower(dir.path());
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(loaded->encoder.has_value()) << loaded->encoder.error().name;
        EXPECT_EQ(log.substr(log.find("Vision encoder")), c.line);
    }
}

TEST(VisionLoading, ProjectorAndAudioBitsComeFromTheShapes) {
    fixtures::TempDir siglip, unified, plain;
    fixtures::writeGemma3VisionModel(siglip.path(), {});
    fixtures::writeGemma3VisionModel(plain.path(), plainProjector());
    fixtures::UnifiedTowerSpec no_audio;
    no_audio.audio = false;
    fixtures::writeUnifiedVisionModel(unified.path(), no_audio);
    auto s = loadTower(siglip.path()), p = loadTower(plain.path()), u = loadTower(unified.path());
    ASSERT_TRUE(s->encoder && p->encoder && u->encoder);
    EXPECT_EQ(s->encoder->proj_bits, 4u);
    EXPECT_TRUE(p->encoder->projector.valid());  // found under "multi_modal_projector.weight"
    EXPECT_FALSE(p->encoder->projector_scales.valid());
    EXPECT_FALSE(p->encoder->layers[0].q_proj.input_min.valid());
    EXPECT_EQ(u->encoder->patch_dense_bits, 4u);
    EXPECT_FALSE(u->encoder->has_audio_projection);
    EXPECT_EQ(u->encoder->audio_projection_bits, 4u);
    EXPECT_EQ(u->encoder->patch_size, 48u);
}

// A missing tensor is MissingVisionWeights with one line naming it; the
// model would then load without vision.
TEST(VisionLoading, MissingTensorsNameThemselves) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> write;
        const char* removed;
        const char* line;
    };
    fixtures::VediTowerSpec prefixed;
    prefixed.prefix = "model.";
    const Case cases[] = {
        {"unified-dense", [](const auto& p) { fixtures::writeUnifiedVisionModel(p, {}); },
         "vision_embedder.patch_dense.weight", "MISSING WEIGHT: vision_embedder.patch_dense.weight\n"},
        // Checked although the tower's checkpoints always carry it.
        {"unified-pos-norm", [](const auto& p) { fixtures::writeUnifiedVisionModel(p, {}); },
         "vision_embedder.pos_norm.bias", "MISSING WEIGHT: vision_embedder.pos_norm.bias\n"},
        {"siglip-layer", [](const auto& p) { fixtures::writeGemma3VisionModel(p, {}); },
         "vision_tower.encoder.layers.1.mlp.down_proj.output_max",
         "MISSING VISION WEIGHT: vision_tower.encoder.layers.1.mlp.down_proj.output_max\n"},
        {"siglip-patch", [](const auto& p) { fixtures::writeGemma3VisionModel(p, {}); },
         "vision_tower.patch_embedder.input_proj.weight", "MISSING WEIGHT: vision_tower.patch_embedder.input_proj.weight\n"},
        {"siglip-projector", [](const auto& p) { fixtures::writeGemma3VisionModel(p, {}); },
         "embed_vision.embedding_projection.weight", "MISSING WEIGHT: embed_vision.embedding_projection.weight\n"},
        {"qwen-merger", [](const auto& p) { fixtures::writeQwenVisionFolder(p, {}); },
         "vision_tower.merger.linear_fc2.bias", "MISSING QWEN VISION WEIGHT: vision_tower.merger.linear_fc2.bias\n"},
        {"vedi-block", [](const auto& p) { fixtures::writeVediVisionModel(p, {}); },
         "vision_tower.layers.1.mlp.fc2.weight", "MISSING VEDI VISION WEIGHT: vision_tower.layers.1.mlp.fc2.weight\n"},
        // Without "model.vision_tower.ln_pre.weight" the names are read without the prefix.
        {"vedi-prefix", [&](const auto& p) { fixtures::writeVediVisionModel(p, prefixed); },
         "model.vision_tower.ln_pre.weight", "MISSING VEDI VISION WEIGHT: vision_tower.layers.0.norm1.weight\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        c.write(dir.path());
        auto config = model::parseConfig(dir.path().string());
        auto weights = model::loadWeightsOpt(dir.path().string(), true);
        ASSERT_TRUE(config && weights);
        ASSERT_EQ(weights->map.erase(c.removed), 1u);
        testing::internal::CaptureStderr();
        auto encoder = vision::VisionEncoder::init(*config, *weights);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(encoder.has_value());
        EXPECT_EQ(encoder.error().name, "MissingVisionWeights");
        EXPECT_EQ(log.substr(log.find("MISSING")), c.line);
    }
}

TEST(VisionLoading, PatchRowTowersRefusePixelImages) {
    fixtures::TempDir qwen, vedi;
    fixtures::writeQwenVisionFolder(qwen.path(), {});
    fixtures::writeVediVisionModel(vedi.path(), {});
    for (const auto* folder : {&qwen, &vedi}) {
        auto loaded = loadTower(folder->path());
        ASSERT_TRUE(loaded->encoder.has_value());
        auto out = loaded->encoder->forward(mx::zeros({1, 3, 64, 64}));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().name, "PixelsMissingPatchGrid");
    }
}

}  // namespace vision_test
