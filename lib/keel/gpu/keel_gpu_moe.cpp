/*
 * Encodes one token's pass through its selected experts: gate and up rows, their weighted
 * activation in mid, then a down step whose rows end up summed in out. The entry point checks its
 * arguments and packs them into a Call, derives the kernel records and fusion flags, and hands it
 * to run, which picks a path, encodes it and finishes the command buffer. The paths differ mainly
 * in how the kernels reach the expert weights: whole-tensor views, windows of experts, tables, or
 * slots for the chosen experts. The fusion flags must be set before a path is chosen, because most
 * paths require them.
 */
#include "keel/gpu/keel_gpu_moe.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_moe_paths.h"
#include "keel/gpu/keel_gpu_q4_tables.h"
#include "keel/gpu/keel_gpu_router.h"
#include "keel/gpu/keel_gpu_routed_mv.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_stream_timing.h"
#include "keel/gpu/keel_gpu_switches.h"
#include "keel/keel_gguf.h"

namespace keel_moe {

bool streaming() { return keel_gpu_modes().ssd_streaming != 0; }
// Reads through t, so optional tensors such as add_in and down_out have to be tested before they
// are passed here.
keel_gpu_window of(keel_gpu_tensor t) { return {t->buffer, t->offset}; }
// A null name gives a null pipeline, so the kernel selectors below can be nested in this call and
// an unsupported type shows up as a missing pipeline.
const gpu::Pipeline* mv(const char* name) { return name != nullptr ? keel_gpu_get_mul_mv_pipeline(name, 2) : nullptr; }

// Encodes the whole product from six per-slot windows for each of gate, up and down. No expert ids
// are passed: slot i of each array must already hold the expert chosen for slot i, in the same
// order as the weights.
bool encode_slots(gpu::CommandBuffer& cb, const Call& c, const Slots& slots, bool iq2) {
    const keel_gpu_window x = of(c.x), m = of(c.mid);
    return keel_gpu_encode_mul_mv_slots6_pair_swiglu(
               cb, mv(iq2 ? "kernel_mul_mv_slots6_iq2_xxs_pair_swiglu_f32" : "kernel_mul_mv_slots6_q4_K_pair_swiglu_f32"), c.gate_args, c.act,
               slots.gate, slots.up, x, of(c.gate), of(c.up), m, of(c.weights)) &&
           keel_gpu_encode_mul_mv_slots6_sum6(cb, mv(iq2 ? "kernel_mul_mv_slots6_q2_K_sum6_f32" : "kernel_mul_mv_slots6_q4_K_sum6_f32"), c.down_args,
                                              slots.down, m, of(c.out));
}

}  // namespace keel_moe

namespace {

using namespace keel_moe;

constexpr std::uint32_t keel_gguf_q8_k = 15;
// The per-tensor size, 2 GiB at start, from which a gate or down range counts as big. With 384
// experts a tensor gets there once an expert takes 5,592,406 bytes or more. It is a variable
// rather than a constant so that tests can lower it.
std::uint64_t big_bytes = 1ull << 31;

// The silent refusals, told apart by a number under KEEL_GLM_TP_DEBUG.
int silent(int check) {
    if (base::switches().keel_glm_tp_debug) std::fprintf(stderr, "keel: routed_moe_one silent return at line %d\n", check);
    return 0;
}

bool quality() { return keel_gpu_modes().quality_mode != 0; }

// Passing this test is only half of the entry check: the type must also have a pipeline from
// keel_gpu_routed_mv_pipeline.
bool routed_type(std::uint32_t type) {
    return type == keel_gguf_q8_0 || type == keel_gguf_q2_k || type == keel_gguf_q4_k || type == keel_gguf_q8_k || type == keel_gguf_iq2_xxs;
}

// Fills the argument records of both matrix steps and of the activation. The divisions by in_dim /
// 256 and mid_dim / 256 rely on the entry check that both are non-zero multiples of 256.
void fill_records(Call& c) {
    keel_gpu_args_mul_mv_id& g = c.gate_args;
    g.nei0 = static_cast<std::int32_t>(c.n_used), g.nei1 = 1, g.nbi1 = 4ull * c.n_used;
    g.ne00 = g.ne10 = static_cast<std::int32_t>(c.in_dim);
    g.ne01 = g.ne0 = static_cast<std::int32_t>(c.mid_dim);
    g.ne02 = static_cast<std::int32_t>(c.n_total);
    // Bytes per block of 256 weights, per row and per expert. For a Q4_K row of 4096 weights
    // taking 2304 bytes there are 16 blocks, so nb00 is 144.
    g.nb00 = c.gate_row_bytes / (c.in_dim / 256), g.nb01 = c.gate_row_bytes, g.nb02 = c.gate_expert_bytes;
    // The gate and up steps read a single input vector that all the selected experts share, hence
    // one row here against n_used rows in the down record.
    g.ne11 = g.ne12 = g.ne13 = 1;
    g.nb10 = 4, g.nb11 = g.nb12 = 4ull * c.in_dim;
    // Output rows are packed floats, one row of mid_dim values for each selected expert.
    g.ne1 = static_cast<std::int32_t>(c.n_used), g.nb1 = 4ull * c.mid_dim;
    g.nr0 = keel_gpu_routed_rows_per_simdgroup(c.gate_type);
    g.tp_rank = 0, g.tp_world = 1, g.tp_addend = 0, g.tp_expert_base = 0;

    keel_gpu_args_mul_mv_id& d = c.down_args;
    d.nei0 = static_cast<std::int32_t>(c.n_used), d.nei1 = 1, d.nbi1 = 4ull * c.n_used;
    d.ne00 = d.ne10 = static_cast<std::int32_t>(c.mid_dim);
    d.ne01 = d.ne0 = static_cast<std::int32_t>(c.out_dim);
    d.ne02 = static_cast<std::int32_t>(c.n_total);
    d.nb00 = c.down_row_bytes / (c.mid_dim / 256), d.nb01 = c.down_row_bytes, d.nb02 = c.down_expert_bytes;
    // Here each slot has its own input row in mid. With mid_dim 1024 a row takes 4096 bytes, so
    // slot 5 starts at byte 20480.
    d.ne11 = static_cast<std::int32_t>(c.n_used), d.ne12 = d.ne13 = 1;
    d.nb10 = 4, d.nb11 = 4ull * c.mid_dim, d.nb12 = 4ull * c.n_used * c.mid_dim;
    d.ne1 = static_cast<std::int32_t>(c.n_used), d.nb1 = 4ull * c.out_dim;
    d.nr0 = keel_gpu_routed_rows_per_simdgroup(c.down_type);
    // tp_addend tells the down kernel whether add_in is real; the encoder is handed a window for
    // it either way.
    d.tp_rank = 0, d.tp_world = 1, d.tp_addend = c.add_in != nullptr ? 1 : 0, d.tp_expert_base = 0;

    c.act = {c.mid_dim, c.n_used, 4ull * c.mid_dim, 4ull * c.mid_dim, 4ull * c.mid_dim, 4, 0, c.clamp};
}

// Only IQ2_XXS and Q4_K have a kernel that does gate, up and activation in one dispatch. Null for
// other types is what turns the pair fusion off in fusion_flags.
const char* pair_swiglu_kernel(std::uint32_t type) {
    return type == keel_gguf_iq2_xxs ? "kernel_mul_mv_id_iq2_xxs_pair_swiglu_f32"
           : type == keel_gguf_q4_k  ? "kernel_mul_mv_id_q4_K_pair_swiglu_f32"
                                     : nullptr;
}
const char* pair_kernel(std::uint32_t type) {
    return type == keel_gguf_iq2_xxs ? "kernel_mul_mv_id_iq2_xxs_pair_f32" : type == keel_gguf_q4_k ? "kernel_mul_mv_id_q4_K_pair_f32" : nullptr;
}
// Like the pair selector but for the down step, where the types are Q2_K and Q4_K. A model with
// IQ2_XXS gates and Q2_K downs can therefore fuse both steps, while IQ2_XXS downs cannot fuse the
// sum.
const char* sum6_kernel(std::uint32_t type) {
    return type == keel_gguf_q2_k ? "kernel_mul_mv_id_q2_K_sum6_f32" : type == keel_gguf_q4_k ? "kernel_mul_mv_id_q4_K_sum6_f32" : nullptr;
}

void fusion_flags(Call& c) {
    const base::Switches& s = base::switches();
    // Quality mode disables both fusions. The pair fusion also yields to the switch for writing
    // the clamped activation and to its own disable switch.
    c.fused_pair = mv(pair_swiglu_kernel(c.gate_type)) != nullptr && !quality() && !s.keel_moe_write_clamped_act &&
                   !s.keel_disable_routed_pair_swiglu_fusion;
    // The summing kernels are built for exactly six slots, so five or eight experts take the
    // per-slot rows and a separate sum.
    c.fused_sum = !quality() && c.n_used == 6 && mv(sum6_kernel(c.down_type)) != nullptr;
}

// ---------------------------------------------------------------------------
// Paths.


struct Choice {
    // The fallback, which needs no fused kernel, unless choose finds something better.
    Path path = Path::unfused_blob;
    // Asks run to put the work in a batch of its own by restarting the active batch before and
    // after it.
    bool boundary = false;
    // For the table and address paths: residency is left to the queue, so no layer residency set
    // is looked up for the command buffer.
    bool queue_residency = false;
};

// The address path's (`table` false) or the argument table's residency choices.
bool residency_chosen(bool queue, bool table) {
    const base::Switches& s = base::switches();
    // Only the first term depends on the path; the other choices count for both. When none holds,
    // choose passes over the table or address path and goes on to later candidates.
    return (table ? s.keel_q4_table_use_resources : s.keel_q4_addr_use_resources) || s.keel_q4_table_residency_set || queue || s.keel_q4_table_model_residency_set ||
           s.keel_use_queue_residency_set;
}

// The first matching path wins, so the order of the tests is the priority. Paths that a switch
// must ask for come first, then the address and table paths that may also enable themselves, then
// gathering, then host-selected slots, and last the blob paths, which have no conditions of their
// own. Where a path has both an enabling switch and a disabling twin, the disabling one prevails.
Choice choose(const Call& c) {
    const base::Switches& s = base::switches();
    const bool both = c.fused_pair && c.fused_sum;
    const bool q4 = c.gate_type == keel_gguf_q4_k && c.down_type == keel_gguf_q4_k;
    const bool big = c.gate_range >= big_bytes && c.down_range >= big_bytes;
    // The one shape that the fixed window sizes fit: 384 experts, six selected, Q4_K on both
    // sides. The grouped path asks only for 128 or more experts because it computes its group size
    // at run time.
    const bool pro = c.n_total == 384 && c.n_used == 6 && q4;
    Choice ch;
    if (s.keel_q4_grouped_experts && !s.keel_no_q4_grouped_experts && both && big && c.n_total >= 128 && c.n_used == 6 && q4 &&
        mv("kernel_mul_mv_group_q4_K_pair_swiglu_f32") != nullptr && mv("kernel_mul_mv_group_q4_K_sum6_f32") != nullptr) {
        ch.path = Path::grouped;
        ch.boundary = !s.keel_no_q4_grouped_boundary;
        return ch;
    }
    if (s.keel_q4_group6 && !s.keel_no_q4_group6 && both && big && pro && mv("kernel_mul_mv_group6_q4_K_pair_swiglu_f32") != nullptr &&
        mv("kernel_mul_mv_group6_q4_K_sum6_f32") != nullptr) {
        ch.path = Path::group6;
        return ch;
    }
    if (s.keel_q4_group8 && !s.keel_no_q4_group8 && both && big && pro && mv("kernel_mul_mv_group8_q4_K_pair_swiglu_f32") != nullptr &&
        mv("kernel_mul_mv_group8_q4_K_sum6_f32") != nullptr) {
        ch.path = Path::group8;
        return ch;
    }
    // Gate and up run as separate dispatches on this path, so it needs the fused sum but not the
    // fused pair, unlike its neighbours.
    if (s.keel_q4_group24 && !s.keel_no_q4_group24 && c.fused_sum && big && pro && mv("kernel_mul_mv_group24_q4_K_id_f32") != nullptr &&
        mv("kernel_mul_mv_group24_q4_K_sum6_f32") != nullptr) {
        ch.path = Path::group24;
        return ch;
    }
    const std::uint64_t max_view = keel_gpu_max_buffer_length();
    // Each tensor becomes a single buffer here, so its range must fit the largest buffer length as
    // well as being big. The 6, 8 and 24 window paths have no such upper limit because they split
    // the range.
    if (s.keel_q4_exact_tensor_id && !s.keel_no_q4_exact_tensor_id && both && pro && c.gate_range >= big_bytes && c.down_range >= big_bytes &&
        c.gate_range <= max_view && c.down_range <= max_view) {
        ch.path = Path::exact;
        ch.boundary = !s.keel_no_q4_exact_boundary;
        return ch;
    }
    const bool address_auto = keel_gpu_pro_q4_expert_address_auto_enabled(c.n_total, c.n_used, c.gate_range, c.down_range) != 0;
    if (both && big && pro && !s.keel_no_q4_expert_address_table && (s.keel_q4_expert_address_table || address_auto)) {
        // The argument is true only when the path was enabled automatically; with the explicit
        // switch set, the queue residency question is asked as for a manual choice.
        const bool queue = keel_gpu_q4_table_queue_residency_enabled(address_auto && !s.keel_q4_expert_address_table) != 0;
        if (residency_chosen(queue, false) && mv("kernel_mul_mv_addr_q4_K_pair_swiglu_f32") != nullptr) {
            ch.path = Path::address;
            ch.queue_residency = queue;
            return ch;
        }
    }
    const bool table_auto = keel_gpu_pro_q4_expert_table_auto_available() != 0;
    if (both && big && pro && !s.keel_no_q4_expert_table && (s.keel_q4_expert_table || table_auto)) {
        const bool queue = keel_gpu_q4_table_queue_residency_enabled(table_auto && !s.keel_q4_expert_table) != 0;
        if (residency_chosen(queue, true) && mv("kernel_mul_mv_table_q4_K_pair_swiglu_f32") != nullptr &&
            keel_gpu_q4_table_encoder(KEEL_Q4_TABLE_GATE) != nullptr) {
            ch.path = Path::table;
            ch.queue_residency = queue;
            // The batch is split only when the per-layer residency set is in use and the queue
            // does not already hold the tables' memory.
            ch.boundary = s.keel_q4_table_residency_set && !queue && !s.keel_no_q4_table_boundary;
            return ch;
        }
    }
    if (s.keel_q4_gather_slots && !s.keel_no_q4_gather_slots && both && big && pro && keel_gpu_get_pipeline("kernel_q4_gather_slots6") != nullptr &&
        mv("kernel_mul_mv_slots6_q4_K_pair_swiglu_f32") != nullptr && mv("kernel_mul_mv_slots6_q4_K_sum6_f32") != nullptr) {
        ch.path = Path::gather;
        return ch;
    }
    // Needs no enabling switch: with enough Q4_K experts and both fusions, it is taken while
    // streaming at any size, or for big tensors without streaming. The caller can veto it with
    // no_selected_paths, for instance to stay on a path that does not use the host's selection.
    if (!c.no_selected_paths && c.n_total >= 128 && c.n_used == 6 && q4 && both && (streaming() || big) &&
        keel_gpu_q4_selected_paths_allowed() != 0 && mv("kernel_mul_mv_slots6_q4_K_pair_swiglu_f32") != nullptr &&
        mv("kernel_mul_mv_slots6_q4_K_sum6_f32") != nullptr && !s.keel_no_q4_selected_expert_views) {
        ch.path = Path::q4_selected;
        return ch;
    }
    if (!c.no_selected_paths && streaming()) {
        // IQ2_XXS on both sides, with up to eight experts. Only the pair fusion is required, since
        // the down type has no summing kernel.
        if (c.gate_type == keel_gguf_iq2_xxs && c.down_type == keel_gguf_iq2_xxs && c.n_used <= 8 && c.fused_pair &&
            mv("kernel_mul_mv_addr_iq2_xxs_pair_swiglu_f32") != nullptr && mv("kernel_mul_mv_addr_iq2_xxs_f32") != nullptr &&
            !s.keel_disable_iq2_stream_addr_table) {
            ch.path = Path::iq2_stream;
            return ch;
        }
        // The Q2_K down type does have a summing kernel, so this variant needs both fusions and
        // exactly six experts.
        if (c.n_used == 6 && c.gate_type == keel_gguf_iq2_xxs && c.down_type == keel_gguf_q2_k && both &&
            mv("kernel_mul_mv_slots6_iq2_xxs_pair_swiglu_f32") != nullptr && mv("kernel_mul_mv_slots6_q2_K_sum6_f32") != nullptr &&
            !s.keel_disable_iq2_selected_expert_views) {
            ch.path = Path::iq2_selected;
            return ch;
        }
    }
    // The blob paths make no demand on the sum fusion here; encode_down_blob settles that for
    // itself.
    ch.path = c.fused_pair ? Path::fused_blob : Path::unfused_blob;
    return ch;
}

// ---------------------------------------------------------------------------
// The blob paths: one window per tensor (or an exact view of it).

struct Blobs {
    keel_gpu_window gate, up, down;
};

// Finds a buffer and inner offset for each of the three tensors and fails at the first one that
// cannot be mapped. The up tensor has no size of its own: it shares the gate's type and layout, so
// gate_range serves for both.
bool blob_windows(const Call& c, bool exact, Blobs* b) {
    const auto wrap = [&](std::uint64_t offset, std::uint64_t bytes, keel_gpu_window* w) {
        std::uint64_t inner = 0;
        // Exact views are requested in the cached mode, so later calls on the same tensor pages
        // can share the buffer; otherwise the window points into one of the large overlapping
        // views.
        w->buffer = exact ? keel_gpu_wrap_model_exact_range_impl(c.map, c.map_size, offset, bytes, &inner, 0)
                          : keel_gpu_wrap_model_range(c.map, c.map_size, offset, bytes, &inner);
        w->offset = inner;
        return w->buffer != nullptr;
    };
    return wrap(c.gate_offset, c.gate_range, &b->gate) && wrap(c.up_offset, c.gate_range, &b->up) && wrap(c.down_offset, c.down_range, &b->down);
}

// Gate and up rows (or their fused activation) of the id members.
bool encode_pair_blob(gpu::CommandBuffer& cb, const Call& c, const Blobs& b, bool fused) {
    const keel_gpu_window ids = of(c.selected), x = of(c.x), g = of(c.gate), u = of(c.up);
    // The fused kernel writes the weighted activation straight to mid, so the caller skips the
    // separate activation step. The two variants below fill only gate and up.
    if (fused) {
        return keel_gpu_encode_mul_mv_id_pair_swiglu(cb, mv(pair_swiglu_kernel(c.gate_type)), c.gate_args, c.act, b.gate, b.up, x, g, u, of(c.mid),
                                                     ids, of(c.weights));
    }
    // One dispatch for both tensors, still without the activation. Quality mode and types with no
    // pair kernel, such as Q8_0 or Q2_K, go on to two plain products.
    if (!quality() && pair_kernel(c.gate_type) != nullptr) {
        return keel_gpu_encode_mul_mv_id_pair(cb, mv(pair_kernel(c.gate_type)), c.gate_args, b.gate, b.up, x, g, u, ids);
    }
    const gpu::Pipeline* rows = keel_gpu_routed_mv_pipeline(c.gate_type);
    return keel_gpu_encode_mul_mv_id(cb, rows, c.gate_args, b.gate, x, g, ids) && keel_gpu_encode_mul_mv_id(cb, rows, c.gate_args, b.up, x, u, ids);
}

// The down step: summed over the slots into out, or per-slot rows.
bool encode_down_blob(gpu::CommandBuffer& cb, const Call& c, const keel_gpu_window& down, bool* rows_left) {
    *rows_left = false;
    if (c.fused_sum) {
        // The encoder needs a window for the addend even when there is none, so out fills the
        // place and tp_addend stays 0.
        const keel_gpu_window add = c.add_in != nullptr ? of(c.add_in) : of(c.out);
        return keel_gpu_encode_mul_mv_id_sum6(cb, mv(sum6_kernel(c.down_type)), c.down_args, down, of(c.mid), of(c.out), of(c.selected), add);
    }
    *rows_left = c.n_used >= 2;
    // With one expert its row is already the result and goes directly to out. With two or more the
    // rows go to down_out, and rows_left tells the caller that a sum must follow.
    return keel_gpu_encode_mul_mv_id(cb, keel_gpu_routed_mv_pipeline(c.down_type), c.down_args, down, of(c.mid),
                                     *rows_left ? of(c.down_out) : of(c.out), of(c.selected));
}

// ---------------------------------------------------------------------------
// Grouped windows of experts.

bool encode_grouped(gpu::CommandBuffer& cb, const Call& c) {
    // Walks the whole expert range in groups and encodes a dispatch for each one. The selected ids
    // stay in a GPU buffer and are not read here, so groups that turn out to hold no selected
    // expert are encoded too.
    const std::uint32_t size = keel_gpu_q4_expert_group_size(c.n_total);
    // Mode 0 keeps the group views in the exact-view cache; mode 1 holds them only until the next
    // completed wait, which keeps a walk over the full tensors from filling the cache.
    const int mode = base::switches().keel_q4_grouped_cache_views ? 0 : 1;
    const gpu::Pipeline* pair = mv("kernel_mul_mv_group_q4_K_pair_swiglu_f32");
    const gpu::Pipeline* sum = mv("kernel_mul_mv_group_q4_K_sum6_f32");
    const auto view = [&](std::uint64_t offset, std::uint64_t bytes, keel_gpu_window* w) {
        std::uint64_t inner = 0;
        w->buffer = keel_gpu_wrap_model_exact_range_impl(c.map, c.map_size, offset, bytes, &inner, mode);
        w->offset = inner;
        return w->buffer != nullptr;
    };
    for (std::uint32_t b = 0; b < c.n_total; b += size) {
        // The last group may be short: 130 experts in groups of 64 give 64, 64 and 2. Its view is
        // cut to match, so it does not run past the tensor.
        const std::uint32_t g = std::min(size, c.n_total - b);
        keel_gpu_window gate, up;
        if (!view(c.gate_offset + b * c.gate_expert_bytes, g * c.gate_expert_bytes, &gate) ||
            !view(c.up_offset + b * c.gate_expert_bytes, g * c.gate_expert_bytes, &up)) {
            return false;
        }
        if (!keel_gpu_encode_mul_mv_group_q4_pair_swiglu(cb, pair, c.gate_args, c.act, {b, g, 0, 0}, gate, up, of(c.x), of(c.gate), of(c.up),
                                                         of(c.mid), of(c.selected), of(c.weights))) {
            return false;
        }
    }
    // A second loop rather than more work in the first, so that all gate and up groups are encoded
    // before any down group reads mid.
    for (std::uint32_t b = 0; b < c.n_total; b += size) {
        const std::uint32_t g = std::min(size, c.n_total - b);
        keel_gpu_window down;
        // The third value is 0 for the first group and 1 for the later ones, because all groups
        // sum into the same out and only the first may start it afresh.
        if (!view(c.down_offset + b * c.down_expert_bytes, g * c.down_expert_bytes, &down) ||
            !keel_gpu_encode_mul_mv_group_q4_sum6(cb, sum, c.down_args, {b, g, b == 0 ? 0u : 1u, 0}, down, of(c.mid), of(c.out), of(c.selected))) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Windows of 64, 48 or 16 experts (6, 8 or 24 of them over 384 experts).

template <std::size_t N>
bool expert_windows(const Call& c, std::uint64_t offset, std::uint64_t expert_bytes, bool exact, keel_gpu_window (&w)[N]) {
    // The paths that call this require 384 experts, so N windows of this size cover the tensor
    // exactly and expert e lies in window e / size. Another expert count would leave some out or
    // run past the end.
    constexpr std::uint64_t size = 384 / N;
    // The gather path also uses six windows, so its overflows are reported under the group6 name.
    const char* overflow = N == 6 ? "keel: Metal routed MoE Q4 group6 byte size overflow\n"
                           : N == 8 ? "keel: Metal routed MoE Q4 group8 byte size overflow\n"
                                    : "keel: Metal routed MoE Q4 group24 byte size overflow\n";
    const char* past = N == 6 ? "keel: Metal routed MoE Q4 group6 offset overflow\n"
                       : N == 8 ? "keel: Metal routed MoE Q4 group8 offset overflow\n"
                                : "keel: Metal routed MoE Q4 group24 offset overflow\n";
    std::uint64_t bytes = 0, all = 0;
    // Checks one window's bytes and then the total, so that i * bytes in the loop below cannot
    // wrap.
    if (!keel_gpu_checked_product({size, expert_bytes}, &bytes) || !keel_gpu_checked_product({N, bytes}, &all)) {
        std::fputs(overflow, stderr);
        return false;
    }
    // Compares against the room left above offset instead of adding first, since the sum itself
    // could wrap and look small.
    if (all > std::numeric_limits<std::uint64_t>::max() - offset) {
        std::fputs(past, stderr);
        return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
        std::uint64_t inner = 0;
        // With N = 6, window 2 starts 128 experts into the tensor.
        const std::uint64_t at = offset + i * bytes;
        w[i].buffer = exact ? keel_gpu_wrap_model_exact_range_impl(c.map, c.map_size, at, bytes, &inner, 0)
                            : keel_gpu_wrap_model_range(c.map, c.map_size, at, bytes, &inner);
        w[i].offset = inner;
        if (w[i].buffer == nullptr) return false;
    }
    return true;
}

// Instantiated for 6 and 8 windows; any other N would land in the group8 branch. All 3 * N windows
// are found before the first dispatch is encoded, so a range that cannot be mapped leaves nothing
// half encoded.
template <std::size_t N>
bool encode_group_windows(gpu::CommandBuffer& cb, const Call& c) {
    keel_gpu_window gate[N], up[N], down[N];
    if (!expert_windows(c, c.gate_offset, c.gate_expert_bytes, false, gate) || !expert_windows(c, c.up_offset, c.gate_expert_bytes, false, up) ||
        !expert_windows(c, c.down_offset, c.down_expert_bytes, false, down)) {
        return false;
    }
    const keel_gpu_window x = of(c.x), g = of(c.gate), u = of(c.up), m = of(c.mid), ids = of(c.selected), w = of(c.weights), o = of(c.out);
    // Decided at compile time, so arrays of six windows are not compiled against the group8
    // encoders, nor the reverse.
    if constexpr (N == 6) {
        return keel_gpu_encode_mul_mv_group6_pair_swiglu(cb, mv("kernel_mul_mv_group6_q4_K_pair_swiglu_f32"), c.gate_args, c.act, gate, up, x, g, u, m,
                                                         ids, w) &&
               keel_gpu_encode_mul_mv_group6_sum6(cb, mv("kernel_mul_mv_group6_q4_K_sum6_f32"), c.down_args, down, m, o, ids);
    } else {
        return keel_gpu_encode_mul_mv_group8_pair_swiglu(cb, mv("kernel_mul_mv_group8_q4_K_pair_swiglu_f32"), c.gate_args, c.act, gate, up, x, g, u, m,
                                                         ids, w) &&
               keel_gpu_encode_mul_mv_group8_sum6(cb, mv("kernel_mul_mv_group8_q4_K_sum6_f32"), c.down_args, down, m, o, ids);
    }
}

// Gate and up apart over 24 windows each, the activation, the summed down.
bool encode_group24(gpu::CommandBuffer& cb, const Call& c) {
    const base::Switches& s = base::switches();
    // The base-view switch overrides the exact-view one, and with neither set the windows point
    // into the shared views.
    const bool exact = s.keel_q4_group24_exact_views && !s.keel_q4_group24_base_views;
    keel_gpu_window gate[24], up[24], down[24];
    if (!expert_windows(c, c.gate_offset, c.gate_expert_bytes, exact, gate) || !expert_windows(c, c.up_offset, c.gate_expert_bytes, exact, up) ||
        !expert_windows(c, c.down_offset, c.down_expert_bytes, exact, down)) {
        return false;
    }
    const gpu::Pipeline* rows = mv("kernel_mul_mv_group24_q4_K_id_f32");
    const keel_gpu_window x = of(c.x), ids = of(c.selected), m = of(c.mid);
    // The order follows the data: gate and up rows, the activation that combines them into mid,
    // then the down sum that reads mid. A failed step stops the chain.
    return keel_gpu_encode_mul_mv_group24_id(cb, rows, c.gate_args, gate, x, of(c.gate), ids) &&
           keel_gpu_encode_mul_mv_group24_id(cb, rows, c.gate_args, up, x, of(c.up), ids) &&
           keel_gpu_encode_moe_swiglu_weight(cb, of(c.gate), of(c.up), m, of(c.weights), c.clamp, c.mid_dim, c.n_used, false) &&
           keel_gpu_encode_mul_mv_group24_sum6(cb, mv("kernel_mul_mv_group24_q4_K_sum6_f32"), c.down_args, down, m, of(c.out), ids);
}

// The selected experts copied out of the 64-expert windows into the slot
// scratch buffers, then the slot kernels over them.
bool encode_gather(gpu::CommandBuffer& cb, const Call& c) {
    keel_gpu_window gate[6], up[6], down[6];
    if (!expert_windows(c, c.gate_offset, c.gate_expert_bytes, false, gate) || !expert_windows(c, c.up_offset, c.gate_expert_bytes, false, up) ||
        !expert_windows(c, c.down_offset, c.down_expert_bytes, false, down)) {
        return false;
    }
    // Each scratch buffer has room for six whole experts, one for each selected slot.
    const std::shared_ptr<gpu::Buffer> gate_slots = keel_gpu_named_scratch("keel_moe_q4_gate_slots", 6 * c.gate_expert_bytes);
    const std::shared_ptr<gpu::Buffer> up_slots = keel_gpu_named_scratch("keel_moe_q4_up_slots", 6 * c.gate_expert_bytes);
    const std::shared_ptr<gpu::Buffer> down_slots = keel_gpu_named_scratch("keel_moe_q4_down_slots", 6 * c.down_expert_bytes);
    if (gate_slots == nullptr || up_slots == nullptr || down_slots == nullptr) return false;
    const gpu::Pipeline* gather = keel_gpu_get_pipeline("kernel_q4_gather_slots6");
    const keel_gpu_window ids = of(c.selected);
    // The record gives the bytes to copy per expert, the 64 experts in a window and the six slots.
    // Expert 200, for example, is in window 3 at position 8, since 200 = 3 * 64 + 8.
    if (!keel_gpu_encode_q4_gather_slots6(cb, gather, {c.gate_expert_bytes, 64, 6}, gate, ids, {gate_slots, 0}) ||
        !keel_gpu_encode_q4_gather_slots6(cb, gather, {c.gate_expert_bytes, 64, 6}, up, ids, {up_slots, 0}) ||
        !keel_gpu_encode_q4_gather_slots6(cb, gather, {c.down_expert_bytes, 64, 6}, down, ids, {down_slots, 0})) {
        return false;
    }
    Slots slots;
    // Slot i starts i experts into its scratch buffer, matching the order of the selected ids and
    // so of the weights that encode_slots passes on.
    for (std::uint64_t i = 0; i < 6; ++i) {
        slots.gate[i] = {gate_slots, i * c.gate_expert_bytes};
        slots.up[i] = {up_slots, i * c.gate_expert_bytes};
        slots.down[i] = {down_slots, i * c.down_expert_bytes};
    }
    return encode_slots(cb, c, slots, false);
}

// ---------------------------------------------------------------------------
// The Q4 expert tables (argument records or GPU addresses).

bool encode_tables(gpu::CommandBuffer& cb, const Call& c, bool address, bool queue_residency) {
    // Looks up one table per tensor, settles residency, then encodes the fused pair and the sum.
    // The address form stores where each expert lies; the other form is written through an
    // argument encoder that belongs to its own tensor role.
    KeelMetalQ4ExpertTable *gate = nullptr, *up = nullptr, *down = nullptr;
    if (address) {
        gate = keel_gpu_q4_expert_address_table(c.map, c.map_size, c.gate_offset, c.gate_expert_bytes, c.n_total);
        up = keel_gpu_q4_expert_address_table(c.map, c.map_size, c.up_offset, c.gate_expert_bytes, c.n_total);
        down = keel_gpu_q4_expert_address_table(c.map, c.map_size, c.down_offset, c.down_expert_bytes, c.n_total);
    } else {
        gate = keel_gpu_q4_expert_table(c.map, c.map_size, c.gate_offset, c.gate_expert_bytes, c.n_total, keel_gpu_q4_table_encoder(KEEL_Q4_TABLE_GATE));
        up = keel_gpu_q4_expert_table(c.map, c.map_size, c.up_offset, c.gate_expert_bytes, c.n_total, keel_gpu_q4_table_encoder(KEEL_Q4_TABLE_UP));
        down = keel_gpu_q4_expert_table(c.map, c.map_size, c.down_offset, c.down_expert_bytes, c.n_total, keel_gpu_q4_table_encoder(KEEL_Q4_TABLE_DOWN));
    }
    // The model residency set is asked for only once all three tables exist. It also reports
    // success when its switch is absent, so a failure here means a table is missing or a requested
    // set is not available.
    if (gate == nullptr || up == nullptr || down == nullptr || !keel_gpu_use_model_residency_set(cb)) return false;
    if (!queue_residency) {
        // A null set is accepted and simply retains nothing. Otherwise the command buffer retains
        // each allocation, because the kernels reach the experts through the tables and not
        // through buffers bound one by one.
        keel_gpu_residency_set* set = keel_gpu_q4_expert_layer_residency_set(gate, up, down, 0);
        if (set != nullptr) {
            for (const std::shared_ptr<gpu::Buffer>& b : set->allocations) cb.retain(b);
        }
    }
    const keel_gpu_window x = of(c.x), g = of(c.gate), u = of(c.up), m = of(c.mid), ids = of(c.selected), w = of(c.weights), o = of(c.out);
    if (address) {
        return keel_gpu_encode_mul_mv_addr_q4_pair_swiglu(cb, mv("kernel_mul_mv_addr_q4_K_pair_swiglu_f32"), c.gate_args, c.act, gate, up, x, g, u, m,
                                                          ids, w) &&
               keel_gpu_encode_mul_mv_addr_q4_sum6(cb, mv("kernel_mul_mv_addr_q4_K_sum6_f32"), c.down_args, down, m, o, ids);
    }
    // Only the argument-table encoders take the queue choice as a flag; the address encoders have
    // no such parameter.
    const int skip = queue_residency ? 1 : 0;
    return keel_gpu_encode_mul_mv_table_q4_pair_swiglu(cb, mv("kernel_mul_mv_table_q4_K_pair_swiglu_f32"), c.gate_args, c.act, gate, up, x, g, u, m,
                                                       ids, w, skip) &&
           keel_gpu_encode_mul_mv_table_q4_sum6(cb, mv("kernel_mul_mv_table_q4_K_sum6_f32"), c.down_args, down, m, o, ids, skip);
}

// ---------------------------------------------------------------------------

// The stage profile of the blob paths: inside a batch, each stage is
// closed by ending and beginning the batch, timed and reported.
class Stages {
public:
    // Profiling is decided once, at construction, and only if a batch is active, since closing a
    // stage means restarting that batch. The first stage's clock starts here too.
    Stages(const Call& c, const char* path, gpu::CommandBuffer** cb, int* must_commit)
        : c_(c), path_(path), cb_(cb), must_commit_(must_commit),
          on_(keel_gpu_commands_active() != 0 &&
              keel_gpu_stage_profile_enabled_for_layer(base::textOf(base::switches().keel_moe_one_stage_profile),
                                                       base::textOf(base::switches().keel_moe_one_stage_profile_layer), c.layer) != 0),
          started_(keel_gpu_now_ms()) {}
    // False when the batch cannot be restarted.
    bool close(const char* stage) {
        // With profiling off this costs nothing and leaves the caller's command buffer alone, so
        // the stages can be closed unconditionally in the encoding code.
        if (!on_) return true;
        const bool restarted = keel_gpu_end_commands() != 0 && keel_gpu_begin_commands() != 0;
        const double now = keel_gpu_now_ms();
        const char* filter = base::textOf(base::switches().keel_moe_stage_profile_filter);
        // The filter is a substring match and limits only what is printed. With the filter set to
        // down, the gate_up stage is still closed and its time is still taken off the next one.
        if (filter == nullptr || *filter == '\0' || std::strstr(stage, filter) != nullptr) {
            std::fprintf(stderr, "keel: Metal routed MoE one stage layer=%u pairs=%u experts=%u gate=%s down=%s path=%s %s=%.3f ms\n", c_.layer,
                         c_.n_used, c_.n_used, tensor_type_name(c_.gate_type), tensor_type_name(c_.down_type), path_, stage, now - started_);
        }
        // The next stage starts from the reading taken before the report, so consecutive stages
        // leave no gap between them.
        started_ = now;
        *cb_ = restarted ? keel_gpu_command_buffer(must_commit_) : nullptr;
        // Ending the batch leaves the old command buffer pointer stale, so the caller's pointer is
        // replaced. It becomes null if the restart failed, which run checks before finishing.
        return *cb_ != nullptr;
    }

private:
    // Held by reference, like the two pointers below, so a Stages object must not outlive the
    // encoding call that made it.
    const Call& c_;
    const char* path_;
    gpu::CommandBuffer** cb_;
    int* must_commit_;
    bool on_;
    double started_;
};

// Takes the address of the command buffer pointer because stage profiling, and possibly the
// host-selected paths, can put a new one in its place. Code after such a step has to read **cb
// again and not keep an earlier reference.
bool encode_path(gpu::CommandBuffer** cb, int* must_commit, const Call& c, const Choice& ch) {
    switch (ch.path) {
    case Path::grouped: return encode_grouped(**cb, c);
    case Path::group6: return encode_group_windows<6>(**cb, c);
    case Path::group8: return encode_group_windows<8>(**cb, c);
    case Path::group24: return encode_group24(**cb, c);
    case Path::gather: return encode_gather(**cb, c);
    case Path::address: return encode_tables(**cb, c, true, ch.queue_residency);
    case Path::table: return encode_tables(**cb, c, false, ch.queue_residency);
    case Path::q4_selected:
    case Path::iq2_stream:
    case Path::iq2_selected: return encode_host_selected(cb, must_commit, c, ch.path);
    case Path::exact:
    case Path::fused_blob:
    case Path::unfused_blob: break;
    }
    Blobs blobs;
    if (!blob_windows(c, ch.path == Path::exact, &blobs)) return false;
    // The exact path is chosen only with the pair fusion available, so it counts as fused; it
    // differs from fused_blob just in its views.
    const bool fused = ch.path != Path::unfused_blob;
    const char* name = ch.path == Path::exact ? "q4_exact_pair_swiglu" : fused ? "pair_swiglu" : "pair";
    Stages stages(c, name, cb, must_commit);
    if (!encode_pair_blob(**cb, c, blobs, fused) || !stages.close("gate_up")) return false;
    // Only the unfused path still lacks mid at this point. It must be written before the down
    // step, which takes mid as its input.
    if (!fused && (!keel_gpu_encode_moe_swiglu_weight(**cb, of(c.gate), of(c.up), of(c.mid), of(c.weights), c.clamp, c.mid_dim, c.n_used, false) ||
                   !stages.close("activation_weight"))) {
        return false;
    }
    bool rows_left = false;
    if (!encode_down_blob(**cb, c, blobs.down, &rows_left) || !stages.close("down")) return false;
    // The down step has already written out, either through the summing kernel or because there
    // was a single expert.
    if (!rows_left) return true;
    return keel_gpu_encode_moe_sum_experts(**cb, of(c.down_out), of(c.out), c.out_dim, c.n_used, 1) && stages.close("sum");
}

// Chooses and encodes a path, then finishes the command buffer and gives 1 on success or 0 on
// failure. The numbers passed to silent tell the four ways to fail apart.
int run(Call& c) {
    const Choice ch = choose(c);
    // Without an active batch there is nothing to split, so the boundary request is dropped.
    const bool boundary = ch.boundary && keel_gpu_commands_active() != 0;
    if (boundary && (keel_gpu_end_commands() == 0 || keel_gpu_begin_commands() == 0)) return silent(40);
    int must_commit = 0;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    if (cb == nullptr) return silent(41);
    // The result is kept instead of returned at once, so that a failed encoding still finishes its
    // command buffer and restarts the batch below.
    const bool encoded = encode_path(&cb, &must_commit, c, ch);
    // A null buffer here means it was lost while encoding, as when a profiled stage could not
    // restart the batch; there is then nothing to finish and the call fails.
    const int finished = cb != nullptr ? keel_gpu_finish_command_buffer(cb, must_commit, "routed tensor MoE") : 0;
    if (boundary && (keel_gpu_end_commands() == 0 || keel_gpu_begin_commands() == 0)) return silent(42);
    if (!encoded || finished == 0) return silent(43);
    return 1;
}

}  // namespace

std::uint64_t keel_gpu_routed_moe_big_bytes() { return big_bytes; }
// Applies to the whole process until set again; later calls see it when choosing a path. A test
// with small tensors can lower it to reach the paths reserved for big ones.
void keel_gpu_routed_moe_set_big_bytes_for_testing(std::uint64_t bytes) { big_bytes = bytes; }

// Returns 1 once the work is encoded and 0 on a refusal or failure. The checks run from cheap
// argument tests to buffer sizes, byte ranges and kernel types, and nothing is encoded until all
// of them pass.
int keel_gpu_routed_moe_one_tensor(keel_gpu_tensor out, keel_gpu_tensor gate, keel_gpu_tensor up, keel_gpu_tensor mid,
                                   keel_gpu_tensor down_out, const void* model_map, std::uint64_t model_size, std::uint64_t gate_offset,
                                   float clamp_value, std::uint64_t up_offset, std::uint64_t down_offset, std::uint32_t gate_type,
                                   std::uint32_t down_type, std::uint64_t gate_expert_bytes, std::uint64_t gate_row_bytes,
                                   std::uint64_t down_expert_bytes, std::uint64_t down_row_bytes, std::uint32_t in_dim, std::uint32_t mid_dim,
                                   std::uint32_t out_dim, keel_gpu_tensor selected, keel_gpu_tensor weights, std::uint32_t n_total_expert,
                                   std::uint32_t n_expert_used, keel_gpu_tensor x, keel_gpu_tensor add_in, std::uint32_t layer,
                                   bool no_selected_paths) {
    if (!keel_gpu_encode_ready()) return 0;
    if (gate_expert_bytes == 0 || gate_row_bytes == 0 || down_expert_bytes == 0 || down_row_bytes == 0 || n_total_expert == 0) return silent(1);
    // Eight is also the size of the array that receives the selection override at the end.
    if (n_expert_used < 1 || n_expert_used > 8) return silent(2);
    // down_out and add_in are missing on purpose: the first is needed only for two or more experts
    // and is checked below, the second is optional.
    if (selected == nullptr || weights == nullptr || model_map == nullptr || out == nullptr || gate == nullptr || up == nullptr ||
        mid == nullptr || x == nullptr) {
        return silent(3);
    }
    // Weights are stored in blocks of 256, so each row must be a whole number of blocks;
    // fill_records divides by that number.
    if (in_dim % 256 != 0 || mid_dim % 256 != 0 || in_dim == 0 || mid_dim == 0) return silent(4);
    // Layer 0 marks the start of a new token, so the streaming cache is told once per token and
    // not once per layer.
    if (layer == 0 && streaming()) keel_gpu_stream_expert_cache_note_decode_token();
    // Each entry lists factors of a byte size. With six experts and mid_dim 1024, gate, up and mid
    // must each hold 4 * 6 * 1024 = 24576 bytes.
    if (!keel_gpu_tensors_hold({{x, {4, in_dim}},
                                {gate, {4, n_expert_used, mid_dim}},
                                {up, {4, n_expert_used, mid_dim}},
                                {mid, {4, n_expert_used, mid_dim}},
                                {out, {4, out_dim}},
                                {selected, {4, n_expert_used}},
                                {weights, {4, n_expert_used}}})) {
        return keel_gpu_undersized("routed tensor MoE", "activation buffers");
    }
    // Required for two or more experts even if the fused sum later makes the per-slot rows
    // unnecessary, because the fusion flags are not known yet.
    if (n_expert_used >= 2 && !keel_gpu_tensors_hold({{down_out, {4, n_expert_used, out_dim}}})) {
        return keel_gpu_undersized("routed tensor MoE", "expert output buffer");
    }
    // The values are matched to the fields of Call by position. Several neighbours share a type,
    // such as the tensors and the byte counts, so a swapped pair would still compile and must be
    // avoided by hand.
    Call c{out,        gate,     up,        mid,           down_out,    selected,       weights,           x,       add_in,
           model_map,  model_size, gate_offset, up_offset, down_offset, clamp_value,    gate_type,         down_type,
           gate_expert_bytes, gate_row_bytes, down_expert_bytes, down_row_bytes, in_dim, mid_dim, out_dim, n_total_expert, n_expert_used,
           layer,      no_selected_paths};
    // The full byte length of the gate and down tensors. The path choice and the blob windows use
    // these ranges, so they are computed here with a check for overflow.
    if (!keel_gpu_checked_product({n_total_expert, gate_expert_bytes}, &c.gate_range) ||
        !keel_gpu_checked_product({n_total_expert, down_expert_bytes}, &c.down_range)) {
        std::fputs("keel: Metal routed MoE tensor byte size overflow\n", stderr);
        return 0;
    }
    if (!routed_type(gate_type) || !routed_type(down_type) || keel_gpu_routed_mv_pipeline(gate_type) == nullptr ||
        keel_gpu_routed_mv_pipeline(down_type) == nullptr) {
        std::fprintf(stderr, "keel: unsupported Metal routed MoE quant types gate=%u down=%u\n", gate_type, down_type);
        return 0;
    }
    fill_records(c);
    fusion_flags(c);
    // An addend has a place only in the summing down kernel, and it is accepted only together with
    // the fused pair. Other combinations are refused here, since they would drop add_in without a
    // word.
    if (add_in != nullptr && !(c.fused_pair && c.fused_sum)) {
        std::fputs("keel: tensor-parallel routed MoE requires the fused pair+sum6 decode path\n", stderr);
        return 0;
    }
    // Every call that passes the checks clears the override; a host-selected
    // path takes it first.
    const int result = run(c);
    std::int32_t dropped[8];
    keel_gpu_routed_moe_take_selected_override(dropped);
    return result;
}
