/*
 * Turns token ids into embedding rows on the GPU, reading tables that lie in the mapped model
 * file, and repeats rows for the HC layout. Quantised entries go through embed_one or embed_batch,
 * which check the ranges, open a window on the table and encode a gather straight into the output.
 * The HC entries read an F16 table instead: they gather into a named scratch buffer and then
 * repeat each row n_hc times into the output, in that order within one command buffer. The public
 * encode functions do the recording for these entries and can also be appended to a command buffer
 * the caller holds. They do not check buffer sizes, which the tensor entries do beforehand.
 */
#include "keel/gpu/keel_gpu_embed.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_encode.h"

namespace {

// The record of the quantised gathers.
struct QuantRowsArgs {
    // The four 32-bit fields fill 16 bytes, with pad as the fourth, so the strides that follow are
    // aligned without a hidden gap. n_tokens holds the count of the current dispatch, not of the
    // whole call.
    std::int32_t n_embd, n_vocab, n_tokens, pad;
    // src_row_bytes is the packed size of a quantised row, dst_row_bytes the size of the same row
    // as floats. token_stride is the 4 bytes between ids.
    std::uint64_t src_row_bytes, dst_row_bytes, token_stride;
};
static_assert(sizeof(QuantRowsArgs) == 40 && offsetof(QuantRowsArgs, src_row_bytes) == 16);

// The record of the plain gathers (ne01: the table's rows, for the clamp).
struct PlainRowsArgs {
    // Both fields get the row width here. Together they take 8 bytes, which keeps the strides
    // after them aligned.
    std::int32_t ne00t, ne00;
    std::uint64_t nb01, nb02, nb03;
    // pad0 fills the gap that would otherwise open before nb10, and pad1 does the same for the
    // tail, making the record 96 bytes.
    std::int32_t ne10, pad0;
    std::uint64_t nb10, nb11, nb12;
    std::uint64_t nb1, nb2, nb3;
    std::int32_t ne01, pad1;
};
static_assert(sizeof(PlainRowsArgs) == 96 && offsetof(PlainRowsArgs, ne10) == 32 && offsetof(PlainRowsArgs, nb10) == 40 &&
              offsetof(PlainRowsArgs, ne01) == 88);

// Source extents and strides come first, then the destination's in the same shape, 48 bytes for
// each half. Strides are in bytes.
struct RepeatArgs {
    std::int32_t ne00, ne01, ne02, ne03;
    std::uint64_t nb00, nb01, nb02, nb03;
    std::int32_t ne0, ne1, ne2, ne3;
    std::uint64_t nb0, nb1, nb2, nb3;
};
static_assert(sizeof(RepeatArgs) == 96 && offsetof(RepeatArgs, ne0) == 48);

// Limits how many rows one dispatch takes along y. The quantised gather and the HC repeat both
// split their work by it; the plain gather folds its grid instead.
constexpr std::uint32_t tokens_per_dispatch = 65535;

// The null result doubles as the test for a supported type: the encode function rejects it before
// asking for a pipeline.
const char* quant_kernel(std::uint32_t type) {
    switch (type) {
    case keel_gguf_q8_0: return "kernel_get_rows_q8_0_f32";
    case keel_gguf_q4_0: return "kernel_get_rows_q4_0_f32";
    case keel_gguf_q4_k: return "kernel_get_rows_q4_K_f32";
    default: return nullptr;
    }
}

// Joins the parts into one line, for example "keel: Metal Q8_0 embedding range is outside the
// mapped model".
void print_line(const char* operation, const char* what) { std::fprintf(stderr, "keel: Metal %s %s\n", operation, what); }

// The bytes of a table of `n_vocab` rows of `type`; false for an
// unsupported type or a product past 64 bits.
bool table_bytes(std::uint32_t type, std::uint32_t n_vocab, std::uint32_t n_embd, std::uint64_t* row, std::uint64_t* all) {
    // The row size has to be filled in first, since the product reads it; `&&` guarantees that
    // order. With rows of 4352 bytes and 1000 tokens, `all` becomes 4352000.
    return keel_gpu_quant_row_bytes(type, n_embd, row) != 0 && keel_gpu_checked_product({*row, n_vocab}, all);
}

// One token of a quantised table, its row through an exact view (id 0)
// unless `whole_table`.
int embed_one(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t table_offset, std::uint32_t type,
              std::uint32_t n_vocab, std::int32_t token, std::uint32_t n_embd, const char* operation, const char* label, bool whole_table) {
    if (!keel_gpu_encode_ready()) return 0;
    // The sign is tested before the cast, because a negative token turned unsigned would be a huge
    // number and the comparison alone would hide what was wrong with it.
    if (out == nullptr || n_vocab == 0 || token < 0 || static_cast<std::uint32_t>(token) >= n_vocab || n_embd == 0) return 0;
    if (!keel_gpu_tensor_holds(out, 4ull * n_embd)) return keel_gpu_undersized(operation, "output buffer");
    std::uint64_t row = 0;
    std::uint64_t all = 0;
    // The whole table must fit the mapped model even when only one row will be viewed, so a wrong
    // offset or vocabulary size is reported whichever token is asked for.
    if (!table_bytes(type, n_vocab, n_embd, &row, &all) || !keel_gpu_model_range_fits(model_size, table_offset, all)) {
        print_line(operation, "range is outside the mapped model");
        return 0;
    }
    // The multiplication is done in 64 bits, as tables can pass 4 GiB. With 1000 rows of 4352
    // bytes, token 999 starts at 4347648 and ends exactly at the table's 4352000.
    const std::uint64_t row_start = row * static_cast<std::uint64_t>(token);
    if (row_start + row > all) {
        print_line(operation, "token row is outside the mapped table");
        return 0;
    }
    keel_gpu_window window;
    // The id must match the window: the token itself when the window starts at the table, and 0
    // when it starts at the token's own row. Keeping the token with an exact view would index past
    // the single row that the view is asked for.
    std::int32_t id = token;
    if (whole_table) {
        if (!keel_gpu_model_window(model_map, model_size, table_offset, all, "embedding range", &window)) return 0;
    } else {
        if (!keel_gpu_model_exact_window(model_map, model_size, table_offset + row_start, row, "embedding range", &window)) return 0;
        id = 0;
    }
    return keel_gpu_encode_on_current(label, [&](gpu::CommandBuffer& cb) {
        // n_vocab still gives the full table's rows when the window covers one row, so the record
        // does not describe the view's size. The id travels as a host value, which the gather
        // accepts for a single token.
        return keel_gpu_encode_get_rows_quant(&cb, window.buffer, window.offset, type, nullptr, 0, &id, out->buffer, out->offset, n_vocab, 1, n_embd);
    });
}

int embed_batch(keel_gpu_tensor out, keel_gpu_tensor tokens, const void* model_map, std::uint64_t model_size, std::uint64_t table_offset,
                std::uint32_t type, std::uint32_t n_vocab, std::uint32_t n_tokens, std::uint32_t n_embd, const char* operation, const char* label) {
    if (!keel_gpu_encode_ready()) return 0;
    if (out == nullptr || tokens == nullptr || n_vocab == 0 || n_tokens == 0 || n_embd == 0) return 0;
    // The output needs n_tokens rows of n_embd floats and the id tensor 4 bytes per token: 8
    // tokens of width 4096 take 131072 and 32 bytes.
    if (!keel_gpu_tensors_hold({{out, {4, n_embd, n_tokens}}, {tokens, {4, n_tokens}}})) return keel_gpu_undersized(operation);
    std::uint64_t row = 0;
    std::uint64_t all = 0;
    if (!table_bytes(type, n_vocab, n_embd, &row, &all) || !keel_gpu_model_range_fits(model_size, table_offset, all)) {
        print_line(operation, "range is outside the mapped model");
        return 0;
    }
    keel_gpu_window window;
    // The ids sit in a GPU tensor and are not read on the CPU here, so the rows they pick are
    // unknown and the window has to span the whole table.
    if (!keel_gpu_model_window(model_map, model_size, table_offset, all, "embedding range", &window)) return 0;
    return keel_gpu_encode_on_current(label, [&](gpu::CommandBuffer& cb) {
        return keel_gpu_encode_get_rows_quant(&cb, window.buffer, window.offset, type, tokens->buffer, tokens->offset, nullptr, out->buffer,
                                              out->offset, n_vocab, n_tokens, n_embd);
    });
}

// The F16 table's window for the HC entries; false after the range line.
bool hc_table(const void* model_map, std::uint64_t model_size, std::uint64_t table_offset, std::uint32_t n_vocab, std::uint32_t n_embd,
              const char* operation, keel_gpu_window* window) {
    std::uint64_t all = 0;
    // The leading 2 is the size of an F16 value, so this is the table's full byte count; a product
    // that does not fit fails here before the range test uses it.
    if (!keel_gpu_checked_product({2, n_embd, n_vocab}, &all) || !keel_gpu_model_range_fits(model_size, table_offset, all)) {
        print_line(operation, "range is outside the mapped model");
        return false;
    }
    // The joined label is a temporary that lives until the end of this statement, long enough for
    // the call but not for a pointer kept afterwards.
    return keel_gpu_model_window(model_map, model_size, table_offset, all, (std::string(operation) + " range").c_str(), window);
}

}  // namespace

// Encodes a gather of quantised rows into floats. Ids come from a buffer, or from one host value
// when `ids` is null; if both are given the buffer wins. The row size is worked out from the type
// and width, so the caller passes only the table's offset.
bool keel_gpu_encode_get_rows_quant(gpu::CommandBuffer* cb, const keel_gpu_buffer& table, std::uint64_t table_offset, std::uint32_t type,
                                    const keel_gpu_buffer& ids, std::uint64_t ids_offset, const std::int32_t* host_id, const keel_gpu_buffer& out,
                                    std::uint64_t out_offset, std::uint32_t n_vocab, std::uint32_t n_tokens, std::uint32_t n_embd) {
    std::uint64_t row = 0;
    if (cb == nullptr || table == nullptr || out == nullptr || n_tokens == 0 || quant_kernel(type) == nullptr) return false;
    // A host id is a single value, so without an id buffer exactly one token is accepted. The same
    // line fills `row`, which the record below depends on.
    if ((ids == nullptr && (host_id == nullptr || n_tokens != 1)) || keel_gpu_quant_row_bytes(type, n_embd, &row) == 0) return false;
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline(quant_kernel(type));
    if (pipeline == nullptr) return false;
    // The number of values one group along x covers: 256 for q4_K and 32 for the other two types.
    // A width of 4096 therefore takes 16 or 128 groups per token.
    const std::uint32_t block = type == keel_gguf_q4_k ? 256 : 32;
    // Tokens go along y, at most 65,535 a dispatch.
    for (std::uint32_t first = 0; first < n_tokens; first += tokens_per_dispatch) {
        // 150000 tokens go out as 65535, 65535 and 18930. `first` cannot wrap around, because
        // 65535 * 65537 is exactly the largest 32-bit value, so the loop ends even for the largest
        // n_tokens.
        const std::uint32_t count = std::min(n_tokens - first, tokens_per_dispatch);
        const QuantRowsArgs args{static_cast<std::int32_t>(n_embd), static_cast<std::int32_t>(n_vocab), static_cast<std::int32_t>(count), 0, row,
                                 4ull * n_embd, 4};
        if (!cb->set_bytes(0, &args, sizeof args)) return false;
        if (ids != nullptr) {
            // Both the id offset and the output offset move on with `first`, so every dispatch can
            // count its tokens from zero. The second round starts 262140 bytes into the ids. The
            // table offset stays put, since ids refer to the whole table.
            cb->bind_buffer(2, ids, ids_offset + 4ull * first);
        } else if (!cb->set_bytes(2, host_id, 4)) {
            return false;
        }
        cb->bind_buffer(1, table, table_offset);
        cb->bind_buffer(3, out, out_offset + 4ull * n_embd * first);
        // Rounding up gives a width that is not a multiple of the block a last, partly filled
        // group.
        cb->dispatch(*pipeline, {(n_embd + block - 1) / block, count, 1}, "get rows quant");
    }
    return true;
}

bool keel_gpu_encode_get_rows_q8_0(gpu::CommandBuffer* cb, const keel_gpu_buffer& table, std::uint64_t table_offset, const keel_gpu_buffer& ids,
                                   std::uint64_t ids_offset, const std::int32_t* host_id, const keel_gpu_buffer& out, std::uint64_t out_offset,
                                   std::uint32_t n_vocab, std::uint32_t n_tokens, std::uint32_t n_embd) {
    return keel_gpu_encode_get_rows_quant(cb, table, table_offset, keel_gguf_q8_0, ids, ids_offset, host_id, out, out_offset, n_vocab, n_tokens,
                                          n_embd);
}

// Gathers rows of an unquantised table. Unlike the quantised gather it takes any number of host
// ids, and it covers them in one dispatch by folding the grid rather than looping.
bool keel_gpu_encode_get_rows_plain(gpu::CommandBuffer* cb, keel_gpu_plain_table kind, const keel_gpu_buffer& table, std::uint64_t table_offset,
                                    const keel_gpu_buffer& ids, std::uint64_t ids_offset, const std::int32_t* host_ids, const keel_gpu_buffer& out,
                                    std::uint64_t out_offset, std::uint32_t n_rows, std::uint32_t n_ids, std::uint32_t width) {
    if (cb == nullptr || table == nullptr || out == nullptr || (ids == nullptr && host_ids == nullptr) || n_rows == 0 || n_ids == 0 || width == 0) {
        return false;
    }
    // Any kind other than f32 and f16 falls through to the i32 kernel, so a new table kind needs
    // its own case here and in the value size below.
    const char* kernel = kind == keel_gpu_plain_table::f32 ? "kernel_get_rows_f32" : kind == keel_gpu_plain_table::f16 ? "kernel_get_rows_f16"
                                                                                                                         : "kernel_get_rows_i32";
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline(kernel);
    if (pipeline == nullptr) return false;
    // Only the source stride depends on the kind; output values are always 4 bytes. An F16 row of
    // width 4096 is read as 8192 bytes and written as 16384.
    const std::uint64_t value = kind == keel_gpu_plain_table::f16 ? 2 : 4;
    const std::uint64_t table_row = value * width;
    const std::uint64_t out_row = 4ull * width;
    // The table counts as a single plane, so its two outer strides are equal, and the same holds
    // for the ids and the output. n_rows goes near the end as the bound for ids.
    const PlainRowsArgs args{static_cast<std::int32_t>(width), static_cast<std::int32_t>(width), table_row, table_row * n_rows, table_row * n_rows,
                             static_cast<std::int32_t>(n_ids), 0, 4, 4ull * n_ids, 4ull * n_ids, out_row, out_row * n_ids, out_row * n_ids,
                             static_cast<std::int32_t>(n_rows), 0};
    if (!cb->set_bytes(0, &args, sizeof args)) return false;
    if (ids != nullptr) {
        cb->bind_buffer(2, ids, ids_offset);
    } else if (!keel_gpu_bind_host_ints(*cb, 2, host_ids, n_ids, "keel_get_rows_ids")) {
        return false;
    }
    cb->bind_buffer(1, table, table_offset);
    cb->bind_buffer(3, out, out_offset);
    // The groups needed for one row are multiplied by the number of ids, so the grid is a flat
    // list of row pieces and not a token axis as in the quantised gather.
    const keel_gpu_groups chunks = keel_gpu_full_groups(*pipeline, width);
    cb->dispatch(*pipeline, keel_gpu_fold_grid_z(chunks.groups * n_ids, 1), "get rows");
    return true;
}

bool keel_gpu_encode_get_rows_f16(gpu::CommandBuffer* cb, const keel_gpu_buffer& table, std::uint64_t table_offset, const keel_gpu_buffer& ids,
                                  std::uint64_t ids_offset, const keel_gpu_buffer& out, std::uint32_t n_vocab, std::uint32_t n_tokens,
                                  std::uint32_t n_embd) {
    // This form has no host ids to fall back on, so the id buffer is required. Output starts at
    // offset 0, which suits the scratch buffer the HC entry passes.
    if (ids == nullptr) return false;
    return keel_gpu_encode_get_rows_plain(cb, keel_gpu_plain_table::f16, table, table_offset, ids, ids_offset, nullptr, out, 0, n_vocab, n_tokens,
                                          n_embd);
}

// Writes n_hc copies of each source row next to each other, so copy h of row r lands at row r *
// n_hc + h of the output. With n_hc = 4, source row 2 fills output rows 8 to 11.
bool keel_gpu_encode_repeat_hc_embedding(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, const keel_gpu_buffer& dst,
                                         std::uint64_t dst_offset, std::uint32_t n_rows, std::uint32_t n_embd, std::uint32_t n_hc) {
    if (cb == nullptr || src == nullptr || dst == nullptr || n_rows == 0 || n_embd == 0 || n_hc == 0) return false;
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_repeat_f32");
    if (pipeline == nullptr) return false;
    const std::uint64_t row = 4ull * n_embd;
    // Rows go along y, at most 65,535 a dispatch.
    for (std::uint32_t first = 0; first < n_rows; first += tokens_per_dispatch) {
        const std::uint32_t count = std::min(n_rows - first, tokens_per_dispatch);
        // Each source row is its own plane of height 1, and the destination plane has height n_hc;
        // that is what makes the row repeat inside its plane. For n_embd 4096 and n_hc 4, planes
        // are 16384 bytes apart in the source and 65536 in the destination.
        const RepeatArgs args{static_cast<std::int32_t>(n_embd), 1, static_cast<std::int32_t>(count), 1, 4, row, row, row * count,
                              static_cast<std::int32_t>(n_embd), static_cast<std::int32_t>(n_hc), static_cast<std::int32_t>(count), 1,
                              4, row, row * n_hc, row * count * n_hc};
        if (!cb->set_bytes(0, &args, sizeof args)) return false;
        cb->bind_buffer(1, src, src_offset + row * first);
        // The destination moves n_hc times as fast as the source. Using the same step for both
        // would make a later dispatch overwrite copies from an earlier one whenever n_hc is above
        // 1.
        cb->bind_buffer(2, dst, dst_offset + row * n_hc * first);
        cb->dispatch(*pipeline, {n_hc, count, 1}, "repeat hc");
    }
    return true;
}

int keel_gpu_embed_token_q8_0_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t table_offset,
                                     std::uint32_t n_vocab, std::int32_t token, std::uint32_t n_embd) {
    // The switch is read on each call and swaps the one-row view for a window on the whole table,
    // which also changes the id that is sent.
    const bool whole_table = base::switches().keel_gpu_no_token_embed_exact_view;
    return embed_one(out, model_map, model_size, table_offset, keel_gguf_q8_0, n_vocab, token, n_embd, "Q8_0 embedding", "q8_0 embed token",
                     whole_table);
}

int keel_gpu_embed_tokens_q8_0_tensor(keel_gpu_tensor out, keel_gpu_tensor tokens, const void* model_map, std::uint64_t model_size,
                                      std::uint64_t table_offset, std::uint32_t n_vocab, std::uint32_t n_tokens, std::uint32_t n_embd) {
    return embed_batch(out, tokens, model_map, model_size, table_offset, keel_gguf_q8_0, n_vocab, n_tokens, n_embd, "Q8_0 batched embedding",
                       "q8_0 embed tokens");
}

int keel_gpu_embed_token_quant_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t table_offset,
                                      std::uint32_t type, std::uint32_t n_vocab, std::int32_t token, std::uint32_t n_embd) {
    // Q8_0 is passed on so that it keeps its own messages, its label and the whole-table switch.
    // Other types use the one-row view without looking at the switch.
    if (type == keel_gguf_q8_0) return keel_gpu_embed_token_q8_0_tensor(out, model_map, model_size, table_offset, n_vocab, token, n_embd);
    return embed_one(out, model_map, model_size, table_offset, type, n_vocab, token, n_embd, "quant embedding", "quant embed token", false);
}

int keel_gpu_embed_tokens_quant_tensor(keel_gpu_tensor out, keel_gpu_tensor tokens, const void* model_map, std::uint64_t model_size,
                                       std::uint64_t table_offset, std::uint32_t type, std::uint32_t n_vocab, std::uint32_t n_tokens,
                                       std::uint32_t n_embd) {
    // Forwarding Q8_0 changes only the operation name and label; both paths end in embed_batch
    // with the same arguments.
    if (type == keel_gguf_q8_0) {
        return keel_gpu_embed_tokens_q8_0_tensor(out, tokens, model_map, model_size, table_offset, n_vocab, n_tokens, n_embd);
    }
    return embed_batch(out, tokens, model_map, model_size, table_offset, type, n_vocab, n_tokens, n_embd, "quant batched embedding",
                       "quant embed tokens");
}

int keel_gpu_embed_token_hc_tensor(keel_gpu_tensor out_hc, const void* model_map, std::uint64_t model_size, std::uint64_t table_offset,
                                   std::uint32_t n_vocab, std::int32_t token, std::uint32_t n_embd, std::uint32_t n_hc) {
    if (!keel_gpu_encode_ready()) return 0;
    if (out_hc == nullptr || n_vocab == 0 || token < 0 || static_cast<std::uint32_t>(token) >= n_vocab || n_embd == 0 || n_hc == 0) return 0;
    if (!keel_gpu_tensors_hold({{out_hc, {4, n_embd, n_hc}}})) return keel_gpu_undersized("graph embedding", "HC output buffer");
    keel_gpu_window table;
    // The window covers the full table here, so the token is used as the row id unchanged, unlike
    // in embed_one's exact view.
    if (!hc_table(model_map, model_size, table_offset, n_vocab, n_embd, "graph embedding", &table)) return 0;
    // Holds the single gathered row as floats between the two steps. The batched entry asks for
    // its scratch under the same name but with room for n_tokens rows.
    const std::shared_ptr<gpu::Buffer> rows = keel_gpu_named_scratch("keel_embed_rows", 4ull * n_embd);
    if (rows == nullptr) return 0;
    return keel_gpu_encode_on_current("graph embed token", [&](gpu::CommandBuffer& cb) {
        // The repeat reads what the gather writes to the scratch, so the gather must be encoded
        // first; `&&` also skips the repeat if the gather could not be encoded.
        return keel_gpu_encode_get_rows_plain(&cb, keel_gpu_plain_table::f16, table.buffer, table.offset, nullptr, 0, &token, rows, 0, n_vocab, 1,
                                              n_embd) &&
               keel_gpu_encode_repeat_hc_embedding(&cb, rows, 0, out_hc->buffer, out_hc->offset, 1, n_embd, n_hc);
    });
}

int keel_gpu_embed_tokens_hc_tensor(keel_gpu_tensor out_hc, keel_gpu_tensor tokens, const void* model_map, std::uint64_t model_size,
                                    std::uint64_t table_offset, std::uint32_t n_vocab, std::uint32_t n_tokens, std::uint32_t n_embd,
                                    std::uint32_t n_hc) {
    if (!keel_gpu_encode_ready()) return 0;
    if (out_hc == nullptr || tokens == nullptr || n_vocab == 0 || n_tokens == 0 || n_embd == 0 || n_hc == 0) return 0;
    // The output needs n_hc rows per token: 8 tokens with n_embd 4096 and n_hc 4 take 524288
    // bytes.
    if (!keel_gpu_tensors_hold({{out_hc, {4, n_tokens, n_embd, n_hc}}, {tokens, {4, n_tokens}}})) {
        return keel_gpu_undersized("graph batched embedding");
    }
    keel_gpu_window table;
    if (!hc_table(model_map, model_size, table_offset, n_vocab, n_embd, "graph batched embedding", &table)) return 0;
    const std::shared_ptr<gpu::Buffer> rows = keel_gpu_named_scratch("keel_embed_rows", 4ull * n_embd * n_tokens);
    if (rows == nullptr) return 0;
    return keel_gpu_encode_on_current("graph embed tokens", [&](gpu::CommandBuffer& cb) {
        return keel_gpu_encode_get_rows_f16(&cb, table.buffer, table.offset, tokens->buffer, tokens->offset, rows, n_vocab, n_tokens, n_embd) &&
               keel_gpu_encode_repeat_hc_embedding(&cb, rows, 0, out_hc->buffer, out_hc->offset, n_tokens, n_embd, n_hc);
    });
}

int keel_gpu_repeat_hc_tensor(keel_gpu_tensor out_hc, keel_gpu_tensor in, std::uint32_t n_embd, std::uint32_t n_hc) {
    if (!keel_gpu_encode_ready()) return 0;
    if (out_hc == nullptr || in == nullptr || n_embd == 0 || n_hc == 0) return 0;
    if (!keel_gpu_tensors_hold({{in, {4, n_embd}}, {out_hc, {4, n_embd, n_hc}}})) return keel_gpu_undersized("HC repeat");
    return keel_gpu_encode_on_current("HC repeat", [&](gpu::CommandBuffer& cb) {
        // A row count of 1 makes this the single-row case of the entry below, with the same layout
        // of copies.
        return keel_gpu_encode_repeat_hc_embedding(&cb, in->buffer, in->offset, out_hc->buffer, out_hc->offset, 1, n_embd, n_hc);
    });
}

int keel_gpu_repeat_hc_rows_tensor(keel_gpu_tensor out_hc, keel_gpu_tensor in, std::uint32_t n_rows, std::uint32_t n_embd, std::uint32_t n_hc) {
    if (!keel_gpu_encode_ready()) return 0;
    if (out_hc == nullptr || in == nullptr || n_rows == 0 || n_embd == 0 || n_hc == 0) return 0;
    // The input holds n_rows rows and the output n_hc times as many; the order of factors in these
    // lists does not affect the byte count.
    if (!keel_gpu_tensors_hold({{in, {4, n_embd, n_rows}}, {out_hc, {4, n_embd, n_hc, n_rows}}})) return keel_gpu_undersized("HC row repeat");
    return keel_gpu_encode_on_current("HC row repeat", [&](gpu::CommandBuffer& cb) {
        return keel_gpu_encode_repeat_hc_embedding(&cb, in->buffer, in->offset, out_hc->buffer, out_hc->offset, n_rows, n_embd, n_hc);
    });
}
