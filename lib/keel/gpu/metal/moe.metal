// GLSL compute kernels of this family; each is a section "#ifdef KEEL_KERNEL_<name>".

// Checks up to six selected experts against a layer's gate, up and down
// address tables. Status words: 0 all valid and cached, 1 miss mask (a zero
// address in a table), 2 invalid mask (negative, not below the layer's
// expert count or not below 384), 3 selections tested, 4..9 the ids read
// (-1 beyond the count). Binding 0 is {expert count, selected count}.
#ifdef KEEL_KERNEL_kernel_stream_expert_cache_validate
layout(local_size_x = 1) in;
layout(std430, binding = 0) readonly buffer Args { uint n_total_expert; uint n_expert; } args;
layout(std430, binding = 1) readonly buffer Ids { int ids[]; };
layout(std430, binding = 2) readonly buffer Gate { uint64_t gate[]; };
layout(std430, binding = 3) readonly buffer Up { uint64_t up[]; };
layout(std430, binding = 4) readonly buffer Down { uint64_t down[]; };
layout(std430, binding = 5) buffer Status { uint status[]; };

void main() {
    const uint n = min(args.n_expert, 6u);
    const uint first_id = keel_pc.offset[1] / 4;
    const uint g = keel_pc.offset[2] / 8, u = keel_pc.offset[3] / 8, d = keel_pc.offset[4] / 8, s = keel_pc.offset[5] / 4;
    uint miss = 0u, invalid = 0u;
    status[s + 3] = n;
    for (uint i = 0u; i < 6u; ++i) {
        const int id = i < n ? ids[first_id + i] : -1;
        status[s + 4 + i] = uint(id);
        if (i >= n) continue;
        if (id < 0 || uint(id) >= args.n_total_expert || id >= 384) {
            invalid |= 1u << i;
        } else if (gate[g + uint(id)] == 0ul || up[u + uint(id)] == 0ul || down[d + uint(id)] == 0ul) {
            miss |= 1u << i;
        }
    }
    status[s + 0] = miss == 0u && invalid == 0u ? 1u : 0u;
    status[s + 1] = miss;
    status[s + 2] = invalid;
}
#endif
