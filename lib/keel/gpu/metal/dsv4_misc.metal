// GLSL compute kernels of this family; each is a section "#ifdef KEEL_KERNEL_<name>".

#ifdef KEEL_KERNEL_kernel_dsv4_directional_steering_project_f32
// Per row (threadgroup, folded over y past 65,535 rows): each of the
// record's n_threads threads sums x[i]·d[i] over i = t, t + n, ...; the
// partial sums are combined by halving steps (thread t < step adds slot
// t + step); then x[i] -= (scale·total)·d[i]. d is row `layer` of the
// directions. Binding 0 is the record, 1 x (in place), 2 the directions.
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    uint width, rows, layer, n_threads;
    float scale;
} args;
layout(std430, binding = 1) buffer X { float x[]; };
layout(std430, binding = 2) readonly buffer D { float directions[]; };
shared float partial[256];

void main() {
    const uint64_t row = keel_group_folded_y();
    const uint t = gl_LocalInvocationID.x;
    const uint n = args.n_threads;
    const bool live = row < uint64_t(args.rows) && t < n;
    const uint xs = uint(keel_pc.offset[1] / 4 + row * args.width);
    const uint ds = uint(keel_pc.offset[2] / 4 + uint64_t(args.layer) * args.width);
    precise float sum = 0.0f;
    if (live) {
        for (uint i = t; i < args.width; i += n) sum = sum + x[xs + i] * directions[ds + i];
    }
    partial[t] = sum;
    barrier();
    for (uint step = n / 2u; step > 0u; step >>= 1) {
        if (t < step) partial[t] = partial[t] + partial[t + step];
        barrier();
    }
    precise float coeff = args.scale * partial[0];
    if (!live) return;
    for (uint i = t; i < args.width; i += n) {
        precise float moved = x[xs + i] - coeff * directions[ds + i];
        x[xs + i] = moved;
    }
}
#endif
