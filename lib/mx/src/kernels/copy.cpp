// Copies and conversions between layouts and dtypes.
#include <cstring>

#include "dispatch.h"
#include "float_buffer.h"
#include "simd/simd.h"
#include "kernels.h"
#include "strided.h"

namespace mx::detail {
namespace {

bool simd_float(Dtype t) { return t == float32 || t == float16 || t == bfloat16; }

// n contiguous values between two different types of float32, float16 and
// bfloat16, through the SIMD conversions.
void convert_floats(const char* src, Dtype in, char* dst, Dtype out, std::int64_t n) {
    if (in == float32) return floats_to(reinterpret_cast<const float*>(src), dst, out, n);
    if (out == float32) return floats_from(src, in, reinterpret_cast<float*>(dst), n);
    const auto& k = simd::kernels();
    const auto* s = reinterpret_cast<const std::uint16_t*>(src);
    auto* d = reinterpret_cast<std::uint16_t*>(dst);
    if (in == float16) k.f16_to_bf16(s, d, n);
    else k.bf16_to_f16(s, d, n);
}

}  // namespace

void copy_into(const array& in, char* dst, const Strides& dst_strides, Dtype dst_dtype) {
    if (in.size() == 0) return;
    Rows<2> rows(in.shape(), {&in.strides(), &dst_strides});
    if (in.dtype() != dst_dtype && simd_float(in.dtype()) && simd_float(dst_dtype) && rows.inner_stride(0) == 1 &&
        rows.inner_stride(1) == 1) {
        const char* src = base(in);
        std::size_t si = in.itemsize(), so = size_of(dst_dtype);
        rows.parallel_pieces([&](const std::array<std::int64_t, 2>& off, std::int64_t from, std::int64_t to) {
            convert_floats(src + (off[0] + from) * si, in.dtype(), dst + (off[1] + from) * so, dst_dtype, to - from);
        });
        return;
    }
    dispatch(in.dtype(), [&]<class In>() {
        dispatch(dst_dtype, [&]<class Out>() {
            const In* src = ptr<In>(in);
            Out* out = reinterpret_cast<Out*>(dst);
            const std::int64_t si = rows.inner_stride(0), so = rows.inner_stride(1);
            rows.parallel_pieces([&](const std::array<std::int64_t, 2>& off, std::int64_t from, std::int64_t to) {
                const In* s = src + off[0] + from * si;
                Out* o = out + off[1] + from * so;
                if constexpr (std::is_same_v<In, Out>) {
                    if (si == 1 && so == 1) {
                        std::memcpy(o, s, (to - from) * sizeof(In));
                        return;
                    }
                }
                for (std::int64_t i = 0; i < to - from; ++i) o[i * so] = convert<Out>(s[i * si]);
            });
        });
    });
}

void copy_kernel(const array& in, array& out) {
    if (!donate(in, out)) allocate(out);
    else if (in.dtype() == out.dtype()) return;  // the same bytes in place
    copy_into(in, base(out), out.desc().strides, out.dtype());
}

array materialize(const array& in) {
    auto data = new_data(in.nbytes());
    Strides strides = row_strides(in.shape());
    array out = make_leaf(in.dtype(), in.shape(), strides, 0, std::move(data));
    copy_into(in, base(out), strides, in.dtype());
    return out;
}

void fill_kernel(const array& scalar, array& out) {
    allocate(out);
    dispatch(scalar.dtype(), [&]<class In>() {
        dispatch(out.dtype(), [&]<class Out>() {
            Out v = convert<Out>(*ptr<In>(scalar));
            Out* o = ptr<Out>(out);
            parallel_for(static_cast<std::int64_t>(out.size()), elementwise_grain, [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t i = b; i < e; ++i) o[i] = v;
            });
        });
    });
}

}  // namespace mx::detail
