#include "mx/nn.h"
#include "mx/transforms.h"

namespace mx::nn {

ModuleValueAndGradFn value_and_grad(ModuleFn fn) {
    return [fn = std::move(fn)](Module& model, const std::vector<array>& inputs) {
        const Tree params = model.trainable_parameters();
        std::vector<array> primals;
        std::vector<int> argnums;
        map_leaves(params, [&](const array& p) {
            argnums.push_back(static_cast<int>(primals.size()));
            primals.push_back(p);
            return p;
        });
        // The function sees the model with tracked copies of its trainable
        // parameters; the model gets its own arrays back afterwards.
        struct Restore {
            Module& model;
            const Tree& params;
            ~Restore() { model.update(params, false); }
        } restore{model, params};
        Closure with_params = [&](const std::vector<array>& traced) {
            std::size_t i = 0;
            model.update(map_leaves(params, [&](const array&) { return traced[i++]; }), false);
            return fn(model, inputs);
        };
        auto [outputs, grads] = mx::value_and_grad(with_params, argnums)(primals);
        std::size_t i = 0;
        Tree tree = map_leaves(params, [&](const array&) { return grads[i++]; });
        return std::make_pair(std::move(outputs), std::move(tree));
    };
}

}  // namespace mx::nn
