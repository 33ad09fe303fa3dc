// GLSL compute kernels: row scatters. Binding 0 is the record, 1 the source
// rows, 2 the int32 destination row indices, 3 the destination.

#ifdef KEEL_KERNEL_kernel_set_rows_f32_i32
// Threadgroup g takes batch rows g·ty .. g·ty + ty - 1 (ty = T / tx with tx
// = min(nk0, T) columns a row, T the local size); destination row ids[i]
// receives source row i as F32 bits, columns x, x + tx, ... < nk0.
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    int nk0, ne01;
    uint64_t nb01, nb02, nb03;
    int ne11, ne12;
    uint64_t nb10, nb11, nb12;
    uint64_t nb1, nb2, nb3;
} args;
layout(std430, binding = 1) readonly buffer Src { uint src[]; };
layout(std430, binding = 2) readonly buffer Ids { int ids[]; };
layout(std430, binding = 3) buffer Dst { uint dst[]; };

void main() {
    const uint tx = min(uint(args.nk0), gl_WorkGroupSize.x);
    const uint ty = gl_WorkGroupSize.x / tx;
    const uint x = gl_LocalInvocationID.x % tx;
    const uint y = gl_LocalInvocationID.x / tx;
    const uint64_t i = keel_group_folded_y() * ty + y;
    if (y >= ty || i >= uint64_t(args.ne01)) return;
    const int row = ids[uint((keel_pc.offset[2] + i * args.nb10) / 4)];
    const uint64_t from = keel_pc.offset[1] + i * args.nb01;
    const uint64_t to = keel_pc.offset[3] + uint64_t(row) * args.nb1;
    for (uint c = x; c < uint(args.nk0); c += tx) dst[uint((to + uint64_t(c) * 4) / 4)] = src[uint((from + uint64_t(c) * 4) / 4)];
}
#endif
