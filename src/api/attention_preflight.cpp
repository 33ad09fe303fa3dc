#include "api/attention_preflight.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/switches.h"

namespace api {
namespace {

constexpr std::uint64_t kMiB = 1'048'576;

std::uint64_t deepseekNeed(const AttentionGeometry& g, const AttentionInputs& in, std::uint64_t ffn) {
    const std::uint64_t n = in.promptTokens;
    const std::uint64_t width = g.kvHeads * g.headDim;
    std::uint64_t reach = 0;
    std::size_t count = std::min<std::size_t>(g.compressRatios.size(), 128);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t r = g.compressRatios[i];
        if (r == 0) continue;
        std::uint64_t span = r == 4 ? std::min(n / 4, g.indexTopK) : n / r;
        reach = std::max(reach, span);
    }
    std::uint64_t attended = std::min(n, std::min(g.slidingWindow, n) + reach + 1);
    std::uint64_t sub = std::min(in.dsv4SubChunk, std::max<std::uint64_t>(n, 1));
    return n * g.layers * width * 6 + (std::max(g.hidden, ffn) * 48 + attended * width * 4) * sub;
}

}  // namespace

std::uint64_t attentionMemoryNeed(const AttentionGeometry& g, const AttentionInputs& in) {
    std::uint64_t ffn = g.sharedExpertIntermediate + g.moeIntermediate * std::max<std::uint64_t>(g.expertsPerToken, 1);
    if (g.widenFeedForward) ffn = std::max(ffn, g.intermediate);
    if (ffn == 0) ffn = g.intermediate;
    std::uint64_t need;
    if (g.deepseekV4 && !g.compressRatios.empty()) {
        need = deepseekNeed(g, in, ffn);
    } else {
        const std::uint64_t n = in.promptTokens;
        std::uint64_t chunk = std::min(in.prefillChunk, std::max<std::uint64_t>(n, 1));
        std::uint64_t elements = n * g.layers * g.kvHeads * g.headDim;
        std::uint64_t kv = in.kvBits >= 16 ? elements * 4 : elements * (2 * in.kvBits + 1) / 8;
        std::uint64_t scores = g.headDim <= 128 || !in.scoresMaterialized ? 0 : g.heads * chunk * n * 2;
        std::uint64_t dequantized = in.kvBits < 16 ? n * g.kvHeads * g.headDim * 4 : 0;
        std::uint64_t working = std::max(g.hidden, ffn) * chunk * 48;
        need = kv + scores + dequantized + working;
    }
    return need + need / 4;
}

std::optional<std::string> attentionMemoryRefusal(std::uint64_t promptTokens, std::uint64_t need,
                                                  std::uint64_t activeBytes, std::uint64_t ceilingBytes) {
    std::uint64_t available = ceilingBytes > activeBytes ? ceilingBytes - activeBytes : 0;
    if (need <= available) return std::nullopt;
    base::logging::warn("  prompt {} tokens needs ~{}MB (KV+working+margin), ~{}MB available \u2014 rejecting", promptTokens,
                  need / kMiB, available / kMiB);
    return fmt::format(
        "Prompt ({} tokens) requires ~{}MB GPU memory but only ~{}MB available. Reduce prompt size or use a smaller "
        "model.",
        promptTokens, need / kMiB, available / kMiB);
}

std::uint64_t dsv4PrefillSubChunk() {
    const std::optional<std::string>& text = base::switches().dsv4_prefill_sub;
    std::uint64_t v = 0;
    if (text) {
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
        if (ec != std::errc() || end != text->data() + text->size()) v = 0;
    }
    return v == 0 ? std::uint64_t(512) : v;
}

}  // namespace api
