/*
 * Turns the JSON body of a speech request into checked options, and finished WAV bytes into the
 * reply. readSpeechOptions runs the readers in a fixed order and stops at the first refusal, so a
 * body with several bad fields is answered for one of them. The engine's SpeechVoices decides
 * which names and speeds pass. After synthesis, sendSpeech takes the format chosen here and sends
 * either the whole WAV or its samples alone.
 */
#include "media/speech_options.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "audio/kokoro_synthesis.h"
#include "base/text.h"
#include "media/body_decode.h"
#include "media/body_scan.h"
#include "media/result_writer.h"
#include "media/wav.h"

namespace gen {

namespace {

constexpr std::size_t kWavHeaderBytes = 44;
constexpr std::size_t kListedVoiceBytes = 300;  // a refusal lists the voices up to this many bytes

// The names of a "voice" value: one name, or the names of a blend.
std::vector<std::string_view> voiceList(std::string_view voice, bool blends) {
    if (blends) return kokoro::voiceNames(voice);
    return {base::trim(voice, base::kSpaceTab)};
}

// Names are added whole while their own bytes stay within the limit; the separators are counted
// from the next round on. With 100 voices of which 40 fit, the text ends by giving the full count,
// 100.
std::string unknownVoice(std::string_view voice, const SpeechVoices& voices) {
    std::string listed;
    std::size_t shown = 0;
    for (const std::string& name : voices.names) {
        if (listed.size() + name.size() > kListedVoiceBytes) break;
        if (!listed.empty()) listed += ", ";
        listed += name;
        ++shown;
    }
    if (shown < voices.names.size())
        listed += fmt::format(", \u2026 ({} in all; GET /v1/models lists them)", voices.names.size());
    const std::string_view shownVoice = voice.size() > 64 ? voice.substr(0, 64) : voice;
    return fmt::format("unknown voice '{}'; this model's voices: {}", shownVoice, listed);
}

std::expected<std::string, std::string> readVoice(std::string_view body, const SpeechVoices& voices) {
    // The raw value is looked at first, because a number or an object would otherwise read as no
    // string and silently become the default voice.
    const std::string_view sent = sentValue(body, "voice");
    if (!sent.empty() && sent != "null" && sent.front() != '"')
        return std::unexpected("'voice' must be the name of a voice (a string)");
    auto raw = extractJsonString(body, "voice");
    std::string voice = raw ? jsonUnescape(*raw) : std::string();
    // Absent, null, empty and blank values all end here, before the lookup, so none of them is
    // refused as unknown.
    if (base::trim(voice, base::kSpaceTab).empty()) return voices.defaultVoice;
    const std::vector<std::string_view> names = voiceList(voice, voices.blends);
    // One unknown name refuses a whole blend. The empty check matters because all_of is true of an
    // empty list, which a value made of separators could give.
    const bool known = !names.empty() && std::all_of(names.begin(), names.end(), [&](std::string_view name) {
        return std::find(voices.names.begin(), voices.names.end(), name) != voices.names.end();
    });
    if (!known) return std::unexpected(unknownVoice(voice, voices));
    return voice;
}

std::expected<float, std::string> readSpeed(std::string_view body, const SpeechVoices& voices) {
    const std::string_view sent = sentValue(body, "speed");
    if (sent.empty() || sent == "null") return 1.0f;
    const auto value = extractJsonFloat(body, "speed");
    // The range is tested on the float the engine will get, so a tiny value such as 1e-50 becomes
    // 0 and is refused. A value that is not a number fails through the missing optional, and a NaN
    // through the negated comparison.
    const auto speed = static_cast<float>(value.value_or(0.0));
    if (!value || !(speed > 0.0f && speed <= kMaxSpeed))
        return std::unexpected(fmt::format("'speed' must be in (0, 5] (got {})", sent));
    if (!voices.rateControl && speed != 1.0f)
        return std::unexpected(fmt::format("'speed' must be 1 on this model: it speaks at one rate (got {})", sent));
    return speed;
}

// The text of a string option, none when it is absent or null.
std::string stringOption(std::string_view body, std::string_view key) {
    auto raw = extractJsonString(body, key);
    return raw ? jsonUnescape(*raw) : std::string();
}

std::expected<SpeechFormat, std::string> readFormat(std::string_view body) {
    const std::string format = stringOption(body, "response_format");
    if (format.empty() || format == "wav") return SpeechFormat::wav;
    if (format == "pcm") return SpeechFormat::pcm;
    return std::unexpected(fmt::format(
        "'response_format' must be 'wav' or 'pcm' \u2014 this server does not write {}", format.substr(0, 32)));
}

}  // namespace

std::expected<SpeechOptions, std::string> readSpeechOptions(std::string_view body, const SpeechVoices& voices) {
    SpeechOptions options;
    auto voice = readVoice(body, voices);
    if (!voice) return std::unexpected(std::move(voice.error()));
    options.voice = std::move(*voice);
    auto speed = readSpeed(body, voices);
    if (!speed) return std::unexpected(std::move(speed.error()));
    options.speed = *speed;
    auto format = readFormat(body);
    if (!format) return std::unexpected(std::move(format.error()));
    options.format = *format;
    if (const std::string streamFormat = stringOption(body, "stream_format"); !streamFormat.empty() && streamFormat != "audio")
        return std::unexpected(
            "'stream_format' must be 'audio' \u2014 this server streams its own progress events with \"stream\":true");
    if (!stringOption(body, "instructions").empty())
        return std::unexpected("'instructions' is not supported: this model takes no speaking style");
    return options;
}

base::Result<void> sendSpeech(http::Conn& conn, std::string_view wavBytes, SpeechFormat format, bool stream) {
    if (format == SpeechFormat::wav) return sendWav(conn, wavBytes, stream);
    // Taking the smaller of the two sizes keeps substr from throwing on bytes shorter than a
    // header; the samples are then empty.
    const std::string_view samples = wavBytes.substr(std::min(wavBytes.size(), kWavHeaderBytes));
    if (stream) return sendAudioEvent(conn, samples, "pcm");
    // Only the whole PCM answer reads the header, since its content type must state the rate:
    // 24000 Hz gives "audio/pcm;rate=24000".
    auto header = wav::readHeader(wavBytes);
    if (!header) return std::unexpected(header.error());
    return sendBytes(conn, fmt::format("audio/pcm;rate={}", header->sample_rate), samples);
}

}  // namespace gen
