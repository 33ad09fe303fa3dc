// Safetensors and .npy files.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "mx/io.h"
#include "mx/memory.h"
#include "test_util.h"

using namespace mx;
using namespace mx_test;

namespace io_test {

// Checks tensor files from both sides: what the savers write, and what the safetensors loader
// accepts, refuses and keeps in memory. Each test works in its own temporary directory, so files
// pass through disk instead of being compared in memory. Well-formed input comes from the
// library's own saver or from an independent fixture writer, while malformed input is assembled
// here from a raw header and payload that nothing checks against each other. The memory tests take
// a baseline of active memory before loading, then drop handles in a set order and compare against
// it.
std::string header_file(const std::string& json, const std::string& data) {
    std::string out(8, '\0');
    std::uint64_t n = json.size();
    // The format opens with the JSON length as a 64-bit little-endian integer, so copying the
    // bytes of n is right on a little-endian host. The length leaves out these 8 bytes and the
    // data.
    std::memcpy(out.data(), &n, 8);
    return out + json + data;
}

TEST(MxSafetensors, RoundTripOfEveryDtypeWithMetadataInOrder) {
    fixtures::TempDir dir;
    std::vector<std::pair<std::string, array>> tensors;
    for (int i = 0; i < dtype_count; ++i) {
        Dtype t = static_cast<Dtype>(i);
        array a = astype(reshape(arange(6), {2, 3}), t);
        if (i % 2) a = transpose(reshape(arange(6), {3, 2}));  // written from a strided view
        tensors.emplace_back("t." + std::string(dtype_name(t)), astype(a, t));
    }
    // The keys are deliberately not in alphabetical order: a loader that sorted them would return
    // alpha first and fail the comparison.
    std::vector<std::pair<std::string, std::string>> metadata = {{"zeta", "1"}, {"alpha", "two"}, {"format", "mlx"}};
    std::string path = (dir / "all.safetensors").string();
    ASSERT_TRUE(save_safetensors(path, tensors, metadata).has_value());

    auto loaded = load_safetensors(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().detail;
    EXPECT_EQ(loaded->metadata, metadata);
    ASSERT_EQ(loaded->tensors.size(), tensors.size());
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        EXPECT_EQ(loaded->tensors[i].first, tensors[i].first) << "file order";
        const array& got = loaded->tensors[i].second;
        EXPECT_EQ(got.dtype(), tensors[i].second.dtype());
        EXPECT_EQ(got.shape(), tensors[i].second.shape());
        EXPECT_EQ(values(got), values(tensors[i].second)) << tensors[i].first;
    }
    ASSERT_NE(loaded->find("t.float32"), nullptr);
    EXPECT_EQ(loaded->find("missing"), nullptr);
}

TEST(MxSafetensors, ReadsAFileWrittenIndependentlyWithoutCopying) {
    fixtures::TempDir dir;
    fixtures::SafetensorsWriter w;
    std::vector<float> big(1 << 16);
    // Halves up to 32767.5 are exact in float32, so the checks below can compare for equality.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i) * 0.5f;
    w.addF32("weight", {256, 256}, big);
    // Three 2-byte values take 6 bytes, not a multiple of 4, so an int32 tensor placed right
    // behind them loses its alignment.
    w.addBF16("norm", {3}, {1.0f, -2.5f, 3.0f});
    w.addI32("ids", {2}, {7, -1});
    w.setMetadata("format", "pt");
    std::string path = (dir / "model.safetensors").string();
    w.write(path);

    std::size_t before = get_active_memory();
    auto f = load_safetensors(path);
    ASSERT_TRUE(f.has_value()) << f.error().detail;
    std::size_t file_size = fixtures::readFile(path).size();
    // The mapping counts as active memory; the 256 KiB weight was not copied
    // (only "ids", misaligned for int32 in this file, gets a small copy).
    EXPECT_GE(get_active_memory() - before, file_size);
    // A copied weight would add another 262144 bytes, far beyond this slack of 4096.
    EXPECT_LT(get_active_memory() - before, file_size + 4096);
    const array& weight = *f->find("weight");
    // Row 255, columns 254 and 255 are flat elements 255 * 256 + 254 = 65534 and 65535, the very
    // end of the tensor.
    EXPECT_EQ(values(slice(weight, {255, 254}, {256, 256})), (std::vector<double>{big[65534], big[65535]}));
    EXPECT_EQ(values(*f->find("norm")), (std::vector<double>{1.0, -2.5, 3.0}));
    EXPECT_EQ(values(*f->find("ids")), (std::vector<double>{7, -1}));
    // The arrays keep the mapping alive after the file object is gone.
    array keep = weight;
    // Assigning an error destroys the loaded value. The reference weight came from it, so only
    // keep may be read from here on.
    f = base::fail("x");
    EXPECT_EQ(values(slice(keep, {0, 3}, {1, 4}))[0], 1.5);
    keep = array();
    EXPECT_EQ(get_active_memory(), before);
}

TEST(MxSafetensors, ReadOnEvalHoldsOnlyTheTensorsEvaluatedAndLive) {
    fixtures::TempDir dir;
    fixtures::SafetensorsWriter w;
    std::vector<float> a(1 << 14), b(1 << 14);
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<float>(i);
        b[i] = -static_cast<float>(i);
    }
    w.addF32("a", {128, 128}, a);
    w.addF32("b", {128, 128}, b);
    w.addI32("ids", {2}, {7, -1});
    const std::string path = (dir / "model.safetensors").string();
    w.write(path);

    const std::size_t before = get_active_memory();
    auto f = load_safetensors(path, SafetensorsReading::read_on_eval);
    ASSERT_TRUE(f.has_value()) << f.error().detail;
    EXPECT_EQ(get_active_memory(), before);  // nothing mapped, nothing read
    array first = *f->find("a");
    EXPECT_EQ(values(slice(first, {127, 126}, {128, 128})), (std::vector<double>{a[16382], a[16383]}));
    // Only two elements were asked for, yet the whole of "a" is resident: 16384 floats, 65536
    // bytes. Nothing is counted for "b" or "ids", which are still unread.
    EXPECT_EQ(get_active_memory() - before, a.size() * sizeof(float));
    EXPECT_EQ(values(*f->find("ids")), (std::vector<double>{7, -1}));
    EXPECT_EQ(values(slice(*f->find("b"), {0, 1}, {1, 2}))[0], -1.0);
    // Whatever "ids" and "b" still hold through f must go with it; first is a separate handle and
    // keeps its tensor.
    f = base::fail("x");
    EXPECT_EQ(get_active_memory() - before, a.size() * sizeof(float));  // only the live tensor
    first = array();
    EXPECT_EQ(get_active_memory(), before);
}

TEST(MxSafetensors, BadFilesGiveErrors) {
    fixtures::TempDir dir;
    // Consistent as it stands: two F32 values fill bytes 0 to 8. The cases break one thing at a
    // time. With 0xff as its lowest length byte the header claims 255 bytes where only 62 follow,
    // and 4294967296 squared is 2^64, which wraps to 0 in 64-bit arithmetic.
    std::string good = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
    struct Case {
        const char* name;
        // A std::string because the contents include zero bytes, which would end a C string early.
        std::string bytes;
    } cases[] = {
        {"truncated data", header_file(good, std::string(4, '\0'))},
        {"shorter than the length field", std::string(5, '\0')},
        {"overlong header", header_file(good, std::string(8, '\0')).replace(0, 1, "\xff")},
        {"offset out of range", header_file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[8,16]}})", std::string(8, '\0'))},
        {"size mismatch", header_file(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", std::string(8, '\0'))},
        {"reversed offsets", header_file(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", std::string(8, '\0'))},
        {"unknown dtype", header_file(R"({"a":{"dtype":"Q4","shape":[2],"data_offsets":[0,8]}})", std::string(8, '\0'))},
        {"negative dimension", header_file(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", std::string(8, '\0'))},
        {"not JSON", header_file("{nope", "")},
        {"metadata not strings", header_file(R"({"__metadata__":{"k":1}})", "")},
        {"deep nesting", header_file(std::string(100000, '[') + std::string(100000, ']'), "")},
        {"huge shape", header_file(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", std::string(8, '\0'))},
    };
    for (const auto& c : cases) {
        std::string path = (dir / "bad.safetensors").string();
        fixtures::writeFile(path, c.bytes);
        auto r = load_safetensors(path);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().name, "InvalidSafetensors") << c.name;
    }
    auto missing = load_safetensors((dir / "missing.safetensors").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().name, "FileNotFound");
}

TEST(MxNpy, WritesHeaderAndData) {
    fixtures::TempDir dir;
    std::string path = (dir / "a.npy").string();
    // The view reads 0, 3, 1, 4, 2, 5 while its source holds 0 to 5 in order, so a writer that
    // ignored strides would be caught.
    array a = transpose(astype(reshape(arange(6), {2, 3}), int16));
    ASSERT_TRUE(save_npy(path, a).has_value());
    std::string bytes = fixtures::readFile(path);
    // Magic, version and header length take 10 bytes, which the indexing below relies on.
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    // Little-endian 16-bit length. The casts stop a byte of 0x80 or more from being sign-extended.
    // A length of 118, for example, puts the data at 128, a multiple of 64.
    std::size_t header_len = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
    EXPECT_EQ((10 + header_len) % 64, 0u);
    std::string header = bytes.substr(10, header_len);
    EXPECT_NE(header.find("'descr': '<i2'"), std::string::npos);
    EXPECT_NE(header.find("'shape': (3, 2)"), std::string::npos);
    EXPECT_EQ(header.back(), '\n');
    ASSERT_EQ(bytes.size(), 10 + header_len + 12);
    std::int16_t data[6];
    std::memcpy(data, bytes.data() + 10 + header_len, 12);
    EXPECT_EQ(std::vector<int>(data, data + 6), (std::vector<int>{0, 3, 1, 4, 2, 5}));
    // A one-element Python tuple needs its trailing comma; "(1)" would be a plain integer.
    ASSERT_TRUE(save_npy((dir / "v.npy").string(), array({1.0f})).has_value());
    EXPECT_NE(fixtures::readFile(dir / "v.npy").find("'shape': (1,)"), std::string::npos);
    // NumPy has no built-in bfloat16 type to name in the header, so saving must fail.
    auto bf = save_npy((dir / "b.npy").string(), zeros({2}, bfloat16));
    ASSERT_FALSE(bf.has_value());
    EXPECT_EQ(bf.error().name, "UnsupportedDtype");
}

}  // namespace io_test
