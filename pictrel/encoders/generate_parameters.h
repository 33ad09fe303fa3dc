#pragma once
// Sampling settings shared by the text generators, with their presets; the
// result record of a generation with its summary; and the shared sampling
// procedure: the repetition penalty over the latest generated ids, then
// greedy choice or nucleus sampling from the runtime's global random state.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "mx/array.h"

namespace generate_parameters {

struct GenerateParameters {
    int maxTokens = 0;  // 0 or more
    float temperature = 0;  // exactly 0: greedy
    float topP = 1;
    float repetitionPenalty = 1;  // exactly 1: off
    int repetitionContextSize = 0;  // 0 or more
    std::optional<std::uint64_t> seed;  // seeds the global random state at the start of a generation

    static constexpr int maxContextLength = 131072;
    static const GenerateParameters greedy;    // 2048, 0.0, 1.0, 1.0, 20
    static const GenerateParameters creative;  // 4096, 0.9, 0.95, 1.2, 20
    static const GenerateParameters balanced;  // 2048, 0.7, 0.9, 1.1, 20
};

struct GenerationResult {
    std::string text;
    std::vector<std::int32_t> tokens;  // generated ids, without the end id
    std::int64_t promptTokens = 0;
    std::int64_t generatedTokens = 0;
    double totalTime = 0;  // seconds, up to the end of generation
    double tokensPerSecond = 0;

    // "Prompt: n tokens", "Generated: n tokens", "Speed: %.1f tokens/s",
    // "Time: %.2fs", joined by line feeds.
    std::string summary() const;
};

// Fails with "invalidInput" when maxTokens or repetitionContextSize is negative.
base::Result<void> checkParameters(const GenerateParameters& parameters);

// Logits [V] with each distinct id among the last `contextSize` generated
// ones (and inside the vocabulary) divided by the penalty when positive,
// multiplied by it otherwise; float32, computed on the host.
mx::array applyRepetitionPenalty(const mx::array& logits, float penalty, int contextSize,
                                 const std::vector<std::int32_t>& generated);

// Zeroes the entries of one row of probabilities outside the nucleus: the
// most probable entries, taken from the top until their mass reaches topP
// (the entry that crosses stays in), as an ascending sort's running sum
// above 1 - topP keeps them; a topP too small for any entry keeps the most
// probable one. Expected linear time, without sorting the row.
void keepNucleus(float* row, std::size_t size, float topP);

// The next token of logits [..., V] (one per row), int32, unevaluated: the
// penalty when it is not 1 and ids were generated, then the largest logit at
// temperature 0, else a draw from the softmax at the temperature kept to its
// nucleus when topP is below 1 (the rest keep a weight of 1e-10), in the
// vocabulary's order.
mx::array sampleToken(const mx::array& logits, const GenerateParameters& parameters,
                      const std::vector<std::int32_t>& generated);

}  // namespace generate_parameters
