/*
 * Looks captions up in two tiers, memory first and then one file per caption, both under the same
 * hashed key. A file that is read enters memory, so later lookups of it skip the disk, and a save
 * fills both tiers. No method takes a lock, so threads sharing one cache must take turns.
 */
#include "core/text_embedding_cache.h"

#include <cstdio>
#include <system_error>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "mx/io.h"
#include "core/cache_files.h"
#include "core/replacing_write.h"

namespace text_embedding_cache {

std::string cacheKey(std::string_view caption) {
    char key[32];
    // The zero padding keeps every key at 4 + 16 = 20 characters, which with the terminator fits
    // the 32-byte buffer.
    std::snprintf(key, sizeof key, "emb_%016llx",
                  static_cast<unsigned long long>(XXH64(caption.data(), caption.size(), 0)));
    return key;
}

TextEmbeddingCache::TextEmbeddingCache(std::filesystem::path cacheDirectory)
    : cacheDirectory_(std::move(cacheDirectory)) {
    std::error_code ignored;
    std::filesystem::create_directories(cacheDirectory_, ignored);
}

// Tests only that the file exists, so true can still be followed by none from getEmbeddings when a
// tensor is absent.
bool TextEmbeddingCache::isCached(std::string_view caption) const {
    const std::string key = cacheKey(caption);
    if (memoryCache_.contains(key)) return true;
    std::error_code error;
    return std::filesystem::exists(fileOf(key), error);
}

base::Result<std::optional<Embeddings>> TextEmbeddingCache::getEmbeddings(std::string_view caption) {
    const std::string key = cacheKey(caption);
    if (const auto it = memoryCache_.find(key); it != memoryCache_.end()) return it->second;
    std::error_code error;
    if (!std::filesystem::exists(fileOf(key), error)) return std::nullopt;
    auto contents = mx::load_safetensors(fileOf(key).string());
    if (!contents) return std::unexpected(contents.error());
    const mx::array* pooled = contents->find("pooled");
    const mx::array* hidden = contents->find("hidden");
    // An incomplete file is not remembered, so each lookup reads it again until a save replaces
    // it.
    if (pooled == nullptr || hidden == nullptr) return std::nullopt;
    Embeddings embeddings{*pooled, *hidden};
    memoryCache_.insert_or_assign(key, embeddings);
    return embeddings;
}

base::Result<void> TextEmbeddingCache::saveEmbeddings(const mx::array& pooled, const mx::array& hidden,
                                                      std::string_view caption) {
    const std::string key = cacheKey(caption);
    memoryCache_.insert_or_assign(key, Embeddings{pooled, hidden});
    return replacing_write::writeReplacing(fileOf(key), [&](const std::string& partial) {
        return mx::save_safetensors(partial, {{"pooled", pooled}, {"hidden", hidden}});
    });
}

base::Result<void> TextEmbeddingCache::clearCache() {
    memoryCache_.clear();
    return cache_files::removeSafetensorsFiles(cacheDirectory_);
}

}  // namespace text_embedding_cache
