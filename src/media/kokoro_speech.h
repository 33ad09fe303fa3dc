#pragma once
// The speech job on a Kokoro voice: validation (400 before any stream), the
// request text written out (numbers, money, symbols) and turned into the
// model's phonemes (its pronunciation tables, then suffixes, acronyms and
// letter-to-sound rules), synthesis, and the 16-bit WAV as the body or
// base64 in one final event.
//
//   handlers.kokoroSpeech = gen::handleKokoroSpeechJob;
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "audio/kokoro.h"
#include "base/error.h"
#include "http/server_conn.h"
#include "media/speech_options.h"
#include "models/model_registry.h"

namespace gen {

// The request text with numbers in English words ("3.14" → "three point one
// four", "$5" → "five dollars"; a number beyond 64 bits is dropped), the
// symbols # % & + = @ as words between spaces, and tabs and line breaks as
// spaces.
std::string normalizeKokoroText(std::string_view text);

// The phoneme string of normalised text: each word from the pronunciation
// tables (its case variants, then a known stem with the sound of its
// suffix), else spelled letter by letter when it is an acronym, else by
// letter-to-sound rules; words separated by one space, other bytes
// (punctuation) kept in place.
std::string phonemizeKokoro(const kokoro_g2p::Phonemizer& phonemizer, std::string_view text);

// A mono 16-bit PCM WAV: each sample clamped to [-1, 1], times 32767 and
// truncated toward zero; a sample that is not finite is written as 0.
std::string kokoroWav(std::span<const float> samples, std::uint32_t sampleRate);

// The pack's voices (the tensors of its voices file, sorted by name),
// blendable, at any speed.
SpeechVoices kokoroVoices(const kokoro::Engine& engine);

// A speech request on a Kokoro voice, checked against the engine.
struct KokoroRequest {
    std::string text, voice, phonemes;
    float speed = 1.0f;
    std::uint64_t seed = 0;
    SpeechFormat format = SpeechFormat::wav;
};

// The request's fields in order (no warm_only, the text (speechInput), no
// ref_audio, the speech options of readSpeechOptions with the pack's
// voices, "seed"), then its phonemes
// against the model's context (kokoro::speakableTokens), or the 400 text of
// the first that fails.
std::expected<KokoroRequest, std::string> readKokoroRequest(std::string_view body, const kokoro::Engine& engine);

// Answers one POST /v1/audio/speech on the engine; the result is an error
// only when writing to the client failed.
base::Result<void> handleKokoroSpeech(http::Conn& conn, std::string_view body, const kokoro::Engine& engine);

// The job handler of the media service's Kokoro slot: the entry's audio
// engine is a loaded Kokoro engine.
base::Result<void> handleKokoroSpeechJob(http::Conn& conn, std::string_view body, model_registry::LoadedModel& entry);

}  // namespace gen
