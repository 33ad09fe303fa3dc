/*
 * Work runs in two passes, images first and clips second, with one array collected per item before
 * they are joined along the token axis. encodeImage picks a tower from the image's grid fields;
 * encodeClip cuts samples into chunks of audioChunk length, one token each. The first item that
 * fails ends encodeMedia with its error, and the features built so far are dropped. Evaluation
 * comes last, on the joined array. softTokenIdOutside stands apart: it compares configured ids
 * with a vocabulary size and runs no tower.
 */
#include "vision/media_features.h"

#include <cstring>
#include <vector>

#include "mx/ops.h"

namespace vision {
namespace {

// Features are joined and spliced in the towers' working type.
constexpr mx::Dtype kWorkingType = mx::bfloat16;

base::Result<mx::array> encodeImage(const VisionEncoder& encoder, const chat::ImageData& image) {
    // A nonzero grid_h marks the pixels as patch rows; otherwise they are read as three colour
    // planes.
    if (image.grid_h != 0) {
        // Multiplied in 64 bits so that large sides do not wrap. A zero grid_w gives zero cells,
        // which must be caught before the modulo. For example, a 4 × 6 grid holding 36,864 floats
        // gives 24 rows of 1,536.
        const std::uint64_t cells = std::uint64_t{image.grid_h} * image.grid_w;
        if (cells == 0 || image.pixels.empty() || image.pixels.size() % cells != 0)
            return base::fail("InvalidPixels", "patch rows do not fill the grid");
        if (!encoder.vedi && !encoder.qwen) return base::fail("NoPatchGridEncoder");
        auto rows = mx::capture([&] {
            return mx::array(image.pixels, {static_cast<int>(cells), static_cast<int>(image.pixels.size() / cells)});
        });
        if (!rows) return rows;
        if (encoder.vedi) return encoder.vedi->forward(*rows, image.grid_h, image.grid_w);
        return encoder.qwen->forward(*rows, image.grid_h, image.grid_w);
    }
    if (image.pixels.size() != std::uint64_t{3} * image.width * image.height || image.pixels.empty())
        return base::fail("InvalidPixels", "pixel planes do not fill the image");
    auto pixels = mx::capture([&] {
        return mx::array(image.pixels, {1, 3, static_cast<int>(image.height), static_cast<int>(image.width)});
    });
    if (!pixels) return pixels;
    return encoder.forward(*pixels);
}

// One clip: its samples zero-padded to whole chunks, normalised and projected.
base::Result<mx::array> encodeClip(const VisionEncoder& encoder, const chat::AudioData& clip, std::uint64_t& tokens) {
    if (!encoder.has_audio_projection) return base::fail("AudioNotSupported");
    // Four bytes make one float sample, so one to three trailing bytes are dropped.
    const std::uint64_t samples = clip.bytes.size() / 4;
    const std::uint32_t chunk = audioChunk(encoder.config);
    // Rounds up: 1,000 samples in chunks of 640 give 2 tokens, and the last 280 of the 1,280
    // floats stay zero.
    tokens = (samples + chunk - 1) / chunk;
    std::vector<float> frames(tokens * chunk, 0.0f);
    std::memcpy(frames.data(), clip.bytes.data(), samples * 4);
    return mx::capture([&] {
        mx::array x = mx::astype(mx::array(frames, {1, static_cast<int>(tokens), static_cast<int>(chunk)}), kWorkingType);
        return encoder.quantLinear(encoder.rmsNormNoScale(x), encoder.audio_projection, encoder.audio_projection_scales,
                                   encoder.audio_projection_biases, encoder.audio_projection_bits);
    });
}

}  // namespace

std::uint32_t audioChunk(const model::ModelConfig& config) {
    return config.audio_samples_per_token == 0 ? 640 : config.audio_samples_per_token;
}

ImageMarkers imageMarkers(const model::ModelConfig& config) {
    if (config.qwen_vision) return {config.vision_start_token_id, config.vision_end_token_id};
    return {config.boi_token_id, config.eoi_token_id};
}

std::optional<std::uint32_t> softTokenIdOutside(const VisionEncoder& encoder, std::uint64_t vocab) {
    const model::ModelConfig& c = encoder.config;
    const ImageMarkers markers = imageMarkers(c);
    std::vector<std::uint32_t> ids{c.image_token_id, markers.begin, markers.end};
    if (encoder.has_audio_projection) ids.insert(ids.end(), {c.audio_token_id, c.boa_token_id, c.eoa_token_id});
    // An id of 0 is skipped because it is never written. Ids are tested in list order, so an image
    // token outside the vocabulary is reported before its markers.
    for (std::uint32_t id : ids)
        if (id != 0 && id >= vocab) return id;
    return std::nullopt;
}

base::Result<MediaFeatures> encodeMedia(const VisionEncoder& encoder, std::span<const chat::ImageData> images,
                                        std::span<const chat::AudioData> audio) {
    MediaFeatures out;
    std::vector<mx::array> parts;
    for (const chat::ImageData& image : images) {
        auto features = encodeImage(encoder, image);
        if (!features) return std::unexpected(features.error());
        out.image_tokens += static_cast<std::uint64_t>(features->shape(1));
        parts.push_back(*features);
    }
    for (const chat::AudioData& clip : audio) {
        // A clip without one whole sample adds no token. The test precedes encodeClip, so such a
        // clip raises no error even when the encoder has no audio projection.
        if (clip.bytes.size() < 4) continue;
        std::uint64_t tokens = 0;
        auto features = encodeClip(encoder, clip, tokens);
        if (!features) return std::unexpected(features.error());
        out.audio_tokens += tokens;
        parts.push_back(*features);
    }
    if (parts.empty()) return out;
    // Parts keep their order along axis 1: an image of 256 tokens and a clip of 2 give 258
    // positions, the clip at 256 and 257.
    auto joined = mx::capture([&] {
        if (parts.size() == 1) return parts[0];
        for (mx::array& part : parts) part = mx::astype(part, kWorkingType);
        return mx::concatenate(parts, 1);
    });
    if (!joined) return std::unexpected(joined.error());
    // Evaluated here, so that no lazy work on the towers' weights leaves this thread.
    if (auto done = mx::capture([&] { mx::eval(*joined); }); !done) return std::unexpected(done.error());
    out.features = *joined;
    return out;
}

}  // namespace vision
