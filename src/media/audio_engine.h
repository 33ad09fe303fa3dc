#pragma once
// The audio engine's load by the folder's word: an ACE-Step pack (its model,
// autoencoder and text-encoder weights with the tokenizer, then its
// generator), a Kokoro voice, or a Qwen3-TTS voice with the pack's tokenizer.
#include <memory>
#include <string>

#include "base/error.h"
#include "media/engine_rows.h"
#include "models/media_engines.h"

namespace gen {

// Errors: MissingAceStepWeight (model.safetensors without "silence_latent"),
// the weight, tokenizer and row loaders' errors. Nothing stays loaded on error.
base::Result<std::unique_ptr<AudioEngine>> loadAudioEngine(const std::string& folder, MediaBackendId backend,
                                                           const MediaLoaders& loaders);

}  // namespace gen
