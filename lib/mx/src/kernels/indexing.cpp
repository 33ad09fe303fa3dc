// Gathers and scatters along an axis, and slice updates.
#include <cstring>
#include <stdexcept>
#include <string>

#include "dispatch.h"
#include "kernels.h"
#include "strided.h"

namespace mx::detail {
namespace {

// The indices as int64 in row-major order, negative ones wrapped, each
// checked against the axis size.
std::vector<std::int64_t> read_indices(const array& indices, std::int64_t dim, const char* op) {
    std::vector<std::int64_t> out(indices.size());
    if (out.empty()) return out;
    Strides os = row_strides(indices.shape());
    // Copying into dense int64 storage takes care of other index dtypes and strided views, so
    // callers can address the result by flat row-major position.
    copy_into(indices, reinterpret_cast<char*>(out.data()), os, int64);
    for (auto& i : out) {
        // Only one wrap is applied: for size 5, -1 becomes 4, while -6 becomes -1 and is rejected.
        // The error message prints i, the index as the caller gave it.
        std::int64_t k = i < 0 ? i + dim : i;
        if (k < 0 || k >= dim)
            throw std::out_of_range(std::string("mx: ") + op + ": index " + std::to_string(i) + " out of range for size " +
                                    std::to_string(dim));
        i = k;
    }
    return out;
}

// a's strides with the axis stride zeroed (the index supplies it).
Strides without_axis(const Strides& s, int axis) {
    Strides r = s;
    // Walking with these strides yields the position on the other axes only; the caller then adds
    // index * axis stride itself.
    r[axis] = 0;
    return r;
}

}  // namespace

void take_kernel(const array& a_in, const array& indices, int axis, array& out) {
    // Indices are checked before out is allocated, so a bad one throws with out untouched.
    std::vector<std::int64_t> idx = read_indices(indices, a_in.shape()[axis], "take");
    allocate(out);
    if (out.size() == 0) return;
    // Outer (before axis) × index count blocks of `inner` elements.
    std::int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= a_in.shape()[i];
    for (std::size_t i = axis + 1; i < a_in.ndim(); ++i) inner *= a_in.shape()[i];
    std::int64_t count = static_cast<std::int64_t>(idx.size());
    std::size_t item = out.itemsize();
    char* o = base(out);
    if (a_in.is_row_contiguous()) {
        const char* x = base(a_in);
        std::int64_t dim = a_in.shape()[axis];
        // The grain is counted in blocks and aims at about 4096 elements per share: 4096 blocks
        // when inner is 1, a single block once inner exceeds 2048.
        parallel_for(outer * count, std::max<std::int64_t>(1, 4096 / std::max<std::int64_t>(inner, 1)),
                     [&](std::int64_t b, std::int64_t e) {
                         for (std::int64_t t = b; t < e; ++t) {
                             // Flat block t splits into outer position p and index position j.
                             // With count 3, t = 7 gives p = 2, j = 1; if dim is 5 and idx[1] is
                             // 4, the source is block 2 * 5 + 4 = 14.
                             std::int64_t p = t / count, j = t % count;
                             std::memcpy(o + t * inner * item, x + (p * dim + idx[j]) * inner * item, inner * item);
                         }
                     });
        return;
    }
    // Strided source: copy each selected sub-array through its view.
    const Strides& s = a_in.strides();
    Shape sub_shape(a_in.shape().begin() + axis + 1, a_in.shape().end());
    Strides sub_strides(s.begin() + axis + 1, s.end());
    Shape lead(a_in.shape().begin(), a_in.shape().begin() + axis);
    Strides lead_strides(s.begin(), s.begin() + axis), lead_out(lead.size());
    Rows<2> lead_rows(lead, {&lead_strides, &lead_out});
    // p numbers the outer positions in row-major order across calls of the lambda, so this walk
    // has to stay sequential.
    std::int64_t p = 0;
    lead_rows.for_rows(0, lead_rows.rows(), [&](const std::array<std::int64_t, 2>& off) {
        for (std::int64_t q = 0; q < lead_rows.inner(); ++q, ++p) {
            for (std::int64_t j = 0; j < count; ++j) {
                // Counted in elements, like the strides; the destination below is a char pointer
                // and is scaled by item instead.
                std::int64_t src = off[0] + q * lead_rows.inner_stride(0) + idx[j] * s[axis];
                auto d = std::make_shared<ArrayDesc>();
                d->dtype = a_in.dtype();
                d->shape = sub_shape;
                d->size = shape_size(sub_shape);
                d->strides = sub_strides;
                d->offset = a_in.offset() + src;
                // The temporary view shares a_in's buffer, so data moves only once, in copy_into.
                d->data = a_in.desc().data;
                d->available = true;
                copy_into(array(d), o + (p * count + j) * inner * item, row_strides(sub_shape), out.dtype());
            }
        }
    });
}

void take_along_kernel(const array& a, const array& indices, int axis, array& out) {
    std::vector<std::int64_t> idx = read_indices(indices, a.shape()[axis], "take_along_axis");
    allocate(out);
    if (out.size() == 0) return;
    Strides as = without_axis(a.strides(), axis);
    Strides os = row_strides(out.shape());
    std::int64_t astep = a.strides()[axis];
    Rows<2> rows(out.shape(), {&as, &os});
    dispatch(a.dtype(), [&]<class T>() {
        const T* x = ptr<T>(a);
        T* o = ptr<T>(out);
        std::int64_t n = rows.inner(), sa = rows.inner_stride(0);
        rows.parallel([&](const std::array<std::int64_t, 2>& off) {
            // off[1] + i addresses both o and idx, which relies on indices having out's shape. For
            // a row-major [2, 3] source and axis 1, row 1 with index 2 reads 3 + 2 = element 5.
            for (std::int64_t i = 0; i < n; ++i) o[off[1] + i] = x[off[0] + i * sa + idx[off[1] + i] * astep];
        });
    });
}

void put_kernel(const array& a, const array& indices, const array& values, int axis, bool rows_mode, bool accumulate,
                array& out) {
    std::vector<std::int64_t> idx = read_indices(indices, a.shape()[axis], rows_mode ? "scatter" : "put_along_axis");
    // Elements that no index names keep a's value, so the full copy comes before any write.
    copy_kernel(a, out);
    if (values.size() == 0) return;
    // Strides come from out, not a, because the writes land in out and a may be laid out
    // differently.
    Strides os = without_axis(out.desc().strides, axis);
    std::int64_t ostep = out.desc().strides[axis];
    dispatch(out.dtype(), [&]<class T>() {
        T* o = ptr<T>(out);
        const T* v = ptr<T>(values);
        auto write = [&](T* dst, T value) {
            // The sum is made in compute_t<T> and converted back to T on each write, so repeated
            // indices round after every addition.
            if (accumulate) *dst = convert<T>(convert<compute_t<T>>(*dst) + convert<compute_t<T>>(value));
            else *dst = value;
        };
        if (!rows_mode) {
            Strides is = row_strides(values.shape());
            // The third stride set tracks the row-major position in idx, while values keeps its
            // own strides.
            Rows<3> rows(values.shape(), {&os, &values.strides(), &is});
            std::int64_t n = rows.inner(), so = rows.inner_stride(0), sv = rows.inner_stride(1);
            // Runs serially because two indices may name the same element: sums must not race, and
            // without accumulate the later write must win.
            rows.for_rows(0, rows.rows(), [&](const std::array<std::int64_t, 3>& off) {
                for (std::int64_t i = 0; i < n; ++i) write(o + off[0] + i * so + idx[off[2] + i] * ostep, v[off[1] + i * sv]);
            });
            return;
        }
        // Rows: update row j goes to index idx[j], one row after another so
        // repeated indices add up (or the last one wins).
        Shape sub = values.shape();
        Strides vs = values.strides();
        // Read before the axis is erased from vs below.
        std::int64_t vstep = vs[axis];
        sub.erase(sub.begin() + axis);
        vs.erase(vs.begin() + axis);
        Strides osub = os;
        osub.erase(osub.begin() + axis);
        Rows<2> rows(sub, {&osub, &vs});
        std::int64_t n = rows.inner(), so = rows.inner_stride(0), sv = rows.inner_stride(1);
        for (std::size_t j = 0; j < idx.size(); ++j) {
            T* dst = o + idx[j] * ostep;
            const T* src = v + static_cast<std::int64_t>(j) * vstep;
            // Threads split a single update row, whose elements have distinct destinations; the
            // next row starts only after this one is done.
            rows.parallel([&](const std::array<std::int64_t, 2>& off) {
                for (std::int64_t i = 0; i < n; ++i) write(dst + off[0] + i * so, src[off[1] + i * sv]);
            });
        }
    });
}

void slice_update_kernel(const array& src, const array& update, const Shape& start, const Shape& strides, array& out) {
    copy_kernel(src, out);
    if (update.size() == 0) return;
    const Strides& os = out.desc().strides;
    std::int64_t off = 0;
    Strides dst(os.size());
    for (std::size_t i = 0; i < os.size(); ++i) {
        // The slice becomes a start offset plus scaled strides. In a row-major [4, 5] out, start
        // {1, 0} and strides {2, 3} give off = 5 and dst = {10, 3}, so update element [1, 1] lands
        // at 18, which is row 3, column 3.
        off += start[i] * os[i];
        dst[i] = os[i] * strides[i];
    }
    copy_into(update, base(out) + off * static_cast<std::int64_t>(out.itemsize()), dst, out.dtype());
}

}  // namespace mx::detail
