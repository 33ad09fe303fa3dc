#pragma once
// MiniMax-H3 reference media sized before any pixel is decoded: whether a
// set of references is acceptable, and for each the size it is decoded at,
// the frames of a clip it keeps, and its latent (grid, latent frames, audio
// latent steps). Pictures shrink toward the requested video's area ("match")
// or to a short side of 2048 ("max") and never grow; clips take a short side
// of 768 within 1344 × 768 of area, never past their own area, and keep the
// longest 17k + 5 frames they hold; audio runs 40 latent steps a second at
// 32 kHz. Audio streams are numbered from 1 over the clips' soundtracks
// first, then the audio references.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace minimax_h3 {

enum class RefKind : std::uint8_t { image = 0, video = 1, audio = 2 };

// "image", "video" or "audio".
std::string_view refKindName(RefKind kind);

// One reference as its header and samples describe it.
struct RefSpec {
    std::uint32_t width = 0, height = 0;  // the picture's or the clip's first frame's; 0 for audio
    std::uint32_t frames = 0;             // the frames a clip may use
    std::uint32_t audioSamples = 0;       // stereo frames at 32 kHz of an audio reference
    std::optional<std::uint32_t> soundtrackSamples;  // stereo frames at 32 kHz of a clip's soundtrack
    RefKind kind = RefKind::image;
};

// The sizes one reference resolved to.
struct ResolvedRef {
    std::uint64_t source = 0;    // its index within its own request array
    std::uint32_t ordinal = 0;   // its number in logs and labels, from 1
    std::uint32_t width = 0, height = 0;  // multiples of 32, at least 32; 0 for audio
    std::uint32_t frames = 0;             // clip frames kept, 5 + 17k
    std::uint32_t latentFrames = 0;       // a clip's latent length
    std::uint32_t gridHeight = 0, gridWidth = 0;  // height / 16 and width / 16
    std::uint32_t audioLatent = 0;        // latent steps of the soundtrack or audio clip; 0 when none
    std::uint32_t audioOrdinal = 0;       // the audio stream's number; 0 when none
    RefKind kind = RefKind::image;
    bool operator==(const ResolvedRef&) const = default;
};

enum class RefReject : std::uint8_t {
    tooManyImages,
    tooManyVideos,
    tooManyAudios,
    tooManyFiles,
    videoTooShort,
    videoNoFrames,
};

// The 400 text of a refusal.
std::string_view refRejectMessage(RefReject reject);

enum class RefSizeMode : std::uint8_t { match, max };

// The resolved references (images, then videos, then audios, each in request
// order) for a video of targetWidth × targetHeight, or the first refusal:
// counts (9 images, 3 videos, 3 audios, 12 in all), then clips without
// frames or under 5 of them.
std::expected<std::vector<ResolvedRef>, RefReject> resolveRefs(std::span<const RefSpec> images,
                                                               std::span<const RefSpec> videos,
                                                               std::span<const RefSpec> audios,
                                                               std::uint32_t targetWidth, std::uint32_t targetHeight,
                                                               RefSizeMode mode);

// Latent frames of a clip of `frames` (5 + 17k) frames: 5 (frames − 5) / 17 + 2.
std::uint32_t clipLatentFrames(std::uint32_t frames);

}  // namespace minimax_h3
