// GLSL compute kernels of this family; each is a section "#ifdef KEEL_KERNEL_<name>".
// RMS norms of F32 rows whose width is a multiple of 4. A row's sum of
// squares: each active thread t (t < min(width / 4, 1024)) adds the squares
// of its 4-vectors t, t + T, ... in F32, the 32-lane butterfly adds each
// simdgroup's threads, and a second butterfly adds the simdgroup partials
// (32 floats of shared memory, zeroed first). scale = 1 / sqrt(s / n + eps);
// y = (x * scale) * w, or x * scale without a weight.

#define KEEL_NORM_ROUTINES \
KEEL_SIMD_ROUTINES(1024) \
shared float keel_norm_partials[32]; \
float keel_norm_square4(vec4 v) { \
    precise float s = v.x * v.x + v.y * v.y + v.z * v.z + v.w * v.w; \
    return s; \
} \
float keel_norm_total(float own) { \
    const uint lane = gl_LocalInvocationIndex % 32u; \
    const uint sg = gl_LocalInvocationIndex / 32u; \
    if (sg == 0u) keel_norm_partials[lane] = 0.0f; \
    barrier(); \
    const float group_sum = keel_simd_sum(own); \
    if (lane == 0u) keel_norm_partials[sg] = group_sum; \
    barrier(); \
    return keel_simd_sum(keel_norm_partials[lane]); \
} \
float keel_norm_scale(float s, uint n, float eps) { \
    precise float mean = s / float(n); \
    precise float scale = 1.0f / sqrt(mean + eps); \
    return scale; \
}

#define KEEL_ARGS_NORM_FIELDS \
    int ne00, ne00_t; \
    uint64_t nb1, nb2, nb3; \
    float eps; \
    int nef1[3], nef2[3], nef3[3]; \
    uint64_t nbf1[3], nbf2[3], nbf3[3];

#ifdef KEEL_KERNEL_kernel_rms_norm_f32_4
#define KEEL_NORM_ROWS
#endif
#ifdef KEEL_KERNEL_kernel_rms_norm_mul_f32_4
#define KEEL_NORM_ROWS
#define KEEL_NORM_WEIGHTED
#endif
#ifdef KEEL_KERNEL_kernel_rms_norm_scale_f32_4
#define KEEL_NORM_ROWS
#define KEEL_NORM_SCALE_ONLY
#endif

// Rows, heads and scales: threadgroup (i1, i2, i3) normalises the row at
// i1 nbf1[0] + i2 nbf2[0] + i3 nbf3[0] of binding 1 into the row at i1 nb1 +
// i2 nb2 + i3 nb3 of binding 4, the weight row (binding 2) taken at each
// index modulo its extent; the scale form writes only the row's scale, to
// element i1 of binding 2.
#ifdef KEEL_NORM_ROWS
layout(local_size_x = 1024) in;
layout(std430, binding = 0) readonly buffer Args { KEEL_ARGS_NORM_FIELDS } args;
layout(std430, binding = 1) readonly buffer Src { vec4 src[]; };
#ifdef KEEL_NORM_SCALE_ONLY
layout(std430, binding = 2) buffer Scales { float scales[]; };
#else
layout(std430, binding = 2) readonly buffer Factor { vec4 factor[]; };
layout(std430, binding = 4) buffer Dst { vec4 dst[]; };
#endif
KEEL_NORM_ROUTINES

void main() {
    const uint64_t i1 = gl_WorkGroupID.x, i2 = gl_WorkGroupID.y, i3 = gl_WorkGroupID.z;
    const uint n4 = uint(args.ne00_t);
    const uint threads = min(n4, 1024u);
    const uint t = gl_LocalInvocationIndex;
    const uint first = uint((keel_pc.offset[1] + i1 * args.nbf1[0] + i2 * args.nbf2[0] + i3 * args.nbf3[0]) / 16u);
    float own = 0.0f;
    if (t < threads) {
        for (uint i = t; i < n4; i += threads) {
            precise float s = own + keel_norm_square4(src[first + i]);
            own = s;
        }
    }
    const float scale = keel_norm_scale(keel_norm_total(own), uint(args.ne00), args.eps);
#ifdef KEEL_NORM_SCALE_ONLY
    if (t == 0u) scales[keel_pc.offset[2] / 4u + uint(i1)] = scale;
#else
    if (t >= threads) return;
    const uint dst_first = uint((keel_pc.offset[4] + i1 * args.nb1 + i2 * args.nb2 + i3 * args.nb3) / 16u);
#ifdef KEEL_NORM_WEIGHTED
    const uint64_t f1 = i1 % uint64_t(args.nef1[1]), f2 = i2 % uint64_t(args.nef2[1]), f3 = i3 % uint64_t(args.nef3[1]);
    const uint w = uint((keel_pc.offset[2] + f1 * args.nbf1[1] + f2 * args.nbf2[1] + f3 * args.nbf3[1]) / 16u);
#endif
    for (uint i = t; i < n4; i += threads) {
        const vec4 x = src[first + i];
#ifdef KEEL_NORM_WEIGHTED
        const vec4 wv = factor[w + i];
        precise vec4 y = (x * scale) * wv;
#else
        precise vec4 y = x * scale;
#endif
        dst[dst_first + i] = y;
    }
#endif
}
#endif

// Add then norm, one row: sum_out = a + b (binding 4), norm_out = the
// weighted norm of sum_out (binding 5), each thread reading back its own sums.
#ifdef KEEL_KERNEL_kernel_add_rms_norm_mul_f32_4
layout(local_size_x = 1024) in;
layout(std430, binding = 0) readonly buffer Args { KEEL_ARGS_NORM_FIELDS } args;
layout(std430, binding = 1) readonly buffer A { vec4 a[]; };
layout(std430, binding = 2) readonly buffer B { vec4 b[]; };
layout(std430, binding = 3) readonly buffer W { vec4 w[]; };
layout(std430, binding = 4) buffer Sum { vec4 sum_out[]; };
layout(std430, binding = 5) buffer Norm { vec4 norm_out[]; };
KEEL_NORM_ROUTINES

void main() {
    const uint n4 = uint(args.ne00_t);
    const uint threads = min(n4, 1024u);
    const uint t = gl_LocalInvocationIndex;
    const uint ia = keel_pc.offset[1] / 16u, ib = keel_pc.offset[2] / 16u, iw = keel_pc.offset[3] / 16u;
    const uint is = keel_pc.offset[4] / 16u, in_ = keel_pc.offset[5] / 16u;
    float own = 0.0f;
    if (t < threads) {
        for (uint i = t; i < n4; i += threads) {
            precise vec4 v = a[ia + i] + b[ib + i];
            sum_out[is + i] = v;
            precise float s = own + keel_norm_square4(v);
            own = s;
        }
    }
    const float scale = keel_norm_scale(keel_norm_total(own), uint(args.ne00), args.eps);
    if (t >= threads) return;
    for (uint i = t; i < n4; i += threads) {
        precise vec4 y = (sum_out[is + i] * scale) * w[iw + i];
        norm_out[in_ + i] = y;
    }
}
#endif

// The query low-rank row and the key/value row of one token in one
// dispatch: threadgroup (row, 0) normalises a q row, (row, 1) a kv row, both
// with min(q_n / 4, 1024) threads. The scale is 1 / sqrt(s / n + eps) with
// KEEL_METAL_NORM_RSQRT_DISABLE, else inversesqrt(s / n + eps).
#ifdef KEEL_KERNEL_kernel_dsv4_qkv_rms_norm_f32_4
layout(local_size_x = 1024) in;
layout(std430, binding = 0) readonly buffer Args {
    int q_n, q_n4, kv_n, kv_n4;
    uint64_t q_row_stride, kv_row_stride;
    float eps;
} args;
layout(std430, binding = 1) readonly buffer QIn { vec4 q_in[]; };
layout(std430, binding = 2) readonly buffer QW { vec4 q_w[]; };
layout(std430, binding = 3) buffer QOut { vec4 q_out[]; };
layout(std430, binding = 4) readonly buffer KvIn { vec4 kv_in[]; };
layout(std430, binding = 5) readonly buffer KvW { vec4 kv_w[]; };
layout(std430, binding = 6) buffer KvOut { vec4 kv_out[]; };
KEEL_NORM_ROUTINES

vec4 load(bool kv, uint i) { return kv ? kv_in[i] : q_in[i]; }

void main() {
    const bool kv = gl_WorkGroupID.y == 1u;
    const uint row = gl_WorkGroupID.x;
    const uint n = uint(kv ? args.kv_n : args.q_n);
    const uint n4 = uint(kv ? args.kv_n4 : args.q_n4);
    const uint threads = max(min(uint(args.q_n4), 1024u), 1u);
    const uint t = gl_LocalInvocationIndex;
    const uint64_t stride = kv ? args.kv_row_stride : args.q_row_stride;
    const uint first = uint((keel_pc.offset[kv ? 4 : 1] + uint64_t(row) * stride) / 16u);
    float own = 0.0f;
    if (t < threads) {
        for (uint i = t; i < n4; i += threads) {
            precise float s = own + keel_norm_square4(load(kv, first + i));
            own = s;
        }
    }
    const float total = keel_norm_total(own);
#ifdef KEEL_METAL_NORM_RSQRT_DISABLE
    const float scale = keel_norm_scale(total, n, args.eps);
#else
    precise float mean = total / float(n);
    const float scale = inversesqrt(mean + args.eps);
#endif
    if (t >= threads) return;
    const uint w = keel_pc.offset[kv ? 5 : 2] / 16u;
    const uint dst_first = uint((keel_pc.offset[kv ? 6 : 3] + uint64_t(row) * stride) / 16u);
    for (uint i = t; i < n4; i += threads) {
        if (kv) {
            precise vec4 y = (kv_in[first + i] * scale) * kv_w[w + i];
            kv_out[dst_first + i] = y;
        } else {
            precise vec4 y = (q_in[first + i] * scale) * q_w[w + i];
            q_out[dst_first + i] = y;
        }
    }
}
#endif
