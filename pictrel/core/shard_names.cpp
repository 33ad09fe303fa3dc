#include "core/shard_names.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/text.h"

namespace shard_names {
namespace {

constexpr std::uint64_t kMaxShardTotal = 99999;

std::optional<std::uint64_t> wholeNumber(std::string_view text) {
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) return UINT64_MAX;
    return value;
}

}  // namespace

std::optional<ShardName> parseShardStem(std::string_view stem) {
    const auto pieces = base::splitNonEmpty(stem, '-');
    if (pieces.size() != 4 || pieces[0] != "model" || pieces[2] != "of") return std::nullopt;
    const auto number = wholeNumber(pieces[1]);
    const auto total = wholeNumber(pieces[3]);
    if (!number || !total) return std::nullopt;
    return ShardName{*number, *total};
}

std::string shardFileName(std::uint64_t number, std::uint64_t total) {
    char name[96];
    std::snprintf(name, sizeof name, "model-%05llu-of-%05llu.safetensors", static_cast<unsigned long long>(number),
                  static_cast<unsigned long long>(total));
    return name;
}

std::vector<std::string> missingShards(const std::set<std::uint64_t>& present, std::uint64_t total,
                                       const std::string& totalFrom) {
    if (total < 1 || total > kMaxShardTotal) return {"Invalid shard total in " + totalFrom};
    std::vector<std::string> missing;
    for (std::uint64_t number = 1; number <= total; ++number) {
        if (!present.contains(number)) missing.push_back(shardFileName(number, total));
    }
    return missing;
}

}  // namespace shard_names
