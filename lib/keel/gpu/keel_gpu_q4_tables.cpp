/*
 * Builds, caches and hands out tables of GPU addresses through which kernels reach the experts of
 * large Q4 tensors. A table builder checks its inputs, looks up a text key, and on a miss wraps
 * model ranges as views and writes one address per expert into a shared buffer. Three tables
 * (gate, up, down) can then be joined in a layer residency set, which may also go on the queue
 * list. One file-wide cache owns the tables and layer holders, so the raw pointers returned here
 * last until teardown. Process switches and the GPU modes decide which form is used.
 */
#include "keel/gpu/keel_gpu_q4_tables.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/switches.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_modes.h"

namespace {

// Upper bound on the expert count and the size of each argument record: 384 slots of 8 bytes make
// 3,072 bytes. A larger count is refused before anything is written.
constexpr std::uint32_t max_experts = 384;
// Smallest tensor for which the automatic forms are chosen. With 384 experts that means at least
// 5,592,406 bytes an expert: 5,592,405 x 384 is 2,147,483,520, just under the limit.
constexpr std::uint64_t two_gib = 2147483648ull;
// The most views a table may have when its buffers are bound as anchors. A 384-expert table fits
// only with groups of 64 or more: 64 gives 6 views, 63 gives 7.
constexpr std::uint32_t anchor_slots = 6;
constexpr double mib = 1048576.0;

// The three encoders: records of 384 addresses for the table kernels.
constexpr keel_gpu_argument_encoder encoders[] = {
    {"kernel_mul_mv_table_q4_K_pair_swiglu_f32", 2, max_experts * 8},
    {"kernel_mul_mv_table_q4_K_pair_swiglu_f32", 3, max_experts * 8},
    {"kernel_mul_mv_table_q4_K_sum6_f32", 1, max_experts * 8},
};

struct Caches {
    // Keyed by the text of the inputs that shape a table, so equal inputs share one table and a
    // changed group size builds another.
    std::map<std::string, std::shared_ptr<KeelMetalQ4ExpertTable>> tables;
    std::map<std::string, std::shared_ptr<KeelMetalQ4LayerResidency>> layers;
    // Borrowed pointers: the owning table or layer holder must take its set off this list before
    // releasing it, which the two destructors do.
    std::vector<keel_gpu_residency_set*> queue;
};

Caches caches;

void queue_remove(keel_gpu_residency_set* set) { std::erase(caches.queue, set); }

// Clears only the flag. The buffers stay listed, and alive, until the last reference to the set
// goes, and a command buffer may still hold one.
void end_residency(keel_gpu_residency_set& set) { set.residency_requested = false; }

// Experts per model view, from the switch, or 1 when the text is unusable. For 384 experts, "16"
// gives 16, while "1", "400", "16x" and an unset switch give 1.
std::uint32_t group_size(std::uint32_t count) {
    const char* raw = base::textOf(base::switches().keel_q4_table_group_size);
    // strtoull would accept leading blanks and a sign, so the first character must be a digit.
    if (raw == nullptr || *raw < '0' || *raw > '9') return 1;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(raw, &end, 10);
    // Text too large for the type comes back as the largest value and fails the count test, so it
    // falls to 1 as well.
    return *end == '\0' && v >= 2 && v <= count ? static_cast<std::uint32_t>(v) : 1;
}

keel_gpu_residency_set_ref make_set(const char* label, std::size_t capacity) {
    auto set = std::make_shared<keel_gpu_residency_set>();
    set->label = label;
    set->allocations.reserve(capacity);
    return set;
}

// Sets the record's two flags and nothing else; the callers fill the allocations first.
void commit_and_request(keel_gpu_residency_set& set) {
    set.committed = true;
    set.residency_requested = true;
}

// The buffer must be host-visible, because the builder writes the addresses straight through its
// mapped pointer. Null when the allocation fails.
std::shared_ptr<gpu::Buffer> table_buffer(std::uint64_t bytes, const char* label) {
    auto made = gpu::create_shared_buffer(*keel_gpu_device(), bytes);
    if (!made) return nullptr;
    (*made)->label = label;
    return *made;
}

// The messages a builder prints; the two forms differ only in their words.
struct Lines {
    // The first two texts belong to the shared input check, the third to the one-view-per-expert
    // path, and the last two to the grouped path.
    const char* byte_overflow;
    const char* outside;
    const char* offset_overflow;
    const char* group_byte_overflow;
    const char* group_offset_overflow;
};

constexpr Lines argument_lines = {
    "keel: Metal Q4 expert table byte size overflow\n",       "keel: Metal Q4 expert table is outside the mapped model\n",
    "keel: Metal Q4 expert table offset overflow\n",          "keel: Metal Q4 expert table group byte overflow\n",
    "keel: Metal Q4 expert table group offset overflow\n",
};
constexpr Lines address_lines = {
    "keel: Metal Q4 expert address table byte size overflow\n",   "keel: Metal Q4 expert address table is outside the mapped model\n",
    "keel: Metal Q4 expert address table group offset overflow\n", "keel: Metal Q4 expert address table group byte overflow\n",
    "keel: Metal Q4 expert address table group offset overflow\n",
};

// Writes the address of every expert into `slots` (at 8 bytes a slot) and
// collects the buffers they point into; false after the failure's line.
bool fill_slots(const void* base, std::uint64_t map_size, std::uint64_t offset, std::uint64_t bytes, std::uint32_t count,
                std::uint32_t group, const Lines& lines, std::uint64_t* slots, std::vector<std::shared_ptr<gpu::Buffer>>& buffers) {
    // One view per expert, each wrapped over exactly that expert's bytes. This gives as many
    // buffers as experts, against one per group below.
    if (group == 1) {
        for (std::uint32_t i = 0; i < count; ++i) {
            // This product cannot wrap, since the input check has already shown that bytes x count
            // fits; only adding the offset still needs a test.
            const std::uint64_t step = static_cast<std::uint64_t>(i) * bytes;
            if (offset > UINT64_MAX - step) {
                std::fputs(lines.offset_overflow, stderr);
                return false;
            }
            std::uint64_t inner = 0;
            auto view = keel_gpu_wrap_model_exact_range_impl(base, map_size, offset + step, bytes, &inner, 2);
            if (view == nullptr) return false;
            // A view may begin before the requested byte, and inner is the distance to it, so the
            // slot needs the sum. The address is read before the view is moved into the list.
            slots[i] = gpu::device_address(*view) + inner;
            buffers.push_back(std::move(view));
        }
        return true;
    }
    // Neighbouring experts share a view, and the last group may be short: 10 experts in groups of
    // 4 give views of 4, 4 and 2.
    for (std::uint32_t c = 0; c < count; c += group) {
        const std::uint32_t d = std::min(group, count - c);
        if (bytes > UINT64_MAX / d) {
            std::fputs(lines.group_byte_overflow, stderr);
            return false;
        }
        const std::uint64_t step = static_cast<std::uint64_t>(c) * bytes;
        if (offset > UINT64_MAX - step) {
            std::fputs(lines.group_offset_overflow, stderr);
            return false;
        }
        std::uint64_t inner = 0;
        auto view = keel_gpu_wrap_model_range(base, map_size, offset + step, d * bytes, &inner);
        if (view == nullptr) return false;
        const std::uint64_t run = gpu::device_address(*view) + inner;
        // Experts lie back to back inside the run. With c = 4, a run address of 5000 and 1000
        // bytes an expert, slots 4 to 7 get 5000, 6000, 7000 and 8000.
        for (std::uint32_t k = 0; k < d; ++k) slots[c + k] = run + k * bytes;
        // The slots hold bare addresses that keep nothing alive, so the views must be kept for as
        // long as the table is used.
        buffers.push_back(std::move(view));
    }
    return true;
}

// The checks both forms share; false after the failure's line.
bool table_inputs_valid(const void* base, std::uint64_t map_size, std::uint64_t offset, std::uint64_t bytes, std::uint32_t count,
                        const Lines& lines) {
    // These refusals are silent; only an overflow or a range outside the map prints a line.
    if (count < 1 || count > max_experts || bytes == 0 || base == nullptr || map_size == 0 || keel_gpu_device() == nullptr) return false;
    if (bytes > UINT64_MAX / count) {
        std::fputs(lines.byte_overflow, stderr);
        return false;
    }
    const std::uint64_t total = bytes * count;
    // Comparing with the space left avoids a sum that could wrap, and the first test keeps the
    // subtraction from going below zero. In a map of 1000 bytes, offset 900 leaves 100, so a total
    // of 200 is refused.
    if (offset > map_size || total > map_size - offset) {
        std::fputs(lines.outside, stderr);
        return false;
    }
    return true;
}

void profile_line(const char* form, std::uint32_t count, std::uint32_t group, std::size_t buffers, std::uint64_t bytes) {
    if (!base::switches().keel_q4_table_profile) return;
    std::fprintf(stderr, "keel: Metal Q4 expert %s: experts=%u group=%u buffers=%lu expert_bytes=%.2f MiB\n", form, count, group,
                 static_cast<unsigned long>(buffers), static_cast<double>(bytes) / mib);
}

// What each form needs from the switches and the queue.
bool queue_support() { return keel_gpu_device() != nullptr; }

// Ends a preload: any null table gives 0 without a further line, and otherwise the three are
// joined in a layer set. The forced queue argument makes the set even when the residency switches
// are off.
int preload_form(KeelMetalQ4ExpertTable* gate, KeelMetalQ4ExpertTable* up, KeelMetalQ4ExpertTable* down, const char* no_set_line) {
    if (gate == nullptr || up == nullptr || down == nullptr) return 0;
    if (keel_gpu_q4_expert_layer_residency_set(gate, up, down, 1) != nullptr) return 1;
    std::fputs(no_set_line, stderr);
    return 0;
}

}  // namespace

// The kind is used directly as an index, so the order of the encoder array must follow the enum's
// values: gate, up, down.
const keel_gpu_argument_encoder* keel_gpu_q4_table_encoder(keel_gpu_q4_encoder_kind kind) {
    return keel_gpu_device() == nullptr ? nullptr : &encoders[kind];
}

// The set leaves the queue list before its reference is dropped, or the list would keep a dangling
// pointer.
KeelMetalQ4ExpertTable::~KeelMetalQ4ExpertTable() {
    if (residency_set == nullptr) return;
    if (residency_set_added_to_queue) queue_remove(residency_set.get());
    end_residency(*residency_set);
}

// Runs when the layer cache is emptied, and is what removes a layer's entry from the queue list.
KeelMetalQ4LayerResidency::~KeelMetalQ4LayerResidency() {
    if (residency_set == nullptr) return;
    if (added_to_queue) queue_remove(residency_set.get());
    end_residency(*residency_set);
}

namespace {

// Where one table's experts lie and how they are grouped.
struct TableInputs {
    const void* base;
    std::uint64_t map_size, offset, expert_bytes;
    // By the time a builder gets these, count is 1 to 384 and group is 1 to count, so the loops
    // always advance and the slots written fit the buffer.
    std::uint32_t count, group;
};

// Fills `slots_buffer` (the argument or the address buffer) and caches the
// table under `key`; null after the failure's line, caching nothing.
KeelMetalQ4ExpertTable* build_table(const std::string& key, std::shared_ptr<gpu::Buffer> slots_buffer, bool argument_form, const TableInputs& in) {
    const Lines& lines = argument_form ? argument_lines : address_lines;
    std::vector<std::shared_ptr<gpu::Buffer>> buffers;
    if (!fill_slots(in.base, in.map_size, in.offset, in.expert_bytes, in.count, in.group, lines, static_cast<std::uint64_t*>(slots_buffer->mapped),
                    buffers))
        return nullptr;
    profile_line(argument_form ? "table" : "address table", in.count, in.group, buffers.size(), in.expert_bytes);
    auto table = std::make_shared<KeelMetalQ4ExpertTable>();
    if (argument_form) {
        table->argument_buffer = std::move(slots_buffer);
        // The set copies the buffer list, so it must be made before the list is moved into the
        // table; afterwards the list would be empty and no set would result. The address form gets
        // no set of its own.
        table->residency_set = keel_gpu_q4_expert_table_residency_set(buffers);
    } else {
        table->address_buffer = std::move(slots_buffer);
    }
    table->expert_buffers = std::move(buffers);
    table->n_expert = in.count;
    table->expert_bytes = in.expert_bytes;
    // The cache keeps the owning reference and callers get a borrowed pointer, valid until
    // teardown.
    return caches.tables.emplace(key, std::move(table)).first->second.get();
}

}  // namespace

KeelMetalQ4ExpertTable* keel_gpu_q4_expert_table(const void* base, std::uint64_t map_size, std::uint64_t offset, std::uint64_t expert_bytes,
                                                 std::uint32_t count, const keel_gpu_argument_encoder* encoder) {
    // Returns the cached table for these inputs or builds one in the argument form. The encoder
    // supplies only the record length, so the gate and up encoders, equal in length, would share a
    // table for the same range.
    if (encoder == nullptr || !table_inputs_valid(base, map_size, offset, expert_bytes, count, argument_lines)) return nullptr;
    // The group is settled before the key is made, because it decides how many views the table
    // holds.
    const std::uint32_t group = group_size(count);
    char key[160];
    std::snprintf(key, sizeof key, "%p:%llu:%llu:%llu:%u:%llu:%u", base, static_cast<unsigned long long>(map_size),
                  static_cast<unsigned long long>(offset), static_cast<unsigned long long>(expert_bytes), count,
                  static_cast<unsigned long long>(encoder->encoded_length), group);
    if (const auto hit = caches.tables.find(key); hit != caches.tables.end()) return hit->second.get();
    auto argument = table_buffer(encoder->encoded_length, "keel_q4_expert_table");
    if (argument == nullptr) return nullptr;
    return build_table(key, std::move(argument), true, {base, map_size, offset, expert_bytes, count, group});
}

KeelMetalQ4ExpertTable* keel_gpu_q4_expert_address_table(const void* base, std::uint64_t map_size, std::uint64_t offset,
                                                         std::uint64_t expert_bytes, std::uint32_t count) {
    if (!table_inputs_valid(base, map_size, offset, expert_bytes, count, address_lines)) return nullptr;
    const std::uint32_t group = group_size(count);
    char key[160];
    // The prefix keeps this form apart from the argument form in the shared cache, as the two fill
    // different members of the table.
    std::snprintf(key, sizeof key, "addr:%p:%llu:%llu:%llu:%u:%u", base, static_cast<unsigned long long>(map_size),
                  static_cast<unsigned long long>(offset), static_cast<unsigned long long>(expert_bytes), count, group);
    if (const auto hit = caches.tables.find(key); hit != caches.tables.end()) return hit->second.get();
    auto address = table_buffer(static_cast<std::uint64_t>(count) * 8, "keel_q4_expert_address_table");
    if (address == nullptr) {
        std::fputs("keel: Metal Q4 expert address table allocation failed\n", stderr);
        return nullptr;
    }
    return build_table(key, std::move(address), false, {base, map_size, offset, expert_bytes, count, group});
}

keel_gpu_residency_set_ref keel_gpu_q4_expert_table_residency_set(const std::vector<std::shared_ptr<gpu::Buffer>>& buffers) {
    const base::Switches& s = base::switches();
    // Both switches must be on for a set per table; null here is a normal outcome and not a
    // failure.
    if (buffers.empty() || !s.keel_q4_table_residency_set || !s.keel_q4_table_per_tensor_residency_set) return nullptr;
    keel_gpu_residency_set_ref set = make_set("keel_q4_expert_table", buffers.size());
    set->allocations = buffers;
    commit_and_request(*set);
    return set;
}

// A built table has exactly one of the two slot buffers, so this adds one buffer plus the expert
// views. The layer capacity counts on that with its 3 extra places.
void keel_gpu_q4_residency_add_table(keel_gpu_residency_set& set, const KeelMetalQ4ExpertTable& table) {
    if (table.argument_buffer != nullptr) set.allocations.push_back(table.argument_buffer);
    if (table.address_buffer != nullptr) set.allocations.push_back(table.address_buffer);
    set.allocations.insert(set.allocations.end(), table.expert_buffers.begin(), table.expert_buffers.end());
}

keel_gpu_residency_set* keel_gpu_q4_expert_layer_residency_set(KeelMetalQ4ExpertTable* gate, KeelMetalQ4ExpertTable* up,
                                                               KeelMetalQ4ExpertTable* down, int force_queue) {
    const bool queue = keel_gpu_q4_table_queue_residency_enabled(force_queue) != 0;
    if (keel_gpu_device() == nullptr || gate == nullptr || up == nullptr || down == nullptr) return nullptr;
    // A set is made when either the residency switch or the queue asks for it. A null result can
    // therefore mean only that nobody wanted one.
    if (!base::switches().keel_q4_table_residency_set && !queue) return nullptr;
    char key[80];
    // The key is the three table addresses in order, which identify the tables only while the
    // cache keeps them alive.
    std::snprintf(key, sizeof key, "%p:%p:%p", static_cast<void*>(gate), static_cast<void*>(up), static_cast<void*>(down));
    if (const auto hit = caches.layers.find(key); hit != caches.layers.end()) return hit->second->residency_set.get();
    const std::size_t capacity = gate->expert_buffers.size() + up->expert_buffers.size() + down->expert_buffers.size() + 3;
    auto holder = std::make_shared<KeelMetalQ4LayerResidency>();
    holder->residency_set = make_set("keel_q4_expert_layer", capacity);
    for (const KeelMetalQ4ExpertTable* table : {gate, up, down}) keel_gpu_q4_residency_add_table(*holder->residency_set, *table);
    commit_and_request(*holder->residency_set);
    if (queue) {
        // The list stores the bare pointer, and the flag beside it tells the holder's destructor
        // to remove it again.
        caches.queue.push_back(holder->residency_set.get());
        holder->added_to_queue = true;
    }
    return caches.layers.emplace(key, std::move(holder)).first->second->residency_set.get();
}

int keel_gpu_q4_table_queue_residency_available() { return queue_support() ? 1 : 0; }

int keel_gpu_q4_table_queue_residency_enabled(int force) {
    return (force != 0 || base::switches().keel_q4_table_queue_residency_set) && queue_support() ? 1 : 0;
}

int keel_gpu_q4_selected_paths_allowed() {
    const keel_gpu_mode_values& m = keel_gpu_modes();
    // SSD streaming is tested first, so it allows the selected paths even for a GLM model. Without
    // streaming a GLM model refuses them whatever the switches say.
    if (m.ssd_streaming != 0) return 1;
    if (m.glm_model != 0) return 0;
    const base::Switches& s = base::switches();
    const bool asked = s.keel_q4_selected_expert_views || s.keel_pro_q4_selected_expert_views || s.keel_q4_expert_table ||
                       s.keel_q4_expert_address_table || s.keel_pro_q4_table_auto || s.keel_pro_q4_address_auto;
    return asked ? 1 : 0;
}

// Either streaming or the auto switch can turn the argument form on, but both off switches
// override them.
int keel_gpu_pro_q4_expert_table_auto_available() {
    if (keel_gpu_init() == 0) return 0;
    const base::Switches& s = base::switches();
    if (keel_gpu_modes().ssd_streaming == 0 && !s.keel_pro_q4_table_auto) return 0;
    if (s.keel_no_pro_q4_table_auto || s.keel_no_q4_expert_table) return 0;
    return keel_gpu_q4_table_queue_residency_available();
}

// The address form needs its own switch, the exact 384 and 6 shape, tensors of at least 2 GiB, and
// both address kernels. Any off switch still wins.
int keel_gpu_pro_q4_expert_address_auto_enabled(std::uint32_t experts, std::uint32_t used, std::uint64_t gate_tensor_bytes,
                                                std::uint64_t down_tensor_bytes) {
    const base::Switches& s = base::switches();
    if (!s.keel_pro_q4_address_auto || keel_gpu_q4_selected_paths_allowed() == 0) return 0;
    if (experts != max_experts || used != 6 || gate_tensor_bytes < two_gib || down_tensor_bytes < two_gib) return 0;
    if (keel_gpu_get_pipeline("kernel_mul_mv_addr_q4_K_pair_swiglu_f32") == nullptr ||
        keel_gpu_get_pipeline("kernel_mul_mv_addr_q4_K_sum6_f32") == nullptr)
        return 0;
    if (s.keel_no_pro_q4_table_auto || s.keel_no_pro_q4_address_auto || s.keel_no_q4_expert_address_table) return 0;
    return keel_gpu_q4_table_queue_residency_available();
}

int keel_gpu_preload_q4_expert_tables(const void* base, std::uint64_t map_size, std::uint64_t gate_offset, std::uint64_t up_offset,
                                      std::uint64_t down_offset, std::uint64_t gate_expert_bytes, std::uint64_t down_expert_bytes,
                                      std::uint32_t count) {
    if (keel_gpu_init() == 0) return 0;
    if (base == nullptr || map_size == 0 || gate_expert_bytes == 0 || down_expert_bytes == 0 || count == 0) return 0;
    // The products below feed the size limits, so a wrapped value could choose the wrong form.
    if (gate_expert_bytes > UINT64_MAX / count || down_expert_bytes > UINT64_MAX / count) {
        std::fputs("keel: Metal Q4 expert table preload byte size overflow\n", stderr);
        return 0;
    }
    const std::uint64_t gate_bytes = gate_expert_bytes * count;
    const std::uint64_t down_bytes = down_expert_bytes * count;
    // The address form has priority: once it is enabled its result is final, and a failure does
    // not fall back to the argument form.
    if (keel_gpu_pro_q4_expert_address_auto_enabled(count, 6, gate_bytes, down_bytes)) {
        KeelMetalQ4ExpertTable* gate = keel_gpu_q4_expert_address_table(base, map_size, gate_offset, gate_expert_bytes, count);
        // The up tensor is taken to have the gate's bytes per expert, as only its offset is
        // passed. Each table is tried only if the one before it was made, and those already built
        // stay cached after a failure.
        KeelMetalQ4ExpertTable* up = gate == nullptr ? nullptr : keel_gpu_q4_expert_address_table(base, map_size, up_offset, gate_expert_bytes, count);
        KeelMetalQ4ExpertTable* down = up == nullptr ? nullptr : keel_gpu_q4_expert_address_table(base, map_size, down_offset, down_expert_bytes, count);
        return preload_form(gate, up, down, "keel: Metal Q4 expert address table preload failed to create queue residency set\n");
    }
    // A model that does not qualify for tables counts as success, so callers can preload without
    // testing first.
    if (down_bytes < two_gib || gate_bytes < two_gib || count != max_experts || !keel_gpu_pro_q4_expert_table_auto_available()) return 1;
    const keel_gpu_argument_encoder* gate_encoder = keel_gpu_q4_table_encoder(KEEL_Q4_TABLE_GATE);
    const keel_gpu_argument_encoder* up_encoder = keel_gpu_q4_table_encoder(KEEL_Q4_TABLE_UP);
    const keel_gpu_argument_encoder* down_encoder = keel_gpu_q4_table_encoder(KEEL_Q4_TABLE_DOWN);
    if (gate_encoder == nullptr || up_encoder == nullptr || down_encoder == nullptr) {
        std::fputs("keel: Metal Q4 expert table preload missing argument encoders\n", stderr);
        return 0;
    }
    KeelMetalQ4ExpertTable* gate = keel_gpu_q4_expert_table(base, map_size, gate_offset, gate_expert_bytes, count, gate_encoder);
    KeelMetalQ4ExpertTable* up = gate == nullptr ? nullptr : keel_gpu_q4_expert_table(base, map_size, up_offset, gate_expert_bytes, count, up_encoder);
    KeelMetalQ4ExpertTable* down = up == nullptr ? nullptr : keel_gpu_q4_expert_table(base, map_size, down_offset, down_expert_bytes, count, down_encoder);
    return preload_form(gate, up, down, "keel: Metal Q4 expert table preload failed to create queue residency set\n");
}

int keel_gpu_bind_q4_expert_table_anchors(gpu::CommandBuffer* cb, const KeelMetalQ4ExpertTable* table, std::uint32_t first_index) {
    // Without the switch there is nothing to bind and the answer is 1, even for a null table; with
    // it, a null or empty table gives 0.
    if (!base::switches().keel_q4_table_bind_anchors) return 1;
    if (cb == nullptr || table == nullptr || table->expert_buffers.empty()) return 0;
    if (table->expert_buffers.size() > anchor_slots) {
        std::fprintf(stderr, "keel: Metal Q4 table anchor count %lu exceeds available slots %lu\n",
                     static_cast<unsigned long>(table->expert_buffers.size()), static_cast<unsigned long>(anchor_slots));
        return 0;
    }
    for (std::size_t k = 0; k < table->expert_buffers.size(); ++k) cb->bind_buffer(first_index + static_cast<std::uint32_t>(k), table->expert_buffers[k], 0);
    return 1;
}

// Holds the table's buffers for the command buffer's work, so releasing the table meanwhile does
// not free them. skip_residency leaves out only the table's own set; the expert views are retained
// by either of two switches.
void keel_gpu_use_q4_expert_table_resources(gpu::CommandBuffer* cb, const KeelMetalQ4ExpertTable* table, int skip_residency) {
    if (cb == nullptr || table == nullptr) return;
    if (table->argument_buffer != nullptr) cb->retain(table->argument_buffer);
    if (table->address_buffer != nullptr) cb->retain(table->address_buffer);
    const base::Switches& s = base::switches();
    if (skip_residency == 0 && s.keel_q4_table_residency_set && table->residency_set != nullptr) cb->retain(table->residency_set);
    if (s.keel_q4_table_use_resources || s.keel_q4_addr_use_resources) {
        for (const std::shared_ptr<gpu::Buffer>& buffer : table->expert_buffers) cb->retain(buffer);
    }
}

const std::vector<keel_gpu_residency_set*>& keel_gpu_queue_residency_sets() { return caches.queue; }

std::size_t keel_gpu_q4_table_cache_size() { return caches.tables.size(); }

void keel_gpu_q4_tables_teardown() {
    // Both caches must go together. Layer keys are made of table addresses, so an entry that
    // outlived its tables could match a new table allocated at the same address.
    caches.layers.clear();
    caches.tables.clear();
}
