#pragma once
// Answering one prompt with a GGUF file on the keel engine, without the
// server (`vantor --model <file.gguf> --prompt "…"`).
#include <cstdint>
#include <string>

#include "base/error.h"
#include "engines/keel/keel_open_options.h"

namespace engines::keel {

// Opens the file (with its MTP support file when the settings ask), encodes
// the prompt as one user turn with the engine's chat encoder, and writes the
// answer to standard output as it is generated; returns the exit status 0.
// Greedy at temperature 0 or below, else sampled (min-p 0.05) with a clock
// seed. Errors: those of KeelEngine::open, SessionCreateFailed,
// SessionSyncFailed, SessionEvalFailed.
base::Result<int> runOneShot(const std::string& file, const KeelSettings& settings, const std::string& prompt,
                             std::uint32_t maxTokens, float temperature, std::uint32_t contextSize);

}  // namespace engines::keel
