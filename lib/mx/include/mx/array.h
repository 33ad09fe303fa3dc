#pragma once
// mx::array: a reference-counted handle to an n-dimensional array. Operations
// (ops.h) record a node in a lazy graph; eval() computes what is needed.
//
// Errors: an invalid argument (mismatched shapes, an axis out of range, a
// dtype an operation does not support) throws std::invalid_argument; a
// failure while computing throws std::runtime_error. Code at a module
// boundary wraps its calls in mx::capture(), which turns either into a
// base::Error named "MlxError".
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "mx/dtype.h"

namespace mx {

using Shape = std::vector<int>;
using Strides = std::vector<std::int64_t>;  // in elements

namespace detail {
struct ArrayDesc;
}

class array {
public:
    // An empty handle (valid() is false); every operation refuses it.
    array() = default;

    // C++ scalars are weak: in a binary operation with an array of the same
    // kind (integer with integer, float with float) they take that array's
    // type, as the host language's literals do. bool → bool_, integers →
    // int32, floating point → float32.
    template <class T, class = std::enable_if_t<std::is_arithmetic_v<T>>>
    array(T value)
        : array(static_cast<long double>(value),
                std::is_same_v<T, bool> ? bool_ : std::is_integral_v<T> ? int32 : float32, true) {}
    // A scalar of a fixed type (not weak).
    template <class T, class = std::enable_if_t<std::is_arithmetic_v<T>>>
    array(T value, Dtype dtype) : array(static_cast<long double>(value), dtype, false) {}

    // A 1-D array of the values (float32 or int32).
    array(std::initializer_list<float> values);
    array(std::initializer_list<int> values);
    // A copy of host data; the count of values must equal the shape's size.
    template <class T>
    array(std::initializer_list<T> values, Shape shape) : array(values.begin(), std::move(shape)) {}
    template <class T>
    array(const std::vector<T>& values, Shape shape) : array(values.data(), std::move(shape)) {}
    template <class T>
    array(const T* data, Shape shape)
        : array(static_cast<const void*>(data), std::move(shape), dtype_of<std::remove_cv_t<T>>::value) {}
    // A copy of `data` read as elements of `dtype`.
    array(const void* data, Shape shape, Dtype dtype);

    bool valid() const { return desc_ != nullptr; }
    Dtype dtype() const;
    const Shape& shape() const;
    int shape(int dim) const;  // a negative dim counts from the end
    const Strides& strides() const;
    std::int64_t offset() const;  // of the first element in the buffer, in elements
    std::size_t ndim() const { return shape().size(); }
    std::size_t size() const;
    std::size_t itemsize() const { return size_of(dtype()); }
    std::size_t nbytes() const { return size() * itemsize(); }
    bool is_weak() const;

    // True once the array's value is computed (a leaf or an evaluated node).
    bool is_available() const;
    // True when the elements lie in row-major order without gaps.
    bool is_row_contiguous() const;
    // True when this evaluated handle alone reaches the array and its buffer
    // (no other handle, no view, no external memory): writing into data()
    // then changes no other array's value.
    bool is_exclusive() const;

    void eval();
    // The single element, converted to T (evaluates first).
    template <class T>
    T item() const;
    // The first element in host memory; valid after eval() while the array
    // (or any view of the same buffer) lives. Follow strides() unless
    // is_row_contiguous(). sizeof(T) must equal itemsize().
    template <class T>
    T* data() { return static_cast<T*>(raw_data(sizeof(T))); }
    template <class T>
    const T* data() const { return static_cast<const T*>(raw_data(sizeof(T))); }

    // Identity of the underlying node (two handles to one array compare equal).
    std::uintptr_t id() const { return reinterpret_cast<std::uintptr_t>(desc_.get()); }

    // For the runtime itself.
    explicit array(std::shared_ptr<detail::ArrayDesc> desc) : desc_(std::move(desc)) {}
    detail::ArrayDesc& desc() const;
    const std::shared_ptr<detail::ArrayDesc>& desc_ptr() const { return desc_; }

private:
    array(long double value, Dtype dtype, bool weak);
    void* raw_data(std::size_t element_size) const;
    double item_double() const;
    std::int64_t item_int() const;
    std::uint64_t item_uint() const;

    std::shared_ptr<detail::ArrayDesc> desc_;
};

template <class T>
T array::item() const {
    if constexpr (std::is_same_v<T, bool>) {
        return item_double() != 0.0;
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return static_cast<T>(item_uint());
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(item_int());
    } else {
        return static_cast<T>(item_double());
    }
}

// Computes the arrays (and only what they depend on). Intermediates are freed
// as soon as their last reader has run.
void eval(const std::vector<array>& outputs);
inline void eval(const array& a) { eval(std::vector<array>{a}); }
// Starts the computation; the arrays are available once it finishes. On this
// CPU runtime the work is done before the call returns; inside a function
// being compiled (compile.h) nothing is done.
void async_eval(const std::vector<array>& outputs);

// Number of graph nodes computed since the process started (kernel launches).
std::uint64_t evaluated_node_count();
// Number of operations recorded since the process started (graph nodes made).
std::uint64_t recorded_node_count();

// Runs fn, turning any exception it throws into base::Error{"MlxError", what}.
template <class F>
auto capture(F&& fn) -> base::Result<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            return {};
        } else {
            return fn();
        }
    } catch (const std::exception& e) {
        return base::fail("MlxError", e.what());
    }
}

}  // namespace mx
