#pragma once
// The AVX-512 VNNI form of the Q8_0 batch product over whole-block rows
// (input width a multiple of 32), for processors keel_cpu_isa::avx512 runs
// on. The weight rows are repacked four at a time, once per pass over the
// tokens: each block's quants of the four rows in the 128-bit lanes of two
// registers, 128 times their lane sums and their scales spread to the rows'
// lanes. The activations come offset to unsigned (quant + 128), so each
// token's step is two 8-bit dot products, a conversion, the scale product
// and a multiply-add. Every lane takes the row dot's float steps (even and
// odd blocks in their own accumulators, the same closing sums), so each
// value has the one-token product's bits.
#include <cstdint>

#include "keel/cpu/keel_quants.h"

// out[t x out_stride + r] for weight rows [0, rows) (a multiple of 4) of nb
// whole blocks against every token of act, whose quants are offset
// (q8_0_bias_quants) and read as bytes.
void q8_0_tile_vnni(const block_q8_0* w, std::uint64_t rows, const q8_0_act_rows& act, std::uint64_t nb,
                    float* out, std::uint64_t out_stride);
// xu[i] = q[i] + 128 for n quants.
void q8_0_bias_quants(const std::int8_t* q, std::uint8_t* xu, std::uint64_t n);
