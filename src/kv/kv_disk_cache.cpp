/*
 * Keeps the key/value state of token sequences on disk, one folder per entry, so that a later
 * prompt with the same beginning can reload it. A folder holds chunk files of chunk_tokens
 * positions, the token list, recurrent-state checkpoints where there are some, and a meta.json
 * that persist writes after the rest. init locks the model's folder, then scans it into the
 * in-memory index; persist adds or extends entries from a snapshot; choose picks one for a prompt,
 * and restoreKvInto and readCheckpoint load it. total_bytes must follow the index through these
 * steps, because the least recently used entries are evicted by it.
 */
#include "kv/kv_disk_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#define XXH_INLINE_ALL
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "base/error_names.h"
#include "base/logger.h"
#include "kv/kv_quant_cache.h"
#include "mx/io.h"
#include "mx/ops.h"

namespace kv_disk_cache {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::json;
using TensorMap = std::vector<std::pair<std::string, mx::array>>;

// Part of the hash modelFingerprint returns: another seed gives a model another fingerprint, and
// entries under a folder named after the old one are no longer found.
constexpr std::uint64_t kFingerprintSeed = 0x6B76636163686531ULL;  // "kvcache1"
// Follows k and v in restoreKvInto's part list, so the order must stay that of its targets array:
// key scales, key biases, value scales, value biases.
constexpr const char* kQuantParts[] = {"ks", "kb", "vs", "vb"};

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Padded to six digits, so chunk 3 is c000003.safetensors. Writing, scanning and restoring share
// this name; a changed format makes chunks already on disk look missing.
std::string chunkName(std::uint64_t k) { return fmt::format("c{:06}.safetensors", k); }
// The number is the checkpoint's token position, not a running count: position 512 is
// s0000512.safetensors.
std::string ssmName(std::uint64_t pos) { return fmt::format("s{:07}.safetensors", pos); }

// These names are stored in meta.json and read back by schemeFromName, so renaming one makes
// validateEntry drop the entries that carry the old name.
const char* schemeName(kv_quant::Scheme s) {
    switch (s) {
        case kv_quant::Scheme::off: return "off";
        case kv_quant::Scheme::affine: return "affine";
        case kv_quant::Scheme::turboquant_2: return "turboquant_2";
        case kv_quant::Scheme::turboquant_4: return "turboquant_4";
    }
    // Reached for a value outside the enum, as the switch covers its four members.
    return "off";
}

// Compares with schemeName's own output, so the two directions cannot drift apart; a new scheme
// has to join this list as well as the switch.
std::optional<kv_quant::Scheme> schemeFromName(const std::string& name) {
    for (auto s : {kv_quant::Scheme::off, kv_quant::Scheme::affine, kv_quant::Scheme::turboquant_2,
                   kv_quant::Scheme::turboquant_4})
        if (name == schemeName(s)) return s;
    return std::nullopt;
}

// Turbo entries stay out of the tier on both sides: persist refuses such a snapshot and
// validateEntry drops a folder that names one.
bool isTurbo(kv_quant::Scheme s) { return s == kv_quant::Scheme::turboquant_2 || s == kv_quant::Scheme::turboquant_4; }

// A member that is a JSON integer of at least 0.
std::optional<std::uint64_t> jsonU64(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // Takes an integer held as signed whose value is not negative; -1, 3.0 and "3" fall through to
    // none.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// Rounds up, so a last chunk that is partly filled counts: 600 positions in chunks of 256 give 3.
// b must not be 0, and a + b must not wrap.
std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

std::uint64_t sum(std::span<const std::uint64_t> values) {
    std::uint64_t total = 0;
    for (std::uint64_t v : values) total += v;
    return total;
}

// Four bytes per token plus the chunk and checkpoint files; meta.json is not counted. 1000 tokens
// and one chunk of 5000 bytes give 9000. Call it once the three lists are final, since total_bytes
// is raised and lowered by this figure.
void recomputeBytes(IndexEntry& e) { e.bytes = 4 * e.tokens.size() + sum(e.chunk_bytes) + sum(e.ssm_sizes); }

// Writes a whole file with mode 0600 (created or truncated). Error: WriteFailed.
base::Result<void> writePrivateFile(const std::string& path, const void* data, std::size_t size) {
    // O_NOFOLLOW makes the open fail when the last path component is a symlink, so the data cannot
    // land in a file elsewhere.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::fail(base::errors::kWriteFailed, path);
    const char* p = static_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        // One call may take less than it is given: 4096 of 10000 bytes moves p on and leaves 5904
        // for the next round. An error, or a write of nothing, ends in WriteFailed with the
        // partial file left in place.
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) {
            ::close(fd);
            return base::fail(base::errors::kWriteFailed, path);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so its result counts as well.
    if (::close(fd) != 0) return base::fail(base::errors::kWriteFailed, path);
    return {};
}

// XXH3 over the tensors in name order: each one's name, type, shape and bytes.
std::string tensorsChecksum(const TensorMap& tensors) {
    std::vector<const std::pair<std::string, mx::array>*> order;
    for (const auto& named : tensors) order.push_back(&named);
    // Sorting by name makes the checksum independent of the order in which a file lists its
    // tensors. Pointers are sorted, so the caller's list keeps its order.
    std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    for (const auto* named : order) {
        const mx::array& a = named->second;
        // The header goes into the hash ahead of the data, so the same bytes under another name,
        // type or shape give another checksum.
        const std::string head = fmt::format("{}\n{}\n{}\n", named->first, mx::safetensors_dtype_name(a.dtype()),
                                             fmt::join(a.shape(), ","));
        XXH3_64bits_update(state, head.data(), head.size());
        // Reads nbytes straight from the first byte, so the tensor must be evaluated and
        // row-contiguous. saveTierFile sees to that before it calls.
        XXH3_64bits_update(state, kv::bytesOf(a), a.nbytes());
    }
    const std::uint64_t hash = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return fmt::format("{:016x}", hash);
}

// Creates every missing folder of an absolute path with mode 0700 (folders
// that exist keep theirs).
base::Result<void> makePrivateDirs(const std::string& path) {
    // The search starts at 1 to pass over the leading slash: /a/b makes /a first and then, with no
    // slash left, the whole path.
    for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        // EEXIST is no failure, which also lets two processes create the same folder at once.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return base::fail("MakeDirFailed", part);
        if (at == std::string::npos) break;
    }
    struct stat st {};
    // mkdir reports EEXIST for a plain file too, so the last component is checked to be a folder.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::fail("MakeDirFailed", path);
    return {};
}

// Builds the text validateEntry parses; a key renamed here must be renamed there. The top-level
// bytes value is not read back, as the scan recomputes it from the sizes.
std::string metaText(const IndexEntry& e, std::uint32_t chunk_tokens) {
    const bool off = e.kv_opts.scheme == kv_quant::Scheme::off;
    std::string chunks, ssm;
    for (std::size_t i = 0; i < e.chunk_bytes.size(); ++i) chunks += fmt::format("{}{}", i ? "," : "", e.chunk_bytes[i]);
    for (std::size_t i = 0; i < e.ssm_pos.size(); ++i)
        ssm += fmt::format("{}{{\"pos\":{},\"bytes\":{}}}", i ? "," : "", e.ssm_pos[i], e.ssm_sizes[i]);
    // Nothing needs JSON escaping: the values are numbers, booleans and the fixed names of
    // schemeName. Bits and group size are written as 0 when the scheme is off.
    return fmt::format(
        R"({{"v":3,"kv_len":{},"tokens":{},"has_tools":{},"scheme":"{}","bits":{},"group_size":{},"chunk_tokens":{},"bytes":{},"chunk_bytes":[{}],"ssm":[{}]}})",
        e.kv_len, e.tokens.size(), e.has_tools ? "true" : "false", schemeName(e.kv_opts.scheme),
        off ? 0u : static_cast<unsigned>(e.kv_opts.bits), off ? 0u : e.kv_opts.group_size, chunk_tokens, e.bytes,
        chunks, ssm);
}

// Modification time of a file in nanoseconds since 1970, none when it cannot be read.
std::optional<__int128> modifiedNs(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Widened to 128 bits before multiplying, so no value of the seconds field can overflow.
    return static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Accepts plain decimal digits, with no sign or space. It reads folder names, the layer numbers in
// tensor names and the numbers in checkpoint metadata. The largest 64-bit value has 20 digits,
// hence the length limit.
std::optional<std::uint64_t> parseId(const std::string& digits) {
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    std::uint64_t id = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, so the next line cannot wrap. For 18446744073709551615 the
        // bound at the last digit equals id and passes; with a final 6 the bound is one lower and
        // the number is refused.
        if (id > (UINT64_MAX - d) / 10) return std::nullopt;
        id = id * 10 + d;
    }
    return id;
}

// The modification time of meta.json stands for the last use before this start: scan sorts by it
// and then hands out use counters.
struct Scanned {
    IndexEntry entry;
    __int128 modified = 0;
};

// Reads and checks one entry folder; none when it must be dropped.
std::optional<Scanned> validateEntry(const std::string& folder, std::uint64_t id, std::uint32_t chunk_tokens) {
    // A none from this function makes scan delete the whole folder. One kind of damage is milder:
    // a bad chunk after enough good ones just shortens the entry.
    const std::string meta_path = folder + "/meta.json";
    auto modified = modifiedNs(meta_path);
    if (!modified) return std::nullopt;
    auto text = readFileAlloc(meta_path, kMetaLimit);
    if (!text) return std::nullopt;
    // With exceptions turned off, broken text yields a discarded value, which the next line turns
    // into a dropped entry.
    Json meta = Json::parse(*text, nullptr, false);
    if (meta.is_discarded() || !meta.is_object()) return std::nullopt;
    const auto version = jsonU64(meta, "v");
    const auto kv_len = jsonU64(meta, "kv_len");
    const auto tokens = jsonU64(meta, "tokens");
    const auto file_chunk_tokens = jsonU64(meta, "chunk_tokens");
    if (!version || (*version != 2 && *version != 3) || !kv_len || !tokens || !file_chunk_tokens) return std::nullopt;
    if (!meta.contains("has_tools") || !meta["has_tools"].is_boolean()) return std::nullopt;
    if (!meta.contains("scheme") || !meta["scheme"].is_string()) return std::nullopt;
    const std::uint64_t bits = jsonU64(meta, "bits").value_or(0);
    const std::uint64_t group_size = jsonU64(meta, "group_size").value_or(0);
    if (!meta.contains("chunk_bytes") || !meta["chunk_bytes"].is_array()) return std::nullopt;
    // Chunk k starts at position k * chunk_tokens, so files cut to another chunk size cannot be
    // used. More tokens than kv_len is normal: persist stores the full token list even when its
    // write cap stopped the chunks early.
    if (*file_chunk_tokens != chunk_tokens || *kv_len < 1 || *tokens < *kv_len || *kv_len > UINT32_MAX)
        return std::nullopt;
    const auto scheme = schemeFromName(meta["scheme"].get<std::string>());
    if (!scheme || isTurbo(*scheme)) return std::nullopt;

    IndexEntry e;
    e.id = id;
    e.has_tools = meta["has_tools"].get<bool>();
    // A group size of 0 would later be a divisor in partWidth. With the scheme off, the file's
    // bits and group size are ignored and the defaults stay, because entries are matched by
    // comparing whole options.
    if (*scheme == kv_quant::Scheme::affine) {
        if (bits == 0 || group_size == 0 || bits > 8 || group_size > UINT32_MAX) return std::nullopt;
        e.kv_opts = {static_cast<std::uint32_t>(group_size), kv_quant::Scheme::affine, static_cast<std::uint8_t>(bits)};
    }
    const Json& chunks = meta["chunk_bytes"];
    // One size per chunk is required: a kv_len of 600 with chunks of 256 needs exactly 3.
    if (chunks.size() != ceilDiv(*kv_len, chunk_tokens)) return std::nullopt;
    e.kv_len = static_cast<std::uint32_t>(*kv_len);
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const Json& size = chunks[k];
        // A missing chunk file gives no size, which compares unequal, so absent and wrongly sized
        // files are treated alike. The contents are not read here; loadTierFile checks them on
        // restore.
        const bool good = (size.is_number_unsigned() || (size.is_number_integer() && size.get<std::int64_t>() >= 0)) &&
                          fileSize(folder + "/" + chunkName(k)) == size.get<std::uint64_t>();
        if (good) {
            e.chunk_bytes.push_back(size.get<std::uint64_t>());
            continue;
        }
        // The chunks before the bad one still form a gapless prefix. With chunks of 256 and chunk
        // 3 bad, 768 of 1000 positions are kept, provided that reaches kMinPersistTokens. The
        // token list stays whole, so a later persist can fill in the rest.
        const std::uint64_t kept = k * chunk_tokens;
        base::logging::info("  [disk-cache] e{}: chunk {} invalid \u2014 salvaging {}/{} tokens", id, k, kept, *kv_len);
        if (kept < kMinPersistTokens) return std::nullopt;
        e.kv_len = static_cast<std::uint32_t>(kept);
        break;
    }
    // The file's size is divided rather than the count multiplied, which could wrap past 2^64.
    auto token_bytes = readFileAlloc(folder + "/tokens.bin", kTokensLimit);
    if (!token_bytes || token_bytes->size() % 4 != 0 || token_bytes->size() / 4 != *tokens) return std::nullopt;
    e.tokens.resize(*tokens);
    for (std::size_t i = 0; i < e.tokens.size(); ++i) {
        const auto* b = reinterpret_cast<const unsigned char*>(token_bytes->data() + 4 * i);
        // The low byte comes first: 01 02 00 00 reads as 513. The last byte is widened before its
        // shift, since shifting it as an int could reach the sign bit.
        e.tokens[i] = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }
    if (meta.contains("ssm") && meta["ssm"].is_array()) {
        std::vector<std::pair<std::uint32_t, std::uint64_t>> accepted;
        for (const Json& item : meta["ssm"]) {
            if (!item.is_object()) continue;
            const auto pos = jsonU64(item, "pos");
            const auto bytes = jsonU64(item, "bytes");
            // kv_len may have been lowered by the salvage above; a checkpoint past the kept
            // positions goes with them.
            if (!pos || !bytes || *pos < 1 || *pos > e.kv_len) continue;
            if (fileSize(folder + "/" + ssmName(*pos)) != *bytes) continue;
            accepted.emplace_back(static_cast<std::uint32_t>(*pos), *bytes);
        }
        // An entry that listed checkpoints needs at least one: its keys and values alone do not
        // carry the recurrent state. An empty list is fine.
        if (!meta["ssm"].empty() && accepted.empty()) {
            base::logging::info("  [disk-cache] e{}: all SSM checkpoints invalid \u2014 dropping hybrid entry", id);
            return std::nullopt;
        }
        // Positions are kept ascending, and ssm_sizes[i] belongs to ssm_pos[i]; sorting pairs
        // keeps the two in step.
        std::stable_sort(accepted.begin(), accepted.end(), [](auto& a, auto& b) { return a.first < b.first; });
        for (auto& [pos, bytes] : accepted) {
            e.ssm_pos.push_back(pos);
            e.ssm_sizes.push_back(bytes);
        }
    }
    // Counted again rather than taken from the file, since chunks or checkpoints may have been
    // left out.
    recomputeBytes(e);
    return Scanned{std::move(e), *modified};
}

// A tensor of a chunk checked against the rows and the geometry it must have.
base::Result<mx::array> chunkTensor(const mx::SafetensorsFile& file, const std::string& name, int rows,
                                    std::optional<int> heads, std::optional<int> width,
                                    std::optional<mx::Dtype> dtype) {
    const mx::array* t = file.find(name);
    if (t == nullptr) return base::fail("DiskCacheCorruptChunk", "missing " + name);
    // More rows than asked for are fine: restoring 300 positions from chunks of 256 takes 44 rows
    // of the second chunk, which may hold 256. Fewer rows mean a damaged chunk.
    if (t->ndim() != 4 || t->shape(0) != 1 || t->shape(2) < rows) return base::fail("DiskCacheCorruptChunk", name);
    // A limit that is not given is not checked, so without a model geometry a tensor's head count
    // and width pass as they are.
    if ((heads && t->shape(1) != *heads) || (width && t->shape(3) != *width) || (dtype && t->dtype() != *dtype))
        return base::fail("DiskCacheCorruptChunk", name + " does not fit the model");
    if (t->shape(2) == rows) return *t;
    return mx::capture([&] { return mx::slice(*t, {0, 0, 0, 0}, {1, t->shape(1), rows, t->shape(3)}); });
}

// The width a part must have for a layer's rows of `dim` values.
int partWidth(const std::string& part, int dim, const kv_quant::Options& opts) {
    if (opts.scheme == kv_quant::Scheme::off) return dim;
    // A one-letter part is the packed data, counted in 32-bit words: 128 values of 4 bits take 16
    // words. Scales and biases have one value per group, so 128 values in groups of 64 take 2.
    // Both divisions expect the head size to be whole groups.
    if (part.size() == 1) return dim * opts.bits / 32;
    return dim / static_cast<int>(opts.group_size);
}

// With nothing expected the answer is no, so a tensor for state the layer does not have is
// refused.
bool fits(const mx::array& a, const std::optional<KvGeometry::Tensor>& expected) {
    return expected && a.shape() == expected->shape && a.dtype() == expected->dtype;
}

}  // namespace

// Counts the equal tokens at the front: 5 6 7 against 5 6 9 1 gives 2, and an empty side gives 0.
std::uint64_t commonPrefix(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Just names the folder, without creating it; init makes the folders of the root it is given. An
// unset HOME gives NoHome.
base::Result<std::string> defaultBaseDir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return base::fail("NoHome");
    return std::string(home) + "/.vantor/kv-cache";
}

// Hashes the folder's path together with the size and modification time of its config.json, so
// moving the model or rewriting that file gives a new fingerprint. The path must be absolute.
// Without a readable config.json the path alone is hashed.
base::Result<std::string> modelFingerprint(const std::string& model_dir) {
    if (model_dir.empty() || model_dir[0] != '/') return base::fail("BadModelDir", model_dir);
    XXH64_state_t* state = XXH64_createState();
    XXH64_reset(state, kFingerprintSeed);
    XXH64_update(state, model_dir.data(), model_dir.size());
    struct stat st{};
    const std::string config = model_dir + "/config.json";
    const int fd = ::open(config.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
        unsigned char bytes[24];
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // Laid out by shifts, low byte first, so the hash does not depend on the machine's byte
        // order: 8 bytes of size, then 16 of time in nanoseconds.
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(size >> (8 * i));
        const __int128 ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        for (int i = 0; i < 16; ++i) bytes[8 + i] = static_cast<unsigned char>(static_cast<unsigned __int128>(ns) >> (8 * i));
        XXH64_update(state, bytes, sizeof bytes);
    }
    if (fd >= 0) ::close(fd);
    const std::uint64_t hash = XXH64_digest(state);
    XXH64_freeState(state);
    return fmt::format("{:016x}", hash);
}

// None stands for a relative path, a missing file and anything but a regular file; an empty file
// gives 0. Callers compare the result with a recorded size directly.
std::optional<std::uint64_t> fileSize(const std::string& path) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> readFileAlloc(const std::string& path, std::uint64_t limit) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // The error test comes first, so a negative count is not cast to a huge size. A file of
        // exactly limit bytes passes; one byte more gives none, checked before the append so that
        // content stays within the limit.
        if (n < 0 || content.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// Returns the file's size on disk, which persist counts against its write cap and the index
// records. Failures come back as MlxError with the cause in the detail.
base::Result<std::uint64_t> saveTierFile(const std::string& path, const TensorMap& tensors,
                                         std::vector<std::pair<std::string, std::string>> metadata) {
    TensorMap rows;
    auto laid = mx::capture([&] {
        // The tensors are usually slices of storage with unused capacity between the heads. Laid
        // out row by row, they hold just their own bytes in order, as the checksum's raw read
        // requires.
        for (const auto& [name, tensor] : tensors) rows.emplace_back(name, mx::contiguous(tensor));
        std::vector<mx::array> values;
        for (const auto& named : rows) values.push_back(named.second);
        mx::eval(values);
    });
    if (!laid) return base::fail("MlxError", laid.error().name);
    // Taken over the laid-out arrays that are saved next, so loadTierFile computes the same value
    // from the file.
    metadata.emplace_back(kChecksumKey, tensorsChecksum(rows));
    auto saved = mx::save_safetensors(path, rows, metadata);
    if (!saved) return base::fail("MlxError", saved.error().name);
    ::chmod(path.c_str(), 0600);
    return fileSize(path).value_or(0);
}

// Both chunks and checkpoints are read through here. A file without a checksum is refused just
// like one whose tensors do not match it, so a caller gets tensors as they were saved or an error.
base::Result<mx::SafetensorsFile> loadTierFile(const std::string& path) {
    auto file = mx::load_safetensors(path);
    if (!file) return base::fail("MlxError", file.error().name);
    auto carried = std::find_if(file->metadata.begin(), file->metadata.end(),
                                [](const auto& item) { return item.first == kChecksumKey; });
    if (carried == file->metadata.end())
        return base::fail("DiskCacheChecksumMismatch", path + " carries no checksum");
    if (carried->second != tensorsChecksum(file->tensors))
        return base::fail("DiskCacheChecksumMismatch", path + ": its tensors do not match their checksum");
    return file;
}

// ---- Opening ----

base::Result<DiskTier> DiskTier::init(const std::string& root, const std::string& fingerprint,
                                      std::uint64_t byte_budget) {
    // makePrivateDirs walks the path from its leading slash, so a relative root is refused first.
    if (root.empty() || root[0] != '/') return base::fail("BadDiskCacheDir", root);
    DiskTier tier;
    tier.dir = root + "/" + fingerprint;
    if (auto made = makePrivateDirs(tier.dir); !made) return std::unexpected(made.error());
    // One process per model folder: ids and chunk files would collide otherwise.
    const std::string lock_path = tier.dir + "/lock";
    tier.lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (tier.lock_fd_ < 0) return base::fail("DiskCacheBusy", lock_path);
    // LOCK_NB fails at once instead of waiting for the other holder. The lock lasts as long as the
    // descriptor stays open, and returning here closes it through the tier's destructor.
    if (::flock(tier.lock_fd_, LOCK_EX | LOCK_NB) != 0) return base::fail("DiskCacheBusy", tier.dir);
    tier.byte_budget = byte_budget;
    // Runs under the lock because it deletes the folders it cannot use. The eviction after it
    // covers a budget now smaller than what earlier runs left behind.
    tier.scan();
    tier.gcToBudget();
    return tier;
}

// The assignment looks at lock_fd_ before setting it, so the member's initial value must be
// negative.
DiskTier::DiskTier(DiskTier&& other) noexcept { *this = std::move(other); }

DiskTier& DiskTier::operator=(DiskTier&& other) noexcept {
    if (this == &other) return *this;
    // Gives up this tier's own folder lock before it takes over the other's.
    if (lock_fd_ >= 0) ::close(lock_fd_);
    dir = std::move(other.dir);
    byte_budget = other.byte_budget;
    commit_write_cap = other.commit_write_cap;
    index = std::move(other.index);
    next_id = other.next_id;
    total_bytes = other.total_bytes;
    use_counter = other.use_counter;
    chunk_tokens = other.chunk_tokens;
    last_restore_chunks = other.last_restore_chunks;
    // The source is left with -1, so its destructor does not close the descriptor and release the
    // lock now held here.
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    return *this;
}

// Closing the descriptor also releases the folder's lock, so another process can then open the
// tier.
DiskTier::~DiskTier() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::string DiskTier::entryDir(std::uint64_t id) const { return dir + "/e" + std::to_string(id); }

void DiskTier::scan() {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<Scanned> found;
    for (const fs::directory_entry& item : it) {
        const std::string name = item.path().filename().string();
        std::error_code type_ec;
        // symlink_status looks at the link itself, so a link to a folder is passed over. The lock
        // file fails the test for a leading e.
        if (name.size() < 2 || name[0] != 'e' || !fs::is_directory(item.symlink_status(type_ec))) continue;
        const auto id = parseId(name.substr(1));
        if (!id) continue;
        // Raised before the entry is validated, so the number of a folder that is dropped, or
        // cannot be deleted, is not given out again in this run. Finding e7 makes the next new
        // entry at least e8.
        if (next_id <= *id) next_id = *id + 1;
        auto scanned = validateEntry(entryDir(*id), *id, chunk_tokens);
        if (!scanned) {
            base::logging::info("  [disk-cache] dropping incomplete entry e{}", *id);
            deleteEntryDir(*id);
            continue;
        }
        found.push_back(std::move(*scanned));
    }
    // Oldest first, so the counters handed out below continue the order of use from before the
    // restart; touch keeps meta.json's time current for this.
    std::stable_sort(found.begin(), found.end(), [](const Scanned& a, const Scanned& b) { return a.modified < b.modified; });
    for (Scanned& s : found) {
        s.entry.last_use = ++use_counter;
        total_bytes += s.entry.bytes;
        index.push_back(std::move(s.entry));
    }
    if (!index.empty())
        base::logging::info("  [disk-cache] scanned {} persisted entries ({:.1f} MB) at {}", index.size(),
                            mib(total_bytes), dir);
}

// ---- Budget and deletion ----

void DiskTier::subtractBytes(std::uint64_t bytes) { total_bytes = total_bytes > bytes ? total_bytes - bytes : 0; }

// A budget of 0 means no limit, and the last entry stays even when it alone is over. With a budget
// of 100 and entries of 60, 50 and 30, oldest first, evicting the 60 leaves 80 and the loop ends.
void DiskTier::gcToBudget() {
    if (byte_budget == 0) return;
    while (total_bytes > byte_budget && index.size() >= 2) {
        std::size_t victim = 0;
        for (std::size_t i = 1; i < index.size(); ++i)
            if (index[i].last_use < index[victim].last_use) victim = i;
        IndexEntry gone = std::move(index[victim]);
        base::logging::info("  [disk-cache] evicted LRU entry (byte budget; {:.1f} MB)", mib(gone.bytes));
        // The last entry fills the gap, so index positions and references obtained before this
        // call may name another entry afterwards.
        if (victim + 1 != index.size()) index[victim] = std::move(index.back());
        index.pop_back();
        subtractBytes(gone.bytes);
        deleteEntryDir(gone.id);
    }
}

// The position must lie within the index. Later entries move down by one, so positions from an
// earlier choose no longer hold.
void DiskTier::drop(std::size_t position) {
    IndexEntry gone = std::move(index[position]);
    index.erase(index.begin() + static_cast<std::ptrdiff_t>(position));
    subtractBytes(gone.bytes);
    deleteEntryDir(gone.id);
}

void DiskTier::deleteEntryDir(std::uint64_t id) const {
    const fs::path folder = entryDir(id);
    std::error_code ec;
    // Only a real folder is removed; a symlink in its place is left alone,
    // and remove_all removes links inside without following them.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
    // Errors are ignored: callers have already taken the entry out of the index or rejected it,
    // and a folder that remains meets the next scan.
    fs::remove_all(folder, ec);
}

// ---- Writing ----

base::Result<void> DiskTier::writeMeta(const IndexEntry& entry) const {
    const std::string folder = entryDir(entry.id);
    const std::string text = metaText(entry, chunk_tokens);
    // Written beside the real file and then renamed over it, so meta.json is the old text or the
    // new one, not a half-written mix. If the write fails, the old one stays.
    const std::string tmp = folder + "/meta.json.tmp";
    if (auto ok = writePrivateFile(tmp, text.data(), text.size()); !ok) return ok;
    if (::rename(tmp.c_str(), (folder + "/meta.json").c_str()) != 0) return base::fail("RenameFailed", folder);
    return {};
}

// Adds rows [start, end) of one array under a name such as 3.ks for layer 3's key scales.
// restoreKvInto splits that name at its dot.
base::Result<void> DiskTier::insertSlice(TensorMap& map, std::uint64_t layer, const char* part, const mx::array& a,
                                         std::uint64_t start, std::uint64_t end) {
    if (a.ndim() != 4) return base::fail("DiskCacheBadShape", fmt::format("{}.{}", layer, part));
    auto slice = mx::capture([&] {
        return mx::slice(a, {0, 0, static_cast<int>(start), 0},
                         {a.shape(0), a.shape(1), static_cast<int>(end), a.shape(3)});
    });
    if (!slice) return base::fail("MlxError", slice.error().name);
    map.emplace_back(fmt::format("{}.{}", layer, part), std::move(*slice));
    return {};
}

// Merges the positions on disk with those of the new checkpoints, without duplicates and in
// ascending order. Files at 256 and 512 with checkpoints at 512, 1024 and 4096 give 256, 512, 1024
// for a kv_len of 2000, if the limit allows three.
std::vector<std::uint32_t> DiskTier::ssmTargetPositions(std::span<const std::uint32_t> existing,
                                                        const std::vector<kv::SSMCheckpoint>& checkpoints,
                                                        std::uint32_t kv_len) {
    std::vector<std::uint32_t> targets(existing.begin(), existing.end());
    for (const kv::SSMCheckpoint& cp : checkpoints) {
        const auto pos = static_cast<std::uint32_t>(cp.pos);
        // The range test on the full position comes before the search, so a position too large for
        // 32 bits is not matched by its truncated value.
        if (cp.pos >= 1 && cp.pos <= kv_len && std::find(targets.begin(), targets.end(), pos) == targets.end())
            targets.push_back(pos);
    }
    std::sort(targets.begin(), targets.end());
    // The lowest positions go first, so the checkpoints covering the longest prefixes survive the
    // limit.
    if (targets.size() > kMaxSsmFiles) targets.erase(targets.begin(), targets.end() - kMaxSsmFiles);
    return targets;
}

// Tells persist whether an entry that already has its chunks still lacks a checkpoint file.
bool DiskTier::ssmWorkPending(const IndexEntry& entry, const std::vector<kv::SSMCheckpoint>& checkpoints,
                              std::uint32_t kv_len) {
    if (checkpoints.empty()) return false;
    const auto targets = ssmTargetPositions(entry.ssm_pos, checkpoints, kv_len);
    if (targets.size() != entry.ssm_pos.size()) return true;
    // At the limit the counts can agree while the positions differ: were the limit 2, files at 256
    // and 512 and a checkpoint at 1024 would give targets 512 and 1024.
    return std::any_of(targets.begin(), targets.end(), [&](std::uint32_t p) {
        return std::find(entry.ssm_pos.begin(), entry.ssm_pos.end(), p) == entry.ssm_pos.end();
    });
}

base::Result<SsmPersistResult> DiskTier::persistSsmCheckpoints(std::uint64_t id, std::uint32_t kv_len,
                                                               std::span<const std::uint32_t> old_pos,
                                                               std::span<const std::uint64_t> old_sizes,
                                                               const std::vector<kv::SSMCheckpoint>& checkpoints,
                                                               std::uint64_t& written) const {
    SsmPersistResult result;
    if (checkpoints.empty() && old_pos.empty()) return result;
    const auto targets = ssmTargetPositions(old_pos, checkpoints, kv_len);
    const auto wanted = [&](std::uint32_t p) { return std::find(targets.begin(), targets.end(), p) != targets.end(); };
    const std::string folder = entryDir(id);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> kept;
    for (std::size_t i = 0; i < old_pos.size(); ++i) {
        if (wanted(old_pos[i])) kept.emplace_back(old_pos[i], old_sizes[i]);
        else ::unlink((folder + "/" + ssmName(old_pos[i])).c_str());
    }
    // Longest prefix first: when the write cap stops the loop, the checkpoints that reach furthest
    // are already on disk.
    for (auto t = targets.rbegin(); t != targets.rend(); ++t) {
        if (std::find(old_pos.begin(), old_pos.end(), *t) != old_pos.end()) continue;
        // The search succeeds, since a target that is not an old position came from this list.
        auto cp = std::find_if(checkpoints.begin(), checkpoints.end(), [&](auto& c) { return c.pos == *t; });
        // written also counts the chunks persist has just saved. It is tested before a file rather
        // than after, so the last one may go past the cap. Skipped targets clear complete, which
        // makes persist report work left.
        if (written >= commit_write_cap) {
            result.complete = false;
            continue;
        }
        TensorMap tensors;
        std::string init;
        for (std::size_t i = 0; i < cp->layers.size(); ++i) {
            const kv::SSMSnapshot& layer = cp->layers[i];
            if (layer.conv.valid()) tensors.emplace_back(fmt::format("{}.conv", i), layer.conv);
            if (layer.ssm.valid()) tensors.emplace_back(fmt::format("{}.ssm", i), layer.ssm);
            // Lists the layers that hold state, so that readCheckpoint can tell them from the
            // rest: layers 0 and 2 give 0,2.
            if (layer.has_state) init += fmt::format("{}{}", init.empty() ? "" : ",", i);
        }
        auto size = saveTierFile(folder + "/" + ssmName(*t), tensors,
                                 {{"layers", std::to_string(cp->layers.size())}, {"init", init}});
        if (!size) return std::unexpected(size.error());
        written += *size;
        kept.emplace_back(*t, *size);
    }
    // New files were added from the highest position down; sorting restores the ascending order,
    // with each size still beside its position.
    std::sort(kept.begin(), kept.end());
    for (auto& [pos, size] : kept) {
        result.positions.push_back(pos);
        result.sizes.push_back(size);
    }
    return result;
}

// True means the write cap left work for another call. False covers a finished entry, a snapshot
// with nothing to store and a failure alike, the last of which is logged.
bool DiskTier::persist(const PersistSource& source) {
    const kv::KVCacheSnapshot& snap = *source.kv;
    const std::vector<kv::SSMCheckpoint> no_checkpoints;
    const auto& checkpoints = source.checkpoints ? *source.checkpoints : no_checkpoints;
    std::uint64_t longest = snap.offset;
    for (const kv::KVEntry& e : snap.layers)
        if (e.allocated) longest = std::max(longest, e.len);
    // Positions without a known token cannot be matched to a prompt, so the token list bounds the
    // length even when the cache is longer.
    const auto kv_len = static_cast<std::uint32_t>(std::min<std::uint64_t>(source.tokens.size(), longest));
    if (kv_len < kMinPersistTokens || isTurbo(snap.kv_opts.scheme)) return false;
    for (const kv::KVEntry& e : snap.layers) {
        if (!e.allocated) continue;
        // A chunk holds the same positions for the allocated layers, so a layer that ends before
        // kv_len rules out the snapshot.
        if (e.len < kv_len) {
            base::logging::debug("  [disk-cache] skip: layer offset {} < kv_len {}", e.len, kv_len);
            return false;
        }
        if (e.k.ndim() != 4 || e.k.shape(0) != 1) {
            base::logging::debug("  [disk-cache] skip: non-B1 cache shape");
            return false;
        }
    }
    const std::span<const std::uint32_t> tokens = source.tokens;
    // The index position of an entry this snapshot can extend. It stays usable up to the
    // gcToBudget call at the end, because nothing before that reorders the index.
    std::optional<std::size_t> candidate;
    for (std::size_t i = 0; i < index.size(); ++i) {
        IndexEntry& e = index[i];
        if (e.has_tools != source.has_tools || !(e.kv_opts == snap.kv_opts)) continue;
        if (e.tokens.size() < tokens.size()) {
            // The entry's whole token list must open the new one: 1 2 3 is extended by 1 2 3 4 5,
            // while 1 2 9 is left alone. A later match replaces an earlier one.
            if (std::equal(e.tokens.begin(), e.tokens.end(), tokens.begin())) candidate = i;
            continue;
        }
        if (!std::equal(tokens.begin(), tokens.end(), e.tokens.begin())) continue;
        // The same tokens, or a longer list beginning with them, but fewer stored positions:
        // typically an entry an earlier call left at its write cap. This call carries on from
        // there.
        if (e.kv_len < kv_len) {
            candidate = i;
            continue;
        }
        // Covered: at most new checkpoint files for it.
        if (!ssmWorkPending(e, checkpoints, e.kv_len)) {
            e.last_use = ++use_counter;
            return false;
        }
        std::uint64_t written = 0;
        auto ssm = persistSsmCheckpoints(e.id, e.kv_len, e.ssm_pos, e.ssm_sizes, checkpoints, written);
        if (!ssm) {
            base::logging::warn("  [disk-cache] persist failed: {}", ssm.error().name);
            return false;
        }
        // Saved before recomputeBytes overwrites it, so total_bytes loses exactly what this entry
        // had added.
        const std::uint64_t old_bytes = e.bytes;
        e.ssm_pos = std::move(ssm->positions);
        e.ssm_sizes = std::move(ssm->sizes);
        recomputeBytes(e);
        subtractBytes(old_bytes);
        total_bytes += e.bytes;
        // Marked as newest before gcToBudget runs, which removes the lowest counter first, so the
        // entry just extended is not the one evicted.
        e.last_use = ++use_counter;
        if (auto ok = writeMeta(e); !ok) base::logging::warn("  [disk-cache] persist failed: {}", ok.error().name);
        else gcToBudget();
        return !ssm->complete;
    }

    const auto t0 = std::chrono::steady_clock::now();
    // Points into the index, so it must not be used once the entry is replaced further down.
    const IndexEntry* old = candidate ? &index[*candidate] : nullptr;
    const std::uint64_t id = old ? old->id : next_id++;
    const std::string folder = entryDir(id);
    auto fail = [](const base::Error& error) {
        base::logging::warn("  [disk-cache] persist failed: {}", error.name);
        return false;
    };
    if (auto made = makePrivateDirs(folder); !made) return fail(made.error());

    const std::uint64_t chunks_needed = ceilDiv(kv_len, chunk_tokens);
    // Rounds down, so an old chunk that was partly filled is written again. With chunks of 256,
    // growing from 600 to 1000 positions keeps chunks 0 and 1 and writes 2 and 3.
    const std::uint64_t first = old ? old->kv_len / chunk_tokens : 0;
    std::vector<std::uint64_t> sizes;
    if (old) sizes.assign(old->chunk_bytes.begin(), old->chunk_bytes.begin() + std::min<std::size_t>(first, old->chunk_bytes.size()));
    const bool quantized = snap.kv_opts.scheme != kv_quant::Scheme::off;
    std::uint64_t written = 0;
    std::uint64_t k = first;
    for (; k < chunks_needed; ++k) {
        // The first chunk is written whatever the cap, so repeated calls make progress even when
        // one chunk is larger than the cap.
        if (written >= commit_write_cap && k > first) break;
        const std::uint64_t start = k * chunk_tokens;
        const std::uint64_t end = std::min<std::uint64_t>(start + chunk_tokens, kv_len);
        TensorMap tensors;
        for (std::size_t layer = 0; layer < snap.layers.size(); ++layer) {
            const kv::KVEntry& e = snap.layers[layer];
            if (!e.allocated) continue;
            std::vector<std::pair<const char*, const mx::array*>> parts = {{"k", &e.k}, {"v", &e.v}};
            if (quantized)
                parts.insert(parts.end(), {{"ks", &e.k_scales}, {"kb", &e.k_biases}, {"vs", &e.v_scales}, {"vb", &e.v_biases}});
            for (auto& [part, array] : parts)
                if (auto ok = insertSlice(tensors, layer, part, *array, start, end); !ok) return fail(ok.error());
        }
        auto size = saveTierFile(folder + "/" + chunkName(k), tensors, {});
        if (!size) return fail(size.error());
        written += *size;
        sizes.push_back(*size);
    }
    const std::uint64_t new_chunks = k - first;
    // A loop cut short leaves whole chunks: stopping at k = 3 with chunks of 256 stores 768
    // positions, while a finished loop stores the full kv_len.
    const auto stored = static_cast<std::uint32_t>(k == chunks_needed ? kv_len : k * chunk_tokens);
    if (stored <= (old ? old->kv_len : 0)) return k < chunks_needed;

    // Bounded by stored and not by kv_len: readCheckpoint refuses a position beyond the chunks on
    // disk.
    auto ssm = persistSsmCheckpoints(id, stored, old ? std::span(old->ssm_pos) : std::span<const std::uint32_t>{},
                                     old ? std::span(old->ssm_sizes) : std::span<const std::uint64_t>{}, checkpoints,
                                     written);
    if (!ssm) return fail(ssm.error());
    IndexEntry fresh;
    fresh.id = id;
    const bool tokens_grew = !old || old->tokens.size() < tokens.size();
    if (tokens_grew) {
        // The full list is saved even when the cap cut the chunks short; a later call recognises
        // the entry by it and adds the missing positions.
        fresh.tokens.assign(tokens.begin(), tokens.end());
        if (auto ok = writePrivateFile(folder + "/tokens.bin", fresh.tokens.data(), 4 * fresh.tokens.size()); !ok)
            return fail(ok.error());
    } else {
        fresh.tokens = old->tokens;
    }
    fresh.chunk_bytes = std::move(sizes);
    fresh.ssm_pos = std::move(ssm->positions);
    fresh.ssm_sizes = std::move(ssm->sizes);
    recomputeBytes(fresh);
    fresh.kv_len = stored;
    fresh.kv_opts = snap.kv_opts;
    fresh.has_tools = source.has_tools;
    fresh.last_use = use_counter + 1;
    // Comes after the files it describes. A new entry interrupted earlier has no meta.json, and
    // the next scan drops its folder.
    if (auto ok = writeMeta(fresh); !ok) return fail(ok.error());
    ++use_counter;
    // Read now for the log line, as fresh is moved into the index below.
    const std::size_t ssm_files = fresh.ssm_pos.size();
    if (candidate) {
        // The replaced entry's size leaves the total before the assignment overwrites it.
        subtractBytes(index[*candidate].bytes);
        total_bytes += fresh.bytes;
        index[*candidate] = std::move(fresh);
    } else {
        total_bytes += fresh.bytes;
        index.push_back(std::move(fresh));
    }
    gcToBudget();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    base::logging::info("  [disk-cache] persisted {}/{} tokens (+{} chunks, {} ssm-cp, {:.1f} MB, {}ms); resident={:.1f} MB ({} entries)",
                        stored, kv_len, new_chunks, ssm_files, mib(written), ms, mib(total_bytes), index.size());
    return k < chunks_needed || !ssm->complete;
}

// ---- Restore ----

std::optional<Choice> DiskTier::choose(std::span<const std::uint32_t> prompt, bool has_tools,
                                       const kv_quant::Options& opts) const {
    std::optional<Choice> best;
    for (std::size_t i = 0; i < index.size(); ++i) {
        const IndexEntry& e = index[i];
        if (e.has_tools != has_tools || !(e.kv_opts == opts)) continue;
        // Limited by both the shared tokens and the stored positions: 900 tokens in common with an
        // entry holding 768 positions give 768.
        const auto usable = static_cast<std::uint32_t>(std::min<std::uint64_t>(commonPrefix(e.tokens, prompt), e.kv_len));
        // On a tie the earlier entry stays. The position in the returned choice holds until the
        // index next changes.
        if (usable > 0 && (!best || usable > best->usable)) best = Choice{i, usable};
    }
    return best;
}

// Loads and checks the needed chunks before the cache is touched, so an error while reading leaves
// the cache as it was. A failure while the arrays are being joined empties it instead. The cache
// must have the entry's quantization options, and n must lie between 1 and the stored positions.
base::Result<void> DiskTier::restoreKvInto(kv::KVCache& cache, const IndexEntry& entry, std::uint32_t n,
                                           const KvGeometry* geometry) {
    if (!(cache.kv_opts == entry.kv_opts)) return base::fail("DiskCacheConfigMismatch");
    if (n == 0 || n > entry.kv_len) return base::fail("DiskCacheEmptyEntry");
    const std::uint64_t chunks = ceilDiv(n, chunk_tokens);
    last_restore_chunks = static_cast<std::uint32_t>(chunks);
    const bool quantized = entry.kv_opts.scheme != kv_quant::Scheme::off;
    std::vector<std::string> parts = {"k", "v"};
    if (quantized) parts.insert(parts.end(), std::begin(kQuantParts), std::end(kQuantParts));
    const std::size_t layer_count = cache.layers.size();
    // lists[layer][part]; a layer is present once a chunk holds its keys.
    std::vector<std::vector<std::vector<mx::array>>> lists(layer_count, std::vector<std::vector<mx::array>>(parts.size()));
    // Without a geometry, the first unpacked tensor sets the float type that later ones must
    // share, so the chunks can be joined.
    std::optional<mx::Dtype> float_dtype;
    for (std::uint64_t k = 0; k < chunks; ++k) {
        // Just the last chunk can be cut: 600 positions in chunks of 256 read 256, 256 and 88
        // rows.
        const int rows = static_cast<int>(std::min<std::uint64_t>(chunk_tokens, n - k * chunk_tokens));
        auto file = loadTierFile(entryDir(entry.id) + "/" + chunkName(k));
        if (!file) return std::unexpected(file.error());
        // Looks for tensors that should not be there. The loop after it asks for the expected
        // names and so would pass over an extra one.
        for (const auto& [name, tensor] : file->tensors) {
            const auto dot = name.find('.');
            const auto layer = parseId(name.substr(0, dot));
            if (dot == std::string::npos || !layer || *layer >= layer_count ||
                (geometry && (*layer >= geometry->layers.size() || !geometry->layers[*layer].attention)))
                return base::fail("DiskCacheCorruptChunk", name + " names no attention layer of the model");
        }
        for (std::size_t layer = 0; layer < layer_count; ++layer) {
            const std::string prefix = std::to_string(layer) + ".";
            if (file->find(prefix + "k") == nullptr) {
                // Every chunk holds the same layers: a layer seen before, or one the model keeps keys for, must be here too.
                const bool kept = geometry && layer < geometry->layers.size() && geometry->layers[layer].attention;
                if (!lists[layer][0].empty() || kept) return base::fail("DiskCacheCorruptChunk", "missing " + prefix + "k");
                continue;
            }
            // A layer that first appears in a later chunk would lack its opening rows.
            if (k > 0 && lists[layer][0].empty()) return base::fail("DiskCacheCorruptChunk", prefix + "k");
            // In range, because the name check above has refused a layer number beyond the
            // geometry.
            const KvGeometry::Layer* shape = geometry ? &geometry->layers[layer] : nullptr;
            for (std::size_t p = 0; p < parts.size(); ++p) {
                // Packed keys and values are 32-bit words; their scales and biases, like
                // unquantized data, are floats.
                const bool packed = quantized && parts[p].size() == 1;
                std::optional<mx::Dtype> dtype = packed ? std::optional<mx::Dtype>(mx::uint32) : float_dtype;
                if (geometry && !packed) dtype = geometry->dtype;
                std::optional<int> heads, width;
                if (shape) {
                    heads = shape->heads;
                    // The first letter tells the side: ks and kb follow the key size, vs and vb
                    // the value size.
                    width = partWidth(parts[p], parts[p][0] == 'k' ? shape->k_dim : shape->v_dim, entry.kv_opts);
                }
                auto t = chunkTensor(*file, prefix + parts[p], rows, heads, width, dtype);
                if (!t) return std::unexpected(t.error());
                if (!packed && !float_dtype) {
                    if (!mx::is_floating(t->dtype())) return base::fail("DiskCacheCorruptChunk", prefix + parts[p]);
                    float_dtype = t->dtype();
                }
                lists[layer][p].push_back(std::move(*t));
            }
        }
    }
    std::vector<mx::array> restored;
    auto built = mx::capture([&] {
        for (std::size_t layer = 0; layer < layer_count; ++layer) {
            kv::KVEntry& e = cache.layers[layer];
            kv::freeKVEntry(e);
            if (lists[layer][0].empty()) continue;
            // Same order as parts, whose index p is used for both; without quantization the loop
            // stops after the first two.
            mx::array* targets[] = {&e.k, &e.v, &e.k_scales, &e.k_biases, &e.v_scales, &e.v_biases};
            for (std::size_t p = 0; p < parts.size(); ++p) {
                *targets[p] = lists[layer][p].size() == 1 ? lists[layer][p][0] : mx::concatenate(lists[layer][p], 2);
                *targets[p] = mx::contiguous(*targets[p]);
                restored.push_back(*targets[p]);
            }
            // The joined arrays hold exactly n positions, so the storage is full and the next
            // ordinary append grows it.
            e.len = n;
            e.allocated = true;
        }
        cache.offset = n;
        mx::eval(restored);
        for (kv::KVEntry& e : cache.layers)
            if (e.allocated) kv::buildEntryViews(e, 0);
    });
    if (!built) {
        (void)cache.truncate(0);
        return base::fail("MlxError", built.error().name);
    }
    return {};
}

base::Result<kv::SSMCheckpoint> DiskTier::readCheckpoint(const IndexEntry& entry, std::uint32_t pos,
                                                         std::size_t layer_count, const KvGeometry* geometry) const {
    // A position past kv_len has no keys and values to go with it, and one not in the index has no
    // file that was checked.
    if (pos == 0 || pos > entry.kv_len || std::find(entry.ssm_pos.begin(), entry.ssm_pos.end(), pos) == entry.ssm_pos.end())
        return base::fail("DiskCacheNoCheckpoint");
    auto file = loadTierFile(entryDir(entry.id) + "/" + ssmName(pos));
    if (!file) return std::unexpected(file.error());
    auto meta = [&](const char* key) -> const std::string* {
        for (const auto& [k, v] : file->metadata)
            if (k == key) return &v;
        return nullptr;
    };
    const std::string* layers = meta("layers");
    const std::string* init = meta("init");
    const auto count = layers ? parseId(*layers) : std::nullopt;
    // An empty init value is valid and means no layer had state; a missing one marks the file as
    // damaged.
    if (!count || !init) return base::fail("DiskCacheCorruptSsm");
    if (*count != layer_count) return base::fail("DiskCacheSsmLayerMismatch");
    kv::SSMCheckpoint cp;
    cp.pos = pos;
    cp.layers.resize(layer_count);
    // Points into cp.layers, which was given its final size just above and must not be resized
    // while these are in use.
    std::vector<mx::array*> arrays;
    for (std::size_t i = 0; i < layer_count; ++i) {
        const KvGeometry::State* expected =
            geometry && i < geometry->states.size() ? &geometry->states[i] : nullptr;
        // A layer without a tensor is accepted and keeps its empty array. With a geometry, one
        // that is present must match the expected shape and type.
        if (const mx::array* conv = file->find(fmt::format("{}.conv", i))) {
            if (geometry && (!expected || !fits(*conv, expected->conv))) return base::fail("DiskCacheCorruptSsm");
            cp.layers[i].conv = *conv;
            arrays.push_back(&cp.layers[i].conv);
        }
        if (const mx::array* ssm = file->find(fmt::format("{}.ssm", i))) {
            if (geometry && (!expected || !fits(*ssm, expected->ssm))) return base::fail("DiskCacheCorruptSsm");
            cp.layers[i].ssm = *ssm;
            arrays.push_back(&cp.layers[i].ssm);
        }
    }
    std::size_t start = 0;
    // For 0,2 the rounds read 0, then 2, and start ends at 4, past the size of 3. An empty list
    // takes one round with an empty part, which is skipped.
    while (start <= init->size()) {
        const std::size_t comma = std::min(init->find(',', start), init->size());
        const std::string part = init->substr(start, comma - start);
        start = comma + 1;
        if (part.empty()) continue;
        const auto layer = parseId(part);
        if (!layer || *layer >= layer_count) return base::fail("DiskCacheCorruptSsm");
        cp.layers[*layer].has_state = true;
    }
    auto evaluated = mx::capture([&] {
        std::vector<mx::array> owned;
        for (mx::array* a : arrays) owned.push_back(*a = mx::contiguous(*a));
        mx::eval(owned);
    });
    if (!evaluated) return base::fail("MlxError", evaluated.error().name);
    return cp;
}

// Rewriting meta.json moves its modification time, which the next scan sorts by, so the use is
// remembered across restarts. A failed write is ignored and loses just that; the counter in memory
// still orders evictions.
void DiskTier::touch(IndexEntry& entry) {
    entry.last_use = ++use_counter;
    (void)writeMeta(entry);
}

}  // namespace kv_disk_cache
