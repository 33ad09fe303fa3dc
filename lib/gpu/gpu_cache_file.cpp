/*
 * Writes a cache file through a temporary neighbour and a rename, and reads it back whole; an
 * empty file and an unreadable one look alike to the reader.
 */
#include "gpu/gpu_cache_file.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace gpu {

void write_cache_file(const std::string& path, std::string_view bytes) {
    // The process and a counter name the temporary file: two writers never share one.
    static std::atomic<unsigned> next{0};
    const std::string partial = path + "." + std::to_string(::getpid()) + "." + std::to_string(next++) + ".part";
    std::ofstream out(partial, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Closing first flushes the stream, so a late write error shows here and prevents the rename.
    if (!out || std::rename(partial.c_str(), path.c_str()) != 0) std::remove(partial.c_str());
}

std::string read_cache_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace gpu
