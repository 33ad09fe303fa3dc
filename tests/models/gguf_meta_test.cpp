// GGUF metadata reading: the architecture word, the DeepSeek-V4 key, and refusals of bad files.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/gguf_writer.h"
#include "fixtures/temp_dir.h"
#include "models/gguf_meta.h"

namespace gguf_meta_test {

using fixtures::GgufType;
using fixtures::GgufValue;
using fixtures::GgufWriter;

// Writes GGUF images to a temporary file, reads them back through gguf_meta::readFromFile, and
// checks either the fields kept or the name of the error. Well-formed images come from the writer,
// some of them patched or cut afterwards. Sizes and nesting that need exact control are put
// together byte by byte with craftedValue and arrayHeader. One GgufFile can serve several reads,
// since each read overwrites the same path.
struct GgufFile {
    fixtures::TempDir tmp;
    // The initialiser uses tmp, so tmp has to stay declared before path.
    std::string path = (tmp / "m.gguf").string();
    base::Result<gguf_meta::Meta> read(const std::string& bytes) {
        fixtures::writeFile(path, bytes);
        return gguf_meta::readFromFile(path);
    }
};

// A writer with one value of every type ahead of the keys the reader keeps.
GgufWriter everyType() {
    // The reader has to step over each of these values by its exact size. One wrong size would put
    // it at the wrong offset for all later keys, and the architecture would not be found. The
    // nested arrays hold inner arrays of different lengths, so no single element size fits them.
    GgufWriter w;
    w.set("a.u8", GgufValue::u8(1));
    w.set("a.i8", GgufValue::i8(-1));
    w.set("a.u16", GgufValue::u16(2));
    w.set("a.i16", GgufValue::i16(-2));
    w.set("a.u32", GgufValue::u32(3));
    w.set("a.i32", GgufValue::i32(-3));
    w.set("a.f32", GgufValue::f32(0.5f));
    w.set("a.bool", GgufValue::boolean(true));
    w.set("a.str", GgufValue::str("hello"));
    w.set("a.u64", GgufValue::u64(4));
    w.set("a.i64", GgufValue::i64(-4));
    w.set("a.f64", GgufValue::f64(0.25));
    w.set("a.strings", GgufValue::strings({"x", "yy", ""}));
    w.set("a.floats", GgufValue::f32s({1, 2, 3}));
    w.set("a.nested", GgufValue::array(GgufType::ARRAY, {GgufValue::i32s({1, 2}), GgufValue::i32s({3})}));
    w.set("a.nested_strings", GgufValue::array(GgufType::ARRAY, {GgufValue::strings({"p", "q"})}));
    return w;
}

TEST(GgufMeta, ReadsEveryValueTypeAndStopsOnceBothAreFound) {
    for (std::uint32_t version : {2u, 3u}) {
        GgufWriter w = everyType();
        w.set("general.architecture", GgufValue::str("deepseek4"));
        w.set("deepseek4.attention.output_lora_rank", GgufValue::u32(1024));
        w.addTensorF32("t", {4}, {1, 2, 3, 4});
        std::string bytes = w.bytes();
        // The version is the 32-bit number right after the four magic bytes, so the same body is
        // tested under versions 2 and 3.
        std::memcpy(bytes.data() + 4, &version, 4);
        GgufFile file;
        auto meta = file.read(bytes);
        ASSERT_TRUE(meta) << meta.error().name;
        EXPECT_EQ(meta->architecture, "deepseek4");
        EXPECT_TRUE(meta->has_output_lora_rank);
    }
    // Everything after both keys is never read: garbage there does not matter.
    GgufWriter w;
    w.set("general.architecture", GgufValue::str("deepseek4"));
    // The rank is a signed 64-bit value here and a u32 above; the reader takes both.
    w.set("deepseek4.attention.output_lora_rank", GgufValue::i64(7));
    w.set("z.after", GgufValue::str("x"));
    std::string bytes = w.bytes();
    // The file is now three bytes short, yet the read succeeds because both keys come before the
    // damage.
    bytes.resize(bytes.size() - 3);
    GgufFile file;
    EXPECT_TRUE(file.read(bytes));
}

TEST(GgufMeta, ArchitectureWithoutTheDeepseekKey) {
    GgufWriter w = everyType();
    w.set("general.architecture", GgufValue::str("llama"));
    // The key is present but holds a string, and the flag stays false without failing the read.
    w.set("deepseek4.attention.output_lora_rank", GgufValue::str("not a number"));
    w.set("llama.block_count", GgufValue::u32(2));
    GgufFile file;
    auto meta = file.read(w.bytes());
    ASSERT_TRUE(meta) << meta.error().name;
    EXPECT_EQ(meta->architecture, "llama");
    EXPECT_FALSE(meta->has_output_lora_rank);

    GgufWriter typed;
    // An architecture that is not a string is no error either: the read succeeds and the field
    // stays empty.
    typed.set("general.architecture", GgufValue::u32(5));
    meta = file.read(typed.bytes());
    ASSERT_TRUE(meta);
    EXPECT_FALSE(meta->architecture);
}

TEST(GgufMeta, KeyLengthLimit) {
    GgufWriter ok;
    // The limit is inclusive: a key of 1024 bytes is stepped over and the architecture after it is
    // still found, while 1025 bytes refuse the file.
    ok.set(std::string(1024, 'k'), GgufValue::u8(1));
    ok.set("general.architecture", GgufValue::str("llama"));
    GgufFile file;
    EXPECT_EQ(file.read(ok.bytes())->architecture, "llama");
    GgufWriter bad;
    bad.set(std::string(1025, 'k'), GgufValue::u8(1));
    EXPECT_EQ(file.read(bad.bytes()).error().name, "KeyTooLong");
}

TEST(GgufMeta, RefusesBadFiles) {
    GgufWriter w = everyType();
    w.set("general.architecture", GgufValue::str("llama"));
    // The header takes 4 + 4 + 8 + 8 = 24 bytes, so of the cuts below, 10 falls inside the first
    // count and 30 inside the length of the first key.
    const std::string good = w.bytes();
    GgufFile file;

    std::string v1 = good;
    std::uint32_t one = 1;
    std::memcpy(v1.data() + 4, &one, 4);
    EXPECT_EQ(file.read(v1).error().name, "UnsupportedVersion");
    std::string magic = good;
    magic[0] = 'X';
    EXPECT_EQ(file.read(magic).error().name, "BadMagic");
    // Two bytes are too few to hold the magic, so this counts as Truncated and not as BadMagic.
    EXPECT_EQ(file.read("GG").error().name, "Truncated");
    // Cut anywhere inside the metadata: Truncated, never a crash or a result.
    for (std::size_t cut : {std::size_t(10), std::size_t(30), good.size() / 2, good.size() - 20})
        EXPECT_EQ(file.read(good.substr(0, cut)).error().name, "Truncated") << cut;

    GgufWriter bad_type;
    GgufValue odd = GgufValue::u8(0);
    odd.type = static_cast<GgufType>(13);
    bad_type.set("x", odd);
    EXPECT_EQ(file.read(bad_type.bytes()).error().name, "UnsupportedType");
    GgufWriter bad_element;
    // The array is empty, but its unknown element type is still refused.
    bad_element.set("x", GgufValue::array(static_cast<GgufType>(13), {}));
    EXPECT_EQ(file.read(bad_element.bytes()).error().name, "UnsupportedType");

    fixtures::TempDir tmp;
    EXPECT_EQ(gguf_meta::readFromFile((tmp / "none.gguf").string()).error().name, "FileNotFound");
    EXPECT_EQ(gguf_meta::readFromFile(tmp.path().string()).error().name, "IsDir");
}

// Header, one key named "k", then the value bytes.
std::string craftedValue(const std::string& value) {
    // The value starts at byte 33: 24 bytes of header with version 3, no tensors and one key, then
    // 8 bytes of key length and the one-byte key.
    std::string out = "GGUF";
    auto put32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto put64 = [&](std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
    put32(3);
    put64(0);
    put64(1);
    put64(1);
    out += "k";
    return out + value;
}

// Gives the 16 bytes that open an array value: the type tag 9 for an array, the element type, then
// the element count.
std::string arrayHeader(std::uint32_t element, std::uint64_t count) {
    std::string out;
    std::uint32_t type = 9;
    out.append(reinterpret_cast<const char*>(&type), 4);
    out.append(reinterpret_cast<const char*>(&element), 4);
    out.append(reinterpret_cast<const char*>(&count), 8);
    return out;
}

TEST(GgufMeta, CraftedSizesAndNestingAreRefused) {
    GgufFile file;
    // 200,000 arrays nested in each other must not exhaust the stack.
    std::string deep = arrayHeader(9, 1);
    // An inner array adds only 12 bytes, its element type and count, because the outer array
    // already gave its type. The lengths 4 and 8 are needed since the literals contain zero bytes,
    // at which a plain C string would end.
    for (int i = 0; i < 200000; ++i) deep += std::string("\x09\0\0\0", 4) + std::string("\x01\0\0\0\0\0\0\0", 8);
    EXPECT_EQ(file.read(craftedValue(deep)).error().name, "NestingTooDeep");
    // Exactly kMaxArrayDepth arrays nested in each other are fine.
    std::string shallow = arrayHeader(9, 1);
    // Starting at 2 leaves room for the outermost array above and the innermost one below. With a
    // limit of 4, the loop would add two, for 1 + 2 + 1 = 4.
    for (int i = 2; i < gguf_meta::kMaxArrayDepth; ++i)
        shallow += std::string("\x09\0\0\0", 4) + std::string("\x01\0\0\0\0\0\0\0", 8);
    // The innermost array has one element of type 0, whose single byte is the "x".
    shallow += std::string("\x00\0\0\0", 4) + std::string("\x01\0\0\0\0\0\0\0", 8) + "x";
    auto meta = file.read(craftedValue(shallow));
    EXPECT_TRUE(meta) << meta.error().name;
    // A count whose byte size overflows 64 bits, or runs past the end of the file.
    EXPECT_EQ(file.read(craftedValue(arrayHeader(10, 1ull << 61))).error().name, "Truncated");
    // At 8 bytes an element this is 2^63 + 24 bytes, which fits in 64 unsigned bits but would be
    // negative as a signed size. The count above it gives 2^64, which wraps to 0.
    EXPECT_EQ(file.read(craftedValue(arrayHeader(10, (1ull << 60) + 3))).error().name, "Truncated");
    // Strings have no fixed size, so the count cannot simply be multiplied out; the data ends
    // before the first string's length.
    EXPECT_EQ(file.read(craftedValue(arrayHeader(8, 1ull << 40))).error().name, "Truncated");
    std::string long_string = std::string("\x08\0\0\0", 4);
    // Adding this length to a nonzero offset wraps around, so it has to be compared with the bytes
    // that are left.
    std::uint64_t huge = ~0ull;
    long_string.append(reinterpret_cast<const char*>(&huge), 8);
    EXPECT_EQ(file.read(craftedValue(long_string)).error().name, "Truncated");
}

}  // namespace gguf_meta_test
