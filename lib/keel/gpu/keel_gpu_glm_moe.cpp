/*
 * Encodes the routed expert step of a GLM layer: the chosen experts' gate and up matrices turn x
 * into weighted mid rows, and their down matrices turn mid into one out row a token. The public
 * entries pack their arguments into a moe_call, which is checked for shapes, then for buffer
 * sizes, before work is encoded. Control then takes one of three routes: experts streamed through
 * the cache, a grouped matrix multiply over the mapped model, or per-slot kernels over the mapped
 * model. The routes disagree on the layout of mid, so the size check has to match the route
 * picked.
 */
#include "keel/gpu/keel_gpu_glm_moe.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "base/switches.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_glm_moe_stream.h"
#include "keel/gpu/keel_gpu_grouped_mm.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_routed_mv.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_stream_timing.h"
#include "keel/gpu/keel_gpu_switches.h"
#include "keel/keel_gguf.h"

namespace {

// Upper bound on n_expert_used; shapes_valid accepts 1 to 256.
constexpr std::uint32_t max_used_experts = 256;
constexpr std::uint32_t keel_gguf_q5_k = 13;
constexpr std::uint32_t keel_gguf_q6_k = 14;

// The types the gate and up matrices may have. A type added here also needs its own branch in
// pair_kernel, one_token_paths and the gate name of the grouped check, because those treat
// whatever is left over as a known type.
bool gate_type_known(std::uint32_t t) { return t == keel_gguf_q2_k || t == keel_gguf_q4_k || t == keel_gguf_q5_k; }
// Q6_K is accepted for the down matrix only; the pair stage has no kernel for it.
bool down_type_known(std::uint32_t t) { return gate_type_known(t) || t == keel_gguf_q6_k; }

// The pair kernel of the gate type (rows a threadgroup).
struct kernel_choice {
    const char* name;
    // Divides the row count to give the dispatch width, so it has to agree with the rows the named
    // kernel writes: 256 rows take 32 threadgroups at 8 rows each and 128 at 2.
    std::uint32_t rows;
};
// The batch flag matters for Q4_K alone. The last line takes any type that is neither Q2_K nor
// Q5_K as Q4_K, which holds only after shapes_valid has passed.
kernel_choice pair_kernel(std::uint32_t gate_type, bool batch) {
    if (gate_type == keel_gguf_q2_k) return {"kernel_glm_q2_K_pair_swiglu_f32", 8};
    if (gate_type == keel_gguf_q5_k) return {"kernel_glm_q5_K_pair_swiglu_f32", 8};
    return batch ? kernel_choice{"kernel_glm_q4_K_pair_swiglu4_f32", 8} : kernel_choice{"kernel_glm_q4_K_pair_swiglu2_f32", 2};
}
// Falls through to Q6_K for a type not tested above it, so it too depends on shapes_valid having
// run.
kernel_choice down_kernel(std::uint32_t down_type) {
    if (down_type == keel_gguf_q2_k) return {"kernel_glm_q2_K_down_f32", 8};
    if (down_type == keel_gguf_q4_k) return {"kernel_glm_q4_K_down_simd_f32", 4};
    if (down_type == keel_gguf_q5_k) return {"kernel_glm_q5_K_down_f32", 4};
    return {"kernel_glm_q6_K_down_f32", 4};
}
// The stage profile's names of one token's blob kernels.
keel_glm_one_token_paths one_token_paths(std::uint32_t gate_type, std::uint32_t down_type) {
    // These labels only reach the profile line and select nothing. They mirror what pair_kernel
    // picks without the batch flag and what down_kernel picks, so a kernel change there needs the
    // matching change here.
    const char* pair = gate_type == keel_gguf_q2_k ? "q2_scalar_swiglu" : gate_type == keel_gguf_q5_k ? "q5_pair_simd_swiglu" : "q4_pair2_simd_swiglu";
    const char* down = down_type == keel_gguf_q2_k   ? "q2_down_simd"
                       : down_type == keel_gguf_q4_k ? "q4_down_simd"
                       : down_type == keel_gguf_q5_k ? "q5_down_simd"
                                                     : "q6_down_simd";
    return {pair, down};
}

// One request: the activation tensors with the argument record. The per-slot encoders copy args
// byte for byte to the kernels at index 0, so its layout is shared with the shaders.
struct moe_call {
    keel_gpu_tensor out, mid, selected, weights, x;
    keel_metal_glm_routed_moe_args args;
};

// The silent checks of shapes and types.
bool shapes_valid(const moe_call& c, const keel_glm_expert_blobs& b) {
    const keel_metal_glm_routed_moe_args& a = c.args;
    if (c.out == nullptr || c.mid == nullptr || c.selected == nullptr || c.weights == nullptr || c.x == nullptr) return false;
    // Also guarantees that at least one slot exists, which the size and stride arithmetic further
    // on counts on.
    if (a.n_expert_used == 0 || a.n_expert_used > max_used_experts || a.n_total_expert == 0 || a.n_total_expert < a.n_expert_used) return false;
    // Gate and up must share a type because a single pair kernel, or a single grouped pipeline,
    // reads them both.
    if (b.gate_type != b.up_type || !gate_type_known(b.gate_type) || !down_type_known(b.down_type)) return false;
    // K-quant blocks hold 256 values. Gate and up rows are in_dim long and down rows mid_dim long,
    // so those two must be whole blocks; out_dim only counts rows and may be any nonzero number. A
    // zero n_tokens would wrap the n_tokens - 1 in per_slot_sizes_hold.
    if (a.in_dim == 0 || a.in_dim % 256 != 0 || a.mid_dim == 0 || a.mid_dim % 256 != 0 || a.out_dim == 0 || a.n_tokens == 0) return false;
    return b.gate_expert_bytes != 0 && b.gate_row_bytes != 0 && b.up_expert_bytes != 0 && b.up_row_bytes != 0 && b.down_expert_bytes != 0 &&
           b.down_row_bytes != 0;
}

// The byte products, the stride equalities and the model windows, each with
// its line under the operation's name.
bool blob_windows(const moe_call& c, const keel_glm_expert_blobs& b, const char* what, keel_gpu_window (&windows)[3]) {
    const keel_metal_glm_routed_moe_args& a = c.args;
    std::uint64_t gate_all = 0, up_all = 0, down_all = 0, gate_rows = 0, up_rows = 0, down_rows = 0;
    // Gate and up have mid_dim rows an expert, down has out_dim. The products are checked for
    // overflow first, since a wrapped value could pass the comparison and the range test below.
    if (!keel_gpu_checked_product({b.gate_expert_bytes, a.n_total_expert}, &gate_all) ||
        !keel_gpu_checked_product({b.up_expert_bytes, a.n_total_expert}, &up_all) ||
        !keel_gpu_checked_product({b.down_expert_bytes, a.n_total_expert}, &down_all) ||
        !keel_gpu_checked_product({b.gate_row_bytes, a.mid_dim}, &gate_rows) || !keel_gpu_checked_product({b.up_row_bytes, a.mid_dim}, &up_rows) ||
        !keel_gpu_checked_product({b.down_row_bytes, a.out_dim}, &down_rows)) {
        std::fprintf(stderr, "keel: Metal %s tensor byte size overflow\n", what);
        return false;
    }
    // Rows must be packed with no padding between experts: with 144-byte rows and mid_dim 512, an
    // expert must be exactly 73728 bytes.
    if (gate_rows != b.gate_expert_bytes || up_rows != b.up_expert_bytes || down_rows != b.down_expert_bytes) {
        std::fprintf(stderr, "keel: Metal %s received inconsistent expert strides\n", what);
        return false;
    }
    const std::string range = std::string(what) + " tensor range";
    // The order gate, up, down is fixed: the encoders and the tile callback of grouped_batch index
    // the windows as 0, 1, 2. The chain stops at the first failure, so the array is usable only
    // when the result is true.
    return keel_gpu_model_window(b.model_map, b.model_size, b.gate_offset, gate_all, range.c_str(), &windows[0]) &&
           keel_gpu_model_window(b.model_map, b.model_size, b.up_offset, up_all, range.c_str(), &windows[1]) &&
           keel_gpu_model_window(b.model_map, b.model_size, b.down_offset, down_all, range.c_str(), &windows[2]);
}

// The pair dispatch over every slot of every token.
bool encode_slot_pair(gpu::CommandBuffer& cb, const moe_call& c, const keel_glm_expert_blobs& b, const keel_gpu_window (&windows)[3], bool batch) {
    const kernel_choice pair = pair_kernel(b.gate_type, batch);
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline(pair.name);
    const keel_metal_glm_routed_moe_args& a = c.args;
    // Leaves before anything is dispatched if the pipeline is absent, so the caller can report
    // failure.
    if (pipeline == nullptr || !cb.set_bytes(0, &a, sizeof a)) return false;
    cb.bind_buffer(1, windows[0].buffer, windows[0].offset);
    cb.bind_buffer(2, windows[1].buffer, windows[1].offset);
    keel_gpu_bind_tensor(cb, 3, c.x);
    keel_gpu_bind_tensor(cb, 4, c.selected);
    keel_gpu_bind_tensor(cb, 5, c.weights);
    keel_gpu_bind_tensor(cb, 6, c.mid);
    // One threadgroup handles a run of rows for one expert slot of one token. The division is
    // exact because mid_dim is a multiple of 256: mid_dim 1536 with 8 rows, 8 experts and 4 tokens
    // gives a grid of 192 x 8 x 4.
    cb.dispatch(*pipeline, {a.mid_dim / pair.rows, a.n_expert_used, a.n_tokens}, "GLM routed MoE pair");
    return true;
}

// The down dispatch over every token.
bool encode_slot_down(gpu::CommandBuffer& cb, const moe_call& c, const keel_glm_expert_blobs& b, const keel_gpu_window (&windows)[3]) {
    const kernel_choice down = down_kernel(b.down_type);
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline(down.name);
    const keel_metal_glm_routed_moe_args& a = c.args;
    if (pipeline == nullptr || !cb.set_bytes(0, &a, sizeof a)) return false;
    cb.bind_buffer(1, windows[2].buffer, windows[2].offset);
    // The routing weights are not bound here: they belong to the pair stage, so mid already
    // carries them.
    keel_gpu_bind_tensor(cb, 2, c.selected);
    keel_gpu_bind_tensor(cb, 3, c.mid);
    keel_gpu_bind_tensor(cb, 4, c.out);
    // Rounds up because out_dim need not divide by the rows: 4097 rows at 4 each need 1025 groups,
    // the last one partial. The grid has no expert axis, as the kernel itself folds a token's
    // slots into its one out row.
    cb.dispatch(*pipeline, {(a.out_dim + down.rows - 1) / down.rows, a.n_tokens, 1}, "GLM routed MoE down");
    return true;
}

// Ends and begins the open batch; false when either fails.
bool restart_batch() { return keel_gpu_end_commands() != 0 && keel_gpu_begin_commands() != 0; }

// The initialisers are positional, and many neighbours share an integer type, so a swapped pair
// would still compile. Nothing is validated here; callers run shapes_valid on the result before
// using it.
moe_call make_call(keel_gpu_tensor out, keel_gpu_tensor mid, const keel_glm_expert_blobs& b, std::uint32_t in_dim, std::uint32_t mid_dim,
                   std::uint32_t out_dim, keel_gpu_tensor selected, keel_gpu_tensor weights, std::uint32_t n_total_expert,
                   std::uint32_t n_expert_used, keel_gpu_tensor x, std::uint32_t n_tokens, std::uint32_t mid_token_stride) {
    return {out,
            mid,
            selected,
            weights,
            x,
            {in_dim, mid_dim, out_dim, n_total_expert, n_expert_used, n_tokens, mid_token_stride, b.down_type, 0, 0, 0, b.gate_expert_bytes,
             b.gate_row_bytes, b.up_expert_bytes, b.up_row_bytes, b.down_expert_bytes, b.down_row_bytes}};
}


// Smallest batch for the grouped form: 95 tokens stay on the per-slot kernels, 96 may be grouped.
constexpr std::uint32_t grouped_min_tokens = 96;

// Keeps the tensor's own offset, so a view starts at its first byte and not at the start of its
// buffer. The handle is dereferenced and must not be null.
keel_gpu_window tensor_window(keel_gpu_tensor t) { return {t->buffer, t->offset}; }

// The activation sizes of the grouped forms (mid F16) and of the per-slot kernels.
bool grouped_sizes_hold(const moe_call& c) {
    const keel_metal_glm_routed_moe_args& a = c.args;
    // Widened before multiplying, as the product of two 32-bit counts may not fit in 32 bits.
    const std::uint64_t slots = std::uint64_t{a.n_tokens} * a.n_expert_used;
    // Here mid is packed at 2 bytes a value and mid_token_stride plays no part: 96 tokens with 8
    // experts and mid_dim 256 are 768 slots, or 393216 bytes.
    return keel_gpu_tensors_hold({{c.x, {a.n_tokens, a.in_dim, 4}},
                                  {c.mid, {slots, a.mid_dim, 2}},
                                  {c.out, {a.n_tokens, a.out_dim, 4}},
                                  {c.selected, {slots, 4}},
                                  {c.weights, {slots, 4}}});
}

bool per_slot_sizes_hold(const moe_call& c) {
    const keel_metal_glm_routed_moe_args& a = c.args;
    // The stride counts values, not bytes, and the last token needs only its used part. With 8
    // experts, mid_dim 256, stride 2560 and 3 tokens that is 2048 + 2 x 2560 = 7168 F32 values.
    // Needs n_tokens of at least 1.
    const std::uint64_t mid_values = std::uint64_t{a.n_expert_used} * a.mid_dim + std::uint64_t{a.n_tokens - 1} * a.mid_token_stride;
    return keel_gpu_tensors_hold({{c.x, {a.n_tokens, a.in_dim, 4}},
                                  {c.mid, {mid_values, 4}},
                                  {c.out, {a.n_tokens, a.out_dim, 4}},
                                  {c.selected, {a.n_tokens, a.n_expert_used, 4}},
                                  {c.weights, {a.n_tokens, a.n_expert_used, 4}}});
}

int grouped_batch(const moe_call& c, const keel_glm_expert_blobs& b, const keel_gpu_window (&windows)[3]) {
    const keel_metal_glm_routed_moe_args& a = c.args;
    const std::uint64_t slots = std::uint64_t{a.n_tokens} * a.n_expert_used;
    // The slot count is later narrowed to 32 bits for the SwiGLU step, so a larger one is refused,
    // without a message.
    if (slots > UINT32_MAX || slots * a.mid_dim > (1ull << 62) || slots * a.out_dim > (1ull << 62)) return 0;
    if (!grouped_sizes_hold(c)) return keel_gpu_undersized("GLM grouped routed MoE", "activation buffers");
    // Gate and up multiply the F32 x, while down multiplies the F16 mid, hence two kinds of
    // pipeline. Neither is tested for null here because batch comes this way only after the
    // availability check has obtained both.
    const gpu::Pipeline* rows = keel_gpu_routed_mm_pipeline(b.gate_type);
    const gpu::Pipeline* down = keel_gpu_routed_mm_f16_rhs_pipeline(b.down_type);
    // The matrix number is both the window index and the pipeline choice: 0 is gate, 1 is up, 2 is
    // down.
    const auto tile = [&](gpu::CommandBuffer& cb, int matrix, const keel_gpu_args_mul_mm_id& record, const keel_gpu_window& rhs,
                          const keel_gpu_window& dst) {
        return keel_gpu_encode_mul_mm_id_mapped_tile(cb, matrix == 2 ? down : rows, record, windows[matrix], rhs, dst);
    };
    return keel_gpu_encode_on_current("GLM grouped routed batch MoE", [&](gpu::CommandBuffer& cb) {
        return keel_gpu_glm_encode_grouped(cb, a, b, {c.out, c.mid, c.selected, c.weights, c.x}, 1, tile);
    });
}

bool full_layer_prefill() {
    // Either source is enough; the switch text is read only when the mode is off.
    return keel_gpu_modes().glm_streaming_prefill_full_layer != 0 ||
           keel_gpu_word_switch("KEEL_METAL_GLM_STREAMING_PREFILL_FULL_LAYER", base::textOf(base::switches().keel_glm_prefill_full_layer)) == 1;
}

// The batch's checks and its per-slot or grouped form.
int batch(const moe_call& c, const keel_glm_expert_blobs& b, std::uint32_t layer, bool grouped_allowed) {
    const keel_metal_glm_routed_moe_args& a = c.args;
    if (!shapes_valid(c, b)) return 0;
    // A smaller stride would make one token's mid rows run into the next token's. With 8 experts
    // and mid_dim 1536 the least stride is 12288. The comparison is done in 64 bits so the product
    // cannot wrap.
    if (std::uint64_t{a.mid_token_stride} < std::uint64_t{a.n_expert_used} * a.mid_dim) {
        std::fputs("keel: Metal GLM routed batch MoE tensor byte size overflow\n", stderr);
        return 0;
    }
    const bool full_layer = full_layer_prefill();
    // With grouped_allowed false the availability check is skipped, and both grouped forms below
    // are ruled out with it.
    const bool grouped_here =
        grouped_allowed && keel_gpu_glm_routed_moe_batch_grouped_available(b.gate_type, b.up_type, b.down_type, a.n_expert_used, a.n_tokens);
    // This form reads experts straight from the model map, so under SSD streaming it is taken only
    // when the full layer is prefilled.
    const bool grouped_mapped = grouped_here && (keel_gpu_modes().ssd_streaming == 0 || full_layer);
    // Streamed experts are read from the cache: the model map need not hold them.
    if (!grouped_mapped && keel_gpu_glm_stream_batch_applies(b, a.n_total_expert, a.n_expert_used, layer, a.n_tokens, full_layer)) {
        // The grouped form over cached experts needs a cache budget and can be switched off
        // separately; otherwise the streamed batch runs per slot.
        const bool grouped_addr = grouped_here && keel_gpu_modes().stream_cache_budget != 0 && !base::switches().keel_glm_no_stream_grouped_addr;
        // The two forms lay out mid differently, so the size test follows the form just chosen and
        // comes before the streaming call.
        if (grouped_addr && !grouped_sizes_hold(c)) return keel_gpu_undersized("GLM grouped-address routed MoE", "activation buffers");
        if (!grouped_addr && !per_slot_sizes_hold(c)) return keel_gpu_undersized("GLM routed batch MoE", "activation buffers");
        return keel_gpu_glm_stream_routed_moe_batch({c.out, c.mid, c.selected, c.weights, c.x, a}, b, layer, grouped_addr);
    }
    // Windows are made only once streaming has been ruled out, since they require the expert bytes
    // to lie within the model map.
    keel_gpu_window windows[3];
    if (!blob_windows(c, b, "GLM routed batch MoE", windows)) return 0;
    if (grouped_mapped) return grouped_batch(c, b, windows);
    if (!per_slot_sizes_hold(c)) return keel_gpu_undersized("GLM routed batch MoE", "activation buffers");
    return keel_gpu_encode_on_current("GLM routed batch MoE", [&](gpu::CommandBuffer& cb) {
        // Pair has to be encoded before down, which reads the mid rows that pair writes.
        return encode_slot_pair(cb, c, b, windows, true) && encode_slot_down(cb, c, b, windows);
    });
}

}  // namespace

// Runs a batch of one, with mid packed as n_expert_used rows of mid_dim F32 values. The streamed
// and mapped routes share the checks at the top; only the mapped one goes on to build windows.
int keel_gpu_glm_routed_moe_one_tensor(keel_gpu_tensor out, keel_gpu_tensor mid, const keel_glm_expert_blobs& blobs, std::uint32_t in_dim,
                                       std::uint32_t mid_dim, std::uint32_t out_dim, keel_gpu_tensor selected, keel_gpu_tensor weights,
                                       std::uint32_t n_total_expert, std::uint32_t n_expert_used, std::uint32_t layer, keel_gpu_tensor x,
                                       bool no_streaming) {
    if (!keel_gpu_encode_ready()) return 0;
    const moe_call c = make_call(out, mid, blobs, in_dim, mid_dim, out_dim, selected, weights, n_total_expert, n_expert_used, x, 1,
                                 n_expert_used * mid_dim);
    if (!shapes_valid(c, blobs)) return 0;
    if (!keel_gpu_tensors_hold({{x, {in_dim, 4}}, {mid, {n_expert_used, mid_dim, 4}}, {out, {out_dim, 4}}, {selected, {n_expert_used, 4}},
                                {weights, {n_expert_used, 4}}})) {
        return keel_gpu_undersized("GLM routed MoE", "activation buffers");
    }
    // Tied to a single layer so that a token passing through many layers is noted once, not once a
    // layer. It follows the checks, so a refused call is not counted, and precedes the streaming
    // choice, so both routes are.
    if (layer == 3) keel_gpu_stream_expert_cache_note_decode_token();
    // Streamed experts are read from the cache: the model map need not hold them.
    if (keel_gpu_glm_stream_applies(blobs, n_total_expert, n_expert_used, layer, no_streaming)) {
        return keel_gpu_glm_stream_routed_moe_one({out, mid, selected, weights, x, c.args}, blobs, layer);
    }
    keel_gpu_window windows[3];
    if (!blob_windows(c, blobs, "GLM routed MoE", windows)) return 0;
    return keel_gpu_glm_encode_one_token(
        layer, n_expert_used, blobs, one_token_paths(blobs.gate_type, blobs.down_type),
        [&](gpu::CommandBuffer& cb) { return encode_slot_pair(cb, c, blobs, windows, false); },
        [&](gpu::CommandBuffer& cb) { return encode_slot_down(cb, c, blobs, windows); });
}

// Takes the two stages as callbacks, so the profiling logic does not depend on where the experts
// are read from. Normally both go into the current commands together; under the stage profile each
// gets a batch of its own and is timed.
int keel_gpu_glm_encode_one_token(std::uint32_t layer, std::uint32_t n_expert_used, const keel_glm_expert_blobs& blobs,
                                  keel_glm_one_token_paths paths, const keel_glm_stage_encoder& pair, const keel_glm_stage_encoder& down) {
    const base::Switches& s = base::switches();
    // Profiling ends and reopens the batch, so it requires one to be open already.
    const bool profile = keel_gpu_commands_active() != 0 &&
                         keel_gpu_stage_profile_enabled_for_layer(base::textOf(s.keel_glm_moe_one_stage_profile),
                                                                  base::textOf(s.keel_glm_moe_one_stage_profile_layer), layer) != 0;
    if (!profile) return keel_gpu_encode_on_current("GLM routed MoE", [&](gpu::CommandBuffer& cb) { return pair(cb) && down(cb); });
    // Closes off work encoded earlier, which would otherwise be counted in the pair time.
    if (!restart_batch()) return 0;
    double started = keel_gpu_now_ms();
    const char* filter = base::textOf(s.keel_glm_moe_stage_profile_filter);
    for (const auto& [stage, encode] : {std::pair<const char*, const keel_glm_stage_encoder*>{"pair", &pair}, {"down", &down}}) {
        // The restart comes before the clock is read, so a stage's figure includes ending its
        // batch.
        if (keel_gpu_encode_on_current("GLM routed MoE", *encode) == 0 || !restart_batch()) return 0;
        const double now = keel_gpu_now_ms();
        // The filter is looked for inside the stage name: "down" prints only that stage, and an
        // unset or empty filter prints both. It limits the printing alone; both stages are still
        // encoded.
        if (filter == nullptr || *filter == '\0' || std::strstr(stage, filter) != nullptr) {
            std::fprintf(stderr, "keel: Metal GLM routed MoE one stage layer=%u tokens=1 experts=%u gate=%s down=%s pair=%s down_path=%s %s=%.3f ms\n",
                         layer, n_expert_used, tensor_type_name(blobs.gate_type), tensor_type_name(blobs.down_type), paths.pair, paths.down,
                         stage, now - started);
        }
        started = now;
    }
    return 1;
}

// Answers whether the grouped form can run, obtaining its pipelines on the way. A false result is
// not an error: batch then uses another form.
bool keel_gpu_glm_routed_moe_batch_grouped_available(std::uint32_t gate_type, std::uint32_t up_type, std::uint32_t down_type,
                                                     std::uint32_t n_expert_used, std::uint32_t n_tokens) {
    if (gate_type != up_type || !gate_type_known(gate_type) || !down_type_known(down_type) || n_tokens < grouped_min_tokens) return false;
    // A null name means there is no map kernel for this number of experts, which rules grouping
    // out.
    const char* map = keel_gpu_mul_mm_id_map0_name(n_expert_used);
    if (map == nullptr || keel_gpu_modes().quality_mode != 0) return false;
    const char* gate_name = gate_type == keel_gguf_q2_k ? "kernel_mul_mm_id_q2_K_f32"
                            : gate_type == keel_gguf_q4_k ? "kernel_mul_mm_id_q4_K_f32"
                                                          : "kernel_mul_mm_id_q5_K_f32";
    return keel_gpu_get_pipeline(map) != nullptr && keel_gpu_get_mul_mm_id_pipeline(gate_name) != nullptr &&
           keel_gpu_routed_mm_pipeline(gate_type) != nullptr && keel_gpu_routed_mm_f16_rhs_pipeline(down_type) != nullptr;
}

// Whether mid ends up as packed F16 or strided F32 depends on the route, so its contents should
// not be read as a fixed format. A mid sized for the per-slot form is also large enough for the
// grouped one, given the stride check in batch.
int keel_gpu_glm_routed_moe_batch_tensor(keel_gpu_tensor out, keel_gpu_tensor mid, const keel_glm_expert_blobs& blobs, std::uint32_t in_dim,
                                         std::uint32_t mid_dim, std::uint32_t out_dim, keel_gpu_tensor selected, keel_gpu_tensor weights,
                                         std::uint32_t n_total_expert, std::uint32_t n_expert_used, std::uint32_t layer, keel_gpu_tensor x,
                                         std::uint32_t n_tokens, std::uint32_t mid_token_stride) {
    if (!keel_gpu_encode_ready()) return 0;
    return batch(make_call(out, mid, blobs, in_dim, mid_dim, out_dim, selected, weights, n_total_expert, n_expert_used, x, n_tokens, mid_token_stride),
                 blobs, layer, true);
}

// Differs from the entry above only in forbidding the grouped forms. It may still stream, per
// slot, and takes Q2_K and Q5_K gates as well as Q4_K.
int keel_gpu_glm_routed_moe_batch_direct_scalar_q4_tensor(keel_gpu_tensor out, keel_gpu_tensor mid, const keel_glm_expert_blobs& blobs,
                                                          std::uint32_t in_dim, std::uint32_t mid_dim, std::uint32_t out_dim,
                                                          keel_gpu_tensor selected, keel_gpu_tensor weights, std::uint32_t n_total_expert,
                                                          std::uint32_t n_expert_used, std::uint32_t layer, keel_gpu_tensor x,
                                                          std::uint32_t n_tokens, std::uint32_t mid_token_stride) {
    if (!keel_gpu_encode_ready()) return 0;
    return batch(make_call(out, mid, blobs, in_dim, mid_dim, out_dim, selected, weights, n_total_expert, n_expert_used, x, n_tokens, mid_token_stride),
                 blobs, layer, false);
}

// Encodes the grouped form in terms of a tile callback, which decides where each matrix is read
// from. The caller must already have checked sizes, types and pipelines; false means a scratch
// buffer or an encoding step failed.
bool keel_gpu_glm_encode_grouped(gpu::CommandBuffer& cb, const keel_metal_glm_routed_moe_args& a, const keel_glm_expert_blobs& b,
                                 const keel_glm_grouped_operands& o, std::int32_t tp_world, const keel_glm_tile_encoder& tile) {
    const std::uint64_t slots = std::uint64_t{a.n_tokens} * a.n_expert_used;
    // Eight bytes a value hold two F32 halves, gate results first and up results after. For 768
    // slots and mid_dim 256 that is 1572864 bytes, with up starting at 786432.
    const std::shared_ptr<gpu::Buffer> gate_up = keel_gpu_named_scratch("keel_glm_moe_gate_up_scratch", slots * a.mid_dim * 8);
    // With one expert a token there is nothing to sum, so down writes directly to out and no
    // second scratch is needed.
    const bool one = a.n_expert_used == 1;
    const std::shared_ptr<gpu::Buffer> down_rows = one ? nullptr : keel_gpu_named_scratch("keel_glm_moe_down_scratch", slots * a.out_dim * 4);
    if (gate_up == nullptr || (!one && down_rows == nullptr)) return false;
    const auto tokens = static_cast<std::int32_t>(a.n_tokens), used = static_cast<std::int32_t>(a.n_expert_used);
    const keel_gpu_args_mul_mm_id_map0 map{static_cast<std::int32_t>(a.n_total_expert), static_cast<std::int32_t>(a.in_dim), 1, 0,
                                           4ull * a.in_dim, 4ull * a.in_dim, tokens, used, 4ull * a.n_expert_used};
    keel_gpu_args_mul_mm_id gate{};
    gate.ne00 = static_cast<std::int32_t>(a.in_dim), gate.ne02 = static_cast<std::int32_t>(a.n_total_expert);
    gate.nb01 = b.gate_row_bytes, gate.nb02 = b.gate_expert_bytes, gate.nb03 = b.gate_expert_bytes * a.n_total_expert;
    // One right-hand row a token: its slots all multiply the same x row, so the strides step by
    // token and not by slot.
    gate.ne11 = 1, gate.nb10 = 4, gate.nb11 = 4ull * a.in_dim, gate.nb12 = 4ull * a.in_dim, gate.nb13 = 4ull * a.in_dim * a.n_tokens;
    gate.ne20 = used, gate.ne21 = tokens, gate.ne0 = static_cast<std::int32_t>(a.mid_dim), gate.ne1 = used;
    gate.r2 = gate.r3 = 1;
    gate.tp_world = tp_world;
    // Copies the gate record, tp_world included, and replaces only the byte strides, as both
    // matrices have the same shape.
    keel_gpu_args_mul_mm_id up = gate;
    up.nb01 = b.up_row_bytes, up.nb02 = b.up_expert_bytes, up.nb03 = b.up_expert_bytes * a.n_total_expert;
    keel_gpu_args_mul_mm_id down = gate;
    down.ne00 = static_cast<std::int32_t>(a.mid_dim), down.nb01 = b.down_row_bytes, down.nb02 = b.down_expert_bytes;
    down.nb03 = b.down_expert_bytes * a.n_total_expert;
    // Unlike x, mid has a separate row for each slot, in F16. With mid_dim 256 and 8 experts a row
    // is 512 bytes and a token 4096.
    down.ne11 = used, down.nb10 = 2, down.nb11 = 2ull * a.mid_dim, down.nb12 = 2ull * a.mid_dim * a.n_expert_used;
    down.nb13 = down.nb12 * a.n_tokens, down.ne0 = static_cast<std::int32_t>(a.out_dim);
    const keel_gpu_window gate_rows{gate_up, 0}, up_rows{gate_up, slots * a.mid_dim * 4};
    const keel_gpu_window out = tensor_window(o.out), mid = tensor_window(o.mid), x = tensor_window(o.x);
    const keel_gpu_window sums = one ? out : keel_gpu_window{down_rows, 0};
    // The order is forced by the data: the map groups slots by expert for the tiles, gate and up
    // must exist before SwiGLU combines and weights them into mid, down reads mid, and the sum
    // reads the down rows. The chain stops at the first step that fails.
    return keel_gpu_encode_mul_mm_id_map(cb, keel_gpu_get_pipeline(keel_gpu_mul_mm_id_map0_name(a.n_expert_used)), map, gate,
                                         tensor_window(o.selected)) &&
           tile(cb, 0, gate, x, gate_rows) && tile(cb, 1, up, x, up_rows) &&
           keel_gpu_encode_moe_swiglu_weight(cb, gate_rows, up_rows, mid, tensor_window(o.weights), 0.0f, a.mid_dim,
                                             static_cast<std::uint32_t>(slots), true) &&
           tile(cb, 2, down, mid, sums) && (one || keel_gpu_encode_moe_sum_experts(cb, sums, out, a.out_dim, a.n_expert_used, a.n_tokens));
}
