#pragma once
// The tensors of one DeepSeek-V4 block (or DSpark draft stage) as the weight
// map holds them, the loader that looks a block up by name, and the small
// tools that make host and float32 copies of them.
//
//   deepseek_v4::NameBuffer name;
//   auto block = deepseek_v4::loadDsv4Layer(config, weights, name, "layers.", 7, ratio, hash);
//
// The loader copies no tensor and evaluates nothing: a record holds handles
// of the map's own arrays.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "deepseek_v4/host_arena.h"
#include "models/model.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace deepseek_v4 {

// One quantized linear map: packed weight, scales and biases (one row per
// output), with the parameters the geometry gives. mode: 0 affine, 1 nvfp4,
// 2 mxfp4, 3 mxfp8.
struct Dsv4QuantLinear {
    mx::array weight, scales, biases;
    std::uint32_t bits = 0;
    std::uint32_t group_size = 0;
    std::uint8_t mode = 0;
};

struct Dsv4Compressor {
    mx::array wkv, wgate, ape, norm;
    bool present = false;
};

struct Dsv4Indexer {
    Dsv4QuantLinear wq_b;
    mx::array weights_proj;
    Dsv4Compressor compressor;
    bool present = false;
};

struct Dsv4Layer {
    mx::array attn_norm, ffn_norm;
    mx::array hc_attn_fn, hc_attn_base, hc_attn_scale;
    mx::array hc_ffn_fn, hc_ffn_base, hc_ffn_scale;
    Dsv4QuantLinear wq_a;
    mx::array q_norm;
    Dsv4QuantLinear wq_b, wkv;
    mx::array kv_norm;
    Dsv4QuantLinear wo_a, wo_b;
    mx::array attn_sink;
    Dsv4Compressor compressor;  // ratio not 0
    Dsv4Indexer indexer;        // ratio 4
    mx::array gate_weight;
    mx::array gate_bias;  // ordinary blocks and stages
    mx::array tid2eid;    // hash-routing blocks
    Dsv4QuantLinear experts_w1, experts_w2, experts_w3;
    Dsv4QuantLinear shared_w1, shared_w2, shared_w3;
    std::uint8_t compress_ratio = 0;
};

// The caller-owned buffer every tensor name of a load is written into.
inline constexpr std::size_t kNameBufferSize = 192;
using NameBuffer = std::array<char, kNameBufferSize>;

// prefix, index in decimal, suffix, written from the buffer's start.
// Errors: NameTooLong (the name does not fit the buffer).
base::Result<std::string_view> tensorName(NameBuffer& buffer, std::string_view prefix, std::size_t index,
                                          std::string_view suffix);

// The weight map's array of a name; a missing one logs "dsv4 MISSING WEIGHT:
// <name>" at error level and fails MissingWeight.
base::Result<mx::array> requireWeight(const weight_map::WeightMap& weights, std::string_view name);
// name + ".weight", ".scales", ".biases" with the parameters
// computeQuantParams gives for input width in_width.
base::Result<Dsv4QuantLinear> requireQuantLinear(const model::ModelConfig& config,
                                                 const weight_map::WeightMap& weights, std::string_view name,
                                                 std::uint32_t in_width);

// Looks block `index` up under `prefix` ("layers." for transformer blocks,
// "mtp." for draft stages, which pass ratio 0 and hash_routing false). A
// ratio of 0 binds no compressor and no indexer, 4 both, any other ratio the
// compressor alone; a hash-routing block takes tid2eid in place of the gate
// bias. Lookups stop at the first missing tensor. Errors: MissingWeight,
// NameTooLong.
base::Result<Dsv4Layer> loadDsv4Layer(const model::ModelConfig& config, const weight_map::WeightMap& weights,
                                      NameBuffer& name, std::string_view prefix, std::size_t index,
                                      std::uint8_t ratio, bool hash_routing);

// The first n values of `array` in row-major order as float32, in arena
// memory. The caller makes sure the array holds n values (checkedHostF32).
// Errors: MlxError, NoData, OutOfMemory.
base::Result<std::span<float>> toHostF32(HostArena& arena, const mx::array& array, std::size_t n);
// toHostF32 of a tensor that must hold n values; a shorter one logs "dsv4:
// <what> holds <size> values where <n> are needed" and fails
// UnsupportedDsv4Config.
base::Result<std::span<float>> checkedHostF32(HostArena& arena, const mx::array& array, std::size_t n,
                                              std::string_view what);
// A new evaluated float32 copy with all axes reversed. Errors: MlxError.
base::Result<mx::array> transposedF32(const mx::array& array);
// The array `make` builds, evaluated. Errors: MlxError.
template <class F>
base::Result<mx::array> evaluated(F&& make) {
    return mx::capture([&] {
        mx::array a = make();
        a.eval();
        return a;
    });
}
// The array as float32, evaluated. Errors: MlxError.
base::Result<mx::array> evaluatedF32(const mx::array& array);

// The decode-side copy of one compressor (coff 2 at ratio 4, else 1).
struct CompressorWeights {
    std::span<float> wkv_host, wgate_host;  // coff × head_dim × in_dim values each
    std::span<float> ape_host;              // ratio × coff × head_dim
    std::span<float> norm_host;             // head_dim
    std::size_t coff = 1;
    std::size_t head_dim = 0;
    mx::array wkv_t, wgate_t;  // [in_dim, coff × head_dim] float32
    mx::array norm_f32;
    mx::array ape_f32;  // [ratio, coff × head_dim]
};

// Errors: those of the host copies, MlxError.
base::Result<CompressorWeights> hostComp(HostArena& arena, const Dsv4Compressor& compressor, std::size_t in_dim,
                                         std::size_t head_dim, std::uint8_t ratio);

// Count and bytes of a record's present arrays; each is appended to
// `collect` when it is not null.
struct WeightTally {
    std::size_t count = 0;
    std::size_t bytes = 0;
    WeightTally& operator+=(const WeightTally& other) {
        count += other.count;
        bytes += other.bytes;
        return *this;
    }
};
WeightTally appendWeightArrays(std::vector<mx::array>* collect, const mx::array& array);
WeightTally appendWeightArrays(std::vector<mx::array>* collect, const Dsv4QuantLinear& linear);
WeightTally appendWeightArrays(std::vector<mx::array>* collect, const Dsv4Compressor& compressor);
WeightTally appendWeightArrays(std::vector<mx::array>* collect, const Dsv4Layer& layer);

}  // namespace deepseek_v4
