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
uint keel_weight_word(uint bank, uint64_t word) { return wa[uint(word)]; }
uint keel_weight_byte(uint bank, uint64_t at) { return (keel_weight_word(bank, at >> 2) >> (8u * uint(at & 3u))) & 0xffu; }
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

// The indexer's scores for a batch of tokens over 128-wide rows: row c is
// visible to token t when c < min((pos0 + t + 1) / ratio, n_comp) and
// scores -inf otherwise. Threadgroup (x, y), 4 simdgroups, covers rows
// 32x .. 32x + 31 for tokens 8y .. 8y + 7: a tile past every row its last
// token sees only writes -inf; otherwise the 32 key rows are staged once
// (zero past n_comp) and, head by head, the 8 query rows; thread (lane, sg)
// takes row 32x + lane for tokens sg and sg + 4, each dot over the staged
// values in F32, and adds max(dot, 0) · (w[t][h] · scale) in head order.
// The default kernel stages Q and K as F16 (rounded to nearest even), the
// _f32 one as F32.
#ifdef KEEL_KERNEL_kernel_dsv4_indexer_scores_tiled
#define KEEL_INDEXER_TILED
#define KEEL_INDEXER_STAGED f16vec4
#define KEEL_INDEXER_STAGE(v) f16vec4(uint16BitsToFloat16(keel_f32_to_f16(v.x)), uint16BitsToFloat16(keel_f32_to_f16(v.y)), \
                                      uint16BitsToFloat16(keel_f32_to_f16(v.z)), uint16BitsToFloat16(keel_f32_to_f16(v.w)))
#endif
#ifdef KEEL_KERNEL_kernel_dsv4_indexer_scores_tiled_f32
#define KEEL_INDEXER_TILED
#define KEEL_INDEXER_STAGED vec4
#define KEEL_INDEXER_STAGE(v) (v)
#endif
#ifdef KEEL_INDEXER_TILED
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
shared KEEL_INDEXER_STAGED key_tile[32 * 32];
shared KEEL_INDEXER_STAGED query_tile[8 * 32];

uint visible_rows(uint t) { return min((args.pos0 + t + 1u) / args.ratio, args.n_comp); }
vec4 q4(uint at) { return vec4(q[at], q[at + 1u], q[at + 2u], q[at + 3u]); }
vec4 key4(uint at) { return vec4(keys[at], keys[at + 1u], keys[at + 2u], keys[at + 3u]); }
uint score_at(uint t, uint c) { return uint((keel_pc.offset[4] + uint64_t(t) * args.score_token_stride) / 4ul) + c; }

void main() {
    const uint row0 = gl_WorkGroupID.x * 32u, tok0 = gl_WorkGroupID.y * 8u;
    const uint lane = gl_LocalInvocationID.x, sg = gl_LocalInvocationID.y, tid = gl_LocalInvocationIndex;
    const uint c = row0 + lane;
    const float hidden = uintBitsToFloat(0xff800000u);
    if (row0 >= visible_rows(min(tok0 + 7u, args.n_tokens - 1u))) {
        for (uint j = 0u; j < 2u; ++j) {
            const uint t = tok0 + sg + 4u * j;
            if (t < args.n_tokens && c < args.n_comp) scores[score_at(t, c)] = hidden;
        }
        return;
    }
    for (uint i = tid; i < 32u * 32u; i += 128u) {
        const uint r = row0 + i / 32u;
        const vec4 v = r < args.n_comp ? key4(uint((keel_pc.offset[3] + uint64_t(r) * args.index_row_stride) / 4ul) + 4u * (i % 32u)) : vec4(0.0f);
        key_tile[i] = KEEL_INDEXER_STAGE(v);
    }
    const uint t0 = tok0 + sg, t1 = t0 + 4u;
    precise float acc0 = 0.0f, acc1 = 0.0f;
    for (uint h = 0u; h < args.n_head; ++h) {
        barrier();
        for (uint i = tid; i < 8u * 32u; i += 128u) {
            const uint t = tok0 + i / 32u;
            const uint64_t at = keel_pc.offset[1] + uint64_t(t) * args.q_token_stride + uint64_t(h) * args.q_head_stride;
            const vec4 v = t < args.n_tokens ? q4(uint(at / 4ul) + 4u * (i % 32u)) : vec4(0.0f);
            query_tile[i] = KEEL_INDEXER_STAGE(v);
        }
        barrier();
        float dot0 = 0.0f, dot1 = 0.0f;
        for (uint i = 0u; i < 32u; ++i) {
            const vec4 kv = vec4(key_tile[lane * 32u + i]);
            const vec4 a = vec4(query_tile[sg * 32u + i]), b = vec4(query_tile[(sg + 4u) * 32u + i]);
            dot0 = fma(a.w, kv.w, fma(a.z, kv.z, fma(a.y, kv.y, fma(a.x, kv.x, dot0))));
            dot1 = fma(b.w, kv.w, fma(b.z, kv.z, fma(b.y, kv.y, fma(b.x, kv.x, dot1))));
        }
        const uint64_t wt = keel_pc.offset[2] / 4u + h;
        if (t0 < args.n_tokens) {
            precise float weight = w[uint(wt + uint64_t(t0) * args.weights_token_stride / 4ul)] * args.scale;
            precise float term = max(dot0, 0.0f) * weight;
            acc0 = acc0 + term;
        }
        if (t1 < args.n_tokens) {
            precise float weight = w[uint(wt + uint64_t(t1) * args.weights_token_stride / 4ul)] * args.scale;
            precise float term = max(dot1, 0.0f) * weight;
            acc1 = acc1 + term;
        }
    }
    if (c >= args.n_comp) return;
    if (t0 < args.n_tokens) scores[score_at(t0, c)] = c < visible_rows(t0) ? acc0 : hidden;
    if (t1 < args.n_tokens) scores[score_at(t1, c)] = c < visible_rows(t1) ? acc1 : hidden;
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
// first six indices are the experts (the prelude's network, equal scores
// never swapped). Hash mode copies the table row of the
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
KEEL_BITONIC_ROUTINES(256)

void main() {
    const uint tid = gl_LocalInvocationID.x;
    if (args.hash_mode != 0u) {
        if (tid != 0u) return;
        const uint token = args.use_token_buffer != 0u ? tokens[keel_pc.offset[4] / 4] : args.token;
        const uint row = min(token, args.hash_rows - 1u);
        for (uint i = 0u; i < 6u; ++i) selected[keel_pc.offset[5] / 4 + i] = table[keel_pc.offset[3] / 4 + row * 6u + i];
        return;
    }
    keel_sort_val[tid] = router_score(tid);
    keel_sort_idx[tid] = int(tid);
    barrier();
    keel_bitonic_sort_desc(tid, 256u, 256u);
    if (tid < 6u) selected[keel_pc.offset[5] / 4 + tid] = keel_sort_idx[tid];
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

// GLM's latent KV, rotary and indexer kernels. The caches are viewed as
// 16-bit words so one declaration serves F16 caches (one word a value) and
// F32 ones (two words, low first); `cache_f16` in each record says which.
// Row reductions are pairwise over the group's 256 threads, idle threads
// adding 0, so every width sums all of its values.
#define KEEL_GLM_PAIRWISE_ROUTINES \
    shared float keel_glm_parts[256]; \
    float keel_glm_pairwise_sum(float v) { \
        const uint tid = gl_LocalInvocationIndex; \
        barrier(); \
        keel_glm_parts[tid] = v; \
        barrier(); \
        for (uint s = 128u; s > 0u; s >>= 1) { \
            if (tid < s) keel_glm_parts[tid] = keel_glm_parts[tid] + keel_glm_parts[tid + s]; \
            barrier(); \
        } \
        return keel_glm_parts[0]; \
    }
// Value i of a cache viewed as words `c`, from word `base`.
#define KEEL_GLM_CACHE_LOAD(c, base, i, f16) \
    ((f16) ? keel_f16_to_f32(uint(c[uint((base) + (i))])) \
           : uintBitsToFloat(uint(c[uint((base) + 2u * (i))]) | (uint(c[uint((base) + 2u * (i) + 1u)]) << 16)))
#define KEEL_GLM_CACHE_STORE(c, base, i, v, f16) \
    if (f16) { \
        c[uint((base) + (i))] = keel_f32_to_f16(v); \
    } else { \
        const uint keel_glm_bits = floatBitsToUint(v); \
        c[uint((base) + 2u * (i))] = uint16_t(keel_glm_bits & 0xffffu); \
        c[uint((base) + 2u * (i) + 1u)] = uint16_t(keel_glm_bits >> 16); \
    }

// Group t: out[t][i] = (x[t][i] · r) · w[i], r = inversesqrt(Σ x² / n + eps)
// over the latent part (the first kv_lora_dim values) of raw row t.
#ifdef KEEL_KERNEL_kernel_glm_kv_lora_rms_norm
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args { uint n_tokens, kv_raw_dim, kv_lora_dim; float eps; } args;
layout(std430, binding = 1) readonly buffer Raw { float raw[]; };
layout(std430, binding = 2) readonly buffer Weight { float w[]; };
layout(std430, binding = 3) buffer Out { float o[]; };
KEEL_GLM_PAIRWISE_ROUTINES
void main() {
    const uint t = gl_WorkGroupID.x, tid = gl_LocalInvocationIndex, n = args.kv_lora_dim;
    const uint x0 = keel_pc.offset[1] / 4u + t * args.kv_raw_dim, w0 = keel_pc.offset[2] / 4u, o0 = keel_pc.offset[3] / 4u + t * n;
    precise float part = 0.0f;
    for (uint i = 4u * tid; i < n; i += 1024u) {
        const vec4 v = vec4(raw[x0 + i], raw[x0 + i + 1u], raw[x0 + i + 2u], raw[x0 + i + 3u]);
        part = part + (v.x * v.x + v.y * v.y + v.z * v.z + v.w * v.w);
    }
    const float sum = keel_glm_pairwise_sum(part);
    precise float r = inversesqrt(sum / float(n) + args.eps);
    for (uint i = tid; i < n; i += 256u) {
        precise float y = (raw[x0 + i] * r) * w[w0 + i];
        o[o0 + i] = y;
    }
}
#endif

// Group (t, h), 8 simdgroups: out[t][h][q] = Σ_j W[h·kv_lora + j][q] ·
// kv_norm[t][j] in order of j, thread (lane, sg) owning q = 32·sg + lane;
// the latent row is staged 1,024 values at a time. W's rows are Q8_0, Q4_0
// or Q4_K (type 8, 2 or 12) of `row_bytes` bytes.
#ifdef KEEL_KERNEL_kernel_glm_k_b_project_q8_0
layout(local_size_x = 32, local_size_y = 8) in;
layout(std430, binding = 0) readonly buffer Args { uint n_tokens, kv_lora_dim, qk_nope, n_head, row_bytes, weight_type, pad1, pad2; } args;
layout(std430, binding = 1) readonly buffer Weights { uint wa[]; };
layout(std430, binding = 2) readonly buffer Latent { float kv_norm[]; };
layout(std430, binding = 3) buffer Out { float o[]; };
uint keel_weight_byte(uint bank, uint64_t at) { return (wa[uint(at >> 2)] >> (8u * uint(at & 3u))) & 0xffu; }
KEEL_DEQUANT_ROUTINES
shared float latent[1024];
float weight_value(uint64_t row_at, uint q) {
    if (args.weight_type == 8u) return keel_dequant_q8_0(0u, row_at + 34u * (q / 32u), q % 32u);
    if (args.weight_type == 2u) return keel_dequant_q4_0(0u, row_at + 18u * (q / 32u), q % 32u);
    return keel_dequant_q4_K(0u, row_at + 144u * (q / 256u), q % 256u);
}
void main() {
    const uint t = gl_WorkGroupID.x, h = gl_WorkGroupID.y, tid = gl_LocalInvocationIndex;
    const uint q = 32u * gl_LocalInvocationID.y + gl_LocalInvocationID.x, n = args.kv_lora_dim;
    const uint x0 = keel_pc.offset[2] / 4u + t * n;
    precise float acc = 0.0f;
    for (uint c0 = 0u; c0 < n; c0 += 1024u) {
        const uint count = min(1024u, n - c0);
        barrier();
        for (uint i = tid; i < count; i += 256u) latent[i] = kv_norm[x0 + c0 + i];
        barrier();
        if (q >= args.qk_nope) continue;
        for (uint j = 0u; j < count; ++j) {
            const uint64_t row_at = keel_pc.offset[1] + uint64_t(h * n + c0 + j) * args.row_bytes;
            precise float term = weight_value(row_at, q) * latent[j];
            acc = acc + term;
        }
    }
    if (q < args.qk_nope) o[keel_pc.offset[3] / 4u + (t * args.n_head + h) * args.qk_nope + q] = acc;
}
#endif

// Group (t, part): part 0 copies normalised latent row t into latent cache
// row pos0 + t, part 1 the rotary values of raw row t into the rotary cache.
#ifdef KEEL_KERNEL_kernel_glm_store_compact_kv
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args { uint pos0, n_tokens, cache_cap, kv_raw_dim, kv_lora_dim, qk_rope, cache_f16, pad1; } args;
layout(std430, binding = 1) readonly buffer Latent { float kv_norm[]; };
layout(std430, binding = 2) readonly buffer Raw { float raw[]; };
layout(std430, binding = 3) buffer LatentCache { uint16_t latent_cache[]; };
layout(std430, binding = 4) buffer RopeCache { uint16_t rope_cache[]; };
void main() {
    const uint t = gl_WorkGroupID.x, part = gl_WorkGroupID.y, pos = args.pos0 + t;
    if (pos >= args.cache_cap) return;
    const bool f16 = args.cache_f16 != 0u;
    const uint words = f16 ? 1u : 2u;
    if (part == 0u) {
        const uint src = keel_pc.offset[1] / 4u + t * args.kv_lora_dim;
        const uint base = keel_pc.offset[3] / 2u + pos * args.kv_lora_dim * words;
        for (uint i = gl_LocalInvocationIndex; i < args.kv_lora_dim; i += 256u) { KEEL_GLM_CACHE_STORE(latent_cache, base, i, kv_norm[src + i], f16) }
    } else {
        const uint src = keel_pc.offset[2] / 4u + t * args.kv_raw_dim + args.kv_lora_dim;
        const uint base = keel_pc.offset[4] / 2u + pos * args.qk_rope * words;
        for (uint i = gl_LocalInvocationIndex; i < args.qk_rope; i += 256u) { KEEL_GLM_CACHE_STORE(rope_cache, base, i, raw[src + i], f16) }
    }
}
#endif

// Group (t, part): part 0 writes q_out = q_in · s · w_q, part 1 the kv
// weight's norm of the latent part of raw row t into latent cache row
// pos0 + t, part 2 copies the rotary part into the rotary cache; s is
// 1 / sqrt(Σ x² / n + eps).
#ifdef KEEL_KERNEL_kernel_glm_qkv_norm_store_compact_kv
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    uint pos0, n_tokens, cache_cap, q_n, q_n4, kv_raw_dim, kv_lora_dim, kv_lora_n4, qk_rope, cache_f16;
    float eps;
    uint pad0;
} args;
layout(std430, binding = 1) readonly buffer QIn { float q_in[]; };
layout(std430, binding = 2) readonly buffer QWeight { float qw[]; };
layout(std430, binding = 3) buffer QOut { float q_out[]; };
layout(std430, binding = 4) readonly buffer Raw { float raw[]; };
layout(std430, binding = 5) readonly buffer KvWeight { float kvw[]; };
layout(std430, binding = 6) buffer LatentCache { uint16_t latent_cache[]; };
layout(std430, binding = 7) buffer RopeCache { uint16_t rope_cache[]; };
KEEL_GLM_PAIRWISE_ROUTINES
float scale_of(float sum, uint n) {
#ifdef KEEL_METAL_NORM_RSQRT_DISABLE
    precise float s = 1.0f / sqrt(sum / float(n) + args.eps);
#else
    precise float s = inversesqrt(sum / float(n) + args.eps);
#endif
    return s;
}
float squares(uint x0, uint n, bool from_q) {
    precise float part = 0.0f;
    for (uint i = 4u * gl_LocalInvocationIndex; i < n; i += 1024u) {
        const vec4 v = from_q ? vec4(q_in[x0 + i], q_in[x0 + i + 1u], q_in[x0 + i + 2u], q_in[x0 + i + 3u])
                              : vec4(raw[x0 + i], raw[x0 + i + 1u], raw[x0 + i + 2u], raw[x0 + i + 3u]);
        part = part + (v.x * v.x + v.y * v.y + v.z * v.z + v.w * v.w);
    }
    return keel_glm_pairwise_sum(part);
}
void main() {
    const uint t = gl_WorkGroupID.x, part = gl_WorkGroupID.y, tid = gl_LocalInvocationIndex, pos = args.pos0 + t;
    const bool f16 = args.cache_f16 != 0u;
    const uint words = f16 ? 1u : 2u;
    if (part == 0u) {
        const uint x0 = keel_pc.offset[1] / 4u + t * args.q_n, w0 = keel_pc.offset[2] / 4u, o0 = keel_pc.offset[3] / 4u + t * args.q_n;
        const float s = scale_of(squares(x0, args.q_n, true), args.q_n);
        for (uint i = tid; i < args.q_n; i += 256u) {
            precise float y = q_in[x0 + i] * s * qw[w0 + i];
            q_out[o0 + i] = y;
        }
    } else if (part == 1u) {
        const uint x0 = keel_pc.offset[4] / 4u + t * args.kv_raw_dim, w0 = keel_pc.offset[5] / 4u;
        const float s = scale_of(squares(x0, args.kv_lora_dim, false), args.kv_lora_dim);
        const uint base = keel_pc.offset[6] / 2u + pos * args.kv_lora_dim * words;
        for (uint i = tid; i < args.kv_lora_dim; i += 256u) {
            precise float y = raw[x0 + i] * s * kvw[w0 + i];
            KEEL_GLM_CACHE_STORE(latent_cache, base, i, y, f16)
        }
    } else {
        const uint src = keel_pc.offset[4] / 4u + t * args.kv_raw_dim + args.kv_lora_dim;
        const uint base = keel_pc.offset[7] / 2u + pos * args.qk_rope * words;
        for (uint i = tid; i < args.qk_rope; i += 256u) { KEEL_GLM_CACHE_STORE(rope_cache, base, i, raw[src + i], f16) }
    }
}
#endif

// Group t: LayerNorm of raw key row t with weight and bias, the first
// rot_dim values rotated in pairs at pos0 + t, stored into indexer cache
// row pos0 + t.
#ifdef KEEL_KERNEL_kernel_glm_store_indexer_k
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    uint pos0, n_tokens, cache_cap, head_dim, rot_dim, n_ctx_orig, cache_f16, pad0;
    float eps, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, pad1;
} args;
layout(std430, binding = 1) readonly buffer Raw { float raw[]; };
layout(std430, binding = 2) readonly buffer Weight { float w[]; };
layout(std430, binding = 3) readonly buffer Bias { float b[]; };
layout(std430, binding = 4) buffer Cache { uint16_t cache[]; };
KEEL_GLM_PAIRWISE_ROUTINES
shared float normed[1024];
void main() {
    const uint t = gl_WorkGroupID.x, tid = gl_LocalInvocationIndex, n = args.head_dim, pos = args.pos0 + t;
    const uint x0 = keel_pc.offset[1] / 4u + t * n, w0 = keel_pc.offset[2] / 4u, b0 = keel_pc.offset[3] / 4u;
    precise float part = 0.0f;
    for (uint i = tid; i < n; i += 256u) part = part + raw[x0 + i];
    precise float mean = keel_glm_pairwise_sum(part) / float(n);
    part = 0.0f;
    for (uint i = tid; i < n; i += 256u) {
        precise float d = raw[x0 + i] - mean;
        part = part + d * d;
    }
    precise float var = keel_glm_pairwise_sum(part) / float(n);
    precise float inv = 1.0f / sqrt(var + args.eps);
    const bool f16 = args.cache_f16 != 0u;
    const uint base = keel_pc.offset[4] / 2u + pos * n * (f16 ? 1u : 2u);
    for (uint c0 = 0u; c0 < n; c0 += 1024u) {
        const uint count = min(1024u, n - c0);
        barrier();
        for (uint i = tid; i < count; i += 256u) {
            precise float y = (raw[x0 + c0 + i] - mean) * inv * w[w0 + c0 + i] + b[b0 + c0 + i];
            normed[i] = y;
        }
        barrier();
        for (uint i = tid; i < count; i += 256u) {
            const uint k = c0 + i;
            float y = normed[i];
            if (k < args.rot_dim) {
                const uint r = k & ~1u;
                float c, s;
                keel_rope_coeffs(float(pos), int(r), int(args.rot_dim), int(args.n_ctx_orig), args.freq_base, args.freq_scale, args.ext_factor,
                                 args.attn_factor, args.beta_fast, args.beta_slow, 0, c, s);
                const vec2 v = keel_rope_rotate(normed[r - c0], normed[r - c0 + 1u], c, s);
                y = (k & 1u) == 0u ? v.x : v.y;
            }
            KEEL_GLM_CACHE_STORE(cache, base, k, y, f16)
        }
    }
}
#endif

// Group (h, t): the pairs i, i + 1 (i even) of values rot_offset ..
// rot_offset + rot_dim − 1 of head h of token t rotate at pos0 + t, in place.
#ifdef KEEL_KERNEL_kernel_glm_indexer_rope_tail_f32
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    uint n_tokens, n_head, head_dim, rot_dim, rot_offset, pos0, n_ctx_orig;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
} args;
layout(std430, binding = 1) buffer X { float x[]; };
void main() {
    const uint h = gl_WorkGroupID.x, t = gl_WorkGroupID.y;
    const uint at = keel_pc.offset[1] / 4u + (t * args.n_head + h) * args.head_dim + args.rot_offset;
    for (uint i = 2u * gl_LocalInvocationIndex; i < args.rot_dim; i += 512u) {
        float c, s;
        keel_rope_coeffs(float(args.pos0 + t), int(i), int(args.rot_dim), int(args.n_ctx_orig), args.freq_base, args.freq_scale,
                         args.ext_factor, args.attn_factor, args.beta_fast, args.beta_slow, 0, c, s);
        const vec2 v = keel_rope_rotate(x[at + i], x[at + i + 1u], c, s);
        x[at + i] = v.x;
        x[at + i + 1u] = v.y;
    }
}
#endif

// The GLM indexer's score of cache row r for one token: Σ_h max((q_h · k_r)
// · scale, 0) · w_h, heads added in order.
#if defined(KEEL_KERNEL_kernel_glm_indexer_score_one) || defined(KEEL_KERNEL_kernel_glm_indexer_score_one_direct)
layout(std430, binding = 0) readonly buffer Args { uint n_rows, n_head, head_dim, cache_f16; float scale; } args;
layout(std430, binding = 1) readonly buffer Q { float q[]; };
layout(std430, binding = 2) readonly buffer W { float w[]; };
layout(std430, binding = 3) readonly buffer Cache { uint16_t cache[]; };
layout(std430, binding = 4) buffer Scores { float scores[]; };
float key_value(uint r, uint i) {
    const bool f16 = args.cache_f16 != 0u;
    return KEEL_GLM_CACHE_LOAD(cache, keel_pc.offset[3] / 2u + r * args.head_dim * (f16 ? 1u : 2u), i, f16);
}
#endif
// Group r (folded over y): threads split the head's values, the dot
// reduced pairwise.
#ifdef KEEL_KERNEL_kernel_glm_indexer_score_one
layout(local_size_x = 256) in;
KEEL_GLM_PAIRWISE_ROUTINES
void main() {
    const uint r = uint(keel_group_folded_y()), tid = gl_LocalInvocationIndex;
    if (r >= args.n_rows) return;
    precise float sum = 0.0f;
    for (uint h = 0u; h < args.n_head; ++h) {
        const uint q0 = keel_pc.offset[1] / 4u + h * args.head_dim;
        precise float part = 0.0f;
        for (uint i = tid; i < args.head_dim; i += 256u) part = part + q[q0 + i] * key_value(r, i);
        const float dot_h = keel_glm_pairwise_sum(part);
        precise float term = max(dot_h * args.scale, 0.0f) * w[keel_pc.offset[2] / 4u + h];
        sum = sum + term;
    }
    if (tid == 0u) scores[keel_pc.offset[4] / 4u + r] = sum;
}
#endif
// 32 heads of 128. Group r, 4 simdgroups: the key row staged once, heads
// four at a time, one a simdgroup; thread 0 adds the terms in head order.
#ifdef KEEL_KERNEL_kernel_glm_indexer_score_one_direct
layout(local_size_x = 32, local_size_y = 4) in;
KEEL_SIMD_ROUTINES(128)
shared vec4 key_row[32];
shared float terms[4];
void main() {
    const uint r = uint(keel_group_folded_y()), lane = gl_LocalInvocationID.x, sg = gl_LocalInvocationID.y;
    if (r >= args.n_rows) return;
    if (sg == 0u) key_row[lane] = vec4(key_value(r, 4u * lane), key_value(r, 4u * lane + 1u), key_value(r, 4u * lane + 2u), key_value(r, 4u * lane + 3u));
    barrier();
    precise float sum = 0.0f;
    for (uint h0 = 0u; h0 < 32u; h0 += 4u) {
        const uint h = h0 + sg;
        const uint q0 = keel_pc.offset[1] / 4u + h * 128u + 4u * lane;
        const vec4 kv = key_row[lane];
        precise float part = q[q0] * kv.x + q[q0 + 1u] * kv.y + q[q0 + 2u] * kv.z + q[q0 + 3u] * kv.w;
        const float dot_h = keel_simd_sum(part);
        precise float term = max(dot_h * args.scale, 0.0f) * w[keel_pc.offset[2] / 4u + h];
        if (lane == 0u) terms[sg] = term;
        barrier();
        if (gl_LocalInvocationIndex == 0u) {
            for (uint i = 0u; i < 4u; ++i) sum = sum + terms[i];
        }
        barrier();
    }
    if (gl_LocalInvocationIndex == 0u) scores[keel_pc.offset[4] / 4u + r] = sum;
}
#endif

// The GLM indexer's scores for a batch over 128-wide cache rows: token t
// sees rows r < min(pos0 + t + 1, n_rows), the rest score -inf.
#if defined(KEEL_KERNEL_kernel_glm_indexer_scores_batch) || defined(KEEL_KERNEL_kernel_glm_indexer_scores_tiled) || \
    defined(KEEL_KERNEL_kernel_glm_indexer_scores_tiled_f32)
layout(std430, binding = 0) readonly buffer Args {
    uint n_rows, n_tokens, n_head, head_dim, pos0, cache_f16;
    uint64_t q_token_stride, q_head_stride, weights_token_stride, score_token_stride;
    float scale;
} args;
layout(std430, binding = 1) readonly buffer Q { float q[]; };
layout(std430, binding = 2) readonly buffer W { float w[]; };
layout(std430, binding = 3) readonly buffer Cache { uint16_t cache[]; };
layout(std430, binding = 4) buffer Scores { float scores[]; };
uint visible_rows(uint t) { return min(args.pos0 + t + 1u, args.n_rows); }
float key_value(uint r, uint i) {
    const bool f16 = args.cache_f16 != 0u;
    return KEEL_GLM_CACHE_LOAD(cache, keel_pc.offset[3] / 2u + r * 128u * (f16 ? 1u : 2u), i, f16);
}
uint q_at(uint t, uint h) { return uint((keel_pc.offset[1] + uint64_t(t) * args.q_token_stride + uint64_t(h) * args.q_head_stride) / 4ul); }
float weight_of(uint t, uint h) { return w[uint((keel_pc.offset[2] + uint64_t(t) * args.weights_token_stride) / 4ul) + h]; }
uint score_at(uint t, uint r) { return uint((keel_pc.offset[4] + uint64_t(t) * args.score_token_stride) / 4ul) + r; }
#endif
// Group (r, t) (r folded over z), one simdgroup: lane l takes values 4l .. 4l + 3 of each head.
#ifdef KEEL_KERNEL_kernel_glm_indexer_scores_batch
layout(local_size_x = 32) in;
KEEL_SIMD_ROUTINES(32)
void main() {
    const uint r = uint(keel_group_folded_z()), t = gl_WorkGroupID.y, lane = gl_LocalInvocationID.x;
    if (r >= args.n_rows) return;
    if (r >= visible_rows(t)) {
        if (lane == 0u) scores[score_at(t, r)] = uintBitsToFloat(0xff800000u);
        return;
    }
    const vec4 kv = vec4(key_value(r, 4u * lane), key_value(r, 4u * lane + 1u), key_value(r, 4u * lane + 2u), key_value(r, 4u * lane + 3u));
    precise float sum = 0.0f;
    for (uint h = 0u; h < args.n_head; ++h) {
        const uint q0 = q_at(t, h) + 4u * lane;
        precise float part = q[q0] * kv.x + q[q0 + 1u] * kv.y + q[q0 + 2u] * kv.z + q[q0 + 3u] * kv.w;
        const float dot_h = keel_simd_sum(part);
        precise float term = max(dot_h * args.scale, 0.0f) * weight_of(t, h);
        sum = sum + term;
    }
    if (lane == 0u) scores[score_at(t, r)] = sum;
}
#endif
// Group (x, y), 4 simdgroups: rows 32x .. 32x + 31 for tokens 8y .. 8y + 7.
// A tile past every row its last token sees only writes -inf; otherwise the
// 32 key rows are staged once (zero past n_rows) and, head by head, the 8
// query rows; thread (lane, sg) takes row 32x + lane for tokens sg and
// sg + 4. The default kernel stages Q and K as F16, the _f32 one as F32.
#ifdef KEEL_KERNEL_kernel_glm_indexer_scores_tiled
#define KEEL_GLM_STAGED f16vec4
#define KEEL_GLM_STAGE(v) f16vec4(uint16BitsToFloat16(keel_f32_to_f16(v.x)), uint16BitsToFloat16(keel_f32_to_f16(v.y)), \
                                  uint16BitsToFloat16(keel_f32_to_f16(v.z)), uint16BitsToFloat16(keel_f32_to_f16(v.w)))
#endif
#ifdef KEEL_KERNEL_kernel_glm_indexer_scores_tiled_f32
#define KEEL_GLM_STAGED vec4
#define KEEL_GLM_STAGE(v) (v)
#endif
#ifdef KEEL_GLM_STAGED
layout(local_size_x = 32, local_size_y = 4) in;
shared KEEL_GLM_STAGED key_tile[32 * 32];
shared KEEL_GLM_STAGED query_tile[8 * 32];
void main() {
    const uint row0 = gl_WorkGroupID.x * 32u, tok0 = gl_WorkGroupID.y * 8u;
    const uint lane = gl_LocalInvocationID.x, sg = gl_LocalInvocationID.y, tid = gl_LocalInvocationIndex;
    const uint r = row0 + lane;
    const float hidden = uintBitsToFloat(0xff800000u);
    if (row0 >= visible_rows(min(tok0 + 7u, args.n_tokens - 1u))) {
        for (uint j = 0u; j < 2u; ++j) {
            const uint t = tok0 + sg + 4u * j;
            if (t < args.n_tokens && r < args.n_rows) scores[score_at(t, r)] = hidden;
        }
        return;
    }
    for (uint i = tid; i < 32u * 32u; i += 128u) {
        const uint k = row0 + i / 32u, c = 4u * (i % 32u);
        const vec4 v = k < args.n_rows ? vec4(key_value(k, c), key_value(k, c + 1u), key_value(k, c + 2u), key_value(k, c + 3u)) : vec4(0.0f);
        key_tile[i] = KEEL_GLM_STAGE(v);
    }
    const uint t0 = tok0 + sg, t1 = t0 + 4u;
    precise float acc0 = 0.0f, acc1 = 0.0f;
    for (uint h = 0u; h < args.n_head; ++h) {
        barrier();
        for (uint i = tid; i < 8u * 32u; i += 128u) {
            const uint t = tok0 + i / 32u;
            const vec4 v = t < args.n_tokens ? vec4(q[q_at(t, h) + 4u * (i % 32u)], q[q_at(t, h) + 4u * (i % 32u) + 1u],
                                                    q[q_at(t, h) + 4u * (i % 32u) + 2u], q[q_at(t, h) + 4u * (i % 32u) + 3u])
                                             : vec4(0.0f);
            query_tile[i] = KEEL_GLM_STAGE(v);
        }
        barrier();
        float dot0 = 0.0f, dot1 = 0.0f;
        for (uint i = 0u; i < 32u; ++i) {
            const vec4 kv = vec4(key_tile[lane * 32u + i]);
            const vec4 a = vec4(query_tile[sg * 32u + i]), b = vec4(query_tile[(sg + 4u) * 32u + i]);
            dot0 = fma(a.w, kv.w, fma(a.z, kv.z, fma(a.y, kv.y, fma(a.x, kv.x, dot0))));
            dot1 = fma(b.w, kv.w, fma(b.z, kv.z, fma(b.y, kv.y, fma(b.x, kv.x, dot1))));
        }
        if (t0 < args.n_tokens) {
            precise float term = max(dot0 * args.scale, 0.0f) * weight_of(t0, h);
            acc0 = acc0 + term;
        }
        if (t1 < args.n_tokens) {
            precise float term = max(dot1 * args.scale, 0.0f) * weight_of(t1, h);
            acc1 = acc1 + term;
        }
    }
    if (r >= args.n_rows) return;
    if (t0 < args.n_tokens) scores[score_at(t0, r)] = r < visible_rows(t0) ? acc0 : hidden;
    if (t1 < args.n_tokens) scores[score_at(t1, r)] = r < visible_rows(t1) ? acc1 : hidden;
}
#endif

// GLM's indexed attention over the compact caches. The low-rank query
// qk_low[t][h][j] = Σ_i K_b[h][j][i] · q[t][h][i] over the qk_nope values;
// the score of cache row `row` is (qk_low · latent[row] + q_rope ·
// rotated(k_rope[row], at position row)) · scale; the softmax-weighted
// latent rows are then either projected per head through the value weight
// (rows of kv_lora_dim values, Q4_0, Q8_0 or Q4_K) or written as the latent
// result. F32 arithmetic throughout.
// Each kernel's section: the role of the shared body below it compiles.
#ifdef KEEL_KERNEL_kernel_glm_qk_lowrank_q8_0
#define KEEL_GLM_LOWRANK_ONE
#endif
#ifdef KEEL_KERNEL_kernel_glm_qk_lowrank_q8_0_glm52
#define KEEL_GLM_LOWRANK_ONE
#endif
#ifdef KEEL_KERNEL_kernel_glm_qk_lowrank_q8_0_glm52_sg
#define KEEL_GLM_LOWRANK_ONE
#endif
#ifdef KEEL_KERNEL_kernel_glm_qk_lowrank_q8_0_batch
#define KEEL_GLM_LOWRANK_BATCH
#endif
#ifdef KEEL_KERNEL_kernel_glm_qk_lowrank_q8_0_batch_glm52_t4
#define KEEL_GLM_LOWRANK_BATCH
#endif
#ifdef KEEL_KERNEL_kernel_glm_value_project_q8_0_batch_heads
#define KEEL_GLM_LOWRANK_BATCH
#endif
// The value projection of one token, on the hot list: the batch record with n_tokens 1.
#ifdef KEEL_KERNEL_kernel_glm_value_project_q8_0
#define KEEL_GLM_LOWRANK_BATCH
#endif
#ifdef KEEL_KERNEL_kernel_glm_value_project_q8_0_batch_heads_mma
#define KEEL_GLM_LOWRANK_BATCH
#endif
#ifdef KEEL_KERNEL_kernel_glm_attention_indexed_decode
#define KEEL_GLM_ATT_INDEXED
#endif
#ifdef KEEL_KERNEL_kernel_glm_attention_indexed_batch_group2
#define KEEL_GLM_ATT_INDEXED
#endif
#ifdef KEEL_KERNEL_kernel_glm_attention_indexed_batch_group8
#define KEEL_GLM_ATT_INDEXED
#endif
#ifdef KEEL_KERNEL_kernel_glm_attention_indexed_batch
#define KEEL_GLM_ATT_INDEXED
#endif
#ifdef KEEL_KERNEL_kernel_glm_attention_indexed_batch_q2_group4
#define KEEL_GLM_ATT_INDEXED
#endif
#ifdef KEEL_KERNEL_kernel_glm_attention_indexed_batch_lora_group8_vec_valid
#define KEEL_GLM_ATT_LORA
#endif
#ifdef KEEL_KERNEL_kernel_glm_attention_indexed_batch_lora_group8_vec_valid_fullheads
#define KEEL_GLM_ATT_LORA
#endif
#ifdef KEEL_KERNEL_kernel_glm_attention_indexed_batch_lora_group8_vec
#define KEEL_GLM_ATT_LORA
#endif
#ifdef KEEL_KERNEL_kernel_glm_attention_indexed_batch_lora_group8_vec_causal
#define KEEL_GLM_ATT_CAUSAL_FORM
#endif
#ifdef KEEL_KERNEL_kernel_glm_attention_indexed_batch_lora_group8_vec_causal_fullheads
#define KEEL_GLM_ATT_CAUSAL_FORM
#endif
#ifdef KEEL_KERNEL_kernel_glm_attention_indexed_decode_split_group8_partial
#define KEEL_GLM_ATT_SPLIT
#endif
#ifdef KEEL_KERNEL_kernel_glm_attention_indexed_decode_split_group8_partial_valid_fullheads
#define KEEL_GLM_ATT_SPLIT
#endif
#ifdef KEEL_KERNEL_kernel_glm_attention_indexed_decode_split_group8_reduce
#define KEEL_GLM_ATT_REDUCE
#endif
#ifdef KEEL_KERNEL_kernel_glm_attention_indexed_decode_split_group8_reduce16
#define KEEL_GLM_ATT_REDUCE
#endif
// The GLM projections' weight rows (Q8_0, Q4_0 or Q4_K, bank `wa`)
// against an input the kernel reads through keel_glm_input(at): value i of
// a row, and Σ_i W[row][i] · input(x0 + i) over a row's first n values in
// order of i. A Q8_0 row is read a block at a time, its scale once and its
// quants four to a word: the same terms in the same order as value by
// value, so the same bits, without decoding the scale again for every value.
#define KEEL_GLM_ROW_ROUTINES \
float keel_glm_weight(uint type, uint64_t row_at, uint i) { \
    if (type == 8u) return keel_dequant_q8_0(0u, row_at + 34u * (i / 32u), i % 32u); \
    if (type == 2u) return keel_dequant_q4_0(0u, row_at + 18u * (i / 32u), i % 32u); \
    return keel_dequant_q4_K(0u, row_at + 144u * (i / 256u), i % 256u); \
} \
uint keel_glm_word(uint64_t at) { \
    const uint w = uint(at >> 2), shift = 8u * uint(at & 3u); \
    return shift == 0u ? wa[w] : (wa[w] >> shift) | (wa[w + 1u] << (32u - shift)); \
} \
float keel_glm_row_dot(uint type, uint64_t row_at, uint n, uint x0) { \
    precise float acc = 0.0f; \
    if (type != 8u) { \
        for (uint i = 0u; i < n; ++i) { \
            precise float term = keel_glm_weight(type, row_at, i) * keel_glm_input(x0 + i); \
            acc = acc + term; \
        } \
        return acc; \
    } \
    for (uint b = 0u; b < n; b += 32u) { \
        const uint64_t block = row_at + 34u * (b / 32u); \
        const float d = keel_weight_half(0u, block); \
        const uint m = min(32u, n - b); \
        for (uint i = 0u; i < m; i += 4u) { \
            const uint word = keel_glm_word(block + 2u + i); \
            for (uint k = 0u; k < min(4u, m - i); ++k) { \
                precise float w = float(bitfieldExtract(int(word), int(8u * k), 8)) * d; \
                precise float term = w * keel_glm_input(x0 + b + i + k); \
                acc = acc + term; \
            } \
        } \
    } \
    return acc; \
}
#if defined(KEEL_GLM_LOWRANK_ONE) || defined(KEEL_GLM_LOWRANK_BATCH)
#define KEEL_GLM_PROJECTION
layout(std430, binding = 1) readonly buffer Weights { uint wa[]; };
layout(std430, binding = 2) readonly buffer In { float x_in[]; };
layout(std430, binding = 3) buffer Out { float y_out[]; };
uint keel_weight_byte(uint bank, uint64_t at) { return (wa[uint(at >> 2)] >> (8u * uint(at & 3u))) & 0xffu; }
KEEL_DEQUANT_ROUTINES
float keel_glm_input(uint at) { return x_in[at]; }
KEEL_GLM_ROW_ROUTINES
#endif

// One token. Group (h[, block of 16 rows]): qk_low[h][j] for the group's
// rows j; every form gives the same bits.
#ifdef KEEL_GLM_LOWRANK_ONE
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args { uint n_head, kv_lora_dim, qk_nope, qk_dim, row_bytes, weight_type, pad1, pad2; } args;
void main() {
    const uint h = gl_WorkGroupID.x;
#ifdef KEEL_KERNEL_kernel_glm_qk_lowrank_q8_0_glm52_sg
    const uint first = 16u * gl_WorkGroupID.y, last = min(first + 16u, args.kv_lora_dim);
#else
    const uint first = 0u, last = args.kv_lora_dim;
#endif
    const uint x0 = keel_pc.offset[2] / 4u + h * args.qk_dim;
    for (uint j = first + gl_LocalInvocationIndex; j < last; j += 256u) {
        const uint64_t row_at = keel_pc.offset[1] + uint64_t(h * args.kv_lora_dim + j) * args.row_bytes;
        y_out[keel_pc.offset[3] / 4u + h * args.kv_lora_dim + j] = keel_glm_row_dot(args.weight_type, row_at, args.qk_nope, x0);
    }
}
#endif

// A batch: group (h, token, or four tokens) for heads head_base + h; the
// value projection is the same product with qk_nope = 0, over the latent
// rows (qk_dim = value_dim outputs of kv_lora_dim inputs).
#ifdef KEEL_GLM_LOWRANK_BATCH
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args { uint n_tokens, n_head, kv_lora_dim, qk_nope, qk_dim, row_bytes, weight_type, head_base; } args;
#if defined(KEEL_KERNEL_kernel_glm_qk_lowrank_q8_0_batch_glm52_t4)
const uint tokens_per_group = 4u;
#else
const uint tokens_per_group = 1u;
#endif
void main() {
#ifdef KEEL_KERNEL_kernel_glm_value_project_q8_0_batch_heads_mma
    // Group (32 tokens, 64 outputs, h): the tile's products take the weight
    // and latent values rounded to half, summed in F32.
    const uint h = args.head_base + gl_WorkGroupID.z, t0 = 32u * gl_WorkGroupID.x, d0 = 64u * gl_WorkGroupID.y;
    for (uint k = gl_LocalInvocationIndex; k < 32u * 64u; k += 256u) {
        const uint t = t0 + k / 64u, d = d0 + k % 64u;
        if (t >= args.n_tokens || d >= args.qk_dim) continue;
        const uint64_t row_at = keel_pc.offset[1] + uint64_t(h * args.qk_dim + d) * args.row_bytes;
        const uint x0 = keel_pc.offset[2] / 4u + (t * args.n_head + h) * args.kv_lora_dim;
        precise float acc = 0.0f;
        for (uint i = 0u; i < args.kv_lora_dim; ++i) {
            precise float term = keel_f16_to_f32(uint(keel_f32_to_f16(keel_glm_weight(args.weight_type, row_at, i)))) *
                                 keel_f16_to_f32(uint(keel_f32_to_f16(x_in[x0 + i])));
            acc = acc + term;
        }
        y_out[keel_pc.offset[3] / 4u + (t * args.n_head + h) * args.qk_dim + d] = acc;
    }
#else
    const uint h = args.head_base + gl_WorkGroupID.x;
    // The low-rank query reads the first qk_nope of qk_dim values a head and
    // writes kv_lora_dim; the value projection reads kv_lora_dim and writes qk_dim.
    const bool value = args.qk_nope == 0u;
    const uint n_in = value ? args.kv_lora_dim : args.qk_nope, in_stride = value ? args.kv_lora_dim : args.qk_dim;
    const uint n_out = value ? args.qk_dim : args.kv_lora_dim;
    for (uint k = 0u; k < tokens_per_group; ++k) {
        const uint t = gl_WorkGroupID.y * tokens_per_group + k;
        if (t >= args.n_tokens) break;
        const uint x0 = keel_pc.offset[2] / 4u + (t * args.n_head + h) * in_stride;
        for (uint j = gl_LocalInvocationIndex; j < n_out; j += 256u) {
            const uint64_t row_at = keel_pc.offset[1] + uint64_t(h * n_out + j) * args.row_bytes;
            y_out[keel_pc.offset[3] / 4u + (t * args.n_head + h) * n_out + j] = keel_glm_row_dot(args.weight_type, row_at, n_in, x0);
        }
    }
#endif
}
#endif

// The attention kernels take two bodies. The one-head body (one-token
// decode, the batch groupings): per (token, head), the rows of the token
// in chunks of 256 with an online softmax (M from -inf, S, the latent
// accumulator), rows past cache_cap adding nothing; then latent / max(S,
// 1e-20) (0 when no row counted) is projected through the value weight, or
// written as the latent result. The staged body (the split partials and
// the latent forms, below): eight heads share each staged row. Rows are a
// token's selection, or 0 .. min(n_keys, pos0 + t + 1) - 1 when causal; the
// split partials write o, M and S unnormalised.
#ifdef KEEL_GLM_ATT_INDEXED
#define KEEL_GLM_ATT_SELECTED 6
#define KEEL_GLM_ATT_VALUE 5
#define KEEL_GLM_ATT_OUT 7
#endif
#ifdef KEEL_GLM_ATT_LORA
#define KEEL_GLM_ATT_SELECTED 5
#define KEEL_GLM_ATT_OUT 6
#endif
#ifdef KEEL_GLM_ATT_CAUSAL_FORM
#define KEEL_GLM_ATT_CAUSAL
#define KEEL_GLM_ATT_OUT 5
#endif
#ifdef KEEL_GLM_ATT_SPLIT
#define KEEL_GLM_ATT_SELECTED 5
#define KEEL_GLM_ATT_PARTIAL
#define KEEL_GLM_ATT_OUT 6
#endif
#ifdef KEEL_GLM_ATT_OUT
#define KEEL_GLM_ATTENTION
#endif
// The split partials and the latent forms (F16 cache, latent 512, rotary
// 64) take eight heads a group over rows staged once for all eight.
#if defined(KEEL_GLM_ATT_LORA) || defined(KEEL_GLM_ATT_CAUSAL_FORM) || defined(KEEL_GLM_ATT_SPLIT)
#define KEEL_GLM_ATT_STAGED
#endif
// The forms whose caller promises every selected id is below cache_cap
// read the rows unchecked.
#if defined(KEEL_KERNEL_kernel_glm_attention_indexed_batch_lora_group8_vec_valid) || \
    defined(KEEL_KERNEL_kernel_glm_attention_indexed_batch_lora_group8_vec_valid_fullheads) || \
    defined(KEEL_KERNEL_kernel_glm_attention_indexed_decode_split_group8_partial_valid_fullheads)
#define KEEL_GLM_ATT_TRUSTED
#endif
#if defined(KEEL_GLM_ATTENTION) || defined(KEEL_GLM_ATT_REDUCE)
layout(local_size_x = 256) in;
// The fields every attention record carries, read into one place.
struct GlmAttention {
    uint n_tokens, n_selected, cache_cap, cache_f16, n_head, kv_lora_dim, qk_nope, qk_rope, value_dim, n_ctx_orig, value_row_bytes,
        value_type, pos0, head_base, block_rows, n_blocks;
    float scale, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
};
#if defined(KEEL_KERNEL_kernel_glm_attention_indexed_decode)
layout(std430, binding = 0) readonly buffer Args {
    uint n_selected, cache_cap, cache_f16, n_head, kv_lora_dim, qk_nope, qk_rope, value_dim, n_ctx_orig, value_row_bytes;
    float scale, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
    uint value_type;
} args;
GlmAttention record() {
    return GlmAttention(1u, args.n_selected, args.cache_cap, args.cache_f16, args.n_head, args.kv_lora_dim, args.qk_nope, args.qk_rope,
                        args.value_dim, args.n_ctx_orig, args.value_row_bytes, args.value_type, 0u, 0u, args.n_selected, 1u, args.scale,
                        args.freq_base, args.freq_scale, args.ext_factor, args.attn_factor, args.beta_fast, args.beta_slow);
}
#elif defined(KEEL_GLM_ATT_PARTIAL) || defined(KEEL_GLM_ATT_REDUCE)
layout(std430, binding = 0) readonly buffer Args {
    uint n_selected, cache_cap, cache_f16, n_head, kv_lora_dim, qk_nope, qk_rope, value_dim, n_ctx_orig, value_row_bytes, block_rows, n_blocks;
    float scale, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
    uint value_type;
} args;
GlmAttention record() {
    return GlmAttention(1u, args.n_selected, args.cache_cap, args.cache_f16, args.n_head, args.kv_lora_dim, args.qk_nope, args.qk_rope,
                        args.value_dim, args.n_ctx_orig, args.value_row_bytes, args.value_type, 0u, 0u, args.block_rows, args.n_blocks,
                        args.scale, args.freq_base, args.freq_scale, args.ext_factor, args.attn_factor, args.beta_fast, args.beta_slow);
}
#else
layout(std430, binding = 0) readonly buffer Args {
    uint n_tokens, n_selected, cache_cap, cache_f16, n_head, kv_lora_dim, qk_nope, qk_rope, value_dim, n_ctx_orig, value_row_bytes,
        value_type, pos0;
    float scale, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
    uint head_base;
} args;
GlmAttention record() {
    return GlmAttention(args.n_tokens, args.n_selected, args.cache_cap, args.cache_f16, args.n_head, args.kv_lora_dim, args.qk_nope,
                        args.qk_rope, args.value_dim, args.n_ctx_orig, args.value_row_bytes, args.value_type, args.pos0, args.head_base,
                        args.n_selected, 1u, args.scale, args.freq_base, args.freq_scale, args.ext_factor, args.attn_factor,
                        args.beta_fast, args.beta_slow);
}
#endif
// The latent row handed to the value projection (or written out).
shared float keel_glm_latent[1024];
#endif

#if defined(KEEL_GLM_ATT_VALUE) || defined(KEEL_GLM_ATT_REDUCE)
#ifdef KEEL_GLM_ATT_VALUE
layout(std430, binding = KEEL_GLM_ATT_VALUE) readonly buffer Values { uint wa[]; };
#define KEEL_GLM_VALUE_OFFSET keel_pc.offset[KEEL_GLM_ATT_VALUE]
#else
layout(std430, binding = 3) readonly buffer Values { uint wa[]; };
#define KEEL_GLM_VALUE_OFFSET keel_pc.offset[3]
#endif
uint keel_weight_byte(uint bank, uint64_t at) { return (wa[uint(at >> 2)] >> (8u * uint(at & 3u))) & 0xffu; }
KEEL_DEQUANT_ROUTINES
float keel_glm_input(uint at) { return keel_glm_latent[at]; }
KEEL_GLM_ROW_ROUTINES
// Σ_j V[h][d][j] · keel_glm_latent[j] in order of j.
float keel_glm_value_dot(GlmAttention a, uint h, uint d) {
    return keel_glm_row_dot(a.value_type, KEEL_GLM_VALUE_OFFSET + uint64_t(h * a.value_dim + d) * a.value_row_bytes, a.kv_lora_dim, 0u);
}
#endif

#ifdef KEEL_GLM_ATTENTION
layout(std430, binding = 1) readonly buffer Q { float q[]; };
layout(std430, binding = 2) readonly buffer QLow { float qk_low[]; };
layout(std430, binding = 3) readonly buffer Latent { uint16_t latent_cache[]; };
layout(std430, binding = 4) readonly buffer Rope { uint16_t rope_cache[]; };
#ifdef KEEL_GLM_ATT_SELECTED
layout(std430, binding = KEEL_GLM_ATT_SELECTED) readonly buffer Selected { uint selected[]; };
#endif
#ifdef KEEL_GLM_ATT_PARTIAL
layout(std430, binding = 6) buffer PartialLora { float partial_lora[]; };
layout(std430, binding = 7) buffer PartialMs { float partial_ms[]; };
#else
layout(std430, binding = KEEL_GLM_ATT_OUT) buffer HeadsOut { float heads_out[]; };
#endif
KEEL_GLM_PAIRWISE_ROUTINES
// The rotary pairs' factors, the same for every row: taken once a group.
shared float keel_glm_freq[128];
shared float keel_glm_mix[128];
float keel_glm_magnitude;
void keel_glm_rope_factors(GlmAttention a) {
    for (uint i = gl_LocalInvocationIndex; i < a.qk_rope / 2u; i += 256u) {
        float m;
        keel_rope_factors(int(2u * i), int(a.qk_rope), int(a.n_ctx_orig), a.freq_base, a.freq_scale, a.ext_factor, a.attn_factor,
                          a.beta_fast, a.beta_slow, keel_glm_freq[i], keel_glm_mix[i], m);
    }
    float freq, mix_part;
    keel_rope_factors(0, int(a.qk_rope), int(a.n_ctx_orig), a.freq_base, a.freq_scale, a.ext_factor, a.attn_factor, a.beta_fast,
                      a.beta_slow, freq, mix_part, keel_glm_magnitude);
    barrier();
}
// Row s of token t's rows, or cache_cap when it adds nothing.
uint keel_glm_row(GlmAttention a, uint t, uint s) {
#ifdef KEEL_GLM_ATT_CAUSAL
    return s < min(a.n_selected, a.pos0 + t + 1u) ? s : a.cache_cap;
#else
    return selected[keel_pc.offset[KEEL_GLM_ATT_SELECTED] / 4u + t * a.n_selected + s];
#endif
}
#ifndef KEEL_GLM_ATT_STAGED
shared float keel_glm_weights[256];
shared uint keel_glm_rows[256];
float keel_glm_max(float v) {
    const uint tid = gl_LocalInvocationIndex;
    barrier();
    keel_glm_parts[tid] = v;
    barrier();
    for (uint s = 128u; s > 0u; s >>= 1) {
        if (tid < s) keel_glm_parts[tid] = max(keel_glm_parts[tid], keel_glm_parts[tid + s]);
        barrier();
    }
    return keel_glm_parts[0];
}
float keel_glm_latent_value(GlmAttention a, uint row, uint j) {
    const bool f16 = a.cache_f16 != 0u;
    return KEEL_GLM_CACHE_LOAD(latent_cache, keel_pc.offset[3] / 2u + row * a.kv_lora_dim * (f16 ? 1u : 2u), j, f16);
}
float keel_glm_rope_value(GlmAttention a, uint row, uint r) {
    const bool f16 = a.cache_f16 != 0u;
    return KEEL_GLM_CACHE_LOAD(rope_cache, keel_pc.offset[4] / 2u + row * a.qk_rope * (f16 ? 1u : 2u), r, f16);
}
// The score of a valid cache row for token t, head h.
float keel_glm_score(GlmAttention a, uint t, uint h, uint row) {
    const uint low0 = keel_pc.offset[2] / 4u + (t * a.n_head + h) * a.kv_lora_dim;
    const uint q0 = keel_pc.offset[1] / 4u + (t * a.n_head + h) * (a.qk_nope + a.qk_rope) + a.qk_nope;
    precise float dot_latent = 0.0f;
    for (uint j = 0u; j < a.kv_lora_dim; ++j) dot_latent = dot_latent + qk_low[low0 + j] * keel_glm_latent_value(a, row, j);
    precise float dot_rope = 0.0f;
    for (uint r = 0u; r < a.qk_rope; r += 2u) {
        float c, s;
        keel_rope_angle(float(row), keel_glm_freq[r / 2u], a.freq_scale, a.ext_factor, keel_glm_mix[r / 2u], keel_glm_magnitude, 0, c, s);
        const vec2 k = keel_rope_rotate(keel_glm_rope_value(a, row, r), keel_glm_rope_value(a, row, r + 1u), c, s);
        dot_rope = dot_rope + (q[q0 + r] * k.x + q[q0 + r + 1u] * k.y);
    }
    precise float score = (dot_latent + dot_rope) * a.scale;
    return score;
}
// Token t, head h over its rows [first, last): the online softmax into
// (M, S) and keel_glm_latent (unnormalised).
void keel_glm_attend(GlmAttention a, uint t, uint h, uint first, uint last, out float m_out, out float s_out) {
    const uint tid = gl_LocalInvocationIndex;
    barrier();
    for (uint j = tid; j < a.kv_lora_dim; j += 256u) keel_glm_latent[j] = 0.0f;
    float m = uintBitsToFloat(0xff800000u), total = 0.0f;
    for (uint c0 = first; c0 < last; c0 += 256u) {
        const uint s = c0 + tid;
        const bool in_range = s < last;
        const uint row = in_range ? keel_glm_row(a, t, s) : 0u;
#ifdef KEEL_GLM_ATT_TRUSTED
        const bool valid = in_range;
#else
        const bool valid = in_range && row < a.cache_cap;
#endif
        const float score = valid ? keel_glm_score(a, t, h, row) : uintBitsToFloat(0xff800000u);
        const float chunk_max = keel_glm_max(score);
        const float m_new = max(m, chunk_max);
        if (isinf(m_new)) continue;  // no valid row yet: uniform over the group
        precise float w = valid ? exp(score - m_new) : 0.0f;
        const float alpha = isinf(m) ? 0.0f : exp(m - m_new);
        barrier();
        keel_glm_weights[tid] = w;
        keel_glm_rows[tid] = valid ? row : 0u;
        const float chunk_sum = keel_glm_pairwise_sum(w);
        total = total * alpha + chunk_sum;
        const uint n = min(256u, last - c0);
        for (uint j = tid; j < a.kv_lora_dim; j += 256u) {
            precise float acc = keel_glm_latent[j] * alpha;
            for (uint i = 0u; i < n; ++i) {
                if (keel_glm_weights[i] != 0.0f) acc = acc + keel_glm_weights[i] * keel_glm_latent_value(a, keel_glm_rows[i], j);
            }
            keel_glm_latent[j] = acc;
        }
        m = m_new;
    }
    barrier();
    m_out = m;
    s_out = total;
}
// Heads this group takes: G from head g·G.
#if defined(KEEL_KERNEL_kernel_glm_attention_indexed_decode) || defined(KEEL_KERNEL_kernel_glm_attention_indexed_batch)
const uint heads_per_group = 1u;
#elif defined(KEEL_KERNEL_kernel_glm_attention_indexed_batch_group2)
const uint heads_per_group = 2u;
#elif defined(KEEL_KERNEL_kernel_glm_attention_indexed_batch_q2_group4)
const uint heads_per_group = 4u;
#else
const uint heads_per_group = 8u;
#endif
void main() {
    const GlmAttention a = record();
    const uint tid = gl_LocalInvocationIndex;
    keel_glm_rope_factors(a);
#ifdef KEEL_GLM_ATT_PARTIAL
    const uint t = 0u, block = gl_WorkGroupID.y;
    const uint first = min(a.n_selected, block * a.block_rows), last = min(a.n_selected, first + a.block_rows);
#else
    const uint t = gl_WorkGroupID.y;
    const uint first = 0u, last = a.n_selected;
#endif
    for (uint k = 0u; k < heads_per_group; ++k) {
        const uint h = a.head_base + gl_WorkGroupID.x * heads_per_group + k;
        if (h >= a.n_head) break;
        float m, total;
        keel_glm_attend(a, t, h, first, last, m, total);
#ifdef KEEL_GLM_ATT_PARTIAL
        const uint at = block * a.n_head + h;
        for (uint j = tid; j < a.kv_lora_dim; j += 256u) partial_lora[keel_pc.offset[6] / 4u + at * a.kv_lora_dim + j] = keel_glm_latent[j];
        if (tid == 0u) {
            partial_ms[keel_pc.offset[7] / 4u + 2u * at] = m;
            partial_ms[keel_pc.offset[7] / 4u + 2u * at + 1u] = total;
        }
#else
        const float inv = total > 0.0f ? 1.0f / max(total, 1e-20f) : 0.0f;
        for (uint j = tid; j < a.kv_lora_dim; j += 256u) keel_glm_latent[j] = keel_glm_latent[j] * inv;
        barrier();
#ifdef KEEL_GLM_ATT_VALUE
        if (a.value_type != 1u) {
            const uint out0 = keel_pc.offset[KEEL_GLM_ATT_OUT] / 4u + (t * a.n_head + h) * a.value_dim;
            for (uint d = tid; d < a.value_dim; d += 256u) heads_out[out0 + d] = keel_glm_value_dot(a, h, d);
            continue;
        }
#endif
        for (uint j = tid; j < a.kv_lora_dim; j += 256u) heads_out[keel_pc.offset[KEEL_GLM_ATT_OUT] / 4u + (t * a.n_head + h) * a.kv_lora_dim + j] = keel_glm_latent[j];
#endif
    }
}
#else
// Eight heads a group, one a simdgroup of 32 lanes: lane l holds latent
// query values 16l .. 16l + 15 of its head (and lanes 0-15 rotary query
// values 4l .. 4l + 3) and the same 16 values of the head's unnormalised
// latent accumulator. Rows come 8 at a time, their latent values staged as
// the cache's halves and their rotary parts rotated once for all heads;
// a row's score is the lanes' partial sums added in lane order, times the
// scale; an online softmax from M = -FLT_MAX/2 takes the valid rows in order.
const uint staged_rows = 8u;
shared uint keel_glm_stage_latent[staged_rows * 256u];  // two halves a word
shared float keel_glm_stage_rope[staged_rows * 64u];
shared bool keel_glm_stage_valid[staged_rows];
shared float keel_glm_partials[8u * staged_rows * 32u];  // [head][row][lane]
shared float keel_glm_scores[8u * staged_rows];
void main() {
    const GlmAttention a = record();
    const uint tid = gl_LocalInvocationIndex, sg = tid / 32u, lane = tid % 32u;
    keel_glm_rope_factors(a);
#ifdef KEEL_GLM_ATT_PARTIAL
    const uint t = 0u, block = gl_WorkGroupID.y;
    const uint first = min(a.n_selected, block * a.block_rows), last = min(a.n_selected, first + a.block_rows);
#else
    const uint t = gl_WorkGroupID.y;
    const uint first = 0u, last = a.n_selected;
#endif
    const uint h = a.head_base + gl_WorkGroupID.x * 8u + sg;
    const bool head = h < a.n_head;
    float low[16], q_rope[4], o[16];
    const uint low0 = keel_pc.offset[2] / 4u + (t * a.n_head + h) * 512u + 16u * lane;
    const uint q0 = keel_pc.offset[1] / 4u + (t * a.n_head + h) * (a.qk_nope + 64u) + a.qk_nope + 4u * lane;
    // A surplus head's lanes (past n_head) read nothing and score zeros.
    for (uint i = 0u; i < 16u; ++i) {
        low[i] = 0.0f;
        o[i] = 0.0f;
        if (head) low[i] = qk_low[low0 + i];
    }
    for (uint k = 0u; k < 4u; ++k) {
        q_rope[k] = 0.0f;
        if (head && lane < 16u) q_rope[k] = q[q0 + k];
    }
    float m = -3.40282347e38 / 2.0, total = 0.0f;
    for (uint c0 = first; c0 < last; c0 += staged_rows) {
        barrier();
        // Stage: words of the rows' latent halves; one rotary pair a thread.
        for (uint k = tid; k < staged_rows * 256u; k += 256u) {
            const uint s = c0 + k / 256u;
            const uint row = s < last ? keel_glm_row(a, t, s) : a.cache_cap;
#ifdef KEEL_GLM_ATT_TRUSTED
            const bool valid = s < last;
#else
            const bool valid = s < last && row < a.cache_cap;
#endif
            // An invalid row stages zeros and reads nothing.
            uint halves = 0u;
            if (valid) {
                const uint base = keel_pc.offset[3] / 2u + row * 512u + 2u * (k % 256u);
                halves = uint(latent_cache[base]) | (uint(latent_cache[base + 1u]) << 16);
            }
            keel_glm_stage_latent[k] = halves;
            if (k % 256u == 0u) keel_glm_stage_valid[k / 256u] = valid;
            if (k % 256u < 32u) {
                const uint pair = k % 256u;
                vec2 k2 = vec2(0.0f);
                if (valid) {
                    float c, sn;
                    keel_rope_angle(float(row), keel_glm_freq[pair], a.freq_scale, a.ext_factor, keel_glm_mix[pair], keel_glm_magnitude, 0, c, sn);
                    const uint r0 = keel_pc.offset[4] / 2u + row * 64u + 2u * pair;
                    k2 = keel_rope_rotate(keel_f16_to_f32(uint(rope_cache[r0])), keel_f16_to_f32(uint(rope_cache[r0 + 1u])), c, sn);
                }
                keel_glm_stage_rope[(k / 256u) * 64u + 2u * pair] = k2.x;
                keel_glm_stage_rope[(k / 256u) * 64u + 2u * pair + 1u] = k2.y;
            }
        }
        barrier();
        // Each lane's share of every staged row's score.
        for (uint r = 0u; r < staged_rows; ++r) {
            precise float part = 0.0f;
            for (uint i = 0u; i < 8u; ++i) {
                const vec2 v = unpackHalf2x16(keel_glm_stage_latent[r * 256u + 8u * lane + i]);
                part = part + low[2u * i] * v.x;
                part = part + low[2u * i + 1u] * v.y;
            }
            // Only lanes 0-15 hold rotary values: the others would read
            // past the row (past the stage for the last), where a zero
            // query times a stale infinity is NaN.
            if (lane < 16u) {
                for (uint k = 0u; k < 4u; ++k) part = part + q_rope[k] * keel_glm_stage_rope[r * 64u + 4u * lane + k];
            }
            keel_glm_partials[(sg * staged_rows + r) * 32u + lane] = part;
        }
        barrier();
        if (lane < staged_rows) {
            precise float score = 0.0f;
            for (uint l = 0u; l < 32u; ++l) score = score + keel_glm_partials[(sg * staged_rows + lane) * 32u + l];
            keel_glm_scores[sg * staged_rows + lane] = score * a.scale;
        }
        barrier();
        for (uint r = 0u; r < staged_rows; ++r) {
            if (!keel_glm_stage_valid[r]) continue;
            const float score = keel_glm_scores[sg * staged_rows + r];
            const float m_new = max(m, score);
            const float alpha = exp(m - m_new), w = exp(score - m_new);
            total = total * alpha + w;
            for (uint i = 0u; i < 8u; ++i) {
                const vec2 v = unpackHalf2x16(keel_glm_stage_latent[r * 256u + 8u * lane + i]);
                o[2u * i] = o[2u * i] * alpha + w * v.x;
                o[2u * i + 1u] = o[2u * i + 1u] * alpha + w * v.y;
            }
            m = m_new;
        }
    }
    if (!head) return;
#ifdef KEEL_GLM_ATT_PARTIAL
    const uint at = block * a.n_head + h;
    for (uint i = 0u; i < 16u; ++i) partial_lora[keel_pc.offset[6] / 4u + at * 512u + 16u * lane + i] = o[i];
    if (lane == 0u) {
        partial_ms[keel_pc.offset[7] / 4u + 2u * at] = m;
        partial_ms[keel_pc.offset[7] / 4u + 2u * at + 1u] = total;
    }
#else
    const float inv = total > 0.0f ? 1.0f / total : 0.0f;
    for (uint i = 0u; i < 16u; ++i) heads_out[keel_pc.offset[KEEL_GLM_ATT_OUT] / 4u + (t * a.n_head + h) * 512u + 16u * lane + i] = o[i] * inv;
#endif
}
#endif
#endif

// The split decode's reduce. Group h: the blocks with S > 0 combine by
// e_b = exp(M_b - M), latent = Σ_b o_b · e_b / max(Σ_b S_b · e_b, 1e-20),
// then the value projection.
#ifdef KEEL_GLM_ATT_REDUCE
layout(std430, binding = 1) readonly buffer PartialLora { float partial_lora[]; };
layout(std430, binding = 2) readonly buffer PartialMs { float partial_ms[]; };
layout(std430, binding = 4) buffer HeadsOut { float heads_out[]; };
void main() {
    const GlmAttention a = record();
    const uint h = gl_WorkGroupID.x, tid = gl_LocalInvocationIndex, ms0 = keel_pc.offset[2] / 4u, lora0 = keel_pc.offset[1] / 4u;
    float m = uintBitsToFloat(0xff800000u);
    for (uint b = 0u; b < a.n_blocks; ++b) {
        if (partial_ms[ms0 + 2u * (b * a.n_head + h) + 1u] > 0.0f) m = max(m, partial_ms[ms0 + 2u * (b * a.n_head + h)]);
    }
    precise float denom = 0.0f;
    for (uint b = 0u; b < a.n_blocks; ++b) {
        const uint at = b * a.n_head + h;
        if (partial_ms[ms0 + 2u * at + 1u] > 0.0f) denom = denom + partial_ms[ms0 + 2u * at + 1u] * exp(partial_ms[ms0 + 2u * at] - m);
    }
    denom = max(denom, 1e-20f);
    for (uint j = tid; j < a.kv_lora_dim; j += 256u) {
        precise float acc = 0.0f;
        for (uint b = 0u; b < a.n_blocks; ++b) {
            const uint at = b * a.n_head + h;
            if (partial_ms[ms0 + 2u * at + 1u] > 0.0f) acc = acc + partial_lora[lora0 + at * a.kv_lora_dim + j] * exp(partial_ms[ms0 + 2u * at] - m);
        }
        keel_glm_latent[j] = acc / denom;
    }
    barrier();
    for (uint d = tid; d < a.value_dim; d += 256u) heads_out[keel_pc.offset[4] / 4u + h * a.value_dim + d] = keel_glm_value_dot(a, h, d);
}
#endif
