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
