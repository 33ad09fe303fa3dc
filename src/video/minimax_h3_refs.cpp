/*
 * Checks how many references a request brings and works out the pixel size, latent length and
 * numbering of each. resolveRefs tests all limits before it resolves anything, then emits images,
 * videos and audio clips in that order. Soundtracks are counted while the videos are resolved and
 * the audio clips continue that count, so the videos have to come first.
 */
#include "video/minimax_h3_refs.h"

#include <algorithm>
#include <cmath>

namespace minimax_h3 {

namespace {

// The three separate limits add up to 15, so the total of 12 can be exceeded while each list is
// within its own.
constexpr std::size_t kMaxImages = 9, kMaxVideos = 3, kMaxAudios = 3, kMaxFiles = 12;
constexpr double kMaxImageShortSide = 2048.0, kClipShortSide = 768.0, kMaxClipArea = 1344.0 * 768.0;
// 800 samples at 32 kHz last 1/40 s, one audio latent step.
constexpr std::uint32_t kSamplesPerAudioStep = 800;

// round(x / 32) × 32 with halves to even, at least 32.
std::uint32_t roundTo32(double x) {
    // In the default rounding mode 48 / 32 = 1.5 goes up to 64 and 80 / 32 = 2.5 goes down to 64;
    // the floor of 32 keeps a tiny side from becoming 0.
    return static_cast<std::uint32_t>(std::max(32.0, std::nearbyint(x / 32.0) * 32.0));
}

std::uint32_t audioSteps(std::uint32_t samples) {
    // Rounds up, so 801 samples take 2 steps and 0 samples take none. The sum is 64-bit so that a
    // count near the 32-bit limit does not wrap.
    return static_cast<std::uint32_t>((std::uint64_t{samples} + kSamplesPerAudioStep - 1) / kSamplesPerAudioStep);
}

// The largest 5 + 17k not above `frames` (frames >= 5).
std::uint32_t ladderFloor(std::uint32_t frames) { return frames - (frames - 5) % 17; }

ResolvedRef resolveImage(const RefSpec& wanted, std::size_t index, std::uint32_t targetWidth,
                         std::uint32_t targetHeight, RefSizeMode mode) {
    const double w = wanted.width, h = wanted.height;
    // Match mode aims at the output's area and the other mode at a short side of 2048. In the
    // latter a 4000 × 3000 picture scales by 0.683 to 2720 × 2048.
    double scale = mode == RefSizeMode::match
                       ? std::sqrt((double(targetWidth) * double(targetHeight)) / (w * h))
                       : kMaxImageShortSide / std::min(w, h);
    // Scaling never enlarges a picture, though rounding to 32 may still add a few pixels to a
    // side.
    scale = std::min(scale, 1.0);
    ResolvedRef ref;
    ref.source = index;
    ref.ordinal = static_cast<std::uint32_t>(index + 1);
    ref.width = roundTo32(scale * w);
    ref.height = roundTo32(scale * h);
    ref.gridHeight = ref.height / 16;
    ref.gridWidth = ref.width / 16;
    ref.kind = RefKind::image;
    return ref;
}

ResolvedRef resolveVideo(const RefSpec& wanted, std::size_t index, std::uint32_t& soundtracks) {
    const double w = wanted.width, h = wanted.height, aspect = w / h;
    double targetW = aspect < 1.0 ? kClipShortSide : kClipShortSide * aspect;
    double targetH = aspect < 1.0 ? kClipShortSide / aspect : kClipShortSide;
    // The short side starts at 768 and long shapes are shrunk to the area limit, keeping their
    // aspect: 1920 × 1080 starts as 1365 × 768, shrinks to about 1355 × 762 and rounds to 1344 ×
    // 768.
    if (const double area = targetW * targetH; area > kMaxClipArea) {
        const double shrink = std::sqrt(kMaxClipArea / area);
        targetW *= shrink;
        targetH *= shrink;
    }
    ResolvedRef ref;
    ref.source = index;
    ref.ordinal = static_cast<std::uint32_t>(index + 1);
    ref.width = roundTo32(targetW);
    ref.height = roundTo32(targetH);
    // A source with less area than the target keeps its own size, rounded: 640 × 360 becomes 640 ×
    // 352 instead of being blown up.
    if (w * h < double(ref.width) * double(ref.height)) {
        ref.width = roundTo32(w);
        ref.height = roundTo32(h);
    }
    // Rounds down, unlike frameGeometry, so no frame beyond the clip's end is needed: 30 frames
    // become 22, which make 7 latent frames.
    ref.frames = ladderFloor(wanted.frames);
    ref.latentFrames = clipLatentFrames(ref.frames);
    ref.gridHeight = ref.height / 16;
    ref.gridWidth = ref.width / 16;
    if (wanted.soundtrackSamples) {
        ref.audioLatent = audioSteps(*wanted.soundtrackSamples);
        // The counter is shared by all videos and moves only for those with a soundtrack, so
        // silent clips leave no gap in the audio numbers.
        ref.audioOrdinal = ++soundtracks;
    }
    ref.kind = RefKind::video;
    return ref;
}

}  // namespace

std::string_view refKindName(RefKind kind) {
    switch (kind) {
        case RefKind::image: return "image";
        case RefKind::video: return "video";
        case RefKind::audio: return "audio";
    }
    return "image";
}

std::string_view refRejectMessage(RefReject reject) {
    switch (reject) {
        case RefReject::tooManyImages: return "too many reference images ('ref_images' takes at most 9)";
        case RefReject::tooManyVideos: return "too many reference videos ('ref_videos' takes at most 3)";
        case RefReject::tooManyAudios: return "too many reference audios ('ref_audios' takes at most 3)";
        case RefReject::tooManyFiles:
            return "too many references: at most 12 files across 'ref_images', 'ref_videos' and 'ref_audios' "
                   "combined";
        case RefReject::videoTooShort: return "a reference video needs at least 5 frames (~0.2s at 24 fps)";
        case RefReject::videoNoFrames: return "a 'ref_videos' entry has no frames";
    }
    return "";
}

// Expects a length of the form 5 + 17k; below 5 the unsigned subtraction would wrap.
std::uint32_t clipLatentFrames(std::uint32_t frames) { return 5 * (frames - 5) / 17 + 2; }

std::expected<std::vector<ResolvedRef>, RefReject> resolveRefs(std::span<const RefSpec> images,
                                                               std::span<const RefSpec> videos,
                                                               std::span<const RefSpec> audios,
                                                               std::uint32_t targetWidth, std::uint32_t targetHeight,
                                                               RefSizeMode mode) {
    if (images.size() > kMaxImages) return std::unexpected(RefReject::tooManyImages);
    if (videos.size() > kMaxVideos) return std::unexpected(RefReject::tooManyVideos);
    if (audios.size() > kMaxAudios) return std::unexpected(RefReject::tooManyAudios);
    if (images.size() + videos.size() + audios.size() > kMaxFiles) return std::unexpected(RefReject::tooManyFiles);
    // Lengths are checked before any clip is resolved because ladderFloor subtracts 5 from an
    // unsigned count. Zero frames is tested first to get its own message.
    for (const RefSpec& clip : videos) {
        if (clip.frames == 0) return std::unexpected(RefReject::videoNoFrames);
        if (clip.frames < 5) return std::unexpected(RefReject::videoTooShort);
    }
    std::vector<ResolvedRef> resolved;
    resolved.reserve(images.size() + videos.size() + audios.size());
    for (std::size_t i = 0; i < images.size(); ++i)
        resolved.push_back(resolveImage(images[i], i, targetWidth, targetHeight, mode));
    std::uint32_t soundtracks = 0;
    for (std::size_t i = 0; i < videos.size(); ++i) resolved.push_back(resolveVideo(videos[i], i, soundtracks));
    for (std::size_t i = 0; i < audios.size(); ++i) {
        ResolvedRef ref;
        ref.source = i;
        // Audio clips are numbered after the soundtracks: with two videos that have sound, the
        // first clip is audio 3. Both ordinals hold the same number here, while source remains the
        // index in the audio list.
        ref.ordinal = ref.audioOrdinal = soundtracks + 1 + static_cast<std::uint32_t>(i);
        ref.audioLatent = audioSteps(audios[i].audioSamples);
        ref.kind = RefKind::audio;
        resolved.push_back(ref);
    }
    return resolved;
}

}  // namespace minimax_h3
