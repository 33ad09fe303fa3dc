// Recording operations: argument checks, result shape and dtype, and the
// kernel each node runs.
#include "mx/ops.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <tuple>
#include <utility>

#include "dispatch.h"
#include "grad.h"
#include "graph.h"
#include "kernels.h"
#include "mx/nn.h"
#include "vjp.h"

namespace mx {

using detail::fail;
using detail::make_node;
using detail::normalize_axis;

namespace {

std::string shape_text(const Shape& s) {
    std::string t = "(";
    for (std::size_t i = 0; i < s.size(); ++i) t += (i ? "," : "") + std::to_string(s[i]);
    return t + ")";
}

int ndim_of(const array& a) { return static_cast<int>(a.ndim()); }

std::size_t shape_size_of(const Shape& s) { return detail::shape_size(s); }

std::vector<int> normalize_axes(const std::vector<int>& axes, int ndim, const char* op) {
    std::vector<int> out;
    for (int ax : axes) out.push_back(normalize_axis(ax, ndim, op));
    std::sort(out.begin(), out.end());
    if (std::adjacent_find(out.begin(), out.end()) != out.end()) fail(std::string(op) + ": repeated axis");
    return out;
}

std::vector<int> all_axes(const array& a) {
    std::vector<int> axes(a.ndim());
    std::iota(axes.begin(), axes.end(), 0);
    return axes;
}

// The type a weak scalar of kind `weak` takes next to an array of type
// `strong`.
Dtype weak_promote(Dtype strong, Dtype weak) {
    if (weak == bool_) return strong;
    if (is_floating(weak)) return (is_floating(strong) || is_complex(strong)) ? strong : float32;
    return strong == bool_ ? weak : strong;
}

Dtype result_type(const array& a, const array& b) {
    bool wa = a.is_weak(), wb = b.is_weak();
    if (wa && !wb) return weak_promote(b.dtype(), a.dtype());
    if (wb && !wa) return weak_promote(a.dtype(), b.dtype());
    return promote_types(a.dtype(), b.dtype());
}

Dtype float_type(Dtype t) { return (is_floating(t) || is_complex(t)) ? t : float32; }

// A view of `in` with the given strides and offset (computed at eval). The
// view of an evaluated array is made at once, sharing its buffer, with no
// node to build and run; a gradient tape or a trace being recorded gets the
// node, which it needs.
using LayoutFn = std::function<std::pair<Strides, std::int64_t>(const array& in)>;
bool view_at_once(const array& a) { return a.is_available() && !detail::tracing() && !detail::current_tape(); }
array view(const array& a, Shape shape, std::string name, LayoutFn layout, detail::VjpRule vjp) {
    if (view_at_once(a)) {
        auto [strides, offset] = layout(a);
        return detail::make_leaf(a.dtype(), std::move(shape), std::move(strides), offset, a.desc().data);
    }
    return detail::make_view_node(a.dtype(), std::move(shape), std::move(name),
                     [layout = std::move(layout)](const std::vector<array>& in, array& out) {
                         auto [strides, offset] = layout(in[0]);
                         detail::share(out, in[0], std::move(strides), offset);
                     },
                     {a}, std::move(vjp));
}

array binary(detail::BinaryOp op, const char* name, const array& a, const array& b, std::optional<Dtype> out_dtype,
             std::optional<Dtype> compute = std::nullopt) {
    Dtype t = compute ? *compute : result_type(a, b);
    Shape shape = broadcast_shapes(a.shape(), b.shape());
    // A single element needs no broadcast view: the kernel repeats it.
    array x = astype(a, t), y = astype(b, t);
    if (x.size() != 1 || shape_size_of(shape) == 1) x = broadcast_to(x, shape);
    if (y.size() != 1 || shape_size_of(shape) == 1) y = broadcast_to(y, shape);
    return make_node(out_dtype.value_or(t), shape, name,
                     [op](const std::vector<array>& in, array& out) { detail::binary_kernel(op, in[0], in[1], out); },
                     {x, y}, detail::vjp::binary(op));
}

array unary(detail::UnaryOp op, const char* name, const array& a, Dtype in_dtype, Dtype out_dtype) {
    return make_node(out_dtype, a.shape(), name,
                     [op](const std::vector<array>& in, array& out) { detail::unary_kernel(op, in[0], out); },
                     {astype(a, in_dtype)}, detail::vjp::unary(op));
}

array float_unary(detail::UnaryOp op, const char* name, const array& a) {
    Dtype t = float_type(a.dtype());
    return unary(op, name, a, t, t);
}

}  // namespace

// ---- construction ----

array full(const Shape& shape, const array& value, Dtype dtype) {
    if (value.size() != 1) return astype(broadcast_to(value, shape), dtype);
    return make_node(dtype, shape, "full",
                     [](const std::vector<array>& in, array& out) { detail::fill_kernel(in[0], out); }, {value});
}
array full(const Shape& shape, const array& value) { return full(shape, value, value.dtype()); }
array zeros(const Shape& shape, Dtype dtype) { return full(shape, array(0, dtype), dtype); }
array ones(const Shape& shape, Dtype dtype) { return full(shape, array(1, dtype), dtype); }
array zeros_like(const array& a) { return zeros(a.shape(), a.dtype()); }
array empty(const Shape& shape, Dtype dtype) {
    return make_node(dtype, shape, "empty", [](const std::vector<array>&, array& out) { detail::allocate(out); }, {});
}
array ones_like(const array& a) { return ones(a.shape(), a.dtype()); }

array arange(double start, double stop, double step, Dtype dtype) {
    if (step == 0 || !std::isfinite(start) || !std::isfinite(stop) || !std::isfinite(step))
        fail("arange: step must be non-zero and bounds finite");
    double count = std::ceil((stop - start) / step);
    int n = count > 0 ? static_cast<int>(count) : 0;
    return make_node(dtype, {n}, "arange", [start, step](const std::vector<array>&, array& out) {
        detail::allocate(out);
        detail::dispatch(out.dtype(), [&]<class T>() {
            T* o = detail::ptr<T>(out);
            for (std::size_t i = 0; i < out.size(); ++i) o[i] = detail::convert<T>(start + static_cast<double>(i) * step);
        });
    }, {});
}
array arange(double start, double stop, Dtype dtype) { return arange(start, stop, 1.0, dtype); }
array arange(double stop, Dtype dtype) { return arange(0.0, stop, 1.0, dtype); }
array arange(int start, int stop, int step) { return arange(start, stop, step, int32); }
array arange(int stop) { return arange(0, stop, 1); }

array linspace(double start, double stop, int num, Dtype dtype) {
    if (num < 0) fail("linspace: negative count");
    double step = num > 1 ? (stop - start) / (num - 1) : 0.0;
    return make_node(dtype, {num}, "linspace", [start, stop, step](const std::vector<array>&, array& out) {
        detail::allocate(out);
        detail::dispatch(out.dtype(), [&]<class T>() {
            T* o = detail::ptr<T>(out);
            std::size_t n = out.size();
            for (std::size_t i = 0; i < n; ++i)
                o[i] = detail::convert<T>(i + 1 == n && n > 1 ? stop : start + static_cast<double>(i) * step);
        });
    }, {});
}

array tri(int n, int m, int k, Dtype dtype) {
    return make_node(dtype, {n, m}, "tri", [k](const std::vector<array>&, array& out) {
        detail::allocate(out);
        int rows = out.shape(0), cols = out.shape(1);
        detail::dispatch(out.dtype(), [&]<class T>() {
            T* o = detail::ptr<T>(out);
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j) o[i * cols + j] = detail::convert<T>(j - i <= k ? 1 : 0);
        });
    }, {});
}

array eye(int n, int m, int k, Dtype dtype) {
    return make_node(dtype, {n, m}, "eye", [k](const std::vector<array>&, array& out) {
        detail::allocate(out);
        int rows = out.shape(0), cols = out.shape(1);
        detail::dispatch(out.dtype(), [&]<class T>() {
            T* o = detail::ptr<T>(out);
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j) o[i * cols + j] = detail::convert<T>(j - i == k ? 1 : 0);
        });
    }, {});
}
array eye(int n, Dtype dtype) { return eye(n, n, 0, dtype); }
array identity(int n, Dtype dtype) { return eye(n, n, 0, dtype); }

array tril(const array& a, int k) {
    if (a.ndim() < 2) fail("tril: needs at least 2 dimensions");
    array mask = tri(a.shape(-2), a.shape(-1), k, bool_);
    return where(mask, a, zeros({}, a.dtype()));
}

array triu(const array& a, int k) {
    if (a.ndim() < 2) fail("triu: needs at least 2 dimensions");
    array mask = tri(a.shape(-2), a.shape(-1), k - 1, bool_);
    return where(mask, zeros({}, a.dtype()), a);
}

// ---- type and layout ----

array astype(const array& a, Dtype dtype) {
    if (a.dtype() == dtype) return a;
    return make_node(dtype, a.shape(), "astype",
                     [](const std::vector<array>& in, array& out) { detail::copy_kernel(in[0], out); }, {a},
                     detail::vjp::identity());
}

array contiguous(const array& a) {
    // An evaluated array that is already row-contiguous needs no node, nor
    // does a pending node whose kernel places its result so.
    if (a.is_available() ? a.is_row_contiguous() : a.desc().row_result) return a;
    return make_node(a.dtype(), a.shape(), "contiguous", [](const std::vector<array>& in, array& out) {
        if (in[0].is_row_contiguous())
            detail::share(out, in[0], in[0].strides(), in[0].offset());
        else
            detail::copy_kernel(in[0], out);
    }, {a}, detail::vjp::identity());
}

array copy(const array& a) {
    return make_node(a.dtype(), a.shape(), "copy",
                     [](const std::vector<array>& in, array& out) { detail::copy_kernel(in[0], out); }, {a},
                     detail::vjp::identity());
}

array stop_gradient(const array& a) {
    // Only an array a gradient scope tracks needs a new, untracked handle.
    detail::Tape* tape = detail::current_tape();
    if (!tape || !(tape->tracks(a) || tape->tracked_outside(a))) return a;
    detail::NoTape off;
    return detail::alias(a, "stop_gradient");
}

// ---- shape ----

array reshape(const array& a, Shape shape) {
    int infer = -1;
    std::size_t known = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            if (infer >= 0) fail("reshape: more than one -1");
            infer = static_cast<int>(i);
        } else if (shape[i] < 0) {
            fail("reshape: negative dimension");
        } else {
            known *= shape[i];
        }
    }
    if (infer >= 0) {
        if (known == 0 || a.size() % known != 0)
            fail("reshape: cannot infer -1 for " + shape_text(a.shape()) + " into " + shape_text(shape));
        shape[infer] = static_cast<int>(a.size() / known);
    }
    if (detail::shape_size(shape) != a.size())
        fail("reshape: cannot reshape " + shape_text(a.shape()) + " into " + shape_text(shape));
    if (shape == a.shape()) return a;
    return make_node(a.dtype(), shape, "reshape", [](const std::vector<array>& in, array& out) {
        if (in[0].is_row_contiguous())
            detail::share(out, in[0], detail::row_strides(out.shape()), in[0].offset());
        else {
            detail::allocate(out);
            detail::copy_into(in[0], detail::base(out), detail::row_strides(in[0].shape()), out.dtype());
        }
    }, {a}, detail::vjp::reshape());
}

array flatten(const array& a, int start_axis, int end_axis) {
    if (a.ndim() == 0) return reshape(a, {1});
    int s = normalize_axis(start_axis, ndim_of(a), "flatten");
    int e = normalize_axis(end_axis, ndim_of(a), "flatten");
    if (s > e) fail("flatten: start axis after end axis");
    Shape shape(a.shape().begin(), a.shape().begin() + s);
    int merged = 1;
    for (int i = s; i <= e; ++i) merged *= a.shape()[i];
    shape.push_back(merged);
    shape.insert(shape.end(), a.shape().begin() + e + 1, a.shape().end());
    return reshape(a, shape);
}

array transpose(const array& a, const std::vector<int>& axes) {
    int n = ndim_of(a);
    if (static_cast<int>(axes.size()) != n) fail("transpose: needs one axis per dimension");
    std::vector<int> perm;
    for (int ax : axes) perm.push_back(normalize_axis(ax, n, "transpose"));
    std::vector<int> check = perm;
    std::sort(check.begin(), check.end());
    if (std::adjacent_find(check.begin(), check.end()) != check.end()) fail("transpose: repeated axis");
    bool same = true;
    for (int i = 0; i < n; ++i) same = same && perm[i] == i;
    if (same) return a;
    Shape shape;
    for (int p : perm) shape.push_back(a.shape()[p]);
    return view(a, shape, "transpose", [perm](const array& in) {
        Strides s;
        for (int p : perm) s.push_back(in.strides()[p]);
        return std::make_pair(s, in.offset());
    }, detail::vjp::transpose(perm));
}

array transpose(const array& a) {
    std::vector<int> axes(a.ndim());
    std::iota(axes.rbegin(), axes.rend(), 0);
    return transpose(a, axes);
}

array swapaxes(const array& a, int axis1, int axis2) {
    std::vector<int> axes = all_axes(a);
    std::swap(axes[normalize_axis(axis1, ndim_of(a), "swapaxes")], axes[normalize_axis(axis2, ndim_of(a), "swapaxes")]);
    return transpose(a, axes);
}

array moveaxis(const array& a, int source, int destination) {
    int s = normalize_axis(source, ndim_of(a), "moveaxis");
    int d = normalize_axis(destination, ndim_of(a), "moveaxis");
    std::vector<int> axes = all_axes(a);
    axes.erase(axes.begin() + s);
    axes.insert(axes.begin() + d, s);
    return transpose(a, axes);
}

array squeeze(const array& a, const std::vector<int>& axes) {
    std::vector<int> drop = normalize_axes(axes, ndim_of(a), "squeeze");
    for (int ax : drop)
        if (a.shape()[ax] != 1) fail("squeeze: axis " + std::to_string(ax) + " has size " + std::to_string(a.shape()[ax]));
    if (drop.empty()) return a;
    Shape shape;
    std::vector<int> keep;
    for (int i = 0; i < ndim_of(a); ++i)
        if (!std::binary_search(drop.begin(), drop.end(), i)) shape.push_back(a.shape()[i]), keep.push_back(i);
    return view(a, shape, "squeeze", [keep](const array& in) {
        Strides s;
        for (int k : keep) s.push_back(in.strides()[k]);
        return std::make_pair(s, in.offset());
    }, detail::vjp::reshape());
}

array squeeze(const array& a) {
    std::vector<int> axes;
    for (int i = 0; i < ndim_of(a); ++i)
        if (a.shape()[i] == 1) axes.push_back(i);
    return squeeze(a, axes);
}
array squeeze(const array& a, int axis) { return squeeze(a, std::vector<int>{axis}); }

array expand_dims(const array& a, const std::vector<int>& axes) {
    int out_ndim = ndim_of(a) + static_cast<int>(axes.size());
    std::vector<int> add = normalize_axes(axes, out_ndim, "expand_dims");
    if (add.empty()) return a;
    Shape shape;
    std::vector<int> source;  // input axis per output axis, -1 for new ones
    int next = 0;
    for (int i = 0; i < out_ndim; ++i) {
        if (std::binary_search(add.begin(), add.end(), i)) {
            shape.push_back(1), source.push_back(-1);
        } else {
            shape.push_back(a.shape()[next]), source.push_back(next++);
        }
    }
    return view(a, shape, "expand_dims", [source](const array& in) {
        Strides s;
        for (int k : source) s.push_back(k < 0 ? 0 : in.strides()[k]);
        return std::make_pair(s, in.offset());
    }, detail::vjp::reshape());
}
array expand_dims(const array& a, int axis) { return expand_dims(a, std::vector<int>{axis}); }

Shape broadcast_shapes(const Shape& a, const Shape& b) {
    std::size_t n = std::max(a.size(), b.size());
    Shape out(n);
    for (std::size_t i = 0; i < n; ++i) {
        int da = i < n - a.size() ? 1 : a[i - (n - a.size())];
        int db = i < n - b.size() ? 1 : b[i - (n - b.size())];
        if (da != db && da != 1 && db != 1)
            fail("cannot broadcast " + shape_text(a) + " with " + shape_text(b));
        out[i] = da == 1 ? db : da;
    }
    return out;
}

array broadcast_to(const array& a, const Shape& shape) {
    if (a.shape() == shape) return a;
    if (broadcast_shapes(a.shape(), shape) != shape)
        fail("broadcast_to: cannot broadcast " + shape_text(a.shape()) + " to " + shape_text(shape));
    std::size_t lead = shape.size() - a.ndim();
    Shape in_shape = a.shape();
    return view(a, shape, "broadcast", [lead, in_shape](const array& in) {
        Strides s(lead, 0);
        for (std::size_t i = 0; i < in_shape.size(); ++i) s.push_back(in_shape[i] == 1 ? 0 : in.strides()[i]);
        return std::make_pair(s, in.offset());
    }, detail::vjp::broadcast());
}

std::vector<array> broadcast_arrays(const std::vector<array>& arrays) {
    Shape shape;
    for (const auto& a : arrays) shape = broadcast_shapes(shape, a.shape());
    std::vector<array> out;
    for (const auto& a : arrays) out.push_back(broadcast_to(a, shape));
    return out;
}

// ---- slicing and joining ----

namespace {

struct SliceSpec {
    Shape start, shape, strides;
};

// The strides and offset of the slice of `in` from `start` by `strides`.
std::pair<Strides, std::int64_t> slice_layout(const array& in, const Shape& start, const Shape& strides) {
    Strides st(in.ndim());
    std::int64_t off = in.offset();
    for (std::size_t i = 0; i < in.ndim(); ++i) {
        st[i] = in.strides()[i] * strides[i];
        off += start[i] * in.strides()[i];
    }
    return {st, off};
}

void check_slice_ranks(std::size_t n, const Shape& start, const Shape& stop, const Shape& strides, const char* op) {
    if (start.size() != n || stop.size() != n || strides.size() != n)
        fail(std::string(op) + ": start, stop and strides need one entry per dimension");
}

// Axis i of a slice over an axis of length d: its first index and length.
std::pair<int, int> axis_slice(int d, int start, int stop, int stride, const char* op) {
    if (stride <= 0) fail(std::string(op) + ": strides must be positive");
    const int b = std::clamp(start < 0 ? start + d : start, 0, d);
    const int e = std::clamp(stop < 0 ? stop + d : stop, 0, d);
    return {b, e > b ? (e - b + stride - 1) / stride : 0};
}

SliceSpec normalize_slice(const Shape& dims, Shape start, Shape stop, Shape strides, const char* op) {
    std::size_t n = dims.size();
    check_slice_ranks(n, start, stop, strides, op);
    SliceSpec s{Shape(n), Shape(n), Shape(n)};
    for (std::size_t i = 0; i < n; ++i) {
        std::tie(s.start[i], s.shape[i]) = axis_slice(dims[i], start[i], stop[i], strides[i], op);
        s.strides[i] = strides[i];
    }
    return s;
}

// A slice of an evaluated array, made at once with no node and fewer
// vectors than a node's (a batched decode step slices every row's cache in
// each layer).
array slice_now(const array& a, const Shape& start, const Shape& stop, const Shape& strides) {
    const std::size_t n = a.ndim();
    check_slice_ranks(n, start, stop, strides, "slice");
    Shape first(n), shape(n);
    for (std::size_t i = 0; i < n; ++i)
        std::tie(first[i], shape[i]) = axis_slice(a.shape()[i], start[i], stop[i], strides[i], "slice");
    if (shape == a.shape()) return a;
    auto [st, off] = slice_layout(a, first, strides);
    return detail::make_leaf(a.dtype(), std::move(shape), std::move(st), off, a.desc().data);
}

}  // namespace

array slice(const array& a, Shape start, Shape stop, Shape strides) {
    if (view_at_once(a)) return slice_now(a, start, stop, strides);
    SliceSpec s = normalize_slice(a.shape(), std::move(start), std::move(stop), std::move(strides), "slice");
    if (s.shape == a.shape()) return a;
    return view(a, s.shape, "slice", [s](const array& in) { return slice_layout(in, s.start, s.strides); },
                detail::vjp::slice(s.start, s.strides));
}

array slice(const array& a, Shape start, Shape stop) { return slice(a, std::move(start), std::move(stop), Shape(a.ndim(), 1)); }

array slice_update(const array& src, const array& update, Shape start, Shape stop, Shape strides) {
    SliceSpec s = normalize_slice(src.shape(), std::move(start), std::move(stop), std::move(strides), "slice_update");
    array u = broadcast_to(astype(update, src.dtype()), s.shape);
    return make_node(src.dtype(), src.shape(), "slice_update", [s](const std::vector<array>& in, array& out) {
        detail::slice_update_kernel(in[0], in[1], s.start, s.strides, out);
    }, {src, u});
}

array slice_update(const array& src, const array& update, Shape start, Shape stop) {
    return slice_update(src, update, std::move(start), std::move(stop), Shape(src.ndim(), 1));
}

array slice_update_at(const array& src, const array& update, const array& start, std::vector<int> axes) {
    const int n = ndim_of(src);
    if (ndim_of(update) != n) fail("slice_update_at: the update needs the rank of the array it is written into");
    for (int i = 0; i < n; ++i)
        if (update.shape(i) > src.shape(i)) fail("slice_update_at: the update is larger than the array");
    if (!is_integral(start.dtype()) || start.dtype() == bool_ || static_cast<int>(start.size()) != static_cast<int>(axes.size()))
        fail("slice_update_at: start needs one integer per axis");
    for (int& a : axes) a = detail::normalize_axis(a, n, "slice_update_at");
    return make_node(src.dtype(), src.shape(), "slice_update",
                     [axes](const std::vector<array>& in, array& out) {
                         const array& u = in[1];
                         const std::vector<std::int64_t> at = detail::integers_of(in[2]);
                         Shape begin(u.ndim(), 0);
                         for (std::size_t i = 0; i < axes.size(); ++i) {
                             const int a = axes[i];
                             if (at[i] < 0 || at[i] + u.shape(a) > in[0].shape(a))
                                 throw std::runtime_error("mx: slice_update_at: position " + std::to_string(at[i]) + " of axis " +
                                                          std::to_string(a) + " does not fit");
                             begin[a] = static_cast<int>(at[i]);
                         }
                         detail::slice_update_kernel(in[0], u, begin, Shape(u.ndim(), 1), out);
                     },
                     {src, astype(update, src.dtype()), contiguous(start.ndim() <= 1 ? start : reshape(start, {-1}))});
}

array concatenate(const std::vector<array>& arrays, int axis) {
    if (arrays.empty()) fail("concatenate: no arrays");
    int n = ndim_of(arrays[0]);
    int ax = normalize_axis(axis, n, "concatenate");
    Shape shape = arrays[0].shape();
    Dtype t = arrays[0].dtype();
    shape[ax] = 0;
    for (const auto& a : arrays) {
        if (ndim_of(a) != n) fail("concatenate: arrays differ in dimensions");
        for (int i = 0; i < n; ++i)
            if (i != ax && a.shape()[i] != arrays[0].shape()[i])
                fail("concatenate: shapes " + shape_text(arrays[0].shape()) + " and " + shape_text(a.shape()) + " differ");
        shape[ax] += a.shape()[ax];
        t = promote_types(t, a.dtype());
    }
    if (arrays.size() == 1) return astype(arrays[0], t);
    std::vector<array> inputs;
    for (const auto& a : arrays) inputs.push_back(astype(a, t));
    return make_node(t, shape, "concatenate", [ax](const std::vector<array>& in, array& out) {
        detail::allocate(out);
        const Strides& os = out.desc().strides;
        std::int64_t at = 0;
        for (const auto& a : in) {
            detail::copy_into(a, detail::base(out) + at * os[ax] * out.itemsize(), os, out.dtype());
            at += a.shape()[ax];
        }
    }, inputs, detail::vjp::concatenate(ax));
}

array concatenate(const std::vector<array>& arrays) {
    std::vector<array> flat;
    for (const auto& a : arrays) flat.push_back(reshape(a, {-1}));
    return concatenate(flat, 0);
}

array stack(const std::vector<array>& arrays, int axis) {
    if (arrays.empty()) fail("stack: no arrays");
    int ax = normalize_axis(axis, ndim_of(arrays[0]) + 1, "stack");
    std::vector<array> expanded;
    for (const auto& a : arrays) {
        if (a.shape() != arrays[0].shape()) fail("stack: arrays differ in shape");
        expanded.push_back(expand_dims(a, ax));
    }
    return concatenate(expanded, ax);
}

std::vector<array> split(const array& a, const Shape& indices, int axis) {
    int ax = normalize_axis(axis, ndim_of(a), "split");
    std::vector<array> out;
    int prev = 0;
    Shape bounds = indices;
    bounds.push_back(a.shape()[ax]);
    for (int b : bounds) {
        int e = std::clamp(b < 0 ? b + a.shape()[ax] : b, prev, a.shape()[ax]);
        Shape start(a.ndim(), 0), stop = a.shape();
        start[ax] = prev;
        stop[ax] = e;
        out.push_back(slice(a, start, stop));
        prev = e;
    }
    return out;
}

std::vector<array> split(const array& a, int num_splits, int axis) {
    int ax = normalize_axis(axis, ndim_of(a), "split");
    if (num_splits <= 0 || a.shape()[ax] % num_splits != 0) fail("split: the axis does not divide evenly");
    Shape indices;
    int step = a.shape()[ax] / num_splits;
    for (int i = 1; i < num_splits; ++i) indices.push_back(i * step);
    return split(a, indices, ax);
}

array repeat(const array& a, int repeats, int axis) {
    int ax = normalize_axis(axis, ndim_of(a), "repeat");
    if (repeats < 0) fail("repeat: negative count");
    array e = expand_dims(a, ax + 1);
    Shape b = e.shape();
    b[ax + 1] = repeats;
    Shape out = a.shape();
    out[ax] *= repeats;
    return reshape(broadcast_to(e, b), out);
}

array repeat(const array& a, int repeats) { return repeat(reshape(a, {-1}), repeats, 0); }

array tile(const array& a, std::vector<int> reps) {
    std::size_t n = std::max(a.ndim(), reps.size());
    reps.insert(reps.begin(), n - reps.size(), 1);
    Shape shape(n - a.ndim(), 1);
    shape.insert(shape.end(), a.shape().begin(), a.shape().end());
    // [d0, d1, ...] → [1, d0, 1, d1, ...] broadcast to [r0, d0, r1, d1, ...].
    Shape inter, target, out;
    for (std::size_t i = 0; i < n; ++i) {
        inter.push_back(1), inter.push_back(shape[i]);
        target.push_back(reps[i]), target.push_back(shape[i]);
        out.push_back(reps[i] * shape[i]);
    }
    return reshape(broadcast_to(reshape(a, inter), target), out);
}

array pad(const array& a, const std::vector<int>& axes, const Shape& low, const Shape& high, const array& value,
          const std::string& mode) {
    if (axes.size() != low.size() || axes.size() != high.size()) fail("pad: one (low, high) pair per axis");
    for (std::size_t i = 0; i < axes.size(); ++i)
        if (low[i] < 0 || high[i] < 0) fail("pad: negative padding");
    if (mode == "constant") {
        Shape shape = a.shape(), start(a.ndim(), 0), stop;
        for (std::size_t i = 0; i < axes.size(); ++i) {
            int ax = normalize_axis(axes[i], ndim_of(a), "pad");
            shape[ax] += low[i] + high[i];
            start[ax] = low[i];
        }
        for (std::size_t i = 0; i < a.ndim(); ++i) stop.push_back(start[i] + a.shape()[i]);
        return slice_update(full(shape, value, a.dtype()), a, start, stop);
    }
    if (mode != "edge" && mode != "reflect") fail("pad: unknown mode '" + mode + "'");
    array out = a;
    for (std::size_t i = 0; i < axes.size(); ++i) {
        int ax = normalize_axis(axes[i], ndim_of(a), "pad");
        int d = a.shape()[ax];
        if (d == 0 || (mode == "reflect" && (low[i] >= d || high[i] >= d)))
            fail("pad: padding too large for " + mode + " mode");
        std::vector<int> idx;
        for (int j = -low[i]; j < d + high[i]; ++j) {
            int k = j;
            if (mode == "edge") k = std::clamp(j, 0, d - 1);
            else if (j < 0) k = -j;
            else if (j >= d) k = 2 * (d - 1) - j;
            idx.push_back(k);
        }
        out = take(out, array(idx.data(), {static_cast<int>(idx.size())}), ax);
    }
    return out;
}

array pad(const array& a, const std::vector<std::pair<int, int>>& pad_width, const array& value, const std::string& mode) {
    std::vector<int> axes = all_axes(a);
    Shape low, high;
    if (pad_width.size() != 1 && pad_width.size() != a.ndim()) fail("pad: one (before, after) pair per axis");
    for (std::size_t i = 0; i < a.ndim(); ++i) {
        auto [l, h] = pad_width.size() == 1 ? pad_width[0] : pad_width[i];
        low.push_back(l), high.push_back(h);
    }
    return pad(a, axes, low, high, value, mode);
}

// ---- indexing ----

namespace {
void check_indices(const array& indices, const char* op) {
    if (!is_integral(indices.dtype()) || indices.dtype() == bool_)
        fail(std::string(op) + ": indices must be integers");
}
}  // namespace

array take(const array& a, const array& indices, int axis) {
    check_indices(indices, "take");
    int ax = normalize_axis(axis, ndim_of(a), "take");
    Shape shape(a.shape().begin(), a.shape().begin() + ax);
    shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
    shape.insert(shape.end(), a.shape().begin() + ax + 1, a.shape().end());
    return make_node(a.dtype(), shape, "take", [ax](const std::vector<array>& in, array& out) {
        detail::take_kernel(in[0], in[1], ax, out);
    }, {a, indices});
}

array take(const array& a, const array& indices) { return take(reshape(a, {-1}), indices, 0); }

array take(const array& a, int index, int axis) { return take(a, array(index, int32), axis); }

namespace {
// Broadcasts a and indices against each other on every axis but `axis`.
std::pair<array, array> along_axis_operands(const array& a, const array& indices, int ax, const char* op) {
    if (indices.ndim() != a.ndim()) fail(std::string(op) + ": indices need as many dimensions as the array");
    Shape sa = a.shape(), si = indices.shape();
    sa[ax] = si[ax] = 1;
    Shape b = broadcast_shapes(sa, si);
    Shape ta = b, ti = b;
    ta[ax] = a.shape()[ax];
    ti[ax] = indices.shape()[ax];
    return {broadcast_to(a, ta), broadcast_to(indices, ti)};
}
}  // namespace

array take_along_axis(const array& a, const array& indices, int axis) {
    check_indices(indices, "take_along_axis");
    int ax = normalize_axis(axis, ndim_of(a), "take_along_axis");
    auto [x, idx] = along_axis_operands(a, indices, ax, "take_along_axis");
    return make_node(a.dtype(), idx.shape(), "take_along_axis", [ax](const std::vector<array>& in, array& out) {
        detail::take_along_kernel(in[0], in[1], ax, out);
    }, {x, idx});
}

array put_along_axis(const array& a, const array& indices, const array& values, int axis) {
    check_indices(indices, "put_along_axis");
    int ax = normalize_axis(axis, ndim_of(a), "put_along_axis");
    if (indices.ndim() != a.ndim()) fail("put_along_axis: indices need as many dimensions as the array");
    Shape is = a.shape();
    is[ax] = indices.shape()[ax];
    array idx = broadcast_to(indices, is);
    array v = broadcast_to(astype(values, a.dtype()), is);
    return make_node(a.dtype(), a.shape(), "put_along_axis", [ax](const std::vector<array>& in, array& out) {
        detail::put_kernel(in[0], in[1], in[2], ax, false, false, out);
    }, {a, idx, v});
}

namespace {
array scatter_rows(const array& a, const array& indices, const array& updates, int axis, bool accumulate,
                   const char* op) {
    check_indices(indices, op);
    int ax = normalize_axis(axis, ndim_of(a), op);
    array idx = reshape(indices, {-1});
    Shape us = a.shape();
    us[ax] = idx.shape()[0];
    array u = broadcast_to(astype(updates, a.dtype()), us);
    return make_node(a.dtype(), a.shape(), op, [ax, accumulate](const std::vector<array>& in, array& out) {
        detail::put_kernel(in[0], in[1], in[2], ax, true, accumulate, out);
    }, {a, idx, u});
}
}  // namespace

array scatter(const array& a, const array& indices, const array& updates, int axis) {
    return scatter_rows(a, indices, updates, axis, false, "scatter");
}
array scatter_add(const array& a, const array& indices, const array& updates, int axis) {
    return scatter_rows(a, indices, updates, axis, true, "scatter_add");
}

// ---- elementwise ----

using detail::BinaryOp;
using detail::UnaryOp;

array add(const array& a, const array& b) { return binary(BinaryOp::add, "add", a, b, std::nullopt); }
array subtract(const array& a, const array& b) { return binary(BinaryOp::subtract, "subtract", a, b, std::nullopt); }
array multiply(const array& a, const array& b) { return binary(BinaryOp::multiply, "multiply", a, b, std::nullopt); }
array divide(const array& a, const array& b) {
    Dtype t = float_type(result_type(a, b));
    return binary(BinaryOp::divide, "divide", a, b, t, t);
}
array floor_divide(const array& a, const array& b) { return binary(BinaryOp::floor_divide, "floor_divide", a, b, std::nullopt); }
array remainder(const array& a, const array& b) { return binary(BinaryOp::remainder, "remainder", a, b, std::nullopt); }
array power(const array& a, const array& b) { return binary(BinaryOp::power, "power", a, b, std::nullopt); }
array maximum(const array& a, const array& b) { return binary(BinaryOp::maximum, "maximum", a, b, std::nullopt); }
array minimum(const array& a, const array& b) { return binary(BinaryOp::minimum, "minimum", a, b, std::nullopt); }
array logaddexp(const array& a, const array& b) {
    Dtype t = float_type(result_type(a, b));
    return binary(BinaryOp::logaddexp, "logaddexp", a, b, t, t);
}
array arctan2(const array& a, const array& b) {
    Dtype t = float_type(result_type(a, b));
    return binary(BinaryOp::arctan2, "arctan2", a, b, t, t);
}
array equal(const array& a, const array& b) { return binary(BinaryOp::equal, "equal", a, b, bool_); }
array not_equal(const array& a, const array& b) { return binary(BinaryOp::not_equal, "not_equal", a, b, bool_); }
array less(const array& a, const array& b) { return binary(BinaryOp::less, "less", a, b, bool_); }
array less_equal(const array& a, const array& b) { return binary(BinaryOp::less_equal, "less_equal", a, b, bool_); }
array greater(const array& a, const array& b) { return binary(BinaryOp::greater, "greater", a, b, bool_); }
array greater_equal(const array& a, const array& b) { return binary(BinaryOp::greater_equal, "greater_equal", a, b, bool_); }
array logical_and(const array& a, const array& b) { return binary(BinaryOp::logical_and, "logical_and", a, b, bool_, bool_); }
array logical_or(const array& a, const array& b) { return binary(BinaryOp::logical_or, "logical_or", a, b, bool_, bool_); }
array bitwise_and(const array& a, const array& b) { return binary(BinaryOp::bitwise_and, "bitwise_and", a, b, std::nullopt); }
array bitwise_or(const array& a, const array& b) { return binary(BinaryOp::bitwise_or, "bitwise_or", a, b, std::nullopt); }
array bitwise_xor(const array& a, const array& b) { return binary(BinaryOp::bitwise_xor, "bitwise_xor", a, b, std::nullopt); }
array left_shift(const array& a, const array& b) { return binary(BinaryOp::left_shift, "left_shift", a, b, std::nullopt); }
array right_shift(const array& a, const array& b) { return binary(BinaryOp::right_shift, "right_shift", a, b, std::nullopt); }

array negative(const array& a) { return unary(UnaryOp::negative, "negative", a, a.dtype(), a.dtype()); }
array abs(const array& a) {
    Dtype t = a.dtype() == complex64 ? float32 : a.dtype();
    return unary(UnaryOp::abs, "abs", a, a.dtype(), t);
}
array sign(const array& a) { return unary(UnaryOp::sign, "sign", a, a.dtype(), a.dtype()); }
array square(const array& a) { return unary(UnaryOp::square, "square", a, a.dtype(), a.dtype()); }
array reciprocal(const array& a) { return float_unary(UnaryOp::reciprocal, "reciprocal", a); }
array exp(const array& a) { return float_unary(UnaryOp::exp, "exp", a); }
array expm1(const array& a) { return float_unary(UnaryOp::expm1, "expm1", a); }
array log(const array& a) { return float_unary(UnaryOp::log, "log", a); }
array log1p(const array& a) { return float_unary(UnaryOp::log1p, "log1p", a); }
array log2(const array& a) { return float_unary(UnaryOp::log2, "log2", a); }
array sqrt(const array& a) { return float_unary(UnaryOp::sqrt, "sqrt", a); }
array rsqrt(const array& a) { return float_unary(UnaryOp::rsqrt, "rsqrt", a); }
array sin(const array& a) { return float_unary(UnaryOp::sin, "sin", a); }
array cos(const array& a) { return float_unary(UnaryOp::cos, "cos", a); }
array tanh(const array& a) { return float_unary(UnaryOp::tanh, "tanh", a); }
array sigmoid(const array& a) { return float_unary(UnaryOp::sigmoid, "sigmoid", a); }
array erf(const array& a) { return float_unary(UnaryOp::erf, "erf", a); }
array erfinv(const array& a) { return float_unary(UnaryOp::erfinv, "erfinv", a); }
namespace nn {
array silu(const array& a) { return float_unary(UnaryOp::silu, "silu", a); }
array gelu(const array& a) { return float_unary(UnaryOp::gelu, "gelu", a); }
}  // namespace nn
array round(const array& a, int decimals) {
    if (decimals == 0 || !is_floating(a.dtype())) return unary(UnaryOp::round, "round", a, a.dtype(), a.dtype());
    double scale = std::pow(10.0, decimals);
    array s(scale, a.dtype() == float64 ? float64 : float32);
    return astype(divide(unary(UnaryOp::round, "round", multiply(a, s), s.dtype(), s.dtype()), s), a.dtype());
}
array floor(const array& a) { return unary(UnaryOp::floor, "floor", a, a.dtype(), a.dtype()); }
array ceil(const array& a) { return unary(UnaryOp::ceil, "ceil", a, a.dtype(), a.dtype()); }
array logical_not(const array& a) { return unary(UnaryOp::logical_not, "logical_not", a, a.dtype(), bool_); }
array isnan(const array& a) { return unary(UnaryOp::isnan, "isnan", a, a.dtype(), bool_); }
array isinf(const array& a) { return unary(UnaryOp::isinf, "isinf", a, a.dtype(), bool_); }
array isfinite(const array& a) { return unary(UnaryOp::isfinite, "isfinite", a, a.dtype(), bool_); }

array real(const array& a) { return astype(a, float32); }

array imag(const array& a) {
    if (a.dtype() != complex64) return zeros(a.shape(), float32);
    return make_node(float32, a.shape(), "imag",
                     [](const std::vector<array>& in, array& out) { detail::imag_kernel(in[0], out); }, {a});
}

array clip(const array& a, const std::optional<array>& a_min, const std::optional<array>& a_max) {
    if (!a_min && !a_max) fail("clip: needs a minimum or a maximum");
    array out = a;
    if (a_min) out = maximum(out, *a_min);
    if (a_max) out = minimum(out, *a_max);
    return out;
}

array where(const array& condition, const array& x, const array& y) {
    Dtype t = result_type(x, y);
    Shape shape = broadcast_shapes(broadcast_shapes(condition.shape(), x.shape()), y.shape());
    std::vector<array> in = {broadcast_to(astype(condition, bool_), shape), broadcast_to(astype(x, t), shape),
                             broadcast_to(astype(y, t), shape)};
    return make_node(t, shape, "where", [](const std::vector<array>& in, array& out) {
        detail::where_kernel(in[0], in[1], in[2], out);
    }, in, detail::vjp::where());
}

// ---- reductions ----

namespace {

using detail::ReduceOp;

// Reduces `axes` of a: the reduced axes are moved last (a view), made
// contiguous (a copy only when the layout needs one) and reduced row by row.
array reduce(ReduceOp op, const char* name, const array& a, const std::vector<int>& axes_in, bool keepdims,
             Dtype out_dtype) {
    std::vector<int> axes = normalize_axes(axes_in, ndim_of(a), name);
    std::vector<int> perm;
    Shape kept;
    for (int i = 0; i < ndim_of(a); ++i)
        if (!std::binary_search(axes.begin(), axes.end(), i)) perm.push_back(i), kept.push_back(a.shape()[i]);
    for (int ax : axes) perm.push_back(ax);
    for (int ax : axes)
        if (a.shape()[ax] == 0 && (op == ReduceOp::max || op == ReduceOp::min || op == ReduceOp::argmax ||
                                   op == ReduceOp::argmin))
            fail(std::string(name) + ": reduction over an empty axis");
    array in = contiguous(transpose(a, perm));
    int n = static_cast<int>(axes.size());
    array out = make_node(out_dtype, kept, name, [op, n](const std::vector<array>& in, array& out) {
        detail::reduce_kernel(op, in[0], n, out);
    }, {in}, op == ReduceOp::sum ? detail::vjp::sum(n) : nullptr);
    if (!keepdims) return out;
    Shape shape = a.shape();
    for (int ax : axes) shape[ax] = 1;
    return reshape(out, shape);
}

Dtype sum_type(Dtype t) {
    if (t == bool_ || t == int8 || t == int16) return int32;
    if (t == uint8 || t == uint16) return uint32;
    return t;
}

}  // namespace

array sum(const array& a, const std::vector<int>& axes, bool keepdims) {
    return reduce(ReduceOp::sum, "sum", a, axes, keepdims, sum_type(a.dtype()));
}
array sum(const array& a, int axis, bool keepdims) { return sum(a, std::vector<int>{axis}, keepdims); }
array sum(const array& a, bool keepdims) { return sum(a, all_axes(a), keepdims); }

array mean(const array& a, const std::vector<int>& axes, bool keepdims) {
    std::vector<int> norm = normalize_axes(axes, ndim_of(a), "mean");
    double count = 1;
    for (int ax : norm) count *= a.shape()[ax];
    Dtype t = float_type(a.dtype());
    array s = reduce(ReduceOp::sum, "mean", astype(a, t), norm, keepdims, t);
    return multiply(s, array(1.0 / count, t));
}
array mean(const array& a, int axis, bool keepdims) { return mean(a, std::vector<int>{axis}, keepdims); }
array mean(const array& a, bool keepdims) { return mean(a, all_axes(a), keepdims); }

array max(const array& a, const std::vector<int>& axes, bool keepdims) {
    return reduce(ReduceOp::max, "max", a, axes, keepdims, a.dtype());
}
array max(const array& a, int axis, bool keepdims) { return max(a, std::vector<int>{axis}, keepdims); }
array max(const array& a, bool keepdims) { return max(a, all_axes(a), keepdims); }
array min(const array& a, const std::vector<int>& axes, bool keepdims) {
    return reduce(ReduceOp::min, "min", a, axes, keepdims, a.dtype());
}
array min(const array& a, int axis, bool keepdims) { return min(a, std::vector<int>{axis}, keepdims); }
array min(const array& a, bool keepdims) { return min(a, all_axes(a), keepdims); }
array prod(const array& a, const std::vector<int>& axes, bool keepdims) {
    return reduce(ReduceOp::prod, "prod", a, axes, keepdims, sum_type(a.dtype()));
}
array prod(const array& a, int axis, bool keepdims) { return prod(a, std::vector<int>{axis}, keepdims); }
array prod(const array& a, bool keepdims) { return prod(a, all_axes(a), keepdims); }
array all(const array& a, const std::vector<int>& axes, bool keepdims) {
    return reduce(ReduceOp::all, "all", a, axes, keepdims, bool_);
}
array all(const array& a, bool keepdims) { return all(a, all_axes(a), keepdims); }
array any(const array& a, const std::vector<int>& axes, bool keepdims) {
    return reduce(ReduceOp::any, "any", a, axes, keepdims, bool_);
}
array any(const array& a, bool keepdims) { return any(a, all_axes(a), keepdims); }

array var(const array& a, const std::vector<int>& axes, bool keepdims, int ddof) {
    std::vector<int> norm = normalize_axes(axes, ndim_of(a), "var");
    double count = 1;
    for (int ax : norm) count *= a.shape()[ax];
    Dtype t = float_type(a.dtype());
    array x = astype(a, t);
    array d = subtract(x, mean(x, norm, true));
    array s = sum(square(d), norm, keepdims);
    return multiply(s, array(1.0 / std::max(count - ddof, 0.0), t));
}
array var(const array& a, int axis, bool keepdims, int ddof) { return var(a, std::vector<int>{axis}, keepdims, ddof); }
array var(const array& a, bool keepdims, int ddof) { return var(a, all_axes(a), keepdims, ddof); }
array std(const array& a, const std::vector<int>& axes, bool keepdims, int ddof) {
    return sqrt(var(a, axes, keepdims, ddof));
}

array logsumexp(const array& a, const std::vector<int>& axes, bool keepdims) {
    Dtype t = float_type(a.dtype());
    return reduce(ReduceOp::logsumexp, "logsumexp", astype(a, t), axes, keepdims, t);
}
array logsumexp(const array& a, int axis, bool keepdims) { return logsumexp(a, std::vector<int>{axis}, keepdims); }
array logsumexp(const array& a, bool keepdims) { return logsumexp(a, all_axes(a), keepdims); }

array argmax(const array& a, int axis, bool keepdims) {
    return reduce(ReduceOp::argmax, "argmax", a, {axis}, keepdims, uint32);
}
array argmax(const array& a, bool keepdims) {
    array r = argmax(reshape(a, {-1}), 0, false);
    return keepdims ? reshape(r, Shape(a.ndim(), 1)) : r;
}
array argmin(const array& a, int axis, bool keepdims) {
    return reduce(ReduceOp::argmin, "argmin", a, {axis}, keepdims, uint32);
}
array argmin(const array& a, bool keepdims) {
    array r = argmin(reshape(a, {-1}), 0, false);
    return keepdims ? reshape(r, Shape(a.ndim(), 1)) : r;
}

array softmax(const array& a, const std::vector<int>& axes_in, bool) {
    std::vector<int> axes = normalize_axes(axes_in, ndim_of(a), "softmax");
    if (axes.empty()) return a;
    Dtype t = float_type(a.dtype());
    std::vector<int> perm;
    for (int i = 0; i < ndim_of(a); ++i)
        if (!std::binary_search(axes.begin(), axes.end(), i)) perm.push_back(i);
    for (int ax : axes) perm.push_back(ax);
    array moved = contiguous(transpose(astype(a, t), perm));
    Shape lead(moved.shape().begin(), moved.shape().end() - axes.size());
    Shape flat = lead;
    flat.push_back(-1);
    array rows = reshape(moved, flat);
    array s = make_node(t, rows.shape(), "softmax", [](const std::vector<array>& in, array& out) {
        detail::softmax_kernel(in[0], out);
    }, {rows}, detail::vjp::softmax());
    array back = reshape(s, moved.shape());
    std::vector<int> inverse(perm.size());
    for (std::size_t i = 0; i < perm.size(); ++i) inverse[perm[i]] = static_cast<int>(i);
    return transpose(back, inverse);
}
array softmax(const array& a, int axis, bool precise) { return softmax(a, std::vector<int>{axis}, precise); }
array softmax(const array& a, bool precise) { return softmax(a, all_axes(a), precise); }

// ---- scans ----

namespace {
array scan(detail::ScanOp op, const char* name, const array& a, int axis, bool reverse, bool inclusive, Dtype t) {
    int ax = normalize_axis(axis, ndim_of(a), name);
    return make_node(t, a.shape(), name, [=](const std::vector<array>& in, array& out) {
        detail::scan_kernel(op, in[0], ax, reverse, inclusive, out);
    }, {astype(a, t)});
}
}  // namespace

array cumsum(const array& a, int axis, bool reverse, bool inclusive) {
    return scan(detail::ScanOp::sum, "cumsum", a, axis, reverse, inclusive, sum_type(a.dtype()));
}
array cumprod(const array& a, int axis, bool reverse, bool inclusive) {
    return scan(detail::ScanOp::prod, "cumprod", a, axis, reverse, inclusive, sum_type(a.dtype()));
}
array cummax(const array& a, int axis, bool reverse, bool inclusive) {
    return scan(detail::ScanOp::max, "cummax", a, axis, reverse, inclusive, a.dtype());
}
array cummin(const array& a, int axis, bool reverse, bool inclusive) {
    return scan(detail::ScanOp::min, "cummin", a, axis, reverse, inclusive, a.dtype());
}

// ---- sorting ----

namespace {
array sort_op(detail::SortOp op, const char* name, const array& a, int axis, int kth, Dtype t) {
    int ax = normalize_axis(axis, ndim_of(a), name);
    if (op == detail::SortOp::partition || op == detail::SortOp::argpartition) {
        int n = a.shape()[ax];
        int k = kth < 0 ? kth + n : kth;
        if (k < 0 || k >= n) fail(std::string(name) + ": kth out of range");
        kth = k;
    }
    return make_node(t, a.shape(), name, [=](const std::vector<array>& in, array& out) {
        detail::sort_kernel(op, in[0], ax, kth, out);
    }, {a});
}
}  // namespace

array sort(const array& a, int axis) { return sort_op(detail::SortOp::sort, "sort", a, axis, 0, a.dtype()); }
array argsort(const array& a, int axis) { return sort_op(detail::SortOp::argsort, "argsort", a, axis, 0, uint32); }
array partition(const array& a, int kth, int axis) {
    return sort_op(detail::SortOp::partition, "partition", a, axis, kth, a.dtype());
}
array argpartition(const array& a, int kth, int axis) {
    return sort_op(detail::SortOp::argpartition, "argpartition", a, axis, kth, uint32);
}
array topk(const array& a, int k, int axis) {
    int ax = normalize_axis(axis, ndim_of(a), "topk");
    int n = a.shape()[ax];
    if (k <= 0 || k > n) fail("topk: k out of range");
    array s = sort(a, ax);
    Shape start(a.ndim(), 0), stop = a.shape();
    start[ax] = n - k;
    return slice(s, start, stop);
}

// ---- linear algebra ----

array addmm(const array& c, const array& a_in, const array& b_in, float alpha, float beta) {
    if (a_in.ndim() == 0 || b_in.ndim() == 0) fail("matmul: scalars are not matrices");
    bool vec_a = a_in.ndim() == 1, vec_b = b_in.ndim() == 1;
    array a = vec_a ? reshape(a_in, {1, a_in.shape(0)}) : a_in;
    array b = vec_b ? reshape(b_in, {b_in.shape(0), 1}) : b_in;
    if (a.shape(-1) != b.shape(-2))
        fail("matmul: inner dimensions differ in " + shape_text(a_in.shape()) + " @ " + shape_text(b_in.shape()));
    Dtype t = float_type(promote_types(a.dtype(), b.dtype()));
    if (t == complex64) fail("matmul: complex64 is not supported");
    Shape ba(a.shape().begin(), a.shape().end() - 2), bb(b.shape().begin(), b.shape().end() - 2);
    Shape batch = broadcast_shapes(ba, bb);
    int m = a.shape(-2), n = b.shape(-1), k = a.shape(-1);
    Shape sa = batch, sb = batch, out = batch;
    sa.push_back(m), sa.push_back(k);
    sb.push_back(k), sb.push_back(n);
    out.push_back(m), out.push_back(n);
    std::vector<array> inputs = {broadcast_to(astype(a, t), sa), broadcast_to(astype(b, t), sb)};
    bool has_c = c.valid();
    if (has_c) {
        Dtype ct = promote_types(t, c.dtype());
        if (ct != t) fail("addmm: c has a wider dtype than a @ b");
        inputs.push_back(broadcast_to(astype(c, t), out));
    }
    array r = make_node(t, out, has_c ? "addmm" : "matmul", [alpha, beta](const std::vector<array>& in, array& o) {
        detail::matmul_kernel(in[0], in[1], in.size() > 2 ? in[2] : array(), alpha, beta, o);
    }, inputs, detail::vjp::matmul(alpha, beta));
    if (vec_a || vec_b) {
        Shape final_shape = batch;
        if (!vec_a) final_shape.push_back(m);
        if (!vec_b) final_shape.push_back(n);
        r = reshape(r, final_shape);
    }
    return r;
}

array matmul(const array& a, const array& b) { return addmm(array(), a, b, 1.0f, 0.0f); }

// ---- comparison helpers ----

array allclose(const array& a, const array& b, double rtol, double atol, bool equal_nan) {
    array close = less_equal(abs(subtract(a, b)), add(array(atol), multiply(array(rtol), abs(b))));
    close = logical_or(close, equal(a, b));  // equal infinities
    if (equal_nan) close = logical_or(close, logical_and(isnan(a), isnan(b)));
    return all(close);
}

array array_equal(const array& a, const array& b, bool equal_nan) {
    if (a.shape() != b.shape()) return array(false, bool_);
    array eq = equal(a, b);
    if (equal_nan) eq = logical_or(eq, logical_and(isnan(a), isnan(b)));
    return all(eq);
}

array operator-(const array& a) { return negative(a); }
array operator+(const array& a, const array& b) { return add(a, b); }
array operator-(const array& a, const array& b) { return subtract(a, b); }
array operator*(const array& a, const array& b) { return multiply(a, b); }
array operator/(const array& a, const array& b) { return divide(a, b); }

}  // namespace mx
