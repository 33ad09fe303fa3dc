// A seeded fuzz of the prefix cache's disk tier readers: mutated meta.json
// files (the JSON mutations of the model-file fuzz, and byte edits) are
// scanned into an entry whose sizes agree with its files, which restores
// and, written again, scans back the same, or are dropped; mutated chunk
// and checkpoint files, as found on disk and resealed with a checksum that
// matches (a writer that knows the format), restore into a cache that fits
// the model or fail with a named error and leave the cache empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/byte_mutations.h"
#include "fixtures/json_mutations.h"
#include "fixtures/seeded_rng.h"
#include "fixtures/temp_dir.h"
#include "fuzz_support.h"
#include "kv/kv_disk_cache.h"
#include "mx/io.h"
#include "mx/ops.h"

namespace kv_disk_fuzz_test {

namespace fs = std::filesystem;
using kv_disk_cache::DiskTier;

// Meta files and chunk files are mutated from this seed, checkpoint files from kSeed + 1.
constexpr std::uint64_t kSeed = 110;
constexpr std::size_t kMetaInputs = 150;  // each of JSON mutations and byte edits
constexpr std::size_t kFileInputs = 250;  // each of chunk and checkpoint files
// This must stay above 512, so that both checkpoints lie within the entry, and within one chunk,
// because writtenEntry expects a single chunk file and the chunk test replaces only c000000.
constexpr int kTokens = 600;
constexpr int kWidth = 8;
// It names the folder under the root that holds the entries, and the meta test builds its path
// from it.
constexpr const char* kFingerprint = "0123456789abcdef";

// This has to describe what writtenEntry stores: two layers of rows kWidth wide, and for layer 0
// alone two state tensors of shapes {1, 3, 4} and {1, 2, 2, 2}. If the two drift apart, even the
// pristine files no longer fit the model.
const kv_disk_cache::KvGeometry kGeometry{{{true, 1, kWidth, kWidth}, {true, 1, kWidth, kWidth}},
                                          mx::float32,
                                          {{kv_disk_cache::KvGeometry::Tensor{{1, 3, 4}, mx::float32},
                                            kv_disk_cache::KvGeometry::Tensor{{1, 2, 2, 2}, mx::float32}},
                                           {}}};

// Layer l's key and value rows hold 100 l + the row's position.
mx::array rowsOf(int layer) {
    const auto first = static_cast<float>(100 * layer);
    // A column of 600 positions is broadcast over the width, so the eight values of a row are
    // equal: row 5 of layer 1 holds 105 throughout. A restored row thus shows which layer and
    // position it came from.
    return mx::broadcast_to(mx::reshape(mx::arange(first, first + kTokens, 1.0, mx::float32), {1, 1, kTokens, 1}),
                            {1, 1, kTokens, kWidth});
}

// One entry of two attention layers and checkpoints at 256 and 512, as the
// tier writes it: file name -> bytes.
using EntryFiles = std::map<std::string, std::string>;

// The root has to be fresh, since the files are read back from entry id 1. The caller gets the
// bytes in memory, and the entry also stays on disk for a later scan.
EntryFiles writtenEntry(const std::string& root) {
    auto cache = kv::KVCache::initWithConfigAndHeadDim(2, {});
    for (std::uint32_t layer = 0; layer < 2; ++layer) EXPECT_TRUE(cache->update(layer, rowsOf(layer), rowsOf(layer), 0));
    std::vector<kv::SSMCheckpoint> checkpoints;
    for (std::uint64_t pos : {256, 512}) {
        kv::SSMCheckpoint cp{pos, std::vector<kv::SSMSnapshot>(2)};
        // Only layer 0 gets a state, filled with the checkpoint's position; layer 1 keeps its
        // default snapshot, as the empty second list in kGeometry says.
        cp.layers[0] = {mx::full({1, 3, 4}, mx::array(static_cast<float>(pos))), mx::zeros({1, 2, 2, 2}), true};
        checkpoints.push_back(std::move(cp));
    }
    std::vector<std::uint32_t> tokens(kTokens);
    for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<std::uint32_t>(7 + i);
    auto tier = DiskTier::init(root, kFingerprint, 0);
    EXPECT_TRUE(tier);
    auto snapshot = cache->snapshot();
    // The tier is handed pointers to the snapshot and the checkpoints, both of which live until
    // this function returns.
    tier->persist({tokens, &*snapshot, &checkpoints, false});
    EntryFiles files;
    for (const auto& item : fs::directory_iterator(tier->entryDir(1)))
        files[item.path().filename().string()] = fixtures::readFile(item.path());
    EXPECT_EQ(files.size(), 5u) << "meta.json, tokens.bin, one chunk and two checkpoints";
    return files;
}

void placeEntry(const std::string& folder, const EntryFiles& files) {
    // The folder is cleared first so that no file of the previous input, or one the tier wrote
    // during it, survives into this one.
    fs::remove_all(folder);
    for (const auto& [name, bytes] : files) fixtures::writeFile(fs::path(folder) / name, bytes);
}

// Row restores and checkpoint reads share this set. A failure with a name outside it fails the
// test, so new error names belong here too.
const std::set<std::string> kRestoreErrors = {"DiskCacheConfigMismatch", "DiskCacheEmptyEntry", "DiskCacheChecksumMismatch",
                                              "DiskCacheCorruptChunk",   "MlxError",            "DiskCacheNoCheckpoint",
                                              "DiskCacheCorruptSsm",     "DiskCacheSsmLayerMismatch"};

// The first n rows of every layer came back as written.
void checkRestoredRows(const kv::KVCache& cache, std::uint32_t n) {
    // A wrong offset ends the check here, because the index below counts back from row n and needs
    // n to be at least 1.
    ASSERT_EQ(cache.offset, n);
    for (std::uint32_t layer = 0; layer < 2; ++layer) {
        // The cached array may be a view with strides of its own. Making it contiguous lets the
        // flat index below match row and column, and since MLX is lazy, eval has to run before
        // data is read.
        mx::array keys = mx::contiguous(cache.layers[layer].k);
        keys.eval();
        ASSERT_EQ(keys.shape(), (mx::Shape{1, 1, static_cast<int>(n), kWidth}));
        // The sample is the first column of the last row. For n = 600 that is index 599 x 8 =
        // 4792, which holds 699 in layer 1.
        EXPECT_EQ(keys.data<float>()[(n - 1) * kWidth], static_cast<float>(100 * layer + n - 1));
    }
}

// An entry the scan took agrees with its files and restores, or fails to restore by name.
void checkScanned(DiskTier& tier, const kv_disk_cache::IndexEntry& entry) {
    const std::string folder = tier.entryDir(entry.id);
    EXPECT_GE(entry.kv_len, 1u);
    EXPECT_LE(entry.kv_len, entry.tokens.size());
    // The division rounds up, so a partly filled last chunk counts: 600 rows in chunks of 256
    // would need 855 / 256 = 3.
    ASSERT_EQ(entry.chunk_bytes.size(), (entry.kv_len + tier.chunk_tokens - 1) / tier.chunk_tokens);
    for (std::size_t k = 0; k < entry.chunk_bytes.size(); ++k)
        EXPECT_EQ(kv_disk_cache::fileSize(folder + "/" + fmt::format("c{:06}.safetensors", k)), entry.chunk_bytes[k]);
    // Ascending order is required, though is_sorted lets equal neighbours pass.
    EXPECT_TRUE(std::is_sorted(entry.ssm_pos.begin(), entry.ssm_pos.end()));
    for (std::uint32_t pos : entry.ssm_pos) {
        EXPECT_TRUE(pos >= 1 && pos <= entry.kv_len) << pos;
        // The scan may accept an entry whose checkpoint cannot be read, so a failure is allowed
        // here as long as its name is known.
        const auto cp = tier.readCheckpoint(entry, pos, 2, &kGeometry);
        if (!cp) {
            EXPECT_TRUE(kRestoreErrors.contains(cp.error().name)) << cp.error().name;
        }
    }
    // The cache is built with the options the entry itself claims, which a mutated meta file may
    // have changed from those it was written with.
    auto cache = kv::KVCache::initWithConfigAndHeadDim(2, entry.kv_opts);
    // The length comes from the entry, not from kTokens: a mutated meta file may claim fewer rows,
    // and then that shorter prefix is what gets compared.
    const auto restored = tier.restoreKvInto(*cache, entry, entry.kv_len, &kGeometry);
    if (!restored) {
        EXPECT_TRUE(kRestoreErrors.contains(restored.error().name)) << restored.error().name;
        return;
    }
    checkRestoredRows(*cache, entry.kv_len);
}

bool sameEntry(const kv_disk_cache::IndexEntry& a, const kv_disk_cache::IndexEntry& b) {
    return a.id == b.id && a.tokens == b.tokens && a.chunk_bytes == b.chunk_bytes && a.ssm_pos == b.ssm_pos &&
           a.ssm_sizes == b.ssm_sizes && a.kv_len == b.kv_len && a.kv_opts == b.kv_opts && a.has_tools == b.has_tools;
}

TEST(KvDiskFuzz, EveryMetaFileGivesAnEntryThatAgreesWithItsFilesOrIsDropped) {
    fuzz::QuietLog quiet;
    fixtures::TempDir home;
    const std::string root = (home / "kv-cache").string();
    const EntryFiles pristine = writtenEntry(root);
    const std::string meta = pristine.at("meta.json");
    // The extra words are quantisation fields, a position key and awkward numbers, which blind
    // byte edits would rarely spell out.
    std::vector<std::string> metas = fixtures::fuzzInputs(
        "kv_disk_meta", {{meta}, {"\"v\":2", "\"scheme\":\"affine\"", "\"bits\":4", "\"group_size\":8", "\"pos\":", "1024", "-1", "1e3"}},
        kSeed, kMetaInputs);
    // These mutations start from the parsed document, whereas the byte edits above start from its
    // text and can break the syntax. The ordered type keeps the keys in their written order.
    for (std::string& text : fixtures::jsonMutations(nlohmann::ordered_json::parse(meta), kSeed, kMetaInputs))
        metas.push_back(std::move(text));
    // This is the same folder as entryDir(1), spelled out because no tier is open when the files
    // are placed.
    const std::string folder = root + "/" + kFingerprint + "/e1";
    for (std::size_t i = 0; i < metas.size(); ++i) {
        SCOPED_TRACE(fixtures::fuzzTrace(i, metas[i]));
        // Each round starts from the pristine files, so meta.json is the only one that differs.
        EntryFiles files = pristine;
        files["meta.json"] = metas[i];
        placeEntry(folder, files);
        // Declared outside the block because it has to outlive the first tier and be compared with
        // the second scan.
        std::optional<kv_disk_cache::IndexEntry> taken;
        {
            // Opening the tier is what scans the folder. The block ends this tier's life before
            // the next one opens, so the second scan works from the files on disk.
            auto tier = DiskTier::init(root, kFingerprint, 0);
            ASSERT_TRUE(tier) << tier.error().name;
            ASSERT_LE(tier->index.size(), 1u);
            if (tier->index.empty()) {
                // A dropped entry has to take its files with it, or they would go on using disk
                // space that no index entry accounts for.
                EXPECT_FALSE(fs::exists(folder)) << "a dropped entry's folder stays";
                continue;
            }
            taken = tier->index[0];
            checkScanned(*tier, *taken);
            // The accepted entry replaces the mutated meta.json, so the next scan tests that the
            // writer's output is taken and means the same.
            ASSERT_TRUE(tier->writeMeta(*taken));
        }
        auto again = DiskTier::init(root, kFingerprint, 0);
        ASSERT_TRUE(again && again->index.size() == 1) << "an entry written again is dropped";
        EXPECT_TRUE(sameEntry(again->index[0], *taken)) << fixtures::readFile(fs::path(folder) / "meta.json");
    }
}

using Tensors = std::vector<std::pair<std::string, mx::array>>;

// The tensors of a tier file with one of them renamed, reshaped to the same
// size, cut to fewer rows, given another type, dropped or joined by another:
// what a writer that knows the format, or another model's, puts there.
Tensors reshuffled(Tensors tensors, fixtures::SeededRng& rng) {
    // Names around the "layer.part" pattern: a layer beyond the model's two, an unknown part, a
    // layer that is no number or has a leading zero, a missing half, and 2^64, one more than 64
    // bits can hold.
    static const std::vector<std::string> kNames = {"2.k", "0.x", "a.k", "00.k", "0", ".k", "18446744073709551616.k", "1.conv"};
    static const std::vector<mx::Dtype> kTypes = {mx::bfloat16, mx::float16, mx::uint32, mx::int8, mx::float64};
    // These references point into the vector, so the cases that erase or append do so as their
    // last use of it. The vector is this function's own copy, and the caller's tensors keep their
    // names and count.
    auto& [name, tensor] = tensors[rng.below(tensors.size())];
    const mx::Shape& shape = tensor.shape();
    switch (rng.below(6)) {
        case 0: name = kNames[rng.below(kNames.size())]; break;
        case 1: {
            // Halving the rows doubles the second axis, so {1, 1, 600, 8} becomes {1, 2, 300, 8}
            // with the same 4800 values. Other tensors are flattened, {1, 3, 4} to {1, 12}.
            const bool halves = shape.size() == 4 && shape[2] % 2 == 0 && rng.chance(50);
            tensor = mx::reshape(tensor, halves ? mx::Shape{shape[0], 2 * shape[1], shape[2] / 2, shape[3]}
                                                : mx::Shape{1, static_cast<int>(tensor.size())});
            break;
        }
        case 2: {
            mx::Shape stop = shape;
            // The cut falls on the last axis: {1, 1, 600, 8} becomes {1, 1, 600, 4}. The lower
            // bound of 1 keeps an axis of length 1 from becoming empty.
            stop.back() = std::max(1, stop.back() / 2);
            tensor = mx::slice(tensor, mx::Shape(shape.size(), 0), stop);
            break;
        }
        case 3: tensor = mx::astype(tensor, kTypes[rng.below(kTypes.size())]); break;
        case 4: tensors.erase(tensors.begin() + static_cast<std::ptrdiff_t>(rng.below(tensors.size()))); break;
        default: tensors.emplace_back(kNames[rng.below(kNames.size())], mx::zeros({1, 1, 4, kWidth})); break;
    }
    return tensors;
}

std::string bytesOfFile(const fuzz::MemoryFile& file) {
    // Seeking to the end gives the size; pread then takes its own offset, so the moved file
    // position does not matter.
    std::string bytes(static_cast<std::size_t>(::lseek(file.fd(), 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(file.fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return bytes;
}

// A tier file with its bytes edited (every other one that still reads as
// safetensors written again with a checksum that matches it), then with
// its tensors reshuffled and sealed.
std::vector<std::string> tierFiles(const std::string& name, const std::string& pristine, std::uint64_t seed) {
    std::uint64_t headerLength = 0;
    // A safetensors file opens with its header length as 8 little-endian bytes, so the loop runs
    // from the last byte down: 2c 01 followed by zeros gives 0x012c = 300. The unsigned cast stops
    // bytes above 0x7f from being sign-extended.
    for (int b = 7; b >= 0; --b) headerLength = headerLength << 8 | static_cast<unsigned char>(pristine[b]);
    // The focus spans the length field and the JSON header, which are small beside the tensor data
    // and would otherwise take few of the edits.
    std::vector<std::string> out = fixtures::fuzzInputs(name, {{pristine}, {}, 8 + headerLength}, seed, kFileInputs);
    // Two files are used so that the one being loaded from is not the one being written.
    fuzz::MemoryFile held, sealed;
    auto seal = [&](const Tensors& tensors, const std::vector<std::pair<std::string, std::string>>& metadata) {
        const auto size = kv_disk_cache::saveTierFile(sealed.path(), tensors, metadata);
        EXPECT_TRUE(size) << size.error().name;
        return bytesOfFile(sealed);
    };
    bool reseal = false;
    for (std::string& bytes : out) {
        held.hold(bytes);
        auto file = mx::load_safetensors(held.path());
        if (!file) continue;
        // The flag turns only on files that load, so the first, third and fifth readable ones are
        // resealed while the others keep their edited bytes.
        reseal = !reseal;
        if (!reseal) continue;
        // The old checksum describes the bytes before the edit, so it is taken out before the file
        // is saved again.
        std::erase_if(file->metadata, [](const auto& item) { return item.first == kv_disk_cache::kChecksumKey; });
        bytes = seal(file->tensors, file->metadata);
    }
    held.hold(pristine);
    const auto original = mx::load_safetensors(held.path());
    EXPECT_TRUE(original);
    std::vector<std::pair<std::string, std::string>> metadata = original->metadata;
    std::erase_if(metadata, [](const auto& item) { return item.first == kv_disk_cache::kChecksumKey; });
    fixtures::SeededRng rng(seed);
    // Every call starts from a fresh copy of the pristine tensors, so changes do not pile up,
    // while the shared generator moves on and varies the draw.
    for (std::size_t i = 0; i < kFileInputs; ++i) out.push_back(seal(reshuffled(original->tensors, rng), metadata));
    return out;
}

TEST(KvDiskFuzz, EveryChunkAndCheckpointRestoresToTheModelOrFailsByName) {
    fuzz::QuietLog quiet;
    fixtures::TempDir home;
    const std::string root = (home / "kv-cache").string();
    const EntryFiles pristine = writtenEntry(root);
    auto tier = DiskTier::init(root, kFingerprint, 0);
    ASSERT_TRUE(tier && tier->index.size() == 1);
    // The entry is copied from the scan of the pristine files. The tier is not reopened
    // afterwards, so damaged files are met by the restore itself and not dropped by a scan.
    const kv_disk_cache::IndexEntry entry = tier->index[0];
    const std::string folder = tier->entryDir(entry.id);

    const std::vector<std::string> chunks = tierFiles("kv_disk_chunk", pristine.at("c000000.safetensors"), kSeed);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(fixtures::fuzzTrace(i, chunks[i]));
        fixtures::writeFile(fs::path(folder) / "c000000.safetensors", chunks[i]);
        // Each file is tried with the model's geometry and without it. The cast gives both list
        // elements the same pointer type, which the loop needs.
        for (const kv_disk_cache::KvGeometry* geometry : {&kGeometry, static_cast<const kv_disk_cache::KvGeometry*>(nullptr)}) {
            auto cache = kv::KVCache::initWithConfigAndHeadDim(2, {});
            const auto restored = tier->restoreKvInto(*cache, entry, kTokens, geometry);
            if (!restored) {
                EXPECT_TRUE(kRestoreErrors.contains(restored.error().name)) << restored.error().name;
                // A failure partway must not leave the layers already read counted as cached rows.
                EXPECT_EQ(cache->offset, 0u) << "a failed restore leaves rows in the cache";
                continue;
            }
            // A resealed file may hold other values: the rows need only fit the model.
            EXPECT_EQ(cache->offset, static_cast<std::uint32_t>(kTokens));
            // Without a geometry the restore has not been told the model's shapes, so only the
            // offset is checked.
            if (!geometry) continue;
            for (const kv::KVEntry& layer : cache->layers) {
                ASSERT_TRUE(layer.allocated && layer.k.valid()) << "a layer the model keeps keys for came back empty";
                EXPECT_EQ(layer.k.shape(), (mx::Shape{1, 1, kTokens, kWidth}));
            }
        }
    }
    // The pristine chunk goes back before the checkpoint pass, so from here on the checkpoint is
    // the only altered file.
    fixtures::writeFile(fs::path(folder) / "c000000.safetensors", pristine.at("c000000.safetensors"));

    const std::vector<std::string> states = tierFiles("kv_disk_checkpoint", pristine.at("s0000256.safetensors"), kSeed + 1);
    for (std::size_t i = 0; i < states.size(); ++i) {
        SCOPED_TRACE(fixtures::fuzzTrace(i, states[i]));
        fixtures::writeFile(fs::path(folder) / "s0000256.safetensors", states[i]);
        for (const kv_disk_cache::KvGeometry* geometry : {&kGeometry, static_cast<const kv_disk_cache::KvGeometry*>(nullptr)}) {
            const auto cp = tier->readCheckpoint(entry, 256, 2, geometry);
            if (!cp) {
                EXPECT_TRUE(kRestoreErrors.contains(cp.error().name)) << cp.error().name;
                continue;
            }
            ASSERT_EQ(cp->layers.size(), 2u);
            // The shape is demanded only when a geometry was given and a conv tensor came back, so
            // a checkpoint that yields no conv for layer 0 is accepted.
            EXPECT_TRUE(!geometry || !cp->layers[0].conv.valid() || cp->layers[0].conv.shape() == (mx::Shape{1, 3, 4}));
        }
    }
}

}  // namespace kv_disk_fuzz_test
