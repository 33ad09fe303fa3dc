#pragma once
// GGUF quantized blocks as the CPU kernels read them in the mapped file, the
// two activation quantizers (Q8_0 in the engine's split form, Q8_K as GGUF
// blocks) and the block dot products of every weight type the CPU path
// takes. Leaf routines: no allocation, no lock; every instruction-set form
// gives the same bits because integer sums are exact and the float steps
// below are fixed one rounding at a time.
//
// Q8_0 activation: for a row of n values, ceil(n / 32) blocks of 32 int8
// quants (positions past n zero) in one array and one f32 scale per block in
// another; a batch of rows lies row after row in both.
#include <cstdint>

constexpr std::uint32_t QK8_0 = 32;
constexpr std::uint32_t QK_K = 256;

// Half-precision scales are raw IEEE half bits.
struct block_q8_0 {
    std::uint16_t d;
    std::int8_t qs[QK8_0];
};
struct block_q2_K {
    std::uint8_t scales[16];  // low nibble scale, high nibble min, per 16 values
    std::uint8_t qs[64];
    std::uint16_t d;
    std::uint16_t dmin;
};
struct block_q4_K {
    std::uint16_t d;
    std::uint16_t dmin;
    std::uint8_t scales[12];  // eight 6-bit scales and mins, per 32 values
    std::uint8_t qs[128];
};
struct block_q5_K {
    std::uint16_t d;
    std::uint16_t dmin;
    std::uint8_t scales[12];
    std::uint8_t qh[32];
    std::uint8_t qs[128];
};
struct block_q6_K {
    std::uint8_t ql[128];
    std::uint8_t qh[64];
    std::int8_t scales[16];
    std::uint16_t d;
};
struct block_q8_K {
    float d;
    std::int8_t qs[QK_K];
    std::int16_t bsums[16];  // sums of each 16 consecutive quants
};
struct block_iq2_xxs {
    std::uint16_t d;
    std::uint8_t qs[64];  // per 32 values: four grid indices, then a little-endian sign and scale word
};
static_assert(sizeof(block_q8_0) == 34 && sizeof(block_q2_K) == 84 && sizeof(block_q4_K) == 144 &&
              sizeof(block_q5_K) == 176 && sizeof(block_q6_K) == 210 && sizeof(block_q8_K) == 292 &&
              sizeof(block_iq2_xxs) == 66);

struct cpu_decode_scratch;

// The exact f32 value of a half.
float keel_fp16_to_fp32(std::uint16_t h);

// One row of n floats into its Q8_0 activation (ceil(n / 32) blocks).
void keel_quantize_row_q8_0(const float* x, std::int8_t* q, float* scales, std::uint64_t n);
// The same into the decode scratch's Q8_0 buffers; dies when n exceeds their capacity.
void cpu_decode_quantize_q8_0(cpu_decode_scratch* scratch, const float* x, std::uint64_t n);
// n floats (a multiple of 256, else fatal) into n / 256 Q8_K blocks.
void keel_quantize_row_q8_K(const float* x, block_q8_K* y, std::int64_t n);

// The Q8_0 row dot of weight rows of nb blocks against a Q8_0 activation row
// of n values. Every single-row, paired and batched product computes each
// value this way, so a value does not depend on the kernel.
float dot_q8_0_row(const block_q8_0* w, const std::int8_t* xq, const float* xs, std::uint64_t n, std::uint64_t nb);
void dot_q8_0_row_pair(const block_q8_0* w0, const block_q8_0* w1, const std::int8_t* xq, const float* xs,
                       std::uint64_t n, std::uint64_t nb, float* out0, float* out1);
// One weight row against two activation rows, each block loaded once.
void dot_q8_0_row_tokens(const block_q8_0* w, const std::int8_t* xq0, const float* xs0, const std::int8_t* xq1,
                         const float* xs1, std::uint64_t n, std::uint64_t nb, float* out0, float* out1);
// Consecutive weight rows (nb blocks each) against one activation row:
// out[r] is the row dot of row r. Rows are taken several at a time, each
// activation block loaded once for them.
void dot_q8_0_rows(const block_q8_0* w, std::uint64_t rows, const std::int8_t* xq, const float* xs, std::uint64_t n,
                   std::uint64_t nb, float* out);

// Activation rows of a batch: token t's blocks start at block t x stride.
struct q8_0_act_rows {
    const std::int8_t* xq;
    const float* xs;
    std::uint64_t tokens;
    std::uint64_t stride;
};
// Consecutive weight rows against every token: out[t x out_stride + r] is
// the row dot of row r and token t. Weight blocks are reused over several
// tokens and tokens over several rows while they are in the cache.
void dot_q8_0_tile(const block_q8_0* w, std::uint64_t rows, const q8_0_act_rows& act, std::uint64_t n,
                   std::uint64_t nb, float* out, std::uint64_t out_stride);

// Weight rows against one Q8_K activation row; n / 256 whole blocks, and 0
// written to every output when n < 256.
void keel_vec_dot_q8_K_pair_q8_K(int n, float* out0, float* out1, const void* x0, const void* x1, const void* y);
// One row of the pair forms above, with the same arithmetic.
float keel_vec_dot_q8_K_q8_K(int n, const void* x, const void* y);
float keel_vec_dot_iq2_xxs_q8_K(int n, const void* x, const void* y);
void keel_vec_dot_iq2_xxs_pair_q8_K(int n, float* out0, float* out1, const void* x0, const void* x1, const void* y);
void keel_vec_dot_q2_K_q8_K(int n, float* out, const void* x, const void* y);
float keel_vec_dot_q4_K_q8_K(int n, float* out, const void* x, const void* y);
// One weight row against count (1 to KEEL_ROW_TOKENS) Q8_K activation rows,
// the weight blocks decoded once for all: out[t] has the bits of the
// one-row dot of ys[t].
constexpr int KEEL_ROW_TOKENS = 32;
void keel_vec_dot_iq2_xxs_q8_K_tokens(int n, const void* x, const block_q8_K* const* ys, int count, float* out);
// The same for `rows` (1 to KEEL_ROW_GROUP) consecutive rows of n values
// (Q2_K and Q4_K have only this form),
// taken block by block so each activation block is loaded while it is in
// the nearest cache: out[r x count + t] has the bits of the one-row dot of
// row r and ys[t].
constexpr int KEEL_ROW_GROUP = 4;
void keel_vec_dot_q2_K_q8_K_rows_tokens(int n, const void* x, int rows, const block_q8_K* const* ys, int count,
                                        float* out);
void keel_vec_dot_q4_K_q8_K_rows_tokens(int n, const void* x, int rows, const block_q8_K* const* ys, int count,
                                        float* out);
// Consecutive IQ2_XXS rows of two matrices (an expert's gate and up rows)
// against the same activation rows, the two matrices' blocks decoded
// together once for all tokens: out0[r x count + t] and out1[r x count + t]
// have the bits of the one-row dots of row r of x0 and x1 with ys[t].
void keel_vec_dot_iq2_xxs_pair_q8_K_tokens(int n, const void* x0, const void* x1, int rows,
                                           const block_q8_K* const* ys, int count, float* out0, float* out1);
// out[i] = the shared and the routed SwiGLU of keel_swiglu.h over n values
// (w[i] the routed form's weight), in the processor's vector form with the
// plain form's bits.
void keel_swiglu_rows(const float* g, const float* u, int n, float clamp, float* out);
void keel_swiglu_routed_rows(const float* g, const float* u, const float* w, int n, float clamp, float* out);
// type 13 (Q5_K) or 14 (Q6_K); any other code is fatal.
void keel_vec_dot_q5_q6_K_q8_K(std::uint32_t type, int n, float* out, const void* x, const void* y);

// Whether the AVX-512 form's IQ2_XXS dots decode with AVX-512 VBMI and GFNI
// (byte lookups of the grid codes, the magnitudes and the sign patterns by
// multishifts and affine maps; the same bits): where the processor has both
// unless a test turned it off.
bool keel_quants_vbmi_current();
// For tests: turns that use on or off; false (nothing changed) when asked
// for on a processor that lacks them.
bool keel_quants_vbmi_force(bool on);

// The IQ2_XXS grid (256 entries of 8 magnitudes), its 128 sign patterns, and
// what iq2xxs_signed_grid_init derives from them (once per process; the
// worker pool's start runs it): the patterns expanded to +-1 bytes; each
// grid row's levels as two bit masks, bit k of the low byte set where
// magnitude k is 25 or 43 and bit k of the high byte where it is 43; and the
// same two bits side by side, bits 2k and 2k + 1 of a 16-bit code, its low
// bytes (magnitudes 0 .. 3) in iq2xxs_grid_codes[0] and its high bytes
// (magnitudes 4 .. 7) in iq2xxs_grid_codes[1].
extern const std::uint8_t iq2xxs_grid[256][8];
extern const std::uint8_t ksigns_iq2xs[128];
extern std::int8_t iq2xxs_sign_table[128][8];
extern std::uint16_t iq2xxs_grid_levels[256];
alignas(64) extern std::uint8_t iq2xxs_grid_codes[2][256];
void iq2xxs_signed_grid_init();
