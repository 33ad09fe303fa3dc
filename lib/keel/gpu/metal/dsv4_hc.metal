// GLSL compute kernels of this family; each is a section "#ifdef KEEL_KERNEL_<name>".
//
// Hyper-connection kernels. A token's state is n_hc streams of n_embd F32
// values; a mixing row of n_hc x (n_hc + 2) values splits into pre weights,
// post gates and the n_hc x n_hc combination matrix C (row r, column c at
// 2 n_hc + r n_hc + c), which Sinkhorn normalisation makes doubly
// stochastic. The arithmetic every kernel shares sits in the precise
// functions below, so fused and 4-stream kernels give the general kernels'
// bits. Binding 0 is always the record.

#define KEEL_HC_MAX 16

// The token of a thread in a grid of tokens along y, folded over z past
// 65,535 tokens.
uint keel_hc_token() { return gl_WorkGroupID.y + 65535u * gl_WorkGroupID.z; }
#define KEEL_HC_MIX_MAX (KEEL_HC_MAX * (KEEL_HC_MAX + 2))

// Every split takes its sigmoids through tanh when the library is built with
// KEEL_METAL_HC_STABLE (the default), so the fused and separate splits agree.
#ifdef KEEL_METAL_HC_STABLE
const bool keel_hc_stable = true;
#else
const bool keel_hc_stable = false;
#endif

float keel_hc_sigmoid_exp(float x) {
    precise float y = 1.0f / (1.0f + exp(-x));
    return y;
}

// Every column of C (from 2n in m) times 1 / (its sum + eps), rows in order.
void keel_hc_column_step(inout float m[KEEL_HC_MIX_MAX], int n, float eps) {
    const int c0 = 2 * n;
    for (int c = 0; c < n; ++c) {
        precise float sum = 0.0f;
        for (int r = 0; r < n; ++r) sum = sum + m[c0 + r * n + c];
        precise float inv = 1.0f / (sum + eps);
        for (int r = 0; r < n; ++r) {
            precise float v = m[c0 + r * n + c] * inv;
            m[c0 + r * n + c] = v;
        }
    }
}

// One row of the split: pre[i] = sigmoid(m[i] s0 + b[i]) + eps, post[i] =
// 2 sigmoid(m[n + i] s1 + b[n + i]) and C from the row softmax of
// m s2 + b (plus eps), then a column step and iters - 1 rounds of a row and
// a column step; each step multiplies by 1 / (sum + eps), sums in index
// order. `stable` takes the sigmoids through tanh. The result replaces m.
void keel_hc_split(inout float m[KEEL_HC_MIX_MAX], float s0, float s1, float s2, float b[KEEL_HC_MIX_MAX], int n, int iters,
                   float eps, bool stable) {
    for (int i = 0; i < n; ++i) {
        precise float zp = m[i] * s0 + b[i];
        precise float zq = m[n + i] * s1 + b[n + i];
        precise float pre, post;
        if (stable) {
            pre = 0.5f * tanh(0.5f * zp) + 0.5f;
            post = 1.0f + tanh(0.5f * zq);
        } else {
            pre = keel_hc_sigmoid_exp(zp);
            post = 2.0f * keel_hc_sigmoid_exp(zq);
        }
        precise float pre_eps = pre + eps;
        m[i] = pre_eps;
        m[n + i] = post;
    }
    const int c0 = 2 * n;
    for (int r = 0; r < n; ++r) {
        float row_max = -3.402823466e38f;
        for (int c = 0; c < n; ++c) {
            precise float z = m[c0 + r * n + c] * s2 + b[c0 + r * n + c];
            m[c0 + r * n + c] = z;
            row_max = max(row_max, z);
        }
        precise float sum = 0.0f;
        for (int c = 0; c < n; ++c) {
            precise float e = exp(m[c0 + r * n + c] - row_max);
            m[c0 + r * n + c] = e;
            sum = sum + e;
        }
        precise float inv = 1.0f / sum;
        for (int c = 0; c < n; ++c) {
            precise float v = m[c0 + r * n + c] * inv + eps;
            m[c0 + r * n + c] = v;
        }
    }
    keel_hc_column_step(m, n, eps);
    for (int round = 1; round < iters; ++round) {
        for (int r = 0; r < n; ++r) {
            precise float sum = 0.0f;
            for (int c = 0; c < n; ++c) sum = sum + m[c0 + r * n + c];
            precise float inv = 1.0f / (sum + eps);
            for (int c = 0; c < n; ++c) {
                precise float v = m[c0 + r * n + c] * inv;
                m[c0 + r * n + c] = v;
            }
        }
        keel_hc_column_step(m, n, eps);
    }
}

// One step of a weighted sum over streams: acc + state x weight, fused.
float keel_hc_weigh(float acc, float state, float weight) {
    precise float v = fma(state, weight, acc);
    return v;
}

// The expand of one output value: y x post, then + C[r][j] x res[r] fused,
// r = 0 .. n_hc - 1 (keel_hc_expand_step in that order).
float keel_hc_expand_start(float y, float post) {
    precise float v = y * post;
    return v;
}

float keel_hc_expand_step(float acc, float comb, float residual) {
    precise float v = fma(comb, residual, acc);
    return v;
}

float keel_hc_block_sum(float block, float add) {
    precise float y = block + add;
    return y;
}

#if defined(KEEL_KERNEL_kernel_dsv4_hc_split_weighted_sum_norm4) || defined(KEEL_KERNEL_kernel_dsv4_hc_weighted_sum_norm4)
// The reduced row of one token (n_embd <= 7,168), the lanes of the sums of
// its squares, the 32 group sums and their total.
#define KEEL_HC_ROW4_MAX 1792
shared vec4 keel_hc_row[KEEL_HC_ROW4_MAX];
shared float keel_hc_lanes[256];
shared float keel_hc_partial[32];
shared float keel_hc_total;

float keel_hc_sum_squares(vec4 v) {
    precise float s = v.x * v.x + v.y * v.y + v.z * v.z + v.w * v.w;
    return s;
}

// The simdgroup sum's butterfly (keel_simd_sum) within each group of 32 of
// the 256 threads: at steps 16, 8, 4, 2, 1 a thread adds that of lane ^ step.
float keel_hc_group_butterfly(float v) {
    const uint lane = gl_LocalInvocationID.x;
    for (uint step = 16u; step > 0u; step >>= 1) {
        keel_hc_lanes[lane] = v;
        barrier();
        precise float s = v + keel_hc_lanes[lane ^ step];
        v = s;
        barrier();
    }
    return v;
}

// The row's sum of squares over its q 4-vectors, on every thread, in the
// weighted RMS norm's order (norm.metal) so that the fused norm has its
// bits: the partial sums of T = min(q, 1024) threads over 4-vectors t,
// t + T, ... (four rounds of the 256 threads here), the butterfly over each
// group of 32 partials, then over the 32 group sums. Every thread of the
// group calls it.
float keel_hc_row_sum_squares(uint q) {
    const uint lane = gl_LocalInvocationID.x, threads = min(q, 1024u);
    barrier();
    for (uint round = 0u; round < 4u; ++round) {
        const uint t = 256u * round + lane;
        precise float own = 0.0f;
        if (t < threads) {
            for (uint i = t; i < q; i += threads) own = own + keel_hc_sum_squares(keel_hc_row[i]);
        }
        const float group = keel_hc_group_butterfly(own);
        if (lane % 32u == 0u) keel_hc_partial[8u * round + lane / 32u] = group;
    }
    barrier();
    const float total = keel_hc_group_butterfly(lane < 32u ? keel_hc_partial[lane] : 0.0f);
    if (lane == 0u) keel_hc_total = total;
    barrier();
    return keel_hc_total;
}

// The RMS norm factor as the weighted RMS norm takes it: 1 / sqrt(ss / n + eps).
float keel_hc_norm_factor(float ss, float n, float eps) {
    precise float mean = ss / n;
    precise float k = 1.0f / sqrt(mean + eps);
    return k;
}

float keel_hc_normed(float v, float k, float w) {
    precise float y = v * k * w;
    return y;
}
#endif

// One thread per row: the split of each mixing row (mix_hc values apart)
// into the split row (nb1 bytes apart). Bindings: 1 mixes, 2 scales, 3 base, 4 split.
#ifdef KEEL_KERNEL_kernel_dsv4_hc_split_sinkhorn
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Args {
    int n_hc, sinkhorn_iters;
    int64_t n_rows, mix_hc;
    uint64_t nb01, nb1;
    float eps;
} args;
layout(std430, binding = 1) readonly buffer Mix { float mixes[]; };
layout(std430, binding = 2) readonly buffer Scale { float scale[]; };
layout(std430, binding = 3) readonly buffer Base { float base[]; };
layout(std430, binding = 4) buffer Split { float split[]; };
void main() {
    const uint row = gl_GlobalInvocationID.x + gl_NumWorkGroups.x * gl_WorkGroupSize.x * gl_GlobalInvocationID.y;
    if (row >= uint(args.n_rows)) return;
    const int n = args.n_hc, mix = n * (n + 2);
    const uint src = keel_pc.offset[1] / 4 + row * uint(args.mix_hc);
    const uint dst = uint((uint64_t(keel_pc.offset[4]) + uint64_t(row) * args.nb1) / 4);
    const uint s = keel_pc.offset[2] / 4, b0 = keel_pc.offset[3] / 4;
    float m[KEEL_HC_MIX_MAX], b[KEEL_HC_MIX_MAX];
    for (int i = 0; i < mix; ++i) {
        m[i] = mixes[src + uint(i)];
        b[i] = base[b0 + uint(i)];
    }
    keel_hc_split(m, scale[s], scale[s + 1u], scale[s + 2u], b, n, args.sinkhorn_iters, args.eps, keel_hc_stable);
    for (int i = 0; i < mix; ++i) split[dst + uint(i)] = m[i];
}
#endif

// One thread per output value: out[t][d] = sum over h of state[t][h][d] x
// w[t][h], fused, h in order; x covers a row's values, y (folded over z
// past 65,535) the tokens. Bindings: 1 state, 2 weights, 3 out.
#ifdef KEEL_KERNEL_kernel_dsv4_hc_weighted_sum
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Args {
    int64_t n_embd, n_hc, n_tokens;
    uint64_t nb_x0, nb_x1, nb_x2, nb_w0, nb_w1, nb0, nb1;
} args;
layout(std430, binding = 1) readonly buffer State { float state[]; };
layout(std430, binding = 2) readonly buffer Weights { float weights[]; };
layout(std430, binding = 3) buffer Out { float out_row[]; };
void main() {
    const uint d = gl_GlobalInvocationID.x, t = keel_hc_token();
    if (d >= uint(args.n_embd) || t >= uint(args.n_tokens)) return;
    float acc = 0.0f;
    for (uint h = 0u; h < uint(args.n_hc); ++h) {
        const float x = state[uint((keel_pc.offset[1] + t * args.nb_x2 + h * args.nb_x1 + d * args.nb_x0) / 4)];
        const float w = weights[uint((keel_pc.offset[2] + t * args.nb_w1 + h * args.nb_w0) / 4)];
        acc = keel_hc_weigh(acc, x, w);
    }
    out_row[uint((keel_pc.offset[3] + t * args.nb1 + d * args.nb0) / 4)] = acc;
}
#endif

#if defined(KEEL_KERNEL_kernel_dsv4_hc_split_weighted_sum) || defined(KEEL_KERNEL_kernel_dsv4_hc_split_weighted_sum_norm4)
layout(std430, binding = 1) readonly buffer Mix { float mixes[]; };
layout(std430, binding = 2) readonly buffer Scale { float scale[]; };
layout(std430, binding = 3) readonly buffer Base { float base[]; };
layout(std430, binding = 4) readonly buffer State { float state[]; };
layout(std430, binding = 5) buffer Split { float split[]; };
layout(std430, binding = 6) buffer Out { float out_row[]; };
shared float keel_hc_pre[4];

// Thread 0 splits the group's row (its sigmoids as the split kernel takes
// them), writes the split row and leaves the pre weights in keel_hc_pre for
// every thread.
void keel_hc_split_row_of_group(uint row, uint64_t nb_mix1, uint64_t nb_split1, int iters, float eps) {
    if (gl_LocalInvocationID.x == 0u) {
        const uint src = uint((uint64_t(keel_pc.offset[1]) + uint64_t(row) * nb_mix1) / 4);
        const uint dst = uint((uint64_t(keel_pc.offset[5]) + uint64_t(row) * nb_split1) / 4);
        const uint s = keel_pc.offset[2] / 4, b0 = keel_pc.offset[3] / 4;
        float m[KEEL_HC_MIX_MAX], b[KEEL_HC_MIX_MAX];
        for (int i = 0; i < 24; ++i) {
            m[i] = mixes[src + uint(i)];
            b[i] = base[b0 + uint(i)];
        }
        keel_hc_split(m, scale[s], scale[s + 1u], scale[s + 2u], b, 4, iters, eps, keel_hc_stable);
        for (int i = 0; i < 24; ++i) split[dst + uint(i)] = m[i];
        for (int i = 0; i < 4; ++i) keel_hc_pre[i] = m[i];
    }
    barrier();
}

// The weighted sum of value d of the row with the group's pre weights.
float keel_hc_group_sum(uint row, uint d, uint64_t nb_x0, uint64_t nb_x1, uint64_t nb_x2) {
    float acc = 0.0f;
    for (uint h = 0u; h < 4u; ++h) {
        const float x = state[uint((uint64_t(keel_pc.offset[4]) + uint64_t(row) * nb_x2 + uint64_t(h) * nb_x1 + uint64_t(d) * nb_x0) / 4)];
        acc = keel_hc_weigh(acc, x, keel_hc_pre[h]);
    }
    return acc;
}
#endif

// Group per row, four streams: the split of the row, then its weighted sum
// with the pre weights. Bindings: 1 mixes, 2 scales, 3 base, 4 state,
// 5 split, 6 out.
#ifdef KEEL_KERNEL_kernel_dsv4_hc_split_weighted_sum
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    int64_t n_embd;
    int n_hc, sinkhorn_iters;
    int64_t n_rows, mix_hc;
    uint64_t nb_mix1, nb_split1, nb_x0, nb_x1, nb_x2, nb0, nb1;
    float eps;
} args;
void main() {
    const uint row = gl_WorkGroupID.x + gl_NumWorkGroups.x * gl_WorkGroupID.y;
    if (row >= uint(args.n_rows)) return;
    keel_hc_split_row_of_group(row, args.nb_mix1, args.nb_split1, args.sinkhorn_iters, args.eps);
    for (uint d = gl_LocalInvocationID.x; d < uint(args.n_embd); d += gl_WorkGroupSize.x) {
        const float v = keel_hc_group_sum(row, d, args.nb_x0, args.nb_x1, args.nb_x2);
        out_row[uint((uint64_t(keel_pc.offset[6]) + uint64_t(row) * args.nb1 + uint64_t(d) * args.nb0) / 4)] = v;
    }
}
#endif

// As the split and weighted sum, then the RMS norm of the reduced row times
// the norm weights (n_embd a multiple of 4, at most 7,168), with the
// weighted RMS norm's bits. Bindings 7 norm weights, 8 norm out.
#ifdef KEEL_KERNEL_kernel_dsv4_hc_split_weighted_sum_norm4
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    int64_t n_embd;
    int n_hc, sinkhorn_iters;
    int64_t n_rows, mix_hc;
    uint64_t nb_mix1, nb_split1, nb_x0, nb_x1, nb_x2, nb0, nb1, nb_norm1;
    float eps, norm_eps;
} args;
layout(std430, binding = 7) readonly buffer NormWeight { float norm_weight[]; };
layout(std430, binding = 8) buffer NormOut { float norm_out[]; };
void main() {
    const uint row = gl_WorkGroupID.x + gl_NumWorkGroups.x * gl_WorkGroupID.y;
    if (row >= uint(args.n_rows)) return;
    const uint q = uint(args.n_embd) / 4u;
    keel_hc_split_row_of_group(row, args.nb_mix1, args.nb_split1, args.sinkhorn_iters, args.eps);
    for (uint i = gl_LocalInvocationID.x; i < q; i += gl_WorkGroupSize.x) {
        vec4 v;
        for (uint k = 0u; k < 4u; ++k) v[k] = keel_hc_group_sum(row, 4u * i + k, args.nb_x0, args.nb_x1, args.nb_x2);
        keel_hc_row[i] = v;
        const uint at = uint((uint64_t(keel_pc.offset[6]) + uint64_t(row) * args.nb1 + uint64_t(4u * i) * args.nb0) / 4);
        for (uint k = 0u; k < 4u; ++k) out_row[at + k] = v[k];
    }
    const float ss = keel_hc_row_sum_squares(q);
    const float k = keel_hc_norm_factor(ss, float(args.n_embd), args.norm_eps);
    const uint w0 = keel_pc.offset[7] / 4, n0 = uint((uint64_t(keel_pc.offset[8]) + uint64_t(row) * args.nb_norm1) / 4);
    for (uint i = gl_LocalInvocationID.x; i < q; i += gl_WorkGroupSize.x) {
        for (uint j = 0u; j < 4u; ++j) norm_out[n0 + 4u * i + j] = keel_hc_normed(keel_hc_row[i][j], k, norm_weight[w0 + 4u * i + j]);
    }
}
#endif

// One group, one row, four streams: the weighted sum of the state with
// plain weights, then its RMS norm times the norm weights.
// Bindings: 1 state, 2 weights, 3 out, 4 norm weights, 5 norm out.
#ifdef KEEL_KERNEL_kernel_dsv4_hc_weighted_sum_norm4
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    int64_t n_embd, n_hc, n_tokens;
    uint64_t nb_x0, nb_x1, nb_x2, nb_w0, nb_w1, nb0, nb1, nb_norm1;
    float norm_eps;
} args;
layout(std430, binding = 1) readonly buffer State { float state[]; };
layout(std430, binding = 2) readonly buffer Weights { float weights[]; };
layout(std430, binding = 3) buffer Out { float out_row[]; };
layout(std430, binding = 4) readonly buffer NormWeight { float norm_weight[]; };
layout(std430, binding = 5) buffer NormOut { float norm_out[]; };
void main() {
    const uint q = uint(args.n_embd) / 4u;
    for (uint i = gl_LocalInvocationID.x; i < q; i += gl_WorkGroupSize.x) {
        vec4 v;
        for (uint k = 0u; k < 4u; ++k) {
            const uint64_t d = uint64_t(4u * i + k);
            float acc = 0.0f;
            for (uint h = 0u; h < 4u; ++h) {
                const float x = state[uint((keel_pc.offset[1] + h * args.nb_x1 + d * args.nb_x0) / 4)];
                acc = keel_hc_weigh(acc, x, weights[uint((keel_pc.offset[2] + h * args.nb_w0) / 4)]);
            }
            v[k] = acc;
            out_row[uint((keel_pc.offset[3] + d * args.nb0) / 4)] = acc;
        }
        keel_hc_row[i] = v;
    }
    const float ss = keel_hc_row_sum_squares(q);
    const float k = keel_hc_norm_factor(ss, float(args.n_embd), args.norm_eps);
    const uint w0 = keel_pc.offset[4] / 4, n0 = keel_pc.offset[5] / 4;
    for (uint i = gl_LocalInvocationID.x; i < q; i += gl_WorkGroupSize.x) {
        for (uint j = 0u; j < 4u; ++j) norm_out[n0 + 4u * i + j] = keel_hc_normed(keel_hc_row[i][j], k, norm_weight[w0 + 4u * i + j]);
    }
}
#endif

// The output head's four weights of one row, staged in the output as the
// four elementwise steps are: x scale, + base, sigmoid, post_scale x + eps.
// Bindings: 1 pre, 2 scale (one float), 3 base, 4 out.
#ifdef KEEL_KERNEL_kernel_dsv4_output_hc_weights4
layout(local_size_x = 2) in;
layout(std430, binding = 0) readonly buffer Args { float post_scale, eps; } args;
layout(std430, binding = 1) readonly buffer Pre { float pre[]; };
layout(std430, binding = 2) readonly buffer Scale { float scale[]; };
layout(std430, binding = 3) readonly buffer Base { float base[]; };
layout(std430, binding = 4) coherent buffer Out { float out_w[]; };
void main() {
    const uint p = keel_pc.offset[1] / 4, o = keel_pc.offset[4] / 4, b = keel_pc.offset[3] / 4;
    const float s = scale[keel_pc.offset[2] / 4];
    for (uint i = gl_LocalInvocationID.x; i < 4u; i += 2u) {
        precise float v = pre[p + i] * s;
        out_w[o + i] = v;
    }
    memoryBarrierBuffer();
    barrier();
    for (uint i = gl_LocalInvocationID.x; i < 4u; i += 2u) {
        precise float v = out_w[o + i] + base[b + i];
        out_w[o + i] = v;
    }
    memoryBarrierBuffer();
    barrier();
    for (uint i = gl_LocalInvocationID.x; i < 4u; i += 2u) out_w[o + i] = keel_hc_sigmoid_exp(out_w[o + i]);
    memoryBarrierBuffer();
    barrier();
    for (uint i = gl_LocalInvocationID.x; i < 4u; i += 2u) {
        precise float v = args.post_scale * out_w[o + i] + args.eps;
        out_w[o + i] = v;
    }
}
#endif

#if defined(KEEL_KERNEL_kernel_dsv4_hc_expand) || defined(KEEL_KERNEL_kernel_dsv4_hc_expand4)
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Args {
    int64_t n_embd, n_hc, n_tokens;
    uint64_t nb_block0, nb_block1, nb_add0, nb_add1, nb_res0, nb_res1, nb_res2, nb_post0, nb_post1, nb_comb0, nb_comb1, nb_comb2, nb0, nb1, nb2;
    int has_add;
} args;
layout(std430, binding = 1) readonly buffer Block { float block[]; };
layout(std430, binding = 2) readonly buffer Res { float res[]; };
layout(std430, binding = 3) readonly buffer Post { float post[]; };
layout(std430, binding = 4) readonly buffer Comb { float comb[]; };
layout(std430, binding = 5) readonly buffer Add { float add[]; };
layout(std430, binding = 6) buffer Out { float out_state[]; };

// Word indices in 32 bits: every index a binding takes fits them.
uint keel_hc_word(uint binding, uint64_t t_bytes, uint t, uint64_t a_bytes, uint a, uint64_t b_bytes, uint b) {
    return keel_pc.offset[binding] / 4u + t * uint(t_bytes / 4u) + a * uint(a_bytes / 4u) + b * uint(b_bytes / 4u);
}

float keel_hc_y(uint t, uint d) {
    const float b = block[keel_hc_word(1u, args.nb_block1, t, args.nb_block0, d, 0ul, 0u)];
    if (args.has_add == 0) return b;
    return keel_hc_block_sum(b, add[keel_hc_word(5u, args.nb_add1, t, args.nb_add0, d, 0ul, 0u)]);
}

float keel_hc_res(uint t, uint r, uint d) { return res[keel_hc_word(2u, args.nb_res2, t, args.nb_res1, r, args.nb_res0, d)]; }

float keel_hc_comb(uint t, uint r, uint j) { return comb[keel_hc_word(4u, args.nb_comb2, t, args.nb_comb1, r, args.nb_comb0, j)]; }

float keel_hc_post(uint t, uint j) { return post[keel_hc_word(3u, args.nb_post1, t, args.nb_post0, j, 0ul, 0u)]; }

uint keel_hc_out_at(uint t, uint j, uint d) { return keel_hc_word(6u, args.nb2, t, args.nb1, j, args.nb0, d); }

#endif

// One thread per output value (token t, stream j, dim d):
// out = y x post[j] + sum over r of C[r][j] x res[r][d], y = block (+ add);
// x covers a token's n_hc x n_embd values, y (folded over z) the tokens.
// Bindings: 1 block, 2 residual, 3 post, 4 C, 5 add (or block), 6 out.
#ifdef KEEL_KERNEL_kernel_dsv4_hc_expand
void main() {
    const uint i = gl_GlobalInvocationID.x, t = keel_hc_token();
    const uint n_embd = uint(args.n_embd), n_hc = uint(args.n_hc);
    if (i >= n_embd * n_hc || t >= uint(args.n_tokens)) return;
    const uint d = i % n_embd, j = i / n_embd;
    float v = keel_hc_expand_start(keel_hc_y(t, d), keel_hc_post(t, j));
    for (uint r = 0u; r < n_hc; ++r) v = keel_hc_expand_step(v, keel_hc_comb(t, r, j), keel_hc_res(t, r, d));
    out_state[keel_hc_out_at(t, j, d)] = v;
}
#endif

// Four streams: one thread per (token, dim) computes the four outputs.
#ifdef KEEL_KERNEL_kernel_dsv4_hc_expand4
void main() {
    const uint d = gl_GlobalInvocationID.x, t = keel_hc_token();
    if (d >= uint(args.n_embd) || t >= uint(args.n_tokens)) return;
    const float y = keel_hc_y(t, d);
    const float r0 = keel_hc_res(t, 0u, d), r1 = keel_hc_res(t, 1u, d), r2 = keel_hc_res(t, 2u, d), r3 = keel_hc_res(t, 3u, d);
    for (uint j = 0u; j < 4u; ++j) {
        float v = keel_hc_expand_start(y, keel_hc_post(t, j));
        v = keel_hc_expand_step(v, keel_hc_comb(t, 0u, j), r0);
        v = keel_hc_expand_step(v, keel_hc_comb(t, 1u, j), r1);
        v = keel_hc_expand_step(v, keel_hc_comb(t, 2u, j), r2);
        v = keel_hc_expand_step(v, keel_hc_comb(t, 3u, j), r3);
        out_state[keel_hc_out_at(t, j, d)] = v;
    }
}
#endif
