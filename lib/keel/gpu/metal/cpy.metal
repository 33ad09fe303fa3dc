// GLSL compute kernels: copies and F32/F16 conversions. Binding 0 is the
// argument record, 1 the source, 2 the destination; keel_pc.offset[i] is the
// byte remainder of binding i's offset below its bound (aligned) start.
// Conversions are exact bit routines: F32 -> F16 rounds to nearest even,
// F16 -> F32 widens exactly, same-type copies move the bit patterns.

// The kernels' sections pick the element types of the shared bodies below.
#ifdef KEEL_KERNEL_kernel_cpy_f32_f32
#define KEEL_CPY_GENERIC
#define KEEL_CPY_SRC_F32
#define KEEL_CPY_DST_F32
#endif
#ifdef KEEL_KERNEL_kernel_cpy_f32_f16
#define KEEL_CPY_GENERIC
#define KEEL_CPY_SRC_F32
#endif
#ifdef KEEL_KERNEL_kernel_cpy_f16_f32
#define KEEL_CPY_GENERIC
#define KEEL_CPY_DST_F32
#endif
#ifdef KEEL_KERNEL_kernel_cpy_f16_f16
#define KEEL_CPY_GENERIC
#endif
#ifdef KEEL_KERNEL_kernel_cpy_contig_f32_f16_4
#define KEEL_CPY_CONTIG
#endif
#ifdef KEEL_KERNEL_kernel_cpy_contig_f16_f32_4
#define KEEL_CPY_CONTIG
#endif
#ifdef KEEL_KERNEL_kernel_cpy_contig_f16_f16_bits_4
#define KEEL_CPY_CONTIG
#endif

#ifdef KEEL_CPY_GENERIC
// The generic strided copy. Threadgroup (x, y) takes source row
// x mod ne01 of plane y and the 64 elements from (x div ne01)·64 of it (x
// folded over z past 65,535 groups), for every block; each element goes to
// the destination position of its linear index under the destination's
// extents.
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Args {
    int64_t nk0, ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int64_t ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
} args;
#ifdef KEEL_CPY_SRC_F32
layout(std430, binding = 1) readonly buffer Src { uint src[]; };
uint load_src(uint64_t byte) { return src[uint(byte / 4)]; }
#else
layout(std430, binding = 1) readonly buffer Src { uint16_t src[]; };
uint load_src(uint64_t byte) { return uint(src[uint(byte / 2)]); }
#endif
#ifdef KEEL_CPY_DST_F32
layout(std430, binding = 2) buffer Dst { uint dst[]; };
#else
layout(std430, binding = 2) buffer Dst { uint16_t dst[]; };
#endif

void store_dst(uint64_t byte, uint bits) {
#if defined(KEEL_CPY_SRC_F32) && defined(KEEL_CPY_DST_F32)
    dst[uint(byte / 4)] = bits;
#elif defined(KEEL_CPY_SRC_F32)
    dst[uint(byte / 2)] = keel_f32_to_f16_bits(bits);
#elif defined(KEEL_CPY_DST_F32)
    dst[uint(byte / 4)] = keel_f16_bits_to_f32(bits);
#else
    dst[uint(byte / 2)] = uint16_t(bits);
#endif
}

void main() {
    const uint64_t group = keel_group_folded_z();
    const uint64_t ne00 = uint64_t(args.ne00);
    const uint64_t ne01 = uint64_t(args.ne01);
    const uint64_t ne02 = uint64_t(args.ne02);
    const uint64_t i01 = group % ne01;
    const uint64_t i00 = (group / ne01) * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    const uint64_t i02 = gl_WorkGroupID.y;
    if (i00 >= ne00 || i02 >= ne02) return;
    const uint64_t ne0 = uint64_t(args.ne0);
    const uint64_t ne1 = uint64_t(args.ne1);
    const uint64_t ne2 = uint64_t(args.ne2);
    for (uint64_t i03 = 0; i03 < uint64_t(args.ne03); ++i03) {
        const uint64_t n = ((i03 * ne02 + i02) * ne01 + i01) * ne00 + i00;
        const uint64_t i3 = n / (ne2 * ne1 * ne0);
        const uint64_t i2 = (n - i3 * ne2 * ne1 * ne0) / (ne1 * ne0);
        const uint64_t i1 = (n - i3 * ne2 * ne1 * ne0 - i2 * ne1 * ne0) / ne0;
        const uint64_t i0 = n - i3 * ne2 * ne1 * ne0 - i2 * ne1 * ne0 - i1 * ne0;
        const uint64_t s = keel_pc.offset[1] + i03 * args.nb03 + i02 * args.nb02 + i01 * args.nb01 + i00 * args.nb00;
        const uint64_t d = keel_pc.offset[2] + i3 * args.nb3 + i2 * args.nb2 + i1 * args.nb1 + i0 * args.nb0;
        store_dst(d, load_src(s));
    }
}
#endif

// The contiguous copies: thread g takes values 4g..4g+3 below n (the grid
// folded over y past 65,535 groups).
#ifdef KEEL_CPY_CONTIG
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args { uint64_t n; } args;
#ifdef KEEL_KERNEL_kernel_cpy_contig_f32_f16_4
layout(std430, binding = 1) readonly buffer Src { uint src[]; };
layout(std430, binding = 2) buffer Dst { uint16_t dst[]; };
const uint src_size = 4u;
const uint dst_size = 2u;
void move(uint d, uint s) { dst[d] = keel_f32_to_f16_bits(src[s]); }
#elif defined(KEEL_KERNEL_kernel_cpy_contig_f16_f32_4)
layout(std430, binding = 1) readonly buffer Src { uint16_t src[]; };
layout(std430, binding = 2) buffer Dst { uint dst[]; };
const uint src_size = 2u;
const uint dst_size = 4u;
void move(uint d, uint s) { dst[d] = keel_f16_bits_to_f32(uint(src[s])); }
#else
layout(std430, binding = 1) readonly buffer Src { uint16_t src[]; };
layout(std430, binding = 2) buffer Dst { uint16_t dst[]; };
const uint src_size = 2u;
const uint dst_size = 2u;
void move(uint d, uint s) { dst[d] = src[s]; }
#endif

void main() {
    const uint64_t first = 4 * (keel_group_folded_y() * gl_WorkGroupSize.x + gl_LocalInvocationID.x);
    if (first >= args.n) return;
    // Indices below 2^32: a bound buffer range is at most 4 GiB.
    const uint s = keel_pc.offset[1] / src_size + uint(first);
    const uint d = keel_pc.offset[2] / dst_size + uint(first);
    const uint count = uint(min(args.n - first, uint64_t(4)));
    for (uint k = 0u; k < count; ++k) move(d + k, s + k);
}
#endif
