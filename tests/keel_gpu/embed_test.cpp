/*
 * Writes a small GGUF file of seeded tables, maps it, and checks the rows the GPU gathers from the
 * mapping against the same rows decoded on the CPU. The fixture records where each table starts as
 * it lays the file out and keeps a copy of the file's bytes, from which the references are made,
 * so the expected values never pass through the GPU. Outputs are compared as 32-bit words, and
 * those where untouched places matter are filled with a sentinel first. The GPU state must be torn
 * down before the mapping it reads from is unmapped.
 */
#include <fcntl.h>
#include <ggml.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <vector>

#include "fixtures/gguf_writer.h"
#include "gpu/gpu_commands.h"
#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_embed.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_set_rows.h"
#include "keel/gpu/keel_gpu_tensor.h"

namespace embed_test {

using fixtures::GgmlType;
using keel_gpu_test::GpuTest;

// Buffers are compared as integers for this reason too: as a float, a NaN never equals itself.
constexpr std::uint32_t sentinel = 0x7fa5a5a5u;  // a NaN no kernel writes

// One table of the written file: its type, the values a row holds, the
// values a row is padded to (whole blocks) and its rows.
struct Table {
    const char* name;
    GgmlType type;
    std::uint32_t n_embd;
    std::uint32_t padded;
    std::uint32_t n_vocab;
    // Counted in bytes from the start of the file and filled in by SetUp, since it depends on the
    // size of the finished header.
    std::uint64_t offset = 0;
};

struct Tensor {
    keel_gpu_tensor t;
    explicit Tensor(std::uint64_t bytes) : t(keel_gpu_tensor_alloc(bytes)) {}
    ~Tensor() { keel_gpu_tensor_free(t); }
    void fill_sentinel() {
        // Covers the whole allocation in 32-bit words, so a write beyond the expected rows changes
        // a known pattern.
        std::vector<std::uint32_t> s(t->bytes / 4, sentinel);
        EXPECT_TRUE(keel_gpu_tensor_write(t, 0, s.data(), s.size() * 4));
    }
    // The start is in bytes but the length in words: row k of packed rows begins at 4 * n_embd *
    // k.
    std::vector<std::uint32_t> words(std::uint64_t at, std::size_t n) {
        std::vector<std::uint32_t> out(n);
        EXPECT_TRUE(keel_gpu_tensor_read(t, at, out.data(), 4 * n));
        return out;
    }
};

// Seeded tables in a written GGUF file, mapped and covered by model views.
class Embeddings : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        start_on({"kernel_get_rows_f32", "kernel_get_rows_f16", "kernel_get_rows_i32", "kernel_get_rows_q8_0_f32", "kernel_get_rows_q4_0_f32",
                  "kernel_get_rows_q4_K_f32", "kernel_repeat_f32", "kernel_set_rows_f32_i32"});
        fixtures::GgufWriter writer;
        // The offsets computed below round to the same 64 bytes. If the two differed, tables after
        // the first could be looked up in the wrong place.
        writer.set("general.alignment", fixtures::GgufValue::u32(64));
        // Written at the padded width because a quantised row is stored in whole blocks. The seed
        // includes that width, which differs between the tables, so no two share their values.
        for (Table& t : tables) writer.addTensorSeeded(t.name, {t.padded, t.n_vocab}, t.type, 11 + t.padded, 2.0f);
        writer.addTensorI32("i32", {5, 3}, {1, 2, 3, 4, 5, 10, 20, 30, 40, 50, -1, -2, -3, -4, -5});
        // Taken after the last tensor is added: the GGUF header describes each tensor, so its size
        // is final only then.
        std::uint64_t at = writer.header().size();
        for (std::size_t i = 0; i < writer.tensors().size(); ++i) {
            if (i < std::size(tables)) tables[i].offset = at;
            if (i == std::size(tables)) i32_offset = at;
            // Rounds up to the next multiple of 64. The Q8_0 table has 7 rows of 136 bytes, 952 in
            // all, and so takes 960.
            at += (writer.tensors()[i].byteSize() + 63) / 64 * 64;
        }
        const std::filesystem::path path = root_ / "tables.gguf";
        writer.write(path);
        file_ = writer.bytes();
        keel_gpu_test::mapModelFile(path, fd_, map_, size_);
    }
    void TearDown() override {
        // The model views lie over the mapping, so the GPU side lets go of it before munmap takes
        // the pages away.
        keel_gpu_cleanup();
        ::munmap(map_, size_);
        ::close(fd_);
        GpuTest::TearDown();
    }
    // ggml's decoding of row `row` of a table, as bits, `n_embd` values.
    std::vector<std::uint32_t> ggml_row(const Table& t, std::uint32_t row) const {
        // The stride comes from the padded width: 100 values in Q8_0 are stored as 128, four
        // blocks of 34 bytes, so row 2 starts 272 bytes into the table.
        const std::uint64_t row_bytes = ggml_row_size(static_cast<ggml_type>(t.type), t.padded);
        std::vector<float> values(t.padded);
        ggml_get_type_traits(static_cast<ggml_type>(t.type))->to_float(file_.data() + t.offset + row * row_bytes, values.data(), t.padded);
        std::vector<std::uint32_t> bits(t.n_embd);
        // Copies the first n_embd values and drops the decoded padding, as the GPU output holds no
        // padding either.
        std::memcpy(bits.data(), values.data(), 4 * t.n_embd);
        return bits;
    }
    Tensor ids(const std::vector<std::int32_t>& values) {
        Tensor t(4 * values.size());
        EXPECT_TRUE(keel_gpu_tensor_write(t.t, 0, values.data(), 4 * values.size()));
        return t;
    }
    // Order matters: SetUp matches tables to written tensors by position, and the tests pick by
    // index, with the quantised types at 0 to 2, F16 at 3 and F32 at 4. Q8_0 and Q4_0 have widths
    // that end inside a block of 32, so 100 is padded to 128 and 4,010 to 4,032.
    Table tables[5] = {
        {"q8_0", GgmlType::Q8_0, 100, 128, 7},   {"q4_0", GgmlType::Q4_0, 4010, 4032, 3}, {"q4_k", GgmlType::Q4_K, 512, 512, 5},
        {"f16", GgmlType::F16, 100, 100, 9},     {"f32", GgmlType::F32, 33, 33, 5},
    };
    std::uint64_t i32_offset = 0;
    std::string file_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    void* map_ = nullptr;
};

TEST_F(Embeddings, QuantisedRowsEqualGgmlAloneBatchedAndThroughEitherWindow) {
    // The loop runs over copies of the entries, whose offsets SetUp has already filled in.
    for (const Table& t : {tables[0], tables[1], tables[2]}) {
        const auto type = static_cast<std::uint32_t>(t.type);
        const std::uint32_t last = t.n_vocab - 1;
        Tensor out(4ull * t.padded * 4);
        // The first pass runs with the variable absent from the environment and the second with it
        // present. Both must give the same bits.
        for (const char* whole : {static_cast<const char*>(nullptr), ""}) {
            if (whole != nullptr) {
                ::setenv("KEEL_METAL_DISABLE_TOKEN_EMBED_EXACT_VIEW", whole, 1);
            } else {
                ::unsetenv("KEEL_METAL_DISABLE_TOKEN_EMBED_EXACT_VIEW");
            }
            // Changing the environment alone is not enough; the switches have to be read again
            // before the next call.
            reread_switches();
            // Refilled on each pass, otherwise the row left by the first window would satisfy the
            // check of the second.
            out.fill_sentinel();
            ASSERT_EQ(keel_gpu_embed_token_quant_tensor(out.t, map_, size_, t.offset, type, t.n_vocab, static_cast<std::int32_t>(last), t.n_embd), 1)
                << t.name;
            // Reads the padded width, more than the entry should write, so the tail can be
            // inspected: 28 words for Q8_0, 22 for Q4_0 and none for Q4_K.
            const std::vector<std::uint32_t> got = out.words(0, t.padded);
            EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.begin() + t.n_embd), ggml_row(t, last)) << t.name;
            // Nothing past the row's last value (Q4_0 at 4,010: its last block's tail).
            for (std::uint32_t i = t.n_embd; i < t.padded; ++i) ASSERT_EQ(got[i], sentinel) << t.name << " " << i;
        }
        ::testing::internal::CaptureStderr();
        // An id equal to the row count is the first one out of range. It is refused without a
        // message, unlike the size and range errors.
        EXPECT_EQ(keel_gpu_embed_token_quant_tensor(out.t, map_, size_, t.offset, type, t.n_vocab, static_cast<std::int32_t>(t.n_vocab), t.n_embd), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << t.name;

        // A batch with a repeated id and -1 at position 3, which leaves row 3.
        const std::vector<std::int32_t> batch = {static_cast<std::int32_t>(last), 0, static_cast<std::int32_t>(last), -1, 1};
        Tensor token_ids = ids(batch);
        // Batched rows are packed at n_embd, not at the padded width, so writing a whole last
        // block would spill into the next position.
        Tensor rows(4ull * t.n_embd * batch.size());
        rows.fill_sentinel();
        ASSERT_EQ(keel_gpu_embed_tokens_quant_tensor(rows.t, token_ids.t, map_, size_, t.offset, type, t.n_vocab, 5, t.n_embd), 1) << t.name;
        for (std::size_t k = 0; k < batch.size(); ++k) {
            const std::vector<std::uint32_t> got = rows.words(4ull * t.n_embd * k, t.n_embd);
            if (batch[k] < 0) {
                // A negative id does not fail the batch. Its row keeps the sentinel while the rows
                // after it still land in their own places.
                EXPECT_EQ(got, std::vector<std::uint32_t>(t.n_embd, sentinel)) << t.name;
            } else {
                EXPECT_EQ(got, ggml_row(t, static_cast<std::uint32_t>(batch[k]))) << t.name << " position " << k;
            }
        }
    }
    ::unsetenv("KEEL_METAL_DISABLE_TOKEN_EMBED_EXACT_VIEW");
}

TEST_F(Embeddings, HcRowsAreFourWidenedCopiesOfGgmlsRow) {
    const Table& t = tables[3];
    constexpr std::uint32_t n_hc = 4;
    Tensor one(4ull * t.n_embd * n_hc);
    // Row 8 is the last of nine. Each F16 value has an exact F32 form, so the widened copies can
    // be compared bit for bit.
    ASSERT_EQ(keel_gpu_embed_token_hc_tensor(one.t, map_, size_, t.offset, t.n_vocab, 8, t.n_embd, n_hc), 1);
    for (std::uint32_t h = 0; h < n_hc; ++h) EXPECT_EQ(one.words(4ull * t.n_embd * h, t.n_embd), ggml_row(t, 8)) << h;

    const std::vector<std::int32_t> batch = {3, 8, 0};
    Tensor token_ids = ids(batch);
    Tensor many(4ull * t.n_embd * n_hc * 3);
    ASSERT_TRUE(keel_gpu_begin_commands());
    ASSERT_EQ(keel_gpu_embed_tokens_hc_tensor(many.t, token_ids.t, map_, size_, t.offset, t.n_vocab, 3, t.n_embd, n_hc), 1);
    ASSERT_TRUE(keel_gpu_end_commands());
    for (std::uint32_t k = 0; k < 3; ++k) {
        for (std::uint32_t h = 0; h < n_hc; ++h) {
            // The copies of one token lie together: token 1, copy 2 is output row 1 * 4 + 2 = 6,
            // at byte 2,400.
            EXPECT_EQ(many.words(4ull * t.n_embd * (k * n_hc + h), t.n_embd), ggml_row(t, static_cast<std::uint32_t>(batch[k]))) << k << " " << h;
        }
    }
    // The repeat alone, over rows already on the GPU.
    Tensor rows(4ull * t.n_embd * 2);
    Tensor repeated(4ull * t.n_embd * 2 * 3);
    // The first two copies of row 8 serve as a two-row source, 800 bytes, so all six repeated rows
    // must equal row 8.
    ASSERT_TRUE(keel_gpu_tensor_write(rows.t, 0, one.words(0, 2 * t.n_embd).data(), 8ull * t.n_embd));
    ASSERT_EQ(keel_gpu_repeat_hc_rows_tensor(repeated.t, rows.t, 2, t.n_embd, 3), 1);
    for (std::uint32_t r = 0; r < 2; ++r) {
        for (std::uint32_t h = 0; h < 3; ++h) EXPECT_EQ(repeated.words(4ull * t.n_embd * (r * 3 + h), t.n_embd), ggml_row(t, 8));
    }
}

TEST_F(Embeddings, ShortTensorsAndTablesOutsideTheMappingSayWhich) {
    const Table& q8 = tables[0];
    const Table& f16 = tables[3];
    Tensor out(4ull * 4096 * 4);
    // Each short tensor lacks one float: 396 bytes of the 400 needed here, and 1,596 of 1,600 for
    // the four copies below.
    Tensor short_out(4ull * q8.n_embd - 4);
    Tensor short_hc(4ull * f16.n_embd * 4 - 4);
    // The ids are never written. The batches that use this tensor must be refused before any id is
    // read.
    Tensor two_ids(8);
    struct Case {
        const char* what;
        std::function<int()> call;
        const char* line;
    };
    // The cases differ in which check should stop them. A table starting 100 bytes before the end
    // cannot hold its 952 bytes, and 4,000 values are not a whole number of Q4_K blocks of 256,
    // which is reported with the same line as a bad range.
    const Case cases[] = {
        {"Q8_0 output one value short", [&] { return keel_gpu_embed_token_q8_0_tensor(short_out.t, map_, size_, q8.offset, q8.n_vocab, 0, q8.n_embd); },
         "keel: Metal Q8_0 embedding received undersized output buffer\n"},
        {"Q8_0 table past the mapping",
         [&] { return keel_gpu_embed_token_q8_0_tensor(out.t, map_, size_, size_ - 100, q8.n_vocab, 0, q8.n_embd); },
         "keel: Metal Q8_0 embedding range is outside the mapped model\n"},
        {"batch of three ids in a tensor of two",
         [&] { return keel_gpu_embed_tokens_quant_tensor(out.t, two_ids.t, map_, size_, q8.offset, 8, q8.n_vocab, 3, q8.n_embd); },
         "keel: Metal Q8_0 batched embedding received undersized buffers\n"},
        {"Q4_K of 4,000 values", [&] { return keel_gpu_embed_token_quant_tensor(out.t, map_, size_, tables[2].offset, 12, 5, 0, 4000); },
         "keel: Metal quant embedding range is outside the mapped model\n"},
        {"an unsupported type in a batch",
         [&] { return keel_gpu_embed_tokens_quant_tensor(out.t, two_ids.t, map_, size_, q8.offset, 10, q8.n_vocab, 2, 256); },
         "keel: Metal quant batched embedding range is outside the mapped model\n"},
        {"HC output one float short", [&] { return keel_gpu_embed_token_hc_tensor(short_hc.t, map_, size_, f16.offset, f16.n_vocab, 0, f16.n_embd, 4); },
         "keel: Metal graph embedding received undersized HC output buffer\n"},
        {"HC table at the model's end", [&] { return keel_gpu_embed_token_hc_tensor(out.t, map_, size_, size_, f16.n_vocab, 0, f16.n_embd, 4); },
         "keel: Metal graph embedding range is outside the mapped model\n"},
        {"HC repeat from a short row", [&] { return keel_gpu_repeat_hc_tensor(out.t, short_out.t, q8.n_embd, 4); },
         "keel: Metal HC repeat received undersized buffers\n"},
    };
    std::vector<gpu::TracedDispatch> trace;
    // One trace spans the whole loop, so a dispatch from any of the refused calls fails the check
    // after it.
    gpu::dispatch_trace = &trace;
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.call(), 0) << c.what;
        // The full text is compared, so a case that is refused by a different check than the
        // intended one fails here.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.what;
    }
    gpu::dispatch_trace = nullptr;
    EXPECT_TRUE(trace.empty());
}

TEST_F(Embeddings, PlainGathersCopyRowsAndClampIdsIntoTheTable) {
    const Table& f32 = tables[4];
    const std::vector<std::int32_t> picks = {4, 0, 9, -3};  // 9 and -3 clamp to rows 4 and 0
    Tensor out(4ull * f32.n_embd * picks.size());
    Tensor ints(4ull * 5 * picks.size());
    keel_gpu_window table;
    keel_gpu_window int_table;
    // The window yields a buffer and an offset to bind; the offset within the file is used just to
    // ask for it. The F32 table is 660 bytes long and the integer table 60.
    ASSERT_TRUE(keel_gpu_model_window(map_, size_, f32.offset, 4ull * f32.n_embd * f32.n_vocab, "test range", &table));
    ASSERT_TRUE(keel_gpu_model_window(map_, size_, i32_offset, 60, "test range", &int_table));
    // Both gathers go into one command buffer, and the second is recorded only if the first
    // succeeded. The ids come from host memory, so the id buffer is null.
    ASSERT_EQ(keel_gpu_encode_on_current("test", [&](gpu::CommandBuffer& cb) {
                  return keel_gpu_encode_get_rows_plain(&cb, keel_gpu_plain_table::f32, table.buffer, table.offset, nullptr, 0, picks.data(),
                                                        out.t->buffer, out.t->offset, f32.n_vocab, 4, f32.n_embd) &&
                         keel_gpu_encode_get_rows_plain(&cb, keel_gpu_plain_table::i32, int_table.buffer, int_table.offset, nullptr, 0, picks.data(),
                                                        ints.t->buffer, ints.t->offset, 3, 4, 5);
              }),
              1);
    const int rows[] = {4, 0, 4, 0};
    for (std::size_t k = 0; k < picks.size(); ++k) {
        std::vector<std::uint32_t> want(f32.n_embd);
        // F32 rows need no decoding, so the file's own bytes are the reference.
        std::memcpy(want.data(), file_.data() + f32.offset + 4ull * f32.n_embd * rows[k], 4 * f32.n_embd);
        EXPECT_EQ(out.words(4ull * f32.n_embd * k, f32.n_embd), want) << k;
    }
    const std::vector<std::uint32_t> got = ints.words(0, 20);
    EXPECT_EQ(static_cast<std::int32_t>(got[0]), -1);  // row 2 (4 clamps into 3 rows)
    // Among three rows the picks 4, 0, 9 and -3 become 2, 0, 2 and 0. Word 5 starts position 1,
    // which is row 0, and word 14 ends position 2, which is row 2.
    EXPECT_EQ(static_cast<std::int32_t>(got[5]), 1);
    EXPECT_EQ(static_cast<std::int32_t>(got[14]), -5);
}

TEST_F(Embeddings, TheScatterPlacesEveryRowAndRefusesAnIndexPastTheDestination) {
    constexpr std::uint32_t width = 5;
    constexpr std::uint32_t n_rows = 1025;  // past the inline limit: a transient index list
    constexpr std::uint32_t dst_rows = 2000;
    std::vector<float> src(width * n_rows);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i);
    std::vector<std::int32_t> where(n_rows);
    // 7 and 2,000 share no factor, so the 1,025 targets are distinct and the result does not
    // depend on the order of writes. Index 285 goes to row 1998 and index 286 wraps round to row
    // 5.
    for (std::uint32_t i = 0; i < n_rows; ++i) where[i] = static_cast<std::int32_t>((i * 7 + 3) % dst_rows);
    Tensor s(4ull * width * n_rows);
    Tensor d(4ull * width * dst_rows);
    ASSERT_TRUE(keel_gpu_tensor_write(s.t, 0, src.data(), 4 * src.size()));
    d.fill_sentinel();
    const std::uint64_t transients = keel_gpu_transient_count();
    ASSERT_TRUE(keel_gpu_begin_commands());
    int must_commit = 1;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    ASSERT_TRUE(keel_gpu_encode_set_rows_f32_i32(cb, d.t, s.t, 0, where.data(), n_rows, dst_rows, width));
    EXPECT_EQ(keel_gpu_transient_count(), transients + 1);
    where[1024] = dst_rows;
    ::testing::internal::CaptureStderr();
    // Rows run from 0 to 1999, so 2000 is the first bad index. It replaces the last entry after
    // the good scatter was recorded but before the batch ends; since the final comparison expects
    // row 1171 there, the index list must have been copied when it was recorded.
    EXPECT_FALSE(keel_gpu_encode_set_rows_f32_i32(cb, d.t, s.t, 0, where.data(), n_rows, dst_rows, width));
    EXPECT_FALSE(keel_gpu_encode_set_rows_f32_i32(cb, d.t, s.t, 4, where.data(), n_rows, dst_rows, width));  // source range past the tensor
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal KEEL set_rows received invalid buffers\nkeel: Metal KEEL set_rows received invalid buffers\n");
    // The refused calls add nothing to the open command buffer, so the good scatter still runs
    // when the batch ends.
    EXPECT_EQ(cb->dispatch_count(), 1u);
    ASSERT_TRUE(keel_gpu_end_commands());
    where[1024] = static_cast<std::int32_t>((1024 * 7 + 3) % dst_rows);
    // Starts as all sentinel, so the 975 destination rows that no index names are checked as
    // untouched.
    std::vector<std::uint32_t> want(width * dst_rows, sentinel);
    for (std::uint32_t i = 0; i < n_rows; ++i) {
        for (std::uint32_t c = 0; c < width; ++c) want[where[i] * width + c] = std::bit_cast<std::uint32_t>(src[i * width + c]);
    }
    EXPECT_EQ(d.words(0, width * dst_rows), want);
}

}  // namespace embed_test
