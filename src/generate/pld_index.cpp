#include "generate/pld_index.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <vector>

#include "base/error_names.h"

namespace pld_index {
namespace {

constexpr std::size_t kRearmMinGenerated = 16;
constexpr std::size_t kRearmWindow = 32;
constexpr double kRearmRate = 0.25;
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::uint64_t trigramHash(const std::uint32_t* ids) {
    std::uint64_t h = kFnvOffset;
    for (int i = 0; i < 3; ++i) h = (h ^ ids[i]) * kFnvPrime;
    return h;
}

bool sameTokens(std::span<const std::uint32_t> context, std::size_t a, std::size_t b, std::size_t n) {
    return std::equal(context.begin() + static_cast<std::ptrdiff_t>(a),
                      context.begin() + static_cast<std::ptrdiff_t>(a + n),
                      context.begin() + static_cast<std::ptrdiff_t>(b));
}

}  // namespace

base::Result<float> ngramRepeatScore(std::span<const std::uint32_t> tokens) {
    if (tokens.size() < 3) return 0.0f;
    try {
        std::unordered_map<std::uint64_t, std::uint32_t> counts;
        counts.reserve(tokens.size() - 2);
        for (std::size_t i = 0; i + 2 < tokens.size(); ++i) ++counts[trigramHash(&tokens[i])];
        const auto repeated = std::count_if(counts.begin(), counts.end(), [](const auto& c) { return c.second > 1; });
        return static_cast<float>(static_cast<double>(repeated) / static_cast<double>(counts.size()));
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory, "the trigram table could not grow");
    }
}

std::span<const std::uint32_t> findDraft(std::span<const std::uint32_t> context, std::uint32_t keyLen,
                                         std::uint32_t cap) {
    const std::size_t K = std::max<std::uint32_t>(keyLen, 1);
    if (context.empty() || cap == 0) return {};
    const std::size_t T = context.size() - 1;  // the last token's index
    if (T < K) return {};
    const std::size_t key = context.size() - K;
    for (std::size_t s = T - K + 1; s-- > 0;) {
        if (!sameTokens(context, s, key, K)) continue;
        const std::size_t from = s + K;
        return context.subspan(from, std::min<std::size_t>(cap, context.size() - from));
    }
    return {};
}

double recentTrigramHitRate(std::span<const std::uint32_t> context, std::size_t window) {
    const std::size_t T = context.size();
    const std::size_t start = std::max<std::size_t>(T > window ? T - window : 0, 3);
    if (start >= T) return 0.0;
    std::size_t hits = 0;
    for (std::size_t p = start; p < T; ++p) {
        for (std::size_t q = 0; q + 4 <= p; ++q) {
            if (sameTokens(context, q, p - 3, 3)) {
                ++hits;
                break;
            }
        }
    }
    return static_cast<double>(hits) / static_cast<double>(T - start);
}

bool worthRearming(std::span<const std::uint32_t> history, std::span<const std::uint32_t> generated) {
    if (generated.size() < kRearmMinGenerated) return false;
    std::vector<std::uint32_t> context(history.begin(), history.end());
    context.insert(context.end(), generated.begin(), generated.end());
    return recentTrigramHitRate(context, std::min(generated.size(), kRearmWindow)) >= kRearmRate;
}

}  // namespace pld_index
