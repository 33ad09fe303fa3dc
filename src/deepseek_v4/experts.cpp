#include "deepseek_v4/experts.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error_names.h"
#include "base/logger.h"
#include "base/switches.h"
#include "deepseek_v4/quantized_linear.h"
#include "deepseek_v4/try.h"
#include "models/quant_geometry.h"
#include "mx/custom_kernel.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/quantized.h"

namespace deepseek_v4 {
namespace {

bool hashLayer(const Dsv4LayerHost& host) { return !host.tid2eid.empty(); }

// Rows ids[t] of the token-to-expert table as int32 [T, k].
base::Result<mx::array> hashIndices(const Dsv4Model& model, const Dsv4LayerHost& host,
                                    std::span<const std::uint32_t> ids) {
    const std::size_t k = model.config.num_experts_per_tok;
    std::vector<std::int32_t> chosen(ids.size() * k);
    for (std::size_t t = 0; t < ids.size(); ++t) {
        if (ids[t] >= model.config.vocab_size) return base::fail(base::errors::kInvalidTokenId, std::to_string(ids[t]));
        for (std::size_t j = 0; j < k; ++j)
            chosen[t * k + j] = static_cast<std::int32_t>(host.tid2eid[std::size_t{ids[t]} * k + j]);
    }
    return mx::capture([&] {
        return mx::array(chosen.data(), {static_cast<int>(ids.size()), static_cast<int>(k)});
    });
}

mx::array routerScores(const Dsv4LayerHost& host, const mx::array& x) {
    return mx::matmul(mx::astype(x, mx::float32), host.gate_t);
}

// A record as the extra matrix of a gathered product (none for null).
std::optional<mx::ExtraMatrix> extraOf(const Dsv4QuantLinear* weight) {
    if (weight == nullptr) return std::nullopt;
    return mx::ExtraMatrix{weight->weight, weight->scales, affineBiases(*weight)};
}

// x times the experts named by indices, and with `extra`, that record where
// an index is one past the last expert.
mx::array gatherProduct(const Dsv4QuantLinear& weight, const mx::array& x, const std::optional<mx::array>& rows,
                        const mx::array& indices, bool sorted, const Dsv4QuantLinear* extra = nullptr) {
    return mx::gather_qmm(x, weight.weight, weight.scales, affineBiases(weight), rows, indices, true,
                          static_cast<int>(weight.group_size), static_cast<int>(weight.bits),
                          model::quantModeName(weight.mode), sorted, extraOf(extra));
}

// The experts' gate and up products of x side by side [..., 2N], as
// gatherProduct makes each: one gathered product over both stacks where they
// share mode, bits and group size. With `shared`, the shared expert's gate
// and up where an index is one past the last expert.
mx::array gateUpProducts(const Dsv4Layer& layer, const mx::array& x, const std::optional<mx::array>& rows,
                         const mx::array& indices, bool sorted, bool shared = false) {
    const Dsv4QuantLinear &gate = layer.experts_w1, &up = layer.experts_w3;
    const Dsv4QuantLinear* shared_gate = shared ? &layer.shared_w1 : nullptr;
    const Dsv4QuantLinear* shared_up = shared ? &layer.shared_w3 : nullptr;
    if (!sameQuantLayout(gate, up))
        return mx::concatenate({gatherProduct(gate, x, rows, indices, sorted, shared_gate),
                                gatherProduct(up, x, rows, indices, sorted, shared_up)},
                               -1);
    return mx::gather_qmm_pair(x, gate.weight, gate.scales, affineBiases(gate), up.weight, up.scales, affineBiases(up),
                               rows, indices, static_cast<int>(gate.group_size), static_cast<int>(gate.bits),
                               model::quantModeName(gate.mode), extraOf(shared_gate), extraOf(shared_up));
}

// The clipped SwiGLU of rows holding gate and up side by side [R, 2N]
// (bfloat16 or float32), [R, N] bfloat16: each step rounded to float32 as
// the element-wise form rounds it, the sigmoid 1 / (1 + e^-g) of the C
// library (whose last bit may differ from the array sigmoid's).
void swigluRows(float limit, const std::vector<mx::array>& in, std::vector<mx::array>& out) {
    const mx::array& joined = in[0];
    const std::int64_t width = joined.shape(-1) / 2;
    if (width == 0) return;
    const auto rows = static_cast<std::int64_t>(joined.size()) / (2 * width);
    const bool words = joined.dtype() == mx::bfloat16;
    const auto* w = words ? reinterpret_cast<const std::uint16_t*>(joined.data<mx::bfloat16_t>()) : nullptr;
    const float* f = words ? nullptr : joined.data<float>();
    auto* y = reinterpret_cast<std::uint16_t*>(out[0].data<mx::bfloat16_t>());
    // About 256 values a chunk (a microsecond of the C library's exp): a
    // decode step's six expert rows go over the pool.
    mx::parallel_for(rows, std::max<std::int64_t>(1, 256 / width), [&](std::int64_t first, std::int64_t end) {
        for (std::int64_t r = first; r < end; ++r) {
            for (std::int64_t i = 0; i < width; ++i) {
                const std::int64_t at = r * 2 * width + i;
                const float gate = words ? mx::bf16_bits_to_float(w[at]) : f[at];
                const float up = words ? mx::bf16_bits_to_float(w[at + width]) : f[at + width];
                const float g = std::min(gate, limit), u = std::min(std::max(up, -limit), limit);
                const float sigmoid = 1.0f / (1.0f + std::exp(-g));
                const float silu = g * sigmoid;
                y[r * width + i] = mx::float_to_bf16_bits(silu * u);
            }
        }
    });
}

base::Result<mx::CustomKernel> swigluKernel(float limit) {
    const std::string name = "dsv4_swiglu_" + std::to_string(std::bit_cast<std::uint32_t>(limit));
    if (!mx::has_kernel(name))
        mx::register_kernel(name, [limit](const std::vector<mx::array>& in, std::vector<mx::array>& out,
                                          const mx::KernelConfig&) { swigluRows(limit, in, out); });
    return mx::CustomKernel::create(name, {"gate_up"}, {"h"});
}

// clippedSwigluG of gate and up side by side [..., 2N], as one node.
mx::array swiglu(const mx::array& gate_up, float limit) {
    auto kernel = swigluKernel(limit);
    if (!kernel) throw std::runtime_error(kernel.error().detail);
    mx::Shape shape = gate_up.shape();
    shape.back() /= 2;
    mx::KernelConfig config;
    config.add_output_arg(shape, mx::bfloat16);
    const mx::array rows = gate_up.dtype() == mx::bfloat16 ? gate_up : mx::astype(gate_up, mx::float32);
    return kernel->apply({rows}, config)[0];
}

// The combination of combineExperts: inputs shared [T, D] float32,
// weights [T, k] float32, rows [T, k, D] bfloat16 or float32; out [T, D]
// float32. A token a task, work enough for a job only in a prefill.
void combineRows(const std::vector<mx::array>& in, std::vector<mx::array>& out) {
    const std::int64_t T = in[0].shape(0), D = in[0].shape(1), k = in[1].shape(1);
    const float* shared = in[0].data<float>();
    const float* weights = in[1].data<float>();
    const bool words = in[2].dtype() == mx::bfloat16;
    const auto* w = words ? reinterpret_cast<const std::uint16_t*>(in[2].data<mx::bfloat16_t>()) : nullptr;
    const float* f = words ? nullptr : in[2].data<float>();
    float* y = out[0].data<float>();
    const std::int64_t grain = std::max<std::int64_t>(1, 65536 / std::max<std::int64_t>(k * D, 1));
    mx::parallel_for(T, grain, [&](std::int64_t first, std::int64_t end) {
        std::vector<float> sum(static_cast<std::size_t>(D));
        for (std::int64_t t = first; t < end; ++t) {
            std::fill(sum.begin(), sum.end(), 0.0f);
            for (std::int64_t j = 0; j < k; ++j) {
                const float weight = weights[t * k + j];
                const std::int64_t row = (t * k + j) * D;
                if (words) {
                    for (std::int64_t c = 0; c < D; ++c) sum[c] += weight * mx::bf16_bits_to_float(w[row + c]);
                } else {
                    for (std::int64_t c = 0; c < D; ++c) sum[c] += weight * f[row + c];
                }
            }
            for (std::int64_t c = 0; c < D; ++c) y[t * D + c] = shared[t * D + c] + sum[c];
        }
    });
}

base::Result<mx::CustomKernel> combineKernel() {
    const std::string name = "dsv4_combine_experts";
    if (!mx::has_kernel(name))
        mx::register_kernel(name, [](const std::vector<mx::array>& in, std::vector<mx::array>& out,
                                     const mx::KernelConfig&) { combineRows(in, out); });
    return mx::CustomKernel::create(name, {"shared", "weights", "rows"}, {"y"});
}

// combineExperts inside a capture (throws on a bad shape).
mx::array combinedRows(const mx::array& shared, const mx::array& weights, const mx::array& rows) {
    auto kernel = combineKernel();
    if (!kernel) throw std::runtime_error(kernel.error().detail);
    if (rows.ndim() != 3 || shared.shape() != mx::Shape{rows.shape(0), rows.shape(2)} ||
        weights.size() != static_cast<std::size_t>(rows.shape(0)) * rows.shape(1))
        throw std::invalid_argument("expert combination: shared [T, D], weights of T × k and rows [T, k, D]");
    const mx::array values = rows.dtype() == mx::bfloat16 ? rows : mx::astype(rows, mx::float32);
    mx::KernelConfig config;
    config.add_output_arg(shared.shape(), mx::float32);
    return kernel->apply({mx::astype(shared, mx::float32),
                          mx::reshape(mx::astype(weights, mx::float32), {rows.shape(0), rows.shape(1)}), values},
                         config)[0];
}

// The uint32 values 0, step, 2 step, ... (count of them) as an evaluated
// [count] array: row indices of a gathered product that take no graph nodes.
mx::array rowIndices(int count, std::uint32_t step) {
    std::vector<std::uint32_t> values(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(i) * step;
    return mx::array(values.data(), {count});
}

// The expert slots [k, 1, D] bfloat16 of one bfloat16 row x [1, D], and
// with `shared` one slot more, the shared expert's, which the index one past
// the last routed expert picks in the same products. The flat indices of the
// slots go to all three products: every slot takes the token's row for gate
// and up, and its own row of h for down.
mx::array tokenSlots(const Dsv4Layer& layer, const mx::array& x, const mx::array& indices, float limit, bool shared) {
    const int D = x.shape(1), k = indices.shape(1);
    mx::array experts = mx::reshape(mx::astype(indices, mx::uint32), {k});
    if (shared) {
        const auto index = static_cast<std::uint32_t>(layer.experts_w1.weight.shape(0));
        experts = mx::concatenate({experts, mx::array(&index, {1})}, 0);
    }
    const int slots = experts.shape(0);
    const mx::array h =
        swiglu(gateUpProducts(layer, mx::reshape(x, {1, 1, D}), rowIndices(slots, 0), experts, false, shared), limit);
    return gatherProduct(layer.experts_w2, h, rowIndices(slots, 1), experts, false, shared ? &layer.shared_w2 : nullptr);
}

// Per-expert outputs [T, k, D] bfloat16 of the bfloat16 rows x [T, D]:
// sorted by expert for two tokens or more.
mx::array routedExperts(const Dsv4Layer& layer, const mx::array& x, const mx::array& indices, float limit) {
    const int T = x.shape(0), D = x.shape(1), k = indices.shape(1);
    if (T == 1) return mx::reshape(tokenSlots(layer, x, indices, limit, false), {T, k, D});
    const mx::array flat = mx::reshape(indices, {T * k});
    const mx::array order = mx::argsort(flat);
    const mx::array inverse = mx::argsort(order);
    const mx::array sorted_ids = mx::take(flat, order);
    const mx::array source = mx::floor_divide(order, mx::array(static_cast<std::uint32_t>(k), mx::uint32));
    const mx::array xs = mx::reshape(mx::take(x, source, 0), {T * k, 1, D});
    const mx::array h = swiglu(gateUpProducts(layer, xs, std::nullopt, sorted_ids, true), limit);
    const mx::array down = mx::reshape(gatherProduct(layer.experts_w2, h, std::nullopt, sorted_ids, true), {T * k, D});
    return mx::reshape(mx::take(down, inverse, 0), {T, k, D});
}

// Whether the shared expert's records are matrices of the routed stacks
// (their rows, words a row and layout): one token then takes it in the
// routed experts' products (routedAndShared).
bool sharedFitsStacks(const Dsv4Layer& layer) {
    const auto fits = [](const Dsv4QuantLinear& shared, const Dsv4QuantLinear& stack) {
        return shared.weight.valid() && stack.weight.valid() && shared.weight.ndim() == 2 &&
               stack.weight.ndim() == 3 && sameQuantLayout(shared, stack) &&
               shared.weight.shape(0) == stack.weight.shape(1) && shared.weight.shape(1) == stack.weight.shape(2);
    };
    return fits(layer.shared_w1, layer.experts_w1) && fits(layer.shared_w3, layer.experts_w3) &&
           fits(layer.shared_w2, layer.experts_w2);
}

// The experts' outputs for T tokens: the routed ones' [T, k, D] bfloat16
// and the shared expert's [T, D] float32.
struct ExpertOutputs {
    mx::array routed, shared;
};

// ExpertOutputs of the bfloat16 row x [1, D] with the shared expert in the
// routed experts' products: a product, a SwiGLU and a product for all of
// them, each row with the bits of its own expert's products.
ExpertOutputs routedAndShared(const Dsv4Layer& layer, const mx::array& x, const mx::array& indices, float limit) {
    const int D = x.shape(1), k = indices.shape(1);
    const mx::array rows = tokenSlots(layer, x, indices, limit, true);
    return {mx::reshape(mx::slice(rows, {0, 0, 0}, {k, 1, D}), {1, k, D}),
            mx::astype(mx::reshape(mx::slice(rows, {k, 0, 0}, {k + 1, 1, D}), {1, D}), mx::float32)};
}

// The shared expert's gate and up products of x side by side: one product
// over both records' rows where the host holds them stacked.
base::Result<mx::array> sharedGateUp(const Dsv4Layer& layer, const Dsv4LayerHost& host, const mx::array& x) {
    if (host.shared_gate_up.weight.valid()) return gpuQmmB(host.shared_gate_up, x);
    mx::array gate, up;
    DSV4_ASSIGN(gate, gpuQmmB(layer.shared_w1, x));
    DSV4_ASSIGN(up, gpuQmmB(layer.shared_w3, x));
    return mx::capture([&] { return mx::concatenate({gate, up}, -1); });
}

base::Result<mx::array> sharedExpert(const Dsv4Layer& layer, const Dsv4LayerHost& host, const mx::array& x,
                                     float limit) {
    mx::array gate_up, h, down;
    DSV4_ASSIGN(gate_up, sharedGateUp(layer, host, x));
    DSV4_ASSIGN(h, mx::capture([&] { return swiglu(gate_up, limit); }));
    DSV4_ASSIGN(down, gpuQmmB(layer.shared_w2, h));
    return down;
}

// The experts' outputs for the bfloat16 rows x [T, D]: one token takes the
// shared expert in the routed experts' products, more take it on its own.
base::Result<ExpertOutputs> expertOutputs(const Dsv4Model& model, std::size_t layer, const mx::array& x,
                                          const mx::array& indices, float limit) {
    const Dsv4Layer& block = model.globals.blocks[layer];
    if (x.shape(0) == 1 && sharedFitsStacks(block))
        return mx::capture([&] { return routedAndShared(block, x, indices, limit); });
    ExpertOutputs out;
    DSV4_ASSIGN(out.shared, sharedExpert(block, model.layer_hosts[layer], x, limit));
    DSV4_ASSIGN(out.routed, mx::capture([&] { return routedExperts(block, x, indices, limit); }));
    return out;
}

// The descending list of the k best biased scores of one token, an equal
// score never displacing an earlier expert.
void insertBest(std::vector<std::pair<float, std::int32_t>>& best, float v, std::int32_t e) {
    for (std::size_t p = 0; p < best.size(); ++p) {
        if (best[p].first < v) {
            for (std::size_t q = best.size() - 1; q > p; --q) best[q] = best[q - 1];
            best[p] = {v, e};
            return;
        }
    }
}

std::string memoryFigures() {
    return fmt::format("{}/{}/{}MB", mx::get_active_memory() >> 20, mx::get_cache_memory() >> 20,
                       mx::get_peak_memory() >> 20);
}

// What the choice of experts reads besides the router scores: k, the
// routed scaling factor, the gate's bias (E values, unless hashed) or a
// hash layer's chosen experts [T, k], and whether s is taken in double.
struct ExpertChoice {
    std::size_t k = 0;
    float scaling = 1;
    bool hashed = false;
    bool in_double = false;
};

// sqrt(softplus(v)) = sqrt(max(v, 0) + log1p(e^-|v|)), in double rounded to
// single or in single throughout.
float routerWeight(float v, bool in_double) {
    if (in_double) {
        const double d = v;
        return static_cast<float>(std::sqrt(std::max(d, 0.0) + std::log1p(std::exp(-std::abs(d)))));
    }
    return std::sqrt(std::max(v, 0.0f) + std::log1p(std::exp(-std::abs(v))));
}

// Per token, from its router scores: s = routerWeight(score), the k best
// biased scores of a descending insertion list (or the hash layer's
// experts), and their s normalised to sum to the scaling factor. Inputs:
// scores [T, E], then the bias [E] or the hashed experts [T, k]; outputs:
// the experts int32 [T, k] and weights [T, k].
void chooseExperts(const ExpertChoice& choice, const std::vector<mx::array>& in, std::vector<mx::array>& out) {
    const std::size_t T = static_cast<std::size_t>(in[0].shape(0)), E = static_cast<std::size_t>(in[0].shape(1));
    const std::size_t k = choice.k;
    const float* raw = in[0].data<float>();
    std::int32_t* chosen = out[0].data<std::int32_t>();
    float* weights = out[1].data<float>();
    std::vector<float> s(E);
    for (std::size_t t = 0; t < T; ++t) {
        for (std::size_t e = 0; e < E; ++e) s[e] = routerWeight(raw[t * E + e], choice.in_double);
        if (choice.hashed) {
            std::copy_n(in[1].data<std::int32_t>() + t * k, k, chosen + t * k);
        } else {
            const float* bias = in[1].data<float>();
            std::vector<std::pair<float, std::int32_t>> best(k, {-std::numeric_limits<float>::infinity(), -1});
            for (std::size_t e = 0; e < E; ++e) insertBest(best, s[e] + bias[e], static_cast<std::int32_t>(e));
            for (std::size_t j = 0; j < k; ++j) chosen[t * k + j] = best[j].second;
        }
        float sum = 0;
        for (std::size_t j = 0; j < k; ++j) sum += weights[t * k + j] = s[static_cast<std::size_t>(chosen[t * k + j])];
        for (std::size_t j = 0; j < k; ++j) weights[t * k + j] = weights[t * k + j] / sum * choice.scaling;
    }
}

base::Result<mx::CustomKernel> chooseExpertsKernel(const ExpertChoice& choice) {
    const std::string name = "dsv4_choose_experts_" + std::to_string(choice.k) + "_" +
                             std::to_string(std::bit_cast<std::uint32_t>(choice.scaling)) +
                             (choice.hashed ? "_hashed" : "") + (choice.in_double ? "_double" : "");
    if (!mx::has_kernel(name))
        mx::register_kernel(name, [choice](const std::vector<mx::array>& in, std::vector<mx::array>& out,
                                           const mx::KernelConfig&) { chooseExperts(choice, in, out); });
    return mx::CustomKernel::create(name, {"scores", choice.hashed ? "experts" : "bias"}, {"indices", "weights"});
}

// The routing of the rows x [T, D] as the router product and one node
// choosing from its scores; `second` is the bias or the hashed experts.
base::Result<Routing> chosenExperts(const Dsv4LayerHost& host, const mx::array& x, const ExpertChoice& choice,
                                    const mx::array& second) {
    auto kernel = chooseExpertsKernel(choice);
    if (!kernel) return std::unexpected(kernel.error());
    return mx::capture([&] {
        const int rows = x.shape(0), cols = static_cast<int>(choice.k);
        mx::KernelConfig config;
        config.add_output_arg({rows, cols}, mx::int32);
        config.add_output_arg({rows, cols, 1, 1}, mx::float32);
        const std::vector<mx::array> out = kernel->apply({routerScores(host, x), second}, config);
        return Routing{out[0], out[1]};
    });
}

// The L2 norm of all elements, on the host.
float norm(const mx::array& a) { return mx::sqrt(mx::sum(mx::square(mx::astype(a, mx::float32)))).item<float>(); }

// The two trace lines of a draft-stage layer (layer index past the main layers).
void traceStageLayer(std::size_t layer, const mx::array& scores, const Routing& routing, const mx::array& down,
                     const mx::array& routed, const mx::array& shared, const std::string& before) {
    base::logging::info("[dspark-trace] moe li={} mem(pre)={} scores={:.4f} w={:.4f}", layer, before, norm(scores),
                        norm(routing.weights));
    const std::string middle = memoryFigures();
    base::logging::info("[dspark-trace] moe li={} mem(mid)={} down={:.4f} routed={:.4f} shared={:.4f} mem(post)={}",
                        layer, middle, norm(down), norm(routed), norm(shared), memoryFigures());
}

}  // namespace

base::Result<Routing> routeGpu(const Dsv4Model& model, std::size_t layer, const mx::array& x,
                               std::span<const std::uint32_t> ids) {
    const Dsv4LayerHost& host = model.layer_hosts[layer];
    const ExpertChoice choice{model.config.num_experts_per_tok, model.config.routed_scaling_factor, hashLayer(host),
                              false};
    mx::array second;
    if (choice.hashed) {
        DSV4_ASSIGN(second, hashIndices(model, host, ids));
    } else {
        DSV4_ASSIGN(second, mx::capture([&] { return mx::astype(model.globals.blocks[layer].gate_bias, mx::float32); }));
    }
    return chosenExperts(host, x, choice, second);
}

base::Result<Routing> routeHost(const Dsv4Model& model, std::size_t layer, const mx::array& x,
                                std::span<const std::uint32_t> ids) {
    const Dsv4LayerHost& host = model.layer_hosts[layer];
    const ExpertChoice choice{model.config.num_experts_per_tok, model.config.routed_scaling_factor, hashLayer(host),
                              true};
    mx::array second;
    if (choice.hashed) {
        DSV4_ASSIGN(second, hashIndices(model, host, ids));
    } else {
        DSV4_ASSIGN(second, mx::capture([&] {
                        return mx::array(host.gate_bias.data(), {static_cast<int>(host.gate_bias.size())});
                    }));
    }
    return chosenExperts(host, x, choice, second);
}

base::Result<mx::array> gatherQmmE(const Dsv4QuantLinear& weight, const mx::array& x, const mx::array& indices) {
    return mx::capture([&] { return gatherProduct(weight, x, std::nullopt, indices, false); });
}

base::Result<mx::array> gatherQmmESorted(const Dsv4QuantLinear& weight, const mx::array& x, const mx::array& indices) {
    return mx::capture([&] { return gatherProduct(weight, x, std::nullopt, indices, true); });
}

base::Result<mx::array> clippedSwigluG(const mx::array& gate, const mx::array& up, float limit) {
    return mx::capture([&] { return swiglu(mx::concatenate({gate, up}, -1), limit); });
}

base::Result<mx::array> combineExperts(const mx::array& shared, const mx::array& weights, const mx::array& rows) {
    return mx::capture([&] { return combinedRows(shared, weights, rows); });
}

base::Result<mx::array> moeGpuImpl(const Dsv4Model& model, std::size_t layer, const mx::array& x,
                                   std::span<const std::uint32_t> ids) {
    if (ids.size() != static_cast<std::size_t>(x.shape(0)))
        return base::fail("InvalidTokens", "one token id per row of the expert input");
    const float limit = model.config.swiglu_limit;
    Routing routing;
    DSV4_ASSIGN(routing, base::switches().dsv4_moe_route_gpu ? routeGpu(model, layer, x, ids)
                                                             : routeHost(model, layer, x, ids));
    // The rows in bfloat16 once, as both experts' products take them.
    mx::array xb;
    DSV4_ASSIGN(xb, mx::capture([&] { return mx::astype(x, mx::bfloat16); }));
    ExpertOutputs experts;
    DSV4_ASSIGN(experts, expertOutputs(model, layer, xb, routing.indices, limit));
    const bool trace = layer >= model.config.num_hidden_layers && base::switches().dspark_trace;
    const std::string before = trace ? memoryFigures() : std::string();
    return mx::capture([&] {
        const int T = x.shape(0), k = routing.indices.shape(1);
        // Each token's weights [1, k] times its experts' outputs [k, D], the
        // shared expert's output added in the same pass.
        mx::array out = combinedRows(experts.shared, routing.weights, experts.routed);
        if (trace)
            traceStageLayer(layer, routerScores(model.layer_hosts[layer], x), routing, experts.routed,
                            mx::matmul(mx::reshape(routing.weights, {T, 1, k}), mx::astype(experts.routed, mx::float32)),
                            experts.shared, before);
        return out;
    });
}

}  // namespace deepseek_v4
