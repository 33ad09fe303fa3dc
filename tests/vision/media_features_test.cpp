// One request's images and clips as one feature array: images first, each
// through its tower, then each clip zero-padded to whole chunks, normalised
// and projected; the counts of both, and the errors of media a model cannot take.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/temp_dir.h"
#include "mx/ops.h"
#include "tower_loading.h"
#include "tower_reference.h"
#include "vision/media_features.h"

namespace media_features_test {

chat::ImageData imageOf(const tower_ref::Planes& planes) {
    chat::ImageData image;
    image.pixels = planes.values;
    image.width = static_cast<std::uint32_t>(planes.width);
    image.height = static_cast<std::uint32_t>(planes.height);
    return image;
}

chat::AudioData clipOf(const std::vector<float>& samples) {
    chat::AudioData clip;
    clip.bytes.resize(samples.size() * 4);
    std::memcpy(clip.bytes.data(), samples.data(), clip.bytes.size());
    return clip;
}

mx::array rows(const mx::array& features, int from, int to) {
    return mx::slice(features, {0, from, 0}, {1, to, features.shape(2)});
}

// The unified tower with an audio projection over the default chunk of 640 samples.
struct UnifiedModel {
    fixtures::TempDir dir;
    fixtures::UnifiedTowerSpec spec;
    fixtures::MultimodalModel model;
    std::unique_ptr<tower_ref::LoadedTower> loaded;

    UnifiedModel() {
        spec.audio_dim = 640;
        model = fixtures::writeUnifiedVisionModel(dir.path(), spec);
        loaded = tower_ref::loadTower(dir.path());
    }
};

TEST(MediaFeatures, ImagesThenClipsJoinInOrderWithTheirCounts) {
    UnifiedModel m;
    ASSERT_TRUE(m.loaded->encoder.has_value()) << m.loaded->encoder.error().name;
    EXPECT_EQ(vision::audioChunk(m.loaded->config), 640u);
    const auto first = tower_ref::seededPlanes(768, 768, 3, false), second = tower_ref::seededPlanes(768, 768, 4, false);
    const std::vector<chat::ImageData> images = {imageOf(first), imageOf(second)};
    // 641 samples: two chunks, the second one sample and zeros.
    std::vector<float> samples = fixtures::seededFloats(21, 641, 1.0f);
    const std::vector<chat::AudioData> audio = {clipOf(samples), chat::AudioData{"ab"}};  // a clip of no sample is skipped

    auto media = vision::encodeMedia(*m.loaded->encoder, images, audio);
    ASSERT_TRUE(media.has_value()) << media.error().name << " " << media.error().detail;
    EXPECT_EQ(media->image_tokens, 512u);
    EXPECT_EQ(media->audio_tokens, 2u);
    ASSERT_EQ(media->features.shape(), (mx::Shape{1, 514, m.spec.text_hidden}));
    EXPECT_LT(tower_ref::relativeError(rows(media->features, 0, 256), tower_ref::unified(m.spec, m.model.tower, first)), 0.03);
    EXPECT_LT(tower_ref::relativeError(rows(media->features, 256, 512), tower_ref::unified(m.spec, m.model.tower, second)),
              0.03);

    const tower_ref::Ref ref{m.model.tower};
    std::vector<tower_ref::Vec> clip(2, tower_ref::Vec(640, 0.0));
    for (std::size_t i = 0; i < samples.size(); ++i) clip[i / 640][i % 640] = samples[i];
    for (auto& frame : clip)
        frame = ref.linear("embed_audio.embedding_projection.weight", tower_ref::Ref::rmsNorm(frame, nullptr, 1e-6));
    EXPECT_LT(tower_ref::relativeError(rows(media->features, 512, 514), clip), 0.03);
}

TEST(MediaFeatures, MediaTheEncoderCannotTakeAreRefused) {
    UnifiedModel unified;
    ASSERT_TRUE(unified.loaded->encoder.has_value());
    chat::ImageData grid;
    grid.grid_h = grid.grid_w = 2;
    grid.pixels.assign(4 * 12, 0.0f);
    auto patches = vision::encodeMedia(*unified.loaded->encoder, std::vector{grid}, {});
    ASSERT_FALSE(patches.has_value());
    EXPECT_EQ(patches.error().name, "NoPatchGridEncoder");

    chat::ImageData short_planes = imageOf(tower_ref::seededPlanes(48, 48, 1, false));
    short_planes.pixels.pop_back();
    auto ragged = vision::encodeMedia(*unified.loaded->encoder, std::vector{short_planes}, {});
    ASSERT_FALSE(ragged.has_value());
    EXPECT_EQ(ragged.error().name, "InvalidPixels");

    fixtures::TempDir dir;
    fixtures::writeGemma3VisionModel(dir.path(), {});
    auto siglip = tower_ref::loadTower(dir.path());
    ASSERT_TRUE(siglip->encoder.has_value());
    auto clip = vision::encodeMedia(*siglip->encoder, {}, std::vector{clipOf({0.5f})});
    ASSERT_FALSE(clip.has_value());
    EXPECT_EQ(clip.error().name, "AudioNotSupported");

    auto nothing = vision::encodeMedia(*siglip->encoder, {}, {});
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(nothing->features.valid());
}

// The ids a soft-token block can write, against a vocabulary's size.
TEST(MediaFeatures, SoftTokenIdsOutsideTheVocabulary) {
    vision::VisionEncoder e;
    e.config.image_token_id = 10;
    e.config.boi_token_id = 200080;
    e.config.eoi_token_id = 200081;
    EXPECT_EQ(vision::softTokenIdOutside(e, 300), 200080u);
    EXPECT_EQ(vision::softTokenIdOutside(e, 200081), 200081u);
    EXPECT_FALSE(vision::softTokenIdOutside(e, 200082));
    e.config.image_token_id = 300;
    EXPECT_EQ(vision::softTokenIdOutside(e, 300), 300u);
    // Qwen-VL models write vision start and end in place of begin and end of image.
    e.config.image_token_id = 10;
    e.config.qwen_vision = true;
    e.config.vision_start_token_id = 20;
    e.config.vision_end_token_id = 21;
    EXPECT_FALSE(vision::softTokenIdOutside(e, 300));
    EXPECT_EQ(vision::softTokenIdOutside(e, 21), 21u);
    // Audio ids count only for an encoder that projects audio.
    e.config.audio_token_id = 5000;
    EXPECT_FALSE(vision::softTokenIdOutside(e, 300));
    e.has_audio_projection = true;
    EXPECT_EQ(vision::softTokenIdOutside(e, 300), 5000u);
}

}  // namespace media_features_test
