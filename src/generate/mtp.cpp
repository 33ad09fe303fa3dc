// Discovery, loading and binding of a multi-token-prediction head.
#include "generate/mtp.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "base/error_names.h"
#include "base/logger.h"
#include "base/read_file.h"
#include "base/switches.h"
#include "generate/mtp_planner.h"
#include "models/families.h"
#include "models/model.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/quant_params.h"

namespace mtp {
namespace {

namespace fs = std::filesystem;

// A length field read from a file is compared with this before a buffer of that size is allocated.
constexpr std::uint64_t kMaxHeaderBytes = 67'108'864;  // also the index limit
constexpr std::size_t kPathBuffer = 1024;
constexpr std::size_t kNameBuffer = 256;
constexpr std::int32_t kRequantRows = 32'768;
constexpr float kDeltaNormFraction = 0.05f;
constexpr float kRepairGap = 0.4f;
constexpr std::uint32_t kDraftHeadGroup = 64;

// Tried in this order by resolveMtpSource; the first one that holds a head wins, so reordering
// changes which weights load when a folder has several.
constexpr const char* kSidecars[] = {"mtp/weights.safetensors", "mtp.safetensors", "model-mtp.safetensors",
                                     "optiq/mtp.safetensors"};
// Discovery needs just one of these to be present; the other head tensors are not checked until
// loading.
constexpr const char* kHeadInputs[] = {"mtp.fc.weight", "language_model.mtp.fc.weight", "mtp.eh_proj.weight",
                                       "language_model.mtp.eh_proj.weight"};
constexpr const char* kIndexFile = "model.safetensors.index.json";

base::Result<std::string> joinPath(const std::string& folder, std::string_view file) {
    std::string path = folder + "/" + std::string(file);
    // A path of 1023 bytes passes and one of 1024 fails, the folder and the slash included.
    if (path.size() >= kPathBuffer) return base::fail("NoSpaceLeft", "path longer than 1023 bytes");
    return path;
}

std::optional<std::string> readIndex(const std::string& folder) {
    auto path = joinPath(folder, kIndexFile);
    if (!path) return std::nullopt;
    auto text = base::readFileLimited(*path, kMaxHeaderBytes);
    // Any read failure gives nullopt, so callers treat the folder as having no index and turn to
    // model.safetensors.
    if (!text) return std::nullopt;
    return std::move(*text);
}

// A shard name an index may name: a plain path inside the folder.
bool shardNameInsideFolder(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    // Compared part by part, so "a/../b" is refused while a file called "a..b" is allowed.
    for (const auto& part : fs::path(name))
        if (part == "..") return false;
    return true;
}

// ---------------------------------------------------------------- loading

// The tensors of one head in a weight map, under prefix + "mtp.".
class HeadReader {
public:
    // The map is held by reference and must outlive the reader; loadMtp keeps both in one scope
    // and empties the map only after the last lookup.
    HeadReader(const weight_map::WeightMap& map, std::string prefix) : map_(map), prefix_(std::move(prefix)) {}

    const std::string& prefix() const { return prefix_; }

    base::Result<std::string> name(std::string_view suffix) const {
        // With the prefix "language_model.", the suffix "norm.weight" becomes
        // "language_model.mtp.norm.weight".
        std::string full = prefix_ + "mtp." + std::string(suffix);
        if (full.size() >= kNameBuffer) return base::fail("NoSpaceLeft", "tensor name longer than 255 bytes");
        return full;
    }
    bool has(std::string_view suffix) const {
        auto full = name(suffix);
        return full && map_.find(*full) != nullptr;
    }
    base::Result<mx::array> required(std::string_view suffix) const {
        auto full = name(suffix);
        if (!full) return std::unexpected(full.error());
        const mx::array* found = map_.find(*full);
        if (!found) {
            base::logging::err("[mtp] missing tensor: {}", *full);
            return base::fail("MissingMtpWeight", *full);
        }
        return *found;
    }
    mx::array optional(std::string_view suffix) const {
        // A missing tensor, or a name too long to look up, comes back as a default-constructed
        // array, so callers must test valid() before using it.
        auto full = name(suffix);
        const mx::array* found = full ? map_.find(*full) : nullptr;
        return found ? *found : mx::array();
    }

    // A packed projection (".scales" present: ".weight", ".scales" and
    // ".biases" required), or a full-precision one, transposed.
    base::Result<MtpLinear> linear(const std::string& stem) const {
        MtpLinear p;
        auto weight = required(stem + ".weight");
        if (!weight) return std::unexpected(weight.error());
        // The presence of scales decides the layout. A packed weight keeps its stored axes,
        // because its last axis holds packed words, whereas a full-precision one is turned from
        // [out, in] to [in, out]. Later shape checks such as expertsFit depend on that difference.
        if (has(stem + ".scales")) {
            auto scales = required(stem + ".scales");
            if (!scales) return std::unexpected(scales.error());
            auto biases = required(stem + ".biases");
            if (!biases) return std::unexpected(biases.error());
            p.weight = *weight;
            p.scales = *scales;
            p.biases = *biases;
            return p;
        }
        auto transposed = mx::capture([&] { return mx::transpose(*weight, {1, 0}); });
        if (!transposed) return std::unexpected(transposed.error());
        p.weight = *transposed;
        return p;
    }

    // An expert stack: ".weight" required, ".scales" and ".biases" when
    // present; a full-precision stack is held with its last two axes swapped,
    // as the trunk's expert block reads it.
    base::Result<MtpLinear> expertStack(const std::string& stem) const {
        MtpLinear p;
        auto weight = required(stem + ".weight");
        if (!weight) return std::unexpected(weight.error());
        p.weight = *weight;
        p.scales = optional(stem + ".scales");
        p.biases = optional(stem + ".biases");
        if (!p.scales.valid())
            if (auto ok = transformer::maybeTransposeForBf16(p.weight, p.scales); !ok) return std::unexpected(ok.error());
        return p;
    }

    base::Result<mx::array> norm(std::string_view suffix, bool fold) const {
        auto stored = required(suffix);
        if (!stored) return stored;
        if (fold) return foldNormPlusOne(*stored);
        return *stored;
    }

    // The mean of every trunk tensor (outside the head) whose name ends
    // with `anchor` and that is one-dimensional.
    std::optional<float> anchorMean(std::string_view anchor) const {
        // Each matching tensor contributes its own mean with equal weight, whatever its length:
        // means of 0.9 and 1.1 give 1.0. A tensor whose mean cannot be computed is left out of
        // both the sum and the count.
        double sum = 0.0;
        int counted = 0;
        for (const auto& [name, array] : map_.map) {
            // The search sees only tensors in the loaded map. A sidecar without trunk tensors
            // gives no anchor, and normWithRepair then leaves the norm as stored.
            if (name.find("mtp.") != std::string::npos || !name.ends_with(anchor) || array.ndim() != 1) continue;
            if (auto mean = arrayMeanF32(array)) {
                sum += *mean;
                ++counted;
            }
        }
        if (counted == 0) return std::nullopt;
        return static_cast<float>(sum / counted);
    }

    // A head norm that a checkpoint may store as an offset from one by
    // mistake: folded when its mean lies more than 0.4 below the trunk's
    // norms of the same role.
    base::Result<mx::array> normWithRepair(std::string_view suffix, std::string_view anchor, bool fold) const {
        auto norm_weight = norm(suffix, fold);
        // When fold is set, norm() has added the one already, and a second addition would shift
        // the weights too far.
        if (!norm_weight || fold) return norm_weight;
        const std::optional<float> reference = anchorMean(anchor);
        const std::optional<float> own = arrayMeanF32(*norm_weight);
        // With a trunk mean of 1.0, a head mean of 0.1 leaves a gap of 0.9 and is folded to about
        // 1.1, while 0.7 leaves 0.3 and is kept. The test is one-sided: a head mean above the
        // trunk's is not touched.
        if (!reference || !own || *reference - *own <= kRepairGap) return norm_weight;
        auto full = name(suffix);
        base::logging::info("[mtp] repairing head norm {}: mean {:.3f} < backbone anchor {:.3f} (+1)", *full, *own,
                            *reference);
        return foldNormPlusOne(*norm_weight);
    }

private:
    const weight_map::WeightMap& map_;
    std::string prefix_;
};

// Assigns the value or returns the error from the enclosing function, so it fits only functions
// whose Result can take that error. The do/while makes it a single statement, and a comma in a
// braced list must sit inside parentheses or the preprocessor splits the argument.
#define MTP_TRY(target, expr)                                   \
    do {                                                        \
        auto mtp_try_result = (expr);                           \
        if (!mtp_try_result) return std::unexpected(mtp_try_result.error()); \
        (target) = std::move(*mtp_try_result);                  \
    } while (false)

// Whether the native head stores its norms as offsets from one.
bool deltaEncodedNorms(const HeadReader& r) {
    // A scale centred on one rarely goes below zero, while offsets centred on zero often do. The
    // largest negative share among the three norms decides for the whole head, so one norm with 6
    // of 100 entries negative is enough. Norms that are absent or cannot be measured have no say,
    // and with none left the answer is no.
    float worst = 0.0f;
    for (const char* suffix : {"layers.0.input_layernorm.weight", "layers.0.self_attn.q_norm.weight", "norm.weight"}) {
        const mx::array stored = r.optional(suffix);
        if (!stored.valid()) continue;
        if (auto fraction = negativeFraction(stored)) worst = std::max(worst, *fraction);
    }
    return worst > kDeltaNormFraction;
}

base::Result<void> loadAttention(const HeadReader& r, const std::string& stem, MtpModel& head) {
    // Callers end the stem with a dot, since tensor names are joined by plain concatenation.
    MTP_TRY(head.qProj, r.linear(stem + "q_proj"));
    MTP_TRY(head.kProj, r.linear(stem + "k_proj"));
    MTP_TRY(head.vProj, r.linear(stem + "v_proj"));
    MTP_TRY(head.oProj, r.linear(stem + "o_proj"));
    return {};
}

// The router, the expert stacks and the shared expert of an expert MLP.
base::Result<void> loadExperts(const HeadReader& r, const std::string& router, const std::string& experts,
                               const std::string& shared, transformer::MoeExperts& m) {
    // The routed experts are three-dimensional stacks with the expert index first, unlike the
    // router and the shared expert, so they go through expertStack and not through linear, whose
    // transpose takes two axes.
    MTP_TRY(m.router, r.linear(router));
    MTP_TRY(m.experts_gate, r.expertStack(experts + "gate_proj"));
    MTP_TRY(m.experts_up, r.expertStack(experts + "up_proj"));
    MTP_TRY(m.experts_down, r.expertStack(experts + "down_proj"));
    MTP_TRY(m.shared_gate, r.linear(shared + "gate_proj"));
    MTP_TRY(m.shared_up, r.linear(shared + "up_proj"));
    MTP_TRY(m.shared_down, r.linear(shared + "down_proj"));
    return {};
}

base::Result<void> loadNative(const HeadReader& r, MtpModel& head) {
    // The verdict is taken before the norms are read, so that all of them go through the same
    // folding; the per-norm repair below acts only when it is false.
    const bool fold = deltaEncodedNorms(r);
    if (fold) base::logging::info("[mtp] delta-encoded norms detected; folding +1 at load");
    auto fc = r.required("fc.weight");
    if (!fc) return std::unexpected(fc.error());
    // Turned from [H, 2H] to [2H, H], the layout that bind checks and from which fallbackQuant
    // reads H.
    MTP_TRY(head.fc, mx::capture([&] { return mx::transpose(*fc, {1, 0}); }));
    MTP_TRY(head.embedNorm, r.norm("pre_fc_norm_embedding.weight", fold));
    MTP_TRY(head.hiddenNorm, r.norm("pre_fc_norm_hidden.weight", fold));
    // The anchor is matched at the end of trunk names, so "language_model.model.norm.weight"
    // matches too, while the leading "model." keeps per-layer norms such as q_norm out of the
    // mean.
    MTP_TRY(head.finalNorm, r.normWithRepair("norm.weight", "model.norm.weight", fold));
    MTP_TRY(head.inputLayernorm, r.norm("layers.0.input_layernorm.weight", fold));
    MTP_TRY(head.postAttentionLayernorm,
            r.normWithRepair("layers.0.post_attention_layernorm.weight", ".post_attention_layernorm.weight", fold));
    MTP_TRY(head.qNorm, r.normWithRepair("layers.0.self_attn.q_norm.weight", ".self_attn.q_norm.weight", fold));
    MTP_TRY(head.kNorm, r.normWithRepair("layers.0.self_attn.k_norm.weight", ".self_attn.k_norm.weight", fold));
    if (auto ok = loadAttention(r, "layers.0.self_attn.", head); !ok) return ok;
    // One key separates the two MLP forms. The fields of the form that is not loaded stay unset,
    // and headArrays skips them because they are not valid.
    head.isMoe = r.has("layers.0.mlp.switch_mlp.gate_proj.weight");
    if (!head.isMoe) {
        MTP_TRY(head.gateProj, r.linear("layers.0.mlp.gate_proj"));
        MTP_TRY(head.upProj, r.linear("layers.0.mlp.up_proj"));
        MTP_TRY(head.downProj, r.linear("layers.0.mlp.down_proj"));
        return {};
    }
    if (auto ok = loadExperts(r, "layers.0.mlp.gate", "layers.0.mlp.switch_mlp.", "layers.0.mlp.shared_expert.", head.moe);
        !ok)
        return ok;
    MTP_TRY(head.moe.shared_expert_gate, r.linear("layers.0.mlp.shared_expert_gate"));
    return {};
}

base::Result<void> loadHy3(const HeadReader& r, MtpModel& head) {
    transformer::MoeExperts& m = head.moe;
    head.isMoe = true;
    if (auto ok = loadExperts(r, "layer.mlp.router.gate", "layer.mlp.experts.", "layer.mlp.shared_mlp.", m); !ok)
        return ok;
    // No shared_expert_gate is loaded for this head, in contrast to loadNative, which loads one
    // and leaves this flag alone.
    m.shared_always = true;
    // ehProj is optional, so MTP_TRY fills a local first; headArrays tests whether ehProj is set
    // before collecting its arrays.
    MtpLinear eh;
    MTP_TRY(eh, r.linear("eh_proj"));
    head.ehProj = std::move(eh);
    MTP_TRY(head.embedNorm, r.norm("enorm.weight", false));
    MTP_TRY(head.hiddenNorm, r.norm("hnorm.weight", false));
    MTP_TRY(head.finalNorm, r.norm("final_layernorm.weight", false));
    MTP_TRY(head.inputLayernorm, r.norm("layer.input_layernorm.weight", false));
    MTP_TRY(head.postAttentionLayernorm, r.norm("layer.post_attention_layernorm.weight", false));
    MTP_TRY(head.qNorm, r.norm("layer.self_attn.q_norm.weight", false));
    MTP_TRY(head.kNorm, r.norm("layer.self_attn.k_norm.weight", false));
    if (auto ok = loadAttention(r, "layer.self_attn.", head); !ok) return ok;
    // With folding off, norm() is a plain required lookup, so a checkpoint without expert_bias
    // fails to load.
    MTP_TRY(m.score_bias, r.norm("layer.mlp.expert_bias", false));
    return {};
}

// Bits and group of the head's quantized query projection, for projections
// whose own geometry says nothing.
void fallbackQuant(MtpModel& head) {
    // These defaults stay when nothing can be derived: a full-precision query projection, an
    // unknown H or an unexpected width.
    head.fallbackBits = head.isHy3() ? 8 : 4;
    head.fallbackGroupSize = 64;
    const std::int64_t H = head.isHy3() ? (head.embedNorm.ndim() == 1 ? head.embedNorm.shape(0) : 0)
                                        : (head.fc.ndim() == 2 ? head.fc.shape(1) : 0);
    const MtpLinear& q = head.qProj;
    if (!q.quantized() || q.weight.ndim() < 2 || q.scales.ndim() < 2 || H == 0) return;
    const std::int64_t packed = q.weight.shape(-1), groups = q.scales.shape(-1);
    // A packed word has 32 bits, so a row of H values in `packed` words spends packed * 32 / H
    // bits on each value: 512 words for H = 4096 give 4. This relies on the query projection's
    // input width being H.
    const std::int64_t bits = packed * 32 / H;
    // With 2, 4 or 8 the division 32 / bits below is exact; other results, zero included, keep
    // both defaults.
    if (bits != 2 && bits != 4 && bits != 8) return;
    head.fallbackBits = static_cast<std::uint32_t>(bits);
    const std::int64_t values = (32 / bits) * packed;
    // Continuing the example, 512 words hold 8 * 512 = 4096 values, and 64 scales per row give
    // groups of 64. A count that does not divide evenly keeps the default group, though the
    // derived bits stay.
    if (groups != 0 && values % groups == 0) head.fallbackGroupSize = static_cast<std::uint32_t>(values / groups);
}

void collect(const MtpLinear& p, std::vector<mx::array>& out) {
    // A full-precision projection contributes its weight alone, since its scales and biases are
    // not valid.
    for (const mx::array* a : {&p.weight, &p.scales, &p.biases})
        if (a->valid()) out.push_back(*a);
}

std::vector<mx::array> headArrays(const MtpModel& head) {
    std::vector<mx::array> out;
    // loadMtp evaluates this list before it empties the weight map, so a tensor field that loading
    // fills belongs here too. draftHead is absent because bind builds it later.
    for (const mx::array* a : {&head.fc, &head.embedNorm, &head.hiddenNorm, &head.finalNorm, &head.inputLayernorm,
                               &head.postAttentionLayernorm, &head.qNorm, &head.kNorm, &head.moe.score_bias})
        if (a->valid()) out.push_back(*a);
    if (head.ehProj) collect(*head.ehProj, out);
    for (const MtpLinear* p : {&head.qProj, &head.kProj, &head.vProj, &head.oProj, &head.gateProj, &head.upProj,
                               &head.downProj, &head.moe.router, &head.moe.experts_gate, &head.moe.experts_up,
                               &head.moe.experts_down, &head.moe.shared_gate, &head.moe.shared_up,
                               &head.moe.shared_down, &head.moe.shared_expert_gate})
        collect(*p, out);
    return out;
}

// The weight map a head source names.
base::Result<weight_map::WeightMap> loadSourceMap(const std::string& folder, const MtpSource& source) {
    if (source.kind == MtpSource::Kind::sidecar) {
        auto path = joinPath(folder, source.file);
        if (!path) return std::unexpected(path.error());
        return model::loadWeightsSingleFile(*path);
    }
    base::logging::info("[mtp] loading in-checkpoint head from the trunk shards");
    const std::optional<std::string> index = readIndex(folder);
    // Without an index, or with an empty one, the checkpoint is taken as a single file.
    if (!index || index->empty()) {
        auto path = joinPath(folder, "model.safetensors");
        if (!path) return std::unexpected(path.error());
        return model::loadWeightsSingleFile(*path);
    }
    const std::vector<std::string> shards = mtpShardsFromIndexJson(*index);
    if (shards.empty()) return base::fail("MissingMtpWeight", "the index lists no shard for the head");
    weight_map::WeightMap map;
    // The shards are merged into one map and may bring trunk tensors along; anchorMean uses those
    // as its reference.
    for (const std::string& shard : shards) {
        auto path = joinPath(folder, shard);
        if (!path) return std::unexpected(path.error());
        if (auto loaded = model::loadSafetensorsFile(map, *path, false); !loaded) return std::unexpected(loaded.error());
    }
    return map;
}

std::optional<std::uint32_t> wantedDraftHeadBits() {
    const std::optional<std::string>& text = base::switches().mtp_draft_head_bits;
    // Unset means 3 bits. Text that is not a listed width turns the draft head off: "4" gives 4,
    // while "5", "0" and "off" give nullopt, on which buildDraftHead does nothing.
    if (!text) return 3;
    std::uint32_t bits = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), bits);
    // from_chars stops at the first character that is no digit, so the end is checked too;
    // otherwise "4x" would count as 4.
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    if (bits != 2 && bits != 3 && bits != 4 && bits != 6 && bits != 8) return std::nullopt;
    return bits;
}

// The expert block's shapes against the trunk's expert count and hidden
// size, so routing never names an expert the stacks do not hold.
bool expertsFit(const transformer::MoeExperts& m, const model::ModelConfig& c) {
    const std::int64_t E = c.num_experts;
    if (E == 0 || c.num_experts_per_tok == 0) return false;
    const mx::array& router = m.router.weight;
    // linear() leaves a packed router as [E, words] but transposes a full-precision one to [H, E],
    // so the expert count sits on a different axis in each case.
    const bool router_ok = router.ndim() == 2 && (m.router.quantized() ? router.shape(0) == E : router.shape(1) == E);
    if (!router_ok) return false;
    for (const MtpLinear* stack : {&m.experts_gate, &m.experts_up, &m.experts_down})
        if (stack->weight.ndim() != 3 || stack->weight.shape(0) != E) return false;
    // The bias may be missing, since loadNative reads none; when present it needs exactly one
    // entry per expert.
    return !m.score_bias.valid() || (m.score_bias.ndim() == 1 && m.score_bias.shape(0) == E);
}

}  // namespace

// ---------------------------------------------------------------- discovery

bool safetensorsHeaderHasMtpHead(const std::string& folder, std::string_view file) {
    auto path = joinPath(folder, file);
    if (!path) return false;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return false;
    // A safetensors file opens with an eight-byte little-endian length, followed by that many
    // bytes of JSON naming the tensors. Reading just this part tells whether a head is there
    // without touching tensor data.
    unsigned char prefix[8];
    if (!in.read(reinterpret_cast<char*>(prefix), 8)) return false;
    std::uint64_t n = 0;
    // Starting at the highest byte rebuilds the number on hosts of either byte order: hex bytes 10
    // 02 followed by six zeros give 0x0210, or 528.
    for (int i = 7; i >= 0; --i) n = (n << 8) | prefix[i];
    if (n < 1 || n > kMaxHeaderBytes) return false;
    std::string header(static_cast<std::size_t>(n), '\0');
    if (!in.read(header.data(), static_cast<std::streamsize>(n))) return false;
    // The quotes make the match cover the whole key, so "mtp.fc.weight" is not found inside
    // "language_model.mtp.fc.weight".
    for (const char* name : kHeadInputs)
        if (header.find("\"" + std::string(name) + "\"") != std::string::npos) return true;
    return false;
}

std::vector<std::string> mtpShardsFromIndexJson(std::string_view indexText) {
    std::vector<std::string> shards;
    // With exceptions off, broken JSON yields a discarded value and ends as an empty list. The
    // ordered form keeps the file's key order, so shards come out in order of first mention.
    const auto root = nlohmann::ordered_json::parse(indexText, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return shards;
    const auto found = root.find("weight_map");
    if (found == root.end() || !found->is_object()) return shards;
    const auto& weights = *found;
    // Without one of the input projections, stray head tensors do not count as a head and the list
    // stays empty.
    if (std::none_of(std::begin(kHeadInputs), std::end(kHeadInputs),
                     [&](const char* key) { return weights.contains(key); }))
        return shards;
    for (const auto& [key, value] : weights.items()) {
        const bool head_tensor = (key.size() > 3 && key.starts_with("mtp.")) || key.find(".mtp.") != std::string::npos;
        if (!head_tensor || !value.is_string()) continue;
        const std::string shard = value.get<std::string>();
        // A refused name is dropped without an error here; if that shard held a required tensor,
        // the lookup during loading reports it.
        if (!shardNameInsideFolder(shard)) continue;
        // Three head tensors in shards A, A and B give {A, B}, so each file is loaded once.
        if (std::find(shards.begin(), shards.end(), shard) == shards.end()) shards.push_back(shard);
    }
    return shards;
}

std::optional<MtpSource> resolveMtpSource(const std::string& folder) {
    for (const char* name : kSidecars) {
        auto path = joinPath(folder, name);
        if (!path) continue;
        std::error_code ec;
        // The error_code forms keep file system errors from throwing; a candidate that fails a
        // test is passed over and the search goes on.
        if (!fs::is_regular_file(*path, ec)) continue;
        const auto size = fs::file_size(*path, ec);
        if (ec || size == 0) continue;
        if (safetensorsHeaderHasMtpHead(folder, name)) return MtpSource{MtpSource::Kind::sidecar, name};
    }
    // Checked after the sidecars, so a sidecar takes precedence over a head in the trunk's own
    // shards.
    if (const std::optional<std::string> index = readIndex(folder); index && !index->empty())
        if (!mtpShardsFromIndexJson(*index).empty()) return MtpSource{MtpSource::Kind::inCheckpoint, {}};
    if (safetensorsHeaderHasMtpHead(folder, "model.safetensors")) return MtpSource{MtpSource::Kind::inCheckpoint, {}};
    return std::nullopt;
}

bool hasMtpHead(std::string_view folder) {
    // Relative paths are refused, which is why loadBoundHead converts to an absolute path before
    // asking.
    if (folder.empty() || folder.front() != '/') return false;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return false;
    return resolveMtpSource(std::string(folder)).has_value();
}

// ---------------------------------------------------------------- loading

std::optional<float> negativeFraction(const mx::array& norm) {
    auto fraction = mx::capture(
        [&] { return mx::mean(mx::astype(mx::less(norm, mx::array(0.0f)), mx::float32)).item<float>(); });
    return fraction ? std::optional<float>(*fraction) : std::nullopt;
}

base::Result<mx::array> foldNormPlusOne(const mx::array& x) {
    return mx::capture([&] {
        // The sum is taken in float32 and cast back, so a half-precision norm keeps its type: a
        // stored -0.2 becomes about 0.8.
        mx::array folded = mx::astype(mx::add(mx::astype(x, mx::float32), mx::array(1.0f)), x.dtype());
        mx::eval(folded);
        return folded;
    });
}

std::optional<float> arrayMeanF32(const mx::array& x) {
    auto mean = mx::capture([&] { return mx::mean(mx::astype(x, mx::float32)).item<float>(); });
    return mean ? std::optional<float>(*mean) : std::nullopt;
}

base::Result<std::unique_ptr<MtpModel>> loadMtp(const std::string& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return base::fail(fs::exists(folder, ec) ? "NotDir" : base::errors::kFileNotFound, folder);
    const std::optional<MtpSource> source = resolveMtpSource(folder);
    // A folder without a head is no error: the result then holds a null pointer, which callers
    // must tell apart from a failure.
    if (!source) return std::unique_ptr<MtpModel>();
    auto map = loadSourceMap(folder, *source);
    if (!map) return std::unexpected(map.error());

    const HeadReader reader(*map, map->find("language_model.mtp.fc.weight") ? "language_model." : "");
    auto head = std::make_unique<MtpModel>();
    const bool hy3 = reader.has("eh_proj.weight");
    if (auto loaded = hy3 ? loadHy3(reader, *head) : loadNative(reader, *head); !loaded)
        return std::unexpected(loaded.error());
    // Has to follow the load, because it reads qProj together with embedNorm or fc.
    fallbackQuant(*head);
    if (auto ok = mx::capture([&] { mx::eval(headArrays(*head)); }); !ok) return std::unexpected(ok.error());
    // Comes after the evaluation and the last reader lookup; the map's tensors, trunk ones
    // included, are not needed past this point.
    map->deinit();
    if (hy3) {
        base::logging::info("[mtp] loaded Hy3 MTP head (sigmoid-MoE layer; per-weight quant, fallback bits={}/gs={})",
                            head->fallbackBits, head->fallbackGroupSize);
    } else {
        base::logging::info("[mtp] loaded native MTP head ({}; per-weight quant, fallback bits={}/gs={})",
                            head->isMoe ? "moe-mlp" : "dense-mlp", head->fallbackBits, head->fallbackGroupSize);
    }
    return head;
}

std::unique_ptr<MtpModel> loadBoundHead(const std::string& folder, transformer::Transformer& trunk,
                                        std::uint32_t depth) {
    // Each failure on the way ends in a null pointer, so the caller can go on with the trunk
    // alone; load and bind failures also leave a warning.
    std::error_code ec;
    const std::string absolute = fs::absolute(folder, ec).string();
    if (ec || !hasMtpHead(absolute)) return nullptr;
    auto head = loadMtp(absolute);
    if (!head) {
        base::logging::warn("Failed to load MTP sidecar: {} \xE2\x80\x94 disabled.", head.error().name);
        return nullptr;
    }
    // loadMtp resolves the source anew, so it can still report no head if the folder changed after
    // the check above.
    if (!*head) return nullptr;
    if (auto bound = (*head)->bind(trunk); !bound) {
        base::logging::warn("MTP sidecar incompatible with target ({}) \xE2\x80\x94 disabled.", bound.error().name);
        return nullptr;
    }
    // The requested depth is weighed against the cost profile, and the resulting cap, not the
    // request, is what gets logged and stored.
    const std::uint32_t cap = generate::resolveMtpDepthCapForProfile(depth, (*head)->m5NaxCostProfile(trunk));
    base::logging::info("MTP head ready (depth={}).", cap);
    (*head)->depthCap = cap;
    return std::move(*head);
}

// ---------------------------------------------------------------- binding

base::Result<void> MtpModel::bind(const transformer::Transformer& trunk) {
    const model::ModelConfig& c = trunk.config;
    const std::int64_t H = c.hidden_size;
    if (isHy3()) {
        if (model::familyOf(c).mtp_head != model::MtpHead::hy3)
            return base::fail("UnsupportedMtpArch", "a Hy3 head needs an hy_v3 trunk");
        // loadHy3 fills no fc, so the head's hidden size is read from the embedding norm.
        if (embedNorm.ndim() != 1 || embedNorm.shape(0) != H)
            return base::fail("MtpTargetMismatch", "the head's width differs from the trunk's hidden size");
        if (moe.score_bias.valid()) moe.routed_scale = c.routed_scaling_factor;
    } else {
        if (!c.attn_output_gate) return base::fail("UnsupportedMtpArch", "a native head needs gated attention");
        // fc was transposed at load, so its input width comes first: for a hidden size of 4096 it
        // must be [8192, 4096].
        if (fc.ndim() != 2 || fc.shape(0) != 2 * H || fc.shape(1) != H)
            return base::fail("MtpTargetMismatch", "fc does not map [2·hidden] to [hidden]");
    }
    if (isMoe && !expertsFit(moe, c))
        return base::fail("MtpTargetMismatch", "the head's experts differ from the trunk's expert settings");
    // The draft head is an extra, so a failed build is logged and bind still succeeds.
    if (auto built = buildDraftHead(trunk); !built)
        base::logging::warn("[mtp] draft lm_head build failed ({}) \xE2\x80\x94 drafts use the trunk head",
                            built.error().name);
    return {};
}

base::Result<void> MtpModel::buildDraftHead(const transformer::Transformer& trunk) {
    const std::optional<std::uint32_t> target = wantedDraftHeadBits();
    // Having no draft head counts as success: when the setting turns it off, when the trunk head
    // has no scales, and, below, when the target is no narrower than the trunk's own width. A
    // 4-bit trunk head with target 3 is rebuilt; a 3-bit one is left alone.
    if (!target || !trunk.lm_head_scales.valid()) return {};
    const transformer::QuantParams params =
        transformer::computeQuantParams(trunk.config, trunk.lm_head, trunk.lm_head_scales, trunk.config.hidden_size);
    if (*target >= params.bits) return {};
    auto requantized = requantizeRows(trunk.lm_head, trunk.lm_head_scales, trunk.lm_head_biases, params.group,
                                      params.bits, transformer::quantModeName(params.mode), kDraftHeadGroup, *target);
    if (!requantized) return std::unexpected(requantized.error());
    // Weights, bits and group size are set together after success, so a failed requantization
    // leaves all three as they were.
    draftHead = std::move(*requantized);
    draftHeadBits = *target;
    draftHeadGroupSize = kDraftHeadGroup;
    base::logging::info("[mtp] draft-only lm_head requantized to {}-bit/gs{}", *target, kDraftHeadGroup);
    return {};
}

base::Result<MtpLinear> requantizeRows(const mx::array& weight, const mx::array& scales, const mx::array& biases,
                                       std::uint32_t groupSize, std::uint32_t bits, std::string_view mode,
                                       std::uint32_t targetGroup, std::uint32_t targetBits) {
    if (weight.ndim() != 2) return base::fail("UnsupportedDraftHeadShape", "the weight is not two-dimensional");
    const int rows = weight.shape(0);
    std::vector<mx::array> parts[3];
    // Working in slices keeps the dense form down to 32,768 rows at a time. A weight of 100,000
    // rows takes four passes, the last covering rows 98,304 to 99,999.
    for (int start = 0; start < rows; start += kRequantRows) {
        const int stop = std::min(rows, start + kRequantRows);
        // Scales and biases have one row per weight row, so the same bounds cut all three; the
        // column bound comes from each array itself.
        auto rowsOf = [&](const mx::array& a) { return mx::slice(a, {start, 0}, {stop, a.shape(1)}); };
        auto quantized = mx::capture([&] {
            const mx::array chunk =
                scales.valid()
                    ? mx::dequantize(rowsOf(weight), rowsOf(scales),
                                     biases.valid() ? std::optional<mx::array>(rowsOf(biases)) : std::nullopt,
                                     static_cast<int>(groupSize), static_cast<int>(bits), std::string(mode),
                                     mx::bfloat16)
                    : mx::astype(rowsOf(weight), mx::bfloat16);
            std::vector<mx::array> out =
                mx::quantize(chunk, static_cast<int>(targetGroup), static_cast<int>(targetBits), "affine");
            // Evaluating each slice here is what limits memory; left lazy, the work of all slices
            // would pile up until after the concatenation.
            if (out.size() == 3) mx::eval(out);
            return out;
        });
        if (!quantized) return std::unexpected(quantized.error());
        if (quantized->size() != 3) return base::fail("UnexpectedQuantizeOutput", "the quantizer returned other than three arrays");
        for (int i = 0; i < 3; ++i) parts[i].push_back((*quantized)[static_cast<std::size_t>(i)]);
    }
    return mx::capture([&] {
        // Quantization groups run along the last axis and do not cross rows, so joining the slices
        // on axis 0 gives the same arrays as one pass over the whole weight.
        return MtpLinear{mx::concatenate(parts[0], 0), mx::concatenate(parts[1], 0), mx::concatenate(parts[2], 0), {}};
    });
}

// Assigning a fresh object resets the flags, the depth cap and the draft head settings along with
// the arrays, so the head must be loaded and bound again before further use.
void MtpModel::deinit() { *this = MtpModel{}; }

}  // namespace mtp
