#include "api/audio_input.h"

#include <cstring>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"
#include "media/wav.h"
#include "vision/media_features.h"

namespace api {
namespace {

base::Result<chat::AudioData> refuse(std::string message) { return base::fail("BadInputAudio", std::move(message)); }

base::Result<chat::AudioData> tooLong(std::uint64_t samples, std::uint64_t maxSamples) {
    return refuse(fmt::format("input_audio: {} samples at {} Hz pass the {} samples a request's clips may hold",
                              samples, vision::kAudioSampleRate, maxSamples));
}

chat::AudioData asBytes(std::span<const float> samples) {
    chat::AudioData out;
    out.bytes.resize(samples.size() * 4);
    std::memcpy(out.bytes.data(), samples.data(), out.bytes.size());
    return out;
}

base::Result<chat::AudioData> rawSamples(std::string bytes, std::uint64_t maxSamples) {
    if (bytes.size() % 4 != 0)
        return refuse(fmt::format("input_audio without a format is raw 32-bit float samples: {} bytes are not a "
                                  "whole number of samples (send \"format\": \"wav\" for a WAV file)",
                                  bytes.size()));
    if (bytes.size() / 4 > maxSamples) return tooLong(bytes.size() / 4, maxSamples);
    return chat::AudioData{std::move(bytes)};
}

base::Result<chat::AudioData> notDecodable(const base::Error& error) {
    return refuse(fmt::format("input_audio is not a decodable WAV file: {} ({})", error.detail, error.name));
}

// The clip is weighed on the frames its header declares, before a sample is
// decoded: it holds no more than those.
base::Result<chat::AudioData> wavSamples(std::string_view bytes, std::uint64_t maxSamples) {
    auto header = wav::readHeader(bytes);
    if (!header) return notDecodable(header.error());
    const std::uint64_t declared =
        wav::resampledFrames(header->declared_frames, header->sample_rate, vision::kAudioSampleRate);
    if (declared > maxSamples) return tooLong(declared, maxSamples);
    auto clip = wav::decode(bytes);
    if (!clip) return notDecodable(clip.error());
    const std::vector<float> mono = wav::mixToMono(clip->samples, clip->channels);
    if (mono.empty()) return refuse("input_audio: the WAV file holds no samples");
    return asBytes(wav::resampleLinear(mono, 1, clip->sample_rate, vision::kAudioSampleRate));
}

}  // namespace

base::Result<chat::AudioData> decodeInputAudio(std::string_view data, const std::string* format,
                                               std::uint64_t maxSamples) {
    constexpr std::string_view kMarker = ";base64,";
    const std::size_t at = data.find(kMarker);
    auto bytes = base::decodeBase64(at == std::string_view::npos ? data : data.substr(at + kMarker.size()));
    if (!bytes) return refuse("input_audio data is not valid base64");
    if (bytes->empty()) return refuse("input_audio data is empty");
    if (format == nullptr) return rawSamples(std::move(*bytes), maxSamples);
    if (base::equalsIgnoringCase(*format, "wav")) return wavSamples(*bytes, maxSamples);
    return refuse(fmt::format("input_audio format '{}' is not supported: send \"wav\" (16/24-bit PCM or 32-bit float), "
                              "or raw 32-bit float samples at {} Hz without a format",
                              std::string_view(*format).substr(0, 40), vision::kAudioSampleRate));
}

}  // namespace api
