/*
 * Records the GPU compute work for routed expert layers: multiplying each token's input by the
 * experts its ids select, applying SwiGLU to the gate and up results, and summing the slots'
 * results into one row per token. The matvec encoders share one pattern: check the pipeline, shape
 * and windows, set the argument records, bind the windows at consecutive indices, and dispatch
 * last, so a false return means no matvec was dispatched. They differ in how the weights are
 * reached: one blob, several windows, address tables, Q4 expert tables or one buffer per slot.
 * Forms that reach experts indirectly must also keep those buffers held on the command buffer.
 * Small helpers at either end choose pipelines, rows per simdgroup, group sizes and kernel names.
 */
#include "keel/gpu/keel_gpu_routed_mv.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_elementwise.h"
#include "keel/gpu/keel_gpu_q4_tables.h"
#include "keel/gpu/keel_gpu_stream_cache.h"

namespace {

// Both type switches below use this id, so the pipeline choice and the rows per simdgroup accept
// the same five types.
constexpr std::uint32_t type_q8_k = 15;

// The pipeline's simdgroups (constant 600), 2 when it has none.
std::uint32_t simdgroups(const gpu::Pipeline& pipeline) {
    for (const gpu::Constant& c : pipeline.constants) {
        // The group height must follow the simdgroup count the pipeline was specialized with,
        // since row_groups multiplies it by nr0; a mismatch would leave rows uncomputed or
        // dispatch too many groups.
        if (c.id == 600) return static_cast<std::uint32_t>(c.value);
    }
    return 2;
}

// Counts the threadgroups that cover all ne01 output rows, rounding up so that a partial last
// group still runs. With 2 simdgroups and nr0 4 a group takes 8 rows: 1000 rows give (1000 + 7) /
// 8 = 125 groups, and 1001 give 126. Call it after shape_ok, which refuses an nr0 of 0 that would
// make the divisor 0.
std::uint32_t row_groups(const gpu::Pipeline& pipeline, const keel_gpu_args_mul_mv_id& args) {
    const std::uint32_t rows = simdgroups(pipeline) * static_cast<std::uint32_t>(args.nr0);
    return (static_cast<std::uint32_t>(args.ne01) + rows - 1) / rows;
}

// The preconditions shared by the matvec encoders: every extent that enters a grid is at least 1,
// nr0 is 1 to 4, and the input width is a multiple of 32, so 4096 passes and 4100 does not. It
// sets no upper limit on nei0 and does not look at ne02; encoders that depend on those test them
// separately.
bool shape_ok(const keel_gpu_args_mul_mv_id& a) {
    return a.ne00 >= 1 && a.ne01 >= 1 && a.nei0 >= 1 && a.nei1 >= 1 && a.nr0 >= 1 && a.nr0 <= 4 && a.ne00 % 32 == 0;
}

// Tests the buffer alone; the window's offset is passed on to the binding unchecked.
bool bound(const keel_gpu_window& w) { return w.buffer != nullptr; }

void bind(gpu::CommandBuffer& cb, std::uint32_t index, const keel_gpu_window& w) { cb.bind_buffer(index, w.buffer, w.offset); }

// One layer per (token, slot).
std::array<std::uint32_t, 3> pair_grid(const gpu::Pipeline& p, const keel_gpu_args_mul_mv_id& a) {
    // Width is the row groups and depth is the number of (token, slot) pairs: 10 tokens with 6
    // slots give 60 layers. The product is formed from the signed record fields before the cast,
    // so shape_ok has to have shown both to be at least 1.
    return {row_groups(p, a), 1, static_cast<std::uint32_t>(a.nei0 * a.nei1)};
}

// Checks the entries (valid, with the buffers `needs` picks), stamps them
// with the recording batch and holds their buffers on `cb`.
template <class Needs>
bool take_entries(gpu::CommandBuffer& cb, keel_gpu_stream_expert_entry* const* entries, std::uint32_t count, Needs&& needs) {
    // An empty list is a failure here. The masked encoders, for which no active slot is
    // legitimate, handle that case in take_active_entries before calling this.
    if (entries == nullptr || count == 0) return false;
    // The whole list is checked before any entry is stamped, so one null, invalid or incomplete
    // entry refuses the call with the others untouched.
    for (std::uint32_t i = 0; i < count; ++i) {
        const keel_gpu_stream_expert_entry* e = entries[i];
        if (e == nullptr || e->valid == 0 || !needs(*e)) return false;
    }
    // The stamp ties the entries to the batch being recorded, and a refusal here stops the encode
    // before any buffer is retained.
    if (keel_gpu_stream_expert_cache_mark_entries_inflight(entries, count, 0) == 0) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The kernels reach these weights through addresses stored in a table, so no binding names
        // the buffers and they have to be retained explicitly. All three of an entry's buffers are
        // held, even when the caller's `needs` asked for just one; the null ones are skipped.
        for (const keel_gpu_buffer_ref& b : {entries[i]->gate, entries[i]->up, entries[i]->down}) {
            if (b != nullptr) cb.retain(b);
        }
    }
    return true;
}

// Expert count limit of the address and table forms. The six, eight and 24 window forms instead
// require exactly 384.
bool experts_ok(const keel_gpu_args_mul_mv_id& a) { return a.ne02 >= 1 && a.ne02 <= 384; }

// The active slots' entries of six, as take_entries checks them.
template <class Needs>
bool take_active_entries(gpu::CommandBuffer& cb, keel_gpu_stream_expert_entry* const* entries, std::uint32_t mask, Needs&& needs) {
    // The array itself must exist even when the mask selects nothing.
    if (entries == nullptr) return false;
    keel_gpu_stream_expert_entry* active[6];
    std::uint32_t count = 0;
    // Packs the selected entries to the front so that take_entries sees no gaps. A mask of binary
    // 100101 picks slots 0, 2 and 5 and gives a count of 3. Pointers of inactive slots are not
    // read, so they may be null, and mask bits above the sixth are ignored.
    for (std::uint32_t slot = 0; slot < 6; ++slot) {
        if ((mask >> slot) & 1u) active[count++] = entries[slot];
    }
    // No active slot counts as success with nothing stamped or retained, and the encoder then goes
    // on to dispatch.
    return count == 0 || take_entries(cb, active, count, needs);
}

// Which of a Q4 table's buffers a member reads.
enum class Q4Form { address, argument };

// The single place that maps a form to its buffer; checking, holding and binding all go through
// it, so they cannot disagree about which buffer a form uses.
const std::shared_ptr<gpu::Buffer>& slots_of(const KeelMetalQ4ExpertTable& t, Q4Form form) {
    return form == Q4Form::address ? t.address_buffer : t.argument_buffer;
}

// Accepts a null table and reports it as having no slots, which lets the table encoders test the
// pointer and the buffer in one call. It must come before any slots_of on the same table, because
// that dereferences it.
bool has_slots(const KeelMetalQ4ExpertTable* t, Q4Form form) { return t != nullptr && slots_of(*t, form) != nullptr; }

// Holds what a Q4 table member reads on `cb`: the table's slots, the
// resources the argument form always declares, and the expert buffers
// when a switch asks (the kernels reach experts by address).
void hold_q4_table(gpu::CommandBuffer& cb, const KeelMetalQ4ExpertTable& table, Q4Form form, int skip_residency) {
    cb.retain(slots_of(table, form));
    // `skip_residency` matters to the argument form alone; the address form never reads it, which
    // is why its callers pass 0.
    if (form == Q4Form::argument) keel_gpu_use_q4_expert_table_resources(&cb, &table, skip_residency);
    if (base::switches().keel_q4_addr_use_resources) {
        for (const std::shared_ptr<gpu::Buffer>& buffer : table.expert_buffers) cb.retain(buffer);
    }
}

// The Q4 table members work on exactly six slots per token and on 1 to 384 experts. The null test
// comes first so that both table encoders can dereference the pipeline afterwards.
bool q4_table_args_ok(const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args) {
    return pipeline != nullptr && shape_ok(args) && args.nei0 == 6 && experts_ok(args);
}

// x, gate out, up out, mid, ids and weights.
bool q4_table_pair(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                   const keel_gpu_moe_swiglu_weight_args& act, const KeelMetalQ4ExpertTable* gate_table, const KeelMetalQ4ExpertTable* up_table,
                   const std::array<keel_gpu_window, 6>& rest, Q4Form form, int skip_residency) {
    // Tables are checked for the buffer of the requested form, so a table that has just the other
    // form's buffer is refused.
    if (!q4_table_args_ok(pipeline, args) || !has_slots(gate_table, form) || !has_slots(up_table, form)) return false;
    for (const keel_gpu_window& w : rest) {
        if (!bound(w)) return false;
    }
    // The six windows of `rest` take bindings 4 to 9, so the gate anchors start at 10 and the up
    // anchors at 16. Moving or adding a window means moving these starting indices, and the
    // kernel's declarations with them.
    if (!keel_gpu_bind_q4_expert_table_anchors(&cb, gate_table, 10) || !keel_gpu_bind_q4_expert_table_anchors(&cb, up_table, 16)) return false;
    if (!cb.set_bytes(0, &args, sizeof args) || !cb.set_bytes(1, &act, sizeof act)) return false;
    // Holding waits until the last step that can return false, so a refused encode does not retain
    // the tables' buffers through hold_q4_table.
    hold_q4_table(cb, *gate_table, form, skip_residency);
    hold_q4_table(cb, *up_table, form, skip_residency);
    cb.bind_buffer(2, slots_of(*gate_table, form), 0);
    cb.bind_buffer(3, slots_of(*up_table, form), 0);
    // The position in `rest` fixes the binding: input 4, gate out 5, up out 6, mid 7, ids 8,
    // weights 9. Both callers build the array in this order.
    for (std::uint32_t i = 0; i < 6; ++i) bind(cb, i + 4, rest[i]);
    cb.dispatch(*pipeline, pair_grid(*pipeline, args), "routed Q4 table pair SwiGLU");
    return true;
}

// Sums the six slots' down projections for each token from one Q4 table. It follows q4_table_pair
// with one table and no activation record, so every index is lower: slots at 1, mid 2, out 3, ids
// 4 and the anchors from 5.
bool q4_table_sum(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args, const KeelMetalQ4ExpertTable* table,
                  const keel_gpu_window& mid, const keel_gpu_window& out, const keel_gpu_window& ids, Q4Form form, int skip_residency) {
    if (!q4_table_args_ok(pipeline, args) || !has_slots(table, form) || !bound(mid) || !bound(out) || !bound(ids)) return false;
    if (!keel_gpu_bind_q4_expert_table_anchors(&cb, table, 5) || !cb.set_bytes(0, &args, sizeof args)) return false;
    hold_q4_table(cb, *table, form, skip_residency);
    cb.bind_buffer(1, slots_of(*table, form), 0);
    bind(cb, 2, mid);
    bind(cb, 3, out);
    bind(cb, 4, ids);
    // The grid has one column per token and no slot dimension, because the kernel itself goes
    // through the token's six slots and writes one summed row.
    cb.dispatch(*pipeline, {row_groups(*pipeline, args), static_cast<std::uint32_t>(args.nei1), 1}, "routed Q4 table sum");
    return true;
}

// A window member: `count` weight buffers from binding 1, then input (or
// mid), out and (with ids bound) ids; one layer per (token, slot) for the
// rows, per token for the sums.
bool window_member(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args, const keel_gpu_window* windows,
                   std::uint32_t count, const keel_gpu_window& x, const keel_gpu_window& out, const keel_gpu_window* ids, bool sum,
                   const char* label) {
    // `ids` is optional: a null pointer selects the slot form, where the weight buffers already
    // correspond to slots. A non-null pointer must name a bound window.
    if (pipeline == nullptr || !shape_ok(args) || args.nei0 != 6 || !bound(x) || !bound(out) || (ids != nullptr && !bound(*ids))) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!bound(windows[i])) return false;
    }
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    // Everything after the weights moves with `count`. With 6 windows the input lands at 7, out at
    // 8 and ids at 9; with 24 they land at 25, 26 and 27. The pipeline passed in must therefore be
    // the one declared for the same window count.
    for (std::uint32_t i = 0; i < count; ++i) bind(cb, i + 1, windows[i]);
    bind(cb, count + 1, x);
    bind(cb, count + 2, out);
    if (ids != nullptr) bind(cb, count + 3, *ids);
    const std::array<std::uint32_t, 3> grid =
        sum ? std::array<std::uint32_t, 3>{row_groups(*pipeline, args), static_cast<std::uint32_t>(args.nei1), 1} : pair_grid(*pipeline, args);
    cb.dispatch(*pipeline, grid, label);
    return true;
}

// A window pair: the activation at 1, `count` gate then `count` up weight
// buffers from binding 2, then `rest` in order (input, gate out, up out,
// mid, ids unless the slot form, weights).
bool window_pair(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                 const keel_gpu_moe_swiglu_weight_args& act, const keel_gpu_window* gate, const keel_gpu_window* up, std::uint32_t count,
                 std::initializer_list<const keel_gpu_window*> rest, const char* label) {
    // No expert count is checked here. Callers that select by id test ne02 first, and the slot
    // form has no ids to bound.
    if (pipeline == nullptr || !shape_ok(args) || args.nei0 != 6) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!bound(gate[i]) || !bound(up[i])) return false;
    }
    for (const keel_gpu_window* w : rest) {
        if (!bound(*w)) return false;
    }
    if (!cb.set_bytes(0, &args, sizeof args) || !cb.set_bytes(1, &act, sizeof act)) return false;
    // One running index places all windows. With 6 per side, gate takes 2 to 7, up 8 to 13, and
    // input, gate out, up out, mid, ids and weights take 14 to 19. The slot form leaves ids out,
    // so its weights move down to 18. With 8 per side the input starts at 18 and weights end at
    // 23.
    std::uint32_t at = 2;
    for (std::uint32_t i = 0; i < count; ++i) bind(cb, at++, gate[i]);
    for (std::uint32_t i = 0; i < count; ++i) bind(cb, at++, up[i]);
    for (const keel_gpu_window* w : rest) bind(cb, at++, *w);
    cb.dispatch(*pipeline, pair_grid(*pipeline, args), label);
    return true;
}

}  // namespace

// Picks the single-blob id kernel for a weight type. An unsupported type gives null, and since the
// encoders refuse a null pipeline, the result can be handed to them without a separate test.
const gpu::Pipeline* keel_gpu_routed_mv_pipeline(std::uint32_t type) {
    switch (type) {
    case keel_gguf_q8_0: return keel_gpu_get_mul_mv_pipeline("kernel_mul_mv_id_q8_0_f32", 4);
    case keel_gguf_q2_k: return keel_gpu_get_mul_mv_pipeline("kernel_mul_mv_id_q2_K_f32", 2);
    case keel_gguf_q4_k: return keel_gpu_get_mul_mv_pipeline("kernel_mul_mv_id_q4_K_f32", 2);
    case type_q8_k: return keel_gpu_get_mul_mv_pipeline("kernel_mul_mv_id_q8_K_f32", 2);
    case keel_gguf_iq2_xxs: return keel_gpu_get_mul_mv_pipeline("kernel_mul_mv_id_iq2_xxs_f32", 2);
    default: return nullptr;
    }
}

// Output rows one simdgroup handles for a weight type. The nonzero results fit the 1 to 4 that
// shape_ok allows for nr0, and the 0 for an unsupported type would be refused there. At 2
// simdgroups, a result of 4 makes a threadgroup cover 8 rows and a result of 2 makes it cover 4.
std::int32_t keel_gpu_routed_rows_per_simdgroup(std::uint32_t type) {
    switch (type) {
    case keel_gguf_q2_k:
    case keel_gguf_iq2_xxs: return 4;
    case keel_gguf_q8_0:
    case keel_gguf_q4_k:
    case type_q8_k: return 2;
    default: return 0;
    }
}

// The basic form: one weight blob holds all experts and `ids` picks one per (token, slot), each
// pair getting its own output rows. Neither the slot count nor the expert count is capped here, so
// the caller must make sure the record describes the blob and the ids correctly.
bool keel_gpu_encode_mul_mv_id(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                               const keel_gpu_window& blob, const keel_gpu_window& x, const keel_gpu_window& out, const keel_gpu_window& ids) {
    if (pipeline == nullptr || !shape_ok(args) || !bound(blob) || !bound(x) || !bound(out) || !bound(ids)) return false;
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    bind(cb, 1, blob);
    bind(cb, 2, x);
    bind(cb, 3, out);
    bind(cb, 4, ids);
    cb.dispatch(*pipeline, pair_grid(*pipeline, args), "routed id matvec");
    return true;
}

bool keel_gpu_encode_mul_mv_id_pair(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                    const keel_gpu_window& gate, const keel_gpu_window& up, const keel_gpu_window& x,
                                    const keel_gpu_window& gate_out, const keel_gpu_window& up_out, const keel_gpu_window& ids) {
    if (pipeline == nullptr || !shape_ok(args)) return false;
    if (!bound(gate) || !bound(up) || !bound(x) || !bound(gate_out) || !bound(up_out) || !bound(ids)) return false;
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    // Array position plus 1 is the kernel binding, so the order is part of the contract: gate 1,
    // up 2, input 3, gate out 4, up out 5, ids 6. Swapping two entries would still encode but
    // would feed the kernel the wrong buffers.
    const keel_gpu_window* order[] = {&gate, &up, &x, &gate_out, &up_out, &ids};
    for (std::uint32_t i = 0; i < 6; ++i) bind(cb, i + 1, *order[i]);
    cb.dispatch(*pipeline, pair_grid(*pipeline, args), "routed id pair");
    return true;
}

// Does the gate and up products and the activation in one dispatch, where
// keel_gpu_encode_mul_mv_id_pair leaves the activation to a later step such as
// keel_gpu_encode_moe_swiglu_weight.
bool keel_gpu_encode_mul_mv_id_pair_swiglu(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                           const keel_gpu_moe_swiglu_weight_args& act, const keel_gpu_window& gate, const keel_gpu_window& up,
                                           const keel_gpu_window& x, const keel_gpu_window& gate_out, const keel_gpu_window& up_out,
                                           const keel_gpu_window& mid, const keel_gpu_window& ids, const keel_gpu_window& weights) {
    if (pipeline == nullptr || !shape_ok(args)) return false;
    const keel_gpu_window* order[] = {&gate, &up, &x, &gate_out, &up_out, &mid, &ids, &weights};
    for (const keel_gpu_window* w : order) {
        if (!bound(*w)) return false;
    }
    if (!cb.set_bytes(0, &args, sizeof args) || !cb.set_bytes(1, &act, sizeof act)) return false;
    // The activation record occupies binding 1, so the windows start at 2 and weights end at 9,
    // one higher than in the pair without activation.
    for (std::uint32_t i = 0; i < 8; ++i) bind(cb, i + 2, *order[i]);
    cb.dispatch(*pipeline, pair_grid(*pipeline, args), "routed id pair SwiGLU");
    return true;
}

bool keel_gpu_encode_mul_mv_id_sum6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                    const keel_gpu_window& down, const keel_gpu_window& mid, const keel_gpu_window& out,
                                    const keel_gpu_window& ids, const keel_gpu_window& add_in) {
    // Up to 8 slots are accepted, unlike the table, group and window sums, which insist on 6.
    if (pipeline == nullptr || !shape_ok(args) || args.nei0 > 8) return false;
    // `add_in` is mandatory like the other windows; there is no form of this call without it.
    if (!bound(down) || !bound(mid) || !bound(out) || !bound(ids) || !bound(add_in)) return false;
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    const keel_gpu_window* order[] = {&down, &mid, &out, &ids, &add_in};
    for (std::uint32_t i = 0; i < 5; ++i) bind(cb, i + 1, *order[i]);
    // Slots are folded inside the kernel, so the depth is 1 and the width is the token count.
    cb.dispatch(*pipeline, {row_groups(*pipeline, args), static_cast<std::uint32_t>(args.nei1), 1}, "routed id sum");
    return true;
}

bool keel_gpu_encode_mul_mv_addr_iq2_pair_swiglu(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                                 const keel_gpu_moe_swiglu_weight_args& act, const keel_gpu_window& gate_addresses,
                                                 const keel_gpu_window& up_addresses, const keel_gpu_window& x, const keel_gpu_window& gate_out,
                                                 const keel_gpu_window& up_out, const keel_gpu_window& mid, const keel_gpu_window& ids,
                                                 const keel_gpu_window& weights, keel_gpu_stream_expert_entry* const* entries,
                                                 std::uint32_t count) {
    // The expert count is limited here because the ids index the address tables rather than one
    // bound weight blob.
    if (pipeline == nullptr || !shape_ok(args) || args.nei0 > 8 || !experts_ok(args)) return false;
    const keel_gpu_window* order[] = {&gate_addresses, &up_addresses, &x, &gate_out, &up_out, &mid, &ids, &weights};
    for (const keel_gpu_window* w : order) {
        if (!bound(*w)) return false;
    }
    // Entries are taken after the window checks, so an unbound window does not stamp cache
    // entries. The address windows supply the pointers the kernel follows, while `entries` is what
    // keeps the memory behind them held; the list has to cover the experts the ids can select in
    // this dispatch.
    if (!take_entries(cb, entries, count, [](const keel_gpu_stream_expert_entry& e) { return e.gate != nullptr && e.up != nullptr; })) return false;
    if (!cb.set_bytes(0, &args, sizeof args) || !cb.set_bytes(1, &act, sizeof act)) return false;
    for (std::uint32_t i = 0; i < 8; ++i) bind(cb, i + 2, *order[i]);
    cb.dispatch(*pipeline, pair_grid(*pipeline, args), "routed address pair SwiGLU");
    return true;
}

bool keel_gpu_encode_mul_mv_addr_q2_sum6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                         const keel_gpu_window& addresses, const keel_gpu_window& mid, const keel_gpu_window& out,
                                         const keel_gpu_window& ids, keel_gpu_stream_expert_entry* const* entries, std::uint32_t count) {
    if (pipeline == nullptr || !shape_ok(args) || args.nei0 != 6 || !experts_ok(args)) return false;
    if (!bound(addresses) || !bound(mid) || !bound(out) || !bound(ids)) return false;
    // The sum reads down weights alone, so an entry without gate or up buffers is still accepted.
    if (!take_entries(cb, entries, count, [](const keel_gpu_stream_expert_entry& e) { return e.down != nullptr; })) return false;
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    const keel_gpu_window* order[] = {&addresses, &mid, &out, &ids};
    for (std::uint32_t i = 0; i < 4; ++i) bind(cb, i + 1, *order[i]);
    cb.dispatch(*pipeline, {row_groups(*pipeline, args), static_cast<std::uint32_t>(args.nei1), 1}, "routed address sum");
    return true;
}

// Same bindings and entry handling as keel_gpu_encode_mul_mv_addr_q2_sum6, but it keeps the slots
// apart: the grid has a layer per (token, slot), up to 8 slots are allowed, and the results still
// need to be summed, for instance by keel_gpu_encode_moe_sum_experts.
bool keel_gpu_encode_mul_mv_addr_iq2(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                     const keel_gpu_window& addresses, const keel_gpu_window& mid, const keel_gpu_window& out,
                                     const keel_gpu_window& ids, keel_gpu_stream_expert_entry* const* entries, std::uint32_t count) {
    // `count` is limited to 8 separately from nei0, since the entry list and the slot count are
    // independent arguments.
    if (pipeline == nullptr || !shape_ok(args) || args.nei0 > 8 || count > 8 || !experts_ok(args)) return false;
    if (!bound(addresses) || !bound(mid) || !bound(out) || !bound(ids)) return false;
    if (!take_entries(cb, entries, count, [](const keel_gpu_stream_expert_entry& e) { return e.down != nullptr; })) return false;
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    const keel_gpu_window* order[] = {&addresses, &mid, &out, &ids};
    for (std::uint32_t i = 0; i < 4; ++i) bind(cb, i + 1, *order[i]);
    cb.dispatch(*pipeline, pair_grid(*pipeline, args), "routed address rows");
    return true;
}

bool keel_gpu_encode_mul_mv_group_q4_pair_swiglu(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                                 const keel_gpu_moe_swiglu_weight_args& act, const keel_gpu_moe_expert_group_args& group,
                                                 const keel_gpu_window& gate, const keel_gpu_window& up, const keel_gpu_window& x,
                                                 const keel_gpu_window& gate_out, const keel_gpu_window& up_out, const keel_gpu_window& mid,
                                                 const keel_gpu_window& ids, const keel_gpu_window& weights) {
    // An empty group is refused. The slot count is not fixed here, while the matching group sum
    // requires exactly 6.
    if (pipeline == nullptr || !shape_ok(args) || group.expert_count == 0) return false;
    const keel_gpu_window* order[] = {&gate, &up, &x, &gate_out, &up_out, &mid, &ids, &weights};
    for (const keel_gpu_window* w : order) {
        if (!bound(*w)) return false;
    }
    if (!cb.set_bytes(0, &args, sizeof args) || !cb.set_bytes(1, &act, sizeof act) || !cb.set_bytes(2, &group, sizeof group)) return false;
    // Three records fill bindings 0 to 2, so the windows run from 3 for gate to 10 for weights.
    for (std::uint32_t i = 0; i < 8; ++i) bind(cb, i + 3, *order[i]);
    cb.dispatch(*pipeline, pair_grid(*pipeline, args), "routed group pair SwiGLU");
    return true;
}

bool keel_gpu_encode_mul_mv_group_q4_sum6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                          const keel_gpu_moe_expert_group_args& group, const keel_gpu_window& down, const keel_gpu_window& mid,
                                          const keel_gpu_window& out, const keel_gpu_window& ids) {
    if (pipeline == nullptr || !shape_ok(args) || args.nei0 != 6 || group.expert_count == 0) return false;
    if (!bound(down) || !bound(mid) || !bound(out) || !bound(ids)) return false;
    // With no activation record the group record moves down to binding 1, and the windows occupy 2
    // to 5.
    if (!cb.set_bytes(0, &args, sizeof args) || !cb.set_bytes(1, &group, sizeof group)) return false;
    const keel_gpu_window* order[] = {&down, &mid, &out, &ids};
    for (std::uint32_t i = 0; i < 4; ++i) bind(cb, i + 2, *order[i]);
    cb.dispatch(*pipeline, {row_groups(*pipeline, args), static_cast<std::uint32_t>(args.nei1), 1}, "routed group sum");
    return true;
}

bool keel_gpu_encode_mul_mv_group6_sum6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                        const keel_gpu_window (&windows)[6], const keel_gpu_window& mid, const keel_gpu_window& out,
                                        const keel_gpu_window& ids) {
    // The count test comes first and short-circuits, so a record with any other number of experts
    // sets no bytes on the command buffer. The count must be 384 exactly, not merely at most 384.
    return args.ne02 == 384 && window_member(cb, pipeline, args, windows, 6, mid, out, &ids, true, "routed six-window sum");
}

bool keel_gpu_encode_mul_mv_group8_sum6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                        const keel_gpu_window (&windows)[8], const keel_gpu_window& mid, const keel_gpu_window& out,
                                        const keel_gpu_window& ids) {
    // The eight windows push mid to binding 9, out to 10 and ids to 11, so this pipeline cannot be
    // exchanged with the six-window one.
    return args.ne02 == 384 && window_member(cb, pipeline, args, windows, 8, mid, out, &ids, true, "routed eight-window sum");
}

bool keel_gpu_encode_mul_mv_group24_sum6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                         const keel_gpu_window (&windows)[24], const keel_gpu_window& mid, const keel_gpu_window& out,
                                         const keel_gpu_window& ids) {
    return args.ne02 == 384 && window_member(cb, pipeline, args, windows, 24, mid, out, &ids, true, "routed 24-window sum");
}

bool keel_gpu_encode_mul_mv_group24_id(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                       const keel_gpu_window (&windows)[24], const keel_gpu_window& x, const keel_gpu_window& out,
                                       const keel_gpu_window& ids) {
    // Passing false for `sum` keeps one layer per (token, slot). The bindings match the 24-window
    // sum, and the grid is what sets the two apart.
    return args.ne02 == 384 && window_member(cb, pipeline, args, windows, 24, x, out, &ids, false, "routed 24-window rows");
}

bool keel_gpu_encode_mul_mv_slots6_sum6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                        const keel_gpu_window (&slots)[6], const keel_gpu_window& mid, const keel_gpu_window& out) {
    // Each window already holds the weights for one slot, so no ids are passed and the expert
    // count is not tested. Weights take bindings 1 to 6, mid 7 and out 8.
    return window_member(cb, pipeline, args, slots, 6, mid, out, nullptr, true, "routed slot sum");
}

bool keel_gpu_encode_mul_mv_group6_pair_swiglu(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                               const keel_gpu_moe_swiglu_weight_args& act, const keel_gpu_window (&gate)[6],
                                               const keel_gpu_window (&up)[6], const keel_gpu_window& x, const keel_gpu_window& gate_out,
                                               const keel_gpu_window& up_out, const keel_gpu_window& mid, const keel_gpu_window& ids,
                                               const keel_gpu_window& weights) {
    // The braced list sets the binding order after the weights; window_pair numbers the windows as
    // they come, so a new one in the middle would shift all that follow.
    return args.ne02 == 384 && window_pair(cb, pipeline, args, act, gate, up, 6, {&x, &gate_out, &up_out, &mid, &ids, &weights},
                                           "routed six-window pair SwiGLU");
}

bool keel_gpu_encode_mul_mv_group8_pair_swiglu(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                               const keel_gpu_moe_swiglu_weight_args& act, const keel_gpu_window (&gate)[8],
                                               const keel_gpu_window (&up)[8], const keel_gpu_window& x, const keel_gpu_window& gate_out,
                                               const keel_gpu_window& up_out, const keel_gpu_window& mid, const keel_gpu_window& ids,
                                               const keel_gpu_window& weights) {
    return args.ne02 == 384 && window_pair(cb, pipeline, args, act, gate, up, 8, {&x, &gate_out, &up_out, &mid, &ids, &weights},
                                           "routed eight-window pair SwiGLU");
}

bool keel_gpu_encode_mul_mv_slots6_pair_swiglu(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                               const keel_gpu_moe_swiglu_weight_args& act, const keel_gpu_window (&gate)[6],
                                               const keel_gpu_window (&up)[6], const keel_gpu_window& x, const keel_gpu_window& gate_out,
                                               const keel_gpu_window& up_out, const keel_gpu_window& mid, const keel_gpu_window& weights) {
    // Leaving ids out of the list is what makes this the slot form. There is no expert count test
    // either, since slot i uses gate[i] and up[i] directly.
    return window_pair(cb, pipeline, args, act, gate, up, 6, {&x, &gate_out, &up_out, &mid, &weights}, "routed slot pair SwiGLU");
}

bool keel_gpu_encode_mul_mv_addr_iq2_pair_swiglu_masked(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                                        const keel_gpu_moe_swiglu_weight_args& act,
                                                        const keel_gpu_stream_expert_split_args& split, const keel_gpu_window& gate_addresses,
                                                        const keel_gpu_window& up_addresses, const keel_gpu_window& x, const keel_gpu_window& gate_out,
                                                        const keel_gpu_window& up_out, const keel_gpu_window& mid, const keel_gpu_window& ids,
                                                        const keel_gpu_window& weights, keel_gpu_stream_expert_entry* const* entries) {
    if (pipeline == nullptr || !shape_ok(args) || args.nei0 != 6 || !experts_ok(args)) return false;
    const keel_gpu_window* order[] = {&gate_addresses, &up_addresses, &x, &gate_out, &up_out, &mid, &ids, &weights};
    for (const keel_gpu_window* w : order) {
        if (!bound(*w)) return false;
    }
    const auto needs = [](const keel_gpu_stream_expert_entry& e) { return e.gate != nullptr && e.up != nullptr; };
    // Entries are required and held for active slots only, yet the grid below still spans all six.
    // The kernel gets the same mask through the `split` record and has to skip the inactive slots,
    // whose entries may be missing.
    if (!take_active_entries(cb, entries, split.active_mask, needs)) return false;
    if (!cb.set_bytes(0, &args, sizeof args) || !cb.set_bytes(1, &act, sizeof act) || !cb.set_bytes(2, &split, sizeof split)) return false;
    // `split` takes binding 2 after the shape and activation records, which puts the windows at 3
    // to 10, one higher than in the unmasked form.
    for (std::uint32_t i = 0; i < 8; ++i) bind(cb, i + 3, *order[i]);
    cb.dispatch(*pipeline, pair_grid(*pipeline, args), "routed masked address pair SwiGLU");
    return true;
}

bool keel_gpu_encode_mul_mv_addr_q2_sum6_masked(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                                const keel_gpu_stream_expert_split_args& split, const keel_gpu_window& addresses,
                                                const keel_gpu_window& mid, const keel_gpu_window& out, const keel_gpu_window& ids,
                                                keel_gpu_stream_expert_entry* const* entries) {
    if (pipeline == nullptr || !shape_ok(args) || args.nei0 != 6 || !experts_ok(args)) return false;
    if (!bound(addresses) || !bound(mid) || !bound(out) || !bound(ids)) return false;
    // The mask must be the same one given to the kernel in `split` below; both come from the same
    // argument, so the held entries match the slots it is told to use.
    if (!take_active_entries(cb, entries, split.active_mask, [](const keel_gpu_stream_expert_entry& e) { return e.down != nullptr; })) return false;
    // There is no activation record in a sum, so `split` sits at binding 1 and the four windows
    // follow at 2 to 5.
    if (!cb.set_bytes(0, &args, sizeof args) || !cb.set_bytes(1, &split, sizeof split)) return false;
    const keel_gpu_window* order[] = {&addresses, &mid, &out, &ids};
    for (std::uint32_t i = 0; i < 4; ++i) bind(cb, i + 2, *order[i]);
    cb.dispatch(*pipeline, {row_groups(*pipeline, args), static_cast<std::uint32_t>(args.nei1), 1}, "routed masked address sum");
    return true;
}

bool keel_gpu_encode_mul_mv_addr_q4_pair_swiglu(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                                const keel_gpu_moe_swiglu_weight_args& act, const KeelMetalQ4ExpertTable* gate_table,
                                                const KeelMetalQ4ExpertTable* up_table, const keel_gpu_window& x, const keel_gpu_window& gate_out,
                                                const keel_gpu_window& up_out, const keel_gpu_window& mid, const keel_gpu_window& ids,
                                                const keel_gpu_window& weights) {
    // The braced order must stay as q4_table_pair expects, because it binds by position: the input
    // becomes binding 4 and weights binding 9.
    return q4_table_pair(cb, pipeline, args, act, gate_table, up_table, {x, gate_out, up_out, mid, ids, weights}, Q4Form::address, 0);
}

bool keel_gpu_encode_mul_mv_addr_q4_sum6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                         const KeelMetalQ4ExpertTable* table, const keel_gpu_window& mid, const keel_gpu_window& out,
                                         const keel_gpu_window& ids) {
    return q4_table_sum(cb, pipeline, args, table, mid, out, ids, Q4Form::address, 0);
}

bool keel_gpu_encode_mul_mv_table_q4_pair_swiglu(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                                 const keel_gpu_moe_swiglu_weight_args& act, const KeelMetalQ4ExpertTable* gate_table,
                                                 const KeelMetalQ4ExpertTable* up_table, const keel_gpu_window& x, const keel_gpu_window& gate_out,
                                                 const keel_gpu_window& up_out, const keel_gpu_window& mid, const keel_gpu_window& ids,
                                                 const keel_gpu_window& weights, int skip_residency) {
    // Same path as the address form, but binding 2 and 3 receive the argument buffers and the
    // tables' resources are declared on the command buffer as well.
    return q4_table_pair(cb, pipeline, args, act, gate_table, up_table, {x, gate_out, up_out, mid, ids, weights}, Q4Form::argument, skip_residency);
}

bool keel_gpu_encode_mul_mv_table_q4_sum6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                          const KeelMetalQ4ExpertTable* table, const keel_gpu_window& mid, const keel_gpu_window& out,
                                          const keel_gpu_window& ids, int skip_residency) {
    return q4_table_sum(cb, pipeline, args, table, mid, out, ids, Q4Form::argument, skip_residency);
}

bool keel_gpu_encode_q4_gather_slots6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_q4_gather_slots6_args& args,
                                      const keel_gpu_window (&windows)[6], const keel_gpu_window& ids, const keel_gpu_window& dst) {
    // The copy works in 16-byte units, so a size that is not a multiple of 16 would lose its tail
    // and is refused. A zero group size is refused too.
    if (pipeline == nullptr || args.expert_bytes == 0 || args.expert_bytes % 16 != 0 || args.group_size == 0) return false;
    // Fewer than six slots may be gathered, but all six windows must still be bound, as the loop
    // below checks each one whatever n_slots is.
    if (args.n_slots < 1 || args.n_slots > 6 || !bound(ids) || !bound(dst)) return false;
    for (const keel_gpu_window& w : windows) {
        if (!bound(w)) return false;
    }
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    for (std::uint32_t i = 0; i < 6; ++i) bind(cb, i + 1, windows[i]);
    bind(cb, 7, ids);
    bind(cb, 8, dst);
    // A threadgroup copies 256 units of 16 bytes, that is 4096 bytes, and the count is rounded up.
    // An expert of 10000 bytes is 625 units, and (625 + 255) / 256 gives 3 groups. The grid
    // repeats this once per slot.
    const std::uint64_t groups = (args.expert_bytes / 16 + 255) / 256;
    cb.dispatch(*pipeline, {static_cast<std::uint32_t>(groups), args.n_slots, 1}, "Q4 slot gather");
    return true;
}

// Applies the activation as its own dispatch, for use after gate and up results exist as separate
// rows. A row here is one (token, slot) result, and each row gets one threadgroup. With `f16` the
// half-precision kernel is chosen, and the record must change along with it.
bool keel_gpu_encode_moe_swiglu_weight(gpu::CommandBuffer& cb, const keel_gpu_window& gate, const keel_gpu_window& up,
                                       const keel_gpu_window& mid, const keel_gpu_window& weights, float clamp_value, std::uint32_t width,
                                       std::uint32_t rows, bool f16) {
    if (!bound(gate) || !bound(up) || !bound(mid) || !bound(weights) || width == 0 || rows == 0) return false;
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline(f16 ? "kernel_dsv4_moe_swiglu_weight_f16" : "kernel_dsv4_moe_swiglu_weight");
    if (pipeline == nullptr) return false;
    // The `ull` literals make the products 64-bit, so a large width does not wrap. At width 1024
    // the first two byte counts are 4096, and the third is 2048 with `f16` or 4096 without,
    // matching the chosen kernel's element size.
    const keel_gpu_moe_swiglu_weight_args args{width, rows, 4ull * width, 4ull * width, (f16 ? 2ull : 4ull) * width, 4,
                                               base::switches().keel_moe_write_clamped_act ? 1u : 0u, clamp_value};
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    bind(cb, 1, gate);
    bind(cb, 2, up);
    bind(cb, 3, mid);
    bind(cb, 4, weights);
    cb.dispatch(*pipeline, {rows, 1, 1}, "routed SwiGLU weight");
    return true;
}

// Adds up the slot rows of each token when the matvec kept them apart. Source rows lie token by
// token, each token holding n_expert_used rows of `width` floats, and the destination has one row
// per token. Six and eight slots have dedicated kernels; other counts, or a missing dedicated
// kernel, use a chain of additions. A single slot is refused, since there is nothing to add.
bool keel_gpu_encode_moe_sum_experts(gpu::CommandBuffer& cb, const keel_gpu_window& src, const keel_gpu_window& dst, std::uint32_t width,
                                     std::uint32_t n_expert_used, std::uint32_t n_tokens) {
    if (!bound(src) || !bound(dst) || width == 0 || n_expert_used < 2 || n_tokens == 0) return false;
    // With width 1024 and 6 slots a token's source rows span 24576 bytes and its output row 4096.
    // The latter is also the distance between neighbouring slot rows, which the addition chain
    // uses to find a slot.
    const std::uint64_t src_stride = 4ull * width * n_expert_used;
    const std::uint64_t dst_stride = 4ull * width;
    if (n_expert_used == 6 || n_expert_used == 8) {
        const gpu::Pipeline* pipeline = keel_gpu_static_pipeline(n_expert_used == 6 ? "kernel_dsv4_moe_sum6_f32" : "kernel_dsv4_moe_sum8_f32");
        if (pipeline != nullptr) {
            // Sent to the kernel byte for byte. Two 32-bit values ahead of the two 64-bit ones
            // keep the strides aligned without padding, for 24 bytes in total; reordering the
            // fields would break the match with the kernel.
            struct {
                std::uint32_t width, tokens;
                std::uint64_t src_token_stride, dst_token_stride;
            } args{width, n_tokens, src_stride, dst_stride};
            if (!cb.set_bytes(0, &args, sizeof args)) return false;
            bind(cb, 1, src);
            bind(cb, 2, dst);
            cb.dispatch(*pipeline, {n_tokens, 1, 1}, "routed expert sum");
            return true;
        }
    }
    const gpu::Pipeline* add = keel_gpu_static_pipeline("kernel_bin_fuse_f32_f32_f32", "add");
    if (add == nullptr) return false;
    // Rows of `width` values, one per token, strided through the slot rows.
    const auto w = static_cast<std::int32_t>(width);
    const auto t = static_cast<std::int32_t>(n_tokens);
    // Describes one addition over all tokens. The second operand steps through the source and the
    // result through the destination in every call, and just the first operand's stride varies:
    // the source stride while it is a slot row, the destination stride once it is the running sum.
    auto args_for = [&](std::uint64_t a_stride) {
        keel_gpu_bin_args a{};
        a.ne00 = a.ne10 = a.ne0 = w;
        a.ne01 = a.ne11 = a.ne1 = t;
        a.ne02 = a.ne03 = a.ne12 = a.ne13 = a.ne2 = a.ne3 = 1;
        a.nb00 = a.nb10 = a.nb0 = 4;
        a.nb01 = a_stride;
        a.nb11 = src_stride;
        a.nb1 = dst_stride;
        // With the outer extents at 1 these strides are never stepped by; they are filled so that
        // the record describes a contiguous outer layout.
        a.nb02 = a.nb03 = a_stride * n_tokens;
        a.nb12 = a.nb13 = src_stride * n_tokens;
        a.nb2 = a.nb3 = dst_stride * n_tokens;
        return a;
    };
    // The first addition reads slots 0 and 1 straight from the source and writes their sum, so the
    // destination needs no clearing beforehand.
    if (!keel_gpu_encode_bin_f32_rows(&cb, add, args_for(src_stride), src.buffer, src.offset, src.buffer, src.offset + dst_stride, dst.buffer,
                                      dst.offset)) {
        return false;
    }
    // The remaining slots are added in place onto the destination. For 4 slots this makes three
    // additions in total: 0 + 1, then 2, then 3. Each one reads what the previous one wrote, so
    // they must take effect in the order recorded.
    for (std::uint32_t slot = 2; slot < n_expert_used; ++slot) {
        if (!keel_gpu_encode_bin_f32_rows(&cb, add, args_for(dst_stride), dst.buffer, dst.offset, src.buffer, src.offset + slot * dst_stride,
                                          dst.buffer, dst.offset)) {
            return false;
        }
    }
    return true;
}

// Gives the number of experts per group: 32 unless a switch holds a valid number, and never more
// than the model's total. A total of 384 gives 32 by default and 64 when the switch says 64, while
// a total of 20 gives 20. Text that fails a check below is ignored and the default stays.
std::uint32_t keel_gpu_q4_expert_group_size(std::uint32_t n_total_expert) {
    std::uint64_t size = 32;
    if (const char* text = base::textOf(base::switches().keel_gpu_q4_expert_group_size); text != nullptr && *text != '\0') {
        char* end = nullptr;
        // strtoull reports overflow through errno but does not clear it on success, so an old
        // value would make a good number look bad.
        errno = 0;
        const unsigned long long v = std::strtoull(text, &end, 10);
        // strtoull accepts a sign and negates a minus value into a huge unsigned one, so "-5" and
        // "+5" are turned away by their first character. A blank may lead, and " -5" then wraps
        // far above the 32-bit limit and fails the range test.
        const bool digits_first = *text == ' ' || *text == '\t' || (*text >= '0' && *text <= '9');
        // `*end` must be the terminator, so "64k" is ignored rather than read as 64. The upper
        // limit guarantees that the final cast to 32 bits loses nothing.
        if (errno == 0 && end != text && *end == '\0' && digits_first && v >= 1 && v <= 0xffffffffull) size = v;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, n_total_expert));
}

// Looks up the kernel name for a Q4 type and 1 to 5 rows per group. Both tables are indexed by
// rows minus 1, so 3 rows of keel_gguf_q4_k give the name ending in r1_3. The names are string
// literals, valid for the whole run and not to be freed.
const char* keel_gpu_q4_mv_ext_name(std::uint32_t type, std::uint32_t rows_per_group) {
    static const char* const q4_k[] = {"kernel_mul_mv_ext_q4_K_f32_r1_1", "kernel_mul_mv_ext_q4_K_f32_r1_2", "kernel_mul_mv_ext_q4_K_f32_r1_3",
                                       "kernel_mul_mv_ext_q4_K_f32_r1_4", "kernel_mul_mv_ext_q4_K_f32_r1_5"};
    static const char* const q4_0[] = {"kernel_mul_mv_ext_q4_0_f32_r1_1", "kernel_mul_mv_ext_q4_0_f32_r1_2", "kernel_mul_mv_ext_q4_0_f32_r1_3",
                                       "kernel_mul_mv_ext_q4_0_f32_r1_4", "kernel_mul_mv_ext_q4_0_f32_r1_5"};
    // This range check guards both table lookups; without it 0 rows would wrap to a huge index.
    // Null therefore means either a row count outside the range or a type with no such kernels.
    if (rows_per_group < 1 || rows_per_group > 5) return nullptr;
    if (type == keel_gguf_q4_k) return q4_k[rows_per_group - 1];
    if (type == keel_gguf_q4_0) return q4_0[rows_per_group - 1];
    return nullptr;
}
