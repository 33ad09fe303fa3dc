#pragma once
// The lazy graph: what an array handle points at, the node a recorded
// operation leaves behind, and the helpers kernels use to place results.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>
#include <string>
#include <vector>

#include "mx/array.h"

namespace mx::detail {

// A block of element storage. Buffers from the allocator go back to it; an
// external block (a mapped file) keeps its owner alive instead.
struct Data {
    // Blocks this small live inside the Data itself (scalars and tiny
    // arrays skip the allocator).
    static constexpr std::size_t inline_bytes = 16;

    void* ptr = nullptr;
    std::size_t bytes = 0;
    std::shared_ptr<void> owner;  // set for external memory
    alignas(16) unsigned char local[inline_bytes];

    Data(void* p, std::size_t n, std::shared_ptr<void> o = nullptr) : ptr(p), bytes(n), owner(std::move(o)) {}
    explicit Data(std::size_t n) : ptr(local), bytes(n) {}
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    ~Data();
};

// Allocates a block of `bytes` from the allocator.
std::shared_ptr<Data> new_data(std::size_t bytes);

// The computation of one node: reads its evaluated inputs and places the
// result in `out` (whose dtype and shape are already set) with one of the
// helpers below.
using Kernel = std::function<void(const std::vector<array>& inputs, array& out)>;

// The cotangent a recorded node passes to one of its inputs: for the whole
// input, or (a slice's) for the part at `start` with `strides` only, the rest
// being zero. An empty value passes nothing.
struct Cotangent {
    array value;
    Shape start, strides;  // empty: the whole input
    Cotangent() = default;
    Cotangent(array v) : value(std::move(v)) {}
    Cotangent(array v, Shape at, Shape step) : value(std::move(v)), start(std::move(at)), strides(std::move(step)) {}
};

// The backward rule of an operation: the cotangents of its inputs (one per
// input) from its inputs, its output and the cotangent of its output. Rules
// build ordinary lazy nodes.
using VjpRule =
    std::function<std::vector<Cotangent>(const std::vector<array>& inputs, const array& output, const array& cotangent)>;

struct TapeEntry;  // grad.h

struct ArrayDesc {
    Dtype dtype = float32;
    Shape shape;
    Strides strides;
    std::int64_t offset = 0;
    std::size_t size = 0;
    bool weak = false;
    bool available = false;
    std::shared_ptr<Data> data;

    // A node whose kernel places its result row-contiguous (every node but a
    // view): contiguous() hands it on as it is. The evaluator keeps the
    // promise, copying a result that breaks it.
    bool row_result = false;

    // Set until the node is computed, then dropped so inputs can be freed.
    std::string name;
    Kernel kernel;
    std::vector<array> inputs;
    std::uint64_t visit = 0;  // the evaluation that last reached this node

    // Set when a gradient scope records this array (grad.h): the tape entry
    // that made it.
    std::shared_ptr<TapeEntry> grad;

    ~ArrayDesc();
};

Strides row_strides(const Shape& shape);
std::size_t shape_size(const Shape& shape);

// Records a node. Under MX_EAGER=1 it is evaluated at once. While a gradient
// scope is open and an input needs a gradient, the node also goes on the
// scope's tape with its backward rule (none: a gradient through it fails).
// The node promises a row-contiguous result (ArrayDesc::row_result).
array make_node(Dtype dtype, Shape shape, std::string name, Kernel kernel, std::vector<array> inputs,
                VjpRule vjp = nullptr);
// The same for a view: its result may have any layout.
array make_view_node(Dtype dtype, Shape shape, std::string name, Kernel kernel, std::vector<array> inputs,
                     VjpRule vjp = nullptr);
// Runs a node's kernel into out and keeps the node's layout promise.
void run_kernel(const Kernel& kernel, const std::vector<array>& inputs, array& out);
// run_kernel, its time and pool jobs added to its kind's row while node
// times are on (node_times.h).
void run_timed_kernel(std::string_view name, const Kernel& kernel, const std::vector<array>& inputs, array& out);
// A leaf over existing storage.
array make_leaf(Dtype dtype, Shape shape, Strides strides, std::int64_t offset, std::shared_ptr<Data> data);

// Result placement, for kernels.
// A fresh row-contiguous buffer.
void allocate(array& out);
// A view of `in`'s storage with the given layout.
void share(array& out, const array& in, Strides strides, std::int64_t offset);
// Reuses `in`'s buffer for `out` when nothing else can see it (the node is
// its only reader and no view shares the buffer) and the layouts match;
// returns whether it did.
bool donate(const array& in, array& out);
// donate() from the first input that allows it, else allocate().
void allocate_or_donate(std::initializer_list<const array*> candidates, array& out);

// The address of element 0 (after offset).
inline char* base(const array& a) {
    const ArrayDesc& d = a.desc();
    return static_cast<char*>(d.data->ptr) + d.offset * static_cast<std::int64_t>(size_of(d.dtype));
}
template <class T>
inline T* ptr(const array& a) {
    return reinterpret_cast<T*>(base(a));
}

bool row_contiguous(const Shape& shape, const Strides& strides);

// Evaluation and tracing (compile.cpp): every evaluation that computes
// pending nodes, and every replay of a recorded function, is reported here;
// a function being traced on this thread that evaluates cannot be recorded.
void note_evaluation();
bool tracing();
// Held while nodes are computed (eval and replays).
std::recursive_mutex& evaluation_mutex();
// Counts kernel launches of replays (evaluated_node_count).
void count_evaluated(std::uint64_t n);
// Nodes made on this thread so far.
std::uint64_t nodes_made_here();

// Throws std::invalid_argument with the message.
[[noreturn]] void fail(const std::string& message);
int normalize_axis(int axis, int ndim, const char* op);

}  // namespace mx::detail
