// GLSL compute kernels of this family; each is a section "#ifdef KEEL_KERNEL_<name>".
//
// The narrow-format round trips of key/value and indexer rows, which keep
// the rows F32 but leave only values the narrow formats hold: FP8 (E4M3,
// finite, largest 448) with one power-of-two scale per 64 values, and FP4
// (E2M1) with one per 32 after a 128-point Hadamard rotation. A block's scale
// is 2^ceil(log2(amax / limit)), read from the exponent bits of amax times
// the limit's reciprocal, so no device logarithm enters it.

// |v|, with NaN taken as 0 so that it leaves a block maximum alone.
float keel_abs_or_zero(float v) {
    const uint bits = floatBitsToUint(v) & 0x7fffffffu;
    return bits > 0x7f800000u ? 0.0f : uintBitsToFloat(bits);
}

// 2^ceil(log2(y)) for a normal positive y, as its exponent (unbiased).
int keel_ceil_log2(float y) {
    const uint bits = floatBitsToUint(y);
    return int(bits >> 23) - 127 + ((bits & 0x7fffffu) != 0u ? 1 : 0);
}

float keel_pow2(int e) { return uintBitsToFloat(uint(e + 127) << 23); }

// The nearest E4M3 magnitude to a in [0, 448], ties to the even code: a
// binade [2^E, 2^(E+1)) holds 8 codes 2^(E-3) apart (the subnormals below
// 2^-6 are 2^-9 apart), so rounding a to a multiple of that step, ties to
// even, lands on the nearest code, an even multiple being an even code.
float keel_nearest_fp8(float a) {
    const int binade = max(int(floatBitsToUint(a) >> 23) - 127, -6);
    precise float steps = roundEven(a * keel_pow2(3 - binade));
    precise float q = steps * keel_pow2(binade - 3);
    return q;
}

// The nearest E2M1 magnitude to a in [0, 6], ties to the even index.
float keel_nearest_fp4(float a) {
    if (a <= 0.25f) return 0.0f;
    if (a < 0.75f) return 0.5f;
    if (a <= 1.25f) return 1.0f;
    if (a < 1.75f) return 1.5f;
    if (a <= 2.5f) return 2.0f;
    if (a < 3.5f) return 3.0f;
    if (a <= 5.0f) return 4.0f;
    return 6.0f;
}

// The exponent of the FP8 scale of a block with maximum magnitude amax.
int keel_fp8_scale_exponent(float amax) { return keel_ceil_log2(max(amax, 1e-4f) * 0.0022321429f); }

// One value's round trip through a format of largest magnitude `limit` at
// scale 2^e; NaN goes to +limit.
float keel_round_trip(float v, int e, float limit, bool fp8) {
    precise float y = v * keel_pow2(-e);
    if (!(y <= limit)) y = limit;
    if (y < -limit) y = -limit;
    const float a = min(abs(y), limit);
    const float magnitude = fp8 ? keel_nearest_fp8(a) : keel_nearest_fp4(a);
    precise float q = (y < 0.0f ? -magnitude : magnitude) * keel_pow2(e);
    return q;
}

#if defined(KEEL_KERNEL_kernel_dsv4_fp8_kv_quantize_f32) || defined(KEEL_KERNEL_kernel_dsv4_kv_fp8_store_f32)
shared float keel_block_abs[64];

// The largest of the 64 lanes' values in keel_block_abs, by halving; every
// lane returns it.
float keel_block_max64(uint lane) {
    for (uint stride = 32u; stride > 0u; stride >>= 1) {
        barrier();
        if (lane < stride) {
            const float other = keel_block_abs[lane + stride];
            if (other > keel_block_abs[lane]) keel_block_abs[lane] = other;
        }
    }
    barrier();
    const float amax = keel_block_abs[0];
    barrier();
    return amax;
}
#endif

// Group per row, 64 threads: the FP8 round trip of the first ne00 - n_rot
// values of each row, block by block; the tail is left as it is.
#ifdef KEEL_KERNEL_kernel_dsv4_fp8_kv_quantize_f32
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Args {
    int64_t ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    uint64_t nb0, nb1, nb2, nb3;
    int n_rot;
} args;
layout(std430, binding = 1) buffer X { float x[]; };
void main() {
    const uint row = gl_WorkGroupID.x + gl_NumWorkGroups.x * gl_WorkGroupID.y;
    if (row >= uint(args.ne01)) return;
    const uint lane = gl_LocalInvocationID.x;
    const uint n_nope = uint(args.ne00) - uint(args.n_rot);
    const uint first = uint((uint64_t(keel_pc.offset[1]) + uint64_t(row) * args.nb01) / 4);
    for (uint off = 0u; off < n_nope; off += 64u) {
        const bool valid = off + lane < n_nope;
        const float v = valid ? x[first + off + lane] : 0.0f;
        keel_block_abs[lane] = keel_abs_or_zero(v);
        const int e = keel_fp8_scale_exponent(keel_block_max64(lane));
        if (valid) x[first + off + lane] = keel_round_trip(v, e, 448.0f, true);
    }
}
#endif

// One group of 64 threads: the FP8 round trip of one row in place, and the
// row (round-tripped prefix, untouched tail) written to ring row raw_row
// rounded to half precision (unrounded when built with KEEL_METAL_KV_RAW_F32).
#ifdef KEEL_KERNEL_kernel_dsv4_kv_fp8_store_f32
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Args { int head_dim, n_rot, raw_row; } args;
layout(std430, binding = 1) buffer Kv { float kv[]; };
layout(std430, binding = 2) buffer Raw { float raw[]; };

float keel_raw_value(float v) {
#ifdef KEEL_METAL_KV_RAW_F32
    return v;
#else
    return keel_f16_to_f32(uint(keel_f32_to_f16(v)));
#endif
}

void main() {
    const int n_nope = args.head_dim - args.n_rot;
    if (args.head_dim <= 0 || args.n_rot < 0 || n_nope < 0) return;
    const uint lane = gl_LocalInvocationID.x;
    const uint src = keel_pc.offset[1] / 4;
    const uint dst = keel_pc.offset[2] / 4 + uint(args.raw_row) * uint(args.head_dim);
    for (uint off = 0u; off < uint(n_nope); off += 64u) {
        const uint i = off + lane;
        const bool valid = i < uint(n_nope);
        const float v = valid ? kv[src + i] : 0.0f;
        keel_block_abs[lane] = keel_abs_or_zero(v);
        const int e = keel_fp8_scale_exponent(keel_block_max64(lane));
        if (valid) {
            const float q = keel_round_trip(v, e, 448.0f, true);
            kv[src + i] = q;
            raw[dst + i] = keel_raw_value(q);
        }
    }
    for (uint i = uint(n_nope) + lane; i < uint(args.head_dim); i += 64u) raw[dst + i] = keel_raw_value(kv[src + i]);
}
#endif

// Group per row, 128 threads: the row's Walsh-Hadamard transform (butterfly
// strides 1 .. 64, natural order) times 1/sqrt(128), then the FP4 round trip
// per block of 32.
#ifdef KEEL_KERNEL_kernel_dsv4_indexer_hadamard_fp4_f32
layout(local_size_x = 128) in;
layout(std430, binding = 0) readonly buffer Args { uint n_rows, head_dim; uint64_t row_stride; } args;
layout(std430, binding = 1) buffer X { float x[]; };
shared float keel_row[128];
shared float keel_abs32[128];
void main() {
    const uint row = gl_WorkGroupID.x + gl_NumWorkGroups.x * gl_WorkGroupID.y;
    if (row >= args.n_rows) return;
    const uint lane = gl_LocalInvocationID.x;
    const uint at = uint((uint64_t(keel_pc.offset[1]) + uint64_t(row) * args.row_stride) / 4) + lane;
    keel_row[lane] = x[at];
    barrier();
    for (uint stride = 1u; stride < 128u; stride <<= 1) {
        if ((lane & stride) == 0u) {
            precise float a = keel_row[lane], b = keel_row[lane + stride];
            precise float sum = a + b, difference = a - b;
            keel_row[lane] = sum;
            keel_row[lane + stride] = difference;
        }
        barrier();
    }
    precise float h = keel_row[lane] * 0.088388346f;
    keel_abs32[lane] = keel_abs_or_zero(h);
    const uint block = lane & ~31u, within = lane & 31u;
    for (uint stride = 16u; stride > 0u; stride >>= 1) {
        barrier();
        if (within < stride) {
            const float other = keel_abs32[lane + stride];
            if (other > keel_abs32[lane]) keel_abs32[lane] = other;
        }
    }
    barrier();
    const float amax = max(keel_abs32[block], 7.052966e-38f);
    x[at] = keel_round_trip(h, keel_ceil_log2(amax * 0.16666667f), 6.0f, false);
}
#endif

// The compressor's state: S rows of W values for the key/value and the score
// rows (S = 8 for ratio 4, whose rows 4-7 hold the current window and 0-3
// the previous one; S = ratio otherwise). An APE table (F32 or F16, ratio
// rows of W) biases the score of the token at position p by row p mod ratio.
#ifdef KEEL_KERNEL_kernel_dsv4_compressor_store_one
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args { uint width, ratio, pos, ape_type; } args;
layout(std430, binding = 1) readonly buffer Kv { float kv[]; };
layout(std430, binding = 2) readonly buffer Score { float score[]; };
layout(std430, binding = 3) readonly buffer Ape { uint keel_ape_words[]; };
layout(std430, binding = 4) buffer StateKv { float state_kv[]; };
layout(std430, binding = 5) buffer StateScore { float state_score[]; };
#define KEEL_APE_BINDING 3
#endif
#if defined(KEEL_KERNEL_kernel_dsv4_compressor_score_ape_f16) || defined(KEEL_KERNEL_kernel_dsv4_compressor_score_ape_f32)
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args { uint width, ratio, pos0, n_tokens; } args;
layout(std430, binding = 1) readonly buffer Score { float score[]; };
layout(std430, binding = 2) readonly buffer Ape { uint keel_ape_words[]; };
layout(std430, binding = 3) buffer Dst { float dst[]; };
#define KEEL_APE_BINDING 2
#endif

#ifdef KEEL_APE_BINDING
// Value i of the APE table bound as words (F16 widened exactly).
float keel_ape_value(uint64_t i, bool f16) {
    const uint byte_offset = keel_pc.offset[KEEL_APE_BINDING];
    if (f16) {
        const uint64_t h = uint64_t(byte_offset / 2u) + i;
        const uint word = keel_ape_words[uint(h >> 1)];
        return keel_f16_to_f32((h & 1ul) != 0ul ? word >> 16 : word & 0xffffu);
    }
    return uintBitsToFloat(keel_ape_words[uint(uint64_t(byte_offset / 4u) + i)]);
}
#endif

#ifdef KEEL_KERNEL_kernel_dsv4_compressor_store_one
// Thread c < width: the token's rows into state row (4 +) pos mod ratio, the
// score biased by its APE row.
void main() {
    const uint c = gl_GlobalInvocationID.x;
    if (c >= args.width || args.ratio == 0u) return;
    const uint m = args.pos % args.ratio;
    const uint row = args.ratio == 4u ? 4u + m : m;
    const uint at = row * args.width + c;
    state_kv[keel_pc.offset[4] / 4u + at] = kv[keel_pc.offset[1] / 4u + c];
    precise float biased = score[keel_pc.offset[2] / 4u + c] + keel_ape_value(uint64_t(m) * args.width + c, args.ape_type == 1u);
    state_score[keel_pc.offset[5] / 4u + at] = biased;
}
#endif

#if defined(KEEL_KERNEL_kernel_dsv4_compressor_score_ape_f16) || defined(KEEL_KERNEL_kernel_dsv4_compressor_score_ape_f32)
// Thread g < n_tokens·width: dst[g] = score[g] + APE row ((pos0 + t) mod ratio).
void main() {
    const uint64_t g = keel_group_folded_y() * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    if (g >= uint64_t(args.n_tokens) * args.width || args.ratio == 0u) return;
    const uint64_t t = g / args.width, c = g - t * args.width;
    const uint64_t row = (uint64_t(args.pos0) + t) % args.ratio;
#ifdef KEEL_KERNEL_kernel_dsv4_compressor_score_ape_f16
    const bool f16 = true;
#else
    const bool f16 = false;
#endif
    precise float biased = score[uint(keel_pc.offset[1] / 4u + g)] + keel_ape_value(row * args.width + c, f16);
    dst[uint(keel_pc.offset[3] / 4u + g)] = biased;
}
#endif

#ifdef KEEL_KERNEL_kernel_dsv4_ratio4_shift_f32
// Thread g < 4·width: rows 4-7 of both state tensors to rows 0-3.
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args { uint width; } args;
layout(std430, binding = 1) buffer StateKv { float state_kv[]; };
layout(std430, binding = 2) buffer StateScore { float state_score[]; };

void main() {
    const uint g = gl_GlobalInvocationID.x;
    const uint n = 4u * args.width;
    if (g >= n) return;
    const uint kv = keel_pc.offset[1] / 4u, sc = keel_pc.offset[2] / 4u;
    state_kv[kv + g] = state_kv[kv + n + g];
    state_score[sc + g] = state_score[sc + n + g];
}
#endif

#ifdef KEEL_KERNEL_kernel_dsv4_softmax_pool
// Thread g < D·n_comp, column c = g mod D of compressed row i = g div D: the
// softmax of the column's n_rows scores (their maximum taken first) weights
// its key/value values, summed in row order; dst = acc / sum, all F32.
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    int64_t ne00, ne01, ne02;
    uint64_t nb00, nb01, nb02;
    uint64_t nb10, nb11, nb12;
    int64_t ne0, ne1;
    uint64_t nb0, nb1;
} args;
layout(std430, binding = 1) readonly buffer Kv { float kv[]; };
layout(std430, binding = 2) readonly buffer Score { float score[]; };
layout(std430, binding = 3) buffer Dst { float dst[]; };

void main() {
    const uint64_t g = keel_group_folded_y() * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    const uint64_t d = uint64_t(args.ne01);
    if (d == 0ul || g >= d * uint64_t(args.ne02)) return;
    const uint64_t c = g % d, i = g / d;
    const uint64_t kv0 = keel_pc.offset[1] + c * args.nb01 + i * args.nb02;
    const uint64_t sc0 = keel_pc.offset[2] + c * args.nb11 + i * args.nb12;
    float m = -1.0f / 0.0f;
    for (int64_t r = 0; r < args.ne00; ++r) m = max(m, score[uint((sc0 + uint64_t(r) * args.nb10) / 4ul)]);
    precise float sum = 0.0f;
    precise float acc = 0.0f;
    for (int64_t r = 0; r < args.ne00; ++r) {
        const float w = exp(score[uint((sc0 + uint64_t(r) * args.nb10) / 4ul)] - m);
        sum += w;
        acc += kv[uint((kv0 + uint64_t(r) * args.nb00) / 4ul)] * w;
    }
    dst[uint((keel_pc.offset[3] + c * args.nb0 + i * args.nb1) / 4ul)] = acc / sum;
}
#endif

// Ratio-4 prefill: plane i of compressed row i holds eight candidate rows of
// D values, rows 0-3 the first halves of tokens 4i-4 .. 4i-1 and rows 4-7
// the second halves of tokens 4i .. 4i+3 (row width W = 2D); plane 0's rows
// 0-3 come from state rows 0-3 when replaying, else are empty (value 0,
// score -inf). Candidate r of plane i as (value, score).
#if defined(KEEL_KERNEL_kernel_dsv4_softmax_pool_ratio4_direct) || defined(KEEL_KERNEL_kernel_dsv4_compressor_pack_ratio4)
layout(local_size_x = 256) in;
layout(std430, binding = 1) readonly buffer Kv { uint kv[]; };
layout(std430, binding = 2) readonly buffer Score { uint score[]; };
layout(std430, binding = 3) readonly buffer StateKv { uint state_kv[]; };
layout(std430, binding = 4) readonly buffer StateScore { uint state_score[]; };

// The 32-bit patterns of candidate r of plane i, column c.
uvec2 keel_candidate(uint d, uint i, uint r, uint c, bool replay) {
    const uint w = 2u * d;
    if (r >= 4u || i >= 1u) {
        const uint token = 4u * i + r - 4u;
        const uint at = token * w + (r >= 4u ? d : 0u) + c;
        return uvec2(kv[keel_pc.offset[1] / 4u + at], score[keel_pc.offset[2] / 4u + at]);
    }
    if (replay) return uvec2(state_kv[keel_pc.offset[3] / 4u + r * w + c], state_score[keel_pc.offset[4] / 4u + r * w + c]);
    return uvec2(0u, 0xff800000u);
}
#endif

#ifdef KEEL_KERNEL_kernel_dsv4_softmax_pool_ratio4_direct
// Thread g < D·n_comp pools column g mod D of plane g div D in place, in
// the softmax pool's order.
layout(std430, binding = 0) readonly buffer Args { int64_t n_rows; uint head_dim, n_comp, replay, pad; } args;
layout(std430, binding = 5) buffer Dst { float dst[]; };

void main() {
    const uint64_t g = keel_group_folded_y() * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    const uint d = args.head_dim;
    if (d == 0u || g >= uint64_t(d) * args.n_comp) return;
    const uint c = uint(g % d), i = uint(g / d);
    const bool replay = args.replay != 0u;
    float m = -1.0f / 0.0f;
    for (uint r = 0u; r < 8u; ++r) m = max(m, uintBitsToFloat(keel_candidate(d, i, r, c, replay).y));
    precise float sum = 0.0f;
    precise float acc = 0.0f;
    for (uint r = 0u; r < 8u; ++r) {
        const uvec2 v = keel_candidate(d, i, r, c, replay);
        const float w = exp(uintBitsToFloat(v.y) - m);
        sum += w;
        acc += uintBitsToFloat(v.x) * w;
    }
    dst[keel_pc.offset[5] / 4u + uint(g)] = acc / sum;
}
#endif

#ifdef KEEL_KERNEL_kernel_dsv4_compressor_pack_ratio4
// Threadgroup (plane p, row r) copies its candidate row's columns into the
// two plane sets.
layout(std430, binding = 0) readonly buffer Args { uint head_dim, n_comp, replay, n_threads; } args;
layout(std430, binding = 5) buffer PlaneKv { uint plane_kv[]; };
layout(std430, binding = 6) buffer PlaneScore { uint plane_score[]; };

void main() {
    const uint p = gl_WorkGroupID.x, r = gl_WorkGroupID.y, d = args.head_dim;
    if (p >= args.n_comp || gl_LocalInvocationID.x >= args.n_threads) return;
    for (uint c = gl_LocalInvocationID.x; c < d; c += args.n_threads) {
        const uvec2 v = keel_candidate(d, p, r, c, args.replay != 0u);
        const uint at = (p * 8u + r) * d + c;
        plane_kv[keel_pc.offset[5] / 4u + at] = v.x;
        plane_score[keel_pc.offset[6] / 4u + at] = v.y;
    }
}
#endif
