// Safetensors files: an 8-byte little-endian header length, a JSON header
// naming each tensor's dtype, shape and byte range, then the data.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>
#include <nlohmann/json.hpp>

#include "allocator.h"
#include "base/error_names.h"
#include "base/json_read.h"
#include "graph.h"
#include "kernels.h"
#include "mx/io.h"

namespace mx {
namespace {

using json = nlohmann::ordered_json;

// The length field comes from the file and sizes the buffer of a read_on_eval load, so it is
// bounded before anything is allocated.
constexpr std::uint64_t max_header_bytes = 100ull << 20;

struct DtypeName {
    const char* name;
    Dtype dtype;
};
// Searched in both directions, by name when loading and by dtype when saving, so each name and
// each dtype should appear once.
constexpr DtypeName dtype_names[] = {
    {"BOOL", bool_}, {"U8", uint8},     {"U16", uint16},   {"U32", uint32},     {"U64", uint64},
    {"I8", int8},    {"I16", int16},    {"I32", int32},    {"I64", int64},      {"F16", float16},
    {"F32", float32}, {"F64", float64}, {"BF16", bfloat16}, {"C64", complex64},
};

// A read-only mapping of a whole file, counted as active memory while any
// array over it lives.
struct Mapping {
    void* addr = nullptr;
    std::size_t length = 0;
    // Takes over a mapping that already succeeded. The length added to the count here is the one
    // the destructor removes, so it must not change in between.
    Mapping(void* a, std::size_t n) : addr(a), length(n) { detail::allocator::add_external(n); }
    ~Mapping() {
        munmap(addr, length);
        detail::allocator::remove_external(length);
    }
};

// An open file the unread tensors of a read_on_eval load read from.
struct OpenFile {
    // Owned by this object and closed with it. A copy would close the descriptor twice, so it is
    // shared through a shared_ptr.
    int fd = -1;
    explicit OpenFile(int f) : fd(f) {}
    ~OpenFile() { ::close(fd); }
};

// A node with no inputs whose kernel reads `bytes` at `at` of the file.
array read_node(Dtype dtype, Shape shape, std::shared_ptr<OpenFile> file, std::uint64_t at, std::uint64_t bytes) {
    return detail::make_node(dtype, std::move(shape), "read_safetensors",
                             [file = std::move(file), at, bytes](const std::vector<array>&, array& out) {
                                 // The lambda holds the file, so the descriptor stays open for as
                                 // long as the node's kernel exists, even after the load has
                                 // returned.
                                 detail::allocate(out);
                                 char* to = detail::base(out);
                                 std::uint64_t done = 0;
                                 while (done < bytes) {
                                     // pread takes its own offset and leaves the file position
                                     // alone, so several nodes can read through one descriptor at
                                     // once. It may return less than asked, hence the loop; an
                                     // empty tensor skips it.
                                     const ssize_t n = ::pread(file->fd, to + done, bytes - done,
                                                               static_cast<off_t>(at + done));
                                     // Zero means the file ended early, for instance because it
                                     // was shortened after the header was checked. The failure
                                     // appears at evaluation, not at load.
                                     if (n <= 0) throw std::runtime_error("read_safetensors: short read");
                                     done += static_cast<std::uint64_t>(n);
                                 }
                             },
                             {});
}

base::Error invalid(const std::string& path, const std::string& what) {
    return base::Error{"InvalidSafetensors", path + ": " + what};
}

}  // namespace

std::optional<Dtype> safetensors_dtype(const std::string& name) {
    for (const auto& d : dtype_names)
        if (name == d.name) return d.dtype;
    return std::nullopt;
}

std::string safetensors_dtype_name(Dtype dtype) {
    for (const auto& d : dtype_names)
        if (d.dtype == dtype) return d.name;
    // An empty name stands for a dtype the table does not list.
    return "";
}

const array* SafetensorsFile::find(const std::string& name) const {
    // A linear search in file order. The pointer leads into `tensors` and holds only until that
    // list is changed or destroyed.
    for (const auto& [n, a] : tensors)
        if (n == name) return &a;
    return nullptr;
}

base::Result<SafetensorsFile> load_safetensors(const std::string& path) {
    return load_safetensors(path, SafetensorsReading::map);
}

base::Result<SafetensorsFile> load_safetensors(const std::string& path, SafetensorsReading reading) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::fail(errno == ENOENT ? base::errors::kFileNotFound : base::errors::kReadFailed, path + ": " + std::strerror(errno));
    struct stat st {};
    // A directory can be opened for reading too, and st_size is the length of the contents only
    // for a regular file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return base::fail(base::errors::kReadFailed, path + ": not a regular file");
    }
    std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
    // Also keeps the later file_size - 8 from wrapping round to a huge unsigned value.
    if (file_size < 8) {
        ::close(fd);
        return std::unexpected(invalid(path, "file shorter than the header length field"));
    }
    // Mapped, the file is the tensors' storage; read on evaluation, only its
    // header is read now and nothing of it is held.
    std::shared_ptr<OpenFile> open_file;
    std::shared_ptr<Mapping> mapping;
    std::vector<unsigned char> head;
    const unsigned char* bytes = nullptr;
    std::uint64_t header_len = 0;
    if (reading == SafetensorsReading::read_on_eval) {
        // From here the descriptor belongs to open_file, so the early returns in this branch close
        // it without an explicit call.
        open_file = std::make_shared<OpenFile>(fd);
        auto read_at = [&](std::uint64_t at, std::uint64_t n) {
            // Positions in `head` equal positions in the file, and growing it keeps the 8 length
            // bytes. The header is thus found at bytes + 8 in both ways of reading.
            head.resize(at + n);
            std::uint64_t done = 0;
            while (done < n) {
                const ssize_t got = ::pread(fd, head.data() + at + done, n - done, static_cast<off_t>(at + done));
                if (got <= 0) return false;
                done += static_cast<std::uint64_t>(got);
            }
            return true;
        };
        if (!read_at(0, 8)) return base::fail(base::errors::kReadFailed, path + ": cannot read the header length");
        // The lowest byte comes first in the file, so the loop starts at the highest: bytes 0x10,
        // 0x01 and six zeros give 272.
        for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | head[static_cast<std::size_t>(i)];
        // Compared with file_size - 8 because header_len + 8 could overflow for a length near the
        // top of the range.
        if (header_len > max_header_bytes || header_len > file_size - 8)
            return std::unexpected(invalid(path, "header length " + std::to_string(header_len) + " exceeds the file"));
        if (!read_at(8, header_len)) return base::fail(base::errors::kReadFailed, path + ": cannot read the header");
        // Set only after the second read, since the resize in it may move the buffer.
        bytes = head.data();
    } else {
        // A mapping outlives its descriptor, which can therefore be closed at once, whether mmap
        // succeeded or not.
        void* addr = mmap(nullptr, file_size, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (addr == MAP_FAILED) return base::fail(base::errors::kReadFailed, path + ": cannot map the file");
        // Owned from here on, so each later error return unmaps the file.
        mapping = std::make_shared<Mapping>(addr, file_size);
        bytes = static_cast<const unsigned char*>(addr);
        for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | bytes[i];
        if (header_len > max_header_bytes || header_len > file_size - 8)
            return std::unexpected(invalid(path, "header length " + std::to_string(header_len) + " exceeds the file"));
    }
    // A header nests three levels; a deep one is refused before parsing.
    const std::string_view header_text(reinterpret_cast<const char*>(bytes) + 8, header_len);
    if (base::jsonNestingDepth(header_text) > 8) return std::unexpected(invalid(path, "header nests too deeply"));
    auto parsed = base::parseOrderedJson(header_text, "header");
    if (!parsed) return std::unexpected(invalid(path, parsed.error().detail));
    const json& header = *parsed;
    if (!header.is_object()) return std::unexpected(invalid(path, "header is not a JSON object"));

    // The offsets in the header count from this point. In a read_on_eval load it is the end of
    // `head` and is not read through; only data_size matters there.
    const unsigned char* data = bytes + 8 + header_len;
    std::uint64_t data_size = file_size - 8 - header_len;
    SafetensorsFile out;
    for (const auto& [name, entry] : header.items()) {
        // This reserved name holds string pairs and describes no tensor.
        if (name == "__metadata__") {
            if (!entry.is_object()) return std::unexpected(invalid(path, "__metadata__ is not an object"));
            for (const auto& [k, v] : entry.items()) {
                if (!v.is_string()) return std::unexpected(invalid(path, "metadata value of '" + k + "' is not a string"));
                out.metadata.emplace_back(k, v.get<std::string>());
            }
            continue;
        }
        auto bad = [&](const std::string& what) { return std::unexpected(invalid(path, "tensor '" + name + "': " + what)); };
        if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") || !entry.contains("data_offsets"))
            return bad("needs dtype, shape and data_offsets");
        const json& jd = entry["dtype"];
        const json& js = entry["shape"];
        const json& jo = entry["data_offsets"];
        if (!jd.is_string()) return bad("dtype is not a string");
        auto dtype = safetensors_dtype(jd.get<std::string>());
        if (!dtype) return bad("unsupported dtype " + jd.get<std::string>());
        if (!js.is_array()) return bad("shape is not a list");
        Shape shape;
        std::uint64_t count = 1;
        for (const auto& d : js) {
            // The unsigned test rejects negative and fractional numbers, and the limit makes the
            // cast to int below exact.
            if (!d.is_number_unsigned() || d.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
                return bad("bad dimension");
            std::uint64_t v = d.get<std::uint64_t>();
            // Tested by division before multiplying, so the product cannot wrap to a small count
            // that would pass the size check. An empty shape leaves the count at 1, a scalar.
            if (v != 0 && count > std::numeric_limits<std::uint64_t>::max() / v) return bad("shape too large");
            count *= v;
            shape.push_back(static_cast<int>(v));
        }
        if (!jo.is_array() || jo.size() != 2 || !jo[0].is_number_unsigned() || !jo[1].is_number_unsigned())
            return bad("data_offsets is not a pair of offsets");
        std::uint64_t begin = jo[0].get<std::uint64_t>(), end = jo[1].get<std::uint64_t>();
        if (begin > end) return bad("data offsets run backwards (" + std::to_string(begin) + ".." + std::to_string(end) + ")");
        // With begin <= end already known, this places the whole range inside the file's data.
        if (end > data_size)
            return bad("data runs past the end of the file (offsets " + std::to_string(begin) + ".." +
                       std::to_string(end) + ", " + std::to_string(data_size) + " data bytes)");
        // The range must match exactly: F32 of shape [2, 3] needs 24 bytes. The division again
        // comes first so that the product cannot overflow.
        if (count > std::numeric_limits<std::uint64_t>::max() / size_of(*dtype) || end - begin != count * size_of(*dtype))
            return bad("data size does not match its shape and dtype");
        if (open_file) {
            // Position in the file itself: a header of 120 bytes and begin = 64 give 192.
            const std::uint64_t at = 8 + header_len + begin;
            out.tensors.emplace_back(name, read_node(*dtype, std::move(shape), open_file, at, end - begin));
            continue;
        }
        const unsigned char* p = data + begin;
        // Worked out before the shape is moved into the array below.
        Strides strides = detail::row_strides(shape);
        std::shared_ptr<detail::Data> storage;
        if (reinterpret_cast<std::uintptr_t>(p) % size_of(*dtype) == 0) {
            // The storage shares the mapping, so the file stays mapped until its last tensor is
            // gone. The const_cast only fits the type: the pages are read-only, and a write
            // through this pointer would fault.
            storage = std::make_shared<detail::Data>(const_cast<unsigned char*>(p), end - begin, mapping);
        } else {
            // Misaligned for its element type: keep an aligned copy instead.
            storage = detail::new_data(end - begin);
            if (end > begin) std::memcpy(storage->ptr, p, end - begin);
        }
        out.tensors.emplace_back(name, detail::make_leaf(*dtype, std::move(shape), std::move(strides), 0, std::move(storage)));
    }
    return out;
}

base::Result<void> save_safetensors(const std::string& path, const std::vector<std::pair<std::string, array>>& tensors,
                                    const std::vector<std::pair<std::string, std::string>>& metadata) {
    std::vector<array> values;
    for (const auto& [name, a] : tensors) {
        if (name == "__metadata__" || name.empty())
            return base::fail(base::errors::kWriteFailed, "invalid tensor name '" + name + "'");
        // Keeps the order of `tensors`, which the data section must follow to match the offsets.
        values.push_back(a);
    }
    // Evaluated before the file is opened, so a failure here leaves an existing file untouched,
    // and arrays still to be read from that same path are read before it is truncated.
    auto evaluated = capture([&] { eval(values); });
    if (!evaluated) return std::unexpected(evaluated.error());
    // The ordered JSON type keeps insertion order, so the header lists the tensors as their data
    // is laid out.
    json header = json::object();
    if (!metadata.empty()) {
        json m = json::object();
        for (const auto& [k, v] : metadata) m[k] = v;
        header["__metadata__"] = m;
    }
    std::uint64_t offset = 0;
    for (const auto& [name, a] : tensors) {
        // Assigning the same name again would replace the earlier entry while both tensors' data
        // were still written.
        if (header.contains(name)) return base::fail(base::errors::kWriteFailed, "duplicate tensor name '" + name + "'");
        json shape = json::array();
        for (int d : a.shape()) shape.push_back(d);
        header[name] = {{"dtype", safetensors_dtype_name(a.dtype())}, {"shape", shape},
                        {"data_offsets", {offset, offset + a.nbytes()}}};
        // The data is packed without gaps: tensors of 24 and 16 bytes get the offsets 0..24 and
        // 24..40.
        offset += a.nbytes();
    }
    std::string text = header.dump();
    // Pads with spaces, which JSON allows at the end: 61 bytes get 3 more, and the outer remainder
    // adds none to 64. After the 8 length bytes the data then starts at a multiple of 8, which
    // helps a mapped load avoid copies.
    text.append((8 - text.size() % 8) % 8, ' ');
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return base::fail(base::errors::kWriteFailed, path + ": cannot create the file");
    unsigned char len[8];
    // Written lowest byte first whatever the machine's byte order, as the loader reads it.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(text.size()) >> (8 * i));
    f.write(reinterpret_cast<const char*>(len), 8);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    for (const auto& a : values) {
        // A view such as a transpose does not hold its elements in row order, so it is laid out
        // afresh before its bytes are written.
        array c = a.is_row_contiguous() ? a : detail::materialize(a);
        f.write(detail::base(c), static_cast<std::streamsize>(c.nbytes()));
    }
    // Flushed before the test, so that errors in writing out the buffer count too. A failed stream
    // stays failed, and this one test covers every write above.
    f.flush();
    if (!f) return base::fail(base::errors::kWriteFailed, path + ": write failed");
    return {};
}

}  // namespace mx
