// GLSL compute kernels: elementwise sums and the binary row operation.

#ifdef KEEL_KERNEL_kernel_add2_f32
#define KEEL_ADD_N 2
#endif
#ifdef KEEL_KERNEL_kernel_add3_f32
#define KEEL_ADD_N 3
#endif

#ifdef KEEL_ADD_N
// out[i] = a[i] + b[i] (+ c[i], after a + b), thread i < n (folded over y
// past 65,535 groups). Binding 0 is {n}, then the operands, then the output.
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args { uint n; } args;
layout(std430, binding = 1) readonly buffer A { float a[]; };
layout(std430, binding = 2) readonly buffer B { float b[]; };
#if KEEL_ADD_N == 3
layout(std430, binding = 3) readonly buffer C { float c[]; };
layout(std430, binding = 4) buffer Out { float dst[]; };
#else
layout(std430, binding = 3) buffer Out { float dst[]; };
#endif

void main() {
    const uint64_t i = keel_group_folded_y() * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    if (i >= uint64_t(args.n)) return;
    precise float sum = a[uint(keel_pc.offset[1] / 4 + i)] + b[uint(keel_pc.offset[2] / 4 + i)];
#if KEEL_ADD_N == 3
    sum = sum + c[uint(keel_pc.offset[3] / 4 + i)];
    dst[uint(keel_pc.offset[4] / 4 + i)] = sum;
#else
    dst[uint(keel_pc.offset[3] / 4 + i)] = sum;
#endif
}
#endif

#ifdef KEEL_KERNEL_kernel_bin_fuse_f32_f32_f32
// dst = src0 op src1 over rows with broadcasting. Constants: 1300 the
// operation (0 add, 1 subtract, 2 multiply, 3 divide), 1301 the number of
// second-source operands (each at its byte offset o1[k], applied in
// turn), 1302 the flat row broadcast (false in every pipeline the runtime
// builds; the flat form is not written), 1303 the column broadcast (the
// second source's element i0 mod ne10). Threadgroup (i01, i02, i03) takes
// one row (i01 folded over z when ne3 is 1); the second source's row is
// (i03 mod ne13, i02 mod ne12, i01 mod ne11). Binding 0 is the record, 1
// the first source, 2 the second, 3 the destination.
layout(local_size_x = 256) in;
layout(constant_id = 1300) const int16_t FC_bin_op = int16_t(0);
layout(constant_id = 1301) const int16_t FC_bin_f = int16_t(1);
layout(constant_id = 1302) const bool FC_bin_rb = false;
layout(constant_id = 1303) const bool FC_bin_cb = false;
layout(std430, binding = 0) readonly buffer Args {
    int ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int ne10, ne11, ne12, ne13;
    uint64_t nb10, nb11, nb12, nb13;
    int ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
    uint64_t offs;
    uint64_t o1[8];
} args;
layout(std430, binding = 1) readonly buffer Src0 { float src0[]; };
layout(std430, binding = 2) readonly buffer Src1 { float src1[]; };
layout(std430, binding = 3) buffer Dst { float dst[]; };

float apply(float a, float b) {
    precise float r;
    switch (int(FC_bin_op)) {
    case 0: r = a + b; break;
    case 1: r = a - b; break;
    case 2: r = a * b; break;
    default: r = a / b; break;
    }
    return r;
}

void main() {
    uint64_t i01;
    uint64_t i03;
    if (args.ne3 == 1) {
        i01 = keel_group_folded_z();
        i03 = 0;
    } else {
        i01 = gl_WorkGroupID.x;
        i03 = gl_WorkGroupID.z;
    }
    const uint64_t i02 = gl_WorkGroupID.y;
    if (i01 >= uint64_t(args.ne01) || i01 >= uint64_t(args.ne1)) return;
    const uint64_t i11 = i01 % uint64_t(args.ne11);
    const uint64_t i12 = i02 % uint64_t(args.ne12);
    const uint64_t i13 = i03 % uint64_t(args.ne13);
    const uint64_t row0 = keel_pc.offset[1] + args.offs + i03 * args.nb03 + i02 * args.nb02 + i01 * args.nb01;
    const uint64_t row1 = keel_pc.offset[2] + i13 * args.nb13 + i12 * args.nb12 + i11 * args.nb11;
    const uint64_t rowd = keel_pc.offset[3] + args.offs + i03 * args.nb3 + i02 * args.nb2 + i01 * args.nb1;
    for (uint64_t i0 = gl_LocalInvocationID.x; i0 < uint64_t(args.ne0); i0 += gl_WorkGroupSize.x) {
        const uint64_t i10 = FC_bin_cb ? i0 % uint64_t(args.ne10) : i0;
        float v = src0[uint((row0 + i0 * args.nb00) / 4)];
        for (int k = 0; k < int(FC_bin_f); ++k) v = apply(v, src1[uint((row1 + args.o1[k] + i10 * args.nb10) / 4)]);
        dst[uint((rowd + i0 * args.nb0) / 4)] = v;
    }
}
#endif
