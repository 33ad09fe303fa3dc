/*
 * Turns the reference images, clips and sounds of a request body into arrays for the generator.
 * The work runs in stages: read and base64-decode the fields, describe them from their headers,
 * resolve sizes against the requested clip, then decode pixels at the resolved sizes. Pixel
 * decoding comes last so that a request refused earlier does not pay for it. Records find their
 * files through a source index into the pending lists, which must therefore keep their order until
 * the arrays are built. Bad input comes back as a refusal text inside a successful result, not as
 * an error.
 */
#include "media/h3_video_refs.h"

#include <algorithm>
#include <cstdint>
#include <expected>

#include <fmt/format.h>

#include "image/image_decoder.h"
#include "media/body_decode.h"
#include "media/body_scan.h"
#include "media/image_inputs.h"
#include "media/wav.h"
#include "mx/ops.h"
#include "video/minimax_h3_records.h"
#include "video/minimax_h3_refs.h"
#include "video/minimax_h3_vision.h"

namespace gen {

namespace {

constexpr std::uint32_t kReferenceRate = 32000, kVisionStride = 12;

// The decoded files of the references, kept until their arrays are built.
struct PendingRefs {
    std::vector<std::string> images;
    std::vector<std::vector<std::string>> videos;
    // Runs parallel to videos: the same index names a clip and its soundtrack.
    std::vector<std::vector<float>> soundtracks;  // one per clip, empty without one
    std::vector<std::vector<float>> audios;
};

// A refusal, or nothing when the field read cleanly.
using Refusal = std::optional<std::string>;

// Unescaping must come first, since JSON may write the base64 character "/" as "\/".
base::Result<std::string> decodedString(std::string_view raw) { return base64DecodeAlloc(jsonUnescape(raw)); }

Refusal readImages(std::string_view body, PendingRefs& p) {
    auto array = iterJsonStringArray(body, "ref_images");
    if (!array) return std::nullopt;
    while (auto raw = array->next()) {
        auto bytes = decodedString(*raw);
        // Items are stored only after decoding, so the current size is the index of the failing
        // one: with two stored, the message names [2].
        if (!bytes) return fmt::format("'ref_images'[{}] is not valid base64", p.images.size());
        p.images.push_back(std::move(*bytes));
    }
    // The loop ends both at the end of the array and at a malformed item; failed() tells them
    // apart, so it is checked after the loop.
    if (array->failed()) return "'ref_images' must be an array of base64 PNG/JPEG strings";
    return std::nullopt;
}

Refusal readVideo(std::string_view object, std::size_t i, PendingRefs& p) {
    // This reference stays valid because nothing else is added to videos before the function
    // returns.
    std::vector<std::string>& frames = p.videos.emplace_back();
    auto array = iterJsonStringArray(object, "frames");
    if (!array) return fmt::format("'ref_videos'[{}] needs a 'frames' array of base64 PNG/JPEG strings", i);
    while (auto raw = array->next()) {
        auto bytes = decodedString(*raw);
        if (!bytes) return fmt::format("'ref_videos'[{}].frames[{}] is not valid base64", i, frames.size());
        frames.push_back(std::move(*bytes));
    }
    if (array->failed()) return fmt::format("'ref_videos'[{}].frames must be an array of base64 PNG/JPEG strings", i);
    // An entry is added even for a clip without sound, which keeps the two lists aligned. The
    // earlier returns skip it, but they refuse the whole request.
    std::vector<float>& soundtrack = p.soundtracks.emplace_back();
    auto audio = extractJsonString(object, "audio");
    // An empty string counts as no soundtrack, the same as an absent field.
    if (audio && !audio->empty()) {
        auto samples = refWavTo32kStereo(*audio);
        if (!samples) return fmt::format("'ref_videos'[{}].audio must be a PCM16/PCM24/float32 WAV", i);
        soundtrack = std::move(*samples);
    }
    return std::nullopt;
}

Refusal readVideos(std::string_view body, PendingRefs& p) {
    auto array = iterJsonObjectArray(body, "ref_videos");
    if (!array) return std::nullopt;
    // The index is taken before readVideo appends its clip, so the first object is reported as 0.
    while (auto object = array->next())
        if (Refusal refused = readVideo(*object, p.videos.size(), p)) return refused;
    if (array->failed()) return R"('ref_videos' must be an array of {"frames":[…],"audio":"…"} objects)";
    return std::nullopt;
}

Refusal readAudios(std::string_view body, PendingRefs& p) {
    auto array = iterJsonStringArray(body, "ref_audios");
    if (!array) return std::nullopt;
    while (auto raw = array->next()) {
        auto samples = refWavTo32kStereo(*raw);
        if (!samples) return fmt::format("'ref_audios'[{}] must be a PCM16/PCM24/float32 WAV", p.audios.size());
        p.audios.push_back(std::move(*samples));
    }
    if (array->failed()) return "'ref_audios' must be an array of base64 WAV strings";
    return std::nullopt;
}

// Samples per channel: 64000 interleaved values are 32000 frames, one second at the reference
// rate. Larger counts stop at UINT32_MAX instead of wrapping.
std::uint32_t stereoFrames(const std::vector<float>& samples) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(samples.size() / 2, UINT32_MAX));
}

// What the resolver needs to know of the references, grouped by kind and in request order.
struct Specs {
    std::vector<minimax_h3::RefSpec> images, videos, audios;
};

// The specs from the files' headers (no pixel decoded), or the refusal of the first that has none.
std::expected<Specs, std::string> describe(const PendingRefs& p, std::uint32_t clipFrames) {
    Specs s;
    for (std::size_t i = 0; i < p.images.size(); ++i) {
        auto size = image_decoder::declaredSize(p.images[i]);
        if (!size) return std::unexpected(fmt::format("could not decode 'ref_images'[{}] (PNG/JPEG expected)", i));
        s.images.push_back({static_cast<std::uint32_t>(size->width), static_cast<std::uint32_t>(size->height), 0, 0,
                            std::nullopt, minimax_h3::RefKind::image});
    }
    for (std::size_t i = 0; i < p.videos.size(); ++i) {
        const auto& frames = p.videos[i];
        if (frames.empty()) return std::unexpected(fmt::format("'ref_videos'[{}] has no frames", i));
        // The first frame's size stands for the whole clip; later frames are scaled to the
        // resolved size when decoded.
        auto size = image_decoder::declaredSize(frames.front());
        if (!size)
            return std::unexpected(
                fmt::format("could not decode 'ref_videos'[{}].frames[0] (PNG/JPEG expected)", i));
        // Frames beyond the requested clip length are not counted: 200 frames against a clip of
        // 121 give 121.
        minimax_h3::RefSpec wanted{static_cast<std::uint32_t>(size->width), static_cast<std::uint32_t>(size->height),
                                 static_cast<std::uint32_t>(std::min<std::size_t>(frames.size(), clipFrames)), 0,
                                 std::nullopt, minimax_h3::RefKind::video};
        if (!p.soundtracks[i].empty()) wanted.soundtrackSamples = stereoFrames(p.soundtracks[i]);
        s.videos.push_back(wanted);
    }
    for (const auto& audio : p.audios)
        s.audios.push_back({0, 0, 0, stereoFrames(audio), std::nullopt, minimax_h3::RefKind::audio});
    return s;
}

// Drops the decoder's error, since callers only report which reference failed.
std::optional<mx::array> decodedOrNone(std::string_view bytes, std::uint32_t height, std::uint32_t width) {
    auto image = decodeImageToBCFHW(bytes, height, width);
    if (!image) return std::nullopt;
    return std::move(*image);
}

// The arrays of one reference at its resolved size and canvas, or the refusal of a file that does not decode.
Refusal buildArrays(H3Reference& ref, const PendingRefs& p) {
    const auto [canvasH, canvasW] = minimax_h3_vision::fitCanvas(ref.height, ref.width);
    if (ref.kind == "image") {
        const std::string& bytes = p.images[ref.source];
        ref.media = decodedOrNone(bytes, ref.height, ref.width);
        // The second decode runs only if the first worked, so testing vision alone covers both
        // failures. This relies on the record arriving with vision unset.
        if (ref.media) ref.vision = decodedOrNone(bytes, canvasH, canvasW);
        if (!ref.vision) return fmt::format("could not decode 'ref_images'[{}] (PNG/JPEG expected)", ref.source);
    } else if (ref.kind == "video") {
        const auto& frames = p.videos[ref.source];
        ref.media = decodeRefVideoFrames(frames, ref.frames, ref.height, ref.width, 1, false);
        // The same clip is decoded twice: all counted frames in sequence for media, and every
        // twelfth as separate pictures on the vision canvas.
        if (ref.media) ref.vision = decodeRefVideoFrames(frames, ref.frames, canvasH, canvasW, kVisionStride, true);
        if (!ref.vision) return fmt::format("could not decode a 'ref_videos'[{}] frame (PNG/JPEG expected)", ref.source);
        if (!p.soundtracks[ref.source].empty()) ref.audio = stereoInterleavedToArray(p.soundtracks[ref.source]);
    } else {
        ref.audio = stereoInterleavedToArray(p.audios[ref.source]);
    }
    return std::nullopt;
}

// Wraps a refusal text with an empty reference list.
H3References refused(std::string text) { return H3References{{}, std::move(text)}; }

}  // namespace

base::Result<std::vector<float>> refWavTo32kStereo(std::string_view raw) {
    auto bytes = decodedString(raw);
    if (!bytes) return std::unexpected(bytes.error());
    auto clip = wav::decode(*bytes);
    if (!clip) return std::unexpected(clip.error());
    const std::vector<float> stereo = wav::toStereoInterleaved(clip->samples, clip->channels);
    // Channels are brought to two before resampling, so the result is always interleaved stereo at
    // 32000 Hz, whatever the file's own rate.
    return wav::resampleLinear(stereo, 2, clip->sample_rate, kReferenceRate);
}

std::optional<mx::array> decodeRefVideoFrames(std::span<const std::string> frames, std::uint32_t n,
                                              std::uint32_t height, std::uint32_t width, std::uint32_t stride,
                                              bool stacked) {
    // Zero frames would leave nothing to join. For the same reason a positive n needs a non-empty
    // frames list, which describe ensures for request clips. The stride must be at least 1 or the
    // loop would not advance.
    if (n == 0) return std::nullopt;
    std::vector<mx::array> decoded;
    for (std::size_t i = 0; i < n && i < frames.size(); i += stride) {
        auto frame = decodedOrNone(frames[i], height, width);
        if (!frame) return std::nullopt;
        // A decoded picture has shape 1, 3, 1, height, width. Stacking drops the frame axis and
        // joins on the batch axis, otherwise frames join on axis 2. With n = 30 and stride 12,
        // frames 0, 12 and 24 give a stacked shape of 3, 3, height, width.
        decoded.push_back(stacked ? mx::reshape(*frame, {1, 3, static_cast<int>(height), static_cast<int>(width)})
                                  : std::move(*frame));
    }
    return mx::concatenate(decoded, stacked ? 0 : 2);
}

mx::array stereoInterleavedToArray(std::span<const float> interleaved) {
    // Integer division ignores an unpaired last value.
    const std::size_t n = interleaved.size() / 2;
    std::vector<float> planar(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // Left samples fill the first half and right samples the second: L0 R0 L1 R1 becomes L0 L1
        // R0 R1, the row order of a 2 by n array.
        planar[i] = interleaved[2 * i];
        planar[n + i] = interleaved[2 * i + 1];
    }
    return mx::array(planar.data(), {2, static_cast<int>(n)});
}

base::Result<H3References> parseH3Refs(std::string_view body, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t clipFrames) {
    // An absent field means the same as "match".
    auto mode = minimax_h3::RefSizeMode::match;
    if (auto sizing = extractJsonString(body, "ref_image_size")) {
        if (*sizing == "max") mode = minimax_h3::RefSizeMode::max;
        else if (*sizing != "match") return refused(R"('ref_image_size' must be "match" or "max")");
    }
    PendingRefs pending;
    // The order decides which refusal is reported when several fields are bad: images first, then
    // videos, then audios.
    for (auto read : {readImages, readVideos, readAudios})
        if (Refusal text = read(body, pending)) return refused(std::move(*text));
    // A request without references is valid and yields an empty list with no refusal text.
    if (pending.images.empty() && pending.videos.empty() && pending.audios.empty()) return H3References{};

    auto specs = describe(pending, clipFrames);
    if (!specs) return refused(std::move(specs.error()));
    auto resolved = minimax_h3::resolveRefs(specs->images, specs->videos, specs->audios, width, height, mode);
    if (!resolved) return refused(std::string(minimax_h3::refRejectMessage(resolved.error())));

    H3References out;
    for (const minimax_h3::ResolvedRef& r : *resolved) {
        // The reference is used only within this pass, before the next emplace_back can move the
        // list's elements.
        H3Reference& ref = out.refs.emplace_back(minimax_h3::refRecord(r));
        if (Refusal text = buildArrays(ref, pending)) return refused(std::move(*text));
    }
    return out;
}

}  // namespace gen
