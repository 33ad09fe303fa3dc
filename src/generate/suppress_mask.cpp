/*
 * Builds a per-model lookup mask over token ids that marks the special tokens sampling must avoid.
 * The work runs in two steps, first collecting the flagged ids and then turning them into a
 * boolean array. An early exit returns nothing, which leaves sampling unrestricted.
 */
#include "generate/suppress_mask.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/logger.h"
#include "base/switches.h"

namespace generate {

std::optional<mx::array> installSuppressMask(const tokenizer::Tokenizer& tokenizer, std::string_view chatTemplate,
                                             std::span<const std::uint32_t> eosIds, std::uint32_t vocabSize) {
    if (!base::switches().suppress_reserved) {
        base::logging::info("[suppress] reserved-token suppression disabled by env");
        return std::nullopt;
    }
    if (chatTemplate.empty()) return std::nullopt;

    std::vector<std::uint32_t> flagged;
    for (const tokenizer::SpecialToken& special : tokenizer.special_tokens) {
        if (std::find(eosIds.begin(), eosIds.end(), special.id) != eosIds.end()) continue;
        // A plain substring match exempts a token, wherever in the template its text occurs.
        if (special.content.empty() || chatTemplate.find(special.content) != std::string_view::npos) continue;
        flagged.push_back(special.id);
    }
    if (flagged.empty()) return std::nullopt;

    std::vector<std::uint8_t> bytes(vocabSize, 0);
    // With vocabSize 5 and flagged ids 3 and 7, the bytes become 0 0 0 1 0; id 7 would fall
    // outside the buffer and is skipped.
    for (std::uint32_t id : flagged)
        if (id < vocabSize) bytes[id] = 1;
    auto mask = mx::capture([&] { return mx::array(bytes.data(), {static_cast<int>(vocabSize)}, mx::bool_); });
    if (!mask) {
        base::logging::warn("[suppress] mask build failed ({}); reserved-token suppression off", mask.error().name);
        return std::nullopt;
    }
    base::logging::info("[suppress] {} of {} flagged specials masked from sampling (template + eos exempt)", flagged.size(),
                  tokenizer.special_tokens.size());
    return *mask;
}

}  // namespace generate
