// GLSL compute kernels: the generic unary row operation. Constant 1200
// picks the operation (10 scale, 11 fill, 12 clamp, 14 square root, 102
// sigmoid, 106 SiLU, 115 softplus); 1201 (a count flag) is unused here.
// Binding 0 is the record, 1 the source rows, 2 the destination rows
// (both the target for a fill). Threadgroup g (folded over y past 65,535)
// takes row g mod ne01 and chunk k = g div ne01 of it: element k·T + thread,
// T the local size. The _4 kernel's elements are 4 floats.

#ifdef KEEL_KERNEL_kernel_unary_f32_f32_4
#define KEEL_UNARY
#endif
#ifdef KEEL_KERNEL_kernel_unary_f32_f32
#define KEEL_UNARY
#endif
#ifdef KEEL_KERNEL_kernel_unary_f16_f16
#define KEEL_UNARY
#endif
// The router's probabilities in one pass: sqrt(softplus(x)), the values of
// the softplus kernel followed by the square-root kernel.
#ifdef KEEL_KERNEL_kernel_dsv4_softplus_sqrt_f32_4
#define KEEL_UNARY
#define KEEL_UNARY_SOFTPLUS_SQRT
#endif

#ifdef KEEL_UNARY
layout(local_size_x = 256) in;
layout(constant_id = 1200) const int16_t FC_unary_op = int16_t(0);
layout(constant_id = 1201) const bool FC_unary_cnt = false;
layout(std430, binding = 0) readonly buffer Args {
    int ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
    float slope, scale, bias, val, min, max;
} args;
#ifdef KEEL_KERNEL_kernel_unary_f16_f16
layout(std430, binding = 1) readonly buffer Src { uint16_t src[]; };
layout(std430, binding = 2) buffer Dst { uint16_t dst[]; };
const uint value_size = 2u;
float load(uint at) { return keel_f16_to_f32(uint(src[at])); }
void store(uint at, float v) { dst[at] = keel_f32_to_f16(v); }
#else
layout(std430, binding = 1) readonly buffer Src { float src[]; };
layout(std430, binding = 2) buffer Dst { float dst[]; };
const uint value_size = 4u;
float load(uint at) { return src[at]; }
void store(uint at, float v) { dst[at] = v; }
#endif
#if defined(KEEL_KERNEL_kernel_unary_f32_f32_4) || defined(KEEL_UNARY_SOFTPLUS_SQRT)
const uint lanes = 4u;
#else
const uint lanes = 1u;
#endif

float apply(float x) {
#ifdef KEEL_UNARY_SOFTPLUS_SQRT
    return sqrt(x > 20.0f ? x : log(1.0f + exp(x)));
#endif
    switch (int(FC_unary_op)) {
    case 10: {
        precise float scaled = args.scale * x;
        precise float shifted = scaled + args.bias;
        return shifted;
    }
    case 11: return args.val;
    case 12: return clamp(x, args.min, args.max);
    case 14: return sqrt(x);
    case 102: return 1.0f / (1.0f + exp(-x));
    case 106: return x / (1.0f + exp(-x));
    case 115: return x > 20.0f ? x : log(1.0f + exp(x));
    default: return x;
    }
}

void main() {
    const uint64_t group = keel_group_folded_y();
    const uint64_t rows = uint64_t(args.ne01);
    const uint64_t k = group / rows;
    const uint64_t row = group - k * rows;
    const uint64_t i0 = k * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    if (row >= rows || i0 >= uint64_t(args.ne0)) return;
    const uint s = uint((keel_pc.offset[1] + row * args.nb01) / value_size + i0 * lanes);
    const uint d = uint((keel_pc.offset[2] + row * args.nb1) / value_size + i0 * lanes);
    for (uint lane = 0u; lane < lanes; ++lane) {
        const float x = FC_unary_op == int16_t(11) ? 0.0f : load(s + lane);
        store(d + lane, apply(x));
    }
}
#endif
