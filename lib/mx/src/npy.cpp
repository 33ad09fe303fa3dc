// NumPy .npy files, format version 1.0.
#include <fstream>

#include "base/error_names.h"
#include "graph.h"
#include "kernels.h"
#include "mx/io.h"

namespace mx {
namespace {

const char* npy_descr(Dtype t) {
    switch (t) {
        case bool_: return "|b1";
        case uint8: return "|u1";
        case uint16: return "<u2";
        case uint32: return "<u4";
        case uint64: return "<u8";
        case int8: return "|i1";
        case int16: return "<i2";
        case int32: return "<i4";
        case int64: return "<i8";
        case float16: return "<f2";
        case float32: return "<f4";
        case float64: return "<f8";
        case complex64: return "<c8";
        case bfloat16: return nullptr;
    }
    return nullptr;
}

}  // namespace

base::Result<void> save_npy(const std::string& path, const array& a) {
    const char* descr = npy_descr(a.dtype());
    if (descr == nullptr) return base::fail("UnsupportedDtype", "bfloat16 has no .npy type");
    auto evaluated = capture([&] { eval(a); });
    if (!evaluated) return std::unexpected(evaluated.error());
    std::string shape = "(";
    for (std::size_t i = 0; i < a.ndim(); ++i) shape += std::to_string(a.shape()[i]) + (a.ndim() == 1 ? "," : i + 1 < a.ndim() ? ", " : "");
    shape += ")";
    std::string header = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
    // Magic (6) + version (2) + length (2) + header + '\n', a multiple of 64.
    std::size_t total = 10 + header.size() + 1;
    header.append((64 - total % 64) % 64, ' ');
    header.push_back('\n');
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return base::fail(base::errors::kWriteFailed, path + ": cannot create the file");
    f.write("\x93NUMPY\x01\x00", 8);
    unsigned char len[2] = {static_cast<unsigned char>(header.size() & 0xff), static_cast<unsigned char>(header.size() >> 8)};
    f.write(reinterpret_cast<const char*>(len), 2);
    f.write(header.data(), static_cast<std::streamsize>(header.size()));
    array c = a.is_row_contiguous() ? a : detail::materialize(a);
    f.write(detail::base(c), static_cast<std::streamsize>(c.nbytes()));
    f.flush();
    if (!f) return base::fail(base::errors::kWriteFailed, path + ": write failed");
    return {};
}

}  // namespace mx
