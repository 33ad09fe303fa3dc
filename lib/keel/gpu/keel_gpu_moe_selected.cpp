// The host-selected paths of the one-token routed MoE: the selected ids
// reach the host (replayed, the override, the GPU hit validator or a
// readback of the router's tensor), then each selected expert is bound by a
// view of the model, a streaming-cache entry or the cache's address tables;
// with a crowded cache the missing experts load while the resident ones run.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_moe_paths.h"
#include "keel/gpu/keel_gpu_router.h"
#include "keel/gpu/keel_gpu_selected_experts.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_stream_load.h"
#include "keel/gpu/keel_gpu_stream_setters.h"
#include "keel/gpu/keel_gpu_stream_tables.h"
#include "keel/gpu/keel_gpu_stream_timing.h"

namespace keel_moe {
namespace {

// What the selected-views profile line tells of a host-selected call.
struct Report {
    // The initial values describe the fallback: ids stays "readback" unless host_ids takes them
    // from a replay, the override or the validator. In both masks bit i belongs to slot i of the
    // selection, not to expert id i.
    const char* ids = "readback";
    const char* mode = "cached";
    std::uint32_t hits = 0, misses = 0;  // slot masks of the cache's answers
};

// Whether the selected-views profile prints for this layer: its layer
// variable (KEEL_METAL_SELECTED_PROFILE_LAYER, else the Q4 one) unset or
// empty selects every layer, a decimal number that layer, other text none.
bool selected_profile_for(std::uint32_t layer) {
    // Either profile switch turns the line on. The general layer variable wins whenever it is
    // present, so one that is set but empty selects every layer without the Q4 variable being
    // consulted.
    const base::Switches& s = base::switches();
    if (!s.keel_selected_profile && !s.keel_q4_selected_profile) return false;
    const std::optional<std::string>& chosen = s.keel_selected_profile_layer ? s.keel_selected_profile_layer : s.keel_q4_selected_profile_layer;
    if (!chosen || chosen->empty()) return true;
    const std::string& text = *chosen;
    // The nine-digit limit keeps std::stoul from throwing: 999999999 still fits an unsigned long.
    // "007" selects layer 7, while "7a" and "-1" select no layer.
    if (!std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) || text.size() > 9) return false;
    return std::stoul(text) == layer;
}

void print_selected_profile(const Call& c, Path path, const Report& r, const std::int32_t ids[8], double read_ms, double bind_ms,
                            const keel_gpu_stream_expert_stats& before) {
    // This is a reference to the live counters while `before` is a copy taken when the call began,
    // so the differences printed below cover this call's own cache work.
    const keel_gpu_stream_expert_stats& now = keel_gpu_stream_cache().stats;
    std::int32_t shown[6];
    // The line has six fixed columns: with four experts used the last two print as -1, and slots
    // past the sixth are not shown.
    for (std::uint32_t i = 0; i < 6; ++i) shown[i] = i < c.n_used ? ids[i] : -1;
    const char* name = path == Path::iq2_stream ? "iq2/iq2" : path == Path::iq2_selected ? "iq2/q2" : "q4/q4";
    std::fprintf(stderr,
                 "keel: Metal selected views layer=%u path=%s mode=%s ids=%s experts=%d,%d,%d,%d,%d,%d expert_gate=%.2f MiB "
                 "expert_down=%.2f MiB read=%.3f ms bind=%.3f ms cache_hits=%llu cache_misses=%llu cache_wraps=%llu "
                 "cache_evictions=%llu\n",
                 c.layer, name, r.mode, r.ids, shown[0], shown[1], shown[2], shown[3], shown[4], shown[5],
                 static_cast<double>(c.gate_expert_bytes) / 1048576.0, static_cast<double>(c.down_expert_bytes) / 1048576.0, read_ms, bind_ms,
                 static_cast<unsigned long long>(now.hits - before.hits), static_cast<unsigned long long>(now.misses - before.misses),
                 static_cast<unsigned long long>(now.wraps - before.wraps), static_cast<unsigned long long>(now.evictions - before.evictions));
}

// The ids the call binds: replayed, the override (used once), the GPU
// hit validator's (when `validator` is given: the ids with their cache
// state, checked against the layer's address tables), or read back from
// the router's tensor (ending and reopening an open batch, or, for the Q4
// views with `shared_event`, through the selected-id event). False on a
// silent failure.
bool host_ids(const Call& c, bool shared_event, const keel_gpu_stream_tables* validator, std::int32_t ids[8], Report* report) {
    // The replay answers negative for failure, positive when it filled `ids`, and zero when it has
    // nothing to supply, which lets the next source try.
    const int replayed = keel_gpu_moe_selected_trace_replay(ids, c.n_used);
    std::int32_t override_ids[8];
    // The override is taken before the replay's answer is tested, so a replayed or failing call
    // uses it up too and it cannot leak into a later call.
    const std::uint32_t override_count = keel_gpu_routed_moe_take_selected_override(override_ids);
    if (replayed < 0) return false;
    if (replayed > 0) {
        report->ids = "replay";
        return true;
    }
    // An override of another length is dropped without a message, and the ids then come from the
    // validator or the readback.
    if (override_count == c.n_used) {
        std::copy(override_ids, override_ids + c.n_used, ids);
        report->ids = "override";
        return true;
    }
    if (validator != nullptr) {
        keel_gpu_stream_validation v{};
        const bool was_open = keel_gpu_commands_active() != 0;
        const bool ok = keel_gpu_stream_expert_cache_validate_selected(c.selected, *validator, c.n_total, c.n_used, &v) != 0;
        // Validating may close the batch that was open on entry. It is reopened before the verdict
        // is tested, because the caller goes on encoding into an open batch.
        if (was_open && keel_gpu_commands_active() == 0 && keel_gpu_begin_commands() == 0) return false;
        if (!ok) return false;
        std::copy(v.ids, v.ids + c.n_used, ids);
        // One invalid slot outranks misses in the label. Misses are no failure here: the ids are
        // still returned, and the later peek decides what has to be loaded.
        report->ids = v.invalid_mask != 0 ? "validator-invalid" : v.miss_mask != 0 ? "validator-miss" : "validator-hit";
        return true;
    }
    if (keel_gpu_commands_active() != 0) {
        if (shared_event) {
            if (keel_gpu_signal_batch_and_wait_event() == 0) return false;
        } else {
            const int ended = keel_gpu_end_commands();
            // The new batch is begun before the result of ending the old one is tested, so a
            // failed end still leaves the attempt to reopen made. Both must succeed for the ids to
            // be read.
            if (keel_gpu_begin_commands() == 0 || ended == 0) return false;
        }
    }
    // This read has to follow the end or the event wait above, since the router's work that writes
    // the tensor may still sit in the open batch. Ids are four bytes wide, so six of them take 24
    // bytes.
    return keel_gpu_tensor_read(c.selected, 0, ids, 4ull * c.n_used) != 0;
}

// Turns the signed ids into unsigned ones after a range test. The whole selection is tested before
// the hotness, trace and hotlist records are touched, so a bad id leaves no partial record. With
// 64 experts, id 64 fails and the message names the range 0..63.
bool check_and_record_ids(const Call& c, const std::int32_t ids[8], std::uint32_t uids[8]) {
    for (std::uint32_t i = 0; i < c.n_used; ++i) {
        if (ids[i] < 0 || static_cast<std::uint32_t>(ids[i]) >= c.n_total) {
            std::fprintf(stderr, "keel: Metal routed MoE selected expert id %d is outside 0..%u\n", ids[i], c.n_total - 1);
            return false;
        }
        uids[i] = static_cast<std::uint32_t>(ids[i]);
    }
    keel_gpu_stream_expert_cache_note_selected_hotness(c.layer, uids, c.n_used);
    return keel_gpu_moe_selected_trace_record(ids, c.n_used) != 0 && keel_gpu_moe_selected_hotlist_record(c.layer, ids, c.n_used, c.n_total) != 0;
}

// Each selected expert's three offsets; false after the overflow line.
struct SlotOffsets {
    // Byte offsets into the model map, indexed by slot. The first n_used entries are written by
    // slot_offsets and the rest stay unset, so loops over them must stop at n_used.
    std::uint64_t gate[8], up[8], down[8];
};

// Works out where each selected expert lies in the three blobs and requires its end to stay within
// the map. Gate and up experts have the same size, so one product serves both: with gate at 1000,
// up at 5000, 200 bytes per expert and id 3, the product is 600, giving gate 1600 and up 5600.
bool slot_offsets(const Call& c, const std::uint32_t ids[8], SlotOffsets* o) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    for (std::uint32_t i = 0; i < c.n_used; ++i) {
        std::uint64_t g = 0, d = 0;
        // The order matters: the products are checked first, then the sums with the blob offsets
        // are tested by subtracting from the top value, so that offset plus product cannot wrap
        // before it is compared with the map size.
        if (!keel_gpu_checked_product({ids[i], c.gate_expert_bytes}, &g) || !keel_gpu_checked_product({ids[i], c.down_expert_bytes}, &d) ||
            g > top - std::max(c.gate_offset, c.up_offset) || d > top - c.down_offset || c.gate_offset + g + c.gate_expert_bytes > c.map_size ||
            c.up_offset + g + c.gate_expert_bytes > c.map_size || c.down_offset + d + c.down_expert_bytes > c.map_size) {
            std::fputs("keel: Metal routed MoE selected expert offset overflow\n", stderr);
            return false;
        }
        o->gate[i] = c.gate_offset + g, o->up[i] = c.up_offset + g, o->down[i] = c.down_offset + d;
    }
    return true;
}

// The cached entries of the selected experts; bit i of the result is set
// when slot i missed.
std::uint32_t peek_entries(const Call& c, const std::uint32_t ids[8], const SlotOffsets& o, keel_gpu_stream_expert_entry* entries[8]) {
    std::uint32_t missing = 0;
    for (std::uint32_t i = 0; i < c.n_used; ++i) {
        entries[i] = keel_gpu_stream_expert_cache_peek(c.map, c.map_size, c.layer, ids[i], c.n_total, o.gate[i], o.up[i], o.down[i],
                                                       c.gate_expert_bytes, c.down_expert_bytes);
        // Misses in slots 1 and 4 give 0x12. Callers use the mask to load just those slots and to
        // tell resident from missing work.
        if (entries[i] == nullptr) missing |= 1u << i;
    }
    return missing;
}

// Loads the slots of `missing` now (or finishes their early load), then
// prunes the layer and the cache around the selection.
bool load_missing_and_prune(const Call& c, const std::uint32_t ids[8], const SlotOffsets& o, std::uint32_t missing,
                            keel_gpu_stream_expert_entry* entries[8]) {
    // With an empty mask nothing is loaded, yet the pruning below still runs, so a full hit also
    // keeps the cache within bounds.
    if (missing != 0) {
        if (keel_gpu_stream_expert_cache_load_selected_missing(c.map, c.map_size, c.layer, ids, c.n_total, c.n_used, o.gate, o.up, o.down,
                                                               c.gate_expert_bytes, c.down_expert_bytes, missing, entries) == 0) {
            return false;
        }
        // A successful load is not enough: callers dereference the entries of all used slots, so
        // one that is still null fails the call here.
        for (std::uint32_t i = 0; i < c.n_used; ++i) {
            if (entries[i] == nullptr) return false;
        }
    }
    // Both prunes get the selected ids and come after the load, so the selection they work around
    // already includes the experts that were just brought in.
    keel_gpu_stream_expert_cache_prune_layer(c.layer, c.n_total, c.n_used, ids, c.n_used);
    keel_gpu_stream_expert_cache_prune_global(c.layer, ids, c.n_used);
    return true;
}

// Views of the selected experts' model ranges: ordinary views ("base"),
// else exact views kept in the exact-view cache or transient.
bool slot_views(const Call& c, const SlotOffsets& o, Path path, Slots* slots) {
    const base::Switches& s = base::switches();
    // The exact-view switch beats the base-view switch when both are set, and IQ2 paths get exact
    // views regardless. The mode label chosen in bind_host_selected repeats this precedence and
    // has to change with it.
    const bool base_views = path == Path::q4_selected && s.keel_q4_selected_base_views && !s.keel_q4_selected_exact_views;
    const int mode = path == Path::q4_selected && s.keel_q4_selected_transient_views ? 1 : 0;
    const auto view = [&](std::uint64_t offset, std::uint64_t bytes, keel_gpu_window* w) {
        std::uint64_t inner = 0;
        w->buffer = base_views ? keel_gpu_wrap_model_range(c.map, c.map_size, offset, bytes, &inner)
                               : keel_gpu_wrap_model_exact_range_impl(c.map, c.map_size, offset, bytes, &inner, mode);
        // The buffer may begin before the requested range, so the inner offset is kept in the
        // window for the kernels to start at the expert's first byte.
        w->offset = inner;
        return w->buffer != nullptr;
    };
    for (std::uint32_t i = 0; i < c.n_used; ++i) {
        // Up experts are viewed with the gate's byte size, as in slot_offsets. The first view that
        // cannot be made ends the call, since the slot kernels need all three windows of a slot.
        if (!view(o.gate[i], c.gate_expert_bytes, &slots->gate[i]) || !view(o.up[i], c.gate_expert_bytes, &slots->up[i]) ||
            !view(o.down[i], c.down_expert_bytes, &slots->down[i])) {
            return false;
        }
    }
    return true;
}

// The cache counts as crowded after three decode tokens once it holds half
// its budget (1,024 from a budget of 2,048).
bool cache_crowded() {
    const std::uint32_t budget = keel_gpu_stream_expert_cache_configured_count();
    // A budget of 600 gives a threshold of 300, and a budget of 4096 still gives 1024, so large
    // caches count as crowded well before they are half full.
    const std::uint32_t threshold = budget >= 2048 ? 1024 : budget / 2;
    return keel_gpu_stream_cache().decode_tokens > 3 && keel_gpu_stream_expert_cache_current_count() >= threshold;
}

// The address tables and id binding the address kernels read.
struct AddressBinding {
    keel_gpu_window gate, up, down, ids;
};

bool layer_tables(const Call& c, Path path, AddressBinding* a) {
    // The lookup fills the three table buffers of this layer. On failure the IQ2 streaming path
    // prints a line, while the other paths return false without one.
    if (keel_gpu_stream_expert_cache_addr_buffers(c.layer, &a->gate.buffer, &a->up.buffer, &a->down.buffer) != 0) return true;
    if (path == Path::iq2_stream) std::fputs("keel: Metal IQ2/IQ2 streaming decode could not prepare expert address buffers\n", stderr);
    return false;
}

const gpu::Pipeline* masked_pair() { return mv("kernel_mul_mv_addr_iq2_xxs_pair_swiglu_masked_f32"); }
const gpu::Pipeline* masked_sum() { return mv("kernel_mul_mv_addr_q2_K_sum6_masked_f32"); }

// Runs the gate, up and activation step for the slots whose bit is set in `active`. The split
// calls it twice with complementary masks: hits 0x0d and missing 0x32 together make 0x3f, so each
// of the six slots gets its mid row once.
bool encode_masked_pair(gpu::CommandBuffer& cb, const Call& c, const AddressBinding& a, std::uint32_t active,
                        keel_gpu_stream_expert_entry* const* entries) {
    return keel_gpu_encode_mul_mv_addr_iq2_pair_swiglu_masked(cb, masked_pair(), c.gate_args, c.act, {active, 0}, a.gate, a.up, of(c.x), of(c.gate),
                                                              of(c.up), of(c.mid), a.ids, of(c.weights), entries);
}

// The split: the resident slots' pair goes to the GPU while the missing
// experts finish loading; then the missing slots' pair and the down sum of
// all six.
bool encode_split(gpu::CommandBuffer** cb, int* must_commit, const Call& c, const std::uint32_t ids[8], const SlotOffsets& o,
                  std::uint32_t hits, std::uint32_t missing, AddressBinding& a, keel_gpu_stream_expert_entry* entries[8]) {
    const double started = keel_gpu_now_ms();
    // The flush hands the resident slots' work to the GPU before the host turns to loading;
    // without it that work would sit unsubmitted during the load and the split would gain nothing.
    if (!encode_masked_pair(**cb, c, a, hits, entries) || keel_gpu_flush_commands() == 0) return false;
    const double submitted = keel_gpu_now_ms();
    *cb = keel_gpu_command_buffer(must_commit);
    // After the flush the old command buffer is no longer the one to encode into, so the caller's
    // pointer has been replaced and is tested before the missing experts are loaded.
    if (*cb == nullptr || !load_missing_and_prune(c, ids, o, missing, entries)) return false;
    const double loaded = keel_gpu_now_ms();
    // The tables were first fetched for the resident pass, before the missing experts had finished
    // loading, so they are fetched again for the second pass.
    if (!layer_tables(c, Path::iq2_selected, &a)) return false;
    const double tables = keel_gpu_now_ms();
    // The resident pass must finish before the rest is encoded, because the down sum below reads
    // the mid rows of both passes.
    if (keel_gpu_wait_pending_command_buffers("streaming expert split resident") == 0) return false;
    const double waited = keel_gpu_now_ms();
    // The pair runs for the missing slots alone, but the down sum takes the full mask 0x3f: it
    // overwrites the output with one total, so it cannot be split between the passes.
    if (!encode_masked_pair(**cb, c, a, missing, entries) ||
        !keel_gpu_encode_mul_mv_addr_q2_sum6_masked(**cb, masked_sum(), c.down_args, {0x3fu, 0}, a.down, of(c.mid), of(c.out), a.ids, entries)) {
        return false;
    }
    const bool profile = base::switches().keel_stream_split_profile;
    if (profile || keel_gpu_stream_expert_timing_summary_enabled()) {
        const double bound = keel_gpu_now_ms();
        keel_gpu_stream_expert_timing_note_split(hits, missing, submitted - started, bound - submitted);
        // The stamps are cut into load, table and wait times. Stamps of 1.0, 4.0, 4.5 and 6.0 ms
        // for submitted, loaded, tables and waited give 3.0, 0.5 and 1.5 ms; the two zeros are
        // parts not measured here.
        keel_gpu_stream_expert_timing_note_split_missing_detail(loaded - submitted, 0, 0, tables - loaded, waited - tables);
        if (profile) {
            std::fprintf(stderr, "keel: Metal streaming expert split layer=%u resident=0x%02x missing=0x%02x resident_submit=%.3f ms missing_bind=%.3f ms\n",
                         c.layer, hits, missing, submitted - started, bound - submitted);
        }
    }
    return true;
}

// The address kernels over the layer's tables (or compact tables of the
// six entries), masked or not; IQ2_XXS downs give rows, then the sum.
bool encode_addresses(gpu::CommandBuffer& cb, const Call& c, Path path, bool masked, const AddressBinding& a,
                      keel_gpu_stream_expert_entry* const* entries) {
    const keel_gpu_window m = of(c.mid);
    // The masked kernels get a fixed mask of six slots here whatever n_used says, so this branch
    // relies on a six-expert call.
    if (masked) {
        return encode_masked_pair(cb, c, a, 0x3fu, entries) &&
               keel_gpu_encode_mul_mv_addr_q2_sum6_masked(cb, masked_sum(), c.down_args, {0x3fu, 0}, a.down, m, of(c.out), a.ids, entries);
    }
    // The routing weights enter in this pair step, so the mid rows are already weighted and the
    // down steps that follow need no weights.
    if (!keel_gpu_encode_mul_mv_addr_iq2_pair_swiglu(cb, mv("kernel_mul_mv_addr_iq2_xxs_pair_swiglu_f32"), c.gate_args, c.act, a.gate, a.up, of(c.x),
                                                     of(c.gate), of(c.up), m, a.ids, of(c.weights), entries, c.n_used)) {
        return false;
    }
    if (path == Path::iq2_selected) {
        return keel_gpu_encode_mul_mv_addr_q2_sum6(cb, mv("kernel_mul_mv_addr_q2_K_sum6_f32"), c.down_args, a.down, m, of(c.out), a.ids, entries,
                                                   c.n_used);
    }
    // A single expert's down row is already the result and goes straight to the output. With two
    // or more, the rows go to the down buffer first and are then summed into the output.
    const keel_gpu_window rows = c.n_used >= 2 ? of(c.down_out) : of(c.out);
    return keel_gpu_encode_mul_mv_addr_iq2(cb, mv("kernel_mul_mv_addr_iq2_xxs_f32"), c.down_args, a.down, m, rows, a.ids, entries, c.n_used) &&
           (c.n_used < 2 || keel_gpu_encode_moe_sum_experts(cb, rows, of(c.out), c.out_dim, c.n_used, 1));
}

// The streaming address form: every selected expert resident (or, split,
// the missing ones loading behind the resident ones' work) and bound by
// GPU address.
bool encode_stream_addresses(gpu::CommandBuffer** cb, int* must_commit, const Call& c, Path path, const std::uint32_t ids[8],
                             const SlotOffsets& o, Report* report) {
    keel_gpu_stream_expert_entry* entries[8] = {};
    const std::uint32_t missing = peek_entries(c, ids, o, entries);
    // Six experts make `all` 0x3f, so a missing mask of 0x12 leaves hits at 0x2d.
    const std::uint32_t all = (1u << c.n_used) - 1u, hits = all & ~missing;
    report->hits = hits, report->misses = missing;
    const bool pipelines = masked_pair() != nullptr && masked_sum() != nullptr;
    // If either masked pipeline is unavailable the request is dropped and the unmasked kernels run
    // instead of the call failing.
    const bool masked = path == Path::iq2_selected && keel_gpu_stream_expert_masked_addr_requested() != 0 && pipelines;
    const bool crowded = cache_crowded();
    // Compact tables give way to a masked request even when the masked pipelines are unavailable,
    // and to a crowded cache, which uses the layer's full tables.
    const bool compact = path == Path::iq2_selected && keel_gpu_stream_compact_addr_requested() != 0 && !crowded &&
                         keel_gpu_stream_expert_masked_addr_requested() == 0;
    // A split needs something to run now and enough to load behind it: mask 0x32 has three misses
    // and may split, 0x30 has two and takes the ordinary route. It also needs an open batch, since
    // encode_split flushes it midway.
    const bool split = masked && !compact && crowded && hits != 0 && missing != 0 && std::popcount(missing) >= 3 &&
                       keel_gpu_commands_active() != 0 && !base::switches().keel_moe_one_stage_profile;
    AddressBinding a;
    report->mode = split ? "stream-split" : compact ? "stream-compact-addr" : masked ? "stream-addr-mask" : "stream-addr";
    if (split) {
        std::uint32_t missing_ids[8];
        std::uint32_t n = 0;
        for (std::uint32_t i = 0; i < c.n_used; ++i) {
            // The missing ids are packed in slot order for the early load: ids 9, 4, 17, 30, 2, 8
            // with mask 0x32 give 4, 2, 8.
            if ((missing >> i & 1u) != 0) missing_ids[n++] = ids[i];
        }
        const keel_gpu_stream_expert_layer layer{c.map, c.map_size, c.layer, c.n_total, c.gate_offset, c.up_offset, c.down_offset,
                                                 c.gate_expert_bytes, c.down_expert_bytes};
        // Loading starts before the resident pass is encoded so that both overlap.
        // load_missing_and_prune, called from encode_split, later completes it and fills the null
        // entries.
        if (keel_gpu_stream_expert_cache_begin_selected_load(&layer, missing_ids, n) == 0 || !layer_tables(c, path, &a) ||
            keel_gpu_stream_selected_ids_prepare(c.layer, ids, c.n_used, &a.ids.buffer, &a.ids.offset) == 0) {
            return false;
        }
        return encode_split(cb, must_commit, c, ids, o, hits, missing, a, entries);
    }
    if (!load_missing_and_prune(c, ids, o, missing, entries)) return false;
    // The streaming path writes each selected entry's buffers and inner offsets into the layer's
    // tables under its expert id. This has to come before layer_tables binds those tables for the
    // kernels.
    if (path == Path::iq2_stream) {
        for (std::uint32_t i = 0; i < c.n_used; ++i) {
            const keel_gpu_stream_expert_entry* e = entries[i];
            if (keel_gpu_stream_expert_cache_set_addr_slot_raw(c.layer, ids[i], {e->gate, e->up, e->down, e->gate_in, e->up_in, e->down_in}) == 0) {
                return false;
            }
        }
    }
    if (compact) {
        keel_gpu_stream_compact_buffers t;
        if (keel_gpu_stream_compact_addr_prepare(c.layer, entries, c.n_used, &t) == 0) return false;
        // Compact tables bring their own id buffer, and all four windows start at offset zero. The
        // ids must come from the same source as the tables, so the two forms cannot be mixed.
        a = {{t.gate, 0}, {t.up, 0}, {t.down, 0}, {t.ids, 0}};
    } else if (!layer_tables(c, path, &a) ||
               keel_gpu_stream_selected_ids_prepare(c.layer, ids, c.n_used, &a.ids.buffer, &a.ids.offset) == 0) {
        return false;
    }
    return encode_addresses(**cb, c, path, masked, a, entries);
}

bool bind_host_selected(gpu::CommandBuffer** cb, int* must_commit, const Call& c, Path path, bool cache_use, std::int32_t ids[8],
                        double* read_ms, Report* report) {
    // The hit validator of IQ2 selected views over the cache's address tables.
    keel_gpu_stream_tables tables;
    // The tests short-circuit, so the table buffers are filled just when the validator will be
    // used; otherwise host_ids gets a null pointer and falls back to the readback.
    const bool validator = path == Path::iq2_selected && cache_use && keel_gpu_stream_expert_hit_validator_requested() != 0 &&
                           keel_gpu_get_pipeline("kernel_stream_expert_cache_validate") != nullptr &&
                           keel_gpu_stream_expert_cache_addr_buffers(c.layer, &tables.gate, &tables.up, &tables.down) != 0;
    // Noted before the ids are fetched, because fetching may end and reopen the batch, after which
    // the old state could no longer be told.
    const bool was_open = keel_gpu_commands_active() != 0;
    const double read_start = keel_gpu_now_ms();
    const bool shared_event = path == Path::q4_selected && base::switches().keel_q4_selected_shared_event;
    if (!host_ids(c, shared_event, validator ? &tables : nullptr, ids, report)) return false;
    *read_ms = keel_gpu_now_ms() - read_start;
    // A readback that ended the batch continues on the new one.
    if (was_open) *cb = keel_gpu_command_buffer(must_commit);
    std::uint32_t uids[8];
    SlotOffsets offsets;
    // A null command buffer from the reopened batch is caught here. The ids are range-checked
    // before offsets are computed from them.
    if (*cb == nullptr || !check_and_record_ids(c, ids, uids) || !slot_offsets(c, uids, &offsets)) return false;
    // The streaming path has no other form than addresses, whereas the selected path uses them on
    // request and otherwise binds six slots directly.
    const bool addresses = path == Path::iq2_stream || (path == Path::iq2_selected && cache_use && keel_gpu_stream_expert_addr_table_kernel_requested() != 0);
    if (addresses) return encode_stream_addresses(cb, must_commit, c, path, uids, offsets, report);
    Slots slots;
    if (cache_use) {
        report->mode = "stream-cache";
        keel_gpu_stream_expert_entry* entries[8] = {};
        report->misses = peek_entries(c, uids, offsets, entries);
        report->hits = ((1u << c.n_used) - 1u) & ~report->misses;
        if (!load_missing_and_prune(c, uids, offsets, report->misses, entries)) return false;
        for (std::uint32_t i = 0; i < c.n_used; ++i) {
            const keel_gpu_stream_expert_entry* e = entries[i];
            // The window pairs the entry's buffer with its inner offset. The retains that follow
            // tie the three buffers to the command buffer, so their lifetime during the GPU work
            // does not hang on the cache entry alone.
            slots.gate[i] = {e->gate, e->gate_in}, slots.up[i] = {e->up, e->up_in}, slots.down[i] = {e->down, e->down_in};
            (*cb)->retain(e->gate), (*cb)->retain(e->up), (*cb)->retain(e->down);
        }
        // The entries are marked as in use by the GPU before the kernels that read them are
        // encoded; a failure here stops the call with nothing encoded for the slots.
        if (keel_gpu_stream_expert_cache_mark_entries_inflight(entries, c.n_used, 0x3fu) == 0) return false;
    } else {
        const base::Switches& s = base::switches();
        report->mode = path == Path::iq2_selected                                       ? "exact-cache"
                       : s.keel_q4_selected_base_views && !s.keel_q4_selected_exact_views ? "base"
                       : s.keel_q4_selected_transient_views                               ? "transient"
                                                                                          : "cached";
        if (!slot_views(c, offsets, path, &slots)) return false;
    }
    return encode_slots(**cb, c, slots, path == Path::iq2_selected);
}

}  // namespace

bool encode_host_selected(gpu::CommandBuffer** cb, int* must_commit, const Call& c, Path path) {
    const bool profile = selected_profile_for(c.layer);
    const double started = keel_gpu_now_ms();
    // A copy, not a reference: the live counters move while the call runs, and the profile line
    // subtracts these starting values.
    const keel_gpu_stream_expert_stats before = keel_gpu_stream_cache().stats;
    // A size the cache does not accept turns the cache off for this call instead of failing it.
    // The selected paths then bind model views, and just the streaming path, which has no such
    // fallback, gives up below.
    const bool sizes_ok = keel_gpu_stream_expert_cache_note_expert_size(c.gate_expert_bytes, c.down_expert_bytes) != 0;
    const bool cache_use = sizes_ok && streaming() && keel_gpu_stream_expert_cache_configured_count() != 0;
    if (path == Path::iq2_stream && !cache_use) {
        std::fputs("keel: Metal IQ2/IQ2 streaming decode requires a non-empty expert cache\n", stderr);
        return false;
    }
    std::int32_t ids[8] = {};
    double read_ms = 0;
    Report report;
    const bool bound = bind_host_selected(cb, must_commit, c, path, cache_use, ids, &read_ms, &report);
    if (!bound) return false;
    // Binding is what remains after the id fetch: 5.0 ms in total with 3.2 ms of reading leaves
    // 1.8 ms. Loading missing experts and encoding both count as binding.
    const double bind_ms = keel_gpu_now_ms() - started - read_ms;
    // A failed call has already returned, so the summary counts completed calls, and without the
    // cache there are no hit and miss masks to report.
    if (cache_use && keel_gpu_stream_expert_timing_summary_enabled()) {
        keel_gpu_stream_expert_timing_note_cache_class(report.hits, report.misses);
        keel_gpu_stream_expert_timing_note_selected(read_ms, 0, bind_ms);
    }
    if (profile) print_selected_profile(c, path, report, ids, read_ms, bind_ms, before);
    return true;
}

}  // namespace keel_moe
