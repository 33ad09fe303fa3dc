/*
 * Runs GLM's routed expert kernels over experts held one by one in a cache and reached through
 * per-layer address tables. keel_gpu_glm_stream_applies has to accept a call first, since the run
 * functions rely on its limits on types and counts without testing them again. For one token the
 * slots' ids are fetched, looked up, loaded where absent, written into the tables and stamped in
 * flight before the pair and down kernels are encoded. For a batch a single preparation call does
 * the loading and yields the tables. Where a command batch has to be ended to get at the ids, it
 * is begun again for the caller, after a failed load too.
 */
#include "keel/gpu/keel_gpu_glm_moe_stream.h"

#include <bit>
#include <cstdio>
#include <vector>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_grouped_mm.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_selected_experts.h"
#include "keel/gpu/keel_gpu_stream_load.h"
#include "keel/gpu/keel_gpu_stream_tables.h"

namespace {

// Sizes the per-slot arrays of `streamed` and keeps a slot mask well inside 32 bits.
// keel_gpu_glm_stream_applies turns away larger counts, so nothing past it checks the bound.
constexpr std::uint32_t max_streamed_used = 8;

std::uint32_t g_load_preparations = 0;

// Raises the streaming-load counter for its lifetime.
struct preparing {
    preparing() { ++g_load_preparations; }
    ~preparing() { --g_load_preparations; }
    // A copy would lower the counter a second time for a single raise, and the unsigned count
    // would wrap below zero.
    preparing(const preparing&) = delete;
    preparing& operator=(const preparing&) = delete;
};

// The row counts divide mid_dim and out_dim to give the first dimension of the dispatch grid, so
// they have to match the kernels named beside them.
struct addr_kernels {
    const char* pair;
    const char* pair_masked;
    const char* down;
    std::uint32_t pair_rows, down_rows;
};

// Any type other than Q2_K gets the Q4_K set, which holds because keel_gpu_glm_stream_applies lets
// no third type through.
addr_kernels kernels_for(std::uint32_t type) {
    if (type == keel_gguf_q2_k) {
        return {"kernel_glm_q2_K_addr_pair_swiglu2_f32", "kernel_glm_q2_K_addr_pair_swiglu2_f32_masked", "kernel_glm_q2_K_addr_down_f32", 2, 8};
    }
    return {"kernel_glm_q4_K_addr_pair_swiglu_f32", "kernel_glm_q4_K_addr_pair_swiglu_f32_masked", "kernel_glm_q4_K_addr_down_simd_f32", 4, 4};
}

// One token's streamed experts: the layer, its ids and cache entries.
struct streamed {
    // The arrays run in parallel, indexed by slot and not by expert id. gate, up and down are byte
    // offsets into the mapped model, and a null entry means the cache has no copy yet. tables
    // holds gate, up and down in that order.
    keel_gpu_stream_expert_layer layer;
    std::uint32_t n = 0;
    std::uint32_t ids[max_streamed_used] = {};
    std::uint64_t gate[max_streamed_used] = {}, up[max_streamed_used] = {}, down[max_streamed_used] = {};
    keel_gpu_stream_expert_entry* entries[max_streamed_used] = {};
    keel_gpu_buffer_ref tables[3];
};

// The ids: an early load's for this layer, else read back from `selected`
// (ending an open batch first; `reopen` says to begin it again).
bool take_ids(streamed& s, keel_gpu_tensor selected, bool& reopen) {
    // With the ids already known the open batch need not be ended. It is at most flushed, when it
    // has pending work while an early load is active.
    if (keel_gpu_glm_stream_selected_prefetch_take(&s.layer, s.n, s.ids) != 0) {
        if (keel_gpu_commands_active() != 0 && keel_gpu_pending_count() != 0 && keel_gpu_stream_expert_pending_load_active()) {
            return keel_gpu_flush_commands() != 0;
        }
        return true;
    }
    // Work in the open batch may still have to write `selected`, so the batch ends before the CPU
    // reads it. `reopen` is set only after the end succeeds, so the caller begins again just what
    // was really ended, even if the read below fails.
    if (keel_gpu_commands_active() != 0) {
        if (keel_gpu_end_commands() == 0) return false;
        reopen = true;
    }
    return keel_gpu_tensor_read(selected, 0, s.ids, 4ull * s.n) != 0;
}

// Each id inside the layer, its offsets, and the cache's entry: bit i of
// `missing` for a slot the cache does not hold.
bool look_up(streamed& s, std::uint32_t& missing) {
    // All ids are checked before the hotness and hotlist records are touched, so a bad id leaves
    // no trace in them. The signed view catches ids such as 0xffffffff, reported as -1.
    for (std::uint32_t i = 0; i < s.n; ++i) {
        const auto id = static_cast<std::int32_t>(s.ids[i]);
        if (id < 0 || s.ids[i] >= s.layer.n_expert) {
            std::fprintf(stderr, "keel: Metal GLM routed MoE selected expert id %d is outside 0..%u\n", id, s.layer.n_expert - 1);
            return false;
        }
    }
    keel_gpu_stream_expert_cache_note_selected_hotness(s.layer.layer, s.ids, s.n);
    if (keel_gpu_moe_selected_hotlist_record(s.layer.layer, reinterpret_cast<const std::int32_t*>(s.ids), s.n, s.layer.n_expert) == 0) return false;
    missing = 0;
    for (std::uint32_t i = 0; i < s.n; ++i) {
        // One product serves gate and up, because both use the same expert size. Comparing it with
        // UINT64_MAX minus the offset finds a wrap before the addition is made: with gate_offset
        // 1000, gate_bytes 500 and id 3, g is 1500 and the gate starts at 2500.
        std::uint64_t g = 0, d = 0;
        if (!keel_gpu_checked_product({s.ids[i], s.layer.gate_bytes}, &g) || !keel_gpu_checked_product({s.ids[i], s.layer.down_bytes}, &d) ||
            g > UINT64_MAX - s.layer.up_offset || g > UINT64_MAX - s.layer.gate_offset || d > UINT64_MAX - s.layer.down_offset) {
            std::fputs("keel: Metal GLM routed MoE selected expert offset overflow\n", stderr);
            return false;
        }
        s.gate[i] = s.layer.gate_offset + g, s.up[i] = s.layer.up_offset + g, s.down[i] = s.layer.down_offset + d;
        s.entries[i] = keel_gpu_stream_expert_cache_peek(s.layer.map_base, s.layer.map_size, s.layer.layer, s.ids[i], s.layer.n_expert, s.gate[i],
                                                         s.up[i], s.down[i], s.layer.gate_bytes, s.layer.down_bytes);
        // Slots 1, 2 and 4 absent give 0x16.
        if (s.entries[i] == nullptr) missing |= 1u << i;
    }
    return true;
}

// Whether the missing experts load while the resident ones compute.
bool split_wanted(std::uint32_t resident, std::uint32_t missing, const addr_kernels& k) {
    // Splitting needs work for both halves: at least one resident slot and at least three missing.
    if (base::switches().keel_glm_no_stream_split || resident == 0 || missing == 0 || std::popcount(missing) <= 2) return false;
    if (keel_gpu_stream_cache().decode_tokens <= 3) return false;
    const std::uint32_t budget = keel_gpu_modes().stream_cache_budget;
    // The cache counts as warm at half its budget, or at 1024 entries when the budget is 0 or
    // above 2047. A budget of 600 asks for 300 entries, one of 4096 for 1024.
    const std::uint32_t threshold = budget >= 1 && budget <= 2047 ? budget / 2 : 1024;
    if (keel_gpu_stream_expert_cache_current_count() < threshold) return false;
    return keel_gpu_get_pipeline(k.pair_masked) != nullptr;
}

// Writes the cached entries' addresses into the layer's tables (a slot in
// `absent_ok` may have none yet).
bool set_slots(streamed& s, std::uint32_t absent_ok) {
    // The layer's address buffers have to exist before a slot can be written or the tables
    // fetched.
    if (keel_gpu_stream_expert_cache_ensure_addr_buffers(s.layer.layer) == 0) return false;
    for (std::uint32_t i = 0; i < s.n; ++i) {
        const keel_gpu_stream_expert_entry* e = s.entries[i];
        if (e == nullptr) {
            // A slot without an entry is an error unless its bit is set. The split path passes its
            // missing mask the first time and 0 after the load, when no slot may be empty any
            // more.
            if ((absent_ok >> i & 1u) == 0) return false;
            continue;
        }
        const keel_gpu_stream_expert_buffers b{e->gate, e->up, e->down, e->gate_in, e->up_in, e->down_in};
        if (keel_gpu_stream_expert_cache_set_addr_slot(s.layer.layer, s.ids[i], b) == 0) return false;
    }
    return keel_gpu_stream_expert_cache_addr_buffers(s.layer.layer, &s.tables[0], &s.tables[1], &s.tables[2]) != 0;
}

void prune(const streamed& s) {
    keel_gpu_stream_expert_cache_prune_layer(s.layer.layer, s.layer.n_expert, s.n, s.ids, s.n);
    keel_gpu_stream_expert_cache_prune_global(s.layer.layer, s.ids, s.n);
}

// Holds the entries of `mask`'s slots until the work completes.
void retain_entries(gpu::CommandBuffer& cb, const streamed& s, std::uint32_t mask) {
    // Bits from n upwards are not looked at, so ~0u stands for all slots. Null entries are passed
    // over.
    for (std::uint32_t i = 0; i < s.n; ++i) {
        if ((mask >> i & 1u) == 0 || s.entries[i] == nullptr) continue;
        cb.retain(s.entries[i]->gate);
        cb.retain(s.entries[i]->up);
        cb.retain(s.entries[i]->down);
    }
}

// The pair over the slots of `mask` (every slot, unmasked, when `masked` is false).
bool encode_pair(gpu::CommandBuffer& cb, const keel_glm_stream_call& c, const streamed& s, const addr_kernels& k, bool masked, std::uint32_t mask) {
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline(masked ? k.pair_masked : k.pair);
    // The masked kernel takes the mask at index 1, which moves each later binding up by one.
    const std::uint32_t shift = masked ? 1 : 0;
    if (pipeline == nullptr || !cb.set_bytes(0, &c.args, sizeof c.args)) return false;
    if (masked && !cb.set_bytes(1, &mask, sizeof mask)) return false;
    cb.bind_buffer(1 + shift, s.tables[0], 0);
    cb.bind_buffer(2 + shift, s.tables[1], 0);
    keel_gpu_bind_tensor(cb, 3 + shift, c.x);
    keel_gpu_bind_tensor(cb, 4 + shift, c.selected);
    keel_gpu_bind_tensor(cb, 5 + shift, c.weights);
    keel_gpu_bind_tensor(cb, 6 + shift, c.mid);
    // A masked pass holds just the entries its mask names, since the other slots may not be loaded
    // yet.
    retain_entries(cb, s, masked ? mask : ~0u);
    // The grid spans all slots even when masked; the mask is left to the kernel. mid_dim is a
    // multiple of 256, so the division is exact: 2048 rows of Q2_K at 2 a step give 1024 by 8 for
    // eight slots.
    cb.dispatch(*pipeline, {c.args.mid_dim / k.pair_rows, c.args.n_expert_used, 1}, "GLM streamed routed MoE pair");
    return true;
}

bool encode_down(gpu::CommandBuffer& cb, const keel_glm_stream_call& c, const streamed& s, const addr_kernels& k) {
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline(k.down);
    if (pipeline == nullptr || !cb.set_bytes(0, &c.args, sizeof c.args)) return false;
    cb.bind_buffer(1, s.tables[2], 0);
    keel_gpu_bind_tensor(cb, 2, c.selected);
    keel_gpu_bind_tensor(cb, 3, c.mid);
    keel_gpu_bind_tensor(cb, 4, c.out);
    retain_entries(cb, s, ~0u);
    // The slot count is not in this grid, because the kernel sums over the slots for each output
    // row. Rounding up keeps a partial last step: 6150 rows at 4 a step give 1538, where plain
    // division would drop the last two rows.
    cb.dispatch(*pipeline, {(c.args.out_dim + k.down_rows - 1) / k.down_rows, 1, 1}, "GLM streamed routed MoE down");
    return true;
}

// The resident slots' pair, submitted; the early loads finished and their
// entries set; then the missing slots' pair and the down over all.
int run_split(const keel_glm_stream_call& c, streamed& s, const addr_kernels& k, std::uint32_t resident, std::uint32_t missing) {
    // The two masks share no slot and together cover all of them, so each row of mid is written by
    // one of the two pairs.
    if (keel_gpu_stream_expert_cache_mark_entries_inflight(s.entries, s.n, resident) == 0) return 0;
    const int first = keel_gpu_encode_on_current("GLM streaming split resident pair",
                                                 [&](gpu::CommandBuffer& cb) { return encode_pair(cb, c, s, k, true, resident); });
    // In an open batch the resident pair would wait unsubmitted while the CPU finishes the load,
    // and the overlap would be lost. The flush sends it off first.
    if (first == 0 || (keel_gpu_commands_active() != 0 && keel_gpu_flush_commands() == 0)) return 0;
    if (keel_gpu_stream_expert_pending_load_finish(s.entries) == 0) return 0;
    prune(s);
    // Slots the finished load left null are looked up once more, after the prune. One still null
    // then fails in set_slots, which accepts no gaps here.
    for (std::uint32_t i = 0; i < s.n; ++i) {
        if ((missing >> i & 1u) != 0 && s.entries[i] == nullptr) {
            s.entries[i] = keel_gpu_stream_expert_cache_peek(s.layer.map_base, s.layer.map_size, s.layer.layer, s.ids[i], s.layer.n_expert,
                                                             s.gate[i], s.up[i], s.down[i], s.layer.gate_bytes, s.layer.down_bytes);
        }
    }
    // The down kernel reads the mid rows of all slots, the resident ones included, so the first
    // pair must have completed before the second half is encoded.
    if (!set_slots(s, 0) || keel_gpu_wait_pending_command_buffers("GLM streaming split resident pair") == 0) return 0;
    if (keel_gpu_stream_expert_cache_mark_entries_inflight(s.entries, s.n, missing) == 0) return 0;
    return keel_gpu_encode_on_current("GLM routed MoE", [&](gpu::CommandBuffer& cb) {
        return encode_pair(cb, c, s, k, true, missing) && encode_down(cb, c, s, k);
    });
}


// Holds every entry's buffers until the work completes.
void retain_all(gpu::CommandBuffer& cb, keel_gpu_stream_expert_entry* const* entries, std::uint32_t count) {
    // Unlike retain_entries this has no null test: the first `count` entries must all be set. They
    // stand for distinct experts, not for slots or tokens.
    for (std::uint32_t i = 0; i < count; ++i) {
        cb.retain(entries[i]->gate);
        cb.retain(entries[i]->up);
        cb.retain(entries[i]->down);
    }
}

// The per-slot address kernels over the whole batch.
bool encode_batch_slots(gpu::CommandBuffer& cb, const keel_glm_stream_call& c, const keel_gpu_stream_tables& t, const addr_kernels& k) {
    // Both pipelines are fetched before anything is encoded, so a missing down kernel cannot leave
    // a pair dispatch behind on its own.
    const gpu::Pipeline* pair = keel_gpu_get_pipeline(k.pair);
    const gpu::Pipeline* down = keel_gpu_get_pipeline(k.down);
    if (pair == nullptr || down == nullptr || !cb.set_bytes(0, &c.args, sizeof c.args)) return false;
    cb.bind_buffer(1, t.gate, 0);
    cb.bind_buffer(2, t.up, 0);
    keel_gpu_bind_tensor(cb, 3, c.x);
    keel_gpu_bind_tensor(cb, 4, c.selected);
    keel_gpu_bind_tensor(cb, 5, c.weights);
    keel_gpu_bind_tensor(cb, 6, c.mid);
    cb.dispatch(*pair, {c.args.mid_dim / k.pair_rows, c.args.n_expert_used, c.args.n_tokens}, "GLM streamed routed batch MoE pair");
    // The down kernel has its own binding layout: index 1 now carries the down table, and indices
    // 2 to 4 hold different tensors than they did for the pair.
    if (!cb.set_bytes(0, &c.args, sizeof c.args)) return false;
    cb.bind_buffer(1, t.down, 0);
    keel_gpu_bind_tensor(cb, 2, c.selected);
    keel_gpu_bind_tensor(cb, 3, c.mid);
    keel_gpu_bind_tensor(cb, 4, c.out);
    // Tokens are the second grid dimension here but the third in the pair's, where slots take the
    // second.
    cb.dispatch(*down, {(c.args.out_dim + k.down_rows - 1) / k.down_rows, c.args.n_tokens, 1}, "GLM streamed routed batch MoE down");
    return true;
}

}  // namespace

bool keel_gpu_glm_stream_applies(const keel_glm_expert_blobs& b, std::uint32_t n_total_expert, std::uint32_t n_expert_used, std::uint32_t layer,
                                 bool no_streaming) {
    const keel_gpu_mode_values& m = keel_gpu_modes();
    if (no_streaming || m.ssd_streaming == 0 || base::switches().keel_glm_disable_streaming_expert_cache) return false;
    // These limits match the fixed sizes used later: the slot arrays here and the cache's expert
    // and layer ranges.
    if (n_expert_used > max_streamed_used || n_total_expert > keel_stream_experts || layer >= keel_stream_layers) return false;
    if (b.gate_type != b.down_type || (b.gate_type != keel_gguf_q2_k && b.gate_type != keel_gguf_q4_k)) return false;
    const addr_kernels k = kernels_for(b.gate_type);
    // The masked kernel is not required, since split_wanted falls back to the plain path without
    // it. A budget below the slot count could not hold one token's selection at once.
    if (keel_gpu_get_pipeline(k.pair) == nullptr || keel_gpu_get_pipeline(k.down) == nullptr || m.stream_cache_budget < n_expert_used) return false;
    // This comes last because it hands the cache the expert size, which should not happen for a
    // call refused above.
    return keel_gpu_stream_expert_cache_note_expert_size(b.gate_expert_bytes, b.down_expert_bytes) != 0;
}

int keel_gpu_glm_stream_routed_moe_one(const keel_glm_stream_call& c, const keel_glm_expert_blobs& b, std::uint32_t layer) {
    streamed s;
    s.layer = {b.model_map, b.model_size, layer, c.args.n_total_expert, b.gate_offset, b.up_offset, b.down_offset, b.gate_expert_bytes,
               b.down_expert_bytes};
    s.n = c.args.n_expert_used;
    const addr_kernels k = kernels_for(b.gate_type);
    bool reopen = false;
    std::uint32_t missing = 0;
    // The caller's batch is begun again even on failure, so that it finds commands open as it left
    // them.
    if (!take_ids(s, c.selected, reopen)) {
        if (reopen) keel_gpu_begin_commands();
        return 0;
    }
    // Eight slots give 0xff; with 0x16 missing, the resident mask is 0xe9.
    const std::uint32_t all = (1u << s.n) - 1;
    bool split = false;
    {
        // The scope ends before any kernel is encoded for this token, so the counter covers
        // preparation alone. In a split it drops while the early load may still be running.
        const preparing raised;
        bool ok = look_up(s, missing);
        split = ok && split_wanted(all & ~missing, missing, k);
        if (ok && split) {
            // This only starts the load: the missing entries stay null until run_split finishes
            // it. The other branch returns with the entries filled.
            ok = keel_gpu_stream_expert_cache_begin_selected_load(&s.layer, s.ids, s.n) != 0;
        } else if (ok && missing != 0) {
            ok = keel_gpu_stream_expert_cache_load_selected_missing(b.model_map, b.model_size, layer, s.ids, s.layer.n_expert, s.n, s.gate, s.up,
                                                                    s.down, s.layer.gate_bytes, s.layer.down_bytes, missing, s.entries) != 0;
            if (!ok) {
                std::fprintf(stderr, "keel: Metal GLM streaming expert cache failed to load layer=%u missing=0x%x budget=%u\n", layer, missing,
                             keel_gpu_modes().stream_cache_budget);
            }
        }
        ok = ok && set_slots(s, split ? missing : 0);
        // The batch is begun before `ok` is tested, so a failed lookup or load also hands it back
        // open.
        if (reopen && keel_gpu_begin_commands() == 0) return 0;
        if (!ok) return 0;
        prune(s);
        // In a split the stamping is left to run_split, which marks each half just before encoding
        // it.
        if (!split && keel_gpu_stream_expert_cache_mark_entries_inflight(s.entries, s.n, 0) == 0) return 0;
    }
    if (split) return run_split(c, s, k, all & ~missing, missing);
    const bool q2 = b.gate_type == keel_gguf_q2_k;
    return keel_gpu_glm_encode_one_token(
        layer, s.n, b, {q2 ? "q2_stream_addr_swiglu" : "q4_stream_addr_swiglu", q2 ? "q2_stream_addr_down" : "q4_stream_addr_down_simd"},
        [&](gpu::CommandBuffer& cb) { return encode_pair(cb, c, s, k, false, all); },
        [&](gpu::CommandBuffer& cb) { return encode_down(cb, c, s, k); });
}

std::uint32_t keel_gpu_stream_load_preparations() { return g_load_preparations; }

bool keel_gpu_glm_stream_batch_applies(const keel_glm_expert_blobs& b, std::uint32_t n_total_expert, std::uint32_t n_expert_used,
                                       std::uint32_t layer, std::uint32_t n_tokens, bool full_layer) {
    // A batch of one token is refused here and belongs to the single-token path.
    return !full_layer && n_tokens > 1 && keel_gpu_glm_stream_applies(b, n_total_expert, n_expert_used, layer, false);
}

int keel_gpu_glm_stream_routed_moe_batch(const keel_glm_stream_call& c, const keel_glm_expert_blobs& b, std::uint32_t layer, bool grouped) {
    const keel_gpu_stream_expert_layer l{b.model_map, b.model_size, layer, c.args.n_total_expert, b.gate_offset, b.up_offset, b.down_offset,
                                         b.gate_expert_bytes, b.down_expert_bytes};
    // The open batch may still have to write c.selected, which the preparation works from, so it
    // is ended first.
    const bool reopen = keel_gpu_commands_active() != 0;
    if (reopen && keel_gpu_end_commands() == 0) return 0;
    // Sized by the expert limit and not by the slots: 512 tokens of 8 slots name 4096 experts, but
    // no more than 384 different ones.
    std::vector<keel_gpu_stream_expert_entry*> entries(keel_stream_experts, nullptr);
    keel_gpu_stream_batch_result prepared{};
    const bool ok = keel_gpu_stream_expert_cache_prepare_selected_batch(l, c.selected, c.args.n_tokens, c.args.n_expert_used, entries.data(),
                                                                        &prepared) != 0 &&
                    prepared.unique_count != 0;
    // When the preparation fails, the short circuit skips this begin and the one below reopens the
    // batch. When the begin itself fails, `ok` is true and it is not tried twice.
    if (!ok || (reopen && keel_gpu_begin_commands() == 0)) {
        keel_gpu_stream_expert_cache_clear_layer(layer);
        if (!ok && reopen) keel_gpu_begin_commands();
        return 0;
    }
    if (keel_gpu_stream_expert_cache_mark_entries_inflight(entries.data(), prepared.unique_count, 0) == 0) return 0;
    const addr_kernels k = kernels_for(b.gate_type);
    return keel_gpu_encode_on_current(grouped ? "GLM grouped-address routed batch MoE" : "GLM routed batch MoE", [&](gpu::CommandBuffer& cb) {
        retain_all(cb, entries.data(), prepared.unique_count);
        if (!grouped) return encode_batch_slots(cb, c, prepared.tables, k);
        const bool q2 = b.gate_type == keel_gguf_q2_k;
        // Gate and up share this pipeline because both multiply the F32 x; down needs its own for
        // the F16 mid.
        const gpu::Pipeline* rows = keel_gpu_get_mul_mm_id_pipeline(q2 ? "kernel_mul_mm_id_addr_q2_K_f32" : "kernel_mul_mm_id_addr_q4_K_f32");
        const gpu::Pipeline* down = keel_gpu_get_mul_mm_id_pipeline(q2 ? "kernel_mul_mm_id_addr_q2_K_f16" : "kernel_mul_mm_id_addr_q4_K_f16");
        // The order follows the matrix numbers that keel_gpu_glm_encode_grouped hands to `tile`: 0
        // gate, 1 up, 2 down.
        const keel_gpu_buffer_ref tables[3] = {prepared.tables.gate, prepared.tables.up, prepared.tables.down};
        const auto tile = [&](gpu::CommandBuffer& on, int matrix, const keel_gpu_args_mul_mm_id& record, const keel_gpu_window& rhs,
                              const keel_gpu_window& dst) {
            return keel_gpu_encode_mul_mm_id_addr_mapped_tile(on, matrix == 2 ? down : rows, record, {tables[matrix], 0}, rhs, dst, {});
        };
        return keel_gpu_glm_encode_grouped(cb, c.args, b, {c.out, c.mid, c.selected, c.weights, c.x}, 0, tile);
    });
}
