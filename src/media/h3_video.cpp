/*
 * Reads what a model folder declares, names its component files, and turns a generated clip into a
 * JSON answer. The writer converts the frames and then the optional sound to bytes, appends both
 * as base64 to one in-memory string, and hands that to the connection in a single call. A
 * conversion error therefore returns before this code has sent anything.
 */
#include "media/h3_video.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/logger.h"
#include "base/read_file.h"
#include "media/result_writer.h"
#include "mx/ops.h"

namespace gen {

namespace {

constexpr std::size_t kConfigLimit = 1024 * 1024;
constexpr std::uint32_t kFps = 24;
constexpr std::uint32_t kAudioRate = 32000;

// Leaves one slash at the seam: "a/" with "/b" drops one, "a" with "b" gains one, and both give
// "a/b".
std::string joinPath(std::string_view folder, std::string_view name) {
    std::string out(folder);
    const bool folderSlash = !out.empty() && out.back() == '/';
    const bool nameSlash = !name.empty() && name.front() == '/';
    if (folderSlash && nameSlash) name.remove_prefix(1);
    else if (!folderSlash && !nameSlash) out += '/';
    out += name;
    return out;
}

// The frames as bytes, frame by frame, row by row, R G B.
base::Result<std::string> rgbBytes(const mx::array& video) {
    const mx::Dtype type = video.dtype();
    // The transpose moves channels from axis 1 to the end, and contiguous makes memory follow that
    // order, which the raw copy below depends on. The scaling maps -1 to 0, 0 to 127.5 (stored as
    // 127) and 1 to 255.
    mx::array scaled = (mx::contiguous(mx::transpose(video, {0, 2, 3, 4, 1})) + mx::array(1.0, type)) *
                       mx::array(127.5, type);
    // Clipping comes before the cast because values outside 0 to 255 have no dependable uint8
    // result. Infinities are replaced by 0 rather than clipped, so a positive one turns black, not
    // white.
    mx::array bytes =
        mx::astype(mx::where(mx::isfinite(scaled), mx::clip(scaled, mx::array(0.0, type), mx::array(255.0, type)),
                             mx::array(0.0, type)),
                   mx::uint8);
    // Arrays are lazy; the data pointer may be read only after eval.
    bytes.eval();
    const std::uint8_t* data = bytes.data<std::uint8_t>();
    if (data == nullptr) return base::fail("NoPixelData");
    return std::string(reinterpret_cast<const char*>(data), bytes.size());
}

// Interleaved left and right samples as little-endian 16-bit integers.
base::Result<std::string> pcmBytes(const mx::array& audio) {
    // Two rows of samples become left and right pairs; size() then counts single samples, two for
    // each moment in time.
    mx::array frames = mx::contiguous(mx::astype(mx::transpose(audio, {1, 0}), mx::float32));
    frames.eval();
    const float* samples = frames.data<float>();
    if (samples == nullptr) return base::fail("NoAudioData");
    std::string out(frames.size() * 2, '\0');
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const float v = samples[i];
        // Scaling by 32767 keeps the range symmetric, so -1 gives -32767. For example 0.5 gives
        // 16383.5, cut to 16383 (0x3FFF) and written as FF 3F.
        const auto s = std::isfinite(v) ? static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f)
                                        : std::int16_t{0};
        const auto u = static_cast<std::uint16_t>(s);
        out[i * 2] = static_cast<char>(u & 0xFF);
        out[i * 2 + 1] = static_cast<char>(u >> 8);
    }
    return out;
}

}  // namespace

bool h3ConfigDeclaresRef2va(std::string_view configText) {
    // With exceptions turned off, malformed text yields a discarded value, which counts as not
    // declaring the task.
    auto config = nlohmann::json::parse(configText, nullptr, false);
    if (config.is_discarded() || !config.is_object()) return false;
    auto tasks = config.find("tasks");
    if (tasks == config.end() || !tasks->is_array()) return false;
    return std::ranges::any_of(*tasks, [](const nlohmann::json& t) { return t.is_string() && t == "ref2va"; });
}

H3VideoEngine loadH3VideoEngine(const std::string& folder) {
    H3VideoEngine engine{folder, false};
    // An unreadable or oversized configuration is no error here; the flag just stays false.
    if (folder.starts_with('/')) {
        if (auto text = base::readFileLimited(folder + "/config.json", kConfigLimit))
            engine.ref2va = h3ConfigDeclaresRef2va(*text);
    }
    return engine;
}

bool hasPackFile(std::string_view folder, std::string_view name) {
    struct stat info {};
    return ::stat(joinPath(folder, name).c_str(), &info) == 0 && info.st_size > 0;
}

H3PackPaths packPaths(const H3VideoEngine& engine) {
    const std::string& f = engine.folder;
    // The values are matched by position, so their order must follow the fields of H3PackPaths.
    return {f,
            f + "/text_encoder.safetensors",
            f + "/transformer.safetensors",
            f + "/video_vae.safetensors",
            f + "/audio_vae.safetensors",
            f + "/turbo_lora.safetensors",
            f + "/refiner_lora.safetensors"};
}

base::Result<void> sendH3Video(http::Conn& conn, const H3Result& result, bool stream) {
    auto rgb = rgbBytes(result.video);
    if (!rgb) return std::unexpected(rgb.error());
    base::logging::info("[video] -> {}f {}x{} ({} rgb bytes)", result.frames, result.height, result.width,
                        rgb->size());
    // The opening differs between the two forms, while the fields after it are shared. The string
    // stays incomplete JSON until the closing brace is added after the optional audio.
    std::string body = stream ? "{\"type\":\"complete\"," : "{\"created\":0,";
    body += fmt::format("\"frames\":{},\"height\":{},\"width\":{},\"fps\":{},\"format\":\"rgb8\",\"data\":\"",
                        result.frames, result.height, result.width, kFps);
    base::appendBase64(body, *rgb);
    body += '"';
    if (result.audio) {
        auto pcm = pcmBytes(*result.audio);
        if (!pcm) return std::unexpected(pcm.error());
        body += fmt::format(",\"audio_sample_rate\":{},\"audio_channels\":2,\"audio_format\":\"pcm_s16le\","
                            "\"audio_data\":\"",
                            kAudioRate);
        base::appendBase64(body, *pcm);
        body += '"';
    }
    body += '}';
    if (stream) return conn.event("", body);
    return sendBytesJson(conn, body);
}

}  // namespace gen
