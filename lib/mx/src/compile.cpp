// Recording and replaying the graph a closure builds. Recording walks the
// graph back from the closure's outputs before anything is evaluated: the
// closure's inputs are known by identity, every other evaluated array it
// reaches is a constant, and every pending node becomes a step holding a copy
// of its kernel and its result's dtype and shape. A replay runs the steps in
// order on fresh result arrays; a value is handed to its last reader as that
// reader's only reference, so kernels that reuse an input's buffer do so as
// they would in an evaluation.
//
// The first replay also learns the layouts its views (slices, transposes,
// reshapes and the like) give: a view's layout follows from its input's alone,
// so after it each chain of views whose links have no other reader is one
// step that lays its result over the chain's first input directly (the
// chain's kernels run only if that input comes in another layout). A decode
// step's heads are made of such chains: fewer steps, the same values.
#include "mx/compile.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/switches.h"
#include "grad.h"
#include "graph.h"
#include "read_ahead.h"

namespace mx {
namespace detail {
namespace {

// The traces open on this thread, innermost first: an evaluation breaks all.
struct Trace {
    Trace* outer = nullptr;
    bool broken = false;
};
thread_local Trace* active_trace = nullptr;

}  // namespace

void note_evaluation() {
    for (Trace* t = active_trace; t != nullptr; t = t->outer) t->broken = true;
}

bool tracing() { return active_trace != nullptr; }

}  // namespace detail

namespace {

using detail::ArrayDesc;

struct Ref {
    enum Kind : std::uint8_t { input, constant, step } kind;
    std::uint32_t index;
};

struct Step {
    detail::Kernel kernel;
    std::string name;
    Dtype dtype;
    Shape shape;
    bool weak;
    bool row_result;
    std::vector<Ref> inputs;
    std::vector<bool> hand_over;  // the program's last read of that input value
    // A "contiguous" node: its value is its input whenever the input is
    // row-contiguous, as contiguous() returns an evaluated array that is.
    bool passes_contiguous = false;
};

struct Program {
    std::vector<array> constants;
    std::vector<Step> steps;
    std::vector<Ref> outputs;
    std::vector<std::size_t> next_products;  // for each step, the first product after it (read_ahead.h)
    bool views_folded = false;              // by the first replay
};

// Operations whose result is a view whose layout follows from the layout of
// their one input alone (a reshape copies when its input is not row-contiguous).
bool is_view(const std::string& name) {
    return name == "slice" || name == "transpose" || name == "reshape" || name == "squeeze" || name == "expand_dims" ||
           name == "broadcast";
}

// What the first replay saw of a view step: its input's layout and its own.
struct ViewLayout {
    Strides in_strides, out_strides;
    std::int64_t in_offset = 0, out_offset = 0;
    bool shared = false;  // the result lies in the input's buffer
};

// Which reads of each value are its last: a value is handed to its last reader
// (outputs are never handed over).
void mark_last_reads(Program& p, std::size_t input_count) {
    auto slot = [&](Ref r) { return r.kind == Ref::input ? r.index : input_count + r.index; };
    std::vector<bool> seen(input_count + p.steps.size(), false);
    for (Ref r : p.outputs)
        if (r.kind != Ref::constant) seen[slot(r)] = true;
    for (std::size_t s = p.steps.size(); s-- > 0;) {
        Step& step = p.steps[s];
        step.hand_over.assign(step.inputs.size(), false);
        for (std::size_t j = step.inputs.size(); j-- > 0;) {
            const Ref r = step.inputs[j];
            if (r.kind == Ref::constant || seen[slot(r)]) continue;
            seen[slot(r)] = true;
            step.hand_over[j] = true;
        }
    }
}

// A product's weights are at hand when they are constants or the program's
// inputs, not values its steps compute.
void mark_next_products(Program& p) {
    const auto weights_at_hand = [](const Step& step) {
        return std::none_of(step.inputs.begin() + std::min<std::size_t>(1, step.inputs.size()), step.inputs.end(),
                            [](Ref r) { return r.kind == Ref::step; });
    };
    p.next_products = detail::next_products(p.steps.size(), [&](std::size_t i) {
        return detail::reads_ahead(p.steps[i].name, p.steps[i].shape, weights_at_hand(p.steps[i]));
    });
}

// The kernel of a chain of views (`chain`, first to last) over the first
// one's input: the result laid over that input with the layout the first
// replay saw when the input comes in the layout it came in then, else the
// chain's own kernels one after the other.
detail::Kernel folded_views(std::vector<Step> chain, const ViewLayout& first, const ViewLayout& last) {
    return [chain = std::move(chain), in_strides = first.in_strides, out_strides = last.out_strides,
            delta = last.out_offset - first.in_offset](const std::vector<array>& in, array& out) {
        if (in[0].strides() == in_strides) return detail::share(out, in[0], out_strides, in[0].offset() + delta);
        array x = in[0];
        for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
            auto d = std::make_shared<ArrayDesc>();
            d->dtype = chain[i].dtype;
            d->shape = chain[i].shape;
            d->size = detail::shape_size(chain[i].shape);
            d->weak = chain[i].weak;
            d->row_result = chain[i].row_result;
            array y(std::move(d));
            detail::run_kernel(chain[i].kernel, {x}, y);
            y.desc().available = true;
            x = std::move(y);
        }
        chain.back().kernel({x}, out);
    };
}

// Folds each chain of views whose links are read by the next link alone into
// its last view, over the chain's first input (`seen`: what the first replay
// saw of each view step).
void fold_views(Program& p, std::size_t input_count, const std::vector<std::optional<ViewLayout>>& seen) {
    const std::size_t n = p.steps.size();
    std::vector<int> reads(n, 0);
    for (const Step& step : p.steps)
        for (Ref r : step.inputs)
            if (r.kind == Ref::step) ++reads[r.index];
    for (Ref r : p.outputs)
        if (r.kind == Ref::step) reads[r.index] += 2;  // an output stays a step of its own
    std::vector<std::vector<std::size_t>> chain(n);  // the views ending at each step, first to last
    std::vector<bool> folded(n, false);
    for (std::size_t s = 0; s < n; ++s) {
        if (!seen[s] || !seen[s]->shared || p.steps[s].inputs.size() != 1) continue;
        const Ref in = p.steps[s].inputs[0];
        if (in.kind == Ref::step && !chain[in.index].empty() && reads[in.index] == 1) {
            chain[s] = std::move(chain[in.index]);
            folded[in.index] = true;
        }
        chain[s].push_back(s);
    }
    std::vector<std::uint32_t> index(n);
    std::vector<Step> steps;
    for (std::size_t s = 0; s < n; ++s) {
        if (folded[s]) continue;
        Step step = std::move(p.steps[s]);
        if (chain[s].size() > 1) {
            const std::size_t first = chain[s].front();
            std::vector<Step> links;
            for (std::size_t c : chain[s]) links.push_back(c == s ? step : p.steps[c]);
            step.inputs = {p.steps[first].inputs[0]};
            step.kernel = folded_views(std::move(links), *seen[first], *seen[s]);
        }
        for (Ref& r : step.inputs)
            if (r.kind == Ref::step) r.index = index[r.index];
        index[s] = static_cast<std::uint32_t>(steps.size());
        steps.push_back(std::move(step));
    }
    for (Ref& r : p.outputs)
        if (r.kind == Ref::step) r.index = index[r.index];
    p.steps = std::move(steps);
    mark_last_reads(p, input_count);
    mark_next_products(p);
}

// Shapes, dtypes, strides and weakness of the inputs: what the closure's
// graph may depend on.
std::string signature(const std::vector<array>& inputs) {
    std::string key;
    auto put = [&](std::int64_t v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); };
    for (const array& a : inputs) {
        put(static_cast<std::int64_t>(a.dtype()));
        put(a.is_weak());
        put(static_cast<std::int64_t>(a.ndim()));
        for (int d : a.shape()) put(d);
        for (std::int64_t s : a.strides()) put(s);
    }
    return key;
}

// The graph from the inputs to the outputs, or none when a node cannot be
// replayed (a node without a kernel).
std::optional<Program> record(const std::vector<array>& inputs, const std::vector<array>& outputs) {
    Program p;
    std::unordered_map<const ArrayDesc*, Ref> known;
    for (std::uint32_t i = 0; i < inputs.size(); ++i) known.try_emplace(&inputs[i].desc(), Ref{Ref::input, i});
    auto leaf_or_known = [&](const array& a) -> std::optional<Ref> {
        if (auto it = known.find(&a.desc()); it != known.end()) return it->second;
        if (!a.is_available()) return std::nullopt;
        Ref r{Ref::constant, static_cast<std::uint32_t>(p.constants.size())};
        p.constants.push_back(a);
        known.emplace(&a.desc(), r);
        return r;
    };
    // Post-order walk, each node after its inputs.
    std::vector<std::pair<array, std::size_t>> stack;
    for (const array& out : outputs) {
        if (leaf_or_known(out)) continue;
        stack.emplace_back(out, 0);
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            ArrayDesc& d = node.desc();
            if (next < d.inputs.size()) {
                const array& in = d.inputs[next++];
                if (!leaf_or_known(in)) stack.emplace_back(in, 0);
                continue;
            }
            if (!d.kernel) return std::nullopt;
            Step s{d.kernel, d.name, d.dtype, d.shape, d.weak, d.row_result, {}, {}, d.name == "contiguous"};
            for (const array& in : d.inputs) s.inputs.push_back(*leaf_or_known(in));
            known.emplace(&d, Ref{Ref::step, static_cast<std::uint32_t>(p.steps.size())});
            p.steps.push_back(std::move(s));
            stack.pop_back();
        }
    }
    for (const array& out : outputs) p.outputs.push_back(*leaf_or_known(out));
    mark_next_products(p);
    mark_last_reads(p, inputs.size());
    return p;
}

std::vector<array> replay(Program& p, std::vector<array> inputs) {
    std::lock_guard lock(detail::evaluation_mutex());
    detail::note_evaluation();
    std::vector<array> values(p.steps.size());
    auto fetch = [&](Ref r, bool hand_over) -> array {
        if (r.kind == Ref::constant) return p.constants[r.index];
        array& a = r.kind == Ref::input ? inputs[r.index] : values[r.index];
        return hand_over ? std::move(a) : a;
    };
    std::vector<array> in;
    // A product's weights are constants or inputs of the program (a value
    // not computed yet, or handed over, is not valid).
    auto input_of = [&](std::size_t s, std::size_t j) -> const array* {
        if (j >= p.steps[s].inputs.size()) return nullptr;
        const Ref r = p.steps[s].inputs[j];
        const array& a = r.kind == Ref::constant ? p.constants[r.index]
                         : r.kind == Ref::input  ? inputs[r.index]
                                                 : values[r.index];
        return &a;
    };
    detail::ReadAheadPlan read_ahead(p.next_products);
    const std::size_t input_count = inputs.size();
    std::vector<std::optional<ViewLayout>> seen(p.views_folded ? 0 : p.steps.size());
    for (std::size_t s = 0; s < p.steps.size(); ++s) {
        const Step& step = p.steps[s];
        read_ahead.before(s, input_of);
        in.clear();
        for (std::size_t j = 0; j < step.inputs.size(); ++j) in.push_back(fetch(step.inputs[j], step.hand_over[j]));
        if (step.passes_contiguous && in[0].is_row_contiguous()) {
            values[s] = std::move(in[0]);
            continue;
        }
        auto d = std::make_shared<ArrayDesc>();
        d->dtype = step.dtype;
        d->shape = step.shape;
        d->size = detail::shape_size(step.shape);
        d->weak = step.weak;
        d->row_result = step.row_result;
        array out(std::move(d));
        detail::run_timed_kernel(step.name, step.kernel, in, out);
        out.desc().available = true;
        if (!p.views_folded && is_view(step.name) && in.size() == 1)
            seen[s] = ViewLayout{in[0].strides(), out.strides(), in[0].offset(), out.offset(),
                                 out.desc().data == in[0].desc().data};
        values[s] = std::move(out);
    }
    detail::count_evaluated(p.steps.size());
    std::vector<array> outputs;
    for (Ref r : p.outputs) outputs.push_back(fetch(r, false));
    if (!p.views_folded) {
        fold_views(p, input_count, seen);
        p.views_folded = true;
    }
    return outputs;
}

// Traces and signatures kept per function: enough for the shapes a decode
// step passes through; past it every trace is dropped and made again.
constexpr std::size_t kMaxSignatures = 16;
// Closures that evaluated while recorded this many times are not recorded again.
constexpr int kMaxAttempts = 2;

}  // namespace

struct CompiledFunction::State {
    struct Entry {
        std::optional<Program> program;
        int failures = 0;
    };
    Closure fn;
    std::map<std::string, Entry> entries;
    mutable std::mutex mutex;
};

CompiledFunction::CompiledFunction(Closure fn) : state_(std::make_unique<State>()) { state_->fn = std::move(fn); }

CompiledFunction::~CompiledFunction() = default;

std::size_t CompiledFunction::recorded() const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& [key, entry] : state_->entries) n += entry.program.has_value();
    return n;
}

bool CompiledFunction::replays(const std::vector<array>& inputs) const {
    for (const array& a : inputs)
        if (!a.is_available()) return false;
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(signature(inputs));
    return it != state_->entries.end() && it->second.program.has_value();
}

std::vector<array> CompiledFunction::operator()(std::vector<array> inputs) {
    State& st = *state_;
    if (detail::current_tape() || base::switches().mx_eager) return st.fn(inputs);
    eval(inputs);
    const std::string key = signature(inputs);
    Program* program = nullptr;
    {
        std::lock_guard lock(st.mutex);
        auto it = st.entries.find(key);
        if (it == st.entries.end() && st.entries.size() >= kMaxSignatures) st.entries.clear();
        State::Entry& entry = st.entries[key];
        if (entry.failures >= kMaxAttempts) return st.fn(inputs);
        if (entry.program) program = &*entry.program;
    }
    if (program) return replay(*program, std::move(inputs));

    detail::Trace trace{detail::active_trace, false};
    detail::active_trace = &trace;
    const std::uint64_t made_before = detail::nodes_made_here();
    std::vector<array> outputs;
    try {
        outputs = st.fn(inputs);
    } catch (...) {
        detail::active_trace = trace.outer;
        throw;
    }
    detail::active_trace = trace.outer;
    std::optional<Program> recorded = trace.broken ? std::nullopt : record(inputs, outputs);
    // Nodes the closure made that its outputs do not need were stored
    // somewhere else: an effect a replay would not have.
    if (recorded && detail::nodes_made_here() - made_before > recorded->steps.size()) recorded.reset();
    std::lock_guard lock(st.mutex);
    State::Entry& entry = st.entries[key];
    if (recorded) entry.program = std::move(*recorded);
    else ++entry.failures;
    return outputs;
}

Closure compile(Closure fn, bool shapeless) {
    if (shapeless) return fn;
    auto compiled = std::make_shared<CompiledFunction>(std::move(fn));
    return [compiled](const std::vector<array>& inputs) { return (*compiled)(inputs); };
}

}  // namespace mx
