// A seeded fuzz of the safetensors reader of the array runtime: mutated
// header lengths and headers (dtypes, shapes, offsets at their edges,
// metadata) and cut files give the tensors the header names, each over the
// bytes its offsets point at, or InvalidSafetensors; what was read, written
// again, reads back the same.
#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "fixtures/byte_mutations.h"
#include "fixtures/safetensors_writer.h"
#include "fuzz_support.h"
#include "mx/io.h"
#include "mx/ops.h"

namespace safetensors_fuzz_test {

constexpr std::uint64_t kSeed = 110;
constexpr std::size_t kInputs = 2000;

// The bytes of a tensor as read: a leaf over the file (or an aligned copy), rows in order.
std::string_view bytesOf(const mx::array& a) {
    const void* first = nullptr;
    switch (a.itemsize()) {
        case 1: first = a.data<std::uint8_t>(); break;
        case 2: first = a.data<std::uint16_t>(); break;
        case 4: first = a.data<std::uint32_t>(); break;
        default: first = a.data<std::uint64_t>(); break;
    }
    return {static_cast<const char*>(first), a.nbytes()};
}

std::vector<std::string> seedFiles() {
    fuzz::MemoryFile file;
    const std::vector<std::pair<std::string, mx::array>> tensors = {
        {"embed.weight", mx::astype(mx::arange(0.0, 12.0, 1.0, mx::float32), mx::bfloat16)},
        {"norm", mx::reshape(mx::arange(0.0, 6.0, 1.0, mx::float32), {2, 3})},
        {"ids", mx::reshape(mx::arange(0.0, 4.0, 1.0, mx::int64), {1, 4})},
        {"empty", mx::zeros({0, 3}, mx::float16)},
        {"flag", mx::array(true)},
    };
    EXPECT_TRUE(mx::save_safetensors(file.path(), tensors, {{"format", "mlx"}, {"note", "seed"}}));
    std::string saved(static_cast<std::size_t>(::lseek(file.fd(), 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(file.fd(), saved.data(), saved.size(), 0), static_cast<ssize_t>(saved.size()));

    // Another writer's layout: padded header, a tensor misaligned for its type.
    fixtures::SafetensorsWriter writer;
    writer.add({"bytes", "U8", {3}, "abc"});
    writer.addF32("after", {2}, {1.5f, -2.0f});
    writer.addU32("codes", {2, 2}, {1, 2, 3, 0xffffffffu});
    writer.setMetadata("format", "pt");
    return {saved, writer.bytes()};
}

const std::vector<std::string> kWords = {
    "\"dtype\"", "\"shape\"", "\"data_offsets\"", "\"__metadata__\"", "\"F32\"", "\"BF16\"", "\"C64\"", "\"BOOL\"",
    "\"F8_E4M3\"", "[", "]", "{", "}", ",", ":", "0", "-1", "1e3", "2147483648", "18446744073709551615", "null", " ",
};

// The tensors of an accepted file lie over the bytes their header points at.
void checkAgainstHeader(const std::string& input, const mx::SafetensorsFile& file) {
    std::uint64_t headerLength = 0;
    std::memcpy(&headerLength, input.data(), 8);
    const auto header = nlohmann::ordered_json::parse(input.substr(8, headerLength));
    const std::string_view data = std::string_view(input).substr(8 + headerLength);
    for (const auto& [name, tensor] : file.tensors) {
        const auto& entry = header.at(name);
        EXPECT_EQ(mx::safetensors_dtype_name(tensor.dtype()), entry.at("dtype").get<std::string>()) << name;
        const auto begin = entry.at("data_offsets")[0].get<std::uint64_t>();
        const auto end = entry.at("data_offsets")[1].get<std::uint64_t>();
        ASSERT_EQ(tensor.nbytes(), end - begin) << name;
        EXPECT_EQ(bytesOf(tensor), data.substr(begin, end - begin)) << name;
    }
}

// Writing the tensors and metadata out again and reading them back gives the same.
void checkRewritten(const mx::SafetensorsFile& file) {
    fuzz::MemoryFile again;
    ASSERT_TRUE(mx::save_safetensors(again.path(), file.tensors, file.metadata));
    const auto reread = mx::load_safetensors(again.path());
    ASSERT_TRUE(reread) << reread.error().detail;
    EXPECT_EQ(reread->metadata, file.metadata);
    ASSERT_EQ(reread->tensors.size(), file.tensors.size());
    for (std::size_t t = 0; t < file.tensors.size(); ++t) {
        const auto& [name, tensor] = file.tensors[t];
        EXPECT_EQ(reread->tensors[t].first, name);
        EXPECT_EQ(reread->tensors[t].second.dtype(), tensor.dtype()) << name;
        EXPECT_EQ(reread->tensors[t].second.shape(), tensor.shape()) << name;
        EXPECT_EQ(bytesOf(reread->tensors[t].second), bytesOf(tensor)) << name;
    }
}

TEST(SafetensorsFuzz, EveryFileGivesItsTensorsOrInvalidSafetensors) {
    fuzz::QuietLog quiet;
    const std::vector<std::string> seeds = seedFiles();
    const std::vector<std::string> inputs = fixtures::fuzzInputs("safetensors", {seeds, kWords, 512}, kSeed, kInputs);
    fuzz::MemoryFile file;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(fixtures::fuzzTrace(i, inputs[i]));
        file.hold(inputs[i]);
        const auto loaded = mx::load_safetensors(file.path());
        if (!loaded) {
            EXPECT_EQ(loaded.error().name, "InvalidSafetensors") << loaded.error().detail;
            continue;
        }
        checkAgainstHeader(inputs[i], *loaded);
        checkRewritten(*loaded);
    }
}

}  // namespace safetensors_fuzz_test
