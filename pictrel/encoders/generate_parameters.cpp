#include "encoders/generate_parameters.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <numeric>
#include <random>
#include <set>

#include "mx/ops.h"
#include "mx/random.h"
#include "mx/transforms.h"

namespace generate_parameters {

const GenerateParameters GenerateParameters::greedy{2048, 0.0f, 1.0f, 1.0f, 20, std::nullopt};
const GenerateParameters GenerateParameters::creative{4096, 0.9f, 0.95f, 1.2f, 20, std::nullopt};
const GenerateParameters GenerateParameters::balanced{2048, 0.7f, 0.9f, 1.1f, 20, std::nullopt};

std::string GenerationResult::summary() const {
    char speed[64], time[64];
    std::snprintf(speed, sizeof speed, "%.1f", tokensPerSecond);
    std::snprintf(time, sizeof time, "%.2f", totalTime);
    return "Prompt: " + std::to_string(promptTokens) + " tokens\nGenerated: " + std::to_string(generatedTokens) +
           " tokens\nSpeed: " + speed + " tokens/s\nTime: " + time + "s";
}

base::Result<void> checkParameters(const GenerateParameters& p) {
    if (p.maxTokens < 0 || p.repetitionContextSize < 0)
        return base::fail("invalidInput", "maxTokens and repetitionContextSize must not be negative");
    return {};
}

mx::array applyRepetitionPenalty(const mx::array& logits, float penalty, int contextSize,
                                 const std::vector<std::int32_t>& generated) {
    const std::size_t from = generated.size() > static_cast<std::size_t>(contextSize)
                                 ? generated.size() - static_cast<std::size_t>(contextSize)
                                 : 0;
    const std::set<std::int32_t> recent(generated.begin() + static_cast<std::ptrdiff_t>(from), generated.end());
    mx::array host = mx::contiguous(mx::astype(mx::reshape(logits, {-1}), mx::float32));
    mx::eval(host);
    std::vector<float> values(host.data<float>(), host.data<float>() + host.size());
    for (std::int32_t id : recent) {
        if (id < 0 || static_cast<std::size_t>(id) >= values.size()) continue;
        float& v = values[static_cast<std::size_t>(id)];
        v = v > 0 ? v / penalty : v * penalty;
    }
    return mx::array(values, {static_cast<int>(values.size())});
}

void keepNucleus(float* row, std::size_t size, float topP) {
    double total = 0;
    for (std::size_t i = 0; i < size; ++i) total += row[i];
    // An entry stays while the mass of the entries above it is below this:
    // the entries the ascending running sum takes past 1 - topP.
    double limit = total - (1.0 - static_cast<double>(topP));
    std::vector<bool> keep(size, false);
    std::vector<std::uint32_t> candidates(size), greater, equal, less;
    std::iota(candidates.begin(), candidates.end(), 0u);
    std::minstd_rand pick(static_cast<std::uint32_t>(size));
    while (!candidates.empty() && limit > 0) {
        const float pivot = row[candidates[pick() % candidates.size()]];
        greater.clear();
        equal.clear();
        less.clear();
        double massGreater = 0;
        for (std::uint32_t i : candidates) {
            const float v = row[i];
            if (v > pivot) {
                greater.push_back(i);
                massGreater += v;
            } else {
                (v == pivot ? equal : less).push_back(i);
            }
        }
        if (massGreater >= limit) {
            candidates.swap(greater);
            continue;
        }
        for (std::uint32_t i : greater) keep[i] = true;
        limit -= massGreater;
        // Among equal entries the later index ranks higher, as an ascending
        // sort that keeps the lower index first leaves them.
        std::sort(equal.begin(), equal.end(), std::greater<>());
        for (std::uint32_t i : equal) {
            if (limit <= 0) break;
            keep[i] = true;
            limit -= row[i];
        }
        candidates.swap(less);
    }
    // A nucleus too small for any entry still holds the most probable one
    // (of equals the later index, as above).
    if (size != 0 && std::find(keep.begin(), keep.end(), true) == keep.end()) {
        std::size_t top = 0;
        for (std::size_t i = 1; i < size; ++i)
            if (row[i] >= row[top]) top = i;
        keep[top] = true;
    }
    for (std::size_t i = 0; i < size; ++i)
        if (!keep[i]) row[i] = 0.0f;
}

mx::array sampleToken(const mx::array& logits, const GenerateParameters& p, const std::vector<std::int32_t>& generated) {
    mx::array scores = logits;
    if (p.repetitionPenalty != 1.0f && !generated.empty())
        scores = applyRepetitionPenalty(logits, p.repetitionPenalty, p.repetitionContextSize, generated);
    if (p.temperature == 0.0f) return mx::astype(mx::argmax(scores, -1), mx::int32);
    mx::array kept =
        mx::contiguous(mx::astype(mx::softmax(mx::divide(scores, mx::array(p.temperature)), -1), mx::float32));
    if (p.topP < 1.0f) {
        mx::eval(kept);
        std::vector<float> host(kept.data<float>(), kept.data<float>() + kept.size());
        const auto width = static_cast<std::size_t>(kept.shape(-1));
        for (std::size_t row = 0; width != 0 && row < host.size() / width; ++row)
            keepNucleus(host.data() + row * width, width, p.topP);
        kept = mx::array(host, kept.shape());
    }
    const mx::array token = mx::random::categorical(mx::log(mx::add(kept, mx::array(1e-10f))), -1);
    return mx::astype(token, mx::int32);
}

}  // namespace generate_parameters
