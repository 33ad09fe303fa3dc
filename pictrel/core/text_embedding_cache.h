#pragma once
// Caption embeddings (a pooled and a hidden-state array per caption) kept in
// memory and as safetensors files "emb_<16 hex digits>.safetensors", keyed
// by the XXH64 hash (seed 0) of the caption's UTF-8 bytes, so that a later
// process finds the files an earlier one wrote.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "mx/array.h"

namespace text_embedding_cache {

struct Embeddings {
    mx::array pooled;
    mx::array hidden;
};

// "emb_" and the caption's hash as 16 lower-case hexadecimal digits.
std::string cacheKey(std::string_view caption);

// Misses (no file, or a file without both tensors) are none; errors of the
// safetensors reader and writer and of listing or removal pass through.
class TextEmbeddingCache {
public:
    // The folder is created when missing; a failure shows later as misses
    // and write errors.
    explicit TextEmbeddingCache(std::filesystem::path cacheDirectory);

    const std::filesystem::path& cacheDirectory() const { return cacheDirectory_; }
    // Entries in the memory tier.
    std::int64_t count() const { return static_cast<std::int64_t>(memoryCache_.size()); }

    bool isCached(std::string_view caption) const;
    base::Result<std::optional<Embeddings>> getEmbeddings(std::string_view caption);
    // Kept in memory first, then written (the memory entry stays when the
    // write fails).
    base::Result<void> saveEmbeddings(const mx::array& pooled, const mx::array& hidden, std::string_view caption);
    // Empties the memory tier and removes the folder's safetensors files.
    base::Result<void> clearCache();

private:
    std::filesystem::path fileOf(const std::string& key) const { return cacheDirectory_ / (key + ".safetensors"); }

    std::filesystem::path cacheDirectory_;
    std::map<std::string, Embeddings> memoryCache_;
};

}  // namespace text_embedding_cache
