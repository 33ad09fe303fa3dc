// GLSL compute kernels: tiling a tensor into a larger one. Binding 0 is the
// record, 1 the source, 2 the destination.

#ifdef KEEL_KERNEL_kernel_repeat_f32
// Threadgroup (i1, i2, i3) writes destination row (i1, i2, i3) from source
// row (i1 mod ne01, i2 mod ne02, i3 mod ne03), element i0 from source
// element i0 mod ne00; each thread every T-th element.
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    int ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
} args;
layout(std430, binding = 1) readonly buffer Src { uint src[]; };
layout(std430, binding = 2) buffer Dst { uint dst[]; };

void main() {
    const uint i1 = gl_WorkGroupID.x;
    const uint i2 = gl_WorkGroupID.y;
    const uint i3 = gl_WorkGroupID.z;
    if (i1 >= uint(args.ne1) || i2 >= uint(args.ne2) || i3 >= uint(args.ne3)) return;
    const uint64_t from = keel_pc.offset[1] + uint64_t(i3 % uint(args.ne03)) * args.nb03 + uint64_t(i2 % uint(args.ne02)) * args.nb02 +
                          uint64_t(i1 % uint(args.ne01)) * args.nb01;
    const uint64_t to = keel_pc.offset[2] + uint64_t(i3) * args.nb3 + uint64_t(i2) * args.nb2 + uint64_t(i1) * args.nb1;
    for (uint i0 = gl_LocalInvocationID.x; i0 < uint(args.ne0); i0 += gl_WorkGroupSize.x) {
        dst[uint((to + uint64_t(i0) * args.nb0) / 4)] = src[uint((from + uint64_t(i0 % uint(args.ne00)) * args.nb00) / 4)];
    }
}
#endif
