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

// ---------------------------------------------------------------------------
// GLM dense attention: the expanded KV cache and exact causal attention over
// it. Caches are position-major, element (pos·n_head + head)·width + i, F32
// or (cache_f16) F16; the key's last qk_rope values are the token's shared
// rotary part rotated by keel_rope_coeffs, the same in every head.
#ifdef KEEL_KERNEL_kernel_glm_build_kv_cache
#define KEEL_GLM_BUILD
#endif
#ifdef KEEL_KERNEL_kernel_glm_build_kv_cache_decode_group4
#define KEEL_GLM_BUILD
#endif
#ifdef KEEL_KERNEL_kernel_glm_build_kv_cache_flash
#define KEEL_GLM_BUILD
#endif
#ifdef KEEL_GLM_BUILD
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    uint pos0, n_tokens, cache_cap, n_head, kv_raw_dim, kv_lora_dim, qk_nope, qk_rope, value_dim, n_ctx_orig, cache_f16, pad0;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
} args;
layout(std430, binding = 1) readonly buffer KvRaw { float kv_raw[]; };
layout(std430, binding = 2) readonly buffer KNope { float k_nope[]; };
layout(std430, binding = 3) readonly buffer Value { float value[]; };
layout(std430, binding = 4) buffer Key32 { float key32[]; };
layout(std430, binding = 4) buffer Key16 { uint16_t key16[]; };
layout(std430, binding = 5) buffer Val32 { float val32[]; };
layout(std430, binding = 5) buffer Val16 { uint16_t val16[]; };
#ifdef KEEL_KERNEL_kernel_glm_build_kv_cache_flash
// The staged rows, head-major: K [head][token][qk_dim], V [head][token][value_dim].
layout(std430, binding = 6) buffer StageK { uint16_t stage_k[]; };
layout(std430, binding = 7) buffer StageV { uint16_t stage_v[]; };
#endif

uint qk_dim() { return args.qk_nope + args.qk_rope; }

void store_key(uint token, uint head, uint i, float v) {
    const uint64_t at = (uint64_t(args.pos0 + token) * args.n_head + head) * qk_dim() + i;
    if (args.cache_f16 != 0u) {
        key16[uint(keel_pc.offset[4] / 2 + at)] = keel_f32_to_f16(v);
    } else {
        key32[uint(keel_pc.offset[4] / 4 + at)] = v;
    }
#ifdef KEEL_KERNEL_kernel_glm_build_kv_cache_flash
    stage_k[uint(keel_pc.offset[6] / 2 + (uint64_t(head) * args.n_tokens + token) * qk_dim() + i)] = keel_f32_to_f16(v);
#endif
}

void store_value(uint token, uint head, uint i, float v) {
    const uint64_t at = (uint64_t(args.pos0 + token) * args.n_head + head) * args.value_dim + i;
    if (args.cache_f16 != 0u) {
        val16[uint(keel_pc.offset[5] / 2 + at)] = keel_f32_to_f16(v);
    } else {
        val32[uint(keel_pc.offset[5] / 4 + at)] = v;
    }
#ifdef KEEL_KERNEL_kernel_glm_build_kv_cache_flash
    stage_v[uint(keel_pc.offset[7] / 2 + (uint64_t(head) * args.n_tokens + token) * args.value_dim + i)] = keel_f32_to_f16(v);
#endif
}

// Copies head `head`'s non-rotary key and value, lanes `lane`, `lane` + `step`, ...
void copy_head(uint token, uint head, uint lane, uint step) {
    const uint64_t row = uint64_t(token) * args.n_head + head;
    for (uint i = lane; i < args.qk_nope; i += step) store_key(token, head, i, k_nope[uint(keel_pc.offset[2] / 4 + row * args.qk_nope + i)]);
    for (uint i = lane; i < args.value_dim; i += step) store_value(token, head, i, value[uint(keel_pc.offset[3] / 4 + row * args.value_dim + i)]);
}

// The rotated pair at tail index r (even) of `token`.
vec2 rotated_pair(uint token, uint r) {
    float c, s;
    keel_rope_coeffs(float(args.pos0 + token), int(r), int(args.qk_rope), int(args.n_ctx_orig), args.freq_base, args.freq_scale,
                     args.ext_factor, args.attn_factor, args.beta_fast, args.beta_slow, 0, c, s);
    const uint at = uint(keel_pc.offset[1] / 4 + uint64_t(token) * args.kv_raw_dim + args.kv_lora_dim + r);
    return keel_rope_rotate(kv_raw[at], kv_raw[at + 1u], c, s);
}

void main() {
    const uint t = gl_LocalInvocationID.x;
#ifdef KEEL_KERNEL_kernel_glm_build_kv_cache_decode_group4
    // 64 lanes a head over 4 heads; each pair rotated once for the 4.
    const uint first = gl_WorkGroupID.y * 4u, head = first + t / 64u;
    if (head < args.n_head) copy_head(0u, head, t % 64u, 64u);
    const uint heads = min(4u, args.n_head - first);
    for (uint r = 2u * t; r < args.qk_rope; r += 512u) {
        const vec2 y = rotated_pair(0u, r);
        for (uint h = 0u; h < heads; ++h) {
            store_key(0u, first + h, args.qk_nope + r, y.x);
            store_key(0u, first + h, args.qk_nope + r + 1u, y.y);
        }
    }
#else
    const uint token = gl_WorkGroupID.x, head = gl_WorkGroupID.y;
    copy_head(token, head, t, 256u);
    for (uint r = 2u * t; r < args.qk_rope; r += 512u) {
        const vec2 y = rotated_pair(token, r);
        store_key(token, head, args.qk_nope + r, y.x);
        store_key(token, head, args.qk_nope + r + 1u, y.y);
    }
#endif
}
#endif

// Exact attention of one (token, head) over the first min(cache_len, pos0 +
// token + 1) cache positions: the scores (4-wide dot products, times scale)
// in shared memory, thread 0 turning them into exp(s − max) and summing
// them in order (denominator at least 1e-20), then each thread the outputs
// d = t, t + 256, ... as Σ w_s V[s][d] / denominator.
#ifdef KEEL_KERNEL_kernel_glm_attention_full
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    uint pos0, n_tokens, cache_len, cache_cap, n_head, qk_dim, value_dim, mode, cache_f16, pad1, pad2;
    float scale;
} args;
layout(std430, binding = 1) readonly buffer Q { vec4 q4[]; };
layout(std430, binding = 2) readonly buffer Key32 { vec4 key32[]; };
layout(std430, binding = 2) readonly buffer Key16 { uint16_t key16[]; };
layout(std430, binding = 3) readonly buffer Val32 { float val32[]; };
layout(std430, binding = 3) readonly buffer Val16 { uint16_t val16[]; };
layout(std430, binding = 4) buffer Heads { float heads[]; };
shared float scores[7680];
shared float denominator;

vec4 key4(uint64_t at) {
    if (args.cache_f16 == 0u) return key32[uint(keel_pc.offset[2] / 16 + at / 4)];
    const uint i = uint(keel_pc.offset[2] / 2 + at);
    return vec4(keel_f16_to_f32(key16[i]), keel_f16_to_f32(key16[i + 1u]), keel_f16_to_f32(key16[i + 2u]), keel_f16_to_f32(key16[i + 3u]));
}

float value_at(uint64_t at) {
    return args.cache_f16 == 0u ? val32[uint(keel_pc.offset[3] / 4 + at)] : keel_f16_to_f32(val16[uint(keel_pc.offset[3] / 2 + at)]);
}

void main() {
    const uint token = gl_WorkGroupID.x, head = gl_WorkGroupID.y, t = gl_LocalInvocationID.x;
    const uint visible = min(args.cache_len, args.pos0 + token + 1u);
    const uint q_first = uint((keel_pc.offset[1] / 4 + (uint64_t(token) * args.n_head + head) * args.qk_dim) / 4);
    for (uint s = t; s < visible; s += 256u) {
        const uint64_t k_first = (uint64_t(s) * args.n_head + head) * args.qk_dim;
        precise float dot_sum = 0.0f;
        for (uint i = 0u; i < args.qk_dim; i += 4u) {
            const vec4 a = q4[q_first + i / 4u], b = key4(k_first + i);
            precise float p = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
            dot_sum = dot_sum + p;
        }
        precise float scaled = dot_sum * args.scale;
        scores[s] = scaled;
    }
    barrier();
    if (t == 0u) {
        float top = scores[0];
        for (uint s = 1u; s < visible; ++s) top = max(top, scores[s]);
        precise float sum = 0.0f;
        for (uint s = 0u; s < visible; ++s) {
            const float w = exp(scores[s] - top);
            scores[s] = w;
            sum = sum + w;
        }
        denominator = max(sum, 1e-20f);
    }
    barrier();
    const uint64_t out_first = keel_pc.offset[4] / 4 + (uint64_t(token) * args.n_head + head) * args.value_dim;
    for (uint d = t; d < args.value_dim; d += 256u) {
        precise float acc = 0.0f;
        for (uint s = 0u; s < visible; ++s) acc = acc + scores[s] * value_at((uint64_t(s) * args.n_head + head) * args.value_dim + d);
        heads[uint(out_first + d)] = acc / denominator;
    }
}
#endif

// Selection lists naming every visible position: selected[i] = i, and per
// token t and slot s of a batch, s when s <= pos0 + t, else pad_row.
#ifdef KEEL_KERNEL_kernel_glm_fill_selected_range
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args { uint n_selected; } args;
layout(std430, binding = 1) buffer Selected { uint selected[]; };
void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i < args.n_selected) selected[keel_pc.offset[1] / 4 + i] = i;
}
#endif

#ifdef KEEL_KERNEL_kernel_glm_fill_selected_range_batch
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args { uint n_tokens, pos0, n_selected, pad_row; } args;
layout(std430, binding = 1) buffer Selected { uint selected[]; };
void main() {
    const uint64_t i = keel_group_folded_y() * 256u + gl_LocalInvocationID.x;
    if (i >= uint64_t(args.n_tokens) * args.n_selected) return;
    const uint token = uint(i / args.n_selected), s = uint(i % args.n_selected);
    selected[uint(keel_pc.offset[1] / 4 + i)] = s <= args.pos0 + token ? s : args.pad_row;
}
#endif
