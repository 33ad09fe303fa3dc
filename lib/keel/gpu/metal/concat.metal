// GLSL compute kernels: concatenation of two F32 tensors along one
// dimension. Binding 0 is the record, 1 the first source, 2 the second, 3
// the destination.

#ifdef KEEL_KERNEL_kernel_concat
// Threadgroup (i1, i2, i3) writes destination row (i1, i2, i3): element i0
// from the first source while every index is inside its extents, else from
// the second at the position moved back by the first's extent along `dim`.
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    int ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int ne10, ne11, ne12, ne13;
    uint64_t nb10, nb11, nb12, nb13;
    int ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
    int dim;
} args;
layout(std430, binding = 1) readonly buffer Src0 { float src0[]; };
layout(std430, binding = 2) readonly buffer Src1 { float src1[]; };
layout(std430, binding = 3) buffer Dst { float dst[]; };

void main() {
    const int i1 = int(gl_WorkGroupID.x);
    const int i2 = int(gl_WorkGroupID.y);
    const int i3 = int(gl_WorkGroupID.z);
    if (i1 >= args.ne1 || i2 >= args.ne2 || i3 >= args.ne3) return;
    int shift[4] = int[4](0, 0, 0, 0);
    shift[args.dim] = args.dim == 0 ? args.ne00 : args.dim == 1 ? args.ne01 : args.dim == 2 ? args.ne02 : args.ne03;
    for (int i0 = int(gl_LocalInvocationID.x); i0 < args.ne0; i0 += int(gl_WorkGroupSize.x)) {
        float v;
        if (i0 < args.ne00 && i1 < args.ne01 && i2 < args.ne02 && i3 < args.ne03) {
            v = src0[uint((keel_pc.offset[1] + uint64_t(i0) * args.nb00 + uint64_t(i1) * args.nb01 + uint64_t(i2) * args.nb02 +
                           uint64_t(i3) * args.nb03) / 4)];
        } else {
            v = src1[uint((keel_pc.offset[2] + uint64_t(i0 - shift[0]) * args.nb10 + uint64_t(i1 - shift[1]) * args.nb11 +
                           uint64_t(i2 - shift[2]) * args.nb12 + uint64_t(i3 - shift[3]) * args.nb13) / 4)];
        }
        dst[uint((keel_pc.offset[3] + uint64_t(i0) * args.nb0 + uint64_t(i1) * args.nb1 + uint64_t(i2) * args.nb2 + uint64_t(i3) * args.nb3) / 4)] = v;
    }
}
#endif
