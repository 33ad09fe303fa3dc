// GLSL compute kernels of this family; each is a section "#ifdef KEEL_KERNEL_<name>".

// Row scatter: source row i (nk0 F32 values) goes to destination row ids[i].
// Group per source row (rows past 65,535 groups fold over y), threads walk
// the columns. Binding 0 is the record, 1 the source, 2 the int32 row ids,
// 3 the destination; the host has checked every id against the destination.
#ifdef KEEL_KERNEL_kernel_set_rows_f32_i32
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    int nk0, ne01;
    uint64_t nb01, nb02, nb03;
    int ne11, ne12;
    uint64_t nb10, nb11, nb12;
    uint64_t nb1, nb2, nb3;
} args;
layout(std430, binding = 1) readonly buffer Src { float src[]; };
layout(std430, binding = 2) readonly buffer Ids { int ids[]; };
layout(std430, binding = 3) buffer Dst { float dst[]; };
void main() {
    const uint i = gl_WorkGroupID.x + gl_NumWorkGroups.x * gl_WorkGroupID.y;
    if (i >= uint(args.ne01)) return;
    const uint id = uint(ids[uint((uint64_t(keel_pc.offset[2]) + uint64_t(i) * args.nb10) / 4)]);
    const uint s = uint((uint64_t(keel_pc.offset[1]) + uint64_t(i) * args.nb01) / 4);
    const uint d = uint((uint64_t(keel_pc.offset[3]) + uint64_t(id) * args.nb1) / 4);
    for (uint x = gl_LocalInvocationID.x; x < uint(args.nk0); x += gl_WorkGroupSize.x) dst[d + x] = src[s + x];
}
#endif
