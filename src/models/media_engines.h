#pragma once
// The engines a media model loads into its registry entry, one slot per
// modality (image, audio, video, mesh), and the progress hooks every media
// engine reports through while a job runs. Each engine is touched by the
// inference thread only.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gen {

// What an engine calls while it works: progress, previews, and the cancel probe
// (true once the client has gone). Engines poll cancelled() between steps and
// end with the error Cancelled.
class ProgressHooks {
public:
    virtual ~ProgressHooks() = default;
    virtual void progress(std::string_view stage, std::uint32_t step, std::uint32_t total) = 0;
    struct Preview {
        std::uint32_t step = 0, total = 0, width = 0, height = 0, frames = 0, columns = 0, rows = 0;
        std::string_view jpeg;
    };
    virtual void preview(const Preview& preview) = 0;
    virtual bool cancelled() = 0;
};

class ImageEngine {
public:
    virtual ~ImageEngine() = default;
};

enum class AudioKind : std::uint8_t { qwen3Tts = 0, aceStep = 1, kokoro = 2 };

class AudioEngine {
public:
    virtual ~AudioEngine() = default;
    virtual AudioKind kind() const = 0;
};

class VideoEngine {
public:
    virtual ~VideoEngine() = default;
    virtual bool isMinimaxH3() const = 0;  // false: LTX
};

// A subject picture as 8-bit RGBA rows.
struct RgbaImage {
    std::span<const std::uint8_t> pixels;
    std::uint32_t width = 0, height = 0;
};

// The parameters of one image-to-3D generation.
struct MeshParams {
    std::uint64_t seed = 42;
    std::uint32_t steps = 30;
    float guidance = 5.0f;
    std::uint32_t octreeResolution = 256;
    std::uint32_t volumeQueryBatch = 32768;
    float surfaceLevel = 0.0f;
};

// The shape engine with its optional texture painter.
class MeshEngine {
public:
    virtual ~MeshEngine() = default;
    virtual bool hasPaint() const = 0;
    // The GLB file of the untextured mesh.
    virtual base::Result<std::string> generateGlb(const RgbaImage& image, const MeshParams& params,
                                                  ProgressHooks& hooks) = 0;
    // The GLB file of the painted mesh (the body gives the painter's own fields).
    virtual base::Result<std::string> paintedGlb(const RgbaImage& image, const MeshParams& params,
                                                 std::string_view body, ProgressHooks& hooks) = 0;
};

// The four slots of a registry entry; a media load fills the one of its modality.
struct MediaEngines {
    std::unique_ptr<ImageEngine> image;
    std::unique_ptr<AudioEngine> audio;
    std::unique_ptr<VideoEngine> video;
    std::unique_ptr<MeshEngine> mesh;
};

}  // namespace gen
