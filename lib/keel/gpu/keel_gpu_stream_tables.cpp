/*
 * Prepares the buffers of GPU addresses and expert ids through which kernels reach streamed
 * experts, and decides from switches, mode values and cache state which of these paths are on. The
 * full-model and batch paths hand out the same per-layer address tables, kept in the cache; the
 * compact tables, the selected-id buffers and the validator's status buffer are held here, made on
 * first use and rewritten in place. The batch path does the most: it reads the chosen ids back,
 * counts them, loads the missing experts and returns the layer's tables. Teardown drops all these
 * references.
 */
#include "keel/gpu/keel_gpu_stream_tables.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_stream_load.h"
#include "keel/gpu/keel_gpu_stream_timing.h"

namespace {

constexpr std::uint32_t type_q2_k = 10;
constexpr std::uint32_t type_iq2_xxs = 16;

// One layer's compact tables: six 8-byte addresses each for gate, up and down, and six 4-byte ids.
struct CompactSet {
    keel_gpu_buffer_ref gate, up, down, ids;
};

// The records keep references to the model views, which must outlast the plain addresses that the
// tables hold into them.
std::array<keel_gpu_stream_full_expert_addr_entry, keel_stream_layers> full_records;
std::array<CompactSet, keel_stream_layers> compact_sets;
std::array<keel_gpu_buffer_ref, keel_stream_layers> selected_id_buffers;
keel_gpu_buffer_ref validator_status;

bool streaming() { return keel_gpu_modes().ssd_streaming != 0; }

// The fill threshold is met after 4 decode tokens.
bool warm() {
    const std::uint32_t budget = keel_gpu_modes().stream_cache_budget;
    // Half of a small budget, otherwise 1024: a budget of 1000 needs 500 cached experts, while
    // 4096 needs 1024. A budget of 0 also uses 1024.
    const std::uint32_t threshold = budget > 0 && budget < 2048 ? budget / 2 : 1024;
    const keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    return c.decode_tokens >= 4 && c.count >= threshold;
}

void write_u64(const keel_gpu_buffer_ref& b, std::uint32_t slot, std::uint64_t value) {
    std::memcpy(static_cast<std::uint8_t*>(b->mapped) + std::uint64_t{slot} * 8, &value, 8);
}

// A signed decimal prefix as a token bound, held to 0..2^32 - 1; `fallback` without one.
std::uint32_t token_bound(const std::optional<std::string>& text, std::uint32_t fallback) {
    if (!text) return fallback;
    const char* raw = text->c_str();
    char* end = nullptr;
    // Parsing stops at the first character that does not fit: 12abc gives 12, abc leaves end at
    // raw and gives the fallback, and -5 becomes 0. Numbers too large for long long saturate and
    // so reach the upper bound.
    const long long v = std::strtoll(raw, &end, 10);
    if (end == raw) return fallback;
    if (v <= 0) return 0;
    return v >= 4294967295LL ? 4294967295u : static_cast<std::uint32_t>(v);
}

keel_gpu_buffer_ref zeroed_buffer(std::uint64_t bytes, const char* label) {
    keel_gpu_buffer_ref b = keel_gpu_stream_new_buffer(bytes, label);
    if (b != nullptr) std::memset(b->mapped, 0, bytes);
    return b;
}

// Tests that n_expert blocks lie inside the map without forming a sum that could wrap; offset is
// checked first, so the subtraction is valid. In a map of 1000 bytes at offset 400, six blocks of
// 100 just fit and seven do not.
bool inside_map(const keel_gpu_stream_expert_layer& l, std::uint64_t offset, std::uint64_t per_expert) {
    if (per_expert != 0 && l.n_expert > UINT64_MAX / per_expert) return false;
    const std::uint64_t bytes = per_expert * l.n_expert;
    return offset <= l.map_size && bytes <= l.map_size - offset;
}

// Failure after the id copy: the layer's entries not in flight go.
int fail_batch(std::uint32_t layer) {
    keel_gpu_stream_expert_cache_clear_layer(layer);
    return 0;
}

}  // namespace

// Any of the three request switches turns the table on at once; without them it waits for a warm
// cache. The off switch wins in both cases.
int keel_gpu_stream_expert_addr_table_kernel_requested() {
    if (!streaming()) return 0;
    const base::Switches& s = base::switches();
    if (s.keel_stream_addr_table || s.keel_stream_hit_validator || s.keel_stream_masked_addr) return !s.keel_stream_no_addr_table;
    return warm() && !s.keel_stream_no_addr_table;
}

// Follows the same pattern, but only its own switch can bring it on before the cache is warm.
int keel_gpu_stream_expert_masked_addr_requested() {
    if (!streaming()) return 0;
    const base::Switches& s = base::switches();
    return (s.keel_stream_masked_addr || warm()) && !s.keel_stream_no_masked_addr;
}

// The compact, full-table and validator paths do not come on when the cache warms up; each needs
// its own switch, and its off switch overrides that.
int keel_gpu_stream_compact_addr_requested() {
    const base::Switches& s = base::switches();
    return streaming() && s.keel_stream_compact_addr && !s.keel_stream_no_compact_addr && !s.keel_stream_no_addr_table;
}

int keel_gpu_stream_full_expert_addr_table_requested() {
    const base::Switches& s = base::switches();
    return streaming() && s.keel_stream_full_addr_table && !s.keel_stream_no_full_addr_table;
}

int keel_gpu_stream_expert_hit_validator_requested() {
    const base::Switches& s = base::switches();
    return streaming() && s.keel_stream_hit_validator && !s.keel_stream_no_hit_validator;
}

void keel_gpu_stream_full_expert_addr_clear_layer(std::uint32_t layer) {
    if (layer < keel_stream_layers) full_records[layer] = {};
}

// Wraps the layer's three whole tensors in views of the model map, or reuses the recorded views,
// and derives each expert's address from the three bases. No expert is read into the cache. The
// addresses go into the layer's shared tables and replace whatever stood there.
int keel_gpu_stream_full_expert_addr_table_prepare(const keel_gpu_stream_expert_layer& l, keel_gpu_stream_tables* tables,
                                                   const keel_gpu_stream_full_expert_addr_entry** record) {
    if (keel_gpu_stream_full_expert_addr_table_requested() == 0 || l.map_base == nullptr || l.map_size == 0 || l.layer >= keel_stream_layers ||
        l.n_expert == 0 || l.n_expert > keel_stream_experts || l.gate_bytes == 0 || l.down_bytes == 0) {
        return 0;
    }
    if (!inside_map(l, l.gate_offset, l.gate_bytes) || !inside_map(l, l.up_offset, l.gate_bytes) || !inside_map(l, l.down_offset, l.down_bytes)) {
        return 0;
    }
    keel_gpu_stream_full_expert_addr_entry& r = full_records[l.layer];
    const bool same = r.valid != 0 && r.map_base == l.map_base && r.map_size == l.map_size && r.gate_offset == l.gate_offset &&
                      r.up_offset == l.up_offset && r.down_offset == l.down_offset && r.gate_bytes == l.gate_bytes &&
                      r.down_bytes == l.down_bytes && r.gate_view != nullptr && r.up_view != nullptr && r.down_view != nullptr;
    if (!same) {
        // The old record is cleared first and the new one is built aside, so a failed wrap leaves
        // the layer with no valid record instead of a stale or partial one.
        r = {};
        // These products cannot overflow, because inside_map has already tested them.
        const std::uint64_t gate_total = l.gate_bytes * l.n_expert, down_total = l.down_bytes * l.n_expert;
        keel_gpu_stream_full_expert_addr_entry made{};
        made.gate_view = keel_gpu_wrap_model_exact_range_impl(l.map_base, l.map_size, l.gate_offset, gate_total, &made.gate_inner, 2);
        made.up_view = keel_gpu_wrap_model_exact_range_impl(l.map_base, l.map_size, l.up_offset, gate_total, &made.up_inner, 2);
        made.down_view = keel_gpu_wrap_model_exact_range_impl(l.map_base, l.map_size, l.down_offset, down_total, &made.down_inner, 2);
        if (made.gate_view == nullptr || made.up_view == nullptr || made.down_view == nullptr) return 0;
        made.map_base = l.map_base;
        made.map_size = l.map_size;
        made.gate_offset = l.gate_offset;
        made.up_offset = l.up_offset;
        made.down_offset = l.down_offset;
        made.gate_bytes = l.gate_bytes;
        made.down_bytes = l.down_bytes;
        made.total_bytes = std::uint64_t{l.n_expert} * (2 * l.gate_bytes + l.down_bytes);
        made.valid = 1;
        r = made;
    }
    if (keel_gpu_stream_expert_cache_ensure_addr_buffers(l.layer) == 0) return 0;
    const std::uint64_t bases[3] = {keel_gpu_stream_address(r.gate_view, r.gate_inner), keel_gpu_stream_address(r.up_view, r.up_inner),
                                    keel_gpu_stream_address(r.down_view, r.down_inner)};
    // Kernels follow these addresses directly, so a view without one makes the path unusable. The
    // record is cleared as well, and a later call wraps the ranges again.
    if (bases[0] == 0 || bases[1] == 0 || bases[2] == 0) {
        std::fputs("keel: Metal full streaming expert address table requires GPU addresses\n", stderr);
        keel_gpu_stream_full_expert_addr_clear_layer(l.layer);
        return 0;
    }
    keel_gpu_stream_tables t;
    keel_gpu_stream_expert_cache_addr_buffers(l.layer, &t.gate, &t.up, &t.down);
    // Every slot is written, not just the first n_expert, so that larger ids read as 0 and not as
    // an address from earlier use. With a gate base of 4096 and 100 bytes per expert, slot 3 gets
    // 4396.
    for (std::uint32_t i = 0; i < keel_stream_experts; ++i) {
        const bool present = i < l.n_expert;
        write_u64(t.gate, i, present ? bases[0] + i * l.gate_bytes : 0);
        write_u64(t.up, i, present ? bases[1] + i * l.gate_bytes : 0);
        write_u64(t.down, i, present ? bases[2] + i * l.down_bytes : 0);
    }
    if (tables != nullptr) *tables = t;
    // Points into the per-layer array, so clearing or preparing the layer again changes what the
    // caller sees through it.
    if (record != nullptr) *record = &r;
    return r.valid != 0;
}

// Packs the chosen experts into slots 0 to count - 1 and supplies ids 0 to 5, so a lookup goes by
// position in the selection. Experts 40, 7 and 91 land in slots 0, 1 and 2. The layer's buffers
// are overwritten by each call, so commands that read the previous contents must have finished.
int keel_gpu_stream_compact_addr_prepare(std::uint32_t layer, keel_gpu_stream_expert_entry* const* entries, std::uint32_t count,
                                         keel_gpu_stream_compact_buffers* out) {
    if (layer >= keel_stream_layers || count == 0 || count > 6 || keel_gpu_device() == nullptr || entries == nullptr || out == nullptr) return 0;
    CompactSet& s = compact_sets[layer];
    if (s.gate == nullptr || s.up == nullptr || s.down == nullptr || s.ids == nullptr) {
        // Only absent buffers are made, so a retry after a partial failure keeps those that
        // succeeded.
        s.gate = s.gate != nullptr ? s.gate : zeroed_buffer(48, "keel_stream_compact_gate_addresses");
        s.up = s.up != nullptr ? s.up : zeroed_buffer(48, "keel_stream_compact_up_addresses");
        s.down = s.down != nullptr ? s.down : zeroed_buffer(48, "keel_stream_compact_down_addresses");
        s.ids = s.ids != nullptr ? s.ids : zeroed_buffer(24, "keel_stream_compact_selected_ids");
        if (s.gate == nullptr || s.up == nullptr || s.down == nullptr || s.ids == nullptr) {
            std::fputs("keel: Metal streaming compact address buffer allocation failed\n", stderr);
            return 0;
        }
    }
    // Addresses are gathered in three blocks of six and copied out only once each entry has
    // passed, so a failure leaves the GPU buffers as they were. Unused positions stay 0: with four
    // entries these are 4 and 5 of each block.
    std::array<std::uint64_t, 18> addresses{};
    for (std::uint32_t k = 0; k < count; ++k) {
        const keel_gpu_stream_expert_entry* e = entries[k];
        if (e == nullptr || e->gate == nullptr || e->up == nullptr || e->down == nullptr) return 0;
        addresses[k] = keel_gpu_stream_address(e->gate, e->gate_in);
        addresses[6 + k] = keel_gpu_stream_address(e->up, e->up_in);
        addresses[12 + k] = keel_gpu_stream_address(e->down, e->down_in);
        if (addresses[k] == 0 || addresses[6 + k] == 0 || addresses[12 + k] == 0) {
            std::fputs("keel: Metal streaming compact address path requires GPU addresses\n", stderr);
            return 0;
        }
    }
    std::memcpy(s.gate->mapped, addresses.data(), 48);
    std::memcpy(s.up->mapped, addresses.data() + 6, 48);
    std::memcpy(s.down->mapped, addresses.data() + 12, 48);
    const std::uint32_t ids[6] = {0, 1, 2, 3, 4, 5};
    std::memcpy(s.ids->mapped, ids, sizeof ids);
    *out = {s.gate, s.up, s.down, s.ids};
    return 1;
}

// Each layer has one buffer, rewritten by every call, so a command still waiting to read the
// earlier ids must finish before the layer is prepared again.
int keel_gpu_stream_selected_ids_prepare(std::uint32_t layer, const std::uint32_t* ids, std::uint32_t count, keel_gpu_buffer_ref* buffer,
                                         std::uint64_t* offset) {
    if (count == 0 || count > 8 || layer >= keel_stream_layers || keel_gpu_device() == nullptr || ids == nullptr || buffer == nullptr ||
        offset == nullptr) {
        return 0;
    }
    keel_gpu_buffer_ref& b = selected_id_buffers[layer];
    if (b == nullptr) b = keel_gpu_stream_new_buffer(32, "keel_stream_selected_ids");
    if (b == nullptr) {
        std::fputs("keel: Metal streaming selected-id buffer allocation failed\n", stderr);
        return 0;
    }
    // The whole block is copied, so positions past count hold 0 and not ids left from a longer
    // selection.
    std::uint32_t block[8] = {};
    std::copy_n(ids, count, block);
    std::memcpy(b->mapped, block, sizeof block);
    *buffer = b;
    *offset = 0;
    return 1;
}

// Runs the validation kernel over the ids and the three tables and reads its answer on the CPU, so
// the GPU work has to complete before the return. With a batch open, that means ending the
// caller's batch, including work encoded earlier, and opening a new one.
int keel_gpu_stream_expert_cache_validate_selected(keel_gpu_tensor ids, const keel_gpu_stream_tables& tables, std::uint32_t n_expert,
                                                   std::uint32_t selected, keel_gpu_stream_validation* out) {
    if (ids == nullptr || ids->buffer == nullptr || out == nullptr || keel_gpu_device() == nullptr || tables.gate == nullptr ||
        tables.up == nullptr || tables.down == nullptr || n_expert == 0 || n_expert > keel_stream_experts || selected == 0 || selected > 6) {
        return 0;
    }
    if (validator_status == nullptr) validator_status = keel_gpu_stream_new_buffer(64, "keel_stream_expert_validate_status");
    if (validator_status == nullptr) {
        std::fputs("keel: Metal streaming expert validator allocation failed\n", stderr);
        return 0;
    }
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline("kernel_stream_expert_cache_validate");
    if (pipeline == nullptr) return 0;
    // Cleared before the dispatch so that results of an earlier run cannot be taken for this
    // one's.
    std::memset(validator_status->mapped, 0, 64);
    int must_commit = 0;
    // Remembered now because after the batch has ended there is no other sign that the caller
    // expects one to be open.
    const bool batch = keel_gpu_commands_active() != 0;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    if (cb == nullptr) return 0;
    const std::uint32_t args[2] = {n_expert, selected};
    cb->set_bytes(0, args, sizeof args);
    cb->bind_buffer(1, ids->buffer, ids->offset);
    cb->bind_buffer(2, tables.gate, 0);
    cb->bind_buffer(3, tables.up, 0);
    cb->bind_buffer(4, tables.down, 0);
    cb->bind_buffer(5, validator_status, 0);
    cb->dispatch(*pipeline, {1, 1, 1}, "kernel_stream_expert_cache_validate");
    bool waited = false;
    if (batch) {
        waited = keel_gpu_end_commands() != 0;
    } else {
        waited = keel_gpu_finish_command_buffer(cb, must_commit, "streaming expert cache validator") != 0;
    }
    std::uint32_t words[16];
    std::memcpy(words, validator_status->mapped, sizeof words);
    // Words 0 to 2 hold the verdict and the two masks, and words 4 to 9 the ids; word 3 is not
    // read.
    out->ok = words[0];
    out->miss_mask = words[1];
    out->invalid_mask = words[2];
    for (int i = 0; i < 6; ++i) out->ids[i] = static_cast<std::int32_t>(words[4 + i]);
    // The batch is reopened even when the wait failed, since the caller goes on encoding into it.
    // The output has been filled in either way, so it counts only when the return value is 1.
    if (batch && keel_gpu_begin_commands() == 0) return 0;
    return waited;
}

std::uint32_t keel_gpu_stream_prefill_batch_selected_addr_auto_max(std::uint32_t n_expert) {
    // Other expert counts get an upper bound of 0. As the enabling check requires more than one
    // token, the path stays off for them unless a switch raises the bound or forces the path.
    const std::uint32_t fallback = n_expert == 384 ? 800 : n_expert == 256 ? 760 : 0;
    return token_bound(base::switches().keel_stream_prefill_batch_addr_max, fallback);
}

std::uint32_t keel_gpu_stream_prefill_batch_selected_addr_auto_min(std::uint32_t n_expert) {
    const std::uint32_t fallback = n_expert == 384 || n_expert == 256 ? 2 : 0;
    return token_bound(base::switches().keel_stream_prefill_batch_addr_min, fallback);
}

int keel_gpu_stream_prefill_batch_selected_addr_enabled(std::uint32_t tokens, std::uint32_t n_expert, std::uint32_t used,
                                                        std::uint32_t gate_type, std::uint32_t down_type) {
    const keel_gpu_mode_values& m = keel_gpu_modes();
    // The path serves one pair of tensor types with six experts per token, and only for batches of
    // several tokens outside quality mode.
    if (down_type != type_q2_k || gate_type != type_iq2_xxs || used != 6 || tokens <= 1 || m.ssd_streaming == 0 || m.quality_mode != 0) {
        return 0;
    }
    const base::Switches& s = base::switches();
    if (s.keel_stream_no_prefill_batch_addr || s.keel_stream_no_addr_table || s.keel_moe_write_clamped_act ||
        s.keel_disable_routed_pair_swiglu_fusion) {
        return 0;
    }
    // A batch can select every expert of the layer, and all of them must be cached together, so a
    // budget of 200 is refused for a layer of 256.
    if (std::min(m.stream_cache_budget, keel_stream_max_budget) < n_expert) return 0;
    // The forcing switch bypasses only the token range; the checks above still apply.
    if (s.keel_stream_prefill_batch_addr) return 1;
    // Both ends are inclusive: with 256 experts and no overrides, 2 to 760 tokens qualify and 761
    // do not.
    return keel_gpu_stream_prefill_batch_selected_addr_auto_min(n_expert) <= tokens &&
           tokens <= keel_gpu_stream_prefill_batch_selected_addr_auto_max(n_expert);
}

// Makes each expert that a batch of tokens selected resident and returns the layer's address
// tables. entries[k] belongs to the k-th distinct id in order of first appearance, not to a token,
// so the caller's array needs room for as many distinct ids as the batch can contain, at most
// n_expert.
int keel_gpu_stream_expert_cache_prepare_selected_batch(const keel_gpu_stream_expert_layer& l, keel_gpu_tensor id_tensor,
                                                        std::uint32_t tokens, std::uint32_t used, keel_gpu_stream_expert_entry** entries,
                                                        keel_gpu_stream_batch_result* out) {
    if (out == nullptr || entries == nullptr) return 0;
    *out = {};
    // Multiplied in 64 bits, so the limit test below sees the true product and not a wrapped one.
    const std::uint64_t total = std::uint64_t{tokens} * used;
    if (l.gate_bytes == 0 || l.down_bytes == 0 || l.n_expert > keel_stream_experts || used > 8 || l.layer >= keel_stream_layers ||
        id_tensor == nullptr || l.map_base == nullptr || !streaming() || total >= (std::uint64_t{1} << 32)) {
        return 0;
    }
    const bool profile = base::switches().keel_stream_prefill_batch_addr_profile;
    const double start = keel_gpu_now_ms();
    std::vector<std::uint32_t> ids(total);
    // From here on a failure also clears the layer, whereas the argument checks above leave the
    // cache alone.
    if (keel_gpu_tensor_bytes(id_tensor) < total * 4 || keel_gpu_tensor_read(id_tensor, 0, ids.data(), total * 4) == 0) {
        return fail_batch(l.layer);
    }
    const double copied = keel_gpu_now_ms();
    if (keel_gpu_stream_expert_cache_ensure_addr_buffers(l.layer) == 0) return fail_batch(l.layer);
    std::array<std::uint32_t, keel_stream_experts> frequency{};
    std::vector<std::uint32_t> distinct;
    for (const std::uint32_t id : ids) {
        // Must come before the counter is indexed: n_expert is at most the array's size, so an
        // accepted id is always in range.
        if (static_cast<std::int32_t>(id) < 0 || id >= l.n_expert) {
            std::fprintf(stderr, "keel: Metal streaming batch selected expert id %d is outside 0..%u at layer %u\n",
                         static_cast<std::int32_t>(id), l.n_expert - 1, l.layer);
            return fail_batch(l.layer);
        }
        // An id is listed when its count was still 0: the ids 5, 9, 5, 2 give the list 5, 9, 2
        // with counts 2, 1, 1.
        if (frequency[id]++ == 0) distinct.push_back(id);
    }
    // The batch ages the cache once, however many tokens it has, and each expert then gains
    // hotness by the number of times it was chosen.
    keel_gpu_stream_expert_cache_age();
    for (const std::uint32_t id : distinct) keel_gpu_stream_hotness_add(l.layer, id, frequency[id]);
    std::vector<keel_gpu_stream_expert_read> reads;
    std::vector<std::size_t> read_position;
    for (std::size_t k = 0; k < distinct.size(); ++k) {
        const std::uint64_t id = distinct[k];
        const std::uint64_t g = id * l.gate_bytes, d = id * l.down_bytes;
        if ((l.gate_bytes != 0 && g / l.gate_bytes != id) || (l.down_bytes != 0 && d / l.down_bytes != id) || g > UINT64_MAX - l.gate_offset ||
            g > UINT64_MAX - l.up_offset || d > UINT64_MAX - l.down_offset) {
            std::fputs("keel: Metal streaming batch selected expert offset overflow\n", stderr);
            return fail_batch(l.layer);
        }
        const keel_gpu_stream_expert_read r{distinct[k], l.gate_offset + g, l.up_offset + g, l.down_offset + d, {}};
        entries[k] = keel_gpu_stream_expert_cache_peek(l.map_base, l.map_size, l.layer, r.expert, l.n_expert, r.gate_offset, r.up_offset,
                                                       r.down_offset, l.gate_bytes, l.down_bytes);
        // A miss keeps its place in the distinct list, so that the install loop can fill the right
        // element: misses at places 1 and 3 give read_position 1, 3.
        if (entries[k] == nullptr) {
            reads.push_back(r);
            read_position.push_back(k);
        }
    }
    std::uint64_t bytes = 0;
    if (!reads.empty()) {
        const bool timing = keel_gpu_stream_expert_timing_summary_enabled();
        const double preparing = keel_gpu_now_ms();
        std::vector<keel_gpu_stream_expert_read_task> tasks;
        // The whole distinct list is passed, hits included, because entries already found have to
        // survive the search for storage; otherwise their pointers would refer to slots given to
        // other experts.
        if (!keel_gpu_stream_prepare_reads(l.layer, distinct.data(), static_cast<std::uint32_t>(distinct.size()), l.gate_bytes, l.down_bytes,
                                           false, reads, tasks)) {
            return fail_batch(l.layer);
        }
        const double prepared = keel_gpu_now_ms();
        double wall = 0;
        if (keel_gpu_stream_expert_pread_tasks(tasks.data(), static_cast<std::uint32_t>(tasks.size()), &bytes, &wall) == 0) {
            return fail_batch(l.layer);
        }
        keel_gpu_stream_note_reads(l.layer, bytes, wall);
        if (base::switches().keel_stream_pread_profile) {
            std::fprintf(stderr,
                         "keel: Metal streaming batch expert parallel pread layer=%u experts=%u tensors=%u threads=%u bytes=%.2f GiB wall=%.3f ms\n",
                         l.layer, static_cast<unsigned>(reads.size()), static_cast<unsigned>(tasks.size()),
                         keel_gpu_stream_expert_pread_thread_count(static_cast<std::uint32_t>(tasks.size())),
                         static_cast<double>(bytes) / 1073741824.0, wall);
        }
        const double installing = keel_gpu_now_ms();
        for (std::size_t k = 0; k < reads.size(); ++k) {
            keel_gpu_stream_expert_read& r = reads[k];
            keel_gpu_stream_expert_entry* e = keel_gpu_stream_expert_cache_install_loaded(
                l.map_base, l.map_size, l.layer, r.expert, r.gate_offset, r.up_offset, r.down_offset, l.gate_bytes, l.down_bytes, r.buffers);
            // A failure part-way also drops experts installed moments ago, since fail_batch clears
            // the layer's idle entries.
            if (e == nullptr) return fail_batch(l.layer);
            // Lets go of the read's own references, leaving the installed entry to hold the
            // storage.
            r.buffers = {};
            entries[read_position[k]] = e;
        }
        if (timing) {
            keel_gpu_stream_expert_timing& t = keel_gpu_stream_timing();
            ++t.load_calls;
            t.load_prepare += prepared - preparing;
            t.load_pread += wall;
            t.load_install += keel_gpu_now_ms() - installing;
        }
    }
    keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    for (std::size_t k = 0; k < distinct.size(); ++k) {
        const std::uint32_t f = frequency[distinct[k]];
        // Only repeats are added here: an expert chosen five times gains four uses and four hits,
        // even if its first use was a miss.
        if (f <= 1) continue;
        entries[k]->use_count += f - 1;
        c.stats.hits += f - 1;
        c.stats.layer_hits[l.layer] += f - 1;
    }
    out->unique_count = static_cast<std::uint32_t>(distinct.size());
    if (keel_gpu_stream_expert_cache_addr_buffers(l.layer, &out->tables.gate, &out->tables.up, &out->tables.down) == 0) {
        *out = {};
        return fail_batch(l.layer);
    }
    out->addressed_count = out->unique_count;
    if (profile) {
        const std::uint64_t expert = 2 * l.gate_bytes + l.down_bytes;
        const double shown = out->unique_count != 0 && expert > UINT64_MAX / out->unique_count
                                 ? 17179869184.0
                                 : static_cast<double>(expert * out->unique_count);
        // The wrap time covers everything after the id copy, so it includes reading and installing
        // the missing experts.
        std::fprintf(stderr, "keel: Metal streaming prefill batch selected addr layer=%u tokens=%u unique=%u read=%.3f ms wrap=%.3f ms bytes=%.2f GiB\n",
                     l.layer, tokens, out->unique_count, copied - start, keel_gpu_now_ms() - copied, shown / 1073741824.0);
    }
    return 1;
}

// Drops only the full-model records and their views; the compact, selected-id and validator
// buffers remain for reuse.
void keel_gpu_stream_tables_reset() {
    for (std::uint32_t layer = 0; layer < keel_stream_layers; ++layer) keel_gpu_stream_full_expert_addr_clear_layer(layer);
}

void keel_gpu_stream_tables_teardown() {
    keel_gpu_stream_tables_reset();
    compact_sets = {};
    selected_id_buffers = {};
    validator_status = nullptr;
    // The cache reset merely zeroes these tables, so their references have to be dropped here.
    for (auto& layer : keel_gpu_stream_cache().addr_tables) {
        for (keel_gpu_buffer_ref& table : layer) table = nullptr;
    }
}
