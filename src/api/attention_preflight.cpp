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

}  // namespace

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
