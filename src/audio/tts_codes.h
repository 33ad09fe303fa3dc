#pragma once
// Speech-code generation: a chat-formatted utterance (and optionally a
// speaker embedding) becomes frames of 16 codes. The talker reads the text
// and the frames so far and samples code 0 of the next frame; the code
// predictor fills codes 1 to 15 by one of four paths (the switches
// VANTOR_TTS_GPU_PREDICT, VANTOR_TTS_CP_CACHE and VANTOR_TTS_COMPILE), which
// draw the same keys for the same codes: code c of frame f uses the key of
// seed + 16 f + c. Generation ends at the codec EOS as code 0 (that frame is
// not kept) or after the configuration's max_frames (2048).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/tts_model.h"
#include "base/error.h"
#include "models/media_engines.h"
#include "mx/array.h"

namespace tts {

// The keyed draw of one token from logits [1, 1, V]: greedy for a temperature
// of 0 or below; otherwise the logits scaled by 1 / temperature, those below
// the k-th largest removed when 0 < k < V, and one categorical draw. int32 [1].
mx::array sampleTokenWithKeyLazy(const mx::array& logits, float temperature, std::uint32_t topK, const mx::array& key);
// The index of the largest logit, int32 [1].
mx::array argmaxLastLazy(const mx::array& logits);
// As sampleTokenWithKeyLazy with the key of the counter's value, which then
// advances; greedy (no key drawn) for a temperature of 0 or below.
mx::array sampleTokenLazy(const mx::array& logits, std::uint32_t topK, std::uint64_t& counter, float temperature);
// Code 0: the control ids masked, the repetition penalty on the ids of the
// history, then sampleTokenLazy with the model's settings.
mx::array sampleCode0Lazy(const TtsModel& model, const mx::array& logits, const mx::array& mask,
                          std::span<const std::int32_t> history, std::uint64_t& counter);
// float32 [1, 1, V]: −inf at V − 1024 .. V − 1 except the codec EOS; all 0 when V < 1024.
mx::array code0Mask(const TtsConfig& config);

// The talker's first input (8 positions, 9 with a speaker) and the trailing
// text entries fed one a frame (the text after its first token, then tts_eos).
struct TalkerPrompt {
    mx::array prefill;
    std::vector<mx::array> trailing;
    mx::array ttsPad;
};
TalkerPrompt buildPrompt(const TtsModel& model, std::span<const std::uint32_t> ids, const mx::array* speaker);

// Frames in time order, code c of frame t at t × 16 + c. The ids are
// im_start, assistant, newline, the text (one token or more), then five
// closing ids. Progress "Generating audio" (step f, total 0) goes to the
// hooks every 8 frames, and the cancel probe is polled there. Errors:
// Cancelled, ShortTtsPrompt (fewer than 9 ids), MlxError, MlxEval, OutOfMemory.
base::Result<std::vector<std::int32_t>> generateCodes(TtsModel& model, std::span<const std::uint32_t> ids,
                                                      const mx::array* speaker, gen::ProgressHooks* hooks);

}  // namespace tts
