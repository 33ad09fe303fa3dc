#pragma once
// The options of a speech request (POST /v1/audio/speech) that every speech
// engine reads the same way: the voice, the speed, and the OpenAI fields
// "response_format", "stream_format" and "instructions"; then the answer in
// the format asked for. An engine says what it can speak (SpeechVoices); a
// value it cannot honour is a 400 naming the option.
//
//   auto options = gen::readSpeechOptions(body, voices);
//   if (!options) return gen::sendError(conn, 400, options.error());
//   ... synthesize in options->voice at options->speed ...
//   return gen::sendSpeech(conn, wavBytes, options->format, stream);
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/server_conn.h"

namespace gen {

// What a speech engine can speak.
struct SpeechVoices {
    std::vector<std::string> names;  // the voices a request may name, in the order a refusal lists them
    std::string defaultVoice;        // taken when "voice" is absent or empty
    bool blends = false;             // several names separated by commas mix their voices
    bool rateControl = false;        // the engine speaks at any speed of (0, kMaxSpeed]; else only at 1
};

inline constexpr float kMaxSpeed = 5.0f;

// The sound formats written: a 16-bit mono WAV file, or its samples alone
// (signed 16-bit little-endian, no header).
enum class SpeechFormat { wav, pcm };

struct SpeechOptions {
    std::string voice;  // one name of the engine, or a blend of them
    float speed = 1.0f;
    SpeechFormat format = SpeechFormat::wav;
};

// The options, checked in this order:
// - "voice": a string (not an object); each name one of the engine's, one
//   name unless the engine blends; else 400 "unknown voice '<v>'; this
//   model's voices: <names>" (a long list cut short says how many there
//   are and that GET /v1/models lists them).
// - "speed": a number in (0, kMaxSpeed] (1 when absent); an engine without
//   rate control takes only 1.
// - "response_format": "wav" (the default) or "pcm".
// - "stream_format": "audio" (the default); the server's own progress
//   stream is asked for with "stream": true.
// - "instructions": none of the engines takes a speaking style.
std::expected<SpeechOptions, std::string> readSpeechOptions(std::string_view body, const SpeechVoices& voices);

// The WAV file (of any writer of the server: a 44-byte header, then the
// samples) as the format asks: the whole answer (audio/wav, or
// audio/pcm;rate=<R> with the header dropped), or on a stream whose head is
// sent, one event {"type":"complete","format":<format>,"data":<base64>}.
base::Result<void> sendSpeech(http::Conn& conn, std::string_view wavBytes, SpeechFormat format, bool stream);

}  // namespace gen
