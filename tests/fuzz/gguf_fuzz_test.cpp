// A seeded fuzz of the two GGUF header readers: the server's checked reader
// (models/gguf_file) and the keel engine's (keel_gguf). Mutated headers
// (counts, lengths, types, dimensions and offsets at their edges, nested
// arrays, cut files) give a header whose tensors lie inside the file, or
// InvalidGguf; an accepted header written again reads back the same, and
// keel opens it with the same tables. A header the checked reader refuses
// ends keel with its one "keel: " line, or opens, but never breaks it.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/byte_mutations.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/tiny_llama_gguf.h"
#include "fuzz_support.h"
#include "keel/keel_gguf.h"
#include "models/gguf_file.h"

namespace gguf_fuzz_test {

using fixtures::GgmlType;
using fixtures::GgufType;
using fixtures::GgufValue;
using fixtures::GgufWriter;

constexpr std::uint64_t kSeed = 110;
constexpr std::size_t kInputs = 2000;
constexpr std::size_t kKeelRefusals = 25;  // refused headers keel opens, each in a child process

// Every value type, nested arrays, a wider alignment and tensors of several types.
GgufWriter everyKindWriter(std::uint32_t version) {
    GgufWriter w(version);
    w.set("general.architecture", GgufValue::str("llama"));
    w.set("general.alignment", GgufValue::u32(64));
    w.set("a.u8", GgufValue::u8(7));
    w.set("a.i8", GgufValue::i8(-7));
    w.set("a.u16", GgufValue::u16(700));
    w.set("a.i16", GgufValue::i16(-700));
    w.set("a.i32", GgufValue::i32(-70000));
    w.set("a.f32", GgufValue::f32(0.5f));
    w.set("a.bool", GgufValue::boolean(true));
    w.set("a.u64", GgufValue::u64(1ull << 40));
    w.set("a.i64", GgufValue::i64(-(1ll << 40)));
    w.set("a.f64", GgufValue::f64(-2.25));
    w.set("a.strings", GgufValue::strings({"", "one", "two"}));
    w.set("a.i32s", GgufValue::i32s({1, -2, 3}));
    w.set("a.nested", GgufValue::array(GgufType::ARRAY, {GgufValue::f32s({1.0f}), GgufValue::f32s({})}));
    w.addTensorF32("norm", {8}, std::vector<float>(8, 1.0f));
    w.addTensorF16("embed", {4, 2}, std::vector<float>(8, 0.25f));
    w.addTensorSeeded("blk.0.q", {32, 2}, GgmlType::Q8_0, 3, 1.0f);
    w.addTensorSeeded("blk.0.k", {256}, GgmlType::Q4_K, 4, 1.0f);
    w.addTensor({"bf", {3}, GgmlType::BF16, std::string("\x80\x3f\x00\x40\x80\xbf", 6), false, std::nullopt});
    return w;
}

struct Seeds {
    std::vector<std::string> files;
    std::size_t headerBytes = 0;  // the longest header: where the edits go
};

Seeds seeds() {
    fixtures::TinyLlamaSpec tiny;
    tiny.hidden = 32;
    tiny.layers = 1;
    tiny.heads = 2;
    tiny.kvHeads = 1;
    tiny.ffn = 64;
    Seeds out;
    for (const GgufWriter& w : {fixtures::tinyLlamaGgufWriter(tiny), everyKindWriter(3), everyKindWriter(2)}) {
        out.files.push_back(w.bytes());
        out.headerBytes = std::max(out.headerBytes, w.header().size());
    }
    return out;
}

// Every value of an accepted header answers its accessors.
void checkValues(const gguf_file::File& file) {
    for (const auto& [key, value] : file.metadata) {
        if (value.type == gguf_file::ValueType::array) {
            if (value.elementType == gguf_file::ValueType::string) {
                EXPECT_EQ(value.strings.size(), value.count) << key;
            }
            for (std::uint64_t i : {std::uint64_t{0}, value.count / 2, value.count}) {
                (void)value.integer(i);
                (void)value.number(i);
            }
        } else {
            (void)value.integer();
            (void)value.number();
        }
    }
}

bool hasNestedArrays(const gguf_file::File& file) {
    for (const auto& [key, value] : file.metadata)
        if (value.isArrayOf(gguf_file::ValueType::array)) return true;
    return false;
}

// A value as the writer takes it (arrays of arrays keep only their length, so they are passed over).
GgufValue writable(const gguf_file::Value& value) {
    GgufValue out;
    out.type = static_cast<GgufType>(value.type);
    if (value.type != gguf_file::ValueType::array) {
        out.raw = value.bytes;
        return out;
    }
    out.elementType = static_cast<GgufType>(value.elementType);
    if (value.elementType == gguf_file::ValueType::string) {
        for (const std::string& s : value.strings) out.items.push_back(GgufValue::str(s));
        return out;
    }
    const std::size_t width = value.count == 0 ? 0 : value.bytes.size() / value.count;
    for (std::uint64_t i = 0; i < value.count; ++i) {
        GgufValue item;
        item.type = out.elementType;
        item.raw = value.bytes.substr(i * width, width);
        out.items.push_back(std::move(item));
    }
    return out;
}

// The accepted header written out again reads back the same.
void checkRewritten(const std::string& input, const gguf_file::File& file) {
    if (hasNestedArrays(file) || file.alignment > 65536) return;
    GgufWriter w(file.version);
    for (const auto& [key, value] : file.metadata) w.set(key, writable(value));
    for (const gguf_file::Tensor& t : file.tensors)
        w.addTensor({t.name, t.dims, static_cast<GgmlType>(t.type), input.substr(file.dataStart + t.offset, t.bytes), false,
                     std::nullopt});
    fuzz::MemoryFile again;
    again.hold(w.bytes());
    const auto reread = gguf_file::read(again.fd());
    ASSERT_TRUE(reread) << reread.error().detail;
    ASSERT_EQ(reread->metadata.size(), file.metadata.size());
    for (std::size_t i = 0; i < file.metadata.size(); ++i) {
        const auto& [key, value] = file.metadata[i];
        const gguf_file::Value& back = reread->metadata[i].second;
        EXPECT_EQ(reread->metadata[i].first, key);
        EXPECT_TRUE(back.type == value.type && back.bytes == value.bytes && back.strings == value.strings &&
                    back.count == value.count)
            << key;
    }
    ASSERT_EQ(reread->tensors.size(), file.tensors.size());
    for (std::size_t i = 0; i < file.tensors.size(); ++i) {
        const gguf_file::Tensor& t = file.tensors[i];
        const gguf_file::Tensor& back = reread->tensors[i];
        EXPECT_TRUE(back.name == t.name && back.dims == t.dims && back.type == t.type && back.offset == t.offset &&
                    back.bytes == t.bytes)
            << t.name;
    }
}

// keel opens a header the checked reader takes with the same tables.
void checkKeelAgrees(const fuzz::MemoryFile& held, const gguf_file::File& file) {
    if (file.version != 3) return;  // keel reads version 3 only
    keel_model model{};
    model_open(&model, held.path().c_str(), 0, 0);
    EXPECT_EQ(model.n_kv, file.metadata.size());
    EXPECT_EQ(model.alignment, file.alignment);
    EXPECT_EQ(model.data_offset, file.dataStart);
    ASSERT_EQ(model.n_tensors, file.tensors.size());
    for (std::size_t i = 0; i < file.metadata.size(); ++i)
        EXPECT_EQ(std::string_view(model.kv[i].key, model.kv[i].key_len), file.metadata[i].first);
    for (std::size_t i = 0; i < file.tensors.size(); ++i) {
        const keel_tensor& k = model.tensors[i];
        const gguf_file::Tensor& t = file.tensors[i];
        EXPECT_EQ(std::string_view(k.name, k.name_len), t.name);
        EXPECT_EQ(std::vector<std::uint64_t>(k.dims, k.dims + k.n_dims), t.dims);
        EXPECT_EQ(k.offset, file.dataStart + t.offset);
        if (tensor_type_info(k.type) != nullptr) {
            EXPECT_EQ(k.n_bytes, t.bytes) << t.name;
        }
    }
    model_close(&model);
}

TEST(GgufFuzz, EveryHeaderGivesTensorsInsideTheFileOrInvalidGguf) {
    fuzz::QuietLog quiet;
    const Seeds s = seeds();
    const std::vector<std::string> inputs = fixtures::fuzzInputs("gguf", {s.files, {}, s.headerBytes, 1 << 20}, kSeed, kInputs);
    fuzz::MemoryFile held;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(fixtures::fuzzTrace(i, inputs[i]));
        held.hold(inputs[i]);
        const auto file = gguf_file::read(held.fd());
        if (!file) {
            EXPECT_EQ(file.error().name, "InvalidGguf") << file.error().detail;
            EXPECT_FALSE(file.error().detail.empty());
            continue;
        }
        for (const gguf_file::Tensor& t : file->tensors) {
            EXPECT_TRUE(!t.dims.empty() && t.dims.size() <= gguf_file::kMaxDims && gguf_file::tensorType(t.type)) << t.name;
            EXPECT_LE(file->dataStart + t.offset + t.bytes, file->fileBytes) << t.name;
        }
        checkValues(*file);
        checkRewritten(inputs[i], *file);
        checkKeelAgrees(held, *file);
    }
}

TEST(GgufFuzz, KeelEndsWithItsLineOrOpensWhatTheCheckedReaderRefuses) {
    const Seeds s = seeds();
    const std::vector<std::string> inputs =
        fixtures::fuzzInputs("keel_gguf", {s.files, {}, s.headerBytes, 1 << 20}, kSeed + 1, kInputs);
    fuzz::MemoryFile held;
    std::size_t tried = 0;
    for (std::size_t i = 0; i < inputs.size() && tried < kKeelRefusals; ++i) {
        held.hold(inputs[i]);
        if (gguf_file::read(held.fd())) continue;
        ++tried;
        SCOPED_TRACE(fixtures::fuzzTrace(i, inputs[i]));
        EXPECT_EXIT(
            {
                keel_model model{};
                model_open(&model, held.path().c_str(), 0, 0);
                model_close(&model);
                std::exit(0);
            },
            [](int status) { return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1); },
            "^(keel: (.|\n)*)?$");
    }
    EXPECT_EQ(tried, kKeelRefusals);
}

}  // namespace gguf_fuzz_test
