// Safetensors loading speed against a plain sequential read of the same file.
//
//   bench_safetensors_load [MiB=2048] [folder=/tmp]
//
// Writes one file of float16 ".scales" matrices, then times, best of three
// after a warm-up read (all from the page cache):
//   anchor: read() of the whole file in 8 MiB chunks;
//   mapped: weight_map::loadFile (mapped, unchanged) and a pass over every byte;
//   f16->bf16: model::loadSafetensorsFile, which converts the matrices, evaluated.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/model.h"
#include "mx/ops.h"
#include "models/weight_map.h"

namespace {

constexpr int kRows = 4096;
constexpr int kCols = 8192;  // one tensor: 64 MiB of float16
constexpr std::uint64_t kTensorBytes = std::uint64_t(kRows) * kCols * 2;

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool writeFile(const std::string& path, int tensors) {
    std::string header = "{";
    for (int i = 0; i < tensors; ++i) {
        if (i) header += ",";
        header += "\"layers." + std::to_string(i) + ".q.scales\":{\"dtype\":\"F16\",\"shape\":[" + std::to_string(kRows) +
                  "," + std::to_string(kCols) + "],\"data_offsets\":[" + std::to_string(i * kTensorBytes) + "," +
                  std::to_string((i + 1) * kTensorBytes) + "]}";
    }
    header += "}";
    while (header.size() % 8) header += ' ';
    std::ofstream out(path, std::ios::binary);
    std::uint64_t length = header.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out << header;
    std::vector<std::uint16_t> chunk(kTensorBytes / 2);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint16_t>(0x3C00 + (i % 1024));  // 1.0 .. 2.0
    for (int i = 0; i < tensors; ++i) out.write(reinterpret_cast<const char*>(chunk.data()), kTensorBytes);
    return static_cast<bool>(out);
}

std::uint64_t plainRead(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> buffer(8 << 20);
    std::uint64_t total = 0, sum = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
        sum += static_cast<unsigned char>(buffer[0]);
    }
    ::close(fd);
    return total + (sum & 0);
}

std::uint64_t touchAll(const weight_map::WeightMap& component) {
    std::uint64_t sum = 0;
    for (const auto& [name, array] : component.map) {
        const auto* wide = reinterpret_cast<const std::uint64_t*>(array.data<std::uint16_t>());
        const std::size_t words = array.nbytes() / 8;
        for (std::size_t i = 0; i < words; ++i) sum += wide[i];
    }
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
    std::string folder = argc > 2 ? argv[2] : "/tmp";
    int tensors = static_cast<int>(std::max<std::uint64_t>(1, mib * (1 << 20) / kTensorBytes));
    std::string path = folder + "/vantor-bench-" + std::to_string(::getpid()) + ".safetensors";
    if (!writeFile(path, tensors)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    const double gb = static_cast<double>(std::filesystem::file_size(path)) / 1e9;
    plainRead(path);  // warm the page cache

    double best_read = 1e30, best_mapped = 1e30, best_convert = 1e30;
    std::uint64_t checksum = 0;
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        checksum += plainRead(path);
        best_read = std::min(best_read, seconds(start));

        start = std::chrono::steady_clock::now();
        auto component = weight_map::loadFile(path);
        if (!component) return 1;
        checksum += touchAll(*component);
        best_mapped = std::min(best_mapped, seconds(start));
        component->deinit();

        start = std::chrono::steady_clock::now();
        weight_map::WeightMap converted;
        if (!model::loadSafetensorsFile(converted, path, false)) return 1;
        std::vector<mx::array> outputs;
        for (const auto& [name, array] : converted.map) outputs.push_back(array);
        mx::eval(outputs);
        best_convert = std::min(best_convert, seconds(start));
        if (outputs.front().dtype() != mx::bfloat16) return 1;
    }
    std::filesystem::remove(path);

    const double read_gbs = gb / best_read;
    std::printf("file: %.2f GB in %d tensors (checksum %llu)\n", gb, tensors, static_cast<unsigned long long>(checksum));
    std::printf("anchor   sequential read():        %7.2f GB/s\n", read_gbs);
    std::printf("mapped   load + touch every byte:  %7.2f GB/s  (%.2fx the anchor)\n", gb / best_mapped,
                (gb / best_mapped) / read_gbs);
    std::printf("f16->bf16 load + convert + eval:   %7.2f GB/s  (%.2fx the anchor)\n", gb / best_convert,
                (gb / best_convert) / read_gbs);
    return 0;
}
