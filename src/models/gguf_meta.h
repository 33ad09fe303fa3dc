#pragma once
// The two facts the server takes from a GGUF file's metadata before choosing
// an engine: the architecture word and whether the DeepSeek-V4 key
// "deepseek4.attention.output_lora_rank" is present. Only the header and the
// metadata are read, through one 16 KiB buffer; tensors are never touched.
// The engines' accepts read them, and the choice's log line shows them.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gguf_meta {

struct Meta {
    std::optional<std::string> architecture;  // general.architecture
    bool has_output_lora_rank = false;
};

// Errors: the open error (FileNotFound, AccessDenied, IsDir, NotRegularFile),
// BadMagic, UnsupportedVersion (not 2 or 3), KeyTooLong (over 1024 bytes),
// UnsupportedType (a value type above 12), NestingTooDeep (arrays nested
// deeper than kMaxArrayDepth), Truncated (the data ends early or a size does
// not fit).
base::Result<Meta> readFromFile(const std::string& path);

// Logs the engine chosen for a GGUF model path (a file, or a folder holding
// one) with the facts of its file: "[gguf] engine: <engine> (arch=<word>,
// keel-lora=<key present>)", or, at warning level, why they could not be read
// ("[gguf] route: metadata read failed (<error>); defaulting to <engine>").
void logEngineChoice(std::string_view engine, std::string_view path);

inline constexpr std::size_t kBufferBytes = 16384;
inline constexpr std::uint64_t kMaxKeyBytes = 1024;
inline constexpr std::uint64_t kMaxArchitectureBytes = 16 * 1024 * 1024;
inline constexpr int kMaxArrayDepth = 8;

// Byte width of a fixed-size value type; 0 for string, array and unknown types.
std::uint64_t fixedSize(std::uint32_t type);

// Sequential little-endian reads from an open file through a fixed buffer.
class Reader {
public:
    Reader(int fd, std::uint64_t file_size) : fd_(fd), file_size_(file_size) {}
    base::Result<void> read(void* out, std::size_t n);
    base::Result<std::uint32_t> u32();
    base::Result<std::uint64_t> u64();
    // Discards n bytes; Truncated when fewer remain.
    base::Result<void> skip(std::uint64_t n);
    // The file offset of the next byte read, and the bytes after it.
    std::uint64_t offset() const { return file_pos_ - (end_ - begin_); }
    std::uint64_t remaining() const { return file_size_ - std::min(offset(), file_size_); }

private:
    base::Result<void> fill();
    int fd_;
    std::uint64_t file_size_;
    std::uint64_t file_pos_ = 0;  // file offset of the byte after the buffer's end
    unsigned char buffer_[kBufferBytes];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Skips one value of the given GGUF type, the reader standing just after the
// type word. `depth` counts the arrays the value is nested in.
base::Result<void> skipValue(Reader& reader, std::uint32_t type, int depth = 0);

}  // namespace gguf_meta
