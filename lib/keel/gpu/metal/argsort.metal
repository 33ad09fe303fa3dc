// GLSL compute kernels of this family; each is a section "#ifdef KEEL_KERNEL_<name>".

// Descending argsort of F32 rows in blocks: threadgroup g sorts block
// g % blocks of row g / blocks, where a block is h consecutive columns (h the
// smallest power of two not below the row length, capped by the local
// size: the host's rule), with the prelude's bitonic network, and writes
// its first top_k column indices (fewer in a short last block) at block
// position x top_k of an output row of ne0 indices.
#ifdef KEEL_KERNEL_kernel_argsort_f32_i32_desc
layout(local_size_x = 512) in;
layout(std430, binding = 0) readonly buffer Args {
    int ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int ne0, ne1, ne2, ne3;
    int top_k;
} args;
layout(std430, binding = 1) readonly buffer Src { float src[]; };
layout(std430, binding = 2) buffer Dst { int dst[]; };
KEEL_BITONIC_ROUTINES(512)

void main() {
    const uint n = uint(args.ne00);
    uint h = 1u;
    while (h < n && 2u * h <= gl_WorkGroupSize.x) h *= 2u;
    const uint blocks = (n + h - 1u) / h;
    const uint64_t g = keel_group_folded_y();
    if (g >= uint64_t(args.ne01) * blocks) return;
    const uint64_t row = g / blocks;
    const uint block = uint(g % blocks), t = gl_LocalInvocationID.x;
    const uint first = block * h, valid = min(h, n - first);
    if (t < h) {
        keel_sort_idx[t] = int(t);
        if (t < valid) keel_sort_val[t] = src[uint((keel_pc.offset[1] + row * args.nb01 + uint64_t(first + t) * args.nb00) / 4ul)];
    }
    barrier();
    keel_bitonic_sort_desc(t, h, valid);
    if (t < min(uint(args.top_k), valid)) {
        dst[uint(keel_pc.offset[2] / 4u + row * uint64_t(args.ne0) + uint64_t(block) * uint(args.top_k) + t)] = int(first) + keel_sort_idx[t];
    }
}
#endif

// One merge pass over rows of ne0 candidate indices made of sorted runs of
// `len`: threadgroup g merges run pair g % pairs of row g / pairs into the
// same positions of an output row of top_k indices (only the first top_k
// are kept). Each of min(len, 512) threads finds where its share of the
// outputs starts by binary search over the two runs, then merges it; on
// equal scores the earlier run's index comes first.
#ifdef KEEL_KERNEL_kernel_argsort_merge_f32_i32_desc
layout(local_size_x = 512) in;
layout(std430, binding = 0) readonly buffer Args {
    int64_t ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int ne0, ne1, ne2, ne3;
    int top_k;
    int len;
} args;
layout(std430, binding = 1) readonly buffer Scores { float scores[]; };
layout(std430, binding = 2) readonly buffer Runs { int runs[]; };
layout(std430, binding = 3) buffer Dst { int dst[]; };

uint64_t score_row;
uint run_base;

float score_of(int column) { return scores[uint((keel_pc.offset[1] + score_row + uint64_t(column) * args.nb00) / 4ul)]; }
int run_a(uint i) { return runs[run_base + i]; }
int run_b(uint i) { return runs[run_base + uint(args.len) + i]; }

void main() {
    const uint o = uint(args.ne0), len = uint(args.len), top_k = uint(args.top_k);
    const uint pairs = (o + 2u * len - 1u) / (2u * len);
    const uint64_t g = keel_group_folded_y();
    if (g >= uint64_t(args.ne01) * pairs) return;
    const uint64_t row = g / pairs;
    const uint start = uint(g % pairs) * 2u * len;
    if (start >= top_k) return;
    const uint len_a = min(len, o - start);
    const uint len_b = start + len < o ? min(len, o - start - len) : 0u;
    const uint total = min(len_a + len_b, top_k - start);
    const uint threads = max(1u, min(len, min(512u, gl_WorkGroupSize.x)));
    const uint t = gl_LocalInvocationID.x;
    const uint chunk = (total + threads - 1u) / threads;
    if (t >= threads || t * chunk >= total) return;
    score_row = row * args.nb01;
    run_base = uint(keel_pc.offset[2] / 4u + row * o + start);
    const uint d0 = t * chunk, d1 = min(d0 + chunk, total);
    // a = how many of the first d0 outputs come from the first run.
    uint lo = d0 > len_b ? d0 - len_b : 0u, hi = min(d0, len_a);
    while (lo < hi) {
        const uint mid = (lo + hi) / 2u;
        if (score_of(run_a(mid)) >= score_of(run_b(d0 - mid - 1u))) {
            lo = mid + 1u;
        } else {
            hi = mid;
        }
    }
    uint a = lo, b = d0 - lo;
    const uint out_base = uint(keel_pc.offset[3] / 4u + row * top_k + start);
    for (uint d = d0; d < d1; ++d) {
        const bool take_a = a < len_a && (b >= len_b || score_of(run_a(a)) >= score_of(run_b(b)));
        dst[out_base + d] = take_a ? run_a(a++) : run_b(b++);
    }
}
#endif
