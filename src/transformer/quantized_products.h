#pragma once
// Matrix products of activation rows with dense, affine-quantized or
// microscaling-quantized weights, and the few-row "verify" kernels that read
// each packed 4-bit weight word once for 2 to 16 rows (speculative
// verification, short prefills).
//
// Packed affine layout: a weight of N rows and K inputs is N rows of
// K * bits / 32 uint32 words, values packed from the least significant bit
// upward; scales and biases [N, K / group] in the activation's float type;
// a code q stands for q * scale + bias.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mx/array.h"
#include "mx/custom_kernel.h"

namespace transformer {

// A linear layer as stored: weight, and for quantized weights its scales and
// (affine only) biases. Empty handles mark what is absent.
struct QuantWeight {
    mx::array weight;
    mx::array scales;
    mx::array biases;
};

// Verify-kernel families, as numbered by vqmmLaneFor.
enum class VqmmLane : std::uint8_t { none = 0, ks = 1, msg = 2, nax = 3 };

// x [..., K] times a weight. mode: 0 affine, 1 nvfp4, 2 mxfp4, 3 mxfp8.
// Without scales the weight is dense and stored transposed ([K, N]).
// rows_apart: the rows belong to different sequences (a batched decode
// step), so each row gets exactly the sums of its own one-row product: the
// multi-row verify kernels, which split the inner dimension, are not used.
base::Result<mx::array> qmatmulBits(const mx::array& x, const mx::array& w, const mx::array& scales,
                                    const mx::array& biases, std::uint32_t bits, std::uint32_t group,
                                    std::uint8_t mode,
                                    bool rows_apart = false);

// The product through a verify kernel, or nullopt when no kernel takes the
// call (the caller then runs the ordinary product).
base::Result<std::optional<mx::array>> verifyQmm(const mx::array& x, const mx::array& w, const mx::array& scales,
                                                 const mx::array& biases, std::uint32_t bits, std::uint32_t group);

// Switches, each read once.
bool verifyQmmEnabled();        // VANTOR_VERIFY_QMM
bool naxLaneEnvEnabled();       // VANTOR_VERIFY_QMM_NAX
bool naxMixedBitsEnvEnabled();  // VANTOR_VERIFY_QMM_NAX_MIXED
std::int32_t naxMinM();         // VANTOR_VERIFY_QMM_NAX_MIN_M, clamped to 2..16
bool prefillDqGemmEnabled();    // VANTOR_PREFILL_DQ_GEMM

// Parsers behind the switches (exposed for tests).
std::int32_t parseNaxMinM(const char* value);
int parseForcedBn(const char* value);      // 2, 4 or 8; 0 = automatic
int parseForcedKParts(const char* value);  // 1..8; 0 = automatic

// Whether the tensor-op lane can run on this machine (computed once).
bool verifyQmmNaxAvailable();
// The default device's architecture name copied into `buffer`; empty when
// unavailable or longer than the buffer.
std::string_view gpuArchitecture(std::span<char, 128> buffer);
bool naxArchIsG17(std::string_view name);
bool macosVersionAtLeast(std::string_view version);

VqmmLane vqmmLaneFor(int M, int K, int N, bool nax_ok, int min_m);
// Split-K block width for M rows (0: not handled); forced_bn 0 = automatic.
int vqmmBnFor(int M, int N, int forced_bn);
int vqmmBnFor(int M, int N);  // with VANTOR_VQMM_BN
// Split-K part count; forced 0 = automatic.
int vqmmKParts(int N, int forced);
int vqmmKParts(int N);  // with VANTOR_VQMM_KPARTS

// int32 scalars kept for reuse as kernel size arguments: 16 entries, the
// least recently used one replaced on a miss.
class ScalarIntCache {
public:
    mx::array get(std::int32_t value);

private:
    struct Entry {
        std::int32_t value;
        mx::array scalar;
        std::uint64_t stamp;
    };
    std::vector<Entry> entries_;
    std::uint64_t stamp_ = 0;
};
// The verify and expert kernels' scalar cache (one per thread: the caches
// and kernel slots here are kept per thread, so concurrent callers never share
// mutable state).
mx::array cachedScalarInt(std::int32_t value);

// Split-K kernel for M rows (2..7) and block width BN (2, 4 or 8).
base::Result<const mx::CustomKernel*> getVerifyQmmKernel(int M, int BN);
// Multi-simdgroup lane (4-bit, M 2..7), x [M, K].
base::Result<mx::array> runVerifyQmmMsg(const mx::array& x, const mx::array& w, const mx::array& scales,
                                        const mx::array& biases, int M, int K, int N, std::uint32_t group);
// Tensor-op lane (bits 4, 5, 6; M 1..16), x [M, K].
base::Result<mx::array> runVerifyQmmNax(const mx::array& x, const mx::array& w, const mx::array& scales,
                                        const mx::array& biases, int M, int K, int N, std::uint32_t bits,
                                        std::uint32_t group);

}  // namespace transformer
