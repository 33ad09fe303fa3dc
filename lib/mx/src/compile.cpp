// Recording and replaying the graph a closure builds. Recording walks the
// graph back from the closure's outputs before anything is evaluated: the
// closure's inputs are known by identity, every other evaluated array it
// reaches is a constant, and every pending node becomes a step holding a copy
// of its kernel and its result's dtype and shape. A replay runs the steps in
// order on fresh result arrays; a value is handed to its last reader as that
// reader's only reference, so kernels that reuse an input's buffer do so as
// they would in an evaluation.
#include "mx/compile.h"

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
};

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
    p.next_products =
        detail::next_products(p.steps.size(), [&](std::size_t i) { return detail::reads_ahead(p.steps[i].name, p.steps[i].shape); });

    // Which reads are the last of their value (outputs are never handed over).
    auto slot = [&](Ref r) { return r.kind == Ref::input ? r.index : inputs.size() + r.index; };
    std::vector<bool> seen(inputs.size() + p.steps.size(), false);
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
    return p;
}

std::vector<array> replay(const Program& p, std::vector<array> inputs) {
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
        values[s] = std::move(out);
    }
    detail::count_evaluated(p.steps.size());
    std::vector<array> outputs;
    for (Ref r : p.outputs) outputs.push_back(fetch(r, false));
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
    const Program* program = nullptr;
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
