/*
 * Encodes one attention step in which new tokens read a ring of raw rows and their selected
 * compressed rows. The entry point checks the shape, the tensor sizes and the sink range first, so
 * a bad call encodes nothing, then hands a `Shape` to `encode` inside the current command buffer.
 * `encode` may first sort the selected ids into a named scratch buffer; the attention dispatch
 * then reads either that scratch or the caller's tensor, so the sort has to come before it.
 */
#include "keel/gpu/keel_gpu_indexed_attention.h"

#include <cmath>
#include <cstdio>

#include "gpu/gpu_commands.h"
#include "gpu/gpu_pipeline.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_modes.h"

namespace {

// The one head width accepted: `shape_ok` refuses others, because the strides below are built from
// this constant and not from the caller's `head_dim`. An F32 row is 4 x 512 = 2,048 bytes.
constexpr std::uint32_t dim = 512;
constexpr std::uint64_t row_bytes = 4ull * dim;

struct Shape {
    std::uint32_t n_tokens, pos0, n_raw, raw_cap, raw_start, n_comp, top_k, window, ratio, n_head;
    bool comp_is_f16;
};

// The raw rows must fit the ring once (`n_raw` <= `raw_cap`) and start inside it. A nonzero
// `top_k` no larger than `n_comp` also rules out an empty compressed tensor, and `ratio` is a
// divisor, so it cannot be 0.
bool shape_ok(const Shape& s, std::uint32_t head_dim) {
    if (s.n_tokens == 0 || s.n_raw == 0 || s.n_raw > s.raw_cap || s.raw_start >= s.raw_cap || s.n_head == 0 || head_dim != dim) return false;
    // The bit test admits powers of two only: 64 & 63 is 0 and passes, 96 & 95 is 64 and fails.
    if (s.top_k == 0 || s.top_k > s.n_comp || (s.top_k & (s.top_k - 1)) != 0) return false;
    return s.ratio >= 1;
}

// The sort of each token's ids: a copy of the `topk` rows sorted ascending.
bool encode_sort(gpu::CommandBuffer& cb, const gpu::Pipeline& sort, const Shape& s, keel_gpu_tensor topk,
                 const std::shared_ptr<gpu::Buffer>& sorted) {
    struct SortArgs {
        std::int64_t ne00, ne01;
        std::uint64_t nb00, nb01;
        std::int64_t ne0, ne1;
        std::uint64_t nb0, nb1;
    };
    // Source and result rows are both packed, so one stride serves the two sides; 64 ids make 256
    // bytes.
    const std::uint64_t stride = 4ull * s.top_k;
    const SortArgs args{s.top_k, s.n_tokens, 4, stride, s.top_k, s.n_tokens, 4, stride};
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    keel_gpu_bind_tensor(cb, 1, topk);
    cb.bind_buffer(2, sorted, 0);
    cb.dispatch(sort, {s.n_tokens, 1, 1}, "indexed attention top-k sort");
    return true;
}

bool encode(gpu::CommandBuffer& cb, const Shape& s, const keel_gpu_window& sinks, keel_gpu_tensor q, keel_gpu_tensor raw_kv,
            keel_gpu_tensor comp_kv, keel_gpu_tensor topk, keel_gpu_tensor out) {
    // Both pipelines are fetched before anything is encoded. The sort pipeline and its thread
    // limit are checked even when the sort is skipped, so a one-token call is bound by the same
    // `top_k` limit.
    const gpu::Pipeline* sort = keel_gpu_hot_pipeline(keel_gpu_get_pipeline("kernel_dsv4_sort_i32_rows_asc"), "kernel_dsv4_sort_i32_rows_asc");
    const char* name = s.n_tokens == 1 ? "kernel_dsv4_indexed_mixed_attention_heads8_rb16" : "kernel_dsv4_indexed_mixed_attention_heads8";
    const gpu::Pipeline* attention = keel_gpu_hot_pipeline(keel_gpu_get_pipeline(name), name);
    if (sort == nullptr || attention == nullptr) return false;
    if (s.top_k > sort->local_size[0]) {
        std::fprintf(stderr, "keel: Metal indexed attention top-k exceeds sort threadgroup limit\n");
        return false;
    }
    // Starts out pointing at the caller's ids, at the tensor's own offset. If the sort runs,
    // buffer and offset must change together, since the scratch begins at 0.
    std::shared_ptr<gpu::Buffer> ids = topk->buffer;
    std::uint64_t ids_offset = topk->offset;
    if (s.n_tokens != 1 || keel_gpu_modes().quality_mode != 0) {
        ids = keel_gpu_named_scratch("keel_indexed_topk_sorted", 4ull * s.n_tokens * s.top_k);
        if (ids == nullptr || !encode_sort(cb, *sort, s, topk, ids)) return false;
        ids_offset = 0;
    }
    // Filled by position, so the order must follow the record in the header; the lone 0 is `pad0`.
    // Compressed rows step 1,024 bytes as F16 and 2,048 as F32. The scale is 1 / sqrt(512), about
    // 0.0442.
    const keel_metal_args_dsv4_indexed_attention args{s.n_tokens,
                                                      s.n_head,
                                                      s.n_raw,
                                                      s.raw_cap,
                                                      s.raw_start,
                                                      s.n_comp,
                                                      s.top_k,
                                                      s.pos0,
                                                      s.window,
                                                      s.ratio,
                                                      s.comp_is_f16 ? 1u : 0u,
                                                      0,
                                                      row_bytes * s.n_head,
                                                      row_bytes,
                                                      row_bytes,
                                                      s.comp_is_f16 ? 2ull * dim : row_bytes,
                                                      4ull * s.top_k,
                                                      row_bytes * s.n_head,
                                                      row_bytes,
                                                      1.0f / std::sqrt(static_cast<float>(dim))};
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    keel_gpu_bind_tensor(cb, 1, q);
    keel_gpu_bind_tensor(cb, 2, raw_kv);
    keel_gpu_bind_tensor(cb, 3, comp_kv);
    cb.bind_buffer(4, ids, ids_offset);
    cb.bind_buffer(5, sinks.buffer, sinks.offset);
    keel_gpu_bind_tensor(cb, 6, out);
    // Heads go in groups of eight, rounded up: 12 heads give (12 + 7) / 8 = 2 groups for each
    // token.
    cb.dispatch(*attention, {s.n_tokens, (s.n_head + 7) / 8, 1}, "indexed mixed attention");
    return true;
}

}  // namespace

int keel_gpu_attention_indexed_mixed_batch_heads_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                                        std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor raw_kv,
                                                        keel_gpu_tensor comp_kv, bool comp_is_f16, keel_gpu_tensor topk,
                                                        std::uint32_t n_tokens, std::uint32_t pos0, std::uint32_t n_raw,
                                                        std::uint32_t raw_cap, std::uint32_t raw_start, std::uint32_t n_comp,
                                                        std::uint32_t top_k, std::uint32_t window, std::uint32_t ratio,
                                                        std::uint32_t n_head, std::uint32_t head_dim) {
    if (!keel_gpu_encode_ready()) return 0;
    const Shape s{n_tokens, pos0, n_raw, raw_cap, raw_start, n_comp, top_k, window, ratio, n_head, comp_is_f16};
    if (q == nullptr || raw_kv == nullptr || out == nullptr || comp_kv == nullptr || topk == nullptr || model_map == nullptr) return 0;
    if (!shape_ok(s, head_dim)) return 0;
    const std::uint64_t rows = std::uint64_t(n_tokens) * n_head;
    // The raw tensor must hold all `raw_cap` rows, not just `n_raw`, because the live rows can
    // wrap to any physical slot of the ring.
    if (!keel_gpu_tensors_hold({{q, {rows, row_bytes}},
                                {out, {rows, row_bytes}},
                                {raw_kv, {raw_cap, row_bytes}},
                                {comp_kv, {n_comp, comp_is_f16 ? 2ull * dim : row_bytes}},
                                {topk, {n_tokens, top_k, 4}}})) {
        return keel_gpu_undersized("indexed mixed attention");
    }
    keel_gpu_window sinks;
    if (!keel_gpu_model_window(model_map, model_size, sinks_offset, 4ull * n_head, "indexed attention sinks range", &sinks)) return 0;
    // The lambda refers to locals of this call, `s` and `sinks` among them, so it must not outlive
    // it.
    return keel_gpu_encode_on_current("graph indexed mixed attention heads",
                                      [&](gpu::CommandBuffer& cb) { return encode(cb, s, sinks, q, raw_kv, comp_kv, topk, out); });
}
