// The text-embedding cache: keys, both tiers, misses and clearing.
#include "core/text_embedding_cache.h"

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "flux2/flux2_test_models.h"
#include "mx/io.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace text_embedding_cache_test {

using text_embedding_cache::TextEmbeddingCache;
using text_embedding_cache::cacheKey;

TEST(TextEmbeddingCache, KeysAreStableHashesOfTheCaption) {
    // XXH64 with seed 0, as any process computes it.
    EXPECT_EQ(cacheKey(""), "emb_ef46db3751d8e999");
    EXPECT_EQ(cacheKey("abc"), "emb_44bc2cf5ad770999");
    // The caption is hashed as it stands, with no trimming or case folding, so a trailing space or
    // a capital letter leads to a separate entry.
    EXPECT_NE(cacheKey("a dog"), cacheKey("a dog "));
    EXPECT_NE(cacheKey("a dog"), cacheKey("A dog"));
    // A hash with leading zero bits is padded to 16 digits.
    std::string caption;
    // The search tries "caption 0", "caption 1" and so on until the first digit after "emb_" is a
    // zero. About one hash in sixteen has that, so it ends after few rounds. The size check then
    // expects 4 characters of prefix plus 16 digits.
    for (int i = 0; cacheKey(caption).substr(4, 1) != "0"; ++i) caption = "caption " + std::to_string(i);
    EXPECT_EQ(cacheKey(caption).size(), 20u);
    // The scan starts at position 4 because the prefix itself contains letters that are not
    // hexadecimal digits.
    for (const char* text : {"", "x", "a much longer caption with spaces"})
        EXPECT_EQ(cacheKey(text).find_first_not_of("0123456789abcdef", 4), std::string::npos);
}

TEST(TextEmbeddingCache, BothTiersAndMisses) {
    fixtures::TempDir dir;
    const mx::array pooled = mx::random::normal({1, 8}, mx::float32, 0, 1, mx::random::key(1));
    // One array is bfloat16 and the other float32, so reading them back shows whether the file
    // keeps the element type instead of widening it.
    const mx::array hidden = mx::astype(mx::random::normal({1, 5, 8}, mx::float32, 0, 1, mx::random::key(2)), mx::bfloat16);
    TextEmbeddingCache cache(dir / "deep" / "embeddings");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "deep" / "embeddings"));

    EXPECT_FALSE(cache.isCached("a dog"));
    ASSERT_TRUE(cache.saveEmbeddings(pooled, hidden, "a dog"));
    ASSERT_TRUE(cache.saveEmbeddings(pooled, pooled, "a dog "));
    EXPECT_EQ(cache.count(), 2);
    EXPECT_TRUE(std::filesystem::exists(dir / "deep" / "embeddings" / (cacheKey("a dog") + ".safetensors")));
    EXPECT_TRUE(std::filesystem::exists(dir / "deep" / "embeddings" / (cacheKey("a dog ") + ".safetensors")));

    // A later cache over the same folder reads the file, unchanged.
    TextEmbeddingCache later(dir / "deep" / "embeddings");
    // count() covers the memory tier alone and starts at 0 in a new cache, whereas isCached also
    // finds the file on disk. The two can therefore disagree until the entry has been read.
    EXPECT_EQ(later.count(), 0);
    EXPECT_TRUE(later.isCached("a dog"));
    auto read = later.getEmbeddings("a dog");
    // The result has two layers: the outer one tells whether the lookup worked, the inner one
    // whether anything was found. Both must be tested before the arrays are used.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->hidden.dtype(), mx::bfloat16);
    EXPECT_EQ((*read)->hidden.shape(), (mx::Shape{1, 5, 8}));
    EXPECT_EQ(pictrel_test::values((*read)->pooled), pictrel_test::values(pooled));
    // Reading from disk also puts the entry into memory, which raises the count from 0 to 1.
    EXPECT_EQ(later.count(), 1);

    // A file with only "pooled" is a miss and leaves the memory tier alone.
    ASSERT_TRUE(mx::save_safetensors((dir / "deep" / "embeddings" / (cacheKey("half") + ".safetensors")).string(),
                                     {{"pooled", pooled}}));
    auto half = later.getEmbeddings("half");
    ASSERT_TRUE(half);
    // An incomplete file counts as "not found" and not as an error, so a caller can simply compute
    // the embedding again.
    EXPECT_FALSE(*half);
    EXPECT_EQ(later.count(), 1);
    auto unknown = later.getEmbeddings("never saved");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);

    // A failed write keeps the memory entry.
    TextEmbeddingCache unwritable("/proc/none/embeddings");
    // No folder can be made at this path, yet the constructor raises nothing; the problem surfaces
    // when saving. The entry is still usable from memory in this process, so a false result here
    // does not mean that the cache lacks it.
    EXPECT_FALSE(unwritable.saveEmbeddings(pooled, hidden, "x"));
    EXPECT_TRUE(unwritable.isCached("x"));
    EXPECT_EQ(unwritable.count(), 1);
    EXPECT_FALSE(unwritable.clearCache());
}

TEST(TextEmbeddingCache, ClearingRemovesOnlySafetensorsFiles) {
    fixtures::TempDir dir;
    TextEmbeddingCache cache(dir.path());
    ASSERT_TRUE(cache.saveEmbeddings(mx::zeros({2}), mx::zeros({3}), "one"));
    ASSERT_TRUE(cache.saveEmbeddings(mx::zeros({2}), mx::zeros({3}), "two"));
    fixtures::writeFile(dir / "notes.txt", "kept");
    // The ending is compared with regard to letter case, so this file survives the clearing
    // although it begins with the prefix of the cache's own files.
    fixtures::writeFile(dir / "emb_x.SAFETENSORS", "kept");
    ASSERT_TRUE(cache.clearCache());
    EXPECT_EQ(cache.count(), 0);
    // isCached would still be true if a file had been left, so this covers the disk tier while the
    // count covers memory.
    EXPECT_FALSE(cache.isCached("one"));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.push_back(entry.path().filename());
    // A directory iterator promises no particular order, hence the sort before comparing.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"emb_x.SAFETENSORS", "notes.txt"}));
}

}  // namespace text_embedding_cache_test
