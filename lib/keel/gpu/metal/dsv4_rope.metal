// GLSL compute kernels of this family; each is a section "#ifdef KEEL_KERNEL_<name>".
//
// Rotary embedding of the last n_dims values of each head, in place, with
// YaRN frequencies. Every kernel takes its angles from keel_rope_coeffs and
// rotates with keel_rope_rotate, so all of them give the same bits. Binding 0
// is the record, 1 the rows (read and written), 2 the positions (int32, one
// per token) where a kernel reads them; 3 and 4 are bound to the rows too.

// The angle factors of the pair at tail index r (even): its frequency
// freq_base^(-r / n_dims), its YaRN mix (0 without the ramp) and the
// magnitude; they do not depend on the position, so a kernel may take them
// once for many rows.
void keel_rope_factors(int r, int n_dims, int n_ctx_orig, float freq_base, float freq_scale, float ext_factor, float attn_factor,
                       float beta_fast, float beta_slow, out float freq, out float mix_part, out float m) {
#ifdef KEEL_METAL_ROPE_EXP2_LOG2
    precise float f = exp2((-1.0f / float(n_dims)) * float(r) * log2(freq_base));
#else
    precise float f = pow(freq_base, (-1.0f / float(n_dims)) * float(r));
#endif
    freq = f;
    mix_part = 0.0f;
    m = attn_factor;
    if (ext_factor != 0.0f) {
        precise float two_pi = 6.28318530717958647692f;
        precise float log_base = log(freq_base);
        precise float c_fast = float(n_dims) * log(float(n_ctx_orig) / (beta_fast * two_pi)) / (2.0f * log_base);
        precise float c_slow = float(n_dims) * log(float(n_ctx_orig) / (beta_slow * two_pi)) / (2.0f * log_base);
        precise float low = max(0.0f, floor(c_fast));
        precise float high = min(float(n_dims - 1), ceil(c_slow));
        precise float ramp = 1.0f - clamp((float(r / 2) - low) / max(0.001f, high - low), 0.0f, 1.0f);
        precise float mixed = ramp * ext_factor;
        mix_part = mixed;
        precise float mag = attn_factor * (1.0f + 0.1f * log(1.0f / freq_scale));
        m = mag;
    }
}

// The cosine and sine at position p from a pair's factors, scaled by the
// magnitude; the sine negated for the inverse.
void keel_rope_angle(float p, float freq, float freq_scale, float ext_factor, float mix_part, float m, int inverse, out float c,
                     out float s) {
    precise float theta_extrap = p * freq;
    precise float theta_interp = freq_scale * theta_extrap;
    precise float theta = theta_interp;
    if (ext_factor != 0.0f) theta = theta_interp * (1.0f - mix_part) + theta_extrap * mix_part;
    precise float cos_m = cos(theta) * m;
    precise float sin_m = sin(theta) * m;
    c = cos_m;
    s = inverse != 0 ? -sin_m : sin_m;
}

// The cosine and sine of the pair at tail index r (even) for position p,
// scaled by the magnitude correction; the sine negated for the inverse.
void keel_rope_coeffs(float p, int r, int n_dims, int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                      float attn_factor, float beta_fast, float beta_slow, int inverse, out float c, out float s) {
    float freq, mix_part, m;
    keel_rope_factors(r, n_dims, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, freq, mix_part, m);
    keel_rope_angle(p, freq, freq_scale, ext_factor, mix_part, m, inverse, c, s);
}

// The rotated pair (x0, x1).
vec2 keel_rope_rotate(float x0, float x1, float c, float s) {
    precise float y0 = x0 * c - x1 * s;
    precise float y1 = x0 * s + x1 * c;
    return vec2(y0, y1);
}

#if defined(KEEL_KERNEL_kernel_dsv4_rope_tail_f32) || defined(KEEL_KERNEL_kernel_dsv4_rope_tail_f32_inplace_pair) || \
    defined(KEEL_KERNEL_kernel_dsv4_rope_tail_f32_inplace_pair_shared4)
layout(std430, binding = 0) readonly buffer Args {
    int64_t ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    uint64_t nb0, nb1, nb2, nb3;
    int n_dims, mode, n_ctx_orig, inverse;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
    uint8_t src2;
} args;
layout(std430, binding = 1) buffer X { float x[]; };
layout(std430, binding = 2) readonly buffer Pos { int pos[]; };

// The float index of value i of head `head` of token `token`.
uint keel_rope_at(uint token, uint head, uint i) {
    return uint((uint64_t(keel_pc.offset[1]) + uint64_t(token) * args.nb02 + uint64_t(head) * args.nb01 + uint64_t(i) * args.nb00) / 4);
}

float keel_rope_position(uint token) { return float(pos[keel_pc.offset[2] / 4 + token]); }

void keel_rope_pair(uint token, uint head, uint r, float c, float s) {
    const uint n_nope = uint(args.ne00) - uint(args.n_dims);
    const uint a = keel_rope_at(token, head, n_nope + r);
    const uint b = keel_rope_at(token, head, n_nope + r + 1u);
    const vec2 y = keel_rope_rotate(x[a], x[b], c, s);
    x[a] = y.x;
    x[b] = y.y;
}

void keel_rope_coeffs_of(float p, uint r, out float c, out float s) {
    keel_rope_coeffs(p, int(r), args.n_dims, args.n_ctx_orig, args.freq_base, args.freq_scale, args.ext_factor, args.attn_factor,
                     args.beta_fast, args.beta_slow, args.inverse, c, s);
}
#endif

// Group (head, token): threads walk the head's values; the prefix is
// written back unchanged, even tail indices rotate their pair.
#ifdef KEEL_KERNEL_kernel_dsv4_rope_tail_f32
layout(local_size_x = 256) in;
void main() {
    const uint head = gl_WorkGroupID.x, token = gl_WorkGroupID.y;
    const uint n_nope = uint(args.ne00) - uint(args.n_dims);
    const float p = keel_rope_position(token);
    for (uint i = gl_LocalInvocationID.x; i < uint(args.ne00); i += gl_WorkGroupSize.x) {
        if (i < n_nope) {
            const uint at = keel_rope_at(token, head, i);
            x[at] = x[at];
            continue;
        }
        const uint r = i - n_nope;
        if ((r & 1u) != 0u) continue;
        float c, s;
        keel_rope_coeffs_of(p, r, c, s);
        keel_rope_pair(token, head, r, c, s);
    }
}
#endif

// Group (head, token): threads walk the tail only; the prefix is not touched.
#ifdef KEEL_KERNEL_kernel_dsv4_rope_tail_f32_inplace_pair
layout(local_size_x = 64) in;
void main() {
    const uint head = gl_WorkGroupID.x, token = gl_WorkGroupID.y;
    const float p = keel_rope_position(token);
    for (uint r = gl_LocalInvocationID.x; r < uint(args.n_dims); r += gl_WorkGroupSize.x) {
        if ((r & 1u) != 0u) continue;
        float c, s;
        keel_rope_coeffs_of(p, r, c, s);
        keel_rope_pair(token, head, r, c, s);
    }
}
#endif

// 64 rotated values only. Group (four heads, token): the first 64 threads
// compute the token's 32 angle pairs once, then cohort k of 64 threads
// rotates head 4 x group + k.
#ifdef KEEL_KERNEL_kernel_dsv4_rope_tail_f32_inplace_pair_shared4
layout(local_size_x = 256) in;
shared float keel_rope_cos[32];
shared float keel_rope_sin[32];
void main() {
    if (args.n_dims != 64) return;
    const uint token = gl_WorkGroupID.y;
    const uint lane = gl_LocalInvocationID.x % 64u, cohort = gl_LocalInvocationID.x / 64u;
    if (cohort == 0u && (lane & 1u) == 0u) {
        float c, s;
        keel_rope_coeffs_of(keel_rope_position(token), lane, c, s);
        keel_rope_cos[lane / 2u] = c;
        keel_rope_sin[lane / 2u] = s;
    }
    barrier();
    const uint head = 4u * gl_WorkGroupID.x + cohort;
    if (head >= uint(args.ne01) || (lane & 1u) != 0u) return;
    keel_rope_pair(token, head, lane, keel_rope_cos[lane / 2u], keel_rope_sin[lane / 2u]);
}
#endif

// The pair kernel with positions pos0 + token x pos_step (wrapping in 32
// bits) computed in place of a position list, and rows addressed by bytes.
#ifdef KEEL_KERNEL_kernel_dsv4_rope_tail_f32_inplace_pair_affine
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Args {
    uint64_t row_bytes, token_bytes;
    int head_dim, n_dims, n_ctx_orig, inverse;
    uint pos0, pos_step;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
} args;
layout(std430, binding = 1) buffer X { float x[]; };
void main() {
    const uint head = gl_WorkGroupID.x, token = gl_WorkGroupID.y;
    const float p = float(int(args.pos0 + token * args.pos_step));
    const uint n_nope = uint(args.head_dim) - uint(args.n_dims);
    const uint64_t row = uint64_t(keel_pc.offset[1]) + uint64_t(token) * args.token_bytes + uint64_t(head) * args.row_bytes;
    for (uint r = gl_LocalInvocationID.x; r < uint(args.n_dims); r += gl_WorkGroupSize.x) {
        if ((r & 1u) != 0u) continue;
        float c, s;
        keel_rope_coeffs(p, int(r), args.n_dims, args.n_ctx_orig, args.freq_base, args.freq_scale, args.ext_factor, args.attn_factor,
                         args.beta_fast, args.beta_slow, args.inverse, c, s);
        const uint a = uint((row + uint64_t(n_nope + r) * 4u) / 4u);
        const vec2 y = keel_rope_rotate(x[a], x[a + 1u], c, s);
        x[a] = y.x;
        x[a + 1u] = y.y;
    }
}
#endif
