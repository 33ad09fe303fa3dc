// The media steps of the chat pipeline: which message's media are encoded,
// where the soft-token block goes, the Qwen-VL rotary positions, and a failed
// encoding leaving the request text-only.
#include <gtest/gtest.h>

#include "api/vision_inputs.h"
#include "chat_test_support.h"
#include "fixtures/output_capture.h"
#include "mx/ops.h"

namespace vision_inputs_test {

using Ids = std::vector<std::uint32_t>;

// Encodes each image as `height` feature rows and each clip as one row,
// remembering what it was given; `failure` makes it fail.
class MediaEngine : public apitest::ScriptedEngine {
public:
    // The base class is constructed before script_, record_ and cache_, so its constructor may
    // keep references to them but must not read them yet. The config is copied, which lets tests
    // pass a temporary.
    MediaEngine(const model::ModelConfig& config) : ScriptedEngine(script_, record_, cache_), config_(config) {}
    const model::ModelConfig* visionConfig() const override { return &config_; }
    base::Result<vision::MediaFeatures> encodeMedia(std::span<const chat::ImageData> images,
                                                    std::span<const chat::AudioData> audio) override {
        ++calls;
        // Recorded before the failure check, so a call that fails still shows what it was given.
        for (const auto& image : images) heights.push_back(image.height);
        if (failure) return base::fail(*failure);
        vision::MediaFeatures out;
        // An image's height doubles as its row count: heights 5 and 6 with one clip give 11 image
        // rows and 1 audio row, a feature array of shape [1, 12, 4].
        for (const auto& image : images) out.image_tokens += image.height;
        out.audio_tokens = audio.size();
        out.features = mx::zeros({1, static_cast<int>(out.image_tokens + out.audio_tokens), 4});
        return out;
    }

    // Tells an encoder that was never called from one that was called and failed.
    int calls = 0;
    std::vector<std::uint32_t> heights;
    std::optional<std::string> failure;

private:
    apitest::Script script_;
    apitest::Record record_;
    api::TokenizeCache cache_{1};
    model::ModelConfig config_;
};

// The heights serve as labels as well: a distinct one per image shows later which images reached
// the encoder.
chat::Message message(std::string role, std::vector<std::uint32_t> imageHeights, std::size_t clips = 0) {
    chat::Message m;
    m.role = std::move(role);
    m.content = "x";
    for (std::uint32_t h : imageHeights) m.images.push_back(chat::ImageData{.width = 1, .height = h});
    m.audio.resize(clips, chat::AudioData{"abcd"});
    return m;
}

// Small distinct ids keep the expected prompts readable: an image block is 8, then 9 once per soft
// token, then 7, while an audio block is 5 followed by 6s with no closing id. The pair 100, 101
// marks a user turn.
model::ModelConfig gemmaMarkers() {
    model::ModelConfig c;
    c.image_token_id = 9;
    c.boi_token_id = 8;
    c.eoi_token_id = 7;
    c.audio_token_id = 6;
    c.boa_token_id = 5;
    c.user_turn_ids[0] = 100;
    c.user_turn_ids[1] = 101;
    c.user_turn_count = 2;
    return c;
}

// The block goes right behind the last match of the user-turn marker. In the first case that match
// starts at index 4 and is two ids long, so the block begins at 6. Without a match the position is
// the prompt length minus five, but not below zero: seven tokens give 2, four give 0.
TEST(InsertMultimodalTokens, TheBlockGoesAfterTheLastUserTurnOrFiveFromTheEnd) {
    const model::ModelConfig gemma = gemmaMarkers();
    model::ModelConfig noMarker = gemma;
    // A count of zero means there is no marker to look for, even though the ids are still set, and
    // the fallback position applies.
    noMarker.user_turn_count = 0;
    model::ModelConfig qwen = gemma;
    // The copy keeps the 8 and 7 of the other config, so getting 50 and 51 in the result shows
    // that this flag picks the enclosing ids.
    qwen.qwen_vision = true;
    qwen.vision_start_token_id = 50;
    qwen.vision_end_token_id = 51;
    model::ModelConfig noImageId = gemma;
    // An image id of zero means the model has none, so the prompt stays as it is even when images
    // are counted.
    noImageId.image_token_id = 0;
    struct Case {
        const char* name;
        const model::ModelConfig& config;
        Ids prompt;
        std::uint64_t images, clips;
        Ids expected;
    };
    const Case cases[] = {
        {"after the last of two user turns", gemma, {1, 100, 101, 2, 100, 101, 3, 4}, 2, 0,
         {1, 100, 101, 2, 100, 101, 8, 9, 9, 7, 3, 4}},
        {"images then audio, one block", gemma, {100, 101, 3}, 1, 2, {100, 101, 8, 9, 7, 5, 6, 6, 3}},
        {"a marker at the very end", gemma, {1, 100, 101}, 1, 0, {1, 100, 101, 8, 9, 7}},
        {"no marker: five before the end", noMarker, {1, 2, 3, 4, 5, 6, 7}, 1, 0, {1, 2, 8, 9, 7, 3, 4, 5, 6, 7}},
        {"no marker, four tokens: at 0", noMarker, {1, 2, 3, 4}, 1, 0, {8, 9, 7, 1, 2, 3, 4}},
        {"marker longer than the prompt", gemma, {100}, 1, 0, {8, 9, 7, 100}},
        {"qwen markers", qwen, {100, 101, 3}, 2, 0, {100, 101, 50, 9, 9, 51, 3}},
        {"no image id: unchanged", noImageId, {100, 101, 3}, 3, 0, {100, 101, 3}},
        {"no counts: unchanged", gemma, {100, 101, 3}, 0, 0, {100, 101, 3}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(api::insertMultimodalTokens(c.prompt, c.config.image_token_id, c.images, c.config.audio_token_id,
                                              c.clips, c.config),
                  c.expected)
            << c.name;
}

TEST(InsertMultimodalTokens, LogsWhereAndHowMuch) {
    fixtures::OutputCapture err(2);
    // The length adds up as 3 prompt ids, 256 image ids with 2 around them, and 2 audio ids with 1
    // in front: 3 + 258 + 3 = 264.
    api::insertMultimodalTokens(Ids{100, 101, 3}, 9, 256, 6, 2, gemmaMarkers());
    EXPECT_NE(err.finish().find("  Inserted 256 image + 2 audio soft tokens at position 2 (prompt: 3 -> 264 tokens)"),
              std::string::npos);
}

model::ModelConfig qwenConfig() {
    model::ModelConfig c;
    c.qwen_vision = true;
    c.image_token_id = 9;
    c.vision_start_token_id = 50;
    c.vision_end_token_id = 51;
    // With a merge size of 2, a grid of 2 by 2 patches becomes a single soft token, which matches
    // the one 9 in the test prompt.
    c.tower_spatial_merge_size = 2;
    return c;
}

// Fills in only the grid sizes; the images carry no pixels, since the positions depend on the
// grids and the prompt.
chat::Message gridMessage(std::vector<std::pair<std::uint32_t, std::uint32_t>> grids) {
    chat::Message m;
    m.role = "user";
    for (auto [h, w] : grids) m.images.push_back(chat::ImageData{.grid_h = h, .grid_w = w});
    return m;
}

// The grids are those of the last user message's images (the index itself
// is the vision module's).
TEST(QwenMrope, OnlyTheLastUserMessagesGridsCount) {
    const Ids prompt = {50, 9, 51};
    auto p = api::computeQwenMrope(prompt, {gridMessage({{2, 2}})}, qwenConfig());
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->n, 3);
    chat::Message assistant = gridMessage({{2, 2}});
    assistant.role = "assistant";
    // An assistant message after the user's does not hide the user's grids.
    EXPECT_TRUE(api::computeQwenMrope(prompt, {gridMessage({{2, 2}}), assistant}, qwenConfig()));
    // The last user message has no images, so there are no positions; the search does not go back
    // to the earlier user message.
    EXPECT_FALSE(api::computeQwenMrope(prompt, {gridMessage({{2, 2}}), gridMessage({})}, qwenConfig()));
    EXPECT_FALSE(api::computeQwenMrope(prompt, {assistant}, qwenConfig()));
}

TEST(PrepareMultimodal, OnlyTheLastUserMessageIsEncoded) {
    MediaEngine engine(gemmaMarkers());
    const std::vector<chat::Message> messages = {message("user", {3}), message("assistant", {4}),
                                                 message("user", {5, 6}, 1), message("assistant", {7})};
    // Passed by reference and rewritten in place, so it serves as both input and result.
    Ids prompt = {100, 101, 1, 2};
    fixtures::OutputCapture err(2);
    api::MultimodalInputs inputs = api::prepareMultimodal(engine, messages, prompt);
    const std::string log = err.finish();
    // Images 3, 4 and 7 belong to an earlier user turn or to the assistant and must not reach the
    // encoder.
    EXPECT_EQ(engine.heights, (std::vector<std::uint32_t>{5, 6}));
    EXPECT_NE(log.find("Multimodal: processing 2 image(s), 1 audio clip(s)"), std::string::npos);
    EXPECT_NE(log.find("  Multimodal: \u2192 [1,12,4] tokens (11 vision + 1 audio)"), std::string::npos);
    // One block for both images, then the clip.
    Ids expected = {100, 101, 8};
    // One id per feature row, 5 + 6 = 11, so that the soft tokens in the prompt match the encoded
    // rows.
    expected.insert(expected.end(), 11, 9);
    expected.insert(expected.end(), {7, 5, 6, 1, 2});
    EXPECT_EQ(prompt, expected);
    ASSERT_TRUE(inputs.features.valid());
    EXPECT_EQ(inputs.features.shape(1), 12);
    // This config leaves qwen_vision off, so no rotary positions are computed.
    EXPECT_FALSE(inputs.mrope);
}

TEST(PrepareMultimodal, NothingToEncodeOrAFailureLeavesTheRequestTextOnly) {
    MediaEngine engine(gemmaMarkers());
    Ids prompt = {100, 101, 1};
    // The last user message has no media (an earlier one has).
    auto none = api::prepareMultimodal(engine, {message("user", {3}), message("user", {})}, prompt);
    // Without media in the last user message the encoder is not called at all, which rules out an
    // empty call that happens to give no features.
    EXPECT_EQ(engine.calls, 0);
    EXPECT_FALSE(none.features.valid());

    engine.failure = "TooManyPatches";
    fixtures::OutputCapture err(2);
    auto failed = api::prepareMultimodal(engine, {message("user", {3})}, prompt);
    const std::string log = err.finish();
    // The prompt must not gain soft tokens when there are no features to fill them.
    EXPECT_EQ(prompt, (Ids{100, 101, 1}));
    EXPECT_FALSE(failed.features.valid());
    // The log has two lines for one failure: this one with the encoder's own error name, the next
    // with the general name it is turned into.
    EXPECT_NE(log.find("Vision encode (via scheduler) failed: TooManyPatches"), std::string::npos);
    EXPECT_NE(log.find("Vision encoding failed: VisionEncodeFailed"), std::string::npos);
}

}  // namespace vision_inputs_test
