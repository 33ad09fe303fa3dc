#pragma once
// The routed experts of one token, with the input already quantized by the
// caller: the mid product (for every selected slot s and intermediate row r,
// the gate and up rows of expert ids[s] against the input, combined by the
// clamped SwiGLU and the slot's route weight into mid[s x rows + r]) and the
// accumulation (for every output row, the down rows of the selected experts
// against their own quantized intermediate slices, summed in slot order and
// stored). One pool job covers all slots; nothing is allocated and every
// fault ends the process before anything is written.
//
// Expert tensors are 3-D: dim0 the row length, dim1 the rows per expert,
// dim2 the experts; expert e starts e x dim1 x row bytes into the data.
// Q8_0 experts take the input as a Q8_0 activation; every other type takes
// n / 256 Q8_K blocks. Intermediate slices lie slot after slot: for a Q8_0
// down matrix quants at s x rows and scales at s x rows / 32, otherwise Q8_K
// blocks from block s x rows / 256.
#include <cstdint>

#include "keel/cpu/keel_quants.h"
#include "keel/keel_gguf.h"

// The most experts a token selects in any supported model.
constexpr int KEEL_MAX_SLOTS = 8;

void matvec_q8_0_experts_mid_prequant(float* mid, const keel_model* model, const keel_tensor* gate,
                                      const keel_tensor* up, const std::int8_t* xq, const float* xd,
                                      const std::int32_t* ids, const float* weights, float clamp, int count);
void matvec_q8_k_experts_mid_prequant(float* mid, const keel_model* model, const keel_tensor* gate,
                                      const keel_tensor* up, const block_q8_K* act, const std::int32_t* ids,
                                      const float* weights, int count, float clamp);
// Gate Q2_K, Q4_K, Q5_K, Q6_K or IQ2_XXS with up of the same type (Q5_K and
// Q6_K may be mixed).
void matvec_experts_mid_prequant(float* mid, const keel_model* model, const keel_tensor* gate, const keel_tensor* up,
                                 const block_q8_K* act, const std::int32_t* ids, const float* weights, int count,
                                 float clamp);

void matvec_q8_0_experts_accum_prequant(float* out, const keel_model* model, const keel_tensor* down,
                                        const std::int8_t* mq, const float* md, const std::int32_t* ids, int count);
void matvec_q8_k_experts_accum_prequant(float* out, const keel_model* model, const keel_tensor* down,
                                        const block_q8_K* act, const std::int32_t* ids, int count);
// Down Q2_K, Q4_K, Q5_K, Q6_K or IQ2_XXS.
void matvec_experts_down_accum_prequant(float* out, const keel_model* model, const keel_tensor* down,
                                        const block_q8_K* act, const std::int32_t* ids, int count);

// Bytes of one row of a tensor type that is `width` values long (0 for an unknown type).
std::uint64_t keel_row_bytes(std::uint32_t type, std::uint64_t width);
