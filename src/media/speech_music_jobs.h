#pragma once
// The speech job on a Qwen3-TTS voice (with voice cloning from a reference
// recording and a cache-warming mode) and the music job on an ACE-Step pack:
// validation (400 before any stream), the engine run with progress events
// when streaming, and the WAV as the body or base64 in one final event.
#include <string_view>

#include "base/error.h"
#include "http/server_conn.h"
#include "models/media_engines.h"

namespace gen {

// The engine is a Qwen3-TTS one (voice and tokenizer present).
base::Result<void> handleTtsSpeech(http::Conn& conn, std::string_view body, AudioEngine& engine);
// The engine is an ACE-Step one (pack and generator present).
base::Result<void> handleMusic(http::Conn& conn, std::string_view body, AudioEngine& engine);

}  // namespace gen
