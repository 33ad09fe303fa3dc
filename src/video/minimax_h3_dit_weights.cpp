/*
 * Fills the diffusion transformer's model from a weight map and binds LoRA adapters to its linear
 * layers. Loading checks the block counts first, then requests every tensor by name and shape
 * through one shared taker, whose first failure turns later requests into no-ops and is reported
 * once at the end. Attaching adapters needs the modulation projections still in place, while
 * rebinding touches the attention and MLP layers alone and also works once they are gone. The
 * tensor prefixes, the listed LoRA keys and the keys built while attaching spell the same layer
 * names, so they must change together.
 */
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "mx/ops.h"
#include "video/minimax_h3_dit.h"

namespace minimax_h3 {
namespace {

constexpr riro_zadu::WeightLines kOwnLines = {
    .missing = "[minimax-h3] MISSING WEIGHT: ", .missingError = "MissingMiniMaxH3Weight", .tag = "[minimax-h3]"};

// The transformer's takers in construction order: linear layers report a
// missing tensor as Riro-Zadu's loader does, every other tensor under the
// model's own line, in the compute type or float32. The first failure of
// any of them stops the rest.
class Takers {
public:
    // All three takers read the same map and differ in target type and in the wording of their
    // errors.
    Takers(const weight_map::WeightMap& map, mx::Dtype dtype)
        : linears_(map, dtype), own_(map, dtype, kOwnLines), own32_(map, mx::float32, kOwnLines) {}

    // Every request tests this first, so after one taker has failed the other two are not asked
    // again.
    bool failed() const { return linears_.failed() || own_.failed() || own32_.failed(); }
    // Meaningful only once failed() is true: with no failure it falls through to the float32
    // taker's error.
    const base::Error& error() const {
        if (linears_.failed()) return linears_.error();
        if (own_.failed()) return own_.error();
        return own32_.error();
    }
    void linear(const std::string& prefix, int in, int out, bool withBias, MfLinear& into) {
        if (!failed()) linears_.linear(prefix, in, out, withBias, into);
    }
    void tensor(const std::string& name, const mx::Shape& shape, mx::array& into) {
        if (!failed()) own_.tensor(name, shape, into);
    }
    void tensor32(const std::string& name, const mx::Shape& shape, mx::array& into) {
        if (!failed()) own32_.tensor(name, shape, into);
    }

private:
    riro_zadu::WeightTaker linears_, own_, own32_;
};

// One fused projection yields queries, keys and values together, hence three times the attention
// width: with the defaults 5376 inputs give 3 * 56 * 128 = 21504 outputs. The two norms span a
// single head's width, not the whole attention width.
void takeAttn(Takers& take, const DitConfig& c, const std::string& p, AttnW& a) {
    take.linear(p + ".qkv_proj", c.hidden, 3 * c.attnWidth(), false, a.qkv);
    take.tensor(p + ".q_norm.weight", {c.headDim}, a.qNorm);
    take.tensor(p + ".k_norm.weight", {c.headDim}, a.kNorm);
    take.linear(p + ".out_proj", c.attnWidth(), c.hidden, false, a.out);
}

// fc1 is twice as wide as fc2's input because the MLP is gated: with the defaults it gives 28672
// values, and fc2 takes 14336.
void takeMlp(Takers& take, const DitConfig& c, const std::string& p, MlpW& m) {
    take.linear(p + ".fc1", c.hidden, 2 * c.mlpHidden, false, m.fc1);
    take.linear(p + ".fc2", c.mlpHidden, c.hidden, false, m.fc2);
}

// The projection gives one hidden-wide vector per chunk and group: 6 * 3 * 5376 = 96768 outputs
// for a block, 2 * 1 * 5376 = 10752 for the final layer. After a failure it still returns a value,
// with the linear layer not loaded, so the caller has to test the taker.
AdalnW takeAdaln(Takers& take, const DitConfig& c, const std::string& p, int chunks, int groups) {
    AdalnW a{.chunks = chunks, .groups = groups};
    take.linear(p + ".linear", c.adalnIn, chunks * groups * c.hidden, true, a.linear);
    return a;
}

// Refuses a depth larger than the numbered blocks present. Numbering starts at 0, so the count is
// also the first absent index: depth 50 with 48 blocks reports blocks.48. A smaller depth passes,
// and loadDit then leaves the surplus blocks unread.
base::Result<void> checkDepths(const weight_map::WeightMap& map, const DitConfig& c) {
    const int blocks = weight_map::numberedCount(map, "blocks.");
    if (c.depth > blocks)
        return base::fail("MiniMaxH3Geometry", fmt::format("depth {} but the weights hold {} blocks: blocks.{} is missing",
                                                           c.depth, blocks, blocks));
    const int refiner = weight_map::numberedCount(map, "token_refiner.blocks.");
    if (c.refinerDepth > refiner)
        return base::fail("MiniMaxH3Geometry",
                          fmt::format("refiner depth {} but the weights hold {} blocks: token_refiner.blocks.{} is missing",
                                      c.refinerDepth, refiner, refiner));
    return {};
}

// The first part of every adapter for `key`, fitted to the layer.
base::Result<std::size_t> partsFor(const lora::Stack& stack, const std::string& key, const MfLinear& layer,
                                   std::span<lora::ActivePart> out) {
    // The fit test comes before the lookup, so on a size mismatch `out` is left untouched.
    if (auto fits = stack.fitAll(key, layer.inputs(), layer.outputs()); !fits) return std::unexpected(fits.error());
    return stack.findAll(key, out);
}

// Whether the adapter has a part for the key.
bool holds(const lora::Adapter& adapter, const std::string& key) {
    // The match is on the whole key, and several parts under one key still give a single yes.
    return std::any_of(adapter.parts.begin(), adapter.parts.end(), [&](const lora::Part& p) { return p.key == key; });
}

}  // namespace

// The order is that of attachLoras: main blocks, refiner blocks, final layer. Refiner blocks have
// no modulation projection and so one key fewer. The defaults give 5 * 50 + 4 * 2 + 1 = 259 keys,
// which has to agree with DitConfig::loraKeyCount().
std::vector<std::string> loraKeys(const DitConfig& config) {
    std::vector<std::string> keys;
    for (int i = 0; i < config.depth; ++i)
        for (const char* s : {".attn.qkv_proj", ".attn.out_proj", ".mlp.fc1", ".mlp.fc2", ".adaln_proj.linear"})
            keys.push_back("blocks." + std::to_string(i) + s);
    for (int i = 0; i < config.refinerDepth; ++i)
        for (const char* s : {".attn.qkv_proj", ".attn.out_proj", ".mlp.fc1", ".mlp.fc2"})
            keys.push_back("token_refiner.blocks." + std::to_string(i) + s);
    keys.push_back("final_layer.adaln_proj.linear");
    return keys;
}

base::Result<Model> loadDit(const weight_map::WeightMap& map, const DitConfig& c, mx::Dtype dtype) {
    // Checked ahead of the tensors so that a wrong depth is reported as such, with both counts,
    // and not as some missing tensor of a block.
    if (auto depths = checkDepths(map, c); !depths) return std::unexpected(depths.error());
    Model m;
    m.config = c;
    m.dtype = dtype;
    Takers take(map, dtype);
    // Input projections, time embedder, rotary frequencies and output projections stay in float32
    // whatever `dtype` is. Shapes are outputs by inputs, so this one is 5376 x 96 with the
    // defaults.
    take.tensor32("video_patch_proj.weight", {c.hidden, c.videoTokenWidth()}, m.videoPatchW);
    take.tensor32("video_patch_proj.bias", {c.hidden}, m.videoPatchB);
    take.tensor32("audio_patch_proj.weight", {c.hidden, c.audioChannels}, m.audioPatchW);
    take.tensor32("audio_patch_proj.bias", {c.hidden}, m.audioPatchB);
    take.linear("condition_proj", c.conditionWidth, c.hidden, true, m.conditionProj);
    // The embedder's inner width is not part of the config: -1 leaves that dimension open, and the
    // loaded tensor's row count then sets what proj_out must accept.
    take.tensor32("time_embedder.proj_in.weight", {-1, c.freqDim}, m.timeInW);
    take.tensor32("time_embedder.proj_in.bias", {-1}, m.timeInB);
    // The size test avoids reading a dimension of an array that was not loaded. The -1 it yields
    // then goes to a request the taker skips.
    const int inner = m.timeInW.size() ? m.timeInW.shape(0) : -1;
    take.tensor32("time_embedder.proj_out.weight", {c.adalnIn, inner}, m.timeOutW);
    take.tensor32("time_embedder.proj_out.bias", {c.adalnIn}, m.timeOutB);
    take.tensor32("rope.inv_freq", {c.ropeFreqsPerAxis}, m.ropeInvFreq);
    // The failure test in the condition keeps a broken load from appending further empty blocks.
    for (int i = 0; i < c.refinerDepth && !take.failed(); ++i) {
        const std::string p = "token_refiner.blocks." + std::to_string(i);
        RefinerBlock& b = m.refiner.emplace_back();
        take.tensor(p + ".norm1.weight", {c.hidden}, b.norm1);
        take.tensor(p + ".norm2.weight", {c.hidden}, b.norm2);
        takeAttn(take, c, p + ".attn", b.attn);
        takeMlp(take, c, p + ".mlp", b.mlp);
    }
    take.tensor("token_refiner.final_norm.weight", {c.hidden}, m.refinerNorm);
    for (int i = 0; i < c.depth && !take.failed(); ++i) {
        const std::string p = "blocks." + std::to_string(i);
        DitBlock& b = m.blocks.emplace_back();
        take.tensor(p + ".norm1.weight", {c.hidden}, b.norm1);
        take.tensor(p + ".norm2.weight", {c.hidden}, b.norm2);
        takeAttn(take, c, p + ".attn", b.attn);
        takeMlp(take, c, p + ".mlp", b.mlp);
        b.adaln = takeAdaln(take, c, p + ".adaln_proj", 6, 3);
    }
    take.tensor("final_layer.norm.weight", {c.hidden}, m.finalNorm);
    m.finalAdaln = takeAdaln(take, c, "final_layer.adaln_proj", 2, 1);
    take.tensor32("final_layer.video_out.weight", {c.videoTokenWidth(), c.hidden}, m.videoOutW);
    take.tensor32("final_layer.video_out.bias", {c.videoTokenWidth()}, m.videoOutB);
    take.tensor32("final_layer.audio_out.weight", {c.audioChannels, c.hidden}, m.audioOutW);
    take.tensor32("final_layer.audio_out.bias", {c.audioChannels}, m.audioOutB);
    // The one place where tensor failures surface. The partly filled model is dropped here, so a
    // caller gets either a complete model or the first error.
    if (take.failed()) return std::unexpected(take.error());
    return m;
}

// Binds the stack to every adaptable layer and returns, per adapter, how many layers it has a part
// for. Missing modulation is refused before any layer changes, but a size mismatch found later
// returns with the earlier layers already attached.
base::Result<LoraCounts> Model::attachLoras(const lora::Stack& stack) {
    for (const DitBlock& b : blocks)
        if (!b.adaln) return base::fail("LoraAfterAdalnPrecompute", "the modulation is precomputed");
    if (!finalAdaln) return base::fail("LoraAfterAdalnPrecompute", "the modulation is precomputed");
    LoraCounts counts{};
    const auto one = [&](const std::string& key, MfLinear& layer) -> base::Result<void> {
        std::array<lora::ActivePart, lora::kMaxAdapters> parts{};
        auto found = partsFor(stack, key, layer, parts);
        if (!found) return std::unexpected(found.error());
        // A layer that no adapter names is left as it was, without an attach call.
        if (*found == 0) return {};
        layer.attach(std::span(parts.data(), *found));
        // Counts layers, not parts: an adapter with parts for fc1 in blocks 0 and 1 adds 2,
        // however many parts each key has.
        for (std::size_t u = 0; u < stack.count; ++u) counts[u] += holds(stack.adapters[u], key) ? 1 : 0;
        return {};
    };
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        DitBlock& b = blocks[i];
        const std::string p = "blocks." + std::to_string(i);
        // Dereferencing the modulation is valid only because the loop at the top has checked it
        // for every block.
        for (auto [suffix, layer] : {std::pair{".attn.qkv_proj", &b.attn.qkv}, {".attn.out_proj", &b.attn.out},
                                     {".mlp.fc1", &b.mlp.fc1}, {".mlp.fc2", &b.mlp.fc2},
                                     {".adaln_proj.linear", &b.adaln->linear}})
            if (auto r = one(p + suffix, *layer); !r) return std::unexpected(r.error());
    }
    for (std::size_t i = 0; i < refiner.size(); ++i) {
        RefinerBlock& b = refiner[i];
        const std::string p = "token_refiner.blocks." + std::to_string(i);
        for (auto [suffix, layer] : {std::pair{".attn.qkv_proj", &b.attn.qkv}, {".attn.out_proj", &b.attn.out},
                                     {".mlp.fc1", &b.mlp.fc1}, {".mlp.fc2", &b.mlp.fc2}})
            if (auto r = one(p + suffix, *layer); !r) return std::unexpected(r.error());
    }
    if (auto r = one("final_layer.adaln_proj.linear", finalAdaln->linear); !r) return std::unexpected(r.error());
    return counts;
}

// Skips the modulation projections, so it needs no check that they exist. The result is the sum of
// bound parts over all layers and adapters: two adapters covering the four layers of 50 blocks and
// 2 refiner blocks give 2 * 4 * 52 = 416.
base::Result<std::size_t> Model::rebindTrunkLoras(const lora::Stack& stack) {
    std::size_t total = 0;
    const auto one = [&](const std::string& key, MfLinear& layer) -> base::Result<void> {
        std::array<lora::ActivePart, lora::kMaxAdapters> parts{};
        auto found = partsFor(stack, key, layer, parts);
        if (!found) return std::unexpected(found.error());
        // Unlike attachLoras, this attaches even when nothing was found, so a layer the new stack
        // does not cover is handed an empty list.
        layer.attach(std::span(parts.data(), *found));
        total += *found;
        return {};
    };
    const auto trunk = [&](const std::string& p, AttnW& a, MlpW& m) -> base::Result<void> {
        for (auto [suffix, layer] : {std::pair{".attn.qkv_proj", &a.qkv}, {".attn.out_proj", &a.out},
                                     {".mlp.fc1", &m.fc1}, {".mlp.fc2", &m.fc2}})
            if (auto r = one(p + suffix, *layer); !r) return r;
        return {};
    };
    for (std::size_t i = 0; i < blocks.size(); ++i)
        if (auto r = trunk("blocks." + std::to_string(i), blocks[i].attn, blocks[i].mlp); !r)
            return std::unexpected(r.error());
    for (std::size_t i = 0; i < refiner.size(); ++i)
        if (auto r = trunk("token_refiner.blocks." + std::to_string(i), refiner[i].attn, refiner[i].mlp); !r)
            return std::unexpected(r.error());
    return total;
}

// Covers the attention and MLP arrays of both block kinds, with their adapter factors. Block
// norms, modulation, embedders and output projections are not in the list, so a caller needing
// those evaluated must add them.
std::vector<mx::array> Model::weightsToEvaluate() const {
    std::vector<mx::array> list;
    const auto push = [&](const MfLinear& l) {
        list.push_back(l.weight);
        if (l.scales) list.push_back(*l.scales);
        if (l.biases) list.push_back(*l.biases);
        // loraCount bounds the entries in use, and the slots past it are skipped.
        for (std::size_t k = 0; k < l.loraCount; ++k) {
            list.push_back(l.loraParts[k].a);
            list.push_back(l.loraParts[k].b);
        }
    };
    const auto module = [&](const AttnW& a, const MlpW& m) {
        push(a.qkv);
        list.push_back(a.qNorm);
        list.push_back(a.kNorm);
        push(a.out);
        push(m.fc1);
        push(m.fc2);
    };
    for (const DitBlock& b : blocks) module(b.attn, b.mlp);
    for (const RefinerBlock& b : refiner) module(b.attn, b.mlp);
    return list;
}

}  // namespace minimax_h3
