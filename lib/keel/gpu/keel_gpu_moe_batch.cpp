/*
 * Encodes the routed mixture-of-experts for a batch of tokens, on the caller's open command batch
 * or on a buffer of its own. The entry point checks the arguments, packs them into a Call and lets
 * plan_paths choose one Path with its pipelines in a Plan before anything is encoded. The
 * streaming and expert-table paths then reach the experts through tables, while the rest bind the
 * three blobs as windows and run encode_paths: gate and up, activation, down rows, expert sum.
 * Fused kernels drop some of these steps, so Plan tells the later steps what is already written.
 * Command buffers are taken and finished through record, and a stage profile may swap the buffer
 * in between.
 */
#include "keel/gpu/keel_gpu_moe_batch.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_elementwise.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_grouped_mm.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_moe.h"
#include "keel/gpu/keel_gpu_q4_tables.h"
#include "keel/gpu/keel_gpu_routed_mv.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_stream_tables.h"
#include "keel/gpu/keel_gpu_stream_timing.h"
#include "keel/gpu/keel_gpu_switches.h"
#include "keel/keel_gguf.h"

namespace {

using u64 = std::uint64_t;

constexpr std::uint32_t type_q8_k = 15;
// One name serves every layer, so the rows in this buffer are only meant to last from the down
// step to the expert sum of the same call.
constexpr const char* down_scratch = "keel_moe_down_scratch";
// Limits at or below this count as no clamp in activation_steps; the combined activation kernels
// receive the raw clamp value instead.
constexpr float no_clamp = 1e-6f;

// The two mm_id paths start at 32 tokens and the two tiny ones stop at 5. stream_addr and q4_table
// have encoders of their own and never reach encode_paths. mv, separate row products for gate and
// up, is what remains.
enum class Path { stream_addr, q4_table, mm_id, mm_id_fused, tiny_pair, tiny_pair_swiglu, mv };

const char* path_name(Path p) {
    switch (p) {
    case Path::stream_addr: return "iq2_batch_stream_addr";
    case Path::q4_table: return "q4_table_pair_swiglu";
    case Path::mm_id: return "mm_id";
    case Path::mm_id_fused: return "mm_id_pair_swiglu";
    case Path::tiny_pair: return "tiny_pair_mv";
    case Path::tiny_pair_swiglu: return "tiny_pair_swiglu";
    case Path::mv: return "mv";
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can still
    // warn about a path added without a name.
    return "mv";
}

// Run before plan_paths, so the pipeline lookups and block_bytes only meet these five types.
bool type_taken(std::uint32_t type) {
    return type == keel_gguf_q8_0 || type == keel_gguf_q2_k || type == keel_gguf_q4_k || type == type_q8_k || type == keel_gguf_iq2_xxs;
}

// Bytes of one quant block (32 values for Q8_0, 256 for the rest).
u64 block_bytes(std::uint32_t type) {
    // Feeds only the block stride nb00. For example Q4_K packs 256 values in 144 bytes, so a row
    // of 4096 values is 16 blocks or 2304 bytes; the row strides themselves come from the caller.
    switch (type) {
    case keel_gguf_q8_0: return 34;
    case keel_gguf_q2_k: return 84;
    case keel_gguf_q4_k: return 144;
    case type_q8_k: return 292;
    case keel_gguf_iq2_xxs: return 66;
    default: return 0;
    }
}

// May be null. The callers read that as the kernel being unavailable and turn the path down or
// fall back to a plainer one.
const gpu::Pipeline* mv_pipeline(const std::string& name) { return keel_gpu_get_mul_mv_pipeline(name.c_str(), 2); }

// "q4_K" or "iq2_xxs" for the pair kernels, "q2_K" too for the sums; empty otherwise.
std::string kernel_type(std::uint32_t type) {
    // The result is spliced into kernel names, as in "kernel_mul_mv_id_" + "q4_K" + "_pair_f32".
    // Callers test the type first, so a name with the empty result is never looked up.
    switch (type) {
    case keel_gguf_q2_k: return "q2_K";
    case keel_gguf_q4_k: return "q4_K";
    case keel_gguf_iq2_xxs: return "iq2_xxs";
    default: return "";
    }
}

// The call's shape and bindings, shared by the paths.
struct Call {
    // Borrowed from the caller and checked for null before a Call is built.
    keel_gpu_tensor out, gate, up, mid, x, selected, weights;
    float clamp;
    // `used` is 1 to 8. Gate and up share gate_type, and both dimensions that serve as row widths,
    // in_dim and mid_dim, are multiples of 256.
    std::uint32_t gate_type, down_type, in_dim, mid_dim, out_dim, n_total, used, tokens, layer;
    u64 gate_expert_bytes, gate_row_bytes, down_expert_bytes, down_row_bytes;
    // Expert bytes times n_total, multiplied with an overflow check at the entry. The up blob has
    // the same size as gate, so gate_span stands for both.
    u64 gate_span, down_span;  // the bound blobs' bytes
    // Empty at construction. The streaming and table paths leave them so, and down_out also stays
    // empty when the sum6 kernel writes straight to `out` and the caller's buffer is too small.
    keel_gpu_window gate_w, up_w, down_w, down_out;  // down_out: per-slot rows, or `out` for one expert
    // One pair is one expert slot of one token, and pair t x used + slot is its row in gate, up
    // and mid. The multiplication is widened first so that it cannot wrap at 32 bits.
    u64 pairs() const { return u64{tokens} * used; }
    bool q4() const { return gate_type == keel_gguf_q4_k && down_type == keel_gguf_q4_k; }
    // Both spans must reach the limit; up needs no test because its span equals gate's.
    bool big() const { return gate_span >= keel_gpu_routed_moe_big_bytes() && down_span >= keel_gpu_routed_moe_big_bytes(); }
};

// What the path decided.
struct Plan {
    Path path = Path::mv;
    // Whether mid holds half floats. Activation, down tile and the flag returned to the caller
    // must all agree on it.
    bool mid_f16 = false;
    // The down kernel adds the six experts itself, so neither per-slot rows nor a separate sum
    // pass is needed.
    bool sum6 = false;
    const gpu::Pipeline* gate_up = nullptr;  // id rows, pair, fused pair, tile or fused tile
    // Set only for the mm paths, whose tiles depend on the map it builds.
    const gpu::Pipeline* map = nullptr;
    const gpu::Pipeline* down = nullptr;  // id rows, sum6 or down tile
    bool queue_residency = false;  // the table path's sets are on the queue
    bool boundary = false;         // the table path ends and reopens the batch around its work
    // True when the gate/up dispatch already leaves the weighted activation in mid. tiny_pair is
    // not among them: it joins gate and up in one dispatch but still needs the activation pass.
    bool fused() const { return path == Path::mm_id_fused || path == Path::tiny_pair_swiglu || path == Path::stream_addr; }
    bool mm() const { return path == Path::mm_id || path == Path::mm_id_fused; }
};

// Carries no length, so the tensor's size has to be checked before this is used.
keel_gpu_window whole(keel_gpu_tensor t) { return {t->buffer, t->offset}; }

// The stage profile (KEEL_METAL_MOE_STAGE_PROFILE for this layer, with a
// batch open): the batch ends and reopens before the first dispatch and
// after every stage, and a stage prints its time since the last boundary
// unless KEEL_METAL_MOE_STAGE_PROFILE_FILTER is not part of its name.
struct Stages {
    const Call& c;
    const Plan& p;
    // Replaced at every profiled boundary. Encoders must therefore call buffer() anew for each
    // dispatch; a reference kept across done() would name a buffer whose batch has ended.
    gpu::CommandBuffer* cb;
    bool on = false;
    double last_ms = 0;
    gpu::CommandBuffer& buffer() const { return *cb; }
    // Opens the batch again and takes its buffer; false when it does not open.
    bool reopen() {
        if (keel_gpu_begin_commands() == 0) return false;
        // The flag is dropped on purpose here: record finishes the buffer with the flag from its
        // own first request.
        int must_commit = 0;
        cb = keel_gpu_command_buffer(&must_commit);
        last_ms = keel_gpu_now_ms();
        return cb != nullptr;
    }
    // With profiling on, closes whatever the caller had already encoded, so that work is not
    // counted in the first stage.
    bool start() { return !on || (keel_gpu_end_commands() != 0 && reopen()); }
    bool done(const char* stage);
};

bool Stages::done(const char* stage) {
    // Without profiling this is a plain success, which lets the encoders chain done() after every
    // dispatch at no cost.
    if (!on) return true;
    if (keel_gpu_end_commands() == 0) return false;
    const double ms = keel_gpu_now_ms() - last_ms;
    const char* filter = base::textOf(base::switches().keel_moe_stage_profile_filter);
    // A substring test, so the filter "gate" prints the stages "gate", "gate_up" and
    // "gate_up_fused". It only limits printing; the batch is still cut after a stage that stays
    // silent.
    if (filter == nullptr || *filter == '\0' || std::strstr(stage, filter) != nullptr) {
        std::fprintf(stderr, "keel: Metal routed MoE stage layer=%u tokens=%u pairs=%u experts=%u gate=%s down=%s path=%s mid=%s %s=%.3f ms\n",
                     c.layer, c.tokens, static_cast<unsigned>(c.pairs()), c.used, tensor_type_name(c.gate_type), tensor_type_name(c.down_type),
                     path_name(p.path), p.mid_f16 ? "f16" : "f32", stage, ms);
    }
    // Reopening comes after the print and restarts the clock, so the time spent printing is not
    // charged to the next stage. It also leaves a batch open for the caller after the last stage.
    return reopen();
}

// Argument record for the row kernels, for gate and up (`down` false) or for the down product.
// Gate and up can share one record because their type, shape and strides are the same.
keel_gpu_args_mul_mv_id id_record(const Call& c, bool down) {
    keel_gpu_args_mul_mv_id a{};
    const auto used = static_cast<std::int32_t>(c.used), tokens = static_cast<std::int32_t>(c.tokens);
    const u64 in = down ? c.mid_dim : c.in_dim, rows = down ? c.out_dim : c.mid_dim;
    a.nei0 = used;
    a.nei1 = tokens;
    // Expert ids are 32-bit and packed per token: six used experts give a stride of 24 bytes.
    a.nbi1 = 4ull * c.used;
    a.ne00 = static_cast<std::int32_t>(in);
    a.ne01 = static_cast<std::int32_t>(rows);
    a.ne02 = static_cast<std::int32_t>(c.n_total);
    a.nb00 = block_bytes(down ? c.down_type : c.gate_type);
    a.nb01 = down ? c.down_row_bytes : c.gate_row_bytes;
    a.nb02 = down ? c.down_expert_bytes : c.gate_expert_bytes;
    a.ne10 = static_cast<std::int32_t>(in);
    // In gate and up all experts of a token read the same x row, hence 1. In the down product each
    // slot reads its own mid row, hence `used`.
    a.ne11 = down ? used : 1;
    a.ne12 = tokens;
    a.ne13 = 1;
    a.nb10 = 4;
    a.nb11 = 4 * in;
    // Stride from one token's input to the next. With mid_dim 1024 and six experts, down rows are
    // 4096 bytes apart and tokens 24576; for gate and up a token is a single x row.
    a.nb12 = 4 * in * static_cast<u64>(down ? c.used : 1);
    a.ne0 = static_cast<std::int32_t>(rows);
    a.ne1 = used;
    a.nb1 = 4 * rows;
    a.nr0 = keel_gpu_routed_rows_per_simdgroup(down ? c.down_type : c.gate_type);
    a.tp_world = 1;
    return a;
}

// Argument record for the tile kernels. The right-hand side is x for gate and up, always f32, and
// mid for the down product, which is f16 when the plan says so.
keel_gpu_args_mul_mm_id tile_record(const Call& c, bool down, bool f16_rhs) {
    keel_gpu_args_mul_mm_id t{};
    const u64 expert_bytes = down ? c.down_expert_bytes : c.gate_expert_bytes;
    t.ne00 = static_cast<std::int32_t>(down ? c.mid_dim : c.in_dim);
    t.ne02 = static_cast<std::int32_t>(c.n_total);
    t.nb01 = down ? c.down_row_bytes : c.gate_row_bytes;
    t.nb02 = expert_bytes;
    t.nb03 = expert_bytes * c.n_total;
    t.ne11 = down ? static_cast<std::int32_t>(c.used) : 1;
    // The element size carries through the strides below: with f16, mid_dim 1024 and six experts,
    // nb11 is 2048 and nb12 is 12288, half of their f32 values.
    t.nb10 = f16_rhs ? 2 : 4;
    t.nb11 = t.nb10 * (down ? c.mid_dim : c.in_dim);
    t.nb12 = down ? t.nb11 * c.used : t.nb11;
    t.nb13 = t.nb12 * c.tokens;
    t.ne20 = static_cast<std::int32_t>(c.used);
    t.ne21 = static_cast<std::int32_t>(c.tokens);
    t.ne0 = static_cast<std::int32_t>(down ? c.out_dim : c.mid_dim);
    t.ne1 = static_cast<std::int32_t>(c.used);
    t.r2 = t.r3 = 1;
    t.tp_world = 1;
    return t;
}

keel_gpu_moe_swiglu_weight_args activation_record(const Call& c, bool f16) {
    // Only the third stride follows f16, since mid is the one buffer that may hold half floats;
    // gate and up rows stay f32. The 4 after it steps through the routing weights, one float per
    // pair.
    return {c.mid_dim, static_cast<std::uint32_t>(c.pairs()), 4ull * c.mid_dim, 4ull * c.mid_dim, (f16 ? 2ull : 4ull) * c.mid_dim, 4, 0, c.clamp};
}

// Whether the streaming cache takes this batch (its token window, types and switches).
bool stream_addr_taken(const Call& c) {
    const base::Switches& s = base::switches();
    // The limit of 384 experts matches the entries array in stream_addr_batch, which takes one
    // slot per distinct expert. Both kernels are probed here, so plan_paths can fetch them again
    // without a null check.
    return keel_gpu_stream_prefill_batch_selected_addr_enabled(c.tokens, c.n_total, c.used, c.gate_type, c.down_type) != 0 && c.tokens > 1 &&
           c.n_total <= 384 && keel_gpu_modes().quality_mode == 0 && !s.keel_moe_write_clamped_act &&
           !s.keel_disable_routed_pair_swiglu_fusion && mv_pipeline("kernel_mul_mv_addr_iq2_xxs_pair_swiglu_f32") != nullptr &&
           mv_pipeline("kernel_mul_mv_addr_q2_K_sum6_f32") != nullptr;
}

// Whether one of the Q4_K paths for the Pro model's big experts is on:
// grouped experts, selected-expert views, and with 384 experts the
// 6-, 8- and 24-window tables, exact tensor ids, the expert table and the
// expert address table.
bool q4_pro_path_on(const Call& c) {
    // Answers only whether the one-token function is worth calling; which of these variants runs
    // is not passed on. A "no" switch beats the switch that turns the same variant on.
    const base::Switches& s = base::switches();
    // A variant counts only when both its gate/up and its down kernel exist, since one without the
    // other could not finish the token.
    const auto built = [](const char* a, const char* b) { return mv_pipeline(a) != nullptr && mv_pipeline(b) != nullptr; };
    if (s.keel_q4_grouped_experts && !s.keel_no_q4_grouped_experts &&
        built("kernel_mul_mv_group_q4_K_pair_swiglu_f32", "kernel_mul_mv_group_q4_K_sum6_f32")) {
        return true;
    }
    if (keel_gpu_q4_selected_paths_allowed() != 0 && !s.keel_no_q4_selected_expert_views) return true;
    // From here on the variants apply only to layers of exactly 384 experts.
    if (c.n_total != 384) return false;
    if ((s.keel_q4_group6 && !s.keel_no_q4_group6 && built("kernel_mul_mv_group6_q4_K_pair_swiglu_f32", "kernel_mul_mv_group6_q4_K_sum6_f32")) ||
        (s.keel_q4_group8 && !s.keel_no_q4_group8 && built("kernel_mul_mv_group8_q4_K_pair_swiglu_f32", "kernel_mul_mv_group8_q4_K_sum6_f32")) ||
        (s.keel_q4_group24 && !s.keel_no_q4_group24 && built("kernel_mul_mv_group24_q4_K_id_f32", "kernel_mul_mv_group24_q4_K_sum6_f32"))) {
        return true;
    }
    const u64 max_view = keel_gpu_max_buffer_length();
    // This variant needs each blob to fit in a single buffer, so both spans are held against the
    // device's longest buffer.
    if (s.keel_q4_exact_tensor_id && !s.keel_no_q4_exact_tensor_id && c.gate_span <= max_view && c.down_span <= max_view) return true;
    // Without its switch the table is used only for six experts, big spans and a device that
    // reports it available. The explicit switch skips those three tests but not the kernel check.
    const bool table_auto = c.used == 6 && c.big() && keel_gpu_pro_q4_expert_table_auto_available() != 0;
    if ((s.keel_q4_expert_table || table_auto) && !s.keel_no_q4_expert_table &&
        built("kernel_mul_mv_table_q4_K_pair_swiglu_f32", "kernel_mul_mv_table_q4_K_sum6_f32")) {
        return true;
    }
    return s.keel_q4_expert_address_table && !s.keel_no_q4_expert_address_table &&
           built("kernel_mul_mv_addr_q4_K_pair_swiglu_f32", "kernel_mul_mv_addr_q4_K_sum6_f32");
}

// One Q4_K token of the Pro model's big (or streamed) experts goes to the one-token MoE.
bool hands_off(const Call& c) {
    const base::Switches& s = base::switches();
    // SSD streaming stands in for the size test, so streamed experts are handed over even when
    // their blobs are small.
    return c.used == 6 && c.q4() && c.n_total >= 128 && c.tokens == 1 && (keel_gpu_modes().ssd_streaming != 0 || c.big()) &&
           keel_gpu_modes().quality_mode == 0 && !s.keel_moe_write_clamped_act && !s.keel_disable_routed_pair_swiglu_fusion && q4_pro_path_on(c);
}

// The Q4 expert-table batch: 384 big Q4_K experts, six used, the table
// asked for and a way to keep its experts resident.
bool q4_table_taken(const Call& c, Plan* p) {
    const base::Switches& s = base::switches();
    if (c.n_total != 384 || c.used != 6 || !c.q4() || c.tokens <= 1 || !c.big() || keel_gpu_modes().quality_mode != 0 ||
        s.keel_moe_write_clamped_act || s.keel_disable_routed_pair_swiglu_fusion || s.keel_no_q4_batch_expert_table || s.keel_no_q4_expert_table) {
        return false;
    }
    // Writes into the plan before the decision is final. A refusal below leaves these two pointers
    // set, which is why plan_paths clears them before it goes on.
    p->gate_up = mv_pipeline("kernel_mul_mv_table_q4_K_pair_swiglu_f32");
    p->down = mv_pipeline("kernel_mul_mv_table_q4_K_sum6_f32");
    if (p->gate_up == nullptr || p->down == nullptr || keel_gpu_q4_table_encoder(KEEL_Q4_TABLE_GATE) == nullptr) return false;
    const bool table_auto = keel_gpu_pro_q4_expert_table_auto_available() != 0;
    const bool asked = s.keel_q4_batch_expert_table || s.keel_q4_expert_table;
    if (!asked && !table_auto) return false;
    // The argument is 1 only when the table was chosen automatically and no switch asked for it.
    p->queue_residency = keel_gpu_q4_table_queue_residency_enabled(table_auto && !asked ? 1 : 0) != 0;
    // The kernels reach the experts through argument tables, and Metal does not make such
    // indirectly used buffers resident by itself. With none of these four ways on, the path is
    // refused. A refusal here also means queue_residency is false.
    return s.keel_q4_table_use_resources || s.keel_q4_table_residency_set || p->queue_residency || s.keel_q4_table_model_residency_set;
}

// Path selection; false when a pipeline the path needs is missing.
bool plan_paths(const Call& c, Plan* p) {
    const base::Switches& s = base::switches();
    const bool quality = keel_gpu_modes().quality_mode != 0;
    // Null when there is no map kernel for this number of used experts; even long batches then use
    // the row kernels.
    const char* map_name = keel_gpu_mul_mm_id_map0_name(c.used);
    // The order of the tests is the priority: streaming, expert table, tiles for 32 tokens or
    // more, then rows.
    if (stream_addr_taken(c)) {
        p->path = Path::stream_addr;
        p->gate_up = mv_pipeline("kernel_mul_mv_addr_iq2_xxs_pair_swiglu_f32");
        p->down = mv_pipeline("kernel_mul_mv_addr_q2_K_sum6_f32");
        return true;
    }
    if (q4_table_taken(c, p)) {
        p->path = Path::q4_table;
        // A boundary makes sense only when the caller has a batch open and the residency set
        // belongs to the command buffer instead of the queue.
        p->boundary = keel_gpu_commands_active() != 0 && s.keel_q4_table_residency_set && !p->queue_residency && !s.keel_no_q4_table_boundary;
        return true;
    }
    // Removes what a refused q4_table_taken may have left, so the final null checks see only
    // pipelines chosen below.
    p->gate_up = p->down = nullptr;
    if (c.tokens >= 32 && map_name != nullptr) {
        // Quality mode keeps mid in f32. That in turn rules out the fused tile, whose kernels
        // write f16 only.
        p->mid_f16 = !quality;
        // Q4_K gate with Q4_K down fuses unless switched off; IQ2_XXS gate with Q2_K down fuses
        // only when its switch is on.
        const bool pair_types = (c.gate_type == keel_gguf_q4_k && c.down_type == keel_gguf_q4_k) ||
                                (c.gate_type == keel_gguf_iq2_xxs && c.down_type == keel_gguf_q2_k && s.keel_moe_mm_id_pair_swiglu);
        // A graph dump reads the separate gate and up rows, which the fused tile never writes.
        const bool fused = c.used == 6 && p->mid_f16 && pair_types && !s.keel_no_moe_mm_id_pair_swiglu && !s.keel_moe_write_clamped_act &&
                           !s.keel_gpu_graph_dump_prefix.has_value();
        p->path = fused ? Path::mm_id_fused : Path::mm_id;
        p->map = keel_gpu_get_pipeline(map_name);
        p->gate_up = fused ? keel_gpu_get_mul_mm_id_pipeline(c.gate_type == keel_gguf_q4_k ? "kernel_mul_mm_id_q4_K_pair_swiglu_f16"
                                                                                             : "kernel_mul_mm_id_iq2_xxs_pair_swiglu_f16")
                           : keel_gpu_routed_mm_pipeline(c.gate_type);
        // Must match the format the activation leaves in mid, or the down product would misread
        // the rows.
        p->down = p->mid_f16 ? keel_gpu_routed_mm_f16_rhs_pipeline(c.down_type) : keel_gpu_routed_mm_pipeline(c.down_type);
        // There is no fallback to rows here: a missing pipeline fails the call. The plain gate
        // tile is required even when the fused one was picked.
        return p->map != nullptr && p->gate_up != nullptr && p->down != nullptr && keel_gpu_routed_mm_pipeline(c.gate_type) != nullptr;
    }
    const std::string gate_kernel = kernel_type(c.gate_type);
    const bool pair_type = c.gate_type == keel_gguf_q4_k || c.gate_type == keel_gguf_iq2_xxs;
    p->path = Path::mv;
    p->gate_up = keel_gpu_routed_mv_pipeline(c.gate_type);
    // Up to five tokens, gate and up can share one dispatch. The pair kernel is looked up first,
    // and the fused one is considered only if the pair exists.
    if (c.tokens <= 5 && !quality && pair_type) {
        const gpu::Pipeline* pair = mv_pipeline("kernel_mul_mv_id_" + gate_kernel + "_pair_f32");
        if (pair != nullptr) {
            // With fusion off or its kernel missing, the pair kernel stays and a separate
            // activation pass follows.
            const bool fuse = !s.keel_no_tiny_pair_swiglu_fusion && !s.keel_moe_write_clamped_act;
            const gpu::Pipeline* fused = fuse ? mv_pipeline("kernel_mul_mv_id_" + gate_kernel + "_pair_swiglu_f32") : nullptr;
            p->path = fused != nullptr ? Path::tiny_pair_swiglu : Path::tiny_pair;
            p->gate_up = fused != nullptr ? fused : pair;
        }
    }
    p->down = keel_gpu_routed_mv_pipeline(c.down_type);
    const std::string down_kernel = kernel_type(c.down_type);
    // The limit is one token lower than for the pair kernels. Four tokens can use both; five
    // tokens can use the pair but take plain down rows and a separate sum. The gate type plays no
    // part here.
    if (c.used == 6 && c.tokens < 5 && !quality && (c.down_type == keel_gguf_q2_k || c.down_type == keel_gguf_q4_k)) {
        if (const gpu::Pipeline* sum6 = mv_pipeline("kernel_mul_mv_id_" + down_kernel + "_sum6_f32"); sum6 != nullptr) {
            p->sum6 = true;
            p->down = sum6;
        }
    }
    return p->gate_up != nullptr && p->down != nullptr;
}

// Tile version of gate and up. Returns false as soon as an encode or a profile boundary fails.
bool gate_up_mm(Stages& st, const Call& c, const Plan& p) {
    const keel_gpu_args_mul_mm_id tile = tile_record(c, false, false);
    const keel_gpu_args_mul_mm_id_map0 map{static_cast<std::int32_t>(c.n_total), static_cast<std::int32_t>(c.in_dim), 1, 0,
                                           4ull * c.in_dim, 4ull * c.in_dim, static_cast<std::int32_t>(c.tokens),
                                           static_cast<std::int32_t>(c.used), 4ull * c.used};
    // The map goes first because the tiles are not given the selected ids; they find their token
    // and expert pairs through it. The down tile relies on the same map later.
    if (!keel_gpu_encode_mul_mm_id_map(st.buffer(), p.map, map, tile, whole(c.selected)) || !st.done("map")) return false;
    if (p.path == Path::mm_id_fused) {
        // Despite its name this encoder serves both fused types: p.gate_up decides between the
        // Q4_K and the IQ2_XXS kernel.
        return keel_gpu_encode_mul_mm_id_iq2_pair_swiglu_f16(st.buffer(), p.gate_up, tile, activation_record(c, true), c.gate_w, c.up_w,
                                                             whole(c.x), whole(c.mid), whole(c.weights)) &&
               st.done("gate_up_fused");
    }
    // One pipeline and one record run twice, with only the blob window and the destination
    // changing.
    return keel_gpu_encode_mul_mm_id_mapped_tile(st.buffer(), p.gate_up, tile, c.gate_w, whole(c.x), whole(c.gate)) && st.done("gate") &&
           keel_gpu_encode_mul_mm_id_mapped_tile(st.buffer(), p.gate_up, tile, c.up_w, whole(c.x), whole(c.up)) && st.done("up");
}

bool gate_up_mv(Stages& st, const Call& c, const Plan& p) {
    const keel_gpu_args_mul_mv_id a = id_record(c, false);
    const keel_gpu_window x = whole(c.x), g = whole(c.gate), u = whole(c.up), ids = whole(c.selected);
    switch (p.path) {
    // Gate and up are bound as well as mid, but encode_paths goes straight from here to the down
    // product.
    case Path::tiny_pair_swiglu:
        return keel_gpu_encode_mul_mv_id_pair_swiglu(st.buffer(), p.gate_up, a, activation_record(c, false), c.gate_w, c.up_w, x, g, u,
                                                     whole(c.mid), ids, whole(c.weights)) &&
               st.done("gate_up_fused");
    case Path::tiny_pair: return keel_gpu_encode_mul_mv_id_pair(st.buffer(), p.gate_up, a, c.gate_w, c.up_w, x, g, u, ids) && st.done("gate_up");
    // Path::mv ends here: two dispatches with the same record, first the gate blob, then the up
    // blob.
    default:
        return keel_gpu_encode_mul_mv_id(st.buffer(), p.gate_up, a, c.gate_w, x, g, ids) && st.done("gate") &&
               keel_gpu_encode_mul_mv_id(st.buffer(), p.gate_up, a, c.up_w, x, u, ids) && st.done("up");
    }
}

// The reference activation in quality mode: clamps, SiLU and products as
// separate elementwise passes, then the routing weight along each row.
bool activation_steps(gpu::CommandBuffer& cb, const Call& c) {
    // Rows are packed without gaps, so the unclamped SwiGLU can treat all pairs as one flat run of
    // this many values.
    const u64 values = c.pairs() * c.mid_dim;
    const auto rows = static_cast<std::uint32_t>(c.pairs());
    const keel_gpu_tensor g = c.gate, u = c.up, m = c.mid;
    // Gate is limited only from above, up on both sides. With clamp 10, a gate of 12 becomes 10
    // and one of -12 stays, while an up of -15 becomes -10. SiLU(10) is about 9.9995, so mid gets
    // about -99.995 before the routing weight.
    if (c.clamp > no_clamp) {
        const gpu::Pipeline* clamp = keel_gpu_static_pipeline("kernel_unary_f32_f32", "clamp");
        const gpu::Pipeline* silu = keel_gpu_static_pipeline("kernel_unary_f32_f32_4", "silu");
        const gpu::Pipeline* mul = keel_gpu_static_pipeline("kernel_bin_fuse_f32_f32_f32", "mul");
        if (clamp == nullptr || silu == nullptr || mul == nullptr) return false;
        const auto ne = static_cast<std::int32_t>(c.mid_dim), nr = static_cast<std::int32_t>(rows);
        const u64 row = 4ull * c.mid_dim, all = row * rows;
        // Both sources and the destination have the same shape and strides, so this is a plain
        // element-by-element product.
        const keel_gpu_bin_args same{ne, nr, 1, 1, 4, row, all, all, ne, nr, 1, 1, 4, row, all, all, ne, nr, 1, 1, 4, row, all, all, 0, {}};
        // The order matters: gate is clamped in place before SiLU reads it into mid, and up is
        // clamped in place before it multiplies mid. The unclamped gate and up rows are gone
        // afterwards.
        if (!keel_gpu_encode_unary_f32_rows(&cb, clamp, g->buffer, g->offset, g->buffer, g->offset, c.mid_dim, rows, -3.4028235e38f, c.clamp,
                                            false) ||
            !keel_gpu_encode_unary_f32_rows(&cb, silu, g->buffer, g->offset, m->buffer, m->offset, c.mid_dim, rows, 0, 0, true) ||
            !keel_gpu_encode_unary_f32_rows(&cb, clamp, u->buffer, u->offset, u->buffer, u->offset, c.mid_dim, rows, -c.clamp, c.clamp, false) ||
            !keel_gpu_encode_bin_f32_rows(&cb, mul, same, m->buffer, m->offset, u->buffer, u->offset, m->buffer, m->offset)) {
            return false;
        }
    } else if (!keel_gpu_encode_swiglu_flat(&cb, g->buffer, g->offset, u->buffer, u->offset, m->buffer, m->offset,
                                            static_cast<std::uint32_t>(values))) {
        return false;
    }
    const gpu::Pipeline* scale = keel_gpu_static_pipeline("kernel_bin_fuse_f32_f32_f32", "mul-scalar");
    if (scale == nullptr) return false;
    const auto ne = static_cast<std::int32_t>(c.mid_dim), nr = static_cast<std::int32_t>(rows);
    const u64 row = 4ull * c.mid_dim, all = row * rows;
    // The second source is one value wide, so each weight is spread over a whole mid row. With six
    // experts, row 7 is token 1, slot 1, and is scaled by weight 7.
    const keel_gpu_bin_args by_row{ne, nr, 1, 1, 4, row, all, all, 1, nr, 1, 1, 4, 4, 4ull * rows, 4ull * rows,
                                   ne, nr, 1, 1, 4, row, all, all, 0, {}};
    return keel_gpu_encode_bin_f32_rows(&cb, scale, by_row, m->buffer, m->offset, c.weights->buffer, c.weights->offset, m->buffer, m->offset);
}

bool activation(gpu::CommandBuffer& cb, const Call& c, const Plan& p) {
    // The stepwise version writes f32, which fits because the plan never sets mid_f16 in quality
    // mode.
    if (keel_gpu_modes().quality_mode != 0) return activation_steps(cb, c);
    return keel_gpu_encode_moe_swiglu_weight(cb, whole(c.gate), whole(c.up), whole(c.mid), whole(c.weights), c.clamp, c.mid_dim,
                                             static_cast<std::uint32_t>(c.pairs()), p.mid_f16);
}

bool down_rows(gpu::CommandBuffer& cb, const Call& c, const Plan& p) {
    // The tile takes no ids: it reuses the map encoded before the gate tile in gate_up_mm.
    if (p.mm()) {
        const keel_gpu_args_mul_mm_id tile = tile_record(c, true, p.mid_f16);
        return keel_gpu_encode_mul_mm_id_mapped_tile(cb, p.down, tile, c.down_w, whole(c.mid), c.down_out);
    }
    const keel_gpu_args_mul_mv_id a = id_record(c, true);
    // `out` is bound in both output places, so down_out is not used and may be empty.
    if (p.sum6) {
        return keel_gpu_encode_mul_mv_id_sum6(cb, p.down, a, c.down_w, whole(c.mid), whole(c.out), whole(c.selected), whole(c.out));
    }
    return keel_gpu_encode_mul_mv_id(cb, p.down, a, c.down_w, whole(c.mid), c.down_out, whole(c.selected));
}

// Runs the stages in data order, each reading what the one before wrote. The first refusal stops
// the chain, and record then reports it.
bool encode_paths(Stages& st, const Call& c, const Plan& p) {
    if (!st.start() || !(p.mm() ? gate_up_mm(st, c, p) : gate_up_mv(st, c, p))) return false;
    if (!p.fused() && !(activation(st.buffer(), c, p) && st.done("activation_weight"))) return false;
    if (!down_rows(st.buffer(), c, p) || !st.done("down")) return false;
    // One expert needs no sum because its down rows were written directly to `out`, and sum6 has
    // already added its six. Otherwise `used` rows per token are added into one.
    if (c.used >= 2 && !p.sum6) {
        return keel_gpu_encode_moe_sum_experts(st.buffer(), c.down_out, whole(c.out), c.out_dim, c.used, c.tokens) && st.done("sum");
    }
    return true;
}

// Returns 0 so that callers can print and fail in a single return.
int failed_before_submit(const Call& c, Path path) {
    std::fprintf(stderr, "keel: Metal routed batch MoE failed before submit layer=%u tokens=%u gate=%s down=%s path=%s\n", c.layer, c.tokens,
                 tensor_type_name(c.gate_type), tensor_type_name(c.down_type), path_name(path));
    return 0;
}

// Records `encode` on the current command buffer (which a profiled
// encode may swap for the reopened batch's) under the operation's label;
// the failure line when it refused.
template <class Encode>
int record(const Call& c, Path path, Encode&& encode) {
    int must_commit = 0;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    if (cb == nullptr) return failed_before_submit(c, path);
    // Passed by address because profiling may replace the buffer, and may leave null if the batch
    // did not reopen.
    const bool encoded = encode(&cb);
    // Runs even when encoding refused, so a buffer this call owns is still finished. The refusal
    // is reported after it and decides the result.
    const int finished = cb != nullptr ? keel_gpu_finish_command_buffer(cb, must_commit, "routed batch MoE") : 0;
    if (!encoded) return failed_before_submit(c, path);
    return finished;
}

// The table batch: argument tables of the three blobs and the layer's
// residency set over them, the fused gate/up and the summed down rows.
int q4_table_batch(const Call& c, const Plan& p, const void* model_map, u64 model_size, u64 gate_offset, u64 up_offset, u64 down_offset) {
    const base::Switches& s = base::switches();
    // The up table below uses the gate's expert size too, since both blobs share one layout.
    KeelMetalQ4ExpertTable* gate = keel_gpu_q4_expert_table(model_map, model_size, gate_offset, c.gate_expert_bytes, c.n_total,
                                                            keel_gpu_q4_table_encoder(KEEL_Q4_TABLE_GATE));
    KeelMetalQ4ExpertTable* up = keel_gpu_q4_expert_table(model_map, model_size, up_offset, c.gate_expert_bytes, c.n_total,
                                                          keel_gpu_q4_table_encoder(KEEL_Q4_TABLE_UP));
    KeelMetalQ4ExpertTable* down = keel_gpu_q4_expert_table(model_map, model_size, down_offset, c.down_expert_bytes, c.n_total,
                                                            keel_gpu_q4_table_encoder(KEEL_Q4_TABLE_DOWN));
    if (gate == nullptr || up == nullptr || down == nullptr) return failed_before_submit(c, p.path);
    keel_gpu_residency_set* layer_set = keel_gpu_q4_expert_layer_residency_set(gate, up, down, 0);
    // A missing layer set is an error only if the queue or its switch depends on it and the
    // model-wide set is not on to replace it.
    if ((p.queue_residency || s.keel_q4_table_residency_set) && layer_set == nullptr && !s.keel_q4_table_model_residency_set) {
        std::fputs("keel: Metal Q4 batch expert table residency set is not available\n", stderr);
        return 0;
    }
    // Done after the tables and the set exist, so a failure to build them leaves the caller's
    // batch as it was.
    if (p.boundary && (keel_gpu_end_commands() == 0 || keel_gpu_begin_commands() == 0)) return failed_before_submit(c, p.path);
    const keel_gpu_args_mul_mv_id gate_args = id_record(c, false), down_args = id_record(c, true);
    // Tells both encoders that the queue already keeps the experts resident.
    const int skip = p.queue_residency ? 1 : 0;
    const int done = record(c, p.path, [&](gpu::CommandBuffer** cbp) {
        gpu::CommandBuffer& cb = **cbp;
        if (!keel_gpu_use_model_residency_set(cb)) return false;
        if (!p.queue_residency && layer_set != nullptr) {
            // Gives the command buffer shared ownership of the experts' buffers, which its
            // commands reach only through the tables.
            for (const std::shared_ptr<gpu::Buffer>& b : layer_set->allocations) cb.retain(b);
        }
        return keel_gpu_encode_mul_mv_table_q4_pair_swiglu(cb, p.gate_up, gate_args, activation_record(c, false), gate, up, whole(c.x),
                                                           whole(c.gate), whole(c.up), whole(c.mid), whole(c.selected), whole(c.weights),
                                                           skip) &&
               keel_gpu_encode_mul_mv_table_q4_sum6(cb, p.down, down_args, down, whole(c.mid), whole(c.out), whole(c.selected), skip);
    });
    // Closes the table work into a batch of its own and leaves a fresh one open for the caller. If
    // that fails the call fails, although its work was already encoded.
    if (done != 0 && p.boundary && (keel_gpu_end_commands() == 0 || keel_gpu_begin_commands() == 0)) return 0;
    return done;
}

// Drops the layer's cached experts after a failed streaming batch.
int stream_failed(const Call& c) {
    // The layer's entries may be only partly prepared at this point, so they are dropped instead
    // of being reused by a later call. The 0 is for returning directly.
    keel_gpu_stream_expert_cache_clear_layer(c.layer);
    return 0;
}

// The streaming batch: the open batch ends so the ids can be read, every
// selected expert is made resident, the batch opens again for the fused
// gate/up and the summed down rows through the cache's address tables,
// and ends again after them so the entries may be released.
int stream_addr_batch(const Call& c, const Plan& p, const void* model_map, u64 model_size, u64 gate_offset, u64 up_offset,
                      u64 down_offset) {
    // Remembered before the batch ends, because afterwards the query could no longer tell whether
    // the caller had one open.
    const bool shared = keel_gpu_commands_active() != 0;
    if (shared && keel_gpu_end_commands() == 0) return stream_failed(c);
    const keel_gpu_stream_expert_layer layer{model_map, model_size, c.layer, c.n_total, gate_offset,
                                             up_offset, down_offset, c.gate_expert_bytes, c.down_expert_bytes};
    // One slot per distinct expert, not per pair: 100 tokens with six experts make 600 ids but at
    // most 384 different experts, the limit stream_addr_taken enforces.
    keel_gpu_stream_expert_entry* entries[384] = {};
    keel_gpu_stream_batch_result prepared{};
    if (keel_gpu_stream_expert_cache_prepare_selected_batch(layer, c.selected, c.tokens, c.used, entries, &prepared) == 0) return stream_failed(c);
    if (prepared.unique_count == 0) {
        std::fprintf(stderr, "keel: Metal streaming prefill batch selected addr layer=%u produced no resident experts\n", c.layer);
        return stream_failed(c);
    }
    // Every entry is checked before anything is encoded, since the kernels follow addresses to
    // these buffers and a missing one would only show up on the GPU.
    for (std::uint32_t i = 0; i < prepared.unique_count; ++i) {
        const keel_gpu_stream_expert_entry* e = entries[i];
        if (e == nullptr || e->valid == 0 || e->gate == nullptr || e->up == nullptr || e->down == nullptr) {
            std::fprintf(stderr, "keel: Metal streaming prefill batch selected addr layer=%u lost resident expert resource %u/%u during preparation\n",
                         c.layer, i, prepared.unique_count);
            return stream_failed(c);
        }
    }
    // Only a caller that had a batch open gets one again; otherwise record works on a buffer of
    // its own.
    if (shared && keel_gpu_begin_commands() == 0) {
        std::fprintf(stderr, "keel: Metal streaming prefill batch selected addr layer=%u failed to reopen command batch after preparation\n",
                     c.layer);
        return stream_failed(c);
    }
    const keel_gpu_args_mul_mv_id gate_args = id_record(c, false), down_args = id_record(c, true);
    const keel_gpu_window gate_table{prepared.tables.gate, 0}, up_table{prepared.tables.up, 0}, down_table{prepared.tables.down, 0};
    // Both encoders also receive the entries, because the address tables alone do not tell Metal
    // which buffers the kernels will touch.
    const int done = record(c, p.path, [&](gpu::CommandBuffer** cbp) {
        gpu::CommandBuffer& cb = **cbp;
        if (!keel_gpu_encode_mul_mv_addr_iq2_pair_swiglu(cb, p.gate_up, gate_args, activation_record(c, false), gate_table, up_table, whole(c.x),
                                                         whole(c.gate), whole(c.up), whole(c.mid), whole(c.selected), whole(c.weights),
                                                         entries, prepared.unique_count)) {
            std::fprintf(stderr, "keel: Metal streaming prefill batch selected addr layer=%u failed to encode gate/up path tokens=%u unique=%u\n",
                         c.layer, c.tokens, prepared.unique_count);
            return false;
        }
        if (!keel_gpu_encode_mul_mv_addr_q2_sum6(cb, p.down, down_args, down_table, whole(c.mid), whole(c.out), whole(c.selected), entries,
                                                 prepared.unique_count)) {
            std::fprintf(stderr, "keel: Metal streaming prefill batch selected addr layer=%u failed to encode down path tokens=%u unique=%u\n",
                         c.layer, c.tokens, prepared.unique_count);
            return false;
        }
        return true;
    });
    // The reason has already been printed by the encoder or by record, so only the cache is
    // cleaned up here.
    if (done == 0) return stream_failed(c);
    if (shared && (keel_gpu_end_commands() == 0 || keel_gpu_begin_commands() == 0)) {
        std::fprintf(stderr, "keel: Metal streaming prefill batch selected addr layer=%u failed to reopen command batch after execution\n", c.layer);
        return stream_failed(c);
    }
    return 1;
}

}  // namespace

// Returns 1 on success and 0 on failure. Results land in `out`, one row of out_dim floats per
// token; gate, up and mid are work space whose contents depend on the path. `down` is the one
// tensor not tested for null here, and scratch replaces it when it does not hold the per-slot
// rows.
int keel_gpu_routed_moe_batch_tensor(keel_gpu_tensor out, keel_gpu_tensor gate, keel_gpu_tensor up, keel_gpu_tensor mid,
                                     keel_gpu_tensor down, const void* model_map, std::uint64_t model_size, std::uint64_t gate_offset,
                                     float clamp_value, std::uint64_t up_offset, std::uint64_t down_offset, std::uint32_t gate_type,
                                     std::uint32_t down_type, std::uint64_t gate_expert_bytes, std::uint64_t gate_row_bytes,
                                     std::uint64_t down_expert_bytes, std::uint64_t down_row_bytes, std::uint32_t in_dim,
                                     std::uint32_t mid_dim, std::uint32_t out_dim, keel_gpu_tensor selected, keel_gpu_tensor weights,
                                     std::uint32_t n_total_expert, std::uint32_t n_expert_used, keel_gpu_tensor x, std::uint32_t layer,
                                     std::uint32_t n_tokens, std::uint8_t* mid_f16) {
    // Cleared first so that every early return, and every path that keeps mid in f32, reports 0.
    if (mid_f16 != nullptr) *mid_f16 = 0;
    if (!keel_gpu_encode_ready()) return 0;
    if (n_expert_used < 1 || n_expert_used > 8 || n_total_expert == 0 || n_tokens == 0 || model_map == nullptr) return 0;
    for (keel_gpu_tensor t : {out, gate, up, mid, selected, weights, x}) {
        if (t == nullptr) return 0;
    }
    // in_dim and mid_dim are widths of quantized rows and must fill whole 256-value blocks: 4096
    // passes, 4000 leaves 160 over and is refused. out_dim only counts rows, so it merely has to
    // be nonzero.
    if (gate_expert_bytes == 0 || gate_row_bytes == 0 || down_expert_bytes == 0 || down_row_bytes == 0 || in_dim % 256 != 0 || mid_dim % 256 != 0 ||
        in_dim == 0 || mid_dim == 0 || out_dim == 0) {
        return 0;
    }
    u64 gate_span = 0, down_span = 0;
    // Later sizes such as nb03 repeat these products without a check and rely on this one.
    if (!keel_gpu_checked_product({gate_expert_bytes, n_total_expert}, &gate_span) ||
        !keel_gpu_checked_product({down_expert_bytes, n_total_expert}, &down_span)) {
        std::fputs("keel: Metal routed batch MoE tensor byte size overflow\n", stderr);
        return 0;
    }
    const u64 pairs = u64{n_tokens} * n_expert_used;
    // Filled by position, so the list must follow the field order of Call exactly. The four empty
    // braces are the windows, set further down once the path is known.
    Call c{out,      gate,     up,       mid,      x,         selected,       weights,       clamp_value,    gate_type,
           down_type, in_dim,  mid_dim,  out_dim,  n_total_expert, n_expert_used, n_tokens, layer, gate_expert_bytes,
           gate_row_bytes, down_expert_bytes, down_row_bytes, gate_span, down_span, {}, {}, {}, {}};
    // Comes before the size and type checks, which cover only this function's own paths. The
    // literal 6 is what hands_off has just required of the used count.
    if (hands_off(c)) {
        return keel_gpu_routed_moe_one_tensor(out, gate, up, mid, down, model_map, model_size, gate_offset, clamp_value, up_offset, down_offset,
                                              gate_type, down_type, gate_expert_bytes, gate_row_bytes, down_expert_bytes, down_row_bytes,
                                              in_dim, mid_dim, out_dim, selected, weights, n_total_expert, 6, x, nullptr, layer, false);
    }
    // Mid is sized for f32 even if the plan later writes f16. With 32 tokens, six experts and
    // mid_dim 1024 there are 192 pairs, so gate, up and mid need 786432 bytes each.
    if (!keel_gpu_tensors_hold({{x, {in_dim, 4, n_tokens}},
                                {gate, {mid_dim, 4, pairs}},
                                {up, {mid_dim, 4, pairs}},
                                {mid, {mid_dim, 4, pairs}},
                                {out, {out_dim, 4, n_tokens}},
                                {selected, {pairs, 4}},
                                {weights, {pairs, 4}}})) {
        return keel_gpu_undersized("routed batch MoE", "activation buffers");
    }
    if (!type_taken(gate_type) || !type_taken(down_type)) {
        std::fprintf(stderr, "keel: unsupported Metal routed batch MoE quant types gate=%u down=%u\n", gate_type, down_type);
        return 0;
    }
    // The plain row kernels must exist for both types, even when a tile or fused path would be
    // chosen.
    if (keel_gpu_routed_mv_pipeline(gate_type) == nullptr || keel_gpu_routed_mv_pipeline(down_type) == nullptr) {
        return failed_before_submit(c, Path::mv);
    }
    Plan p;
    if (!plan_paths(c, &p)) return failed_before_submit(c, p.path);
    // These two paths leave before the windows are made, because they reach experts through tables
    // and need no binding of whole blobs.
    if (p.path == Path::stream_addr) return stream_addr_batch(c, p, model_map, model_size, gate_offset, up_offset, down_offset);
    if (p.path == Path::q4_table) return q4_table_batch(c, p, model_map, model_size, gate_offset, up_offset, down_offset);
    // Each blob is bound whole, all experts included, so that the kernels can index it by expert
    // id. The up range takes the gate's span.
    if (!keel_gpu_model_window(model_map, model_size, gate_offset, gate_span, "routed batch MoE gate range", &c.gate_w) ||
        !keel_gpu_model_window(model_map, model_size, up_offset, gate_span, "routed batch MoE up range", &c.up_w) ||
        !keel_gpu_model_window(model_map, model_size, down_offset, down_span, "routed batch MoE down range", &c.down_w)) {
        return failed_before_submit(c, p.path);
    }
    if (base::switches().keel_glm_tp_debug && layer == 3) {
        std::fprintf(stderr,
                     "keel: batch mv binds l=%u rank=%d base=%d gate=%llu+%llu up=%llu down=%llu inner=%llu/%llu/%llu ne02=%d nei0=%d nr0=%d\n",
                     layer, 0, 0, static_cast<unsigned long long>(gate_offset), static_cast<unsigned long long>(gate_span),
                     static_cast<unsigned long long>(up_offset), static_cast<unsigned long long>(down_offset),
                     static_cast<unsigned long long>(c.gate_w.offset), static_cast<unsigned long long>(c.up_w.offset),
                     static_cast<unsigned long long>(c.down_w.offset), static_cast<int>(n_total_expert), static_cast<int>(n_expert_used),
                     keel_gpu_routed_rows_per_simdgroup(gate_type));
    }
    // The per-slot rows go to `out` for a single expert, else to the caller's buffer if it is
    // large enough, else to scratch. For 32 tokens, six experts and out_dim 4096 that is 3145728
    // bytes. With sum6 no scratch is asked for.
    if (n_expert_used == 1) {
        c.down_out = whole(out);
    } else if (keel_gpu_tensor_holds(down, pairs * out_dim * 4)) {
        c.down_out = whole(down);
    } else if (!p.sum6) {
        c.down_out.buffer = keel_gpu_named_scratch(down_scratch, pairs * out_dim * 4);
        if (c.down_out.buffer == nullptr) return failed_before_submit(c, p.path);
    }
    const base::Switches& s = base::switches();
    // Profiling needs a batch that is already open, because its boundaries work by ending and
    // reopening that batch.
    const bool profile = keel_gpu_commands_active() != 0 &&
                         keel_gpu_stage_profile_enabled_for_layer(base::textOf(s.keel_moe_stage_profile), base::textOf(s.keel_moe_stage_profile_layer),
                                                                  layer) != 0;
    const int done = record(c, p.path, [&](gpu::CommandBuffer** cbp) {
        Stages st{c, p, *cbp, profile};
        // The buffer is handed back after this whether or not encoding succeeded, so record
        // finishes the one now open and not the one it started with.
        const bool encoded = encode_paths(st, c, p);
        *cbp = st.cb;
        return encoded;
    });
    // Tells the caller how to read mid, and only after success.
    if (done != 0 && mid_f16 != nullptr) *mid_f16 = p.mm() && p.mid_f16 ? 1 : 0;
    return done;
}
