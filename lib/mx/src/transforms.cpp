/*
 * Turns closures over arrays into closures that yield gradients. vjp and value_and_grad both go
 * through run_vjp, which records the closure on a Tape and runs backward from seed cotangents;
 * grad keeps just the gradients. checkpoint saves memory at the cost of a second run: it records
 * one node on the enclosing tape, whose backward rule calls vjp to run the closure again.
 */
#include "mx/transforms.h"

#include <algorithm>

#include "grad.h"
#include "mx/ops.h"

namespace mx {

using detail::Cotangent;
using detail::fail;
using detail::Tape;

namespace {

using Seeds = std::function<std::vector<array>(const std::vector<array>& outputs)>;

// Runs fn on tracked copies of the primals, then the backward pass from the
// cotangents `seeds` gives for fn's outputs.
std::pair<std::vector<array>, std::vector<array>> run_vjp(const Closure& fn, const std::vector<array>& primals,
                                                          const Seeds& seeds) {
    for (const auto& p : primals)
        if (!p.valid()) fail("vjp: empty array handle among the primals");
    Tape tape;
    // Gradients are asked for these arrays, not the caller's, so fn has to compute from the arrays
    // it is handed.
    std::vector<array> traced = tape.track(primals);
    std::vector<array> outputs = fn(traced);
    // Stopped before the seeds and the backward pass, which build arrays that are no part of fn.
    tape.stop();
    std::vector<array> grads = tape.backward(outputs, seeds(outputs), traced);
    return {std::move(outputs), std::move(grads)};
}

}  // namespace

std::pair<std::vector<array>, std::vector<array>> vjp(const Closure& fn, const std::vector<array>& primals,
                                                      const std::vector<array>& cotangents) {
    return run_vjp(fn, primals, [&](const std::vector<array>& outputs) {
        // Checked only now because the output count and shapes are known once fn has run. Fewer
        // cotangents than outputs are accepted, and an empty handle skips the shape check.
        if (cotangents.size() > outputs.size()) fail("vjp: more cotangents than outputs");
        for (std::size_t i = 0; i < cotangents.size(); ++i)
            if (cotangents[i].valid() && cotangents[i].shape() != outputs[i].shape())
                fail("vjp: cotangent " + std::to_string(i) + " does not have its output's shape");
        return cotangents;
    });
}

ValueAndGradFn value_and_grad(Closure fn, std::vector<int> argnums) {
    return [fn = std::move(fn), argnums = std::move(argnums)](const std::vector<array>& args) {
        std::vector<array> primals;
        for (int n : argnums) {
            if (n < 0 || n >= static_cast<int>(args.size()))
                fail("value_and_grad: argument " + std::to_string(n) + " out of range for " +
                     std::to_string(args.size()) + " arguments");
            primals.push_back(args[n]);
        }
        Closure with_traced = [&](const std::vector<array>& traced) {
            std::vector<array> all = args;
            // Gradients follow the order of argnums: with {2, 0} the primals are args[2], args[0],
            // and traced[0] goes back into all[2]. For a repeated index the later copy is the one
            // fn sees.
            for (std::size_t k = 0; k < argnums.size(); ++k) all[argnums[k]] = traced[k];
            return fn(all);
        };
        return run_vjp(with_traced, primals, [](const std::vector<array>& outputs) {
            // Only the first output is seeded; others are returned as plain values. The test is on
            // size, so shape [1, 1] passes too.
            if (outputs.empty() || outputs[0].size() != 1)
                fail("value_and_grad: the function's first output must have exactly one element");
            return std::vector<array>{ones_like(outputs[0])};
        });
    };
}

Closure grad(Closure fn, std::vector<int> argnums) {
    return [vg = value_and_grad(std::move(fn), std::move(argnums))](const std::vector<array>& args) {
        return vg(args).second;
    };
}

Closure checkpoint(Closure fn) {
    return [fn = std::move(fn)](const std::vector<array>& inputs) -> std::vector<array> {
        Tape* outer = detail::current_tape();
        if (!outer || std::none_of(inputs.begin(), inputs.end(), [&](const array& a) { return outer->tracks(a); }))
            return fn(inputs);
        // The forward pass records nothing the outer scope keeps: its
        // intermediates are freed as soon as they are used.
        std::vector<array> outputs;
        {
            Tape forward(/*sealed=*/true);
            outputs = fn(forward.track(inputs));
            forward.stop();
            // The node recorded below lists only `inputs`, so a gradient owed to another array
            // would have no way back. The check needs `forward` still in scope.
            for (const auto& y : outputs)
                if (forward.tracked_outside(y))
                    fail("checkpoint: the function returns an array that needs a gradient but is not one of its "
                         "inputs");
        }
        std::vector<array> kept;
        {
            detail::NoTape off;
            for (const auto& y : outputs) kept.push_back(detail::alias(y, "checkpoint"));
        }
        // fn is captured by copy because the rule runs later, when this closure may be gone.
        outer->record_outputs("checkpoint", inputs, kept,
                              [fn](const std::vector<array>& in, const std::vector<array>&,
                                   const std::vector<array>& cotangents) {
                                  // The replay waits for the cotangents, so the backward pass
                                  // recomputes one checkpointed call at a time.
                                  std::vector<array> after;
                                  for (const auto& c : cotangents)
                                      if (c.valid()) after.push_back(c);
                                  std::vector<array> replay;
                                  for (const auto& x : in) replay.push_back(detail::alias(x, "checkpoint_replay", after));
                                  // This is fn's second run, so it must repeat the first: a
                                  // different result would give gradients that do not belong to
                                  // `kept`, and a changed output shape fails in vjp. The full
                                  // cotangent list is passed, empty ones included, to stay aligned
                                  // with the outputs.
                                  std::vector<array> grads = vjp(fn, replay, cotangents).second;
                                  // Each cotangent also waits for the others, so whichever is read
                                  // first completes the replay and frees what it recomputed.
                                  std::vector<Cotangent> out;
                                  for (const auto& g : grads) out.emplace_back(detail::alias(g, "checkpoint_grad", grads));
                                  return out;
                              });
        return kept;
    };
}

}  // namespace mx
