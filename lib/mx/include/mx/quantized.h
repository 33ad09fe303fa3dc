#pragma once
// Quantized weights in the checkpoint layouts, and the quantized and gathered
// matrix products.
//
// Layout: a weight [..., N, K] quantizes along its last axis in groups of
// `group_size` values. The codes are packed into uint32 words, [..., N,
// K * bits / 32], from the least significant bit upward as one continuous bit
// stream per row (so 3-, 5- and 6-bit values cross word boundaries: 8 values
// in 3, 5 or 6 little-endian bytes, 4 six-bit values in 3 bytes).
//
// Modes:
//   "affine"  bits 2, 3, 4, 5, 6 or 8, group 32, 64 or 128; unsigned codes q
//             with w ≈ scale * q + bias; scales and biases [..., N, K / group]
//             in the weight's float type.
//   "mxfp4"   bits 4, group 32; E2M1 codes, one E8M0 scale (uint8) per group.
//   "mxfp8"   bits 8, group 32; E4M3 codes, one E8M0 scale (uint8) per group.
//   "nvfp4"   bits 4, group 16; E2M1 codes, one E4M3 scale (uint8) per group.
// The microscaling modes have no biases.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mx/array.h"

namespace mx {

// {w_q, scales, biases} for "affine", {w_q, scales} for the other modes.
std::vector<array> quantize(const array& w, int group_size = 64, int bits = 4, const std::string& mode = "affine");

// The weight back in `dtype` (default: the scales' type for "affine",
// bfloat16 for the other modes).
array dequantize(const array& w, const array& scales, const std::optional<array>& biases, int group_size = 64,
                 int bits = 4, const std::string& mode = "affine", std::optional<Dtype> dtype = std::nullopt);

// x [..., K] times a quantized 2-D weight. transpose = true: w holds [N, K]
// and the result is x @ w.T ([..., N]); transpose = false: w holds [K, N]
// and the result is x @ w. A weight of more than two dimensions is a stack:
// x [..., M, K] and w [..., N, K] (or [..., K, N]) multiply matrix by matrix,
// their leading axes broadcast together ([broadcast..., M, N]). The result has x's float type (promoted with the
// scales' type for "affine"). Products accumulate in float32; a row of output
// does not depend on the thread count.
array quantized_matmul(const array& x, const array& w, const array& scales, const std::optional<array>& biases,
                       bool transpose = true, int group_size = 64, int bits = 4, const std::string& mode = "affine");

// Batched products with the batch picked by index arrays: a [..., M, K] and
// b [..., K, N]; lhs_indices index a's batch (flattened), rhs_indices b's.
// The indices (uint32 or int32) broadcast together; a missing one stands for
// arange over that operand's batch shape. The result is
// [broadcast index shape..., M, N]. sorted_indices says equal rhs indices
// are adjacent (a hint; the result is the same either way).
array gather_mm(const array& a, const array& b, const std::optional<array>& lhs_indices,
                const std::optional<array>& rhs_indices, bool sorted_indices = false);
// One more matrix a gathered product takes beside its weight stack: a
// quantized matrix [N, K words] of the stack's layout (its matrices' rows,
// words a row, scale shape and type, biases or none), picked by the index
// one past the stack's last (E): a model's shared expert in the product of
// its routed ones. Its rows get the bits quantized_matmul gives them.
struct ExtraMatrix {
    array w, scales;
    std::optional<array> biases;
};
// The same over a quantized weight stack w [E..., N, K] (transpose) or
// [E..., K, N]: out[i] = quantized_matmul(x[lhs[i]], w[rhs[i]], ...), and
// with `extra`, of that matrix where rhs[i] is E (transpose only).
array gather_qmm(const array& x, const array& w, const array& scales, const std::optional<array>& biases,
                 const std::optional<array>& lhs_indices, const std::optional<array>& rhs_indices,
                 bool transpose = true, int group_size = 64, int bits = 4, const std::string& mode = "affine",
                 bool sorted_indices = false, const std::optional<ExtraMatrix>& extra = std::nullopt);
// gather_qmm (transposed) of x against two weight stacks [E..., N1, K] and
// [E..., N2, K] of one layout, with the same indices: [..., M, N1 + N2], the
// first stack's products in the first N1 columns. One product for two
// projections of the same rows (an expert's gate and up); each column has
// the bits gather_qmm gives it alone. extra1 and extra2 (both or neither)
// are the two stacks' extra matrices, picked together by index E.
array gather_qmm_pair(const array& x, const array& w1, const array& scales1, const std::optional<array>& biases1,
                      const array& w2, const array& scales2, const std::optional<array>& biases2,
                      const std::optional<array>& lhs_indices, const std::optional<array>& rhs_indices,
                      int group_size = 64, int bits = 4, const std::string& mode = "affine",
                      const std::optional<ExtraMatrix>& extra1 = std::nullopt,
                      const std::optional<ExtraMatrix>& extra2 = std::nullopt);


// Whether few bfloat16 rows (up to 32: decode steps, verify passes, batched
// steps) against a model's own quantized weights take the processor's matrix
// tiles where it has them. There a batch of rows costs little more than one
// row, but one row costs more than on the float kernels, so a process that
// decodes several requests in one step (a server of several requests at
// once) turns this on, before its first product: one process gives a row
// the same bits at any row count. Off by default; MX_ROW_DOTS overrides it.
void set_row_tiles_preferred(bool preferred);

// The matrix-vector kernel of quantized_matmul over raw rows of a quantized
// weight stack, for custom CPU kernels that pick the rows and spread them over
// threads themselves. A product of the same rows and x gives the same sums as
// quantized_matmul (for a matrix) or gather_qmm (for a stack) with one
// activation row.
class QuantizedRows {
public:
    // w_q [E..., N, K * bits / 32] with its scales (and affine biases),
    // evaluated and row-contiguous; std::invalid_argument on a bad layout.
    QuantizedRows(const array& w_q, const array& scales, const std::optional<array>& biases, int group_size = 64,
                  int bits = 4, const std::string& mode = "affine");
    // Activation rows in the order `product` reads them: floats, or for the
    // bfloat16 dot products bfloat16 words; on the matrix tiles (`tiles`),
    // more than one row's words also as pairs, pair t of row r at
    // pairs[t * rows + r] (one row's words are its pairs already).
    struct Prepared {
        std::vector<float> floats;
        std::vector<std::uint16_t> words;
        std::vector<std::uint32_t> pairs;
        std::int64_t rows = 0;
        bool tiles = false;
    };

    std::int64_t width() const { return cols_; }
    int bits() const { return bits_; }
    // x [m, K] rearranged for `product`; `bf16_rows`: x holds bfloat16 values
    // (which take the bfloat16 dot products where quantized_matmul does).
    Prepared prepare(const float* x, std::int64_t m, bool bf16_rows) const;
    // y[r * y_stride + i] = sum over k of x[row + r, k] * w(first + i, k) for
    // r < m and i < count, the rows counted over the whole stack [E... * N].
    // Runs on the calling thread.
    void product(const Prepared& x, std::int64_t row, std::int64_t m, std::int64_t first, std::int64_t count,
                 float* y, std::int64_t y_stride) const;

private:
    const std::uint32_t* w_ = nullptr;
    const void* scales_ = nullptr;
    const void* biases_ = nullptr;
    std::int64_t cols_ = 0;
    int group_ = 64, bits_ = 4;
    int mode_ = 0;        // the layout's mode
    int scale_type_ = 0;  // how the scales are stored
    bool stack_ = false;  // w_q holds a stack of matrices (experts)
};

// The same for a 16-bit float weight [N, K] (bfloat16 or float16): the
// matrix-vector kernel that matmul runs for a few rows times a transposed
// 16-bit weight. Its sums for x and a row equal that product's for the row
// (before the result is rounded to the weight's type).
class HalfRows {
public:
    // w [N, K] bfloat16 or float16, evaluated and row-contiguous;
    // std::invalid_argument otherwise.
    explicit HalfRows(const array& w);
    // The columns of wt [K, N] as the rows, wt the transposed view of an
    // evaluated row-contiguous bfloat16 or float16 [N, K] (as linear layers
    // keep their weights); std::invalid_argument otherwise.
    static HalfRows columns(const array& wt);
    std::int64_t width() const { return cols_; }
    // y[r * y_stride + i] = sum over k of x[r, k] * w(first + i, k) for r < m
    // and i < count, x [m, K] float32. Runs on the calling thread.
    void product(const float* x, std::int64_t m, std::int64_t first, std::int64_t count, float* y,
                 std::int64_t y_stride) const;

private:
    HalfRows() = default;
    const std::uint16_t* w_ = nullptr;
    std::int64_t cols_ = 0;
    bool bf16_ = true;
};

}  // namespace mx
