/*
 * Builds arrays as nodes of a lazy graph and runs them on demand. An operation enters through
 * make_node or make_view_node, which store a kernel and its inputs in a descriptor; nothing is
 * computed until eval, raw_data or an item call asks for values, unless the eager switch is on.
 * eval orders the pending nodes, runs their kernels under one process-wide lock, and strips each
 * finished node of its kernel and inputs. Kernels give their result a buffer through allocate,
 * share or donate. Buffer reuse rests on reference counts, so a stray extra handle costs a copy
 * and a missing one would let live data be overwritten.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "allocator.h"
#include "base/switches.h"
#include "dispatch.h"
#include "grad.h"
#include "graph.h"
#include "kernels.h"
#include "read_ahead.h"

namespace mx {
namespace detail {

Data::~Data() {
    // Only blocks that came from the allocator go back to it: memory with an owner is released by
    // that owner, and small values live inside the Data object itself. The byte count must be the
    // one passed to allocate, because it selects the cache list.
    if (!owner && ptr != nullptr && ptr != local) allocator::release(ptr, bytes);
}

std::shared_ptr<Data> new_data(std::size_t bytes) {
    if (bytes <= Data::inline_bytes) return std::make_shared<Data>(bytes);
    return std::make_shared<Data>(allocator::allocate(bytes), bytes);
}

ArrayDesc::~ArrayDesc() {
    // Long chains of nodes would otherwise be destroyed recursively; unlink
    // inputs that die with this node one by one instead.
    std::vector<array> pending = std::move(inputs);
    while (!pending.empty()) {
        array a = std::move(pending.back());
        pending.pop_back();
        // A count of one means this handle is the last, so the node dies at the end of this pass.
        // Its inputs are moved out first, so its own destructor finds an empty list and the
        // recursion stays one level deep however long the chain is.
        if (a.valid() && a.desc_ptr().use_count() == 1) {
            auto& more = a.desc().inputs;
            for (auto& in : more) pending.push_back(std::move(in));
            more.clear();
        }
    }
}

void fail(const std::string& message) { throw std::invalid_argument("mx: " + message); }

// Maps a negative axis to its place from the end: with 3 dimensions, -1 becomes 2, while -4
// becomes -1 and fails. With 0 dimensions every axis fails.
int normalize_axis(int axis, int ndim, const char* op) {
    int a = axis < 0 ? axis + ndim : axis;
    if (a < 0 || a >= ndim)
        fail(std::string(op) + ": axis " + std::to_string(axis) + " out of range for " + std::to_string(ndim) +
             " dimensions");
    return a;
}

// Strides count elements, not bytes, with the last axis moving fastest: shape [2, 3, 4] gives [12,
// 4, 1].
Strides row_strides(const Shape& shape) {
    Strides s(shape.size());
    std::int64_t step = 1;
    for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
        s[i] = step;
        step *= shape[i];
    }
    return s;
}

// An empty shape is a scalar and gives 1; a zero dimension makes the whole size 0.
std::size_t shape_size(const Shape& shape) {
    std::size_t n = 1;
    for (int d : shape) {
        if (d < 0) fail("negative dimension " + std::to_string(d));
        n *= static_cast<std::size_t>(d);
    }
    return n;
}

bool row_contiguous(const Shape& shape, const Strides& strides) {
    std::int64_t step = 1;
    for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
        // An axis of length 1 is never stepped along, so its stride is irrelevant: shape [2, 1, 3]
        // with strides [3, 99, 1] still counts as contiguous. A broadcast axis such as shape [4,
        // 3] with strides [0, 1] does not, since 0 differs from 3.
        if (shape[i] == 1) continue;
        if (strides[i] != step) return false;
        step *= shape[i];
    }
    return true;
}

namespace {

std::atomic<std::uint64_t> evaluated{0};
std::atomic<std::uint64_t> recorded{0};
// Per thread, unlike the two totals above: a compiled function compares it before and after
// tracing, and nodes made by other threads must not disturb that difference.
thread_local std::uint64_t made_here = 0;

bool eager() { return base::switches().mx_eager; }

std::shared_ptr<ArrayDesc> new_desc(Dtype dtype, Shape shape) {
    auto d = std::make_shared<ArrayDesc>();
    d->dtype = dtype;
    d->size = shape_size(shape);
    d->shape = std::move(shape);
    return d;
}

}  // namespace

// Recursive so that a thread already evaluating or replaying can enter eval again, for instance
// when a kernel asks for an array's data.
std::recursive_mutex& evaluation_mutex() {
    static std::recursive_mutex m;
    return m;
}

void count_evaluated(std::uint64_t n) { evaluated.fetch_add(n, std::memory_order_relaxed); }

std::uint64_t nodes_made_here() { return made_here; }

namespace {

array record_node(bool row_result, Dtype dtype, Shape shape, std::string name, Kernel kernel,
                  std::vector<array> inputs, VjpRule vjp) {
    for (const auto& in : inputs)
        if (!in.valid()) fail(name + ": empty array handle");
    recorded.fetch_add(1, std::memory_order_relaxed);
    ++made_here;
    auto d = new_desc(dtype, std::move(shape));
    d->row_result = row_result;
    d->name = std::move(name);
    d->kernel = std::move(kernel);
    d->inputs = std::move(inputs);
    array out(std::move(d));
    // The tape gets the node before any eager evaluation, because eval removes the inputs and the
    // kernel from it.
    if (Tape* tape = current_tape()) tape->record(out, vjp);
    if (eager()) out.eval();
    return out;
}

}  // namespace

array make_node(Dtype dtype, Shape shape, std::string name, Kernel kernel, std::vector<array> inputs, VjpRule vjp) {
    return record_node(true, dtype, std::move(shape), std::move(name), std::move(kernel), std::move(inputs),
                       std::move(vjp));
}

// Differs from make_node only in row_result: a view may keep whatever strides its kernel sets,
// while run_kernel copies an ordinary result into row order if needed.
array make_view_node(Dtype dtype, Shape shape, std::string name, Kernel kernel, std::vector<array> inputs,
                     VjpRule vjp) {
    return record_node(false, dtype, std::move(shape), std::move(name), std::move(kernel), std::move(inputs),
                       std::move(vjp));
}

void run_kernel(const Kernel& kernel, const std::vector<array>& inputs, array& out) {
    kernel(inputs, out);
    ArrayDesc& d = out.desc();
    if (!d.row_result || d.strides.size() != d.shape.size() || row_contiguous(d.shape, d.strides)) return;
    // The result is wrapped as a leaf over the same buffer and copied into row order, then the
    // node takes over the copy. A [2, 3] result with strides [1, 2] ends up with [3, 1].
    const array rows = materialize(make_leaf(d.dtype, d.shape, d.strides, d.offset, d.data));
    d.data = rows.desc().data;
    d.strides = rows.desc().strides;
    d.offset = 0;
}

// A leaf is born available, with neither kernel nor inputs, so graph walks stop at it.
array make_leaf(Dtype dtype, Shape shape, Strides strides, std::int64_t offset, std::shared_ptr<Data> data) {
    auto d = new_desc(dtype, std::move(shape));
    d->strides = std::move(strides);
    d->offset = offset;
    d->data = std::move(data);
    d->available = true;
    return array(std::move(d));
}

// The block may be a reused one that still holds old values, so a kernel must write every element
// of its result.
void allocate(array& out) {
    ArrayDesc& d = out.desc();
    d.data = new_data(d.size * size_of(d.dtype));
    d.strides = row_strides(d.shape);
    d.offset = 0;
}

// Copies no elements. The caller must choose strides and an offset that stay inside the input's
// buffer. While both arrays live the buffer has two holders, which makes donate refuse it.
void share(array& out, const array& in, Strides strides, std::int64_t offset) {
    ArrayDesc& d = out.desc();
    d.data = in.desc().data;
    d.strides = std::move(strides);
    d.offset = offset;
}

bool donate(const array& in, array& out) {
    const ArrayDesc& s = in.desc();
    ArrayDesc& d = out.desc();
    // The node reading `in` holds the only handle, and no view shares the
    // buffer: nobody can observe the overwrite.
    if (in.desc_ptr().use_count() != 1 || !s.data || s.data.use_count() != 1 || s.data->owner) return false;
    // Element sizes are compared, not dtypes, so an int32 result may take over a float32 buffer of
    // the same shape.
    if (size_of(s.dtype) != size_of(d.dtype) || s.size != d.size || s.shape != d.shape) return false;
    if (!row_contiguous(s.shape, s.strides)) return false;
    d.data = s.data;
    d.strides = row_strides(d.shape);
    // The input may start partway into its buffer, and the result must start at the same place.
    d.offset = s.offset;
    return true;
}

// The first candidate that can be donated wins. The result may then lie over that input, so a
// kernel has to read an element before it writes the same position.
void allocate_or_donate(std::initializer_list<const array*> candidates, array& out) {
    for (const array* c : candidates)
        if (donate(*c, out)) return;
    allocate(out);
}

}  // namespace detail

using detail::ArrayDesc;

array::array(long double value, Dtype dtype, bool weak) {
    std::vector<array> none;
    auto d = std::make_shared<ArrayDesc>();
    d->dtype = dtype;
    d->size = 1;
    d->weak = weak;
    d->data = detail::new_data(size_of(dtype));
    d->available = true;
    // The handle must be set before the dispatch below, which finds the storage through *this.
    // Shape and strides stay empty, which makes the array a scalar. Integer dtypes truncate toward
    // zero, so 2.7 is stored as 2.
    desc_ = std::move(d);
    detail::dispatch(dtype, [&]<class T>() {
        if constexpr (detail::is_complex_v<T>)
            *detail::ptr<T>(*this) = T(static_cast<float>(value), 0.0f);
        else if constexpr (detail::is_half_v<T>)
            *detail::ptr<T>(*this) = T(static_cast<float>(value));
        else if constexpr (std::is_same_v<T, bool>)
            *detail::ptr<T>(*this) = value != 0;
        else
            *detail::ptr<T>(*this) = static_cast<T>(value);
    });
}

array::array(std::initializer_list<float> values)
    : array(values.begin(), Shape{static_cast<int>(values.size())}) {}

array::array(std::initializer_list<int> values) : array(values.begin(), Shape{static_cast<int>(values.size())}) {}

array::array(const void* data, Shape shape, Dtype dtype) {
    std::size_t n = detail::shape_size(shape);
    auto storage = detail::new_data(n * size_of(dtype));
    // The values are copied, so the caller's buffer need not outlive the call; with no elements
    // the pointer is not read.
    if (n > 0) std::memcpy(storage->ptr, data, n * size_of(dtype));
    Strides strides = detail::row_strides(shape);
    *this = detail::make_leaf(dtype, std::move(shape), std::move(strides), 0, std::move(storage));
}

ArrayDesc& array::desc() const {
    if (!desc_) throw std::invalid_argument("mx: empty array handle");
    return *desc_;
}

Dtype array::dtype() const { return desc().dtype; }
const Shape& array::shape() const { return desc().shape; }
int array::shape(int dim) const { return shape()[detail::normalize_axis(dim, static_cast<int>(ndim()), "shape")]; }

// A pending node has no layout yet: its kernel chooses the strides when it runs.
const Strides& array::strides() const {
    if (!is_available()) throw std::invalid_argument("mx: strides of an array that is not evaluated");
    return desc().strides;
}

std::int64_t array::offset() const { return desc().offset; }
std::size_t array::size() const { return desc().size; }
bool array::is_weak() const { return desc().weak; }
bool array::is_available() const { return desc().available; }

bool array::is_row_contiguous() const {
    return is_available() && detail::row_contiguous(desc().shape, desc().strides);
}

// True only if neither another handle nor a view can see the buffer; memory with an external owner
// never qualifies.
bool array::is_exclusive() const {
    const ArrayDesc& d = desc();
    return d.available && desc_.use_count() == 1 && d.data && d.data.use_count() == 1 && !d.data->owner;
}

// An evaluated array has nothing to run: its data is read (data<T>()) at
// once, without the evaluation's walk and lock.
void array::eval() {
    if (!desc().available) mx::eval({*this});
}

void* array::raw_data(std::size_t element_size) const {
    const_cast<array*>(this)->eval();
    // Only the element width is checked, so reading an int32 array as float passes; the caller
    // answers for the type.
    if (element_size != itemsize())
        throw std::invalid_argument("mx: data<T>() with an element size that does not match " +
                                    std::string(dtype_name(dtype())));
    return detail::base(*this);
}

namespace {
template <class R>
R item_as(const array& a) {
    const_cast<array&>(a).eval();
    if (a.size() != 1) throw std::invalid_argument("mx: item() of an array with " + std::to_string(a.size()) +
                                                   " elements");
    return detail::dispatch(a.dtype(), [&]<class T>() { return detail::convert<R>(*detail::ptr<T>(a)); });
}
}  // namespace

double array::item_double() const { return item_as<double>(*this); }
std::int64_t array::item_int() const { return item_as<std::int64_t>(*this); }
std::uint64_t array::item_uint() const { return item_as<std::uint64_t>(*this); }

void eval(const std::vector<array>& outputs) {
    std::lock_guard lock(detail::evaluation_mutex());
    // Post-order walk from the outputs: each node after its inputs. The tape
    // holds raw pointers so it keeps nothing alive on its own.
    static std::uint64_t epoch = 0;
    // A new epoch makes all earlier visit marks stale at once, so nothing has to be reset. If d =
    // c * c, the second look at c finds the current epoch and c enters the tape once.
    ++epoch;
    auto first_visit = [](ArrayDesc* d) { return d->visit != epoch ? (d->visit = epoch, true) : false; };
    std::vector<ArrayDesc*> tape;
    std::vector<std::pair<ArrayDesc*, std::size_t>> stack;
    for (const auto& out : outputs) {
        ArrayDesc* root = &out.desc();
        if (root->available || !first_visit(root)) continue;
        stack.emplace_back(root, 0);
        while (!stack.empty()) {
            // These names refer into the stack's last entry, and pushing may move the stack's
            // storage. next is therefore advanced before the push, and neither name is used after
            // it.
            auto& [node, next] = stack.back();
            if (next < node->inputs.size()) {
                ArrayDesc* in = &node->inputs[next++].desc();
                if (!in->available && first_visit(in)) stack.emplace_back(in, 0);
            } else {
                tape.push_back(node);
                stack.pop_back();
            }
        }
    }
    // Marks every trace open on this thread as broken, so its closure is not recorded. Evaluating
    // arrays that are all available leaves traces intact.
    if (!tape.empty()) detail::note_evaluation();
    const auto weights_at_hand = [](const ArrayDesc* node) {
        // Skips the first input and asks whether the rest are evaluated; std::min keeps the start
        // within range for a node without inputs.
        return std::all_of(node->inputs.begin() + std::min<std::size_t>(1, node->inputs.size()), node->inputs.end(),
                           [](const array& a) { return a.is_available(); });
    };
    // Computed before the loop below, which empties the inputs of each node it runs. A weight that
    // this same evaluation still has to compute therefore counts as not at hand.
    const std::vector<std::size_t> next_products = detail::next_products(tape.size(), [&](std::size_t i) {
        return detail::reads_ahead(tape[i]->name, tape[i]->shape, weights_at_hand(tape[i]));
    });
    detail::ReadAheadPlan read_ahead(next_products);
    for (std::size_t i = 0; i < tape.size(); ++i) {
        ArrayDesc* node = tape[i];
        read_ahead.before(i, [&](std::size_t p, std::size_t j) {
            return j < tape[p]->inputs.size() ? &tape[p]->inputs[j] : nullptr;
        });
        detail::Kernel kernel = std::move(node->kernel);
        node->kernel = nullptr;
        // Taking the inputs out of the node leaves this vector holding the last handle to any
        // input nobody else needs, which is what lets donate reuse its buffer. An input listed
        // twice has two handles and is not donated.
        std::vector<array> inputs = std::move(node->inputs);
        node->inputs.clear();
        // A handle to the node itself for the kernel; the node stays owned by
        // its readers (or the caller) so its use count is unchanged after.
        array out(std::shared_ptr<ArrayDesc>(std::shared_ptr<ArrayDesc>{}, node));
        try {
            detail::run_timed_kernel(node->name, kernel, inputs, out);
        } catch (...) {
            // Puts the node back as it was, so it is still pending and a later eval can run it
            // again. Nodes that finished earlier stay available.
            node->kernel = std::move(kernel);
            node->inputs = std::move(inputs);
            throw;
        }
        node->available = true;
        detail::evaluated.fetch_add(1, std::memory_order_relaxed);
        // `inputs` goes out of scope here: inputs this node was the last
        // reader of are freed now.
    }
}

// Inside a function being traced the recorded graph is evaluated as a whole
// when it runs: a request to start early is dropped.
void async_eval(const std::vector<array>& outputs) {
    // Outside a trace this is a plain eval that returns once the values are computed.
    if (!detail::tracing()) eval(outputs);
}

std::uint64_t evaluated_node_count() { return detail::evaluated.load(); }

std::uint64_t recorded_node_count() { return detail::recorded.load(); }

}  // namespace mx
