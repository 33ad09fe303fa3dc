#pragma once
// The small in-place row kernels of DeepSeek-V4 attention: the rotary
// embedding of the last R values of each head (YaRN-scaled on layers with
// compressed attention), the FP8 (E4M3) round trip of a K/V row's
// position-free part, the FP4 (E2M1) round trip of indexer rows, and the
// orthonormal 128-point Walsh-Hadamard transform that precedes it. Rows stay
// f32; the round trips store the values the narrow formats would hold. No
// allocation; the only faults (bad layer, FP4 row length) end the process.
#include <cstdint>

// Rotates values D - R .. D - 1 of each of `heads` rows of D values at
// position pos with the rotary parameters of layer `layer`; inverse undoes
// the forward rotation at the same position.
void rope_tail_layer_inplace(float* x, std::uint32_t heads, std::uint32_t D, std::uint32_t R, std::uint32_t pos,
                             std::uint32_t layer, bool inverse);

// One call's angles: each rotated pair's cosine and sine at one position
// of one layer (the sine negated for the inverse), shared by every head.
constexpr std::uint32_t keel_max_rot_pairs = 256;
struct keel_rot_table {
    float c[keel_max_rot_pairs];
    float s[keel_max_rot_pairs];
    std::uint32_t R;
};
void keel_rot_table_make(keel_rot_table* t, std::uint32_t R, std::uint32_t pos, std::uint32_t layer, bool inverse);
// rope_tail_layer_inplace with the angles of t.
void keel_rot_table_apply(float* x, std::uint32_t heads, std::uint32_t D, const keel_rot_table* t);

struct rope_tail_batch_task {
    float* base;
    std::uint64_t stride;  // floats between consecutive positions
    std::uint32_t heads;
    std::uint32_t head_dim;
    std::uint32_t rot;
    std::uint32_t first_pos;
    std::uint32_t layer;
    bool inverse;
};
// Pool row worker: position first_pos + t for each row t of [first, end).
void rope_tail_batch_worker(void* task, std::uint64_t first, std::uint64_t end);

// FP8 round trip of values 0 .. D - R - 1 in blocks of 64 (D - R must be a
// multiple of 64); the rotary tail is left alone.
void dsv4_fp8_kv_quantize_row_inplace_cpu(float* x, std::uint32_t D, std::uint32_t R);
// FP4 round trip of n values in blocks of 32; n must be a multiple of 32.
void dsv4_fp4_act_quantize_row_inplace_cpu(float* x, std::uint32_t n);
// H x / sqrt(128) for the Sylvester-ordered Hadamard matrix H, in butterfly
// stages of stride 1, 2, .. 64 (that order fixes the rounding).
void dsv4_hadamard128_inplace_cpu(float* x);
