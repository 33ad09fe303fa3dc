// GLSL compute kernels: the row softmax. Binding 0 is the record, 1 the
// source rows, 2 the mask and 3 the sinks (this runtime binds both to the
// source, which the kernels read as absent), 4 the destination.

// One threadgroup of 32 lanes per row i1 of plane (i2, i3) of ne00 values:
// lane t takes elements t, t + 32, … (four at a time in the 4-wide form),
// the row maximum of scale·x and then the sum of e = exp(scale·x − max) come
// from the lane butterfly, and each output is e · (1 / sum).
#ifdef KEEL_KERNEL_kernel_soft_max_f32
#define KEEL_SOFTMAX_WIDTH 1u
#endif
#ifdef KEEL_KERNEL_kernel_soft_max_f32_4
#define KEEL_SOFTMAX_WIDTH 4u
#endif
#ifdef KEEL_SOFTMAX_WIDTH
layout(local_size_x = 32) in;
layout(std430, binding = 0) readonly buffer Args {
    int ne00, ne01, ne02;
    uint64_t nb01, nb02, nb03;
    int ne11, ne12, ne13;
    uint64_t nb11, nb12, nb13;
    uint64_t nb1, nb2, nb3;
    float scale, max_bias, m0, m1;
    int n_head_log2;
} args;
layout(std430, binding = 1) readonly buffer Src { float src[]; };
layout(std430, binding = 4) buffer Dst { float dst[]; };
KEEL_SIMD_ROUTINES(32)

void main() {
    const uint i1 = gl_WorkGroupID.x, i2 = gl_WorkGroupID.y, i3 = gl_WorkGroupID.z, lane = gl_LocalInvocationIndex;
    const uint n = uint(args.ne00);
    const uint s0 = uint((keel_pc.offset[1] + i3 * args.nb03 + i2 * args.nb02 + i1 * args.nb01) / 4u);
    const uint d0 = uint((keel_pc.offset[4] + i3 * args.nb3 + i2 * args.nb2 + i1 * args.nb1) / 4u);
    const uint step = 32u * KEEL_SOFTMAX_WIDTH;
    float m = -1.0f / 0.0f;
    for (uint j = lane * KEEL_SOFTMAX_WIDTH; j < n; j += step) {
        for (uint e = 0u; e < KEEL_SOFTMAX_WIDTH; ++e) m = max(m, src[s0 + j + e] * args.scale);
    }
    m = keel_simd_max(m);
    float sum = 0.0f;
    for (uint j = lane * KEEL_SOFTMAX_WIDTH; j < n; j += step) {
        float part = 0.0f;
        for (uint e = 0u; e < KEEL_SOFTMAX_WIDTH; ++e) {
            const float x = exp(src[s0 + j + e] * args.scale - m);
            dst[d0 + j + e] = x;
            part += x;
        }
        sum += part;
    }
    sum = keel_simd_sum(sum);
    const float inv = 1.0f / sum;
    for (uint j = lane * KEEL_SOFTMAX_WIDTH; j < n; j += step) {
        for (uint e = 0u; e < KEEL_SOFTMAX_WIDTH; ++e) dst[d0 + j + e] *= inv;
    }
}
#endif
