// GLSL compute kernels of this family; each is a section "#ifdef KEEL_KERNEL_<name>".

// Checks up to six selected experts against a layer's gate, up and down
// address tables. Status words: 0 all valid and cached, 1 miss mask (a zero
// address in a table), 2 invalid mask (negative, not below the layer's
// expert count or not below 384), 3 selections tested, 4..9 the ids read
// (-1 beyond the count). Binding 0 is {expert count, selected count}.
#ifdef KEEL_KERNEL_kernel_stream_expert_cache_validate
layout(local_size_x = 1) in;
layout(std430, binding = 0) readonly buffer Args { uint n_total_expert; uint n_expert; } args;
layout(std430, binding = 1) readonly buffer Ids { int ids[]; };
layout(std430, binding = 2) readonly buffer Gate { uint64_t gate[]; };
layout(std430, binding = 3) readonly buffer Up { uint64_t up[]; };
layout(std430, binding = 4) readonly buffer Down { uint64_t down[]; };
layout(std430, binding = 5) buffer Status { uint status[]; };

void main() {
    const uint n = min(args.n_expert, 6u);
    const uint first_id = keel_pc.offset[1] / 4;
    const uint g = keel_pc.offset[2] / 8, u = keel_pc.offset[3] / 8, d = keel_pc.offset[4] / 8, s = keel_pc.offset[5] / 4;
    uint miss = 0u, invalid = 0u;
    status[s + 3] = n;
    for (uint i = 0u; i < 6u; ++i) {
        const int id = i < n ? ids[first_id + i] : -1;
        status[s + 4 + i] = uint(id);
        if (i >= n) continue;
        if (id < 0 || uint(id) >= args.n_total_expert || id >= 384) {
            invalid |= 1u << i;
        } else if (gate[g + uint(id)] == 0ul || up[u + uint(id)] == 0ul || down[d + uint(id)] == 0ul) {
            miss |= 1u << i;
        }
    }
    status[s + 0] = miss == 0u && invalid == 0u ? 1u : 0u;
    status[s + 1] = miss;
    status[s + 2] = invalid;
}
#endif

// ---------------------------------------------------------------------------
// Routed-expert matrix-vector kernels over one blob of experts (expert e at
// (e - tp_expert_base) * nb02). Each of nsg simdgroups owns nr0 rows from
// (x * nsg + simdgroup) * nr0; lane l takes the row's 32-value sub-blocks
// l, l + 32, ... (sub-block s is part s % (B / 32) of block s / (B / 32)),
// sums w * x over each in F32 and adds it to its partial; one butterfly
// per row gives the row, which lane 0 writes. An expert id below 0, at or
// past ne02, or outside this rank's range is absent: the rows forms write
// zero rows for it, the fused pair writes nothing, the sums skip it.
//   _f32: one layer z per (token, slot): rows of the slot's expert.
//   _pair_f32: gate and up rows of the slot's expert.
//   _pair_swiglu_f32: the pair, then mid = silu(g') u' w with the clamp.
//   _sum6_f32: one layer per token: the rows summed over its slots' experts.
#ifdef KEEL_KERNEL_kernel_mul_mv_id_q4_K_f32
#define KEEL_MV_ID_ROWS
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_id_q2_K_f32
#define KEEL_MV_ID_ROWS
#define KEEL_DEQUANT keel_dequant_q2_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 84u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_id_iq2_xxs_f32
#define KEEL_MV_ID_ROWS
#define KEEL_DEQUANT keel_dequant_iq2_xxs
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 66u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_id_q8_K_f32
#define KEEL_MV_ID_ROWS
#define KEEL_DEQUANT keel_dequant_q8_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 292u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_id_q8_0_f32
#define KEEL_MV_ID_ROWS
#define KEEL_DEQUANT keel_dequant_q8_0
#define KEEL_BLOCK_VALUES 32u
#define KEEL_BLOCK_BYTES 34u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_id_q4_K_pair_f32
#define KEEL_MV_ID_PAIR
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_id_q4_K_pair_swiglu_f32
#define KEEL_MV_ID_PAIR_SWIGLU
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_id_iq2_xxs_pair_f32
#define KEEL_MV_ID_PAIR
#define KEEL_DEQUANT keel_dequant_iq2_xxs
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 66u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_id_iq2_xxs_pair_swiglu_f32
#define KEEL_MV_ID_PAIR_SWIGLU
#define KEEL_DEQUANT keel_dequant_iq2_xxs
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 66u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_id_q4_K_sum6_f32
#define KEEL_MV_ID_SUM
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_id_q2_K_sum6_f32
#define KEEL_MV_ID_SUM
#define KEEL_DEQUANT keel_dequant_q2_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 84u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_id_iq2_xxs_sum6_f32
#define KEEL_MV_ID_SUM
#define KEEL_DEQUANT keel_dequant_iq2_xxs
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 66u
#endif

// The streaming address forms: expert e of a projection at the GPU address
// in slot e of its table (binding of the blob); a zero address (not
// resident) skips the slot: no rows in the pair and rows forms, nothing
// added in the sums.
#ifdef KEEL_KERNEL_kernel_mul_mv_addr_iq2_xxs_pair_swiglu_f32
#define KEEL_MV_ID_PAIR_SWIGLU
#define KEEL_MV_ID_ADDR
#define KEEL_DEQUANT keel_dequant_iq2_xxs
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 66u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_addr_q2_K_sum6_f32
#define KEEL_MV_ID_SUM
#define KEEL_MV_ID_ADDR
#define KEEL_DEQUANT keel_dequant_q2_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 84u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_addr_iq2_xxs_f32
#define KEEL_MV_ID_ROWS
#define KEEL_MV_ID_ADDR
#define KEEL_DEQUANT keel_dequant_iq2_xxs
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 66u
#endif
// The Q4 expert table forms (the argument record and the address table
// both hold one address per expert): the same address binding, with a
// table that covers every expert; in the sum an id at or past min(ne02, 384) ends the
// threadgroup with its rows unwritten (a negative id is skipped).
#ifdef KEEL_KERNEL_kernel_mul_mv_addr_q4_K_pair_swiglu_f32
#define KEEL_MV_Q4_TABLE_PAIR
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_table_q4_K_pair_swiglu_f32
#define KEEL_MV_Q4_TABLE_PAIR
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_addr_q4_K_sum6_f32
#define KEEL_MV_Q4_TABLE_SUM
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_table_q4_K_sum6_f32
#define KEEL_MV_Q4_TABLE_SUM
#endif
#ifdef KEEL_MV_Q4_TABLE_PAIR
#define KEEL_MV_ID_PAIR_SWIGLU
#define KEEL_MV_ID_ADDR
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_MV_Q4_TABLE_SUM
#define KEEL_MV_ID_SUM
#define KEEL_MV_ID_ADDR
#define KEEL_MV_ID_STOP_PAST_TABLE
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
// The group forms: one window of experts expert_base .. expert_base +
// expert_count - 1 (expert e at (e - expert_base) * nb02); other experts
// are skipped. The masked forms: the streaming address forms over six
// slots, a slot taking part when its bit of active_mask is set. Either
// record sits after the first record, the later bindings one further on;
// their sums add into the output when `accumulate` is set.
#ifdef KEEL_KERNEL_kernel_mul_mv_group_q4_K_pair_swiglu_f32
#define KEEL_MV_ID_PAIR_SWIGLU
#define KEEL_MV_ID_GROUP
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_group_q4_K_sum6_f32
#define KEEL_MV_ID_SUM
#define KEEL_MV_ID_GROUP
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_addr_iq2_xxs_pair_swiglu_masked_f32
#define KEEL_MV_ID_PAIR_SWIGLU
#define KEEL_MV_ID_ADDR
#define KEEL_MV_ID_MASKED
#define KEEL_DEQUANT keel_dequant_iq2_xxs
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 66u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_addr_q2_K_sum6_masked_f32
#define KEEL_MV_ID_SUM
#define KEEL_MV_ID_ADDR
#define KEEL_MV_ID_MASKED
#define KEEL_DEQUANT keel_dequant_q2_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 84u
#endif
// The window forms: 6, 8 or 24 windows of 64, 48 or 16 consecutive
// experts (expert e in window e / size at (e mod size) * nb02), or six slot
// buffers each starting with its slot's expert (no ids, every slot taken).
// Bindings 0 record, then (pairs) 1 activation, the gate windows and the up
// windows; the sums and rows 1.. the windows; then input, out (the pairs'
// gate out, up out and mid), ids (not the slot forms) and the pairs' weights.
#ifdef KEEL_KERNEL_kernel_mul_mv_group6_q4_K_sum6_f32
#define KEEL_MV_ID_SUM
#define KEEL_MV_ID_WINDOWS 6
#define KEEL_MV_ID_WINDOW_SIZE 64
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_group8_q4_K_sum6_f32
#define KEEL_MV_ID_SUM
#define KEEL_MV_ID_WINDOWS 8
#define KEEL_MV_ID_WINDOW_SIZE 48
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_slots6_q4_K_sum6_f32
#define KEEL_MV_ID_SUM
#define KEEL_MV_ID_WINDOWS 6
#define KEEL_MV_ID_SLOTS6
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_slots6_q2_K_sum6_f32
#define KEEL_MV_ID_SUM
#define KEEL_MV_ID_WINDOWS 6
#define KEEL_MV_ID_SLOTS6
#define KEEL_DEQUANT keel_dequant_q2_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 84u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_group24_q4_K_sum6_f32
#define KEEL_MV_ID_SUM
#define KEEL_MV_ID_WINDOWS 24
#define KEEL_MV_ID_WINDOW_SIZE 16
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_group24_q4_K_id_f32
#define KEEL_MV_ID_ROWS
#define KEEL_MV_ID_WINDOWS 24
#define KEEL_MV_ID_WINDOW_SIZE 16
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_group6_q4_K_pair_swiglu_f32
#define KEEL_MV_ID_PAIR_SWIGLU
#define KEEL_MV_ID_WINDOWS 6
#define KEEL_MV_ID_WINDOW_SIZE 64
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_group8_q4_K_pair_swiglu_f32
#define KEEL_MV_ID_PAIR_SWIGLU
#define KEEL_MV_ID_WINDOWS 8
#define KEEL_MV_ID_WINDOW_SIZE 48
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_slots6_q4_K_pair_swiglu_f32
#define KEEL_MV_ID_PAIR_SWIGLU
#define KEEL_MV_ID_WINDOWS 6
#define KEEL_MV_ID_SLOTS6
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_slots6_iq2_xxs_pair_swiglu_f32
#define KEEL_MV_ID_PAIR_SWIGLU
#define KEEL_MV_ID_WINDOWS 6
#define KEEL_MV_ID_SLOTS6
#define KEEL_DEQUANT keel_dequant_iq2_xxs
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 66u
#endif
#if defined(KEEL_MV_ID_GROUP) || defined(KEEL_MV_ID_MASKED)
#define KEEL_EXTRA 1
#else
#define KEEL_EXTRA 0
#endif
#if defined(KEEL_MV_ID_ROWS) || defined(KEEL_MV_ID_PAIR) || defined(KEEL_MV_ID_PAIR_SWIGLU) || defined(KEEL_MV_ID_SUM)
#define KEEL_MV_ID
#endif

#ifdef KEEL_MV_ID
layout(constant_id = FC_MUL_MV) const int16_t nsg = int16_t(2);
layout(local_size_x = 32, local_size_y = 4) in;
#define KEEL_ARGS_MUL_MV_ID_FIELDS \
    int nei0, nei1; \
    uint64_t nbi1; \
    int ne00, ne01, ne02; \
    uint64_t nb00, nb01, nb02; \
    int ne10, ne11, ne12, ne13; \
    uint64_t nb10, nb11, nb12; \
    int ne0, ne1; \
    uint64_t nb1; \
    int nr0, tp_rank, tp_world, tp_addend, tp_expert_base;
layout(std430, binding = 0) readonly buffer Args { KEEL_ARGS_MUL_MV_ID_FIELDS } args;
#ifdef KEEL_MV_ID_PAIR_SWIGLU
layout(std430, binding = 1) readonly buffer Act {
    uint width, rows;
    uint64_t gate_row_stride, up_row_stride, mid_row_stride, weight_stride;
    uint write_clamped;
    float clamp_value;
} act;
#endif
#ifdef KEEL_MV_ID_WINDOWS
// Weight buffer b at binding KEEL_WINDOW_FIRST + b: the windows (or slot
// buffers) in order, a pair's gate windows first and then its up windows.
#ifdef KEEL_MV_ID_PAIR_SWIGLU
#define KEEL_WINDOW_FIRST 2
#define KEEL_WINDOW_BUFFERS (2 * KEEL_MV_ID_WINDOWS)
#else
#define KEEL_WINDOW_FIRST 1
#define KEEL_WINDOW_BUFFERS KEEL_MV_ID_WINDOWS
#endif
#define KEEL_AFTER_WINDOWS (KEEL_WINDOW_FIRST + KEEL_WINDOW_BUFFERS)
layout(std430, binding = KEEL_WINDOW_FIRST + 0) readonly buffer W0 { uint w0[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 1) readonly buffer W1 { uint w1[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 2) readonly buffer W2 { uint w2[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 3) readonly buffer W3 { uint w3[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 4) readonly buffer W4 { uint w4[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 5) readonly buffer W5 { uint w5[]; };
#if KEEL_WINDOW_BUFFERS > 6
layout(std430, binding = KEEL_WINDOW_FIRST + 6) readonly buffer W6 { uint w6[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 7) readonly buffer W7 { uint w7[]; };
#endif
#if KEEL_WINDOW_BUFFERS > 8
layout(std430, binding = KEEL_WINDOW_FIRST + 8) readonly buffer W8 { uint w8[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 9) readonly buffer W9 { uint w9[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 10) readonly buffer W10 { uint w10[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 11) readonly buffer W11 { uint w11[]; };
#endif
#if KEEL_WINDOW_BUFFERS > 12
layout(std430, binding = KEEL_WINDOW_FIRST + 12) readonly buffer W12 { uint w12[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 13) readonly buffer W13 { uint w13[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 14) readonly buffer W14 { uint w14[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 15) readonly buffer W15 { uint w15[]; };
#endif
#if KEEL_WINDOW_BUFFERS > 16
layout(std430, binding = KEEL_WINDOW_FIRST + 16) readonly buffer W16 { uint w16[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 17) readonly buffer W17 { uint w17[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 18) readonly buffer W18 { uint w18[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 19) readonly buffer W19 { uint w19[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 20) readonly buffer W20 { uint w20[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 21) readonly buffer W21 { uint w21[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 22) readonly buffer W22 { uint w22[]; };
layout(std430, binding = KEEL_WINDOW_FIRST + 23) readonly buffer W23 { uint w23[]; };
#endif
uint keel_window_word(uint b, uint at) {
    switch (b) {
    case 0u: return w0[at];
    case 1u: return w1[at];
    case 2u: return w2[at];
    case 3u: return w3[at];
    case 4u: return w4[at];
    case 5u: return w5[at];
#if KEEL_WINDOW_BUFFERS > 6
    case 6u: return w6[at];
    case 7u: return w7[at];
#endif
#if KEEL_WINDOW_BUFFERS > 8
    case 8u: return w8[at];
    case 9u: return w9[at];
    case 10u: return w10[at];
    case 11u: return w11[at];
#endif
#if KEEL_WINDOW_BUFFERS > 12
    case 12u: return w12[at];
    case 13u: return w13[at];
    case 14u: return w14[at];
    case 15u: return w15[at];
#endif
#if KEEL_WINDOW_BUFFERS > 16
    case 16u: return w16[at];
    case 17u: return w17[at];
    case 18u: return w18[at];
    case 19u: return w19[at];
    case 20u: return w20[at];
    case 21u: return w21[at];
    case 22u: return w22[at];
    case 23u: return w23[at];
#endif
    }
    return 0u;
}
uint keel_weight_byte(uint bank, uint64_t at) { return (keel_window_word(bank, uint(at >> 2)) >> (8u * uint(at & 3u))) & 0xffu; }
layout(std430, binding = KEEL_AFTER_WINDOWS) readonly buffer X { float x[]; };
layout(std430, binding = KEEL_AFTER_WINDOWS + 1) buffer OutA { float out_a[]; };
const uint x_binding = KEEL_AFTER_WINDOWS;
#ifdef KEEL_MV_ID_PAIR_SWIGLU
layout(std430, binding = KEEL_AFTER_WINDOWS + 2) buffer OutB { float out_b[]; };
layout(std430, binding = KEEL_AFTER_WINDOWS + 3) buffer Mid { float mid[]; };
const uint out_binding[2] = uint[2](KEEL_AFTER_WINDOWS + 1u, KEEL_AFTER_WINDOWS + 2u), mid_binding = KEEL_AFTER_WINDOWS + 3u;
#ifdef KEEL_MV_ID_SLOTS6
layout(std430, binding = KEEL_AFTER_WINDOWS + 4) readonly buffer Weights { float route_weights[]; };
const uint weights_binding = KEEL_AFTER_WINDOWS + 4u;
#else
layout(std430, binding = KEEL_AFTER_WINDOWS + 4) readonly buffer Ids { int ids[]; };
layout(std430, binding = KEEL_AFTER_WINDOWS + 5) readonly buffer Weights { float route_weights[]; };
const uint ids_binding = KEEL_AFTER_WINDOWS + 4u, weights_binding = KEEL_AFTER_WINDOWS + 5u;
#endif
#else
const uint out_binding[2] = uint[2](KEEL_AFTER_WINDOWS + 1u, KEEL_AFTER_WINDOWS + 1u);
#ifndef KEEL_MV_ID_SLOTS6
layout(std430, binding = KEEL_AFTER_WINDOWS + 2) readonly buffer Ids { int ids[]; };
const uint ids_binding = KEEL_AFTER_WINDOWS + 2u;
#endif
#endif
#elif defined(KEEL_MV_ID_ROWS) || defined(KEEL_MV_ID_SUM)
#ifdef KEEL_MV_ID_ADDR
layout(std430, binding = 1 + KEEL_EXTRA) readonly buffer TableA { uint64_t table_a[]; };
#else
layout(std430, binding = 1 + KEEL_EXTRA) readonly buffer WeightsA { uint wa[]; };
uint keel_weight_byte(uint bank, uint64_t at) { return (wa[uint(at >> 2)] >> (8u * uint(at & 3u))) & 0xffu; }
#endif
layout(std430, binding = 2 + KEEL_EXTRA) readonly buffer X { float x[]; };
layout(std430, binding = 3 + KEEL_EXTRA) buffer OutA { float out_a[]; };
layout(std430, binding = 4 + KEEL_EXTRA) readonly buffer Ids { int ids[]; };
#if defined(KEEL_MV_ID_SUM) && !defined(KEEL_MV_ID_ADDR) && !defined(KEEL_MV_ID_GROUP)
#define KEEL_MV_ID_ADD_IN
layout(std430, binding = 5) readonly buffer AddIn { float add_in[]; };
#endif
const uint extra_binding = 1u;
const uint w_binding[2] = uint[2](1u + KEEL_EXTRA, 1u + KEEL_EXTRA);
const uint x_binding = 2u + KEEL_EXTRA, out_binding[2] = uint[2](3u + KEEL_EXTRA, 3u + KEEL_EXTRA), ids_binding = 4u + KEEL_EXTRA;
#endif
#ifdef KEEL_MV_ID_PAIR
layout(std430, binding = 1) readonly buffer WeightsA { uint wa[]; };
layout(std430, binding = 2) readonly buffer WeightsB { uint wb[]; };
layout(std430, binding = 3) readonly buffer X { float x[]; };
layout(std430, binding = 4) buffer OutA { float out_a[]; };
layout(std430, binding = 5) buffer OutB { float out_b[]; };
layout(std430, binding = 6) readonly buffer Ids { int ids[]; };
const uint w_binding[2] = uint[2](1u, 2u);
const uint x_binding = 3u, out_binding[2] = uint[2](4u, 5u), ids_binding = 6u;
#endif
#if defined(KEEL_MV_ID_PAIR_SWIGLU) && !defined(KEEL_MV_ID_WINDOWS)
#ifdef KEEL_MV_ID_ADDR
layout(std430, binding = 2 + KEEL_EXTRA) readonly buffer TableA { uint64_t table_a[]; };
layout(std430, binding = 3 + KEEL_EXTRA) readonly buffer TableB { uint64_t table_b[]; };
#else
layout(std430, binding = 2 + KEEL_EXTRA) readonly buffer WeightsA { uint wa[]; };
layout(std430, binding = 3 + KEEL_EXTRA) readonly buffer WeightsB { uint wb[]; };
#endif
layout(std430, binding = 4 + KEEL_EXTRA) readonly buffer X { float x[]; };
layout(std430, binding = 5 + KEEL_EXTRA) buffer OutA { float out_a[]; };
layout(std430, binding = 6 + KEEL_EXTRA) buffer OutB { float out_b[]; };
layout(std430, binding = 7 + KEEL_EXTRA) buffer Mid { float mid[]; };
layout(std430, binding = 8 + KEEL_EXTRA) readonly buffer Ids { int ids[]; };
layout(std430, binding = 9 + KEEL_EXTRA) readonly buffer Weights { float route_weights[]; };
const uint extra_binding = 2u;
const uint w_binding[2] = uint[2](2u + KEEL_EXTRA, 3u + KEEL_EXTRA);
const uint x_binding = 4u + KEEL_EXTRA, out_binding[2] = uint[2](5u + KEEL_EXTRA, 6u + KEEL_EXTRA), ids_binding = 8u + KEEL_EXTRA;
const uint mid_binding = 7u + KEEL_EXTRA, weights_binding = 9u + KEEL_EXTRA;
#endif
#ifdef KEEL_MV_ID_GROUP
layout(std430, binding = extra_binding) readonly buffer Group { uint expert_base, expert_count, accumulate, pad0; } extra;
#endif
#ifdef KEEL_MV_ID_MASKED
layout(std430, binding = extra_binding) readonly buffer Split { uint active_mask, accumulate; } extra;
#endif
#ifdef KEEL_MV_ID_ADDR
#extension GL_EXT_buffer_reference : require
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer KeelWords { uint w[]; };
uint64_t expert_address[2] = uint64_t[2](0ul, 0ul);
uint keel_weight_byte(uint bank, uint64_t at) { return (KeelWords(expert_address[bank]).w[uint(at >> 2)] >> (8u * uint(at & 3u))) & 0xffu; }
// The table entry of expert `id` for `bank` (0: not resident).
uint64_t table_entry(uint bank, int id) {
#if defined(KEEL_MV_ID_PAIR_SWIGLU)
    return bank == 0u ? table_a[keel_pc.offset[w_binding[0]] / 8u + uint(id)] : table_b[keel_pc.offset[w_binding[1]] / 8u + uint(id)];
#else
    return table_a[keel_pc.offset[w_binding[0]] / 8u + uint(id)];
#endif
}
#elif !defined(KEEL_MV_ID_WINDOWS) && (defined(KEEL_MV_ID_PAIR) || defined(KEEL_MV_ID_PAIR_SWIGLU))
uint keel_weight_byte(uint bank, uint64_t at) {
    const uint word = bank == 0u ? wa[uint(at >> 2)] : wb[uint(at >> 2)];
    return (word >> (8u * uint(at & 3u))) & 0xffu;
}
#endif
KEEL_DEQUANT_ROUTINES
KEEL_PART_DOT_ROUTINES(x, KEEL_DEQUANT, KEEL_BLOCK_VALUES, KEEL_BLOCK_BYTES)
KEEL_SIMD_ROUTINES(128)

// Whether expert `id` is this rank's.
bool owned(int id) {
    if (id < 0 || id >= args.ne02) return false;
    if (args.tp_world <= 1) return true;
    const int per = args.ne02 / args.tp_world;
    const int lo = args.tp_rank * per;
    const int hi = args.tp_rank == args.tp_world - 1 ? args.ne02 : lo + per;
    return id >= lo && id < hi;
}

// This lane's partial of `row` of the expert at byte `expert` of `bank`.
float lane_row(uint bank, uint64_t expert, uint row, uint x_first) {
    const uint per_block = KEEL_BLOCK_VALUES / 32u;
    precise float acc = 0.0f;
    for (uint s = gl_LocalInvocationID.x; s < uint(args.ne00) / 32u; s += 32u) {
        const uint64_t block = expert + uint64_t(row) * args.nb01 + uint64_t(s / per_block) * KEEL_BLOCK_BYTES;
        const uint part = (s % per_block) * 32u;
        acc = acc + keel_part_dot(bank, block, part, x_first + s * 32u);
    }
    return acc;
}

#ifdef KEEL_MV_ID_ADDR
// Points the bank at expert `id`; false when it is not resident. Rows are
// then read from its start.
bool select_expert(uint bank, int id) {
    expert_address[bank] = table_entry(bank, id);
    return expert_address[bank] != 0ul;
}
uint64_t expert_start(uint bank, int id) { return 0ul; }
#elif defined(KEEL_MV_ID_SLOTS6)
bool select_expert(uint bank, int id) { return true; }
uint64_t expert_start(uint bank, int id) { return keel_pc.offset[KEEL_WINDOW_FIRST + bank]; }
#elif defined(KEEL_MV_ID_WINDOWS)
bool select_expert(uint bank, int id) { return uint(id) / KEEL_MV_ID_WINDOW_SIZE < KEEL_MV_ID_WINDOWS; }
uint64_t expert_start(uint bank, int id) {
    return keel_pc.offset[KEEL_WINDOW_FIRST + bank] + uint64_t(uint(id) % KEEL_MV_ID_WINDOW_SIZE) * args.nb02;
}
#elif defined(KEEL_MV_ID_GROUP)
bool select_expert(uint bank, int id) { return uint(id) >= extra.expert_base && uint(id) - extra.expert_base < extra.expert_count; }
uint64_t expert_start(uint bank, int id) { return keel_pc.offset[w_binding[bank]] + uint64_t(uint(id) - extra.expert_base) * args.nb02; }
#else
bool select_expert(uint bank, int id) { return true; }
uint64_t expert_start(uint bank, int id) { return keel_pc.offset[w_binding[bank]] + uint64_t(id - args.tp_expert_base) * args.nb02; }
#endif
// The weight bank of projection `bank` (a pair's 0 gate, 1 up; else 0)
// for a slot's expert: in the window forms its window or slot buffer among
// the projection's, else the projection.
uint weight_bank(uint bank, int id, uint slot) {
#if defined(KEEL_MV_ID_SLOTS6)
    return bank * 6u + slot;
#elif defined(KEEL_MV_ID_WINDOWS)
    return bank * KEEL_MV_ID_WINDOWS + uint(id) / KEEL_MV_ID_WINDOW_SIZE;
#else
    return bank;
#endif
}
// Whether the slot's expert is this rank's (a slot buffer always is).
bool expert_taken(int id) {
#ifdef KEEL_MV_ID_SLOTS6
    return true;
#else
    return owned(id);
#endif
}
// Whether `slot` takes part (the masked forms' active mask).
bool slot_taken(uint slot) {
#ifdef KEEL_MV_ID_MASKED
    return ((extra.active_mask >> slot) & 1u) != 0u;
#else
    return true;
#endif
}

void main() {
    if (KEEL_BLOCK_BYTES == 66u) keel_iq2_load_grid();  // IQ2_XXS
    const uint sg = gl_LocalInvocationID.y;
    const bool working = sg < uint(nsg);
    const uint first_row = (gl_WorkGroupID.x * uint(nsg) + sg) * uint(args.nr0);
#ifdef KEEL_MV_ID_SUM
    const uint token = gl_WorkGroupID.y;
    float acc[4] = float[4](0.0f, 0.0f, 0.0f, 0.0f);
    for (uint slot = 0u; slot < uint(args.nei0); ++slot) {
#ifdef KEEL_MV_ID_SLOTS6
        const int id = 0;  // the slot's buffer holds its expert
#else
        const int id = ids[uint((keel_pc.offset[ids_binding] + uint64_t(token) * args.nbi1) / 4u) + slot];
#endif
#ifdef KEEL_MV_ID_STOP_PAST_TABLE
        if (id >= min(args.ne02, 384)) return;  // the whole group: id is the same for every lane
#endif
        if (!slot_taken(slot) || !expert_taken(id) || !working) continue;
        const uint bank = weight_bank(0u, id, slot);
        if (!select_expert(bank, id)) continue;
        const uint x_first = uint((keel_pc.offset[x_binding] + uint64_t(token) * args.nb12 + uint64_t(slot) * args.nb11) / 4u);
        for (uint r = 0u; r < uint(args.nr0); ++r) {
            if (first_row + r >= uint(args.ne01)) break;
            precise float s = acc[r] + lane_row(bank, expert_start(bank, id), first_row + r, x_first);
            acc[r] = s;
        }
    }
    for (uint r = 0u; r < uint(args.nr0); ++r) acc[r] = keel_simd_sum(acc[r]);
    if (!working || gl_LocalInvocationID.x != 0u) return;
    const uint out_first = uint((keel_pc.offset[out_binding[0]] + uint64_t(token) * args.nb1) / 4u);
    for (uint r = 0u; r < uint(args.nr0); ++r) {
        const uint row = first_row + r;
        if (row >= uint(args.ne0) || row >= uint(args.ne01)) continue;
        precise float y = acc[r];
#ifdef KEEL_MV_ID_ADD_IN
        if (args.tp_addend != 0) y = y + add_in[keel_pc.offset[5] / 4u + row];
#endif
#if defined(KEEL_MV_ID_GROUP) || defined(KEEL_MV_ID_MASKED)
        if (extra.accumulate != 0u) y = out_a[out_first + row] + y;
#endif
        out_a[out_first + row] = y;
    }
#else
    const uint token = gl_WorkGroupID.z / uint(args.nei0);
    const uint slot = gl_WorkGroupID.z % uint(args.nei0);
#ifdef KEEL_MV_ID_SLOTS6
    const int id = 0;  // the slot's buffers hold its expert
#else
    const int id = ids[uint((keel_pc.offset[ids_binding] + uint64_t(token) * args.nbi1) / 4u) + slot];
#endif
    bool present = slot_taken(slot) && expert_taken(id);
#if defined(KEEL_MV_ID_ROWS)
    present = present && select_expert(weight_bank(0u, id, slot), id);
#else
    present = present && select_expert(weight_bank(0u, id, slot), id) && select_expert(weight_bank(1u, id, slot), id);
#endif
#if defined(KEEL_MV_ID_PAIR_SWIGLU) || defined(KEEL_MV_ID_ADDR)
    if (!present) return;  // the whole group
#endif
    const uint x_first = uint((keel_pc.offset[x_binding] + uint64_t(slot % uint(args.ne11)) * args.nb11 + uint64_t(token) * args.nb12) / 4u);
#if defined(KEEL_MV_ID_ROWS)
    const uint banks = 1u;
#else
    const uint banks = 2u;
#endif
    float rows_out[2][4];
    for (uint bank = 0u; bank < banks; ++bank) {
        for (uint r = 0u; r < uint(args.nr0); ++r) {
            float part = 0.0f;
            const uint b = weight_bank(bank, id, slot);
            if (present && working && first_row + r < uint(args.ne01)) part = lane_row(b, expert_start(b, id), first_row + r, x_first);
            rows_out[bank][r] = keel_simd_sum(part);
        }
    }
    if (!working || gl_LocalInvocationID.x != 0u) return;
    const uint index = slot * uint(args.ne0) + token * uint(args.ne1) * uint(args.ne0);
    for (uint r = 0u; r < uint(args.nr0); ++r) {
        const uint row = first_row + r;
        if (row >= uint(args.ne0) || row >= uint(args.ne01)) continue;
        out_a[keel_pc.offset[out_binding[0]] / 4u + index + row] = rows_out[0][r];
#if !defined(KEEL_MV_ID_ROWS)
        out_b[keel_pc.offset[out_binding[1]] / 4u + index + row] = rows_out[1][r];
#endif
#ifdef KEEL_MV_ID_PAIR_SWIGLU
        const uint p = token * uint(args.nei0) + slot;
        float g = rows_out[0][r];
        float u = rows_out[1][r];
        const float c = act.clamp_value;
        if (c > 1e-6f) {
            g = min(g, c);
            u = clamp(u, -c, c);
        }
        const float w = route_weights[uint((keel_pc.offset[weights_binding] + uint64_t(p) * act.weight_stride) / 4u)];
        precise float silu = g / (1.0f + exp(-g));
        precise float y = (silu * u) * w;
        mid[uint((keel_pc.offset[mid_binding] + uint64_t(p) * act.mid_row_stride) / 4u) + row] = y;
#endif
    }
#endif
}
#endif

// Copies the experts of up to six slots into one buffer: slot s (grid y)
// with expert e = ids[s] >= 0 in group g = e / group_size < 6 takes
// expert_bytes of expert e - g * group_size of window g to dst + s *
// expert_bytes, 16 bytes a thread; other slots copy nothing.
#ifdef KEEL_KERNEL_kernel_q4_gather_slots6
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args { uint64_t expert_bytes; uint group_size; uint n_slots; } args;
layout(std430, binding = 1) readonly buffer W0 { uvec4 w0[]; };
layout(std430, binding = 2) readonly buffer W1 { uvec4 w1[]; };
layout(std430, binding = 3) readonly buffer W2 { uvec4 w2[]; };
layout(std430, binding = 4) readonly buffer W3 { uvec4 w3[]; };
layout(std430, binding = 5) readonly buffer W4 { uvec4 w4[]; };
layout(std430, binding = 6) readonly buffer W5 { uvec4 w5[]; };
layout(std430, binding = 7) readonly buffer Ids { int ids[]; };
layout(std430, binding = 8) buffer Dst { uvec4 dst[]; };

uvec4 window_chunk(uint g, uint64_t byte) {
    const uint at = uint((keel_pc.offset[1 + g] + byte) / 16ul);
    switch (g) {
    case 0u: return w0[at];
    case 1u: return w1[at];
    case 2u: return w2[at];
    case 3u: return w3[at];
    case 4u: return w4[at];
    default: return w5[at];
    }
}

void main() {
    const uint slot = gl_WorkGroupID.y;
    const uint64_t chunk = uint64_t(gl_WorkGroupID.x) * 256ul + gl_LocalInvocationID.x;
    if (slot >= args.n_slots || chunk * 16ul >= args.expert_bytes) return;
    const int id = ids[keel_pc.offset[7] / 4u + slot];
    if (id < 0) return;
    const uint g = uint(id) / args.group_size;
    if (g >= 6u) return;
    const uint64_t expert = uint64_t(uint(id) - g * args.group_size);
    dst[uint((keel_pc.offset[8] + uint64_t(slot) * args.expert_bytes) / 16ul + chunk)] = window_chunk(g, expert * args.expert_bytes + chunk * 16ul);
}
#endif

// The routing activation of (token, slot) row p = the threadgroup:
// mid = silu(g') u' w with g' = min(g, c), u' = clamp(u, -c, c) when c >
// 1e-6 (F32, or F16 in the _f16 kernel); with write_clamped the clamped g'
// and u' go back into gate and up.
#ifdef KEEL_KERNEL_kernel_dsv4_moe_swiglu_weight
#define KEEL_MOE_SWIGLU
#endif
#ifdef KEEL_KERNEL_kernel_dsv4_moe_swiglu_weight_f16
#define KEEL_MOE_SWIGLU
#define KEEL_MOE_SWIGLU_F16
#endif
#ifdef KEEL_MOE_SWIGLU
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Act {
    uint width, rows;
    uint64_t gate_row_stride, up_row_stride, mid_row_stride, weight_stride;
    uint write_clamped;
    float clamp_value;
} act;
layout(std430, binding = 1) buffer Gate { float gate[]; };
layout(std430, binding = 2) buffer Up { float up[]; };
#ifdef KEEL_MOE_SWIGLU_F16
layout(std430, binding = 3) buffer Mid { uint16_t mid[]; };
#else
layout(std430, binding = 3) buffer Mid { float mid[]; };
#endif
layout(std430, binding = 4) readonly buffer Weights { float route_weights[]; };

void main() {
    const uint p = gl_WorkGroupID.x;
    if (p >= act.rows) return;
    const uint g0 = uint((keel_pc.offset[1] + uint64_t(p) * act.gate_row_stride) / 4u);
    const uint u0 = uint((keel_pc.offset[2] + uint64_t(p) * act.up_row_stride) / 4u);
    const float w = route_weights[uint((keel_pc.offset[4] + uint64_t(p) * act.weight_stride) / 4u)];
    for (uint i = gl_LocalInvocationID.x; i < act.width; i += gl_WorkGroupSize.x) {
        float g = gate[g0 + i];
        float u = up[u0 + i];
        const float c = act.clamp_value;
        if (c > 1e-6f) {
            g = min(g, c);
            u = clamp(u, -c, c);
            if (act.write_clamped != 0u) {
                gate[g0 + i] = g;
                up[u0 + i] = u;
            }
        }
        precise float silu = g / (1.0f + exp(-g));
        precise float y = (silu * u) * w;
#ifdef KEEL_MOE_SWIGLU_F16
        mid[uint((keel_pc.offset[3] + uint64_t(p) * act.mid_row_stride) / 2u) + i] = keel_f32_to_f16(y);
#else
        mid[uint((keel_pc.offset[3] + uint64_t(p) * act.mid_row_stride) / 4u) + i] = y;
#endif
    }
}
#endif

// Expert sums: out[token][col] = ((s0 + s1) + s2) + ... over 6 or 8 slot rows.
#ifdef KEEL_KERNEL_kernel_dsv4_moe_sum6_f32
#define KEEL_MOE_SUM 6u
#endif
#ifdef KEEL_KERNEL_kernel_dsv4_moe_sum8_f32
#define KEEL_MOE_SUM 8u
#endif
#ifdef KEEL_MOE_SUM
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args { uint width, tokens; uint64_t src_token_stride, dst_token_stride; } args;
layout(std430, binding = 1) readonly buffer Src { float src[]; };
layout(std430, binding = 2) buffer Dst { float dst[]; };

void main() {
    const uint t = gl_WorkGroupID.x;
    if (t >= args.tokens) return;
    const uint s0 = uint((keel_pc.offset[1] + uint64_t(t) * args.src_token_stride) / 4u);
    const uint d0 = uint((keel_pc.offset[2] + uint64_t(t) * args.dst_token_stride) / 4u);
    for (uint c = gl_LocalInvocationID.x; c < args.width; c += gl_WorkGroupSize.x) {
        precise float s = src[s0 + c];
        for (uint e = 1u; e < KEEL_MOE_SUM; ++e) s = s + src[s0 + e * args.width + c];
        dst[d0 + c] = s;
    }
}
#endif

// ---------------------------------------------------------------------------
// Expert-grouped products. The routing map (kernel_mul_mm_id_map0_ne20_<n>,
// one threadgroup): expert e's list holds token * n + slot for every
// (token, slot) that selected e, in token order, and counts[e] its length;
// ids below 0 or at or past ne02 are in no list.
#ifdef KEEL_KERNEL_kernel_mul_mm_id_map0_ne20_1
#define KEEL_MM_ID_MAP 1u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_map0_ne20_2
#define KEEL_MM_ID_MAP 2u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_map0_ne20_4
#define KEEL_MM_ID_MAP 4u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_map0_ne20_5
#define KEEL_MM_ID_MAP 5u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_map0_ne20_6
#define KEEL_MM_ID_MAP 6u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_map0_ne20_8
#define KEEL_MM_ID_MAP 8u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_map0_ne20_10
#define KEEL_MM_ID_MAP 10u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_map0_ne20_16
#define KEEL_MM_ID_MAP 16u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_map0_ne20_22
#define KEEL_MM_ID_MAP 22u
#endif
#ifdef KEEL_MM_ID_MAP
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    int ne02, ne10, ne11;
    uint64_t nb11, nb12;
    int ne21, ne20;
    uint64_t nb21;
} args;
layout(std430, binding = 1) readonly buffer Ids { int ids[]; };
layout(std430, binding = 2) buffer Counts { uint counts[]; };
layout(std430, binding = 3) buffer Lists { int lists[]; };

void main() {
    const uint n = KEEL_MM_ID_MAP;
    for (uint e = gl_LocalInvocationID.x; e < uint(args.ne02); e += gl_WorkGroupSize.x) {
        uint count = 0u;
        const uint list = keel_pc.offset[3] / 4u + e * uint(args.ne21);
        for (uint t = 0u; t < uint(args.ne21); ++t) {
            const uint first = uint((keel_pc.offset[1] + uint64_t(t) * args.nb21) / 4u);
            int slot = -1;
            for (uint s = 0u; s < n; ++s) slot += ids[first + s] == int(e) ? int(s) + 1 : 0;
            if (slot >= 0) lists[list + count++] = int(t * n) + slot;
        }
        counts[keel_pc.offset[2] / 4u + e] = count;
    }
}
#endif

// Tiles over the map: threadgroup (x, y, z) multiplies expert z's weight
// rows 64y.. by the right-hand-side rows of entries 32x.. of its list
// (token = entry / ne20, slot = entry % ne20, row at nb12 token + nb11
// (slot % ne11)) into dst[token][slot][feature], through the dense tiles'
// routine (half-staged weights and rows, F32 sums). The _f16 kernels read
// F16 rows; the addr kernels find expert z at the address in slot z of a
// table (0: nothing written); the fused pair stages gate and up tiles
// against one row tile and writes mid = half(silu(g') u' w).
#ifdef KEEL_KERNEL_kernel_mul_mm_id_q8_0_f32
#define KEEL_MM_ID
#define KEEL_RHS_F32
#define KEEL_DEQUANT keel_dequant_q8_0
#define KEEL_BLOCK_VALUES 32u
#define KEEL_BLOCK_BYTES 34u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_q8_0_f16
#define KEEL_MM_ID
#define KEEL_RHS_F16
#define KEEL_DEQUANT keel_dequant_q8_0
#define KEEL_BLOCK_VALUES 32u
#define KEEL_BLOCK_BYTES 34u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_q2_K_f32
#define KEEL_MM_ID
#define KEEL_RHS_F32
#define KEEL_DEQUANT keel_dequant_q2_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 84u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_q2_K_f16
#define KEEL_MM_ID
#define KEEL_RHS_F16
#define KEEL_DEQUANT keel_dequant_q2_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 84u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_q4_K_f32
#define KEEL_MM_ID
#define KEEL_RHS_F32
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_q4_K_f16
#define KEEL_MM_ID
#define KEEL_RHS_F16
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_iq2_xxs_f32
#define KEEL_MM_ID
#define KEEL_RHS_F32
#define KEEL_DEQUANT keel_dequant_iq2_xxs
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 66u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_iq2_xxs_f16
#define KEEL_MM_ID
#define KEEL_RHS_F16
#define KEEL_DEQUANT keel_dequant_iq2_xxs
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 66u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_addr_q2_K_f32
#define KEEL_MM_ID
#define KEEL_MM_ID_ADDR
#define KEEL_RHS_F32
#define KEEL_DEQUANT keel_dequant_q2_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 84u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_addr_q2_K_f16
#define KEEL_MM_ID
#define KEEL_MM_ID_ADDR
#define KEEL_RHS_F16
#define KEEL_DEQUANT keel_dequant_q2_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 84u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_addr_q4_K_f32
#define KEEL_MM_ID
#define KEEL_MM_ID_ADDR
#define KEEL_RHS_F32
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_addr_q4_K_f16
#define KEEL_MM_ID
#define KEEL_MM_ID_ADDR
#define KEEL_RHS_F16
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_q4_K_pair_swiglu_f16
#define KEEL_MM_ID
#define KEEL_MM_ID_PAIR
#define KEEL_RHS_F32
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_iq2_xxs_pair_swiglu_f16
#define KEEL_MM_ID
#define KEEL_MM_ID_PAIR
#define KEEL_RHS_F32
#define KEEL_DEQUANT keel_dequant_iq2_xxs
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 66u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_q5_K_f32
#define KEEL_MM_ID
#define KEEL_RHS_F32
#define KEEL_DEQUANT keel_dequant_q5_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 176u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_q5_K_f16
#define KEEL_MM_ID
#define KEEL_RHS_F16
#define KEEL_DEQUANT keel_dequant_q5_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 176u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_q6_K_f32
#define KEEL_MM_ID
#define KEEL_RHS_F32
#define KEEL_DEQUANT keel_dequant_q6_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 210u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_id_q6_K_f16
#define KEEL_MM_ID
#define KEEL_RHS_F16
#define KEEL_DEQUANT keel_dequant_q6_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 210u
#endif
#ifdef KEEL_MM_ID
layout(local_size_x = 128) in;
layout(std430, binding = 0) readonly buffer Args {
    int ne00, ne02;
    uint64_t nb01, nb02, nb03;
    int ne11;
    uint64_t nb10, nb11, nb12, nb13;
    int ne20, ne21, ne0, ne1;
    int16_t r2, r3;
    int tp_rank, tp_world, tp_expert_base;
} args;
#ifdef KEEL_MM_ID_PAIR
layout(std430, binding = 1) readonly buffer Act {
    uint width, rows;
    uint64_t gate_row_stride, up_row_stride, mid_row_stride, weight_stride;
    uint write_clamped;
    float clamp_value;
} act;
layout(std430, binding = 2) readonly buffer WeightsA { uint wa[]; };
layout(std430, binding = 3) readonly buffer WeightsB { uint wb[]; };
layout(std430, binding = 4) readonly buffer Rhs { float rhs[]; };
layout(std430, binding = 5) readonly buffer Counts { uint counts[]; };
layout(std430, binding = 6) readonly buffer Lists { int lists[]; };
layout(std430, binding = 7) buffer Mid { uint16_t mid[]; };
layout(std430, binding = 8) readonly buffer Weights { float route_weights[]; };
const uint banks = 2u, w_binding[2] = uint[2](2u, 3u), rhs_binding = 4u, counts_binding = 5u, lists_binding = 6u;
uint keel_weight_byte(uint bank, uint64_t at) {
    const uint word = bank == 0u ? wa[uint(at >> 2)] : wb[uint(at >> 2)];
    return (word >> (8u * uint(at & 3u))) & 0xffu;
}
#else
#ifdef KEEL_MM_ID_ADDR
#extension GL_EXT_buffer_reference : require
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer KeelWords { uint w[]; };
layout(std430, binding = 1) readonly buffer Table { uint64_t table[]; };
uint64_t expert_address = 0ul;
uint keel_weight_byte(uint bank, uint64_t at) { return (KeelWords(expert_address).w[uint(at >> 2)] >> (8u * uint(at & 3u))) & 0xffu; }
#else
layout(std430, binding = 1) readonly buffer WeightsA { uint wa[]; };
uint keel_weight_byte(uint bank, uint64_t at) { return (wa[uint(at >> 2)] >> (8u * uint(at & 3u))) & 0xffu; }
#endif
#ifdef KEEL_RHS_F16
layout(std430, binding = 2) readonly buffer Rhs { uint16_t rhs[]; };
#else
layout(std430, binding = 2) readonly buffer Rhs { float rhs[]; };
#endif
layout(std430, binding = 3) readonly buffer Counts { uint counts[]; };
layout(std430, binding = 4) readonly buffer Lists { int lists[]; };
layout(std430, binding = 5) buffer Dst { float dst[]; };
const uint banks = 1u, w_binding[2] = uint[2](1u, 1u), rhs_binding = 2u, counts_binding = 3u, lists_binding = 4u;
#endif
KEEL_DEQUANT_ROUTINES
KEEL_TILE_ROUTINES

bool owned(uint e) {
    if (args.tp_world <= 1) return true;
    const uint per = uint(args.ne02 / args.tp_world);
    const uint lo = uint(args.tp_rank) * per;
    const uint hi = args.tp_rank == args.tp_world - 1 ? uint(args.ne02) : lo + per;
    return e >= lo && e < hi;
}

float rhs_value(uint64_t byte) {
#ifdef KEEL_RHS_F16
    return keel_f16_to_f32(uint(rhs[uint(byte / 2u)]));
#else
    return rhs[uint(byte / 4u)];
#endif
}

void main() {
    if (KEEL_BLOCK_BYTES == 66u) keel_iq2_load_grid();  // IQ2_XXS
    const uint thread = gl_LocalInvocationID.x;
    const uint e = gl_WorkGroupID.z;
    const uint count = counts[keel_pc.offset[counts_binding] / 4u + e];
    const uint j0 = gl_WorkGroupID.x * 32u;
    const uint r0 = gl_WorkGroupID.y * 64u;
    if (j0 >= count) return;
    const uint list = keel_pc.offset[lists_binding] / 4u + e * uint(args.ne21);
    const uint ne0 = uint(args.ne0), ne00 = uint(args.ne00);
#ifdef KEEL_MM_ID_ADDR
    expert_address = table[keel_pc.offset[1] / 8u + e];
    if (expert_address == 0ul) return;
    const uint64_t expert[2] = uint64_t[2](0ul, 0ul);
    const bool mine = true;
#else
    const uint64_t expert[2] = uint64_t[2](keel_pc.offset[w_binding[0]] + uint64_t(int(e) - args.tp_expert_base) * args.nb02,
                                           keel_pc.offset[w_binding[1]] + uint64_t(int(e) - args.tp_expert_base) * args.nb02);
#ifdef KEEL_MM_ID_PAIR
    const bool mine = true;
#else
    const bool mine = owned(e);
#endif
#endif
    float acc[2][16];
    for (uint b = 0u; b < 2u; ++b) {
        for (uint j = 0u; j < 16u; ++j) acc[b][j] = 0.0f;
    }
    for (uint k0 = 0u; mine && k0 < ne00; k0 += 32u) {
        for (uint bank = 0u; bank < banks; ++bank) {
            for (uint i = thread; i < 64u * 32u; i += 128u) {
                const uint o = r0 + i / 32u;
                const uint k = k0 + i % 32u;
                float v = 0.0f;
                if (o < ne0) {
                    v = KEEL_DEQUANT(bank, expert[bank] + uint64_t(o) * args.nb01 + uint64_t(k / KEEL_BLOCK_VALUES) * KEEL_BLOCK_BYTES,
                                     k % KEEL_BLOCK_VALUES);
                }
                keel_tile_w[bank * 2048u + i] = keel_tile_half(v);
            }
        }
        for (uint i = thread; i < 32u * 32u; i += 128u) {
            const uint j = j0 + i / 32u;
            float v = 0.0f;
            if (j < count) {
                const uint entry = uint(lists[list + j]);
                const uint token = entry / uint(args.ne20), slot = entry % uint(args.ne20);
                const uint64_t row = keel_pc.offset[rhs_binding] + args.nb12 * token + args.nb11 * (slot % uint(args.ne11));
                v = rhs_value(row + args.nb10 * (k0 + i % 32u));
            }
            keel_tile_x[i] = keel_tile_half(v);
        }
        barrier();
        for (uint bank = 0u; bank < banks; ++bank) keel_tile_step(thread, bank, min(32u, count - j0), acc[bank]);
        barrier();
    }
    const uint o = r0 + thread % 64u;
    if (o >= ne0) return;
    for (uint jj = 0u; jj < 16u; ++jj) {
        const uint j = j0 + (thread / 64u) * 16u + jj;
        if (j >= count) continue;
        const uint entry = uint(lists[list + j]);
        const uint token = entry / uint(args.ne20), slot = entry % uint(args.ne20);
#ifdef KEEL_MM_ID_PAIR
        float g = acc[0][jj];
        float u = acc[1][jj];
        const float c = act.clamp_value;
        if (c > 1e-6f) {
            g = min(g, c);
            u = clamp(u, -c, c);
        }
        const float w = route_weights[uint((keel_pc.offset[8] + uint64_t(token * uint(args.ne20) + slot) * act.weight_stride) / 4u)];
        precise float silu = g / (1.0f + exp(-g));
        precise float y = (silu * u) * w;
        const uint64_t at = keel_pc.offset[7] + uint64_t(token * uint(args.ne1) + slot) * act.mid_row_stride;
        mid[uint(at / 2u) + o] = keel_f32_to_f16(y);
#else
        dst[keel_pc.offset[5] / 4u + o + slot * ne0 + token * uint(args.ne1) * ne0] = acc[0][jj];
#endif
    }
}
#endif

// ---------------------------------------------------------------------------
// GLM's router, one threadgroup per token: p_e = sigmoid(logit_e) (written
// to probs), the selection score p_e + bias_e sorted descending over 256
// slots (equal scores: the lower expert first), then the first k experts
// with weights p / max(Σ p, 6.103515625e-5) · scale over the unbiased p.
#ifdef KEEL_KERNEL_kernel_glm_router_select_one
#undef KEEL_SORT_TIES_LOWER_INDEX
#define KEEL_SORT_TIES_LOWER_INDEX true
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args { uint n_expert, n_expert_used; float expert_weight_scale; uint pad0; } args;
layout(std430, binding = 1) readonly buffer Logits { float logits[]; };
layout(std430, binding = 2) readonly buffer Bias { float bias[]; };
layout(std430, binding = 3) buffer Selected { int selected[]; };
layout(std430, binding = 4) buffer Weights { float weights[]; };
layout(std430, binding = 5) buffer Probs { float probs[]; };
KEEL_BITONIC_ROUTINES(256)
shared float prob[256];
shared float denominator;

float keel_sigmoid(float x) {
    if (x >= 0.0f) return 1.0f / (1.0f + exp(-x));
    const float e = exp(x);
    return e / (1.0f + e);
}

void main() {
    const uint token = gl_WorkGroupID.x;
    const uint e = gl_LocalInvocationID.x, n = args.n_expert;
    const uint k = min(args.n_expert_used, n);
    if (e < n) {
        const float p = keel_sigmoid(logits[uint(keel_pc.offset[1] / 4 + token * n + e)]);
        probs[uint(keel_pc.offset[5] / 4 + token * n + e)] = p;
        prob[e] = p;
        precise float score = p + bias[keel_pc.offset[2] / 4 + e];
        keel_sort_val[e] = score;
    }
    keel_sort_idx[e] = int(e);
    barrier();
    keel_bitonic_sort_desc(e, 256u, n);
    if (e == 0u) {
        precise float sum = 0.0f;
        for (uint i = 0u; i < k; ++i) sum = sum + prob[keel_sort_idx[i]];
        denominator = max(sum, 6.103515625e-5f);
    }
    barrier();
    if (e < k) {
        const int id = keel_sort_idx[e];
        precise float w = prob[id] / denominator * args.expert_weight_scale;
        selected[uint(keel_pc.offset[3] / 4 + token * args.n_expert_used + e)] = id;
        weights[uint(keel_pc.offset[4] / 4 + token * args.n_expert_used + e)] = w;
    }
}
#endif

// ---------------------------------------------------------------------------
// GLM's routed experts over one blob of experts each (expert e at e · expert
// bytes), or, in the _addr kernels, at the GPU addresses of the layer's
// tables (an address of 0: the expert is absent; the _masked pair kernels
// compute only the slots whose bit is set and leave the others): the pair
// kernels give mid[token][slot][r] = silu(g) · u · w with
// g, u the gate and up rows r of the slot's expert times x (no clamp), zero
// rows for an id outside 0..n_total_expert - 1; the down kernels give
// out[token][o] = Σ over valid slots of down row o · mid[token][slot]. Two
// simdgroups of 32 lanes each own half of the threadgroup's rows (the _row
// pair kernels: one simdgroup, one row); lane l takes the row's 32-value
// sub-blocks l, l + 32, ... and one butterfly per row sums the lanes. The
// _mapped pair kernels take gate and up as two views of the mapped model,
// each bound at its own offset, as the blob kernels do. Grids: pair
// (mid_dim / rows, slots, tokens), down (ceil(out_dim / rows), tokens).
#ifdef KEEL_KERNEL_kernel_glm_q2_K_pair_swiglu_f32
#define KEEL_GLM_PAIR
#define KEEL_GLM_ROWS 8u
#define KEEL_GLM_DEQUANT keel_dequant_q2_K
#define KEEL_GLM_BLOCK_BYTES 84u
#endif
#ifdef KEEL_KERNEL_kernel_glm_q4_K_pair_swiglu2_f32
#define KEEL_GLM_PAIR
#define KEEL_GLM_ROWS 2u
#define KEEL_GLM_DEQUANT keel_dequant_q4_K
#define KEEL_GLM_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_glm_q4_K_pair_swiglu4_f32
#define KEEL_GLM_PAIR
#define KEEL_GLM_ROWS 8u
#define KEEL_GLM_DEQUANT keel_dequant_q4_K
#define KEEL_GLM_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_glm_q5_K_pair_swiglu_f32
#define KEEL_GLM_PAIR
#define KEEL_GLM_ROWS 8u
#define KEEL_GLM_DEQUANT keel_dequant_q5_K
#define KEEL_GLM_BLOCK_BYTES 176u
#endif
#ifdef KEEL_KERNEL_kernel_glm_q4_K_pair_swiglu_f32
#define KEEL_GLM_PAIR
#define KEEL_GLM_ROWS 4u
#define KEEL_GLM_DEQUANT keel_dequant_q4_K
#define KEEL_GLM_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_glm_q4_K_pair_swiglu2_mapped_f32
#define KEEL_GLM_PAIR
#define KEEL_GLM_ROWS 2u
#define KEEL_GLM_DEQUANT keel_dequant_q4_K
#define KEEL_GLM_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_glm_q4_K_pair_swiglu2_mapped_row_f32
#define KEEL_GLM_PAIR
#define KEEL_GLM_ROWS 1u
#define KEEL_GLM_SIMDGROUPS 1
#define KEEL_GLM_DEQUANT keel_dequant_q4_K
#define KEEL_GLM_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_glm_q5_K_pair_swiglu_mapped_f32
#define KEEL_GLM_PAIR
#define KEEL_GLM_ROWS 8u
#define KEEL_GLM_DEQUANT keel_dequant_q5_K
#define KEEL_GLM_BLOCK_BYTES 176u
#endif
#ifdef KEEL_KERNEL_kernel_glm_q5_K_pair_swiglu_mapped_row_f32
#define KEEL_GLM_PAIR
#define KEEL_GLM_ROWS 1u
#define KEEL_GLM_SIMDGROUPS 1
#define KEEL_GLM_DEQUANT keel_dequant_q5_K
#define KEEL_GLM_BLOCK_BYTES 176u
#endif
#ifdef KEEL_KERNEL_kernel_glm_q2_K_down_f32
#define KEEL_GLM_DOWN
#define KEEL_GLM_ROWS 8u
#define KEEL_GLM_DEQUANT keel_dequant_q2_K
#define KEEL_GLM_BLOCK_BYTES 84u
#endif
#ifdef KEEL_KERNEL_kernel_glm_q4_K_down_simd_f32
#define KEEL_GLM_DOWN
#define KEEL_GLM_ROWS 4u
#define KEEL_GLM_DEQUANT keel_dequant_q4_K
#define KEEL_GLM_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_glm_q5_K_down_f32
#define KEEL_GLM_DOWN
#define KEEL_GLM_ROWS 4u
#define KEEL_GLM_DEQUANT keel_dequant_q5_K
#define KEEL_GLM_BLOCK_BYTES 176u
#endif
#ifdef KEEL_KERNEL_kernel_glm_q6_K_down_f32
#define KEEL_GLM_DOWN
#define KEEL_GLM_ROWS 4u
#define KEEL_GLM_DEQUANT keel_dequant_q6_K
#define KEEL_GLM_BLOCK_BYTES 210u
#endif

#ifdef KEEL_KERNEL_kernel_glm_q2_K_addr_pair_swiglu2_f32
#define KEEL_GLM_PAIR
#define KEEL_GLM_ADDR
#define KEEL_GLM_ROWS 2u
#define KEEL_GLM_DEQUANT keel_dequant_q2_K
#define KEEL_GLM_BLOCK_BYTES 84u
#endif
#ifdef KEEL_KERNEL_kernel_glm_q2_K_addr_pair_swiglu2_f32_masked
#define KEEL_GLM_PAIR
#define KEEL_GLM_ADDR
#define KEEL_GLM_MASKED
#define KEEL_GLM_ROWS 2u
#define KEEL_GLM_DEQUANT keel_dequant_q2_K
#define KEEL_GLM_BLOCK_BYTES 84u
#endif
#ifdef KEEL_KERNEL_kernel_glm_q4_K_addr_pair_swiglu_f32
#define KEEL_GLM_PAIR
#define KEEL_GLM_ADDR
#define KEEL_GLM_ROWS 4u
#define KEEL_GLM_DEQUANT keel_dequant_q4_K
#define KEEL_GLM_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_glm_q4_K_addr_pair_swiglu_f32_masked
#define KEEL_GLM_PAIR
#define KEEL_GLM_ADDR
#define KEEL_GLM_MASKED
#define KEEL_GLM_ROWS 4u
#define KEEL_GLM_DEQUANT keel_dequant_q4_K
#define KEEL_GLM_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_glm_q2_K_addr_down_f32
#define KEEL_GLM_DOWN
#define KEEL_GLM_ADDR
#define KEEL_GLM_ROWS 8u
#define KEEL_GLM_DEQUANT keel_dequant_q2_K
#define KEEL_GLM_BLOCK_BYTES 84u
#endif
#ifdef KEEL_KERNEL_kernel_glm_q4_K_addr_down_simd_f32
#define KEEL_GLM_DOWN
#define KEEL_GLM_ADDR
#define KEEL_GLM_ROWS 4u
#define KEEL_GLM_DEQUANT keel_dequant_q4_K
#define KEEL_GLM_BLOCK_BYTES 144u
#endif

#if defined(KEEL_GLM_PAIR) || defined(KEEL_GLM_DOWN)
#ifndef KEEL_GLM_SIMDGROUPS
#define KEEL_GLM_SIMDGROUPS 2
#endif
layout(local_size_x = 32, local_size_y = KEEL_GLM_SIMDGROUPS) in;
layout(std430, binding = 0) readonly buffer Args {
    uint in_dim, mid_dim, out_dim, n_total_expert, n_expert_used, n_tokens, mid_token_stride, down_type;
    int tp_rank, tp_world, tp_expert_base;
    uint64_t gate_expert_bytes, gate_row_bytes, up_expert_bytes, up_row_bytes, down_expert_bytes, down_row_bytes;
} args;
#ifdef KEEL_GLM_MASKED
// Bit s set: slot s is computed here; the other slots are left as they are.
layout(std430, binding = 1) readonly buffer Mask { uint active_mask; } mask;
#define KEEL_GLM_SHIFT 1
#else
#define KEEL_GLM_SHIFT 0
#endif
#ifdef KEEL_GLM_ADDR
// Experts at the GPU addresses of the layer's tables (slot = expert id; 0:
// not resident, the slot then absent).
#extension GL_EXT_buffer_reference : require
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer KeelGlmWords { uint w[]; };
uint64_t expert_address[2] = uint64_t[2](0ul, 0ul);
uint keel_weight_byte(uint bank, uint64_t at) { return (KeelGlmWords(expert_address[bank]).w[uint(at >> 2)] >> (8u * uint(at & 3u))) & 0xffu; }
#endif
#ifdef KEEL_GLM_PAIR
#ifdef KEEL_GLM_ADDR
layout(std430, binding = 1 + KEEL_GLM_SHIFT) readonly buffer GateTable { uint64_t gate_table[]; };
layout(std430, binding = 2 + KEEL_GLM_SHIFT) readonly buffer UpTable { uint64_t up_table[]; };
#else
layout(std430, binding = 1) readonly buffer Gate { uint gate_words[]; };
layout(std430, binding = 2) readonly buffer Up { uint up_words[]; };
uint keel_weight_byte(uint bank, uint64_t at) {
    const uint word = bank == 0u ? gate_words[uint(at >> 2)] : up_words[uint(at >> 2)];
    return (word >> (8u * uint(at & 3u))) & 0xffu;
}
#endif
layout(std430, binding = 3 + KEEL_GLM_SHIFT) readonly buffer X { float vec_in[]; };
layout(std430, binding = 4 + KEEL_GLM_SHIFT) readonly buffer Ids { int ids[]; };
layout(std430, binding = 5 + KEEL_GLM_SHIFT) readonly buffer RouteWeights { float route_weights[]; };
layout(std430, binding = 6 + KEEL_GLM_SHIFT) buffer Mid { float mid[]; };
const uint w_binding = 1u + KEEL_GLM_SHIFT, x_binding = 3u + KEEL_GLM_SHIFT, ids_binding = 4u + KEEL_GLM_SHIFT;
const uint weights_binding = 5u + KEEL_GLM_SHIFT, mid_binding = 6u + KEEL_GLM_SHIFT;
#else
#ifdef KEEL_GLM_ADDR
layout(std430, binding = 1) readonly buffer DownTable { uint64_t down_table[]; };
#else
layout(std430, binding = 1) readonly buffer Down { uint down_words[]; };
uint keel_weight_byte(uint bank, uint64_t at) { return (down_words[uint(at >> 2)] >> (8u * uint(at & 3u))) & 0xffu; }
#endif
layout(std430, binding = 2) readonly buffer Ids { int ids[]; };
layout(std430, binding = 3) readonly buffer X { float vec_in[]; };
layout(std430, binding = 4) buffer Out { float out_rows[]; };
const uint ids_binding = 2u;
#endif
KEEL_DEQUANT_ROUTINES
KEEL_PART_DOT_ROUTINES(vec_in, KEEL_GLM_DEQUANT, 256u, KEEL_GLM_BLOCK_BYTES)
KEEL_SIMD_ROUTINES(64)

// This lane's partial of the row at byte `row_at` of `bank` (width values)
// times vec_in from float `first`.
float lane_row(uint bank, uint64_t row_at, uint width, uint first) {
    const uint per_block = 8u;
    precise float acc = 0.0f;
    for (uint s = gl_LocalInvocationID.x; s < width / 32u; s += 32u) {
        const uint64_t block = row_at + uint64_t(s / per_block) * KEEL_GLM_BLOCK_BYTES;
        const uint part = (s % per_block) * 32u;
        acc = acc + keel_part_dot(bank, block, part, first + s * 32u);
    }
    return acc;
}

// The expert of (token, slot), or -1 when it is absent.
int slot_expert(uint token, uint slot) {
    const int id = ids[keel_pc.offset[ids_binding] / 4 + token * args.n_expert_used + slot];
    return id >= 0 && uint(id) < args.n_total_expert ? id : -1;
}

// Where expert `id`'s matrix of `bank` starts: its table address (0 when
// not resident: the caller treats the slot as absent) with the address
// kernels, else its place in the bound blob.
uint64_t expert_start(uint bank, uint binding, int id, uint64_t expert_bytes) {
#ifdef KEEL_GLM_ADDR
#ifdef KEEL_GLM_PAIR
    const uint64_t address = bank == 0u ? gate_table[keel_pc.offset[binding] / 8 + uint(id)] : up_table[keel_pc.offset[binding + 1u] / 8 + uint(id)];
#else
    const uint64_t address = down_table[keel_pc.offset[binding] / 8 + uint(id)];
#endif
    expert_address[bank] = address;
    return address == 0ul ? ~0ul : 0ul;
#else
    return keel_pc.offset[binding + bank] + uint64_t(id) * expert_bytes;
#endif
}

void main() {
    const uint lane = gl_LocalInvocationID.x, first_row = gl_WorkGroupID.x * KEEL_GLM_ROWS + gl_LocalInvocationID.y * (KEEL_GLM_ROWS / uint(KEEL_GLM_SIMDGROUPS));
#ifdef KEEL_GLM_PAIR
    const uint slot = gl_WorkGroupID.y, token = gl_WorkGroupID.z;
#ifdef KEEL_GLM_MASKED
    if (((mask.active_mask >> slot) & 1u) == 0u) return;
#endif
    int id = slot_expert(token, slot);
    const uint x_first = keel_pc.offset[x_binding] / 4 + token * args.in_dim;
    uint64_t gate_at = 0ul, up_at = 0ul;
    if (id >= 0) {
        gate_at = expert_start(0u, w_binding, id, args.gate_expert_bytes);
        up_at = expert_start(1u, w_binding, id, args.up_expert_bytes);
        if (gate_at == ~0ul || up_at == ~0ul) id = -1;
    }
    for (uint j = 0u; j < KEEL_GLM_ROWS / uint(KEEL_GLM_SIMDGROUPS); ++j) {
        const uint row = first_row + j;
        const bool live = id >= 0 && row < args.mid_dim;
        float g = live ? lane_row(0u, gate_at + uint64_t(row) * args.gate_row_bytes, args.in_dim, x_first) : 0.0f;
        float u = live ? lane_row(1u, up_at + uint64_t(row) * args.up_row_bytes, args.in_dim, x_first) : 0.0f;
        g = keel_simd_sum(g);
        u = keel_simd_sum(u);
        if (lane != 0u || row >= args.mid_dim) continue;
        const float w = route_weights[keel_pc.offset[weights_binding] / 4 + token * args.n_expert_used + slot];
        precise float m = id >= 0 ? g / (1.0f + exp(-g)) * u * w : 0.0f;
        mid[uint(keel_pc.offset[mid_binding] / 4 + uint64_t(token) * args.mid_token_stride + uint64_t(slot) * args.mid_dim + row)] = m;
    }
#else
    const uint token = gl_WorkGroupID.y;
    for (uint j = 0u; j < KEEL_GLM_ROWS / uint(KEEL_GLM_SIMDGROUPS); ++j) {
        const uint row = first_row + j;
        precise float acc = 0.0f;
        for (uint slot = 0u; slot < args.n_expert_used; ++slot) {
            const int id = slot_expert(token, slot);
            if (id < 0 || row >= args.out_dim) continue;
            const uint64_t start = expert_start(0u, 1u, id, args.down_expert_bytes);
            if (start == ~0ul) continue;
            const uint mid_first = uint(keel_pc.offset[3] / 4 + uint64_t(token) * args.mid_token_stride + uint64_t(slot) * args.mid_dim);
            acc = acc + lane_row(0u, start + uint64_t(row) * args.down_row_bytes, args.mid_dim, mid_first);
        }
        const float total = keel_simd_sum(acc);
        if (lane == 0u && row < args.out_dim) out_rows[keel_pc.offset[4] / 4 + token * args.out_dim + row] = total;
    }
#endif
}
#endif
