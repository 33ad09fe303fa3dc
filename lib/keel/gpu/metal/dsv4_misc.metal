// GLSL compute kernels of this family; each is a section "#ifdef KEEL_KERNEL_<name>".

#ifdef KEEL_KERNEL_kernel_dsv4_directional_steering_project_f32
// Per row (threadgroup, folded over y past 65,535 rows): each of the
// record's n_threads threads sums x[i]·d[i] over i = t, t + n, ...; the
// partial sums are combined by halving steps (thread t < step adds slot
// t + step); then x[i] -= (scale·total)·d[i]. d is row `layer` of the
// directions. Binding 0 is the record, 1 x (in place), 2 the directions.
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    uint width, rows, layer, n_threads;
    float scale;
} args;
layout(std430, binding = 1) buffer X { float x[]; };
layout(std430, binding = 2) readonly buffer D { float directions[]; };
shared float partial[256];

void main() {
    const uint64_t row = keel_group_folded_y();
    const uint t = gl_LocalInvocationID.x;
    const uint n = args.n_threads;
    const bool live = row < uint64_t(args.rows) && t < n;
    const uint xs = uint(keel_pc.offset[1] / 4 + row * args.width);
    const uint ds = uint(keel_pc.offset[2] / 4 + uint64_t(args.layer) * args.width);
    precise float sum = 0.0f;
    if (live) {
        for (uint i = t; i < args.width; i += n) sum = sum + x[xs + i] * directions[ds + i];
    }
    partial[t] = sum;
    barrier();
    for (uint step = n / 2u; step > 0u; step >>= 1) {
        if (t < step) partial[t] = partial[t] + partial[t + step];
        barrier();
    }
    precise float coeff = args.scale * partial[0];
    if (!live) return;
    for (uint i = t; i < args.width; i += n) {
        precise float moved = x[xs + i] - coeff * directions[ds + i];
        x[xs + i] = moved;
    }
}
#endif

// A Q8_0 projection of one token fused with the four-stream
// hyper-connection expand: the rows by the Q8_0 matrix-vector traversal
// (dense.metal), stored, then for each row d and stream j dst[j][d] =
// y post[j] + C[0][j] res[0][d] + ... + C[3][j] res[3][d] through the HC
// expand's own steps, y = the row (+ the routed row in the shared-down
// form). Two rows per threadgroup.
#ifdef KEEL_KERNEL_kernel_dsv4_shared_down_hc_expand4_q8_0
#define KEEL_Q8_HC
#define KEEL_Q8_HC_ADD
#endif
#ifdef KEEL_KERNEL_kernel_dsv4_q8_hc_expand4_q8_0
#define KEEL_Q8_HC
#endif
#ifdef KEEL_Q8_HC
layout(constant_id = FC_MUL_MV) const int16_t nsg = int16_t(4);
layout(local_size_x = 32, local_size_y = 8) in;
layout(std430, binding = 0) readonly buffer Args { KEEL_ARGS_MUL_MV_FIELDS } args;
layout(std430, binding = 1) readonly buffer Hc {
    int64_t n_embd, n_hc, n_tokens;
    uint64_t nb_block0, nb_block1, nb_add0, nb_add1, nb_res0, nb_res1, nb_res2, nb_post0, nb_post1, nb_comb0, nb_comb1, nb_comb2, nb0, nb1, nb2;
    int has_add;
} hc;
layout(std430, binding = 2) readonly buffer Weights { uint wa[]; };
layout(std430, binding = 3) readonly buffer X { float x[]; };
layout(std430, binding = 4) buffer Block { float block_out[]; };
#ifdef KEEL_Q8_HC_ADD
layout(std430, binding = 5) readonly buffer Routed { float routed[]; };
layout(std430, binding = 6) readonly buffer Res { float res[]; };
layout(std430, binding = 7) readonly buffer Post { float post[]; };
layout(std430, binding = 8) readonly buffer Comb { float comb[]; };
layout(std430, binding = 9) buffer Dst { float dst[]; };
const uint res_binding = 6u;
#else
layout(std430, binding = 5) readonly buffer Res { float res[]; };
layout(std430, binding = 6) readonly buffer Post { float post[]; };
layout(std430, binding = 7) readonly buffer Comb { float comb[]; };
layout(std430, binding = 8) buffer Dst { float dst[]; };
const uint res_binding = 5u;
#endif
uint keel_weight_byte(uint bank, uint64_t at) { return (wa[uint(at >> 2)] >> (8u * uint(at & 3u))) & 0xffu; }
const uint w_binding[2] = uint[2](2u, 2u);
KEEL_DEQUANT_ROUTINES
KEEL_Q8_0_MV_ROUTINES(2u)

void main() {
    if (hc.n_hc != 4 || hc.n_tokens != 1) return;
    const uint first_row = gl_WorkGroupID.x * 2u;
    float sums[2];
    lane_sums(0u, keel_pc.offset[2], args.ne00, args.ne01, args.nb01, first_row, keel_pc.offset[3] / 4u, sums);
    reduce_rows(sums);
    if (gl_LocalInvocationIndex != 0u) return;
    const uint n = uint(hc.n_embd);
    for (uint r = 0u; r < 2u; ++r) {
        const uint d = first_row + r;
        if (d >= uint(args.ne01)) continue;
        block_out[keel_pc.offset[4] / 4u + d] = sums[r];
#ifdef KEEL_Q8_HC_ADD
        const float y = keel_hc_block_sum(sums[r], routed[keel_pc.offset[5] / 4u + d]);
#else
        const float y = sums[r];
#endif
        const uint rb = keel_pc.offset[res_binding] / 4u;
        const float r0 = res[rb + d], r1 = res[rb + n + d], r2 = res[rb + 2u * n + d], r3 = res[rb + 3u * n + d];
        const uint pb = keel_pc.offset[res_binding + 1u] / 4u, cb = keel_pc.offset[res_binding + 2u] / 4u;
        const uint ob = keel_pc.offset[res_binding + 3u] / 4u;
        for (uint j = 0u; j < 4u; ++j) {
            float v = keel_hc_expand_start(y, post[pb + j]);
            v = keel_hc_expand_step(v, comb[cb + j], r0);
            v = keel_hc_expand_step(v, comb[cb + 4u + j], r1);
            v = keel_hc_expand_step(v, comb[cb + 8u + j], r2);
            v = keel_hc_expand_step(v, comb[cb + 12u + j], r3);
            dst[ob + j * n + d] = v;
        }
    }
}
#endif

// The indexer's score of compressed row c for one token: the sum over heads,
// in head order, of max(q[h] · key[c], 0) · (w[h] · scale).
#ifdef KEEL_KERNEL_kernel_dsv4_indexer_score_one_direct
// Threadgroup c, 4 simdgroups: the 128-value key row staged once; heads in
// groups of four, one a simdgroup (32 lanes x one 4-wide dot, summed over
// the simdgroup); thread 0 adds the four terms in head order.
layout(local_size_x = 32, local_size_y = 4) in;
layout(std430, binding = 0) readonly buffer Args {
    uint n_comp, n_tokens, n_head, head_dim, pos0, ratio;
    uint64_t q_token_stride, q_head_stride, weights_token_stride, index_row_stride, score_token_stride;
    float scale;
} args;
layout(std430, binding = 1) readonly buffer Q { float q[]; };
layout(std430, binding = 2) readonly buffer W { float w[]; };
layout(std430, binding = 3) readonly buffer Keys { float keys[]; };
layout(std430, binding = 4) buffer Scores { float scores[]; };
KEEL_SIMD_ROUTINES(128)
shared vec4 key_row[32];
shared float terms[4];

void main() {
    const uint c = gl_WorkGroupID.x, lane = gl_LocalInvocationID.x, sg = gl_LocalInvocationID.y;
    if (c >= args.n_comp) return;
    const uint k0 = uint((keel_pc.offset[3] + uint64_t(c) * args.index_row_stride) / 4ul);
    if (sg == 0u) key_row[lane] = vec4(keys[k0 + 4u * lane], keys[k0 + 4u * lane + 1u], keys[k0 + 4u * lane + 2u], keys[k0 + 4u * lane + 3u]);
    barrier();
    precise float sum = 0.0f;
    for (uint h0 = 0u; h0 < 64u; h0 += 4u) {
        const uint h = h0 + sg;
        const uint q0 = uint((keel_pc.offset[1] + uint64_t(h) * args.q_head_stride) / 4ul) + 4u * lane;
        const vec4 kv = key_row[lane];
        precise float part = q[q0] * kv.x + q[q0 + 1u] * kv.y + q[q0 + 2u] * kv.z + q[q0 + 3u] * kv.w;
        const float dot_h = keel_simd_sum(part);
        precise float weight = w[keel_pc.offset[2] / 4u + h] * args.scale;
        precise float term = max(dot_h, 0.0f) * weight;
        if (lane == 0u) terms[sg] = term;
        barrier();
        if (gl_LocalInvocationIndex == 0u) {
            for (uint i = 0u; i < 4u; ++i) sum = sum + terms[i];
        }
        barrier();
    }
    if (gl_LocalInvocationIndex == 0u) scores[keel_pc.offset[4] / 4u + c] = sum;
}
#endif

#ifdef KEEL_KERNEL_kernel_dsv4_indexer_weighted_sum
// Thread per (row, token): the heads' per-head scores weighted and summed in
// head order.
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    int64_t ne00, ne01, ne02;
    uint64_t nb00, nb01, nb02;
    int64_t ne10, ne11;
    uint64_t nb10, nb11;
    int64_t ne0, ne1;
    uint64_t nb0, nb1;
    float scale;
} args;
layout(std430, binding = 1) readonly buffer HeadScores { float head_scores[]; };
layout(std430, binding = 2) readonly buffer W { float w[]; };
layout(std430, binding = 3) buffer Scores { float scores[]; };

void main() {
    const uint64_t g = keel_group_folded_y() * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    const uint64_t rows = uint64_t(args.ne00);
    if (rows == 0ul || g >= rows * uint64_t(args.ne01)) return;
    const uint64_t c = g % rows, t = g / rows;
    precise float sum = 0.0f;
    for (int64_t h = 0; h < args.ne02; ++h) {
        const float s = head_scores[uint((keel_pc.offset[1] + c * args.nb00 + t * args.nb01 + uint64_t(h) * args.nb02) / 4ul)];
        precise float weight = w[uint((keel_pc.offset[2] + uint64_t(h) * args.nb10 + t * args.nb11) / 4ul)] * args.scale;
        precise float term = max(s, 0.0f) * weight;
        sum = sum + term;
    }
    scores[uint((keel_pc.offset[3] + c * args.nb0 + t * args.nb1) / 4ul)] = sum;
}
#endif

// The indexer's dense mask: every value -inf, then 0 at each selected row
// index that lies in 0 .. n_comp - 1 (others, such as -1, are ignored).
#if defined(KEEL_KERNEL_kernel_dsv4_topk_mask) || defined(KEEL_KERNEL_kernel_dsv4_topk_mask_scatter)
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    int64_t ne00, ne01;  // k, tokens
    uint64_t nb00, nb01;
    int64_t ne0, ne1;  // n_comp, tokens
    uint64_t nb0, nb1;
} args;
layout(std430, binding = 1) readonly buffer Selected { int selected[]; };
layout(std430, binding = 2) buffer Mask { float mask[]; };
#endif

#ifdef KEEL_KERNEL_kernel_dsv4_topk_mask
void main() {
    const uint64_t g = keel_group_folded_y() * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    if (g >= uint64_t(args.ne0) * uint64_t(args.ne1)) return;
    const uint64_t c = g % uint64_t(args.ne0), t = g / uint64_t(args.ne0);
    mask[uint((keel_pc.offset[2] + c * args.nb0 + t * args.nb1) / 4ul)] = uintBitsToFloat(0xff800000u);
}
#endif

#ifdef KEEL_KERNEL_kernel_dsv4_topk_mask_scatter
void main() {
    const uint64_t g = keel_group_folded_y() * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    if (g >= uint64_t(args.ne00) * uint64_t(args.ne01)) return;
    const uint64_t j = g % uint64_t(args.ne00), t = g / uint64_t(args.ne00);
    const int row = selected[uint((keel_pc.offset[1] + j * args.nb00 + t * args.nb01) / 4ul)];
    if (row < 0 || int64_t(row) >= args.ne0) return;
    mask[uint((keel_pc.offset[2] + uint64_t(row) * args.nb0 + t * args.nb1) / 4ul)] = 0.0f;
}
#endif

// ---------------------------------------------------------------------------
// Router selection for one token of 256 experts, 6 used. Binding 0 is the
// record {has_bias, hash_mode, use_token_buffer, token, hash_rows}, 1 the
// probabilities, 2 the bias, 3 the token-to-expert table, 4 the token ids,
// 5 the selected ids, 6 the weights (the fused-weights kernel). Scores are
// p + bias (or p). The selection is a bitonic sort of the 256 indices by
// score, descending: for k = 2 .. 256, j = k/2 .. 1, the pair (t, t ^ j)
// exchanges only when the lower element of a descending block (t & k == 0)
// has the smaller score, or that of an ascending block the larger; the
// first six indices are the experts. Hash mode copies the table row of the
// token (clamped into the table) instead.
#ifdef KEEL_KERNEL_kernel_dsv4_router_finalize_one
#define KEEL_ROUTER_FINALIZE
#endif
#ifdef KEEL_KERNEL_kernel_dsv4_router_finalize_one_simd
#define KEEL_ROUTER_FINALIZE
#define KEEL_ROUTER_SIMD
#endif
#ifdef KEEL_KERNEL_kernel_dsv4_router_finalize_weights_one_simd
#define KEEL_ROUTER_FINALIZE
#define KEEL_ROUTER_SIMD
#define KEEL_ROUTER_SIMD_WEIGHTS
#endif
#ifdef KEEL_ROUTER_FINALIZE
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args { uint has_bias, hash_mode, use_token_buffer, token, hash_rows; } args;
layout(std430, binding = 1) readonly buffer Probs { float probs[]; };
layout(std430, binding = 2) readonly buffer Bias { float bias[]; };
layout(std430, binding = 3) readonly buffer Table { int table[]; };
layout(std430, binding = 4) readonly buffer Tokens { uint tokens[]; };
layout(std430, binding = 5) buffer Selected { int selected[]; };
#ifdef KEEL_ROUTER_SIMD_WEIGHTS
layout(std430, binding = 6) buffer Weights { float weights[]; };
#endif

float router_score(uint e) {
    const float p = probs[keel_pc.offset[1] / 4 + e];
    return args.has_bias != 0u ? p + bias[keel_pc.offset[2] / 4 + e] : p;
}
#endif

#ifdef KEEL_KERNEL_kernel_dsv4_router_finalize_one
shared float router_scores[256];
shared int router_index[256];

void main() {
    const uint tid = gl_LocalInvocationID.x;
    if (args.hash_mode != 0u) {
        if (tid != 0u) return;
        const uint token = args.use_token_buffer != 0u ? tokens[keel_pc.offset[4] / 4] : args.token;
        const uint row = min(token, args.hash_rows - 1u);
        for (uint i = 0u; i < 6u; ++i) selected[keel_pc.offset[5] / 4 + i] = table[keel_pc.offset[3] / 4 + row * 6u + i];
        return;
    }
    router_scores[tid] = router_score(tid);
    router_index[tid] = int(tid);
    barrier();
    for (uint k = 2u; k <= 256u; k <<= 1) {
        for (uint j = k >> 1; j > 0u; j >>= 1) {
            const uint partner = tid ^ j;
            if (partner > tid) {
                const float mine = router_scores[router_index[tid]];
                const float theirs = router_scores[router_index[partner]];
                if (((tid & k) == 0u && mine < theirs) || ((tid & k) != 0u && mine > theirs)) {
                    const int swap = router_index[tid];
                    router_index[tid] = router_index[partner];
                    router_index[partner] = swap;
                }
            }
            barrier();
        }
    }
    if (tid < 6u) selected[keel_pc.offset[5] / 4 + tid] = router_index[tid];
}
#endif

// The same network with each thread's (score, index) in registers: steps
// j < 32 exchange within the 32-lane group, the six steps j >= 32 through
// two threadgroup banks used in turn.
#ifdef KEEL_ROUTER_SIMD
KEEL_SIMD_ROUTINES(256)
shared float router_bank_scores[2][256];
shared float router_bank_index[2][256];
shared float router_reciprocal;

void main() {
    const uint tid = gl_LocalInvocationID.x;
    if (args.hash_mode != 0u) return;
    float score = router_score(tid);
    float index = float(tid);
    uint bank = 0u;
    for (uint k = 2u; k <= 256u; k <<= 1) {
        for (uint j = k >> 1; j > 0u; j >>= 1) {
            float other_score, other_index;
            if (j < 32u) {
                other_score = keel_simd_shuffle_xor(score, j);
                other_index = keel_simd_shuffle_xor(index, j);
            } else {
                router_bank_scores[bank][tid] = score;
                router_bank_index[bank][tid] = index;
                barrier();
                other_score = router_bank_scores[bank][tid ^ j];
                other_index = router_bank_index[bank][tid ^ j];
                bank ^= 1u;
            }
            const bool lower = (tid & j) == 0u;
            const bool descending = (tid & k) == 0u;
            const bool take = descending ? (lower ? score < other_score : score > other_score)
                                         : (lower ? score > other_score : score < other_score);
            if (take) {
                score = other_score;
                index = other_index;
            }
        }
    }
    if (tid < 6u) selected[keel_pc.offset[5] / 4 + tid] = int(index);
#ifdef KEEL_ROUTER_SIMD_WEIGHTS
    memoryBarrierBuffer();
    barrier();
    if (tid == 0u) {
        precise float sum = 0.0f;
        for (uint i = 0u; i < 6u; ++i) sum = sum + probs[keel_pc.offset[1] / 4 + uint(selected[keel_pc.offset[5] / 4 + i])];
        router_reciprocal = 1.5f / max(sum, 6.103515625e-5f);
    }
    barrier();
    if (tid < 6u) {
        const uint e = uint(selected[keel_pc.offset[5] / 4 + tid]);
        precise float w = probs[keel_pc.offset[1] / 4 + e] * router_reciprocal;
        weights[keel_pc.offset[6] / 4 + tid] = w;
    }
#endif
}
#endif

// One token's weights: each of 6 threads sums the six selected
// probabilities left to right, floors the sum at 2^-14 and writes
// p / sum * 1.5 (the division, then the scale). Bindings 0 probs, 1
// selected, 2 weights.
#ifdef KEEL_KERNEL_kernel_dsv4_router_weights_one
layout(local_size_x = 32) in;
layout(std430, binding = 0) readonly buffer Probs { float probs[]; };
layout(std430, binding = 1) readonly buffer Selected { int selected[]; };
layout(std430, binding = 2) buffer Weights { float weights[]; };

void main() {
    const uint tid = gl_LocalInvocationID.x;
    if (tid >= 6u) return;
    const uint p0 = keel_pc.offset[0] / 4, s0 = keel_pc.offset[1] / 4;
    precise float sum = 0.0f;
    for (uint i = 0u; i < 6u; ++i) sum = sum + probs[p0 + uint(selected[s0 + i])];
    sum = max(sum, 6.103515625e-5f);
    precise float q = probs[p0 + uint(selected[s0 + tid])] / sum;
    precise float w = q * 1.5f;
    weights[keel_pc.offset[2] / 4 + tid] = w;
}
#endif

// A batch's weights, one threadgroup per token row of 256 probabilities
// and 6 ids: the sum is the row-sum kernel's for a width of 6 (the 32-lane
// butterfly, then the per-group partials' butterfly), floored at 2^-14;
// each weight is p / sum, then times the scale, rounded apart. Bindings 0
// the scale, 1 probs, 2 selected, 3 weights.
#ifdef KEEL_KERNEL_kernel_dsv4_router_weights_batch
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Scale { float scale; };
layout(std430, binding = 1) readonly buffer Probs { float probs[]; };
layout(std430, binding = 2) readonly buffer Selected { int selected[]; };
layout(std430, binding = 3) buffer Weights { float weights[]; };
KEEL_SIMD_ROUTINES(64)
shared float router_partials[32];
shared float router_quotients[6];
shared float router_denominator;

void main() {
    const uint row = gl_WorkGroupID.x;
    const uint tid = gl_LocalInvocationID.x;
    if (tid < 32u) router_partials[tid] = 0.0f;
    float p = 0.0f;
    if (tid < 6u) {
        const int e = selected[keel_pc.offset[2] / 4 + row * 6u + tid];
        p = probs[keel_pc.offset[1] / 4 + row * 256u + uint(e)];
    }
    barrier();
    float sum = keel_simd_sum(p);
    if ((tid & 31u) == 0u) router_partials[tid / 32u] = sum;
    barrier();
    const float total = keel_simd_sum(router_partials[tid & 31u]);
    if (tid == 0u) router_denominator = max(total, 6.103515625e-5f);
    barrier();
    if (tid < 6u) router_quotients[tid] = p / router_denominator;
    barrier();
    if (tid < 6u) {
        precise float w = router_quotients[tid] * scale;
        weights[keel_pc.offset[3] / 4 + row * 6u + tid] = w;
    }
}
#endif

// Top-k of each row of scores for the router's generic shapes: a bitonic
// sort of the row's indices by score over the next power of two of the
// width (at most 1024; the padding scores -inf), with the finalize
// kernel's exchange rule, so that a 256-wide row gives its order. Binding
// 0 is {width, k, padded width}, 1 the scores (rows of width), 2 the ids
// (rows of k). One threadgroup per row.
#ifdef KEEL_KERNEL_kernel_dsv4_router_topk_rows
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args { uint width, k, padded; } args;
layout(std430, binding = 1) readonly buffer Scores { float scores[]; };
layout(std430, binding = 2) buffer Ids { int ids[]; };
shared float topk_scores[1024];
shared int topk_index[1024];

void main() {
    const uint row = gl_WorkGroupID.x;
    const uint tid = gl_LocalInvocationID.x;
    const uint first = keel_pc.offset[1] / 4 + row * args.width;
    for (uint i = tid; i < args.padded; i += 256u) {
        topk_scores[i] = i < args.width ? scores[first + i] : uintBitsToFloat(0xff800000u);
        topk_index[i] = int(i);
    }
    barrier();
    for (uint k = 2u; k <= args.padded; k <<= 1) {
        for (uint j = k >> 1; j > 0u; j >>= 1) {
            for (uint i = tid; i < args.padded; i += 256u) {
                const uint partner = i ^ j;
                if (partner <= i) continue;
                const float mine = topk_scores[topk_index[i]];
                const float theirs = topk_scores[topk_index[partner]];
                if (((i & k) == 0u && mine < theirs) || ((i & k) != 0u && mine > theirs)) {
                    const int swap = topk_index[i];
                    topk_index[i] = topk_index[partner];
                    topk_index[partner] = swap;
                }
            }
            barrier();
        }
    }
    for (uint i = tid; i < args.k; i += 256u) ids[keel_pc.offset[2] / 4 + row * args.k + i] = topk_index[i];
}
#endif
