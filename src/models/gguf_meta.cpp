#include "models/gguf_meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/logger.h"
#include "models/files.h"
#include "models/model_discovery.h"

namespace gguf_meta {

namespace {

constexpr std::uint32_t kTypeString = 8;
constexpr std::uint32_t kTypeArray = 9;
constexpr std::uint32_t kMaxType = 12;

bool isNumeric(std::uint32_t type) { return type <= 6 || (type >= 10 && type <= 12); }

}  // namespace

std::uint64_t fixedSize(std::uint32_t type) {
    switch (type) {
        case 0: case 1: case 7: return 1;
        case 2: case 3: return 2;
        case 4: case 5: case 6: return 4;
        case 10: case 11: case 12: return 8;
        default: return 0;
    }
}

base::Result<void> Reader::fill() {
    if (begin_ < end_) return {};
    for (;;) {
        ssize_t n = ::read(fd_, buffer_, kBufferBytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return base::fail("Truncated");
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        file_pos_ += static_cast<std::uint64_t>(n);
        return {};
    }
}

base::Result<void> Reader::read(void* out, std::size_t n) {
    auto* dst = static_cast<unsigned char*>(out);
    while (n > 0) {
        if (auto r = fill(); !r) return r;
        std::size_t take = std::min(n, end_ - begin_);
        std::memcpy(dst, buffer_ + begin_, take);
        begin_ += take;
        dst += take;
        n -= take;
    }
    return {};
}

base::Result<std::uint32_t> Reader::u32() {
    unsigned char b[4];
    if (auto r = read(b, 4); !r) return std::unexpected(r.error());
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

base::Result<std::uint64_t> Reader::u64() {
    unsigned char b[8];
    if (auto r = read(b, 8); !r) return std::unexpected(r.error());
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
    return v;
}

base::Result<void> Reader::skip(std::uint64_t n) {
    std::size_t buffered = end_ - begin_;
    if (n <= buffered) {
        begin_ += static_cast<std::size_t>(n);
        return {};
    }
    n -= buffered;
    begin_ = end_ = 0;
    if (n > file_size_ - std::min(file_pos_, file_size_)) return base::fail("Truncated");
    if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) return base::fail("Truncated");
    file_pos_ += n;
    return {};
}

base::Result<void> skipValue(Reader& reader, std::uint32_t type, int depth) {
    if (type > kMaxType) return base::fail("UnsupportedType");
    if (std::uint64_t width = fixedSize(type)) return reader.skip(width);
    if (type == kTypeString) {
        auto length = reader.u64();
        if (!length) return std::unexpected(length.error());
        return reader.skip(*length);
    }
    // Array: element type, count, elements.
    if (depth >= kMaxArrayDepth) return base::fail("NestingTooDeep");
    auto element = reader.u32();
    if (!element) return std::unexpected(element.error());
    auto count = reader.u64();
    if (!count) return std::unexpected(count.error());
    if (*element > kMaxType) return base::fail("UnsupportedType");
    if (std::uint64_t width = fixedSize(*element)) {
        if (*count > UINT64_MAX / width) return base::fail("Truncated");
        return reader.skip(*count * width);
    }
    for (std::uint64_t i = 0; i < *count; ++i)
        if (auto r = skipValue(reader, *element, depth + 1); !r) return r;
    return {};
}

base::Result<Meta> readFromFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return base::fail(files::errnoName(errno), path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::fail(files::errnoName(errno), path);
    if (!S_ISREG(st.st_mode)) return base::fail(S_ISDIR(st.st_mode) ? "IsDir" : "NotRegularFile", path);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    auto reader = std::make_unique<Reader>(fd, static_cast<std::uint64_t>(st.st_size));
    char magic[4];
    if (auto r = reader->read(magic, 4); !r) return std::unexpected(r.error());
    if (std::memcmp(magic, "GGUF", 4) != 0) return base::fail("BadMagic");
    auto version = reader->u32();
    if (!version) return std::unexpected(version.error());
    if (*version != 2 && *version != 3) return base::fail("UnsupportedVersion", std::to_string(*version));
    if (auto tensors = reader->u64(); !tensors) return std::unexpected(tensors.error());
    auto pairs = reader->u64();
    if (!pairs) return std::unexpected(pairs.error());

    Meta meta;
    bool found_rank = false;
    std::string key;
    for (std::uint64_t i = 0; i < *pairs; ++i) {
        auto key_length = reader->u64();
        if (!key_length) return std::unexpected(key_length.error());
        if (*key_length > kMaxKeyBytes) return base::fail("KeyTooLong");
        key.resize(static_cast<std::size_t>(*key_length));
        if (auto r = reader->read(key.data(), key.size()); !r) return std::unexpected(r.error());
        auto type = reader->u32();
        if (!type) return std::unexpected(type.error());

        if (key == "general.architecture" && *type == kTypeString && !meta.architecture) {
            auto length = reader->u64();
            if (!length) return std::unexpected(length.error());
            if (*length > kMaxArchitectureBytes) return base::fail("Truncated");
            std::string architecture(static_cast<std::size_t>(*length), '\0');
            if (auto r = reader->read(architecture.data(), architecture.size()); !r) return std::unexpected(r.error());
            meta.architecture = std::move(architecture);
        } else if (key == "deepseek4.attention.output_lora_rank" && isNumeric(*type)) {
            if (auto r = skipValue(*reader, *type); !r) return std::unexpected(r.error());
            found_rank = true;
        } else {
            if (auto r = skipValue(*reader, *type); !r) return std::unexpected(r.error());
        }
        if (meta.architecture && found_rank) break;
    }
    meta.has_output_lora_rank = found_rank;
    return meta;
}

void logEngineChoice(std::string_view engine, std::string_view path) {
    auto file = model_discovery::resolveGgufFile(path);
    if (!file) {
        base::logging::warn("[gguf] route: cannot resolve gguf file ({}); defaulting to {}", file.error().name, engine);
        return;
    }
    auto meta = readFromFile(*file);
    if (!meta) {
        base::logging::warn("[gguf] route: metadata read failed ({}); defaulting to {}", meta.error().name, engine);
        return;
    }
    base::logging::info("[gguf] engine: {} (arch={}, keel-lora={})", engine, meta->architecture.value_or("?"),
                        meta->has_output_lora_rank);
}

}  // namespace gguf_meta
