// GLSL compute kernels: copies and F32/F16 conversions. Binding 0 is the
// argument record, 1 the source, 2 the destination; keel_pc.offset[i] is the
// byte remainder of binding i's offset below its bound (aligned) start.

#ifdef KEEL_KERNEL_kernel_cpy_f32_f16
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Args {
    int64_t nk0, ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int64_t ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
} args;
layout(std430, binding = 1) readonly buffer Src { uint src[]; };
layout(std430, binding = 2) buffer Dst { uint16_t dst[]; };

void main() {
    const uint64_t i = gl_GlobalInvocationID.x + uint64_t(gl_NumWorkGroups.x) * gl_WorkGroupSize.x * gl_GlobalInvocationID.y;
    const uint64_t per_plane = uint64_t(args.ne00) * uint64_t(args.ne01);
    const uint64_t per_block = per_plane * uint64_t(args.ne02);
    if (i >= per_block * uint64_t(args.ne03)) return;
    const uint64_t i3 = i / per_block;
    const uint64_t i2 = (i % per_block) / per_plane;
    const uint64_t i1 = (i % per_plane) / uint64_t(args.ne00);
    const uint64_t i0 = i % uint64_t(args.ne00);
    const uint64_t s = keel_pc.offset[1] + i0 * args.nb00 + i1 * args.nb01 + i2 * args.nb02 + i3 * args.nb03;
    const uint64_t d = keel_pc.offset[2] + i0 * args.nb0 + i1 * args.nb1 + i2 * args.nb2 + i3 * args.nb3;
    dst[uint(d / 2)] = keel_f32_to_f16_bits(src[uint(s / 4)]);
}
#endif

#ifdef KEEL_KERNEL_kernel_cpy_contig_f32_f16_4
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Args { uint64_t n; } args;
layout(std430, binding = 1) readonly buffer Src { uint src[]; };
layout(std430, binding = 2) buffer Dst { uint16_t dst[]; };

void main() {
    const uint64_t first = 4 * (gl_GlobalInvocationID.x + uint64_t(gl_NumWorkGroups.x) * gl_WorkGroupSize.x * gl_GlobalInvocationID.y);
    const uint s = uint(keel_pc.offset[1] / 4);
    const uint d = uint(keel_pc.offset[2] / 2);
    for (uint64_t k = first; k < first + 4 && k < args.n; ++k) {
        dst[d + uint(k)] = keel_f32_to_f16_bits(src[s + uint(k)]);
    }
}
#endif
