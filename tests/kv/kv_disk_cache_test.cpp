// The prefix cache's disk tier: the files a persist step writes, growing an
// entry over several steps, the scan that judges what lies on disk, restores,
// the byte budget and the folder lock.
#include "kv/kv_disk_cache.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>

#include <fmt/format.h>

#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "mx/io.h"
#include "mx/ops.h"

namespace kv_disk_cache_test {

namespace fs = std::filesystem;
using kv_disk_cache::DiskTier;
using kv_disk_cache::IndexEntry;

// Default options are the unquantized case: metadata written for them names scheme "off" with bits
// and group_size 0.
const kv_quant::Options kDense{};
// Group size 64 equals the head dimension cacheOf uses, so each row forms a single quantization
// group.
const kv_quant::Options kFourBit{64, kv_quant::Scheme::affine, 4};

// A two-layer cache of n tokens, heads 1, head dim 64, whose rows hold
// `first + position` so restored rows tell where they came from.
kv::KVCache cacheOf(int n, kv_quant::Options opts = kDense, float first = 0.0f) {
    auto cache = kv::KVCache::initWithConfigAndHeadDim(2, opts);
    EXPECT_TRUE(cache);
    // The n positions become a column that is broadcast over 64 widths, so every float of row r
    // equals first + r. With first = 100, row 2046 reads 2146 in each column, which is what the
    // restore test checks.
    mx::array rows = mx::broadcast_to(
        mx::reshape(mx::arange(first, first + static_cast<float>(n), 1.0, mx::float32), {1, 1, n, 1}), {1, 1, n, 64});
    // One array serves as keys and values of both layers, so a test that looks at the keys of one
    // layer knows what the others should hold.
    for (std::uint32_t layer = 0; layer < 2; ++layer) EXPECT_TRUE(cache->update(layer, rows, rows, 0));
    return std::move(*cache);
}

// Builds consecutive ids, so two lists with the same `first` are prefixes of each other, while
// starts far apart give prompts that share nothing. tokensOf(4000) is a prefix of tokensOf(5000);
// tokensOf(600, 10000) runs from 10000 to 10599 and overlaps neither.
std::vector<std::uint32_t> tokensOf(int n, std::uint32_t first = 1) {
    std::vector<std::uint32_t> t(static_cast<std::size_t>(n));
    std::iota(t.begin(), t.end(), first);
    return t;
}

// The layout cacheOf produces: two attention layers, one head, width 64, float32, no recurrent
// states. Tests pass it to restores that should succeed and alter a single field to provoke a
// refusal.
const kv_disk_cache::KvGeometry kGeometry{{{true, 1, 64, 64}, {true, 1, 64, 64}}, mx::float32, {}};

// Each test declares its Tier before the DiskTier it opens, so the DiskTier is destroyed first and
// the temporary folder outlives it.
struct Tier {
    fixtures::TempDir home;
    // Must stay below `home`: default member initializers run in declaration order, and this one
    // reads `home`.
    std::string root = (home / "kv-cache").string();

    // May be called again on the same Tier to imitate a restart, but only after the earlier
    // DiskTier is gone, because that one holds the folder lock. The expectation is non-fatal since
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    DiskTier open(std::uint64_t budget = 0) {
        auto tier = DiskTier::init(root, "0123456789abcdef", budget);
        EXPECT_TRUE(tier) << tier.error().name;
        return std::move(*tier);
    }
    // The folder name is a fixed fingerprint of 16 hex digits, the same form modelFingerprint
    // returns, so tests can build paths without a model folder.
    std::string dir() const { return root + "/0123456789abcdef"; }
    // Entry folders are "e" plus the id without padding, and ids start at 1 in an empty folder.
    std::string entry(int id) const { return dir() + "/e" + std::to_string(id); }
};

// Runs one persist step. True means that rows are still waiting for a further step; false covers a
// finished entry, a state that is not eligible and a failed write alike, so callers look at the
// index, the files or the log to tell these apart.
bool persist(DiskTier& tier, const std::vector<std::uint32_t>& tokens, const kv::KVCache& cache, bool tools = false,
             const std::vector<kv::SSMCheckpoint>* checkpoints = nullptr) {
    // The request carries a pointer to the snapshot, so the snapshot is kept in a local that lives
    // until the step returns.
    auto snap = cache.snapshot();
    return tier.persist({tokens, &*snap, checkpoints, tools});
}

int rowsOf(const std::string& chunk) {
    // Counts rows on axis 2 of layer 0's keys, reading the file itself rather than what the index
    // claims about it.
    auto file = mx::load_safetensors(chunk);
    EXPECT_TRUE(file);
    return file->find("0.k")->shape(2);
}

// The value of row r of layer 1's keys.
float keyAt(const kv::KVCache& cache, int r) {
    // The raw pointer below assumes tightly packed float32 rows, so a view or another float type
    // is first turned into a contiguous float32 array. With shape {1, 1, n, 64}, row r then begins
    // at element r * 64.
    mx::array rows = mx::contiguous(mx::astype(cache.layers[1].k, mx::float32));
    // Arrays are computed lazily; the buffer can be read only after eval().
    rows.eval();
    return rows.data<float>()[r * 64];
}

unsigned modeOf(const std::string& path) {
    // Zeroed so that a failed stat reports mode 0, which matches neither 0600 nor 0700 and fails
    // the comparison.
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Drops the file type bits and keeps the permissions of owner, group and others.
    return st.st_mode & 0777;
}

TEST(DiskTierFormat, PersistWritesChunksTokensAndMetadata) {
    Tier t;
    DiskTier tier = t.open();
    fixtures::OutputCapture err(2);
    // 2600 rows split into 1024 + 1024 + 552. False here means that all three chunks went out in a
    // single step.
    EXPECT_FALSE(persist(tier, tokensOf(2600), cacheOf(2600)));
    const std::string log = err.finish();
    const std::string e = t.entry(1);
    // Only the last chunk may be short; all earlier ones hold exactly 1024 rows.
    EXPECT_EQ(rowsOf(e + "/c000000.safetensors"), 1024);
    EXPECT_EQ(rowsOf(e + "/c000001.safetensors"), 1024);
    EXPECT_EQ(rowsOf(e + "/c000002.safetensors"), 552);
    EXPECT_FALSE(fs::exists(e + "/c000003.safetensors"));
    // Four bytes per token id, 10400 in all. The scan relies on this relation to spot a cut file.
    EXPECT_EQ(fs::file_size(e + "/tokens.bin"), 4u * 2600);
    // The first two chunks hold tensors of equal names and shapes, so s0 stands for both sizes.
    const auto s0 = fs::file_size(e + "/c000000.safetensors"), s2 = fs::file_size(e + "/c000002.safetensors");
    // Compared as a whole string, so a changed field, order or spacing fails. "bytes" adds up
    // tokens.bin and the chunks, and leaves out meta.json itself.
    EXPECT_EQ(fixtures::readFile(e + "/meta.json"),
              fmt::format(R"({{"v":3,"kv_len":2600,"tokens":2600,"has_tools":false,"scheme":"off","bits":0,)"
                          R"("group_size":0,"chunk_tokens":1024,"bytes":{},"chunk_bytes":[{},{},{}],"ssm":[]}})",
                          4 * 2600 + 2 * s0 + s2, s0, s0, s2));
    // The temporary name must not remain once a step has finished.
    EXPECT_FALSE(fs::exists(e + "/meta.json.tmp"));
    EXPECT_NE(log.find("  [disk-cache] persisted 2600/2600 tokens (+3 chunks, 0 ssm-cp, "), std::string::npos) << log;
    // Folders are 0700 and files 0600: cached prompts are readable by their owner only, at each
    // level from the root down.
    EXPECT_EQ(modeOf(t.root), 0700u);
    EXPECT_EQ(modeOf(t.dir()), 0700u);
    EXPECT_EQ(modeOf(e), 0700u);
    for (const char* f : {"/meta.json", "/tokens.bin", "/c000000.safetensors"}) EXPECT_EQ(modeOf(e + f), 0600u) << f;

    // An affine entry names its quantization and carries scales and biases.
    EXPECT_FALSE(persist(tier, tokensOf(600, 9000), cacheOf(600, kFourBit)));
    // The ids start at 9000 and share no prefix with the first prompt, so this state becomes entry
    // 2 instead of extending entry 1.
    EXPECT_NE(fixtures::readFile(t.entry(2) + "/meta.json").find(R"("scheme":"affine","bits":4,"group_size":64)"),
              std::string::npos);
    auto chunk = mx::load_safetensors(t.entry(2) + "/c000000.safetensors");
    ASSERT_TRUE(chunk);
    // Layer 1 is checked so that a writer which quantizes or names only the first layer is
    // noticed.
    for (const char* name : {"1.k", "1.v", "1.ks", "1.kb", "1.vs", "1.vb"}) EXPECT_TRUE(chunk->find(name)) << name;
}

TEST(DiskTierFormat, ShortStatesAndTurboCachesAreNeverPersisted) {
    Tier t;
    DiskTier tier = t.open();
    // One state just too short to be worth an entry; 600 positions are accepted in other tests.
    EXPECT_FALSE(persist(tier, tokensOf(511), cacheOf(511)));
    // 600 positions would be enough, so only the scheme can be the reason for refusing this one.
    EXPECT_FALSE(persist(tier, tokensOf(600), cacheOf(600, {64, kv_quant::Scheme::turboquant_4, 4})));
    // A token list longer than the state: only the positions the state holds count.
    EXPECT_FALSE(persist(tier, tokensOf(900), cacheOf(500)));
    // The return values above would be false for completed entries too. The empty index and the
    // absent folder are what show that nothing was written.
    EXPECT_TRUE(tier.index.empty());
    EXPECT_FALSE(fs::exists(t.entry(1)));
}

TEST(DiskTierWriting, ExtendingAnEntryKeepsItsIdAndCompleteChunks) {
    Tier t;
    DiskTier tier = t.open();
    // Leaves chunks of 1024, 1024 and 952 rows, so the third is incomplete when the entry grows.
    persist(tier, tokensOf(3000), cacheOf(3000));
    ASSERT_EQ(tier.index.size(), 1u);
    fixtures::OutputCapture err(2);
    // 5000 rows need five chunks, the last with 904. Chunks 0 and 1 are full and stay as they are;
    // chunk 2 is rewritten to reach 1024 rows, and 3 and 4 are new, which gives the three chunks
    // in the log.
    persist(tier, tokensOf(5000), cacheOf(5000));
    const std::string log = err.finish();
    ASSERT_EQ(tier.index.size(), 1u);
    EXPECT_EQ(tier.index[0].id, 1u);
    EXPECT_EQ(tier.index[0].kv_len, 5000u);
    EXPECT_EQ(tier.index[0].chunk_bytes.size(), 5u);
    EXPECT_NE(log.find("persisted 5000/5000 tokens (+3 chunks"), std::string::npos) << "chunks 2, 3 and 4: " << log;
    EXPECT_EQ(rowsOf(t.entry(1) + "/c000002.safetensors"), 1024);
    EXPECT_EQ(fs::file_size(t.entry(1) + "/tokens.bin"), 4u * 5000);

    // A prefix of the entry only re-stamps it.
    const std::string meta = fixtures::readFile(t.entry(1) + "/meta.json");
    const std::uint64_t stamp = tier.index[0].last_use;
    EXPECT_FALSE(persist(tier, tokensOf(4000), cacheOf(4000)));
    EXPECT_EQ(tier.index.size(), 1u);
    EXPECT_GT(tier.index[0].last_use, stamp);
    // The stamp lives in the index and is no field of meta.json, so refreshing it leaves the
    // file's text as it was.
    EXPECT_EQ(fixtures::readFile(t.entry(1) + "/meta.json"), meta);

    // Another tools flag is another entry.
    persist(tier, tokensOf(4000), cacheOf(4000), /*tools=*/true);
    // The same 4000 tokens are a prefix of entry 1, yet the flag is part of the key, so they may
    // not be answered from it.
    EXPECT_EQ(tier.index.size(), 2u);
    EXPECT_EQ(tier.index[1].id, 2u);
}

TEST(DiskTierWriting, ALoweredCapGrowsTheEntryOverSteps) {
    Tier t;
    DiskTier tier = t.open();
    // Even the smallest cap lets one chunk through per step; otherwise a large state could never
    // make progress.
    tier.commit_write_cap = 1;  // one chunk per step
    // The same snapshot source is offered at each step, and the tier continues from the entry's
    // kv_len: 1024, then 2048, then 2600.
    const kv::KVCache cache = cacheOf(2600);
    const auto tokens = tokensOf(2600);
    EXPECT_TRUE(persist(tier, tokens, cache));
    // After a partial step the entry is already valid at a chunk boundary, and kv_len counts just
    // the rows on disk.
    EXPECT_EQ(tier.index[0].kv_len, 1024u);
    EXPECT_TRUE(persist(tier, tokens, cache));
    EXPECT_EQ(tier.index[0].kv_len, 2048u);
    EXPECT_FALSE(persist(tier, tokens, cache)) << "the last chunk completes the entry";
    EXPECT_EQ(tier.index[0].kv_len, 2600u);
    EXPECT_EQ(tier.index.size(), 1u);
}

TEST(DiskTierWriting, AFailingWriteLeavesTheIndexAlone) {
    Tier t;
    DiskTier tier = t.open();
    // The tier is already open with next id 1, so a plain file named e1 makes creating the entry
    // folder fail.
    fixtures::writeFile(t.entry(1), "a file where the entry folder goes");
    fixtures::OutputCapture err(2);
    // A failure also returns false, so a caller that loops while steps remain does not spin on a
    // broken disk.
    EXPECT_FALSE(persist(tier, tokensOf(600), cacheOf(600)));
    const std::string log = err.finish();
    EXPECT_NE(log.find("  [disk-cache] persist failed: MakeDirFailed\n"), std::string::npos) << log;
    EXPECT_TRUE(tier.index.empty());
    // Bytes are accounted for only with an entry that made it into the index, or the budget would
    // drift after failures.
    EXPECT_EQ(tier.total_bytes, 0u);
}

TEST(DiskTierRestore, RestartScansAndRestoresTheRows) {
    Tier t;
    {
        // The inner scope ends this tier and releases its lock before the folder is opened again.
        DiskTier tier = t.open();
        persist(tier, tokensOf(2048), cacheOf(2048, kDense, 100.0f));
        persist(tier, tokensOf(700, 50000), cacheOf(700, kFourBit));
    }
    fixtures::OutputCapture err(2);
    // The 64 MiB budget is far above the roughly 2 MiB of dense rows plus the small quantized
    // entry, so opening evicts nothing.
    DiskTier tier = t.open(64ull << 20);
    const std::string log = err.finish();
    EXPECT_NE(log.find(fmt::format("  [disk-cache] scanned 2 persisted entries ({:.1f} MB) at {}\n",
                                   static_cast<double>(tier.total_bytes) / 1048576.0, t.dir())),
              std::string::npos)
        << log;
    ASSERT_EQ(tier.index.size(), 2u);
    // One more than the highest id found, here 2 + 1.
    EXPECT_EQ(tier.next_id, 3u);

    // The whole prompt matches: the last token is left to compute.
    auto prompt = tokensOf(2048);
    auto choice = tier.choose(prompt, false, kDense);
    ASSERT_TRUE(choice);
    // choose reports the full match of 2048; holding back the last token is up to the caller,
    // which asks for 2047 rows below.
    EXPECT_EQ(choice->usable, 2048u);
    auto cache = kv::KVCache::initWithConfigAndHeadDim(2, kDense);
    ASSERT_TRUE(tier.restoreKvInto(*cache, tier.index[choice->index], 2047, &kGeometry));
    // 2047 rows take all 1024 of the first chunk and 1023 of the second, so both files are read
    // and the last one is trimmed.
    EXPECT_EQ(tier.last_restore_chunks, 2u);
    EXPECT_EQ(cache->offset, 2047u);
    EXPECT_EQ(cache->layers[1].k.shape(2), 2047);
    EXPECT_EQ(keyAt(*cache, 0), 100.0f);
    EXPECT_EQ(keyAt(*cache, 2046), 2146.0f);
    // The restored cache grows like any other.
    mx::array row = mx::full({1, 1, 1, 64}, mx::array(-1.0f));
    // Only layer 1 is updated, because keyAt reads that layer. The new row must land at index
    // 2047, directly behind the restored ones.
    ASSERT_TRUE(cache->update(1, row, row, 0));
    EXPECT_EQ(keyAt(*cache, 2047), -1.0f);

    // Keys never cross tools flags or quantization.
    EXPECT_FALSE(tier.choose(prompt, true, kDense));
    EXPECT_FALSE(tier.choose(prompt, false, kFourBit));
    // The prompt has 800 tokens from 50000 on, the entry 700, so the usable length is the shorter
    // shared prefix.
    auto quant = tier.choose(tokensOf(800, 50000), false, kFourBit);
    ASSERT_TRUE(quant);
    EXPECT_EQ(quant->usable, 700u);
    auto qcache = kv::KVCache::initWithConfigAndHeadDim(2, kFourBit);
    ASSERT_TRUE(tier.restoreKvInto(*qcache, tier.index[quant->index], 700, &kGeometry));
    // Scales must be trimmed with the rows they belong to, so they too have 700 positions.
    EXPECT_EQ(qcache->layers[0].k_scales.shape(2), 700);

    struct Refusal {
        kv_quant::Options opts;
        std::uint32_t n;
        const char* error;
    };
    // The index entry is the dense one with 2048 rows. Ten rows would be a valid request, so the
    // first case fails on quantization alone; 0 and 2049 lie just outside the accepted range of 1
    // to 2048.
    for (const Refusal& r : {Refusal{kFourBit, 10, "DiskCacheConfigMismatch"}, Refusal{kDense, 0, "DiskCacheEmptyEntry"},
                             Refusal{kDense, 2049, "DiskCacheEmptyEntry"}}) {
        auto other = kv::KVCache::initWithConfigAndHeadDim(2, r.opts);
        EXPECT_EQ(tier.restoreKvInto(*other, tier.index[choice->index], r.n, &kGeometry).error().name, r.error);
    }
}

TEST(DiskTierRestore, ChunksThatDoNotFitTheModelAreCorrupt) {
    Tier t;
    DiskTier tier = t.open();
    persist(tier, tokensOf(2048), cacheOf(2048));
    // Holds rows 1024 to 2047, so a restore of 1024 rows or fewer does not need it.
    const std::string chunk = t.entry(1) + "/c000001.safetensors";
    const auto size = fs::file_size(chunk);
    // The same byte count in another geometry: two heads of width 32.
    mx::array foreign = mx::zeros({1, 2, 1024, 32});
    // 2 x 1024 x 32 floats equal 1 x 1024 x 64, so a size check cannot tell the files apart and
    // only the shapes give it away. saveTierFile adds the checksum, so that check does not refuse
    // the file first.
    ASSERT_TRUE(kv_disk_cache::saveTierFile(chunk, {{"0.k", foreign}, {"0.v", foreign}, {"1.k", foreign}, {"1.v", foreign}}, {}));
    // Guards the premise: with a different size the restore could fail for a reason this test is
    // not about.
    ASSERT_EQ(fs::file_size(chunk), size);
    auto cache = kv::KVCache::initWithConfigAndHeadDim(2, kDense);
    EXPECT_EQ(tier.restoreKvInto(*cache, tier.index[0], 2047, &kGeometry).error().name, "DiskCacheCorruptChunk");
    // Chunk 0 was fine, but a restore that fails later must not leave the cache claiming its rows.
    EXPECT_EQ(cache->offset, 0u);
    // Keys without values, and a layer the model has no attention for.
    ASSERT_TRUE(kv_disk_cache::saveTierFile(chunk, {{"0.k", mx::zeros({1, 1, 1024, 64})}}, {}));
    // No geometry is passed, so the missing values must be noticed from the chunk's own contents.
    EXPECT_EQ(tier.restoreKvInto(*cache, tier.index[0], 2047, nullptr).error().name, "DiskCacheCorruptChunk");
    // 1000 rows lie in the untouched first chunk, so the refusal comes from the model's layout: it
    // has no attention in layer 0, while the chunk has keys for it.
    const kv_disk_cache::KvGeometry recurrent_first{{{}, {true, 1, 64, 64}}, mx::float32, {}};
    EXPECT_EQ(tier.restoreKvInto(*cache, tier.index[0], 1000, &recurrent_first).error().name, "DiskCacheCorruptChunk");
    // Rows of another float type.
    kv_disk_cache::KvGeometry halves = kGeometry;
    halves.dtype = mx::bfloat16;
    EXPECT_EQ(tier.restoreKvInto(*cache, tier.index[0], 1000, &halves).error().name, "DiskCacheCorruptChunk");
    EXPECT_TRUE(tier.restoreKvInto(*cache, tier.index[0], 1000, &kGeometry)) << "the first chunk alone is sound";
}

// ---- Scan ----

struct Damage {
    // Printed with a failed expectation, since all cases run through the same loop.
    const char* what;
    // Receives the path of the entry folder and changes it while no tier is open.
    std::function<void(const std::string& entry)> apply;
};

// Replaces the first occurrence only. Callers include the opening quote of a key, so that
// "tokens": does not hit "chunk_tokens":. The assertion keeps replace from throwing on a position
// that was not found and ensures that a case really damages something.
void editMeta(const std::string& entry, const std::string& from, const std::string& to) {
    std::string meta = fixtures::readFile(entry + "/meta.json");
    const auto at = meta.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    meta.replace(at, from.size(), to);
    fixtures::writeFile(entry + "/meta.json", meta);
}

TEST(DiskTierScan, DamagedEntriesAreDropped) {
    // Each case breaks one thing in an otherwise good dense entry of 2048 tokens. The affine case
    // leaves bits at 0 from the dense entry. A damaged first chunk leaves no rows before it to
    // salvage, and a listed checkpoint without its file costs the whole entry when it was the only
    // one.
    const std::vector<Damage> damages = {
        {"no meta.json", [](const std::string& e) { fs::remove(e + "/meta.json"); }},
        {"version 4", [](const std::string& e) { editMeta(e, R"("v":3)", R"("v":4)"); }},
        {"chunk_tokens 2048", [](const std::string& e) { editMeta(e, R"("chunk_tokens":1024)", R"("chunk_tokens":2048)"); }},
        {"kv_len 0", [](const std::string& e) { editMeta(e, R"("kv_len":2048)", R"("kv_len":0)"); }},
        {"tokens below kv_len", [](const std::string& e) { editMeta(e, R"("tokens":2048)", R"("tokens":2047)"); }},
        {"turboquant_4", [](const std::string& e) { editMeta(e, R"("scheme":"off")", R"("scheme":"turboquant_4")"); }},
        {"affine with 0 bits", [](const std::string& e) { editMeta(e, R"("scheme":"off")", R"("scheme":"affine")"); }},
        {"short tokens.bin", [](const std::string& e) { fs::resize_file(e + "/tokens.bin", 4 * 2047); }},
        {"bad first chunk", [](const std::string& e) { fs::resize_file(e + "/c000000.safetensors", 100); }},
        {"not JSON", [](const std::string& e) { fixtures::writeFile(e + "/meta.json", "{\"v\":3,"); }},
        {"all checkpoints invalid",
         [](const std::string& e) { editMeta(e, R"("ssm":[])", R"("ssm":[{"pos":256,"bytes":1}])"); }},
    };
    for (const Damage& d : damages) {
        // A fresh folder per case keeps the id at e1 and one case's damage away from the next.
        Tier t;
        {
            DiskTier tier = t.open();
            persist(tier, tokensOf(2048), cacheOf(2048));
        }
        d.apply(t.entry(1));
        fixtures::OutputCapture err(2);
        DiskTier tier = t.open();
        const std::string log = err.finish();
        EXPECT_NE(log.find("  [disk-cache] dropping incomplete entry e1\n"), std::string::npos) << d.what << ": " << log;
        EXPECT_TRUE(tier.index.empty()) << d.what;
        EXPECT_FALSE(fs::exists(t.entry(1))) << d.what;
        // With no entry left the summary line is omitted altogether.
        EXPECT_EQ(log.find("scanned"), std::string::npos) << d.what;
    }
}

TEST(DiskTierScan, ATruncatedLaterChunkIsSalvaged) {
    Tier t;
    {
        DiskTier tier = t.open();
        persist(tier, tokensOf(2600), cacheOf(2600));
    }
    // Chunks 0 and 1 remain whole, so 2 x 1024 = 2048 rows can still be used.
    fs::resize_file(t.entry(1) + "/c000002.safetensors", 10);
    fixtures::OutputCapture err(2);
    DiskTier tier = t.open();
    const std::string log = err.finish();
    EXPECT_NE(log.find("  [disk-cache] e1: chunk 2 invalid \u2014 salvaging 2048/2600 tokens\n"), std::string::npos)
        << log;
    ASSERT_EQ(tier.index.size(), 1u);
    EXPECT_EQ(tier.index[0].kv_len, 2048u);
    EXPECT_EQ(tier.index[0].chunk_bytes.size(), 2u);
    // Salvaging shortens kv_len but not the token list. Code that matches prompts must therefore
    // limit itself to kv_len, not to tokens.size().
    EXPECT_EQ(tier.index[0].tokens.size(), 2600u);
    EXPECT_TRUE(fs::exists(t.entry(1) + "/c000002.safetensors"));
}

TEST(DiskTierScan, OldVersionOtherNamesOrderAndIds) {
    Tier t;
    {
        DiskTier tier = t.open();
        // The starts 10000, 20000 and 30000 share no prefix, so three entries with ids 1 to 3
        // arise.
        for (std::uint32_t i = 0; i < 3; ++i) persist(tier, tokensOf(600, 10000 * (i + 1)), cacheOf(600));
    }
    // Version 2 without "bytes" and "ssm" reads like version 3.
    std::string meta = fixtures::readFile(t.entry(2) + "/meta.json");
    // 5 is the length of "v":3 with its quotes; the 9 below is that of the ssm field with its
    // leading comma.
    meta.replace(meta.find(R"("v":3)"), 5, R"("v":2)");
    meta.erase(meta.find(R"(,"ssm":[])"), 9);
    // Cuts from the "bytes" key up to "chunk_bytes". The opening quote in the search keeps it from
    // matching inside "chunk_bytes" itself.
    meta.erase(meta.find(R"("bytes":)"), meta.find(R"("chunk_bytes")") - meta.find(R"("bytes":)"));
    fixtures::writeFile(t.entry(2) + "/meta.json", meta);
    // Modification times t2 < t3 < t1.
    auto stamp = [&](int id, long seconds) {
        // Sets access and modification time alike. Whole seconds far apart keep the order
        // independent of the file system's time resolution.
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimensat(AT_FDCWD, (t.entry(id) + "/meta.json").c_str(), times, 0);
    };
    stamp(2, 1000);
    stamp(3, 2000);
    stamp(1, 3000);
    // None of these is "e" followed by digits alone, so the scan must neither read nor delete
    // them.
    for (const char* name : {"/e", "/e01x", "/cache"}) fs::create_directories(t.dir() + name);
    fixtures::writeFile(t.dir() + "/e5", "a file");
    fs::create_directories(t.dir() + "/e12");  // no meta.json: dropped, but its id is taken

    DiskTier tier = t.open();
    ASSERT_EQ(tier.index.size(), 3u);
    std::vector<std::uint64_t> ids, stamps;
    for (const IndexEntry& e : tier.index) {
        ids.push_back(e.id);
        stamps.push_back(e.last_use);
    }
    // The scan orders entries by the age of meta.json, oldest first, which carries the order of
    // use over a restart even though the stamps are not stored.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 3, 1}));
    // Stamps are dealt anew from 1 in that order, so only their relative order has meaning across
    // runs.
    EXPECT_EQ(stamps, (std::vector<std::uint64_t>{1, 2, 3}));
    // 12 + 1: a dropped folder still counts towards the highest id, so a new entry cannot collide
    // with its name.
    EXPECT_EQ(tier.next_id, 13u);
    EXPECT_FALSE(fs::exists(t.dir() + "/e12"));
    for (const char* name : {"/e", "/e01x", "/cache", "/e5"}) EXPECT_TRUE(fs::exists(t.dir() + name)) << name;
    persist(tier, tokensOf(600, 90000), cacheOf(600));
    EXPECT_EQ(tier.index.back().id, 13u);
}

// ---- Budget, lock, fingerprint ----

TEST(DiskTierBudget, LeastRecentlyUsedEntriesLeaveFirst) {
    Tier t;
    DiskTier tier = t.open(10ull << 20);
    // About 4 MB each: 4096 tokens x 2 layers x (keys + values) x 64 floats.
    persist(tier, tokensOf(4096, 100000), cacheOf(4096));
    // Two entries take about 8 MB and fit into 10; a third would bring the total to 12 and forces
    // one out.
    persist(tier, tokensOf(4096, 200000), cacheOf(4096));
    tier.touch(tier.index[0]);  // the first entry is now the newer
    fixtures::OutputCapture err(2);
    persist(tier, tokensOf(4096, 300000), cacheOf(4096));
    const std::string log = err.finish();
    EXPECT_NE(log.find("  [disk-cache] evicted LRU entry (byte budget; 4.0 MB)\n"), std::string::npos) << log;
    ASSERT_EQ(tier.index.size(), 2u);
    // Without the touch, entry 1 would have been the oldest and its folder the one to go.
    EXPECT_FALSE(fs::exists(t.entry(2)));
    EXPECT_TRUE(fs::exists(t.entry(1)) && fs::exists(t.entry(3)));
    // Eviction must subtract the removed entry's bytes, or later steps would evict too early.
    EXPECT_EQ(tier.total_bytes, tier.index[0].bytes + tier.index[1].bytes);

    // A lone entry over the budget stays; a budget of 0 never evicts.
    Tier lone;
    // The budget is 1 MiB and the entry about 4, yet the entry just written is not evicted for its
    // own size.
    DiskTier small = lone.open(1ull << 20);
    persist(small, tokensOf(4096), cacheOf(4096));
    EXPECT_EQ(small.index.size(), 1u);
    Tier unlimited;
    DiskTier all = unlimited.open(0);
    for (std::uint32_t i = 0; i < 3; ++i) persist(all, tokensOf(4096, 100000 * (i + 1)), cacheOf(4096));
    EXPECT_EQ(all.index.size(), 3u);
}

TEST(DiskTierOpen, OneProcessPerModelFolder) {
    Tier t;
    DiskTier first = t.open();
    // The second attempt comes from the same process and is refused too, so the lock must conflict
    // between two opens within one process. POSIX record locks taken with fcntl would not.
    EXPECT_EQ(DiskTier::init(t.root, "0123456789abcdef", 0).error().name, "DiskCacheBusy");
    // The root has to be an absolute path; an empty one is refused with the same error.
    EXPECT_EQ(DiskTier::init("relative/root", "0123456789abcdef", 0).error().name, "BadDiskCacheDir");
    EXPECT_EQ(DiskTier::init("", "0123456789abcdef", 0).error().name, "BadDiskCacheDir");
    { DiskTier released = std::move(first); }
    // The lock moved along with the tier and ended with `released`. `first` is still in scope
    // here, so a moved-from tier must not keep the lock.
    EXPECT_TRUE(DiskTier::init(t.root, "0123456789abcdef", 0)) << "the lock goes with the tier";
}

TEST(DiskTierOpen, FingerprintFollowsThePathAndConfig) {
    fixtures::TempDir dir;
    const std::string model = (dir / "model").string();
    fs::create_directories(model);
    // A folder without config.json still gets a fingerprint.
    auto bare = kv_disk_cache::modelFingerprint(model);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->size(), 16u);
    EXPECT_EQ(bare->find_first_not_of("0123456789abcdef"), std::string::npos);
    fixtures::writeFile(model + "/config.json", "{}");
    const auto with_config = kv_disk_cache::modelFingerprint(model);
    EXPECT_NE(*with_config, *bare);
    EXPECT_EQ(*kv_disk_cache::modelFingerprint(model), *with_config) << "stable while config.json is untouched";
    // Only the times change, not the content, so the modification time alone must be enough to
    // alter the fingerprint.
    const timespec later[2] = {{12345, 0}, {12345, 0}};
    ::utimensat(AT_FDCWD, (model + "/config.json").c_str(), later, 0);
    EXPECT_NE(*kv_disk_cache::modelFingerprint(model), *with_config);
    // The path counts as written: a trailing slash is not normalized away and leads to a different
    // cache folder.
    EXPECT_NE(*kv_disk_cache::modelFingerprint(model + "/"), *kv_disk_cache::modelFingerprint(model));
    EXPECT_EQ(kv_disk_cache::modelFingerprint("models/x").error().name, "BadModelDir");
    EXPECT_EQ(kv_disk_cache::modelFingerprint("").error().name, "BadModelDir");

    const char* saved = std::getenv("HOME");
    // Copied because setenv and unsetenv may invalidate the pointer getenv returned.
    const std::string keep = saved ? saved : "";
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(*kv_disk_cache::defaultBaseDir(), "/home/someone/.vantor/kv-cache");
    ::unsetenv("HOME");
    EXPECT_EQ(kv_disk_cache::defaultBaseDir().error().name, "NoHome");
    // Later tests in the process share the environment. HOME is put back only if it existed;
    // otherwise it stays unset as before.
    if (saved) ::setenv("HOME", keep.c_str(), 1);
}

TEST(DiskTierOpen, DeletionNeverFollowsASymlink) {
    Tier t;
    DiskTier tier = t.open();
    fixtures::TempDir elsewhere;
    fixtures::writeFile(elsewhere / "keep.txt", "precious");
    // Two ways to reach outside: the entry folder itself is a link (7), or a real folder contains
    // one (8).
    fs::create_symlink(elsewhere.path(), t.entry(7));
    fs::create_directories(t.entry(8));
    fs::create_symlink(elsewhere.path(), t.entry(8) + "/link");
    tier.deleteEntryDir(7);
    tier.deleteEntryDir(8);
    // A link in place of an entry folder is left alone. For entry 8 the folder goes together with
    // its inner link, but the link's target keeps its contents.
    EXPECT_TRUE(fs::is_symlink(t.entry(7)));
    EXPECT_FALSE(fs::exists(t.entry(8)));
    EXPECT_EQ(fixtures::readFile(elsewhere / "keep.txt"), "precious");
}

// ---- Recurrent-state checkpoints ----

std::vector<kv::SSMCheckpoint> checkpointsAt(std::initializer_list<std::uint64_t> positions) {
    std::vector<kv::SSMCheckpoint> out;
    for (std::uint64_t p : positions) {
        // Three layers cover the possible mixes: layer 0 has both parts, layer 1 has no state and
        // layer 2 only `ssm`.
        kv::SSMCheckpoint cp{p, std::vector<kv::SSMSnapshot>(3)};
        // Filled with the position, so a checkpoint read back shows which one it was.
        cp.layers[0].conv = mx::full({1, 3, 4}, mx::array(static_cast<float>(p)));
        cp.layers[0].ssm = mx::full({1, 2, 2, 2}, mx::array(static_cast<float>(p)));
        cp.layers[0].has_state = true;
        cp.layers[2].ssm = mx::zeros({1, 2, 2, 2});
        cp.layers[2].has_state = true;
        out.push_back(std::move(cp));
    }
    return out;
}

TEST(DiskTierCheckpoints, TheNewestEightAreKeptAndReadBack) {
    std::vector<kv::SSMCheckpoint> many;
    // Twelve positions in steps of 256. The last eight begin at 1280, and the one at 3072 counts
    // although it equals the limit passed below.
    for (std::uint64_t p = 256; p <= 3072; p += 256) many.push_back(kv::SSMCheckpoint{p, {}});
    const auto targets = DiskTier::ssmTargetPositions({}, many, 3072);
    EXPECT_EQ(targets, (std::vector<std::uint32_t>{1280, 1536, 1792, 2048, 2304, 2560, 2816, 3072}));

    Tier t;
    DiskTier tier = t.open();
    const auto cps = checkpointsAt({256, 512, 900});
    persist(tier, tokensOf(600), cacheOf(600), false, &cps);
    ASSERT_EQ(tier.index.size(), 1u);
    EXPECT_EQ(tier.index[0].ssm_pos, (std::vector<std::uint32_t>{256, 512})) << "900 lies past the state";
    // The position is padded to seven digits in the file name.
    EXPECT_TRUE(fs::exists(t.entry(1) + "/s0000256.safetensors"));
    EXPECT_NE(fixtures::readFile(t.entry(1) + "/meta.json").find(R"("ssm":[{"pos":256,"bytes":)"), std::string::npos);

    // The third argument is the layer count the caller expects; it has to equal the stored 3, as
    // the mismatch with 4 below shows.
    auto cp = tier.readCheckpoint(tier.index[0], 512, 3, nullptr);
    ASSERT_TRUE(cp) << cp.error().name;
    EXPECT_EQ(cp->pos, 512u);
    EXPECT_TRUE(cp->layers[0].has_state && !cp->layers[1].has_state && cp->layers[2].has_state);
    // Absent parts come back as invalid arrays, not as zeros, so a caller can tell a missing part
    // from a zero one.
    EXPECT_FALSE(cp->layers[1].conv.valid() || cp->layers[2].conv.valid());
    mx::array conv = cp->layers[0].conv;
    conv.eval();
    EXPECT_EQ(conv.data<float>()[0], 512.0f);
    EXPECT_EQ(tier.readCheckpoint(tier.index[0], 512, 4, nullptr).error().name, "DiskCacheSsmLayerMismatch");
    EXPECT_EQ(tier.readCheckpoint(tier.index[0], 300, 3, nullptr).error().name, "DiskCacheNoCheckpoint");
    // States are checked against the model's when its geometry is known.
    kv_disk_cache::KvGeometry model;
    model.states = {{kv_disk_cache::KvGeometry::Tensor{{1, 3, 4}, mx::float32},
                     kv_disk_cache::KvGeometry::Tensor{{1, 2, 2, 2}, mx::float32}},
                    {},
                    {std::nullopt, kv_disk_cache::KvGeometry::Tensor{{1, 2, 2, 2}, mx::float32}}};
    // The unchanged geometry passes first, so each refusal below is due to the one field altered
    // for it.
    EXPECT_TRUE(tier.readCheckpoint(tier.index[0], 512, 3, &model));
    model.states[0].conv->shape = {1, 3, 8};
    EXPECT_EQ(tier.readCheckpoint(tier.index[0], 512, 3, &model).error().name, "DiskCacheCorruptSsm");
    // Undone so that the next case differs from the stored checkpoint only in layer 2.
    model.states[0].conv->shape = {1, 3, 4};
    model.states[2].ssm.reset();
    EXPECT_EQ(tier.readCheckpoint(tier.index[0], 512, 3, &model).error().name, "DiskCacheCorruptSsm")
        << "a state where the model keeps none";

    // "init" with empty parts, then one naming a layer past the list.
    const std::string file = t.entry(1) + "/s0000256.safetensors";
    mx::array s = mx::zeros({1, 2});
    // The file has a tensor for layer 0, but "init" does not name it, so has_state follows the
    // list and not the tensors. Layers 3 and 5 are the reverse: named, without tensors.
    ASSERT_TRUE(kv_disk_cache::saveTierFile(file, {{"0.ssm", s}}, {{"layers", "6"}, {"init", ",,3,5,"}}));
    auto parsed = tier.readCheckpoint(tier.index[0], 256, 6, nullptr);
    ASSERT_TRUE(parsed);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(parsed->layers[i].has_state, i == 3 || i == 5) << i;
    // Six layers have indices 0 to 5, so 6 is the first one out of range.
    ASSERT_TRUE(kv_disk_cache::saveTierFile(file, {{"0.ssm", s}}, {{"layers", "6"}, {"init", "6"}}));
    EXPECT_EQ(tier.readCheckpoint(tier.index[0], 256, 6, nullptr).error().name, "DiskCacheCorruptSsm");
    // A missing "init" is an error and is not read as an empty list.
    ASSERT_TRUE(kv_disk_cache::saveTierFile(file, {{"0.ssm", s}}, {{"layers", "6"}}));
    EXPECT_EQ(tier.readCheckpoint(tier.index[0], 256, 6, nullptr).error().name, "DiskCacheCorruptSsm");

    // A covered state with a new checkpoint only adds that file.
    const auto more = checkpointsAt({580});
    persist(tier, tokensOf(600), cacheOf(600), false, &more);
    // New positions are merged with those the entry already had, in ascending order.
    EXPECT_EQ(tier.index[0].ssm_pos, (std::vector<std::uint32_t>{256, 512, 580}));
    EXPECT_TRUE(fs::exists(t.entry(1) + "/s0000580.safetensors"));
}

// A byte changed inside a chunk's or a checkpoint's tensor data, the header
// untouched, fails the file's checksum; so does a file that carries none
// (written before files carried checksums).
TEST(DiskTierRestore, TensorsAreCheckedAgainstTheirChecksum) {
    Tier t;
    DiskTier tier = t.open();
    const auto cps = checkpointsAt({512});
    persist(tier, tokensOf(2048), cacheOf(2048, kDense, 100.0f), false, &cps);
    // In a safetensors file the tensor data follows the header, so the last byte belongs to a
    // tensor. Flipping one bit always changes it and keeps the file size, which leaves only the
    // checksum to notice.
    auto flipLastByte = [](const std::string& path) {
        std::string bytes = fixtures::readFile(path);
        bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
        fixtures::writeFile(path, bytes);
    };
    const std::string chunk = t.entry(1) + "/c000001.safetensors";
    // Kept so that the chunk can be repaired before the next case, which damages chunk 0 instead.
    const std::string untouched = fixtures::readFile(chunk);
    flipLastByte(chunk);
    auto cache = kv::KVCache::initWithConfigAndHeadDim(2, kDense);
    auto flipped = tier.restoreKvInto(*cache, tier.index[0], 2047, &kGeometry);
    ASSERT_FALSE(flipped);
    EXPECT_EQ(flipped.error().name, "DiskCacheChecksumMismatch");
    EXPECT_EQ(flipped.error().detail, chunk + ": its tensors do not match their checksum");
    EXPECT_EQ(cache->offset, 0u);
    // 1024 rows end exactly at the chunk boundary, so the damaged file is not needed.
    EXPECT_TRUE(tier.restoreKvInto(*cache, tier.index[0], 1024, &kGeometry)) << "the first chunk is sound";

    auto file = mx::load_safetensors(t.entry(1) + "/c000000.safetensors");
    ASSERT_TRUE(file);
    const std::vector<std::pair<std::string, mx::array>> tensors = file->tensors;
    fixtures::writeFile(chunk, untouched);
    // Saved without the tier's metadata, so the same tensors lack a checksum. It goes to a new
    // name first, as the loaded arrays may still be read lazily from the original file; the rename
    // then swaps it in.
    ASSERT_TRUE(mx::save_safetensors(t.entry(1) + "/c000000.new", tensors));
    fs::rename(t.entry(1) + "/c000000.new", t.entry(1) + "/c000000.safetensors");
    auto bare = tier.restoreKvInto(*cache, tier.index[0], 2047, &kGeometry);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().name, "DiskCacheChecksumMismatch");
    // The error name is the same as for altered data; only the detail tells the two apart.
    EXPECT_EQ(bare.error().detail, t.entry(1) + "/c000000.safetensors carries no checksum");

    // Shows that the checkpoint reads well before its byte is flipped.
    ASSERT_TRUE(tier.readCheckpoint(tier.index[0], 512, 3, nullptr));
    flipLastByte(t.entry(1) + "/s0000512.safetensors");
    EXPECT_EQ(tier.readCheckpoint(tier.index[0], 512, 3, nullptr).error().name, "DiskCacheChecksumMismatch");

    // Taken before the drop, so the later zero is known to be a real decrease and not a total that
    // was zero all along.
    const std::uint64_t bytes = tier.total_bytes;
    // Takes an index position, not an id, and has to clear the list, the byte total and the folder
    // together.
    tier.drop(0);
    EXPECT_TRUE(tier.index.empty());
    EXPECT_EQ(tier.total_bytes, 0u);
    EXPECT_GT(bytes, 0u);
    EXPECT_FALSE(fs::exists(t.entry(1)));
}

}  // namespace kv_disk_cache_test
