// GLSL compute kernels: row sums. Constant 1400 picks the operation (10 sum;
// 11, the mean, is not used). Binding 0 is the record, 1 the source rows, 2
// the destination.

#ifdef KEEL_KERNEL_kernel_sum_rows_f32_f32
// One threadgroup per row (folded over y past 65,535 rows): thread t of
// T = min(64, width) adds elements t, t + T, ... in F32; the 32-lane
// partial sums are reduced by the butterfly, one per SIMD group into 32
// pre-zeroed slots, which the first SIMD group reduces again.
layout(local_size_x = 64) in;
layout(constant_id = 1400) const int16_t FC_sum_rows_op = int16_t(10);
layout(std430, binding = 0) readonly buffer Args {
    int64_t ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int64_t ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
} args;
layout(std430, binding = 1) readonly buffer Src { float src[]; };
layout(std430, binding = 2) buffer Dst { float dst[]; };
KEEL_SIMD_ROUTINES(64)
shared float keel_row_partials[32];

void main() {
    const uint64_t row = keel_group_folded_y();
    const bool live = row < uint64_t(args.ne01);
    const uint tid = gl_LocalInvocationID.x;
    const uint64_t width = uint64_t(args.ne00);
    const uint64_t threads = min(uint64_t(gl_WorkGroupSize.x), width);
    if (tid < 32u) keel_row_partials[tid] = 0.0f;
    float sum = 0.0f;
    if (live && tid < threads) {
        // Indices below 2^32: a bound buffer range is at most 4 GiB.
        const uint first = uint((keel_pc.offset[1] + row * args.nb01) / 4);
        const uint step = uint(args.nb00 / 4);
        const uint w = uint(width);
        const uint t = uint(threads);
        for (uint i = tid; i < w; i += t) sum += src[first + i * step];
    }
    barrier();
    sum = keel_simd_sum(sum);
    if ((tid & 31u) == 0u) keel_row_partials[tid / 32u] = sum;
    barrier();
    float total = keel_simd_sum(keel_row_partials[tid & 31u]);
    if (FC_sum_rows_op == int16_t(11)) total /= float(width);
    if (live && tid == 0u) dst[uint((keel_pc.offset[2] + row * args.nb1) / 4)] = total;
}
#endif
