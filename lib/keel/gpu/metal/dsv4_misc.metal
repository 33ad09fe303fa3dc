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
