// GLSL compute kernels of this family; each is a section "#ifdef KEEL_KERNEL_<name>".
// Flash attention over F16 key and value rows of 512 (one KV head shared by
// every query head), an F16 mask row per query row (values at or below
// -65504 hidden) and one F32 sink logit per head. Queries are F32 rows
// [rows][heads][512], rounded to F16 before use; scores and sums are F32.
// Online softmax per key chunk: M' = max(M, max s), S = S·e^(M−M') + Σ e^(s−M'),
// O = O·e^(M−M') + Σ e^(s−M')·v; the sink joins last as a logit with a zero
// value; the output is O / S, or 0 when S is 0.

#define KEEL_ARGS_FLASH_ATTN_FIELDS \
    int ne01, ne02, ne03; \
    uint64_t nb01, nb02, nb03; \
    int ne11, ne_12_2, ne_12_3, ns10; \
    uint64_t nb11, nb12, nb13; \
    int ns20; \
    uint64_t nb21, nb22, nb23; \
    int ne31, ne32, ne33; \
    uint64_t nb31, nb32, nb33; \
    int ne1, ne2, ne3; \
    float scale, max_bias, m0, m1; \
    int n_head_log2; \
    float logit_softcap;

#define KEEL_FA_DV 512u
#define KEEL_FA_HIDDEN (-65504.0f)

// The single-row kernel. Threadgroup (row, head, w) holds 4 simdgroups of
// 32 lanes; work group w of nwg and simdgroup g take key chunks of 32 in
// round robin (chunk w·4 + g, step nwg·4). Each key's dot product is split
// over the 32 lanes (16 values each) and summed with the lane butterfly;
// lane i then holds key i's score and each lane accumulates 16 of the 512
// outputs. A chunk whose mask is wholly hidden leaves the state as it was.
// The simdgroups merge in order 0, 1, 2, 3; with nwg 1 the result is
// written, else the unnormalised O and (S, M) go to the partials: float4 i
// of work group w at rid·128·nwg + nwg·i + w, then the (S, M) pairs [rid][w].
#ifdef KEEL_KERNEL_kernel_flash_attn_ext_vec_f16_dk512_dv512
layout(constant_id = 423) const int16_t FC_nwg = int16_t(32);
layout(local_size_x = 128) in;
layout(std430, binding = 0) readonly buffer Args { KEEL_ARGS_FLASH_ATTN_FIELDS } args;
layout(std430, binding = 1) readonly buffer Q { float q[]; };
layout(std430, binding = 2) readonly buffer K { uint16_t k[]; };
layout(std430, binding = 3) readonly buffer V { uint16_t v[]; };
layout(std430, binding = 4) readonly buffer Mask { uint16_t mask[]; };
layout(std430, binding = 5) readonly buffer Sinks { float sinks[]; };
layout(std430, binding = 7) buffer Dst { float dst[]; };
KEEL_SIMD_ROUTINES(128)
shared float keel_fa_p[128];
shared float keel_fa_o[4 * KEEL_FA_DV];
shared float keel_fa_sm[8];
shared uint keel_fa_skip[4];

void main() {
    const uint row = gl_WorkGroupID.x, head = gl_WorkGroupID.y, w = gl_WorkGroupID.z;
    const uint nwg = uint(FC_nwg);
    const uint t = gl_LocalInvocationIndex, lane = t % 32u, g = t / 32u;
    const uint n_keys = uint(args.ne11);
    const uint n_chunks = (n_keys + 31u) / 32u;
    const uint q0 = uint((keel_pc.offset[1] + row * args.nb01 + head * args.nb02) / 4u) + 16u * lane;
    float qh[16];
    for (uint j = 0u; j < 16u; ++j) qh[j] = keel_f16_to_f32(uint(keel_f32_to_f16(q[q0 + j])));
    const uint m0 = uint((keel_pc.offset[4] + row * args.nb31) / 2u);
    float o[16];
    for (uint j = 0u; j < 16u; ++j) o[j] = 0.0f;
    float M = -3.4028235e38f / 2.0f, S = 0.0f;
    for (uint base = w * 4u; base < n_chunks; base += nwg * 4u) {
        const uint chunk = base + g;
        const uint key = chunk * 32u + lane;
        const bool present = chunk < n_chunks && key < n_keys;
        const float mv = present ? keel_f16_to_f32(uint(mask[m0 + key])) : -1.0f / 0.0f;
        const bool skip = keel_simd_max(mv) <= KEEL_FA_HIDDEN;
        // A round whose four chunks are all hidden is skipped by the whole
        // group at once (so every barrier below stays uniform).
        if (lane == 0u) keel_fa_skip[g] = skip ? 1u : 0u;
        barrier();
        const bool all_skip = keel_fa_skip[0] + keel_fa_skip[1] + keel_fa_skip[2] + keel_fa_skip[3] == 4u;
        barrier();
        if (all_skip) continue;
        float s = 0.0f;
        for (uint i = 0u; i < 32u; ++i) {
            const uint ki = chunk * 32u + i;
            float part = 0.0f;
            if (chunk < n_chunks && ki < n_keys) {
                const uint k0 = uint((keel_pc.offset[2] + ki * args.nb11) / 2u) + 16u * lane;
                for (uint j = 0u; j < 16u; ++j) part = fma(qh[j], keel_f16_to_f32(uint(k[k0 + j])), part);
            }
            const float dot = keel_simd_sum(part);
            if (lane == i) s = fma(dot, args.scale, mv);
        }
        const float smax = keel_simd_max(s);
        const float M1 = max(M, smax);
        const float p = skip ? 0.0f : exp(s - M1);
        const float psum = keel_simd_sum(p);
        keel_fa_p[t] = p;
        barrier();
        if (!skip) {
            const float ms = exp(M - M1);
            S = S * ms + psum;
            for (uint j = 0u; j < 16u; ++j) o[j] *= ms;
            for (uint i = 0u; i < 32u; ++i) {
                const uint ki = chunk * 32u + i;
                const float pi = keel_fa_p[g * 32u + i];
                if (pi == 0.0f) continue;
                const uint v0 = uint((keel_pc.offset[3] + ki * args.nb21) / 2u) + 16u * lane;
                for (uint j = 0u; j < 16u; ++j) o[j] = fma(pi, keel_f16_to_f32(uint(v[v0 + j])), o[j]);
            }
            M = M1;
        }
        barrier();
    }
    if (w == 0u && g == 0u) {
        const float sink = sinks[keel_pc.offset[5] / 4u + head];
        const float M1 = max(M, sink);
        const float ms = exp(M - M1);
        S = S * ms + exp(sink - M1);
        for (uint j = 0u; j < 16u; ++j) o[j] *= ms;
        M = M1;
    }
    for (uint j = 0u; j < 16u; ++j) keel_fa_o[g * KEEL_FA_DV + 16u * lane + j] = o[j];
    if (lane == 0u) {
        keel_fa_sm[2u * g] = S;
        keel_fa_sm[2u * g + 1u] = M;
    }
    barrier();
    if (g != 0u) return;
    float Mt = keel_fa_sm[1];
    for (uint h = 1u; h < 4u; ++h) Mt = max(Mt, keel_fa_sm[2u * h + 1u]);
    float f[4];
    float St = 0.0f;
    for (uint h = 0u; h < 4u; ++h) {
        f[h] = exp(keel_fa_sm[2u * h + 1u] - Mt);
        St += keel_fa_sm[2u * h] * f[h];
    }
    const uint rid = row * uint(args.ne1) + head;
    const uint out0 = keel_pc.offset[7] / 4u;
    for (uint j = 0u; j < 16u; ++j) {
        const uint c = 16u * lane + j;
        float acc = 0.0f;
        for (uint h = 0u; h < 4u; ++h) acc += keel_fa_o[h * KEEL_FA_DV + c] * f[h];
        if (nwg == 1u) {
            dst[out0 + rid * KEEL_FA_DV + c] = St == 0.0f ? 0.0f : acc / St;
        } else {
            dst[out0 + (rid * 128u * nwg + nwg * (c / 4u) + w) * 4u + c % 4u] = acc;
        }
    }
    if (nwg != 1u && lane == 0u) {
        const uint pairs = out0 + uint(args.ne01) * uint(args.ne1) * KEEL_FA_DV * nwg;
        dst[pairs + 2u * (rid * nwg + w)] = St;
        dst[pairs + 2u * (rid * nwg + w) + 1u] = Mt;
    }
}
#endif

// The split reduction: threadgroup rid merges the nwg partials of output
// row rid; thread i writes float4 i of the 512 outputs.
#ifdef KEEL_KERNEL_kernel_flash_attn_ext_vec_reduce
layout(constant_id = 501) const int16_t FC_nwg = int16_t(32);
layout(local_size_x = 128) in;
layout(std430, binding = 0) readonly buffer Args { int nrows; } args;
layout(std430, binding = 1) readonly buffer Partials { vec4 part4[]; };
layout(std430, binding = 2) buffer Dst { vec4 dst[]; };
float part_at(uint f) { return part4[f / 4u][f % 4u]; }

void main() {
    const uint rid = gl_WorkGroupID.x, i = gl_LocalInvocationIndex;
    const uint nwg = uint(FC_nwg);
    const uint p0 = keel_pc.offset[1] / 16u;
    const uint pairs = keel_pc.offset[1] / 4u + uint(args.nrows) * KEEL_FA_DV * nwg + 2u * rid * nwg;
    float M = -3.4028235e38f;
    for (uint w = 0u; w < nwg; ++w) M = max(M, part_at(pairs + 2u * w + 1u));
    float S = 0.0f;
    vec4 acc = vec4(0.0f);
    for (uint w = 0u; w < nwg; ++w) {
        const float ms = exp(part_at(pairs + 2u * w + 1u) - M);
        S += part_at(pairs + 2u * w) * ms;
        acc += part4[p0 + rid * 128u * nwg + nwg * i + w] * ms;
    }
    const float inv = S == 0.0f ? 0.0f : 1.0f / S;
    dst[keel_pc.offset[2] / 16u + rid * 128u + i] = acc * inv;
}
#endif

// The block map: threadgroup (i0, i1) classifies key chunk i0 (64 keys) of
// query tile i1 (8 rows): 0 wholly hidden, 2 all zero, 1 otherwise; a final
// partial chunk is always 1. Rows at or past ne31 are not read.
#ifdef KEEL_KERNEL_kernel_flash_attn_ext_blk
layout(local_size_x = 32) in;
layout(std430, binding = 0) readonly buffer Args {
    int ne01, ne30, ne31, ne32, ne33;
    uint64_t nb31, nb32, nb33;
} args;
layout(std430, binding = 1) readonly buffer Mask { uint16_t mask[]; };
layout(std430, binding = 2) buffer Blk { uint8_t blk[]; };
KEEL_SIMD_ROUTINES(32)

void main() {
    const uint i0 = gl_WorkGroupID.x, i1 = gl_WorkGroupID.y, lane = gl_LocalInvocationIndex;
    const uint nblk0 = gl_NumWorkGroups.x;
    const bool partial = i0 * 64u + 64u > uint(args.ne30);
    float lo = 3.4028235e38f, hi = -3.4028235e38f;
    if (!partial) {
        for (uint r = 0u; r < 8u; ++r) {
            const uint rowi = i1 * 8u + r;
            if (rowi >= uint(args.ne31)) break;
            const uint m0 = uint((keel_pc.offset[1] + rowi * args.nb31) / 2u) + i0 * 64u;
            for (uint c = lane; c < 64u; c += 32u) {
                const float x = keel_f16_to_f32(uint(mask[m0 + c]));
                lo = min(lo, x);
                hi = max(hi, x);
            }
        }
    }
    lo = -keel_simd_max(-lo);
    hi = keel_simd_max(hi);
    if (lane != 0u) return;
    uint8_t b = uint8_t(1);
    if (!partial && hi <= KEEL_FA_HIDDEN) b = uint8_t(0);
    if (!partial && lo == 0.0f && hi == 0.0f) b = uint8_t(2);
    blk[keel_pc.offset[2] + i1 * nblk0 + i0] = b;
}
#endif
