/*
 * Builds small GGUF files in memory, writes them to a temporary directory and checks what the keel
 * reader makes of them. Malformed files must end the process with status 1 and one exact message,
 * so they are opened in death tests, while valid edge cases are opened normally and their fields
 * inspected. The helpers at the top each produce the bytes of a minimal file, which a test can
 * then cut short or patch at a known offset. The expected byte positions follow from the layout of
 * those files, so changing a key, a name or a helper's data moves them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures/gguf_writer.h"
#include "fixtures/temp_dir.h"
#include "keel/keel_gguf.h"
#include "keel_test_support.h"

namespace gguf_reader_test {

using fixtures::GgmlType;
using fixtures::GgufType;
using fixtures::GgufValue;
using fixtures::GgufWriter;
using keel_test::exactly;
using keel_test::OpenedModel;

// Overwrites eight bytes in a copy of the file and leaves its length alone. memcpy checks no
// bounds, so at + 8 must not exceed the size.
std::string withU64At(std::string bytes, std::size_t at, std::uint64_t value) {
    std::memcpy(bytes.data() + at, &value, 8);
    return bytes;
}

// A top-level array holding arrays `levels` deep.
GgufValue nested(int levels) {
    // The innermost array is an empty U32 one and each pass wraps it once more, so nested(0) has
    // no array inside it. The tests below put the limit between nested(8), which opens, and
    // nested(9), which is refused.
    GgufValue v = GgufValue::array(GgufType::U32, {});
    for (int i = 0; i < levels; ++i) v = GgufValue::array(GgufType::ARRAY, {v});
    return v;
}

std::string oneKey(GgufValue value) {
    GgufWriter w;
    w.set("a", std::move(value));
    return w.bytes();
}

// The four data bytes are one F32 element. That fits dimensions that are all 1, so only the number
// of dimensions is at fault in the cases using this.
std::string oneTensor(std::vector<std::uint64_t> dims) {
    GgufWriter w;
    w.addTensor({"t", std::move(dims), GgmlType::F32, std::string(4, '\0')});
    return w.bytes();
}

// The header (24 bytes) and tensor info (33) end at 57 and are padded to 64. Eight floats then
// fill bytes 64 to 95, for a file of exactly 96 bytes.
std::string f32Tensor() {
    GgufWriter w;
    w.addTensorF32("t", {8}, std::vector<float>(8, 1.0f));
    return w.bytes();
}

TEST(GgufReader, FormatFaultsEndTheProcessWithTheirLine) {
    // Header 24 bytes, key length 8, key "a", value type 4: a value starts at byte 37.
    std::string string_past_end = oneKey(GgufValue::str(std::string(100, 'x')));
    // The string's length field sits at bytes 37 to 44 and still promises 100 characters. Cut to
    // 50 bytes, the file has five of them, and the error names byte 45, where the text starts.
    string_past_end.resize(50);
    std::string one_byte_short = f32Tensor();
    one_byte_short.pop_back();
    // The array count lies at byte 41, after the four-byte element type at 37, and elements start
    // at 49. 2^62 elements of four bytes are 2^64, which wraps to 0 in 64 bits, so a plain product
    // would seem to fit. Each array header takes 12 bytes, so nine of them put the tenth array at
    // 37 + 9 * 12 = 145.
    const struct {
        const char* name;
        std::string bytes;
        const char* line;
    } cases[] = {
        {"31 bytes", std::string(31, 'G'), "keel: model file is too small to be GGUF\n"},
        {"not GGUF", std::string(32, 'G'), "keel: model is not a GGUF file\n"},
        {"version 2", GgufWriter(2).bytes(), "keel: only GGUF v3 is supported\n"},
        {"string past the end", string_past_end, "keel: truncated GGUF file at byte 45\n"},
        {"2^62 u32 elements", withU64At(oneKey(GgufValue::array(GgufType::U32, {})), 41, std::uint64_t{1} << 62),
         "keel: metadata array is too large at byte 49\n"},
        {"nesting 9", oneKey(nested(9)), "keel: metadata array nesting is too deep at byte 145\n"},
        {"0 dimensions", oneTensor({}), "keel: tensor has an unsupported number of dimensions\n"},
        {"9 dimensions", oneTensor({1, 1, 1, 1, 1, 1, 1, 1, 1}), "keel: tensor has an unsupported number of dimensions\n"},
        {"data one byte past the end", one_byte_short, "keel: tensor 't' points outside the file (32 bytes at byte 64 of 95)\n"},
    };
    fixtures::TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir / "model.gguf";
        fixtures::writeFile(path, c.bytes);
        // The statement runs in a child process, so the reader's exit ends the child and the loop
        // continues with the next case.
        EXPECT_EXIT(
            {
                keel_model model;
                model_open(&model, path.c_str(), 0, 0);
            },
            testing::ExitedWithCode(1), exactly(c.line))
            << c.name;
    }
}

TEST(GgufReader, OpensTheEdgesThatAreStillValid) {
    fixtures::TempDir dir;
    fixtures::writeFile(dir / "empty.gguf", GgufWriter().bytes());
    fixtures::writeFile(dir / "nesting8.gguf", oneKey(nested(8)));
    fixtures::writeFile(dir / "data_at_end.gguf", f32Tensor());
    OpenedModel empty(dir / "empty.gguf");
    // The header alone is 24 bytes; padding to the default alignment of 32 gives both the file
    // size and the data offset.
    EXPECT_EQ(empty->size, 32u);
    EXPECT_EQ(empty->data_offset, 32u);
    OpenedModel nesting8(dir / "nesting8.gguf");
    EXPECT_EQ(nesting8->n_kv, 1u);
    OpenedModel at_end(dir / "data_at_end.gguf");
    // The last tensor may end exactly at the file's end. The fault cases above cover the same file
    // one byte shorter.
    EXPECT_EQ(at_end->tensors[0].offset + at_end->tensors[0].n_bytes, at_end->size);
}

TEST(GgufReader, AnUnknownTensorTypeWarnsOnceAndHasNoBytes) {
    GgufWriter w;
    w.addTensor({"odd", {32}, static_cast<GgmlType>(4), ""});
    w.addTensorF32("plain", {8}, std::vector<float>(8, 0.0f));
    fixtures::TempDir dir;
    w.write(dir / "odd.gguf");
    keel_model model{};
    const std::string warned = keel_test::stderrOf([&] { model_open(&model, (dir / "odd.gguf").c_str(), 0, 0); });
    EXPECT_EQ(warned, "keel: warning: tensor odd has unsupported GGUF type 4\n");
    // The tensor stays in the list with a size of zero, so the index of the one after it doesn't
    // shift.
    EXPECT_EQ(model.tensors[0].n_bytes, 0u);
    EXPECT_EQ(model.tensors[1].n_bytes, 32u);
    EXPECT_EQ(model.max_tensor_bytes, 32u);
    model_close(&model);
    EXPECT_EQ(model.fd, -1);
}

// With the u32 key the infos end at 90, which rounds up to 128 for alignment 64 and to 96 for 32.
// The u64 and zero values are both ignored in favour of the default 32.
TEST(GgufReader, OnlyANonZeroU32AlignmentMovesTheData) {
    // 24 header bytes, the alignment key (33 bytes and its value), then a
    // 33-byte tensor info: the infos end at 90 (u32) or 94 (u64).
    const struct {
        GgufValue value;
        std::uint64_t alignment;
        std::uint64_t data_offset;
    } cases[] = {
        {GgufValue::u32(64), 64, 128},
        {GgufValue::u64(64), 32, 96},
        {GgufValue::u32(0), 32, 96},
    };
    fixtures::TempDir dir;
    for (const auto& c : cases) {
        GgufWriter w;
        w.set("general.alignment", c.value);
        w.addTensorF32("t", {8}, std::vector<float>(8, 0.0f));
        w.write(dir / "aligned.gguf");
        OpenedModel model(dir / "aligned.gguf");
        EXPECT_EQ(model->alignment, c.alignment);
        EXPECT_EQ(model->data_offset, c.data_offset);
        EXPECT_EQ(model->tensors[0].offset, c.data_offset);
    }
}

TEST(GgufReader, CompatibleAccessorsTakeOnlyTheirTypes) {
    GgufWriter w;
    w.set("eps", GgufValue::f64(1e-6));
    w.set("wide", GgufValue::i64(5));
    w.set("first", GgufValue::str("not a number"));
    w.set("second", GgufValue::u32(9));
    w.set("ctx", GgufValue::u32(4096));
    fixtures::TempDir dir;
    w.write(dir / "keys.gguf");
    OpenedModel model(dir / "keys.gguf");

    float f = 7.0f;
    EXPECT_TRUE(model_get_f32_compat(model.get(), "eps", &f));
    EXPECT_EQ(f, static_cast<float>(1e-6));
    // Reset to a marker value, so the check after the refused lookup shows that a failure leaves
    // the output untouched.
    f = 7.0f;
    EXPECT_FALSE(model_get_f32_compat(model.get(), "wide", &f));
    EXPECT_EQ(f, 7.0f);

    // The keys are tried in order. "first" exists but holds a string, so it is passed over and
    // "second" supplies the 9.
    const char* const keys[3] = {"first", "second", "third"};
    std::uint32_t u = 0;
    EXPECT_TRUE(model_get_u32_any(model.get(), keys, &u));
    EXPECT_EQ(u, 9u);
    std::uint64_t wide = 1;
    EXPECT_TRUE(model_get_u64_compat(model.get(), "ctx", &wide));
    EXPECT_EQ(wide, 4096u);
    EXPECT_FALSE(model_get_u64_compat(model.get(), "wide", &wide));
    // A key of the wrong type is reported just like an absent one.
    EXPECT_EXIT(required_u32(model.get(), "first"), testing::ExitedWithCode(1),
                exactly("keel: required metadata key is missing: first\n"));
}

TEST(GgufReader, TensorNamesMapToTheirAccountingEntries) {
    // With 43 layers, layer n maps to entry n + 1, so layer 42 gives 43. The listed output tensors
    // and the mtp one share entry 44, and 0 stands for no match: a layer number out of range,
    // padded with zeros or lacking its trailing dot.
    const struct {
        const char* name;
        std::uint32_t entry;
    } cases[] = {
        {"blk.42.attn_norm.weight", 43}, {"blk.43.attn_norm.weight", 0}, {"blk.1", 0},
        {"blk.0.ffn_norm.weight", 1},    {"blk.00042.x", 0},             {"mtp.0.e_proj.weight", 44},
        {"output.weight", 44},           {"output_norm.weight", 44},     {"output_hc_fn.weight", 44},
        {"token_embd.weight", 0},        {"output.bias", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(tensor_to_entry(c.name, std::strlen(c.name), 43), c.entry) << c.name;
}

}  // namespace gguf_reader_test
