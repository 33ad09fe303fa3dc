#pragma once
// Attention building blocks: sliding-window masks, the rotary angle row, the
// fused per-head query/key RMS norm plus rotary embedding of a decode step,
// flash attention for head dimension 256 in prefill, multimodal rotary tables,
// the attention output gate kernel and the decode-time quantized side copies
// of dense attention projections.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mx/array.h"
#include "mx/custom_kernel.h"

namespace transformer {

// Additive bfloat16 masks: [1, 1, L, Tk] for L query rows whose last row sits
// at key position Tk - 1 (causal and band of width W), and [1, 1, 1, Tk] for
// one decode row (keys older than Tk - W masked).
base::Result<mx::array> createSlidingWindowMask(int L, int Tk, int W);
base::Result<mx::array> createSlidingWindowDecodeMask(int Tk, int W);

// float32 [dims] = [cos θ_0 .. cos θ_{h-1}, sin θ_0 .. sin θ_{h-1}] at
// `position`, h = dims / 2, with the rotary base or explicit frequencies.
base::Result<mx::array> ropeAngleRow(int dims, std::optional<float> base, const std::optional<mx::array>& freqs,
                                     int position);
// The same at a position held by an int32 scalar array.
base::Result<mx::array> ropeAngleRow(int dims, std::optional<float> base, const std::optional<mx::array>& freqs,
                                     const mx::array& position);

struct QkPair {
    mx::array q;  // [1, HQ, 1, 128]
    mx::array k;  // [1, HK, 1, 128]
};
// Per-head RMS norm of q and k (head dimension 128, bfloat16) followed by the
// rotary embedding of their first RD features with an angle row; optionally
// scaled per feature. nullopt when not applicable.
base::Result<std::optional<QkPair>> fusedQkNormRope(const mx::array& q, const mx::array& k, const mx::array& qw,
                                                    const mx::array& kw, const mx::array& angles,
                                                    const std::optional<mx::array>& scale, float eps, int HQ, int HK,
                                                    int RD);
bool qkNormRopeFusedEnabled();  // VANTOR_QK_NORM_ROPE_FUSED

// Flash attention over head dimension 256 (bfloat16) for a prefill of at
// least 16 rows; window 0 is causal, W > 0 also masks keys W or more
// positions behind a row. nullopt when not applicable.
base::Result<const mx::CustomKernel*> getAttn256Kernel();
base::Result<std::optional<mx::array>> fusedSdpa256Prefill(const mx::array& q, const mx::array& k,
                                                           const mx::array& v, int window, float scale);
std::int64_t fused256DispatchBudget();  // VANTOR_FUSED_256_BUDGET
bool fused256CausalMode();              // true: the causal fused path is off
std::int64_t parseFused256Budget(const char* value);
// The dispatch sequence itself: key ranges of `key_chunk` keys, the softmax
// state carried between them in float32 (any chunk gives the same bits).
base::Result<std::optional<mx::array>> fusedSdpa256Dispatches(const mx::array& q, const mx::array& k,
                                                              const mx::array& v, int window, float scale,
                                                              int key_chunk);
// Keys per causal dispatch for the budget (kL when one dispatch suffices).
int fused256KeyChunk(std::int64_t budget, int B, int Hq, int qL, int kL);

// Multimodal rotary positions of one sequence.
struct MropePositions {
    std::vector<std::int32_t> ids;  // 3 rows of n: temporal, height, width
    int n = 0;
    int first = 0;                  // index of the sequence's first token in the rows
    std::int32_t text_offset = 0;   // position offset past the end of the rows
};
struct MropeParams {
    float rope_theta = 10000.0f;
    float partial_rotary_factor = 1.0f;
    std::uint32_t head_dim = 128;
    std::uint32_t mrope_section[3] = {0, 0, 0};
};
struct CosSin {
    mx::array cos;  // bfloat16 [1, 1, L, rd]
    mx::array sin;
};
base::Result<CosSin> buildMropeCosSin(const MropeParams& params, const MropePositions& positions, int start, int L);
base::Result<mx::array> applyMrope(const mx::array& x, const mx::array& cos, const mx::array& sin, int rd);

// Softplus output gate: y = attn * softplus(glogits[row, i / HD]).
base::Result<const mx::CustomKernel*> getAttnGateKernel();

// Lossy quantized side copy of one dense attention projection for decode.
struct AttnDqCopy {
    mx::array weight;
    mx::array scales;
    mx::array biases;  // empty for nvfp4
    std::uint32_t bits = 8;
    std::uint32_t group = 32;
    bool nvfp4 = false;
};
// Side copies of a model, keyed by the dense weight's identity; an entry
// without a copy records a declined projection. The map keeps a handle to
// the weight so that its identity stays unique while the entry lives.
struct AttnDqCopies {
    struct Entry {
        mx::array weight;
        std::optional<AttnDqCopy> copy;
    };
    std::unordered_map<std::uintptr_t, Entry> entries;
};
base::Result<std::optional<AttnDqCopy>> attnDqFor(AttnDqCopies& copies, const mx::array& weight,
                                                   const mx::array& scales, std::uint32_t layer,
                                                   std::uint32_t num_hidden_layers);
// First nvfp4 layer for VANTOR_DECODE_ATTN_QUANT_NVFP4_FROM; nullopt = none.
std::optional<std::uint32_t> parseNvfp4From(const char* value, std::uint32_t num_hidden_layers);

// The command line's --decode-attn-quant (true) / --no-decode-attn-quant
// (false); set by the entry before the first model loads.
void setDecodeAttnQuantOption(std::optional<bool> option);
bool decodeAttnQuantEnabled();
bool decodeAttnQuantFrom(const char* env_value, std::optional<bool> option);

}  // namespace transformer
