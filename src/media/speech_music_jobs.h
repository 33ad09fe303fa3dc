#pragma once
// The speech job on a Qwen3-TTS voice (with voice cloning from a reference
// recording and a cache-warming mode) and the music job on an ACE-Step pack:
// validation (400 before any stream), the engine run with progress events
// when streaming, and the WAV as the body or base64 in one final event.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/server_conn.h"
#include "media/body_scan.h"
#include "media/speech_options.h"
#include "models/media_engines.h"

namespace gen {

// A speech request on a Qwen3-TTS voice: its text, its speech options and
// the reference recording's samples when it clones a voice.
struct TtsSpeechRequest {
    std::string text;
    SpeechOptions options;
    std::optional<std::vector<float>> reference;
};

// A Qwen3-TTS pack speaks in one voice (kTtsVoice), at one rate; it takes
// another voice only as a reference recording ("ref_audio").
inline constexpr std::string_view kTtsVoice = "default";
// That voice, as the speech options read it.
SpeechVoices ttsVoices();

// The length of a piece of music, in seconds.
inline constexpr CountBound kMusicDuration{"duration_seconds", 60, 10, 600};

// The text (speechInput), the speech options (readSpeechOptions with the
// one voice) and the reference recording: a broken one degrades
// to the plain voice with a warning, as does one the voice cannot use, but a
// WAV header the reader refuses (zero channels, a rate below 1000 Hz, more
// samples than wav::kMaxInputSamples) is a 400 text.
std::expected<TtsSpeechRequest, std::string> readTtsSpeechRequest(std::string_view body, bool hasSpeakerEncoder);

// The fields of a music request, or the 400 text of the first invalid one.
std::expected<MusicRequest, std::string> readMusicRequest(std::string_view body);

// The engine is a Qwen3-TTS one (voice and tokenizer present).
base::Result<void> handleTtsSpeech(http::Conn& conn, std::string_view body, AudioEngine& engine);
// The engine is an ACE-Step one (pack and generator present).
base::Result<void> handleMusic(http::Conn& conn, std::string_view body, AudioEngine& engine);

}  // namespace gen
