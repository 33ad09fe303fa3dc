// GLSL compute kernels: gated linear units.

#ifdef KEEL_KERNEL_kernel_swiglu_flat_f32
// One thread per element i < ne0 (folded over y past 65,535 groups):
// x0 = gate[i00 + i], x1 = up[i10 + i]; with limit > 1e-6 the gate is
// clamped from above, the up value on both sides; out[i] =
// ((x0 / (1 + exp(-x0))) x1) alpha. Binding 0 is the record, 1 the gate, 2
// the up values, 3 the output.
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    int ne00;
    uint64_t nb01;
    int ne10;
    uint64_t nb11;
    int ne0;
    uint64_t nb1;
    int i00, i10;
    float alpha, limit;
} args;
layout(std430, binding = 1) readonly buffer Gate { float gate[]; };
layout(std430, binding = 2) readonly buffer Up { float up[]; };
layout(std430, binding = 3) buffer Out { float dst[]; };

void main() {
    const uint64_t i = keel_group_folded_y() * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    if (i >= uint64_t(args.ne0)) return;
    float x0 = gate[uint(keel_pc.offset[1] / 4 + uint64_t(args.i00) + i)];
    float x1 = up[uint(keel_pc.offset[2] / 4 + uint64_t(args.i10) + i)];
    if (args.limit > 1e-6f) {
        x0 = min(x0, args.limit);
        x1 = clamp(x1, -args.limit, args.limit);
    }
    precise float silu = x0 / (1.0f + exp(-x0));
    precise float y = (silu * x1) * args.alpha;
    dst[uint(keel_pc.offset[3] / 4 + i)] = y;
}
#endif

#ifdef KEEL_KERNEL_kernel_swiglu_f32
// The row form of the kernel above: one group per row r (folded over y past
// 65,535 rows), its threads striding over the row's ne0 elements:
// x0 = gate[r nb01 / 4 + i00 + i], x1 = up[r nb11 / 4 + i10 + i],
// out[r nb1 / 4 + i], with the same limit and alpha. Bindings as above.
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    int ne00;
    uint64_t nb01;
    int ne10;
    uint64_t nb11;
    int ne0;
    uint64_t nb1;
    int i00, i10;
    float alpha, limit;
} args;
layout(std430, binding = 1) readonly buffer Gate { float gate[]; };
layout(std430, binding = 2) readonly buffer Up { float up[]; };
layout(std430, binding = 3) buffer Out { float dst[]; };

void main() {
    const uint64_t r = keel_group_folded_y();
    const uint64_t g0 = keel_pc.offset[1] / 4 + r * (args.nb01 / 4) + uint64_t(args.i00);
    const uint64_t u0 = keel_pc.offset[2] / 4 + r * (args.nb11 / 4) + uint64_t(args.i10);
    const uint64_t d0 = keel_pc.offset[3] / 4 + r * (args.nb1 / 4);
    for (uint i = gl_LocalInvocationID.x; i < uint(args.ne0); i += gl_WorkGroupSize.x) {
        float x0 = gate[uint(g0 + i)];
        float x1 = up[uint(u0 + i)];
        if (args.limit > 1e-6f) {
            x0 = min(x0, args.limit);
            x1 = clamp(x1, -args.limit, args.limit);
        }
        precise float silu = x0 / (1.0f + exp(-x0));
        precise float y = (silu * x1) * args.alpha;
        dst[uint(d0 + i)] = y;
    }
}
#endif
