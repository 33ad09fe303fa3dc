/*
 * Maps words and comma-separated lists onto training settings without reporting errors: a word
 * that matches nothing becomes the default enum value and an unusable list piece is dropped, so a
 * caller that wants to refuse a misspelling has to check the text itself.
 */
#include "cli/training_words.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/text.h"

namespace training_words {
namespace {

using lora_training_config::LossWeighting;
using lora_training_config::TimestepSampling;

}  // namespace

TimestepSampling parseTimestepSampling(std::string_view text) {
    const std::string word = base::asciiLower(text);
    if (word == "logit_normal" || word == "logit-normal" || word == "logitnormal") return TimestepSampling::logitNormal;
    if (word == "flux_shift" || word == "flux-shift" || word == "fluxshift") return TimestepSampling::fluxShift;
    if (word == "content") return TimestepSampling::content;
    if (word == "style") return TimestepSampling::style;
    if (word == "balanced") return TimestepSampling::balanced;
    return TimestepSampling::uniform;
}

LossWeighting parseLossWeighting(std::string_view text) {
    const std::string word = base::asciiLower(text);
    if (word == "bell_shaped" || word == "bell-shaped" || word == "bellshaped" || word == "weighted") {
        return LossWeighting::bellShaped;
    }
    return LossWeighting::none;
}

std::vector<std::int64_t> parseBucketResolutions(std::string_view text) {
    std::vector<std::int64_t> resolutions;
    std::size_t start = 0;
    while (start <= text.size()) {
        // With no further comma find gives npos, the largest size_t, so min yields the end of the
        // text; start then becomes size + 1 and the loop ends.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string_view piece = base::trim(text.substr(start, comma - start), base::kSpaceTab);
        start = comma + 1;
        // from_chars takes a minus sign but no plus, so one plus is removed here: "+512" reads as
        // 512.
        if (piece.starts_with('+')) piece.remove_prefix(1);
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // The end check refuses trailing characters: "768px" stops at the p and is dropped.
        const bool reads = !piece.empty() && error == std::errc() && end == piece.data() + piece.size();
        if (reads && value >= 256 && value <= 2048) resolutions.push_back(value);
    }
    return resolutions;
}

}  // namespace training_words
