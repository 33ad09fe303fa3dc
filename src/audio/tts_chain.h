#pragma once
// The code predictor of one audio frame as a pure function of arrays: from
// the talker's hidden state and code 0 it predicts codes 1 to 15 one after
// the other, recomputing the whole short prefix at each step, and forms the
// frame's codec embedding sum. The closure form is what the generator
// compiles once per model and replays every frame; the temperature and top-k
// it reads from the model are constants of the compiled graph.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/tts_layers.h"
#include "audio/tts_model.h"

namespace tts {

struct FrameCodes {
    mx::array codes;     // int32 [16], code 0 first
    mx::array codecSum;  // [1, 1, talker hidden]
};

// Logits of code group g + 1 from the predictor inputs so far ([h, codec
// embedding of code 0, predictor embeddings of codes 1 .. g]), uncached.
mx::array predictorLogits(const TtsModel& model, const std::vector<mx::array>& inputs, std::uint32_t g,
                          const StackConfig& config);

// Codes 1 .. 15 sampled with keys[i] for code i + 1 while keys last, greedy
// after; `plainOps` keeps fused kernels out (a graph that is compiled), and
// code c starts evaluating when c is a multiple of a stride other than 0.
FrameCodes cpChainBody(const TtsModel& model, const mx::array& hidden, const mx::array& code0,
                       std::span<const mx::array> keys, bool plainOps, std::uint32_t stride = 0);

// The closure entry: inputs [hidden, code 0, up to 15 keys]; the two arrays
// of cpChainBody, or no output for another input count or a failure.
std::vector<mx::array> cpChainClosureCallback(const TtsModel& model, const std::vector<mx::array>& inputs);

// Makes the model's compiled chain current for its temperature and top-k:
// drops one compiled for other values and compiles anew, unless a compile
// failed before (then it stays absent for the model's life).
void prepareCompiledChain(TtsModel& model);

}  // namespace tts
