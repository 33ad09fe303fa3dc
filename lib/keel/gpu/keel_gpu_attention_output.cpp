/*
 * Computes the attention output projection in two products: Wo_a takes each head group to `rank`
 * values, then Wo_b takes the joined groups of a token to the output width. The public functions
 * check sizes and weight ranges, wrap the Wo_a bytes as a window, and hand it with an argument
 * record to one of the private encoders, chosen by weight format and token count. The batch
 * functions then run the second product through the general matmul calls, which read `low`, so the
 * first stage must be encoded before it. The low-only functions stop after the first product.
 * Public functions return 0 when a check or an encoding step fails.
 */
#include "keel/gpu/keel_gpu_attention_output.h"

#include <cstdio>
#include <string>
#include <vector>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_grouped_mm.h"
#include "keel/gpu/keel_gpu_matmul.h"
#include "keel/gpu/keel_gpu_matmul_variants.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_routed_mv.h"
#include "keel/gpu/keel_gpu_stream_timing.h"

namespace {

constexpr std::uint64_t u32_limit = 0xffffffffull;

// A Q8_0 block holds 32 values in 34 bytes, so 4096 values take 128 * 34 = 4352 bytes. The
// division drops a remainder, so callers have to reject lengths that are not multiples of 32.
std::uint64_t q8_row_bytes(std::uint64_t in) { return in / 32 * 34; }

// A Q4_K block holds 256 values in 144 bytes, so 4096 values take 16 * 144 = 2304 bytes. The
// length must be a multiple of 256 for the result to cover the whole row.
std::uint64_t q4_K_row_bytes(std::uint64_t in) { return in / 256 * 144; }

// The grouped matrix-vector record: `groups` groups of `tokens` tokens, ids
// `nbi1` bytes a token, Q8_0 rows unless `row_bytes` (Q4_K) is given.
keel_gpu_args_mul_mv_id low_record(std::uint64_t group_in, std::uint64_t rank, std::uint32_t groups, std::uint32_t tokens, std::uint64_t nbi1,
                                   std::uint64_t q4_K_rows = 0) {
    // Heads are laid out by token, then group, then value: nb11 steps one group and nb12 one
    // token. Wo_a is laid out by group, then row, so nb02 steps over `rank` rows. With group_in
    // 4096, rank 1024 and Q8_0 rows, nb01 is 4352 and nb02 is 1024 * 4352 = 4456448.
    keel_gpu_args_mul_mv_id a{};
    a.nei0 = static_cast<std::int32_t>(groups);
    a.nei1 = static_cast<std::int32_t>(tokens);
    a.nbi1 = nbi1;
    a.ne00 = a.ne10 = static_cast<std::int32_t>(group_in);
    a.ne01 = a.ne0 = static_cast<std::int32_t>(rank);
    a.ne02 = a.ne11 = a.ne1 = static_cast<std::int32_t>(groups);
    a.nb00 = q4_K_rows != 0 ? 1 : 34;
    a.nb01 = q4_K_rows != 0 ? q4_K_rows : q8_row_bytes(group_in);
    a.nb02 = rank * a.nb01;
    a.ne12 = static_cast<std::int32_t>(tokens);
    a.ne13 = 1;
    a.nb10 = 4;
    a.nb11 = group_in * 4;
    a.nb12 = group_in * 4 * groups;
    a.nb1 = rank * 4;
    a.nr0 = 2;
    return a;
}

// The same heads and Wo_a layout as low_record, described for the matrix-matrix kernel. The row
// size comes from the caller, so one record serves both Q8_0 and Q4_K weights.
keel_gpu_args_mul_mm_id tile_record(std::uint64_t group_in, std::uint64_t rank, std::uint32_t groups, std::uint32_t tokens,
                                    std::uint64_t row_bytes) {
    keel_gpu_args_mul_mm_id t{};
    t.ne00 = static_cast<std::int32_t>(group_in);
    t.ne02 = t.ne11 = t.ne20 = t.ne1 = static_cast<std::int32_t>(groups);
    t.nb01 = row_bytes;
    t.nb02 = rank * t.nb01;
    t.nb03 = groups * t.nb02;
    t.nb10 = 4;
    t.nb11 = group_in * 4;
    t.nb12 = group_in * 4 * groups;
    t.nb13 = t.nb12 * tokens;
    t.ne21 = static_cast<std::int32_t>(tokens);
    t.ne0 = static_cast<std::int32_t>(rank);
    t.r2 = t.r3 = 1;
    return t;
}

// The Q4_K grouped matrix-vector kernel (four rows a threadgroup, 2 simdgroups).
bool encode_direct_q4_K(gpu::CommandBuffer& cb, const keel_gpu_args_mul_mv_id& args, const keel_gpu_window& w, keel_gpu_tensor heads,
                        keel_gpu_tensor low) {
    const gpu::Pipeline* pipeline = keel_gpu_get_mul_mv_pipeline("kernel_dsv4_attn_out_low_q4_K_f32", 2);
    if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
    cb.bind_buffer(1, w.buffer, w.offset);
    keel_gpu_bind_tensor(cb, 2, heads);
    keel_gpu_bind_tensor(cb, 3, low);
    // The row count is rounded up so a last partial set of rows is still computed: rank 1022 gives
    // 1025 / 4 = 256 threadgroups. The third dimension has one layer for each pair of group and
    // token.
    cb.dispatch(*pipeline, {static_cast<std::uint32_t>((args.ne01 + 3) / 4), 1, static_cast<std::uint32_t>(args.nei0 * args.nei1)},
                "Q4 attention output low");
    return true;
}

// The grouped matrix-vector kernel (two rows a threadgroup, 4 simdgroups).
bool encode_direct(gpu::CommandBuffer& cb, const keel_gpu_args_mul_mv_id& args, const keel_gpu_window& w, keel_gpu_tensor heads,
                   keel_gpu_tensor low) {
    const gpu::Pipeline* pipeline = keel_gpu_get_mul_mv_pipeline("kernel_dsv4_attn_out_low_q8_0_f32", 4);
    // The record takes index 0, and the encoder gives up before dispatching if the pipeline is
    // missing or the record cannot be bound. No id table is bound on this path, which is why its
    // callers pass 0 for nbi1.
    if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
    cb.bind_buffer(1, w.buffer, w.offset);
    keel_gpu_bind_tensor(cb, 2, heads);
    keel_gpu_bind_tensor(cb, 3, low);
    cb.dispatch(*pipeline, {static_cast<std::uint32_t>((args.ne01 + 1) / 2), 1, static_cast<std::uint32_t>(args.nei0 * args.nei1)},
                "attention output low");
    return true;
}

// The routing map over the group id table ids[t][g] = g, then the id
// tiles of `type`'s Wo_a (rows of `row_bytes`).
bool encode_id_tiles(gpu::CommandBuffer& cb, const keel_gpu_window& w, keel_gpu_tensor heads, keel_gpu_tensor low, std::uint64_t group_in,
                     std::uint64_t rank, std::uint32_t groups, std::uint32_t tokens, std::uint32_t type, std::uint64_t row_bytes) {
    std::vector<std::int32_t> ids(static_cast<std::size_t>(groups) * tokens);
    // Each token uses every group once and in order, so the expert-routing kernels work as a plain
    // grouped product. With 8 groups the table reads 0 to 7, then 0 to 7 again for the next token.
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int32_t>(i % groups);
    const char* map_name = keel_gpu_mul_mm_id_map0_name(groups);
    // A group count without a map kernel ends the call here. The Q8_0 path has already tested this
    // and falls back to the matrix-vector kernel; the Q4_K batch has no fallback and fails.
    if (map_name == nullptr) return false;
    // The record is filled by position, so these values must stay in the order the struct declares
    // its fields. The last one is the byte step between two tokens' ids.
    const keel_gpu_args_mul_mm_id_map0 map{static_cast<std::int32_t>(groups), static_cast<std::int32_t>(group_in), static_cast<std::int32_t>(groups), 0,
                                           group_in * 4, group_in * 4 * groups, static_cast<std::int32_t>(tokens), static_cast<std::int32_t>(groups),
                                           4ull * groups};
    const keel_gpu_args_mul_mm_id tile = tile_record(group_in, rank, groups, tokens, row_bytes);
    const gpu::Pipeline* map_pipeline = keel_gpu_get_pipeline(map_name);
    // The map reads the ids bound inline at index 1.
    if (map_pipeline == nullptr || !keel_gpu_bind_host_ints(cb, 1, ids.data(), ids.size(), "attention output group ids")) return false;
    if (!cb.set_bytes(0, &map, sizeof map)) return false;
    // The buffer has two parts: one 4-byte value for each group, then one for each pair of group
    // and token. With 8 groups and 32 tokens it is 4 * 8 * 33 = 1056 bytes, and the second part
    // starts at byte 32. The tile encoder called below gets no argument for this buffer, so look
    // there before changing its name or layout.
    const std::shared_ptr<gpu::Buffer> scratch = keel_gpu_named_scratch("keel_moe_id_map", 4ull * groups * (tokens + 1));
    if (scratch == nullptr) return false;
    cb.bind_buffer(2, scratch, 0);
    cb.bind_buffer(3, scratch, 4ull * groups);
    // The map is dispatched ahead of the tiles because they are routed by its result.
    cb.dispatch(*map_pipeline, {1, 1, 1}, "expert routing map");
    return keel_gpu_encode_mul_mm_id_mapped_tile(cb, keel_gpu_routed_mm_pipeline(type), tile, w, {heads->buffer, heads->offset},
                                                 {low->buffer, low->offset});
}

// The id products over the group id table ids[t][g] = g.
bool encode_id(gpu::CommandBuffer& cb, const keel_gpu_window& w, keel_gpu_tensor heads, keel_gpu_tensor low, std::uint64_t group_in,
               std::uint64_t rank, std::uint32_t groups, std::uint32_t tokens) {
    // Tiles need at least 32 tokens and a map kernel for this group count. Otherwise the same id
    // table drives the matrix-vector kernel below, so with the direct path switched off a batch of
    // 5 tokens still has a route.
    if (tokens >= 32 && keel_gpu_mul_mm_id_map0_name(groups) != nullptr) {
        return encode_id_tiles(cb, w, heads, low, group_in, rank, groups, tokens, keel_gguf_q8_0, q8_row_bytes(group_in));
    }
    std::vector<std::int32_t> ids(static_cast<std::size_t>(groups) * tokens);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int32_t>(i % groups);
    const keel_gpu_args_mul_mv_id args = low_record(group_in, rank, groups, tokens, 4ull * groups);
    const gpu::Pipeline* pipeline = keel_gpu_routed_mv_pipeline(keel_gguf_q8_0);
    if (pipeline == nullptr || !keel_gpu_bind_host_ints(cb, 4, ids.data(), ids.size(), "attention output group ids")) return false;
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    cb.bind_buffer(1, w.buffer, w.offset);
    keel_gpu_bind_tensor(cb, 2, heads);
    keel_gpu_bind_tensor(cb, 3, low);
    const std::uint32_t rows = 4 * 2;  // simdgroups x rows each
    // One threadgroup covers 8 rows, rounded up: rank 1020 gives 1027 / 8 = 128 threadgroups. The
    // third dimension runs over all id entries, one for each group of each token.
    cb.dispatch(*pipeline, {static_cast<std::uint32_t>((rank + rows - 1) / rows), 1, groups * tokens}, "attention output low id");
    return true;
}

// Each stage in a batch of its own, timed and reported; the caller's open
// batch (if any) is finished first and a batch is open again afterwards.
template <class Low, class Out>
int run_stages_timed(std::uint32_t n_tok, Low&& low_stage, Out&& out_stage) {
    const bool had_batch = keel_gpu_commands_active() != 0;
    if (had_batch && keel_gpu_end_commands() == 0) return 0;
    const auto timed = [n_tok](const char* name, auto&& stage) {
        if (keel_gpu_begin_commands() == 0) return false;
        const double start = keel_gpu_now_ms();
        const bool done = stage() != 0;
        // The batch is ended before the stage's result is looked at, so a stage that failed does
        // not leave it open. The time printed therefore covers both encoding the stage and ending
        // its batch.
        if (keel_gpu_end_commands() == 0) return false;
        std::fprintf(stderr, "keel: Metal attention output stage tokens=%u %s=%.3f ms\n", n_tok, name, keel_gpu_now_ms() - start);
        return done;
    };
    // The second stage is skipped when the first fails, since it would read an unfinished `low`.
    // The caller's batch is still reopened below in that case.
    const bool done = timed("low_proj", low_stage) && timed("out_proj", out_stage);
    if (had_batch && keel_gpu_begin_commands() == 0) return 0;
    return done ? 1 : 0;
}

}  // namespace

int keel_gpu_attention_output_q8_batch_tensor(keel_gpu_tensor out, keel_gpu_tensor low, keel_gpu_tensor spare_a, keel_gpu_tensor spare_b,
                                              const void* model_map, std::uint64_t model_size, std::uint64_t wo_a_offset,
                                              std::uint64_t wo_b_offset, std::uint64_t group_in, std::uint64_t rank,
                                              std::uint32_t n_groups, std::uint64_t out_dim, keel_gpu_tensor heads, std::uint32_t n_tok) {
    if (!keel_gpu_encode_ready()) return 0;
    if (n_tok == 0 || n_groups == 0 || rank == 0 || group_in == 0 || out_dim == 0) return 0;
    if (rank > u32_limit || group_in > u32_limit || out_dim > u32_limit) return 0;
    if (out == nullptr || low == nullptr || spare_a == nullptr || spare_b == nullptr || heads == nullptr || model_map == nullptr) return 0;
    // The limits above keep both factors within 32 bits, so the 64-bit product cannot wrap and the
    // test below sees its true value. It is also the row length of Wo_b, hence the multiple of 32.
    const std::uint64_t low_width = rank * n_groups;
    if (group_in % 32 != 0 || low_width % 32 != 0 || low_width > u32_limit) {
        std::fputs("keel: Metal attention output batch received invalid q8 dimensions\n", stderr);
        return 0;
    }
    // Wo_a has low_width rows of group_in values, and Wo_b has out_dim rows of low_width values.
    // With group_in 4096, rank 1024 and 8 groups, Wo_a takes 8192 * 4352 = 35651584 bytes and one
    // Wo_b row takes 8704.
    const std::uint64_t a_bytes = low_width * q8_row_bytes(group_in);
    const std::uint64_t b_bytes = out_dim * q8_row_bytes(low_width);
    if (!keel_gpu_model_range_fits(model_size, wo_a_offset, a_bytes) || !keel_gpu_model_range_fits(model_size, wo_b_offset, b_bytes)) {
        std::fputs("keel: Metal attention output batch weights are outside the mapped model\n", stderr);
        return 0;
    }
    if (!keel_gpu_tensors_hold({{heads, {group_in, 4, n_tok, n_groups}}, {low, {n_tok, low_width, 4}}, {out, {out_dim, n_tok, 4}}})) {
        return keel_gpu_undersized("attention output batch");
    }
    keel_gpu_window w;
    // The wrapped buffer need not begin at the weights: the offset written here is where they
    // start in it, and it has to go along with every bind.
    w.buffer = keel_gpu_wrap_model_range(model_map, model_size, wo_a_offset, a_bytes, &w.offset);
    if (w.buffer == nullptr) return 0;
    // Up to 31 tokens take the direct kernel; from 32 on, or with the switch set, the id products
    // are used.
    const bool direct = n_tok < 32 && !base::switches().keel_gpu_no_attn_out_low_direct;
    // This only records the event and does not change the route. It applies to token counts such
    // as 64 or 128, not 96.
    if (!direct && n_tok % 64 == 0 && keel_gpu_has_tensor_ops() && keel_gpu_modes().quality_mode == 0) keel_gpu_note_tensor_fallback();
    const auto low_stage = [&] {
        return keel_gpu_encode_on_current("attention output low", [&](gpu::CommandBuffer& cb) {
            if (direct) return encode_direct(cb, low_record(group_in, rank, n_groups, n_tok, 0), w, heads, low);
            return encode_id(cb, w, heads, low, group_in, rank, n_groups, n_tok);
        });
    };
    // Reads `low` as n_tok rows of low_width values, the groups of one token side by side, just as
    // the first stage lays them out.
    const auto out_stage = [&] { return keel_gpu_matmul_q8_0_tensor(out, model_map, model_size, wo_b_offset, low_width, out_dim, low, n_tok); };
    if (base::switches().keel_gpu_attn_out_stage_profile) return run_stages_timed(n_tok, low_stage, out_stage);
    // If the second stage fails, the first has already been encoded, so a 0 does not mean that
    // `low` is left untouched.
    return low_stage() != 0 && out_stage() != 0;
}

int keel_gpu_attention_output_q4_K_batch_tensor(keel_gpu_tensor out, keel_gpu_tensor low, keel_gpu_tensor spare_a, keel_gpu_tensor spare_b,
                                                const void* model_map, std::uint64_t model_size, std::uint64_t wo_a_offset,
                                                std::uint64_t wo_b_offset, std::uint32_t wo_b_type, std::uint64_t group_in, std::uint64_t rank,
                                                std::uint32_t n_groups, std::uint64_t out_dim, keel_gpu_tensor heads, std::uint32_t n_tok) {
    if (!keel_gpu_encode_ready()) return 0;
    const std::uint64_t low_width = rank * n_groups;
    // This entry point has only the tile route, so batches under 32 tokens are refused and the
    // caller needs another way for them. low_width is worked out before the checks, but a rank
    // large enough to wrap it is rejected on the next line before it is read.
    if (n_tok < 32 || n_groups == 0 || rank == 0 || group_in == 0 || out_dim == 0) return 0;
    if (rank > u32_limit || group_in > u32_limit || out_dim > u32_limit || low_width > u32_limit) return 0;
    if (out == nullptr || low == nullptr || spare_a == nullptr || spare_b == nullptr || heads == nullptr || model_map == nullptr) return 0;
    if (group_in % 256 != 0 || low_width % 256 != 0) return 0;
    if (wo_b_type != keel_gguf_q4_0 && wo_b_type != keel_gguf_q8_0 && wo_b_type != keel_gguf_q4_k) return 0;
    const std::uint64_t a_row = group_in / 256 * 144;
    // Bytes in one Wo_b row by format. For low_width 8192, Q4_K gives 32 * 144 = 4608, Q8_0 gives
    // 256 * 34 = 8704 and Q4_0 gives 256 * 18 = 4608.
    const std::uint64_t b_row = wo_b_type == keel_gguf_q4_k ? low_width / 256 * 144
                                : wo_b_type == keel_gguf_q8_0 ? q8_row_bytes(low_width)
                                                              : (low_width + 31) / 32 * 18;
    if (!keel_gpu_model_range_fits(model_size, wo_a_offset, low_width * a_row) || !keel_gpu_model_range_fits(model_size, wo_b_offset, out_dim * b_row)) {
        std::fputs("keel: Metal Q4 attention output batch weights are outside the mapped model\n", stderr);
        return 0;
    }
    if (!keel_gpu_tensors_hold({{heads, {group_in, 4, n_tok, n_groups}}, {low, {n_tok, low_width, 4}}, {out, {out_dim, n_tok, 4}}})) {
        return keel_gpu_undersized("Q4 attention output batch");
    }
    keel_gpu_window w;
    w.buffer = keel_gpu_wrap_model_range(model_map, model_size, wo_a_offset, low_width * a_row, &w.offset);
    if (w.buffer == nullptr) return 0;
    const int low_done = keel_gpu_encode_on_current("Q4 attention output low", [&](gpu::CommandBuffer& cb) {
        return encode_id_tiles(cb, w, heads, low, group_in, rank, n_groups, n_tok, keel_gguf_q4_k, a_row);
    });
    return low_done != 0 &&
           keel_gpu_matmul_quant_impl_tensor(out, model_map, model_size, wo_b_offset, wo_b_type, low_width, out_dim, low, n_tok, 0) != 0;
}

int keel_gpu_attention_output_q8_batch_f16_tensor(keel_gpu_tensor, keel_gpu_tensor, keel_gpu_tensor, keel_gpu_tensor, const void*, std::uint64_t,
                                                  std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t,
                                                  keel_gpu_tensor, std::uint32_t) {
    return 0;
}

int keel_gpu_attention_output_low_q8_tensor(keel_gpu_tensor low, const void* model_map, std::uint64_t model_size, std::uint64_t wo_a_offset,
                                            std::uint64_t group_in, std::uint64_t rank, std::uint32_t n_groups, keel_gpu_tensor heads) {
    if (!keel_gpu_encode_ready()) return 0;
    if (group_in == 0 || rank == 0 || group_in > u32_limit || rank > u32_limit || n_groups == 0 || low == nullptr || heads == nullptr) return 0;
    // Only group_in has to fill whole blocks here. The joined width may be any length, because
    // Wo_b, whose rows have that length, is not read.
    if (group_in % 32 != 0 || rank * n_groups > u32_limit) {
        std::fputs("keel: Metal attention output low received invalid q8 dimensions\n", stderr);
        return 0;
    }
    const std::uint64_t a_bytes = rank * n_groups * q8_row_bytes(group_in);
    if (!keel_gpu_model_range_fits(model_size, wo_a_offset, a_bytes)) {
        std::fputs("keel: Metal attention output low weights are outside the mapped model\n", stderr);
        return 0;
    }
    if (!keel_gpu_tensors_hold({{heads, {group_in, 4, n_groups}}, {low, {rank, n_groups, 4}}})) return keel_gpu_undersized("attention output low");
    keel_gpu_window w;
    w.buffer = keel_gpu_wrap_model_range(model_map, model_size, wo_a_offset, a_bytes, &w.offset);
    if (w.buffer == nullptr) return 0;
    return keel_gpu_encode_on_current("attention output low",
                                      [&](gpu::CommandBuffer& cb) { return encode_direct(cb, low_record(group_in, rank, n_groups, 1, 0), w, heads, low); });
}

// Projects the groups from group_start to group_start + n_slice - 1. wo_a_offset is the start of
// the whole matrix, while `heads` and `low` hold just the slice, with its first group at their
// beginning.
int keel_gpu_attention_output_low_q4_K_slice_tensor(keel_gpu_tensor low, const void* model_map, std::uint64_t model_size, std::uint64_t wo_a_offset,
                                                    std::uint64_t group_in, std::uint64_t rank, std::uint64_t group_start, std::uint64_t n_slice,
                                                    keel_gpu_tensor heads) {
    if (!keel_gpu_encode_ready()) return 0;
    if (group_in == 0 || rank == 0 || n_slice == 0 || group_in > u32_limit || rank > u32_limit || n_slice > u32_limit) return 0;
    if (low == nullptr || heads == nullptr || model_map == nullptr) return 0;
    const std::uint64_t block = rank * q4_K_row_bytes(group_in);  // one group's rows (rank and group_in both fit 32 bits)
    std::uint64_t start_bytes = 0, slice_bytes = 0;
    // group_start has no 32-bit limit, so these products are checked for overflow. With group_in
    // 4096 and rank 1024 a block is 1024 * 2304 = 2359296 bytes, and group_start 2 skips 4718592.
    if (!keel_gpu_checked_product({group_start, block}, &start_bytes) || !keel_gpu_checked_product({n_slice, block}, &slice_bytes)) return 0;
    if (group_in % 256 != 0) {
        std::fputs("keel: Metal attention output low received invalid Q4_K dimensions\n", stderr);
        return 0;
    }
    // The first test rejects an offset that would wrap when start_bytes is added; without it a
    // wrapped sum could pass the range check.
    if (wo_a_offset > ~std::uint64_t{0} - start_bytes || !keel_gpu_model_range_fits(model_size, wo_a_offset + start_bytes, slice_bytes)) {
        std::fputs("keel: Metal Q4 attention output low weights are outside the mapped model\n", stderr);
        return 0;
    }
    if (!keel_gpu_tensors_hold({{heads, {group_in, 4, n_slice}}, {low, {rank, 4, n_slice}}})) return keel_gpu_undersized("Q4 attention output low");
    keel_gpu_window w;
    w.buffer = keel_gpu_wrap_model_range(model_map, model_size, wo_a_offset + start_bytes, slice_bytes, &w.offset);
    if (w.buffer == nullptr) return 0;
    const std::uint32_t groups = static_cast<std::uint32_t>(n_slice);
    // A nonzero row size selects the Q4_K strides in low_record. The multiple-of-256 check above
    // ensures that, as the shortest row is 144 bytes.
    const keel_gpu_args_mul_mv_id args = low_record(group_in, rank, groups, 1, 0, q4_K_row_bytes(group_in));
    return keel_gpu_encode_on_current("Q4 attention output low", [&](gpu::CommandBuffer& cb) { return encode_direct_q4_K(cb, args, w, heads, low); });
}
