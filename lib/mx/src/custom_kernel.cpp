#include "mx/custom_kernel.h"

#include <map>
#include <memory>
#include <mutex>

#include "custom_kernels.h"
#include "dispatch.h"
#include "graph.h"
#include "kernels.h"
#include "mx/ops.h"
#include "thread_pool.h"

namespace mx {
namespace {

std::mutex registry_mutex;

std::map<std::string, KernelFunction>& registry() {
    static std::map<std::string, KernelFunction> r = [] {
        std::map<std::string, KernelFunction> builtin;
        for (auto& [name, fn] : detail::gated_delta_kernels()) builtin.emplace(std::move(name), std::move(fn));
        return builtin;
    }();
    return r;
}

// The outputs of one kernel call: the first output's node runs the kernel and
// keeps the others' buffers here until their own nodes pick them up.
struct Results {
    std::vector<array> outputs;
};

}  // namespace

const TemplateArg& KernelConfig::template_arg(const std::string& name) const {
    for (const auto& [n, v] : template_args)
        if (n == name) return v;
    throw std::invalid_argument("mx: kernel template argument '" + name + "' not set");
}

void register_kernel(const std::string& name, KernelFunction fn) {
    std::lock_guard lock(registry_mutex);
    registry()[name] = std::move(fn);
}

bool has_kernel(const std::string& name) {
    std::lock_guard lock(registry_mutex);
    return registry().contains(name);
}

base::Result<CustomKernel> CustomKernel::create(std::string name, std::vector<std::string> input_names,
                                                std::vector<std::string> output_names, std::string, std::string,
                                                bool ensure_row_contiguous, bool) {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(name);
    if (it == registry().end()) return base::fail("KernelNotFound", "no CPU kernel registered as '" + name + "'");
    CustomKernel k;
    k.name_ = std::move(name);
    k.input_names_ = std::move(input_names);
    k.output_names_ = std::move(output_names);
    k.ensure_row_contiguous_ = ensure_row_contiguous;
    k.fn_ = it->second;
    return k;
}

std::vector<array> CustomKernel::apply(const std::vector<array>& inputs, const KernelConfig& config) const {
    if (inputs.size() != input_names_.size())
        throw std::invalid_argument("mx: kernel '" + name_ + "' takes " + std::to_string(input_names_.size()) +
                                    " inputs, got " + std::to_string(inputs.size()));
    if (config.outputs.size() != output_names_.size() || config.outputs.empty())
        throw std::invalid_argument("mx: kernel '" + name_ + "' needs one output shape per output name");
    std::vector<array> in;
    for (const auto& a : inputs) in.push_back(ensure_row_contiguous_ ? contiguous(a) : a);
    auto results = std::make_shared<Results>();
    auto fn = fn_;
    auto run = [fn, config, results](const std::vector<array>& in, array& first) {
        std::vector<array> outs;
        for (std::size_t i = 0; i < config.outputs.size(); ++i) {
            array o = first;
            if (i > 0) {
                auto d = std::make_shared<detail::ArrayDesc>();
                d->dtype = config.outputs[i].second;
                d->shape = config.outputs[i].first;
                d->size = detail::shape_size(d->shape);
                o = array(d);
            }
            if (config.init_value)
                detail::fill_kernel(array(*config.init_value, float32), o);
            else
                detail::allocate(o);
            o.desc().available = true;
            outs.push_back(o);
        }
        fn(in, outs, config);
        outs[0] = array();  // the node itself is not owned here
        results->outputs = std::move(outs);
    };
    array first = detail::make_node(config.outputs[0].second, config.outputs[0].first, name_, run, in);
    std::vector<array> out{first};
    for (std::size_t i = 1; i < config.outputs.size(); ++i) {
        out.push_back(detail::make_node(config.outputs[i].second, config.outputs[i].first, name_ + ".output",
                                        [results, i](const std::vector<array>&, array& o) {
                                            const array& r = results->outputs.at(i);
                                            detail::share(o, r, r.desc().strides, r.desc().offset);
                                        },
                                        {first}));
    }
    return out;
}

void parallel_for(std::int64_t n, std::int64_t grain, ChunkFn fn) {
    detail::parallel_for(n, grain, fn);
}

}  // namespace mx
