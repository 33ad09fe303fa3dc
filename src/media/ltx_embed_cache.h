#pragma once
// The LTX prompt-embedding cache: the four prompt contexts of the text
// encoder and its connector (positive and negative, video and audio), kept
// in one safetensors file per key under a folder, so that a repeated prompt
// in staged mode runs neither the text encoder nor the connector. The key is
// the MD5 digest of the prompt's padded token ids, whether negatives are
// needed and the pack's generation. A read problem is a silent miss; a
// write problem is one warning; nothing ever deletes a file.
//
//   const std::string key = gen::embedCacheKeyHex(ids, needsNegatives, engine.config.model_v25);
//   if (auto hit = gen::tryLoadCachedEmbeds(folder, key, needsNegatives)) ...
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mx/array.h"

namespace gen {

struct CachedEmbeds {
    mx::array positiveVideo, positiveAudio;
    std::optional<mx::array> negativeVideo, negativeAudio;  // both or neither
};

// 32 lowercase hex digits: MD5 over the ids (u32 little-endian each), then
// the bytes negatives (1/0), 5 for a 2.5 pack else 3, and 1.
std::string embedCacheKeyHex(std::span<const std::uint32_t> ids, bool negatives, bool modelV25);

// "<folder>/<key>.safetensors", none when it would not fit 1,023 bytes.
std::optional<std::string> embedCachePath(std::string_view folder, std::string_view key);

// The cached contexts, evaluated; none when the file is missing or
// unreadable, lacks pos_v or pos_a, or lacks neg_v or neg_a while negatives
// are needed (negatives in the file are dropped when they are not).
std::optional<CachedEmbeds> tryLoadCachedEmbeds(std::string_view folder, std::string_view key, bool negatives);

// Writes pos_v, pos_a and, when present, neg_v and neg_a, replacing the
// file; logs "embeds cached: <path>" or the failed write at warn level.
void saveCachedEmbeds(std::string_view folder, std::string_view key, const CachedEmbeds& embeds);

}  // namespace gen
