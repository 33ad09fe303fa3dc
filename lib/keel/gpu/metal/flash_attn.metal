// GLSL compute kernels of this family; each is a section "#ifdef KEEL_KERNEL_<name>".
// Flash attention over F16 key and value rows of 512 (one KV head shared by
// every query head), an F16 mask row per query row (values at or below
// -65504 hidden) and one F32 sink logit per head. Queries are F32 rows
// [rows][heads][512], rounded to F16 before use; scores and sums are F32.
// Online softmax per key chunk: M' = max(M, max s), S = S·e^(M−M') + Σ e^(s−M'),
// O = O·e^(M−M') + Σ e^(s−M')·v; the sink joins last as a logit with a zero
// value; the output is O / S, or 0 when S is 0. Also here: the pad of a
// final partial key chunk, the indexer-selected attention with its row
// sort, and the one-dispatch KV staging of the single-token attention.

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
// With has_kvpad a final partial chunk reads its keys, values and mask from
// the pad (32 key rows, 32 value rows, then 32 mask halves a row); with
// shared_kvpad the values read the key rows.
#ifdef KEEL_KERNEL_kernel_flash_attn_ext_vec_f16_dk512_dv512
layout(constant_id = 404) const bool FC_has_kvpad = false;
layout(constant_id = 405) const bool FC_shared_kvpad = false;
layout(constant_id = 423) const int16_t FC_nwg = int16_t(32);
layout(local_size_x = 128) in;
layout(std430, binding = 0) readonly buffer Args { KEEL_ARGS_FLASH_ATTN_FIELDS } args;
layout(std430, binding = 1) readonly buffer Q { float q[]; };
layout(std430, binding = 2) readonly buffer K { uint16_t k[]; };
layout(std430, binding = 3) readonly buffer V { uint16_t v[]; };
layout(std430, binding = 4) readonly buffer Mask { uint16_t mask[]; };
layout(std430, binding = 5) readonly buffer Sinks { float sinks[]; };
layout(std430, binding = 6) readonly buffer Pad { uint16_t pad[]; };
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
        const bool padded = FC_has_kvpad && chunk == n_chunks - 1u && n_keys % 32u != 0u;
        const uint pad_k = keel_pc.offset[6] / 2u, pad_v = pad_k + (FC_shared_kvpad ? 0u : 32u * KEEL_FA_DV);
        const bool present = chunk < n_chunks && (padded || key < n_keys);
        float mv = -1.0f / 0.0f;
        if (padded) {
            mv = keel_f16_to_f32(uint(pad[pad_k + 64u * KEEL_FA_DV + (args.ne31 == 1 ? 0u : row) * 32u + lane]));
        } else if (present) {
            mv = keel_f16_to_f32(uint(mask[m0 + key]));
        }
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
            if (padded) {
                const uint k0 = pad_k + i * KEEL_FA_DV + 16u * lane;
                for (uint j = 0u; j < 16u; ++j) part = fma(qh[j], keel_f16_to_f32(uint(pad[k0 + j])), part);
            } else if (chunk < n_chunks && ki < n_keys) {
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
                if (padded) {
                    const uint v0 = pad_v + i * KEEL_FA_DV + 16u * lane;
                    for (uint j = 0u; j < 16u; ++j) o[j] = fma(pi, keel_f16_to_f32(uint(pad[v0 + j])), o[j]);
                    continue;
                }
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

// The pad of a final partial key chunk of C (ncpsg) keys: threadgroup
// (i1, h) copies key and value row ic0 + i1 of KV head h (heads nb12 and
// nb22 bytes apart) into that head's pad row i1 (zeros past the last key),
// then head 0's, for every mask row ib ≡ i1 (mod C) below ne31, the C mask
// entries of columns ic0… into mask-pad row ib (-65504 past the last key).
// The pad holds per KV head C key rows, then C value rows; then the mask rows.
#ifdef KEEL_KERNEL_kernel_flash_attn_ext_pad
layout(constant_id = 125) const int16_t FC_ncpsg = int16_t(64);
layout(local_size_x = 32) in;
layout(std430, binding = 0) readonly buffer Args {
    int ne11, ne_12_2, ne_12_3;
    uint64_t nb11, nb12, nb13;
    uint64_t nb21, nb22, nb23;
    int ne31, ne32, ne33;
    uint64_t nb31, nb32, nb33;
} args;
layout(std430, binding = 1) readonly buffer K { uint16_t k[]; };
layout(std430, binding = 2) readonly buffer V { uint16_t v[]; };
layout(std430, binding = 3) readonly buffer Mask { uint16_t mask[]; };
layout(std430, binding = 4) buffer Pad { uint16_t pad[]; };

void main() {
    const uint C = uint(FC_ncpsg);
    const uint i1 = gl_WorkGroupID.x, head = gl_WorkGroupID.y, lane = gl_LocalInvocationIndex;
    const uint n_keys = uint(args.ne11);
    const uint icp = n_keys % C, ic0 = n_keys - icp;
    const uint k_row = uint(args.nb11) / 2u, v_row = uint(args.nb21) / 2u;
    const uint p0 = keel_pc.offset[4] / 2u, ph = p0 + head * C * (k_row + v_row);
    const uint k0 = uint((keel_pc.offset[1] + head * args.nb12) / 2u) + (ic0 + i1) * k_row;
    const uint v0 = uint((keel_pc.offset[2] + head * args.nb22) / 2u) + (ic0 + i1) * v_row;
    for (uint i = lane; i < k_row; i += 32u) pad[ph + i1 * k_row + i] = i1 < icp ? k[k0 + i] : uint16_t(0);
    for (uint i = lane; i < v_row; i += 32u) pad[ph + C * k_row + i1 * v_row + i] = i1 < icp ? v[v0 + i] : uint16_t(0);
    if (head != 0u) return;
    const uint pm = p0 + uint(args.ne_12_2) * C * (k_row + v_row);
    for (uint ib = i1; ib < uint(args.ne31); ib += C) {
        const uint m0 = uint((keel_pc.offset[3] + ib * args.nb31) / 2u) + ic0;
        for (uint c = lane; c < C; c += 32u) pad[pm + ib * C + c] = c < icp ? mask[m0 + c] : uint16_t(0xFBFFu);
    }
}
#endif

// The tiled kernel for query rows in tiles of 8, rows of D = 512 values
// (8 simdgroups) or 256 (_dk256: 4 simdgroups): threadgroup (tile, head)
// of 16·D/32 threads walks the keys in chunks of 64. Per chunk, thread t
// forms the dot products of key t % 64 with the 8 staged query rows over
// one of the D/128 parts of 128 values (the parts are added in order, in
// pairs); the 8 × 64
// scores get the mask unless the block map says the chunk is all zero (a
// wholly hidden chunk is skipped); thread r < 8 runs row r's online softmax
// over the 64 scores; then thread t accumulates output values 2t and 2t+1 of
// all 8 rows from the 64 value rows. With has_kvpad the final partial chunk
// reads keys, values and mask from the pad; with bc_mask, mask rows at or
// past ne31 read as hidden.
#ifdef KEEL_KERNEL_kernel_flash_attn_ext_f16_dk512_dv512
#define KEEL_FA_D 512u
#define KEEL_FA_THREADS 256
#endif
#ifdef KEEL_KERNEL_kernel_flash_attn_ext_f16_dk256_dv256
#define KEEL_FA_D 256u
#define KEEL_FA_THREADS 128
#endif
#ifdef KEEL_FA_D
#define KEEL_FA_PARTS (uint(KEEL_FA_THREADS) / 64u)
layout(constant_id = 301) const bool FC_has_sinks = true;
layout(constant_id = 304) const bool FC_has_kvpad = false;
layout(constant_id = 310) const bool FC_bc_mask = false;
layout(local_size_x = KEEL_FA_THREADS) in;
layout(std430, binding = 0) readonly buffer Args { KEEL_ARGS_FLASH_ATTN_FIELDS } args;
layout(std430, binding = 1) readonly buffer Q { float q[]; };
layout(std430, binding = 2) readonly buffer K { uint k32[]; };
layout(std430, binding = 3) readonly buffer V { uint v32[]; };
layout(std430, binding = 4) readonly buffer Mask { uint16_t mask[]; };
layout(std430, binding = 5) readonly buffer Sinks { float sinks[]; };
layout(std430, binding = 6) readonly buffer Pad { uint pad32[]; };
layout(std430, binding = 7) readonly buffer Blk { uint8_t blk[]; };
layout(std430, binding = 8) buffer Dst { float dst[]; };
shared float keel_fa_q[8u * KEEL_FA_D];
shared float keel_fa_dot[KEEL_FA_PARTS * 8u * 64u];
shared float keel_fa_s[8u * 64u];
shared float keel_fa_ms[8];
shared float keel_fa_sum[8];

// The KV head of query head `head`: one serves ne02 / ne_12_2 query heads.
uint head_of_kv(uint head) { return head / uint(args.ne02 / args.ne_12_2); }

// The pair of halves at word w of key (or value) row `row` of the chunk.
vec2 keel_fa_pair(bool padded, bool value, uint row, uint w) {
    if (padded) {
        const uint kv_head = head_of_kv(gl_WorkGroupID.y);
        return unpackHalf2x16(pad32[keel_pc.offset[6] / 4u + kv_head * 64u * KEEL_FA_D + (value ? 64u * KEEL_FA_D / 2u : 0u) + row * KEEL_FA_D / 2u + w]);
    }
    if (value) return unpackHalf2x16(v32[uint((keel_pc.offset[3] + row * args.nb21) / 4u) + w]);
    return unpackHalf2x16(k32[uint((keel_pc.offset[2] + row * args.nb11) / 4u) + w]);
}

// Mask entry (row r of the tile, column c of chunk ic).
float keel_fa_mask(bool padded, uint qrow, uint ic, uint c) {
    if (FC_bc_mask && qrow >= uint(args.ne31)) return KEEL_FA_HIDDEN;
    if (padded) {
        const uint h = keel_pc.offset[6] / 2u + uint(args.ne_12_2) * 2u * 64u * KEEL_FA_D + qrow * 64u + c;
        return unpackHalf2x16(pad32[h / 2u] >> (16u * (h % 2u))).x;
    }
    const uint key = ic * 64u + c;
    if (key >= uint(args.ne11)) return -1.0f / 0.0f;
    return keel_f16_to_f32(uint(mask[uint((keel_pc.offset[4] + qrow * args.nb31) / 2u) + key]));
}

// The dot products of tile row r with chunk key c, the parts added in pairs.
float keel_fa_dot_sum(uint r, uint c) {
    const float low = keel_fa_dot[r * 64u + c] + keel_fa_dot[(8u + r) * 64u + c];
    if (KEEL_FA_PARTS == 2u) return low;
    return low + (keel_fa_dot[(16u + r) * 64u + c] + keel_fa_dot[(24u + r) * 64u + c]);
}

void main() {
    const uint tile = gl_WorkGroupID.x, head = gl_WorkGroupID.y, t = gl_LocalInvocationIndex;
    const uint n_rows = uint(args.ne01), n_keys = uint(args.ne11);
    const uint r0 = tile * 8u;
    for (uint i = t; i < 8u * KEEL_FA_D; i += uint(KEEL_FA_THREADS)) {
        const uint r = i / KEEL_FA_D;
        float x = 0.0f;
        if (r0 + r < n_rows) {
            x = q[uint((keel_pc.offset[1] + (r0 + r) * args.nb01 + head * args.nb02) / 4u) + i % KEEL_FA_D];
            x = keel_f16_to_f32(uint(keel_f32_to_f16(x)));
        }
        keel_fa_q[i] = x;
    }
    // The staged rows of this head's KV head start at its stride.
    const uint kv_head = head_of_kv(head);
    const uint kv_row0 = uint(kv_head * args.nb12 / args.nb11);
    vec2 o[8];
    for (uint r = 0u; r < 8u; ++r) o[r] = vec2(0.0f);
    float M = -3.4028235e38f / 2.0f, S = 0.0f;
    const uint n_chunks = (n_keys + 63u) / 64u;
    const uint blk0 = keel_pc.offset[7] + tile * n_chunks;
    barrier();
    for (uint ic = 0u; ic < n_chunks; ++ic) {
        const uint b = uint(blk[blk0 + ic]);
        if (b == 0u) continue;
        const bool padded = FC_has_kvpad && ic * 64u + 64u > n_keys;
        {
            const uint c = t % 64u, part = t / 64u;
            const uint key = ic * 64u + c;
            float acc[8];
            for (uint r = 0u; r < 8u; ++r) acc[r] = 0.0f;
            if (padded || key < n_keys) {
                const uint row = padded ? c : kv_row0 + key;
                for (uint w = part * 64u; w < part * 64u + 64u; ++w) {
                    const vec2 kk = keel_fa_pair(padded, false, row, w);
                    for (uint r = 0u; r < 8u; ++r) {
                        acc[r] = fma(keel_fa_q[r * KEEL_FA_D + 2u * w], kk.x, acc[r]);
                        acc[r] = fma(keel_fa_q[r * KEEL_FA_D + 2u * w + 1u], kk.y, acc[r]);
                    }
                }
            }
            for (uint r = 0u; r < 8u; ++r) keel_fa_dot[(part * 8u + r) * 64u + c] = acc[r];
        }
        barrier();
        for (uint i = t; i < 8u * 64u; i += uint(KEEL_FA_THREADS)) {
            const uint r = i / 64u, c = i % 64u;
            float s = keel_fa_dot_sum(r, c) * args.scale;
            if (b == 1u) s += keel_fa_mask(padded, r0 + r, ic, c);
            keel_fa_s[i] = s;
        }
        barrier();
        if (t < 8u) {
            float M1 = M;
            for (uint c = 0u; c < 64u; ++c) M1 = max(M1, keel_fa_s[t * 64u + c]);
            const float ms = exp(M - M1);
            float sum = 0.0f;
            for (uint c = 0u; c < 64u; ++c) {
                const float p = exp(keel_fa_s[t * 64u + c] - M1);
                keel_fa_s[t * 64u + c] = p;
                sum += p;
            }
            S = S * ms + sum;
            M = M1;
            keel_fa_ms[t] = ms;
        }
        barrier();
        for (uint r = 0u; r < 8u; ++r) o[r] *= keel_fa_ms[r];
        for (uint c = 0u; c < 64u; ++c) {
            const uint key = ic * 64u + c;
            if (!padded && key >= n_keys) break;
            const vec2 vv = keel_fa_pair(padded, true, padded ? c : kv_row0 + key, t);
            for (uint r = 0u; r < 8u; ++r) o[r] = fma(vec2(keel_fa_s[r * 64u + c]), vv, o[r]);
        }
        barrier();
    }
    if (t < 8u) {
        float ms = 1.0f;
        if (FC_has_sinks) {
            const float sink = sinks[keel_pc.offset[5] / 4u + head];
            const float M1 = max(M, sink);
            ms = exp(M - M1);
            S = S * ms + exp(sink - M1);
        }
        keel_fa_ms[t] = ms;
        keel_fa_sum[t] = S;
    }
    barrier();
    for (uint r = 0u; r < 8u; ++r) {
        if (r0 + r >= n_rows) break;
        const vec2 x = o[r] * keel_fa_ms[r];
        const float Sr = keel_fa_sum[r];
        const uint d0 = keel_pc.offset[8] / 4u + ((r0 + r) * uint(args.ne1) + head) * KEEL_FA_D + 2u * t;
        dst[d0] = Sr == 0.0f ? 0.0f : x.x / Sr;
        dst[d0 + 1u] = Sr == 0.0f ? 0.0f : x.y / Sr;
    }
}
#endif

// Each token's top-k row ids sorted ascending in place of a copy: one
// threadgroup per row of ne00 ids (a power of two up to 512), a bitonic
// network in shared memory (element i exchanges with i^j when i^j > i,
// ascending where (i & k) == 0).
#ifdef KEEL_KERNEL_kernel_dsv4_sort_i32_rows_asc
layout(local_size_x = 512) in;
layout(std430, binding = 0) readonly buffer Args {
    int64_t ne00, ne01;
    uint64_t nb00, nb01;
    int64_t ne0, ne1;
    uint64_t nb0, nb1;
} args;
layout(std430, binding = 1) readonly buffer Src { int src[]; };
layout(std430, binding = 2) buffer Dst { int dst[]; };
shared int keel_sort_row[512];

void main() {
    const uint row = gl_WorkGroupID.x, i = gl_LocalInvocationIndex;
    const uint n = uint(args.ne00);
    if (i < n) keel_sort_row[i] = src[uint((keel_pc.offset[1] + row * args.nb01) / 4u) + i];
    barrier();
    for (uint k = 2u; k <= n; k <<= 1) {
        for (uint j = k >> 1; j > 0u; j >>= 1) {
            const uint l = i ^ j;
            if (i < n && l > i) {
                const int a = keel_sort_row[i], b = keel_sort_row[l];
                const bool ascending = (i & k) == 0u;
                if (ascending ? a > b : a < b) {
                    keel_sort_row[i] = b;
                    keel_sort_row[l] = a;
                }
            }
            barrier();
        }
    }
    if (i < n) dst[uint((keel_pc.offset[2] + row * args.nb1) / 4u) + i] = keel_sort_row[i];
}
#endif

// Attention of a token over its window's raw rows and the compressed rows
// its indexer chose: threadgroup (token, y) holds eight heads 8y + g, one
// a simdgroup, sharing each staged row (rounded to F16). The rows are the
// raw positions max(first raw, window start) … min(token position, newest
// raw), then the top-k ids in their order, skipping negative ids and
// stopping at the first id the token cannot see yet. Rows are staged
// KEEL_IA_ROWS at a time; lane j < KEEL_IA_ROWS of simdgroup g forms staged
// row j's score for head 8y + g over all 512 values in order; then every
// lane folds the staged rows into the online softmax one row at a time
// (M' = max(M, s), S = S·e^(M−M') + e^(s−M'), O = O·e^(M−M') + e^(s−M')·k)
// for its 16 output values, so both stagings give the same bits. The sink
// joins last; the output is O / S (0 when S is 0).
#ifdef KEEL_KERNEL_kernel_dsv4_indexed_mixed_attention_heads8
#define KEEL_IA_ROWS 1u
#endif
#ifdef KEEL_KERNEL_kernel_dsv4_indexed_mixed_attention_heads8_rb16
#define KEEL_IA_ROWS 16u
#endif
#ifdef KEEL_IA_ROWS
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    uint n_tokens, n_head, n_raw, raw_cap, raw_start, n_comp, top_k, pos0, window, ratio, comp_kv_f16, pad0;
    uint64_t q_token_stride, q_head_stride, raw_row_stride, comp_row_stride, topk_token_stride, dst_token_stride, dst_head_stride;
    float scale;
} args;
layout(std430, binding = 1) readonly buffer Q { float q[]; };
layout(std430, binding = 2) readonly buffer Raw { float raw[]; };
layout(std430, binding = 3) readonly buffer CompH { uint comp32[]; };
layout(std430, binding = 3) readonly buffer CompF { float comp[]; };
layout(std430, binding = 4) readonly buffer TopK { int topk[]; };
layout(std430, binding = 5) readonly buffer Sinks { float sinks[]; };
layout(std430, binding = 6) buffer Dst { float dst[]; };
shared uint keel_ia_rows[KEEL_IA_ROWS * 256u];
shared uint keel_ia_q[8u * 256u];
shared float keel_ia_score[8u * KEEL_IA_ROWS];

uint keel_ia_pack(float a, float b) { return uint(keel_f32_to_f16(a)) | (uint(keel_f32_to_f16(b)) << 16); }

void main() {
    const uint token = gl_WorkGroupID.x, t = gl_LocalInvocationIndex, lane = t % 32u, g = t / 32u;
    const uint head = gl_WorkGroupID.y * 8u + g;
    const bool live = head < args.n_head;
    for (uint w = lane; w < 256u; w += 32u) {
        uint x = 0u;
        if (live) {
            const uint q0 = uint((keel_pc.offset[1] + token * args.q_token_stride + head * args.q_head_stride) / 4u) + 2u * w;
            x = keel_ia_pack(q[q0], q[q0 + 1u]);
        }
        keel_ia_q[g * 256u + w] = x;
    }
    const uint qpos = args.pos0 + token;
    const uint first_raw = args.pos0 + args.n_tokens - args.n_raw;
    const uint window_first = args.window > 0u && qpos + 1u > args.window ? qpos + 1u - args.window : 0u;
    uint raw_pos = max(first_raw, window_first);
    const uint raw_last = min(qpos, first_raw + args.n_raw - 1u);
    bool raw_done = raw_pos > raw_last;
    const uint visible = min(args.ratio == 0u ? 0u : (qpos + 1u) / args.ratio, args.n_comp);
    const uint topk0 = uint((keel_pc.offset[4] + token * args.topk_token_stride) / 4u);
    uint kc = 0u;
    bool comp_done = false;
    float o[16];
    for (uint j = 0u; j < 16u; ++j) o[j] = 0.0f;
    float M = -3.4028235e38f / 2.0f, S = 0.0f;
    for (;;) {
        // The next rows, the same on every thread: a raw physical row, or a compressed id + raw_cap.
        uint src[KEEL_IA_ROWS];
        uint n = 0u;
        while (n < KEEL_IA_ROWS && !raw_done) {
            src[n++] = (args.raw_start + raw_pos - first_raw) % args.raw_cap;
            raw_done = raw_pos == raw_last;
            ++raw_pos;
        }
        while (n < KEEL_IA_ROWS && !comp_done) {
            if (kc >= args.top_k) {
                comp_done = true;
                break;
            }
            const int id = topk[topk0 + kc++];
            if (id < 0) continue;
            if (uint(id) >= visible) {
                comp_done = true;
                break;
            }
            src[n++] = args.raw_cap + uint(id);
        }
        if (n == 0u) break;
        for (uint i = t; i < n * 256u; i += 256u) {
            const uint r = src[i / 256u], w = i % 256u;
            uint x;
            if (r < args.raw_cap) {
                const uint f = uint((keel_pc.offset[2] + r * args.raw_row_stride) / 4u) + 2u * w;
                x = keel_ia_pack(raw[f], raw[f + 1u]);
            } else if (args.comp_kv_f16 != 0u) {
                x = comp32[uint((keel_pc.offset[3] + (r - args.raw_cap) * args.comp_row_stride) / 4u) + w];
            } else {
                const uint f = uint((keel_pc.offset[3] + (r - args.raw_cap) * args.comp_row_stride) / 4u) + 2u * w;
                x = keel_ia_pack(comp[f], comp[f + 1u]);
            }
            keel_ia_rows[i] = x;
        }
        barrier();
        if (lane < n) {
            float dot = 0.0f;
            for (uint w = 0u; w < 256u; ++w) {
                const vec2 qq = unpackHalf2x16(keel_ia_q[g * 256u + w]);
                const vec2 kk = unpackHalf2x16(keel_ia_rows[lane * 256u + w]);
                dot = fma(qq.x, kk.x, dot);
                dot = fma(qq.y, kk.y, dot);
            }
            keel_ia_score[g * KEEL_IA_ROWS + lane] = dot * args.scale;
        }
        barrier();
        for (uint j = 0u; j < n; ++j) {
            const float s = keel_ia_score[g * KEEL_IA_ROWS + j];
            const float M1 = max(M, s);
            const float ms = exp(M - M1), p = exp(s - M1);
            S = S * ms + p;
            for (uint c = 0u; c < 4u; ++c) {
                const uint w = j * 256u + 64u * c + 2u * lane;
                const vec2 k01 = unpackHalf2x16(keel_ia_rows[w]), k23 = unpackHalf2x16(keel_ia_rows[w + 1u]);
                o[4u * c] = fma(p, k01.x, o[4u * c] * ms);
                o[4u * c + 1u] = fma(p, k01.y, o[4u * c + 1u] * ms);
                o[4u * c + 2u] = fma(p, k23.x, o[4u * c + 2u] * ms);
                o[4u * c + 3u] = fma(p, k23.y, o[4u * c + 3u] * ms);
            }
            M = M1;
        }
        barrier();
    }
    if (!live) return;
    const float sink = sinks[keel_pc.offset[5] / 4u + head];
    const float M1 = max(M, sink);
    const float ms = exp(M - M1);
    S = S * ms + exp(sink - M1);
    const uint d0 = uint((keel_pc.offset[6] + token * args.dst_token_stride + head * args.dst_head_stride) / 4u);
    for (uint c = 0u; c < 4u; ++c) {
        for (uint e = 0u; e < 4u; ++e) {
            const float x = o[4u * c + e] * ms;
            dst[d0 + 128u * c + 4u * lane + e] = S == 0.0f ? 0.0f : x / S;
        }
    }
}
#endif

// The gathered decode staging in one pass, a thread per four values: the
// n_raw ring rows in logical order (physical raw_start + i, wrapping at
// raw_cap) rounded to F16, then the n_comp F16 compressed rows bit for bit;
// with pad_rows (32) the next 32 × 128 threads write the single-row pad of
// the final partial chunk (the staged value of key n_keys − valid + r for
// r < valid = n_keys % 32, else 0) into the key pad and, unless shared, the
// value pad; the last 32 threads its mask halves (the mask's entry, else
// -65504). The mask pad follows both pad regions.
#ifdef KEEL_KERNEL_kernel_dsv4_flash_kv_stage_f16
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args { uint raw_cap, raw_start, n_raw, n_comp, pad_rows, shared_pad; } args;
layout(std430, binding = 1) readonly buffer Raw { float raw[]; };
layout(std430, binding = 2) readonly buffer Comp { uint16_t comp[]; };
layout(std430, binding = 3) buffer Dst { uint16_t dst[]; };
layout(std430, binding = 4) readonly buffer Mask { uint16_t mask[]; };
layout(std430, binding = 5) buffer Pad { uint16_t pad[]; };

// Four staged halves of logical key `key`, values 4·c4 ….
uint16_t keel_kv_stage_half(uint key, uint c4, uint e) {
    if (key < args.n_raw) {
        uint phys = args.raw_start + key;
        if (phys >= args.raw_cap) phys -= args.raw_cap;
        return keel_f32_to_f16(raw[keel_pc.offset[1] / 4u + phys * KEEL_FA_DV + 4u * c4 + e]);
    }
    return comp[keel_pc.offset[2] / 2u + (key - args.n_raw) * KEEL_FA_DV + 4u * c4 + e];
}

void main() {
    const uint gid = gl_GlobalInvocationID.x;
    const uint n_keys = args.n_raw + args.n_comp;
    const uint staged = n_keys * 128u;
    if (gid < staged) {
        const uint key = gid / 128u, c4 = gid % 128u;
        for (uint e = 0u; e < 4u; ++e) dst[keel_pc.offset[3] / 2u + key * KEEL_FA_DV + 4u * c4 + e] = keel_kv_stage_half(key, c4, e);
        return;
    }
    if (args.pad_rows == 0u) return;
    const uint valid = n_keys % 32u;
    const uint p0 = keel_pc.offset[5] / 2u;
    if (gid < staged + 32u * 128u) {
        const uint r = (gid - staged) / 128u, c4 = (gid - staged) % 128u;
        for (uint e = 0u; e < 4u; ++e) {
            const uint16_t h = r < valid ? keel_kv_stage_half(n_keys - valid + r, c4, e) : uint16_t(0);
            pad[p0 + r * KEEL_FA_DV + 4u * c4 + e] = h;
            if (args.shared_pad == 0u) pad[p0 + (32u + r) * KEEL_FA_DV + 4u * c4 + e] = h;
        }
        return;
    }
    const uint r = gid - staged - 32u * 128u;
    if (r >= 32u) return;
    pad[p0 + 64u * KEEL_FA_DV + r] = r < valid ? mask[keel_pc.offset[4] / 2u + n_keys - valid + r] : uint16_t(0xFBFFu);
}
#endif
