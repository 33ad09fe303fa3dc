/*
 * Binds the tensors of one block to a record by building each name from prefix, index and suffix,
 * then turns chosen tensors into float32 copies and tallies what a record holds. One name buffer
 * is shared by all lookups of a block, so a built name lasts until the next one is built. Every
 * step hands back the first error it meets, and a block that fails part way is dropped with it.
 * The host copies go into the caller's arena, while the evaluated copies are arrays of their own.
 */
#include "deepseek_v4/layer_weights.h"

#include <charconv>
#include <cstring>
#include <tuple>

#include "base/logger.h"
#include "deepseek_v4/try.h"
#include "models/quant_geometry.h"
#include "mx/ops.h"

namespace deepseek_v4 {
namespace {

// Reads the weight and scales of `linear`, so both must be bound before this call.
void setQuantParams(const model::ModelConfig& config, Dsv4QuantLinear& linear, std::uint32_t in_width) {
    const model::QuantParams params = model::computeQuantParams(config, linear.weight, linear.scales, in_width);
    linear.bits = params.bits;
    linear.group_size = params.group;
    linear.mode = params.mode;
}

// Looks the tensors of one block up in the order the checkpoint lists them.
class BlockLookup {
public:
    // Keeps references and a view, not copies: the config, the map, the buffer and the prefix's
    // characters must outlive this object.
    BlockLookup(const model::ModelConfig& config, const weight_map::WeightMap& weights, NameBuffer& name,
                std::string_view prefix, std::size_t index)
        : config_(config), weights_(weights), name_(name), prefix_(prefix), index_(index) {}

    // Assigns `out` after both the name and the lookup succeed, so a failure leaves it as it was.
    base::Result<void> plain(mx::array& out, std::string_view suffix) {
        auto name = tensorName(name_, prefix_, index_, suffix);
        if (!name) return std::unexpected(name.error());
        auto found = requireWeight(weights_, *name);
        if (!found) return std::unexpected(found.error());
        out = std::move(*found);
        return {};
    }

    // `in_width` is the number of values the map takes in before packing. It is passed in because
    // the parameters are worked out from it together with the bound arrays.
    base::Result<void> quantized(Dsv4QuantLinear& out, std::string_view stem, std::uint32_t in_width) {
        const std::string base(stem);
        for (auto [field, part] : {std::pair{&out.weight, ".weight"}, std::pair{&out.scales, ".scales"},
                                   std::pair{&out.biases, ".biases"}})
            if (auto r = plain(*field, base + part); !r) return r;
        setQuantParams(config_, out, in_width);
        return {};
    }

    base::Result<void> compressor(Dsv4Compressor& out, std::string_view stem) {
        const std::string base(stem);
        if (auto r = plain(out.wkv, base + ".wkv.weight"); !r) return r;
        if (auto r = plain(out.wgate, base + ".wgate.weight"); !r) return r;
        if (auto r = plain(out.ape, base + ".ape"); !r) return r;
        if (auto r = plain(out.norm, base + ".norm.weight"); !r) return r;
        // Set last, so a compressor with a missing tensor never reads as present; the tally skips
        // one whose flag is false.
        out.present = true;
        return {};
    }

private:
    const model::ModelConfig& config_;
    const weight_map::WeightMap& weights_;
    NameBuffer& name_;
    std::string_view prefix_;
    std::size_t index_;
};


base::Result<void> loadAttention(BlockLookup& look, const model::ModelConfig& c, Dsv4Layer& layer) {
    const std::uint32_t o_groups = c.o_groups;
    // The first output map works per group, so its input is one group's share of the joined heads:
    // 64 heads of 128 in 8 groups give 8192 / 8 = 1024. Zero groups yield width 0 here instead of
    // a division by zero.
    const std::uint32_t wo_a_in = o_groups == 0 ? 0 : c.num_attention_heads * c.head_dim / o_groups;
    DSV4_TRY(look.quantized(layer.wq_a, ".attn.wq_a", c.hidden_size));
    DSV4_TRY(look.plain(layer.q_norm, ".attn.q_norm.weight"));
    DSV4_TRY(look.quantized(layer.wq_b, ".attn.wq_b", c.q_lora_rank));
    DSV4_TRY(look.quantized(layer.wkv, ".attn.wkv", c.hidden_size));
    DSV4_TRY(look.plain(layer.kv_norm, ".attn.kv_norm.weight"));
    DSV4_TRY(look.quantized(layer.wo_a, ".attn.wo_a", wo_a_in));
    // Takes the low-rank outputs of all groups side by side: rank 1024 with 8 groups is an input
    // of 8192.
    DSV4_TRY(look.quantized(layer.wo_b, ".attn.wo_b", c.o_lora_rank * o_groups));
    DSV4_TRY(look.plain(layer.attn_sink, ".attn.attn_sink"));
    return {};
}

// Branches on layer.compress_ratio, which the caller must have stored already; a ratio still at
// its default of 0 would bind nothing and report success.
base::Result<void> loadCompression(BlockLookup& look, const model::ModelConfig& c, Dsv4Layer& layer) {
    if (layer.compress_ratio == 0) return {};
    DSV4_TRY(look.compressor(layer.compressor, ".attn.compressor"));
    if (layer.compress_ratio != 4) return {};
    layer.indexer.present = true;
    DSV4_TRY(look.quantized(layer.indexer.wq_b, ".attn.indexer.wq_b", c.q_lora_rank));
    DSV4_TRY(look.plain(layer.indexer.weights_proj, ".attn.indexer.weights_proj.weight"));
    DSV4_TRY(look.compressor(layer.indexer.compressor, ".attn.indexer.compressor"));
    return {};
}

base::Result<void> loadExperts(BlockLookup& look, const model::ModelConfig& c, Dsv4Layer& layer, bool hash) {
    DSV4_TRY(look.plain(layer.gate_weight, ".ffn.gate.weight"));
    // One of the two fields is bound and the other keeps its default handle, which the tally later
    // passes over as not valid.
    DSV4_TRY(look.plain(hash ? layer.tid2eid : layer.gate_bias, hash ? ".ffn.gate.tid2eid" : ".ffn.gate.bias"));
    DSV4_TRY(look.quantized(layer.experts_w1, ".ffn.experts.w1", c.hidden_size));
    // w2 maps back from the expert's inner width, hence the different input width from w1 and w3.
    DSV4_TRY(look.quantized(layer.experts_w2, ".ffn.experts.w2", c.moe_intermediate_size));
    DSV4_TRY(look.quantized(layer.experts_w3, ".ffn.experts.w3", c.hidden_size));
    DSV4_TRY(look.quantized(layer.shared_w1, ".ffn.shared_experts.w1", c.hidden_size));
    DSV4_TRY(look.quantized(layer.shared_w2, ".ffn.shared_experts.w2", c.moe_intermediate_size));
    DSV4_TRY(look.quantized(layer.shared_w3, ".ffn.shared_experts.w3", c.hidden_size));
    return {};
}

}  // namespace

// "layers.", 7 and ".attn.wq_a.weight" give "layers.7.attn.wq_a.weight", 25 characters. The result
// is a view into `buffer` with no terminating zero, and the next call overwrites it.
base::Result<std::string_view> tensorName(NameBuffer& buffer, std::string_view prefix, std::size_t index,
                                          std::string_view suffix) {
    // The largest 64-bit index has 20 digits, so the conversion fits and `ec` needs no check.
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, index);
    const std::size_t n_digits = static_cast<std::size_t>(end - digits);
    const std::size_t length = prefix.size() + n_digits + suffix.size();
    // Tested before the first write, so a name that is too long leaves the buffer untouched. A
    // name of exactly the buffer's size still fits.
    if (length > buffer.size()) return base::fail("NameTooLong", std::string(prefix) + std::string(suffix));
    char* out = buffer.data();
    std::memcpy(out, prefix.data(), prefix.size());
    std::memcpy(out + prefix.size(), digits, n_digits);
    std::memcpy(out + prefix.size() + n_digits, suffix.data(), suffix.size());
    return std::string_view(out, length);
}

base::Result<mx::array> requireWeight(const weight_map::WeightMap& weights, std::string_view name) {
    const mx::array* found = weights.find(name);
    if (found) return *found;
    base::logging::err("dsv4 MISSING WEIGHT: {}", name);
    return base::fail("MissingWeight", std::string(name));
}

base::Result<Dsv4QuantLinear> requireQuantLinear(const model::ModelConfig& config,
                                                 const weight_map::WeightMap& weights, std::string_view name,
                                                 std::uint32_t in_width) {
    Dsv4QuantLinear out;
    const std::string stem(name);
    // `name` is the stem without ".weight"; this path builds its names in a string of its own and
    // needs no NameBuffer.
    for (auto [field, part] :
         {std::pair{&out.weight, ".weight"}, std::pair{&out.scales, ".scales"}, std::pair{&out.biases, ".biases"}}) {
        auto found = requireWeight(weights, stem + part);
        if (!found) return std::unexpected(found.error());
        *field = std::move(*found);
    }
    setQuantParams(config, out, in_width);
    return out;
}

base::Result<Dsv4Layer> loadDsv4Layer(const model::ModelConfig& config, const weight_map::WeightMap& weights,
                                      NameBuffer& name, std::string_view prefix, std::size_t index,
                                      std::uint8_t ratio, bool hash_routing) {
    BlockLookup look(config, weights, name, prefix, index);
    Dsv4Layer layer;
    for (auto [field, suffix] :
         {std::pair{&layer.attn_norm, ".attn_norm.weight"}, std::pair{&layer.ffn_norm, ".ffn_norm.weight"},
          std::pair{&layer.hc_attn_fn, ".hc_attn_fn"}, std::pair{&layer.hc_attn_base, ".hc_attn_base"},
          std::pair{&layer.hc_attn_scale, ".hc_attn_scale"}, std::pair{&layer.hc_ffn_fn, ".hc_ffn_fn"},
          std::pair{&layer.hc_ffn_base, ".hc_ffn_base"}, std::pair{&layer.hc_ffn_scale, ".hc_ffn_scale"}})
        DSV4_TRY(look.plain(*field, suffix));
    DSV4_TRY(loadAttention(look, config, layer));
    // Must come before loadCompression, which reads the ratio from the layer.
    layer.compress_ratio = ratio;
    DSV4_TRY(loadCompression(look, config, layer));
    DSV4_TRY(loadExperts(look, config, layer, hash_routing));
    return layer;
}

base::Result<std::span<float>> toHostF32(HostArena& arena, const mx::array& array, std::size_t n) {
    auto copy = mx::capture([&] {
        mx::array f = mx::astype(array, mx::float32);
        f.eval();
        // The copy below reads the values as one linear run, so an array with gaps or permuted
        // strides is first rewritten in row-major order. Its second eval is needed because the new
        // array is lazy too.
        if (!f.is_row_contiguous()) {
            f = mx::flatten(mx::contiguous(f));
            f.eval();
        }
        return f;
    });
    if (!copy) return std::unexpected(copy.error());
    // With n of 0 the data pointer is neither fetched nor checked, and the result is an empty
    // slice.
    const float* data = n == 0 ? nullptr : copy->data<float>();
    if (n != 0 && data == nullptr) return base::fail("NoData", "an evaluated array has no host data");
    auto slice = arena.floats(n);
    if (!slice) return std::unexpected(slice.error());
    if (n != 0) std::memcpy(slice->data(), data, n * sizeof(float));
    return *slice;
}

base::Result<std::span<float>> checkedHostF32(HostArena& arena, const mx::array& array, std::size_t n,
                                              std::string_view what) {
    // A larger tensor passes, and its first n values are taken.
    if (array.size() < n) {
        base::logging::err("dsv4: {} holds {} values where {} are needed", what, array.size(), n);
        return base::fail("UnsupportedDsv4Config", std::string(what));
    }
    return toHostF32(arena, array, n);
}

base::Result<mx::array> transposedF32(const mx::array& array) {
    return evaluated([&] { return mx::transpose(mx::astype(array, mx::float32)); });
}

base::Result<mx::array> evaluatedF32(const mx::array& array) {
    return evaluated([&] { return mx::astype(array, mx::float32); });
}

base::Result<CompressorWeights> hostComp(HostArena& arena, const Dsv4Compressor& compressor, std::size_t in_dim,
                                         std::size_t head_dim, std::uint8_t ratio) {
    CompressorWeights out;
    out.coff = ratio == 4 ? 2 : 1;
    out.head_dim = head_dim;
    // At ratio 4 with head_dim 128 the width is 2 × 128 = 256 and `ape` holds 4 × 256 = 1024
    // values; at ratio 16 they are 128 and 2048.
    const std::size_t width = out.coff * head_dim;
    auto ape = evaluated(
        [&] { return mx::reshape(mx::astype(compressor.ape, mx::float32), {ratio, static_cast<int>(width)}); });
    if (!ape) return std::unexpected(ape.error());
    out.ape_f32 = std::move(*ape);
    // These host copies keep the checkpoint's axis order, unlike the transposed arrays made
    // further down. Each size is checked before its copy, and slices already taken stay in the
    // arena if a later one fails.
    for (auto [slot, array, n, what] :
         {std::tuple{&out.wkv_host, &compressor.wkv, width * in_dim, "compressor wkv"},
          std::tuple{&out.wgate_host, &compressor.wgate, width * in_dim, "compressor wgate"},
          std::tuple{&out.ape_host, &compressor.ape, ratio * width, "compressor ape"},
          std::tuple{&out.norm_host, &compressor.norm, head_dim, "compressor norm"}}) {
        auto host = checkedHostF32(arena, *array, n, what);
        if (!host) return std::unexpected(host.error());
        *slot = *host;
    }
    // Reversing the axes puts the input dimension first, so rows of inputs can be multiplied from
    // the left.
    auto wkv_t = transposedF32(compressor.wkv);
    if (!wkv_t) return std::unexpected(wkv_t.error());
    auto wgate_t = transposedF32(compressor.wgate);
    if (!wgate_t) return std::unexpected(wgate_t.error());
    auto norm = evaluatedF32(compressor.norm);
    if (!norm) return std::unexpected(norm.error());
    out.wkv_t = std::move(*wkv_t);
    out.wgate_t = std::move(*wgate_t);
    out.norm_f32 = std::move(*norm);
    return out;
}

// An unbound handle adds nothing to the count, the bytes or the list. A null `collect` gives the
// tally alone; otherwise the list receives handles in the order visited.
WeightTally appendWeightArrays(std::vector<mx::array>* collect, const mx::array& array) {
    if (!array.valid()) return {};
    if (collect) collect->push_back(array);
    return {1, array.nbytes()};
}

WeightTally appendWeightArrays(std::vector<mx::array>* collect, const Dsv4QuantLinear& linear) {
    WeightTally t;
    for (const mx::array* a : {&linear.weight, &linear.scales, &linear.biases}) t += appendWeightArrays(collect, *a);
    return t;
}

WeightTally appendWeightArrays(std::vector<mx::array>* collect, const Dsv4Compressor& compressor) {
    WeightTally t;
    if (!compressor.present) return t;
    for (const mx::array* a : {&compressor.wkv, &compressor.wgate, &compressor.ape, &compressor.norm})
        t += appendWeightArrays(collect, *a);
    return t;
}

// Follows the fields loadDsv4Layer binds, so a tensor added there must be added here to be
// counted. A full layer has 13 single arrays and 11 × 3 quantized ones, 46 in all; a compressor
// adds 4 and an indexer 8, which makes 58 at ratio 4.
WeightTally appendWeightArrays(std::vector<mx::array>* collect, const Dsv4Layer& layer) {
    WeightTally t;
    // Lists both gate_bias and tid2eid, since the one the block did not bind drops out by itself.
    for (const mx::array* a :
         {&layer.attn_norm, &layer.ffn_norm, &layer.hc_attn_fn, &layer.hc_attn_base, &layer.hc_attn_scale,
          &layer.hc_ffn_fn, &layer.hc_ffn_base, &layer.hc_ffn_scale, &layer.q_norm, &layer.kv_norm,
          &layer.attn_sink, &layer.gate_weight, &layer.gate_bias, &layer.tid2eid})
        t += appendWeightArrays(collect, *a);
    for (const Dsv4QuantLinear* q : {&layer.wq_a, &layer.wq_b, &layer.wkv, &layer.wo_a, &layer.wo_b,
                                     &layer.experts_w1, &layer.experts_w2, &layer.experts_w3, &layer.shared_w1,
                                     &layer.shared_w2, &layer.shared_w3})
        t += appendWeightArrays(collect, *q);
    t += appendWeightArrays(collect, layer.compressor);
    if (layer.indexer.present) {
        t += appendWeightArrays(collect, layer.indexer.wq_b);
        t += appendWeightArrays(collect, layer.indexer.weights_proj);
        t += appendWeightArrays(collect, layer.indexer.compressor);
    }
    return t;
}

}  // namespace deepseek_v4
