#pragma once
// Compilation of closures over arrays: a compiled function records the graph
// its closure builds once for each combination of input shapes, dtypes and
// layouts, and later calls with such inputs run the recorded kernels on the
// new inputs without running the closure again (no nodes are built).
//
// The closure must be a function of its inputs: arrays it reads without
// taking them as inputs (weights, constants) are captured as they were when
// it was recorded, and effects other than its outputs happen only when it is
// recorded. A closure that evaluates arrays while it is recorded (an eval, an
// item(), a replay of another compiled function), or that makes nodes its
// outputs do not need (stored elsewhere: an effect), is not recorded: it is
// then called as it is, and after a second such call always. Under a
// gradient scope and with MX_EAGER=1 the closure is always called as it is.
//
//   mx::CompiledFunction step(body);
//   std::vector<mx::array> out = step({std::move(x), std::move(state)});
#include <memory>

#include "mx/transforms.h"

namespace mx {

class CompiledFunction {
public:
    explicit CompiledFunction(Closure fn);
    ~CompiledFunction();
    CompiledFunction(const CompiledFunction&) = delete;
    CompiledFunction& operator=(const CompiledFunction&) = delete;

    // The first call for a set of input shapes records and returns the
    // closure's (unevaluated) outputs; the next ones return evaluated
    // outputs. Inputs handed over without another reference can be updated
    // in place by the recorded operations (a cache buffer written at a row).
    std::vector<array> operator()(std::vector<array> inputs);

    // Recorded graphs kept (one per input signature).
    std::size_t recorded() const;
    // Whether a call with these (evaluated) inputs replays a recording.
    bool replays(const std::vector<array>& inputs) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// fn as a compiled function (inputs are copied, so none is updated in place).
// A shapeless compilation is not recorded here: fn is returned unchanged.
Closure compile(Closure fn, bool shapeless = false);

}  // namespace mx
