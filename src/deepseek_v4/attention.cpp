#include "deepseek_v4/attention.h"

#include <algorithm>
#include <bit>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <limits>
#include <vector>

#include "deepseek_v4/lane_sums.h"
#include "deepseek_v4/minifloat.h"
#include "deepseek_v4/quantized_linear.h"
#include "deepseek_v4/try.h"
#include "mx/custom_kernel.h"
#include "mx/fast.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"

namespace deepseek_v4 {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

float invSqrt(double x) { return static_cast<float>(1.0 / std::sqrt(x)); }

// 0 where window j is closed for query i, j < ⌊(p0 + 1 + i) / ratio⌋ (in
// float32), −∞ elsewhere: [n, count] on the host, shaped as `shape`.
mx::array closedWindowsBias(std::uint64_t p0, int n, int count, std::uint64_t ratio, mx::Shape shape) {
    std::vector<float> bias(static_cast<std::size_t>(n) * count);
    for (int i = 0; i < n; ++i) {
        const float closed =
            std::floor(static_cast<float>(static_cast<int>(p0 + 1) + i) / static_cast<float>(ratio));
        for (int j = 0; j < count; ++j)
            bias[static_cast<std::size_t>(i) * count + j] = static_cast<float>(j) < closed ? 0.0f : kNegInf;
    }
    return mx::array(bias.data(), std::move(shape));
}

// Window keys of every query (the W positions ending at its own) and their
// bias; positions before 0 are masked.
base::Result<CompressedKeys> windowKeys(const Dsv4Model& model, const GpuRows& raw, std::uint64_t p0, int n) {
    const int kw = static_cast<int>(std::min<std::uint64_t>(model.config.sliding_window, p0 + n));
    std::vector<std::int32_t> rows(static_cast<std::size_t>(n) * kw);
    std::vector<float> bias(rows.size());
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < kw; ++j) {
            const int position = i + j + static_cast<int>(p0 + 1) - kw;
            rows[static_cast<std::size_t>(i) * kw + j] = std::max(position, 0);
            bias[static_cast<std::size_t>(i) * kw + j] = position >= 0 ? 0.0f : kNegInf;
        }
    }
    return mx::capture([&] {
        return CompressedKeys{raw.array, mx::array(bias.data(), {n, 1, kw}), mx::array(rows.data(), {n, kw})};
    });
}

// Every compressed row, masked per query to the windows closed by then.
base::Result<std::optional<CompressedKeys>> allCompressed(const GpuRows& rows, std::uint64_t p0, int n,
                                                          std::uint64_t ratio) {
    if (rows.rows == 0) return std::optional<CompressedKeys>{};
    auto keys = mx::capture([&] {
        const int nc = static_cast<int>(rows.rows);
        mx::array shared = mx::slice(rows.array, {0, 0}, {nc, static_cast<int>(rows.width)});
        mx::array keys = mx::broadcast_to(mx::reshape(shared, {1, nc, static_cast<int>(rows.width)}),
                                          {n, nc, static_cast<int>(rows.width)});
        return CompressedKeys{keys, closedWindowsBias(p0, n, nc, ratio, {n, 1, nc})};
    });
    if (!keys) return std::unexpected(keys.error());
    return std::optional<CompressedKeys>{std::move(*keys)};
}

// The queries from the latent product wq_a x [n, q_lora_rank].
base::Result<QueryRows> queryRowsOf(const Dsv4Model& model, std::size_t layer, const mx::array& latent,
                                    const RotaryRows& rows) {
    const model::ModelConfig& c = model.config;
    const Dsv4Layer& block = model.globals.blocks[layer];
    const Dsv4LayerHost& host = model.layer_hosts[layer];
    const int n = latent.shape(0), h = static_cast<int>(c.num_attention_heads), d = static_cast<int>(c.head_dim);
    QueryRows out;
    DSV4_ASSIGN(out.qa, mx::capture([&] { return mx::fast::rms_norm(latent, host.q_norm_f32, c.rms_norm_eps); }));
    DSV4_ASSIGN(out.q, gpuQmmB(block.wq_b, out.qa));
    DSV4_ASSIGN(out.q, mx::capture([&] {
                    return mx::fast::rms_norm(mx::reshape(out.q, {n, h, d}), model.ones_hd, c.rms_norm_eps);
                }));
    DSV4_ASSIGN(out.q, gpuRopeTailRows(out.q, c.qk_rope_head_dim, rows.cos, rows.sin, false));
    return out;
}

// The KV rows [n, d] from the wkv product's rows: RMS-normalised by the
// weight, the last `rotary` values of each row turned by its row of cos and
// sin [n, rotary / 2] (as gpuRopeTailRows turns them), then the values
// before them through the E4M3 round trip, whose blocks run over those
// values of all rows one after another (as gpuSim takes the slice). Each
// step gives the bits of its own node.
void kvRowsBody(float eps, const std::vector<mx::array>& in, std::vector<mx::array>& out) {
    const std::int64_t n = in[0].shape(0), d = in[0].shape(1), half = in[2].shape(1), kept = d - 2 * half;
    const float* x = in[0].data<float>();
    const float* w = in[1].data<float>();
    const float* cos = in[2].data<float>();
    const float* sin = in[3].data<float>();
    float* y = out[0].data<float>();
    std::vector<float> normed(static_cast<std::size_t>(d)), heads(static_cast<std::size_t>(n * kept));
    for (std::int64_t r = 0; r < n; ++r) {
        mx::cpu::rms_norm_row(x + r * d, mx::float32, w, mx::float32, eps, d, normed.data(), mx::float32);
        float* row = y + r * d;
        std::copy_n(normed.data(), kept, heads.data() + r * kept);
        const float* c = cos + r * half;
        const float* s = sin + r * half;
        for (std::int64_t i = 0; i < half; ++i) {
            const float even = normed[kept + 2 * i], odd = normed[kept + 2 * i + 1];
            const float ec = even * c[i], os = odd * s[i], es = even * s[i], oc = odd * c[i];
            row[kept + 2 * i] = ec - os;
            row[kept + 2 * i + 1] = es + oc;
        }
    }
    simInPlace(heads, kFp8);
    for (std::int64_t r = 0; r < n; ++r) std::copy_n(heads.data() + r * kept, kept, y + r * d);
}

base::Result<mx::CustomKernel> kvRowsKernel(float eps) {
    const std::string name = "dsv4_kv_rows_" + std::to_string(std::bit_cast<std::uint32_t>(eps));
    if (!mx::has_kernel(name))
        mx::register_kernel(name, [eps](const std::vector<mx::array>& in, std::vector<mx::array>& out,
                                        const mx::KernelConfig&) { kvRowsBody(eps, in, out); });
    return mx::CustomKernel::create(name, {"projected", "norm", "cos", "sin"}, {"kv"});
}

// The KV rows from the product wkv x [n, head_dim], as one node.
base::Result<mx::array> kvRowsOf(const Dsv4Model& model, std::size_t layer, const mx::array& projected,
                                 const RotaryRows& rows) {
    const int rd = static_cast<int>(model.config.qk_rope_head_dim);
    auto kernel = kvRowsKernel(model.config.rms_norm_eps);
    if (!kernel) return std::unexpected(kernel.error());
    return mx::capture([&] {
        const int n = projected.shape(0), half = rd / 2;
        if (projected.shape(1) < rd || rows.cos.shape() != mx::Shape{n, half} || rows.sin.shape() != rows.cos.shape())
            throw std::invalid_argument("KV rows: the rotary rows do not match the rows");
        mx::KernelConfig config;
        config.add_output_arg(projected.shape(), mx::float32);
        return kernel->apply({mx::astype(projected, mx::float32), model.layer_hosts[layer].kv_norm_f32,
                              mx::astype(rows.cos, mx::float32), mx::astype(rows.sin, mx::float32)},
                             config)[0];
    });
}

// One set of keys of the sink attention kernel: query i's key t is row
// index[i * count + t] of `rows`, or with no index row i * count + t.
struct KeySet {
    const float* rows = nullptr;
    const std::int32_t* index = nullptr;
    const float* bias = nullptr;
    std::int64_t count = 0;

    const float* key(std::int64_t i, std::int64_t t, std::int64_t d) const {
        const std::int64_t at = i * count + t;
        return rows + (index != nullptr ? index[at] : at) * d;
    }
};

// The key set of inputs [first, first + 2) (rows, bias), followed by the
// index when the kernel's template argument `indexed` says so; advances
// `first` past them.
KeySet keySetOf(const std::vector<mx::array>& in, std::size_t& first, bool indexed) {
    KeySet k;
    k.rows = in[first].data<float>();
    k.bias = in[first + 1].data<float>();
    k.count = in[first + 1].shape(-1);
    first += 2;
    if (indexed) k.index = in[first++].data<std::int32_t>();
    return k;
}

// Attention of n queries over their keys, which are also the values, as one
// node. Inputs: q [n, H, d], the sink [H], the window keys [n, W, d] and
// their bias [n, 1, W], then optionally the compressed keys [n, C, d] and
// bias [n, 1, C]; a key set whose template argument (window_index,
// compressed_index) is true gives rows [R, d] and its bias followed by the
// index [n, W] or [n, C] of each query's keys among those rows. Per query
// and head: scores scale × q·k + bias (window keys first), a softmax over
// them and the sink, and the sum of the keys weighted by their shares. Each
// (query, head) is summed on one thread.
void sinkAttention(float scale, const std::vector<mx::array>& in, std::vector<mx::array>& out,
                   const mx::KernelConfig& config) {
    const std::int64_t n = in[0].shape(0), h = in[0].shape(1), d = in[0].shape(2);
    // The pointers are taken here: workers do not touch the arrays.
    const float* q = in[0].data<float>();
    const float* sink = in[1].data<float>();
    std::size_t next = 2;
    const KeySet window = keySetOf(in, next, std::get<bool>(config.template_arg("window_index")));
    KeySet comp;
    if (next < in.size()) comp = keySetOf(in, next, std::get<bool>(config.template_arg("compressed_index")));
    const std::int64_t w = window.count, c = comp.count;
    float* o = out[0].data<float>();
    const LaneLoops& lanes = laneLoops();
    mx::parallel_for(n * h, 1, [&](std::int64_t first, std::int64_t end) {
        std::vector<float> p(static_cast<std::size_t>(w + c));
        for (std::int64_t v = first; v < end; ++v) {
            const std::int64_t i = v / h, head = v % h;
            const KeySet* sets[2] = {&window, &comp};
            const float* query = q + v * d;
            float top = sink[head];
            std::int64_t at = 0;
            for (const KeySet* k : sets)
                for (std::int64_t t = 0; t < k->count; ++t, ++at) {
                    p[at] = scale * lanes.dot(query, k->key(i, t, d), d) + k->bias[i * k->count + t];
                    top = std::max(top, p[at]);
                }
            float total = std::exp(sink[head] - top);
            for (std::int64_t t = 0; t < w + c; ++t) total += p[t] = std::exp(p[t] - top);
            float* row = o + v * d;
            std::fill_n(row, d, 0.0f);
            at = 0;
            for (const KeySet* k : sets)
                for (std::int64_t t = 0; t < k->count; ++t, ++at)
                    lanes.add_weighted(row, p[at] / total, k->key(i, t, d), d);
        }
    });
}

base::Result<mx::CustomKernel> sinkAttentionKernel(float scale, bool window_index,
                                                   const std::optional<CompressedKeys>& compressed) {
    const std::string name = "dsv4_sink_attention_" + std::to_string(std::bit_cast<std::uint32_t>(scale));
    if (!mx::has_kernel(name))
        mx::register_kernel(name, [scale](const std::vector<mx::array>& in, std::vector<mx::array>& out,
                                          const mx::KernelConfig& config) { sinkAttention(scale, in, out, config); });
    std::vector<std::string> inputs = {"q", "sink", "window_keys", "window_bias"};
    if (window_index) inputs.emplace_back("window_index");
    if (compressed) inputs.insert(inputs.end(), {"compressed_keys", "compressed_bias"});
    if (compressed && compressed->index.valid()) inputs.emplace_back("compressed_index");
    return mx::CustomKernel::create(name, std::move(inputs), {"o"});
}

// The indexer's scores as one node. Inputs: the index queries q [n, I, d],
// the indexer rows [R, d], the head weights w [n, I] and the bias [n, S]
// (S ≤ R rows scored). score[i, j] = the sum over heads h in order of
// max(q[i, h] · row j, 0) × w[i, h], in float32 from 0, plus bias[i, j]. A
// (query, row) a task; a decode step's few rows run on the calling thread.
void indexScoreRows(const std::vector<mx::array>& in, std::vector<mx::array>& out) {
    const std::int64_t n = in[0].shape(0), heads = in[0].shape(1), d = in[0].shape(2), rows = in[3].shape(1);
    const float* q = in[0].data<float>();
    const float* keys = in[1].data<float>();
    const float* w = in[2].data<float>();
    const float* bias = in[3].data<float>();
    float* score = out[0].data<float>();
    const LaneLoops& lanes = laneLoops();
    const std::int64_t grain = std::max<std::int64_t>(1, 65536 / std::max<std::int64_t>(heads * d, 1));
    mx::parallel_for(n * rows, grain, [&](std::int64_t first, std::int64_t end) {
        for (std::int64_t v = first; v < end; ++v) {
            const std::int64_t i = v / rows, j = v % rows;
            float sum = 0.0f;
            for (std::int64_t h = 0; h < heads; ++h)
                sum += std::max(lanes.dot(q + (i * heads + h) * d, keys + j * d, d), 0.0f) * w[i * heads + h];
            score[v] = sum + bias[v];
        }
    });
}

base::Result<mx::CustomKernel> indexScoreKernel() {
    const std::string name = "dsv4_index_scores";
    if (!mx::has_kernel(name))
        mx::register_kernel(name, [](const std::vector<mx::array>& in, std::vector<mx::array>& out,
                                     const mx::KernelConfig&) { indexScoreRows(in, out); });
    return mx::CustomKernel::create(name, {"q", "rows", "weights", "bias"}, {"score"});
}

// indexScores inside a capture (throws on a bad shape).
mx::array indexScored(const mx::array& q, const mx::array& rows, const mx::array& weights, const mx::array& bias) {
    auto kernel = indexScoreKernel();
    if (!kernel) throw std::runtime_error(kernel.error().detail);
    const int n = q.ndim() == 3 ? q.shape(0) : -1;
    if (n < 0 || rows.ndim() != 2 || rows.shape(1) != q.shape(2) || weights.shape() != mx::Shape{n, q.shape(1)} ||
        bias.ndim() != 2 || bias.shape(0) != n || bias.shape(1) > rows.shape(0))
        throw std::invalid_argument("indexer scores: q [n, I, d], rows [R, d], weights [n, I] and bias [n, S ≤ R]");
    mx::KernelConfig config;
    config.add_output_arg(bias.shape(), mx::float32);
    auto f32 = [](const mx::array& a) { return mx::astype(a, mx::float32); };
    return kernel->apply({f32(q), f32(rows), f32(weights), f32(bias)}, config)[0];
}

}  // namespace

base::Result<mx::array> indexScores(const mx::array& q, const mx::array& rows, const mx::array& weights,
                                    const mx::array& bias) {
    return mx::capture([&] { return indexScored(q, rows, weights, bias); });
}

base::Result<QueryRows> queryRows(const Dsv4Model& model, std::size_t layer, const mx::array& x,
                                  const RotaryRows& rows) {
    mx::array latent;
    DSV4_ASSIGN(latent, gpuQmmB(model.globals.blocks[layer].wq_a, x));
    return queryRowsOf(model, layer, latent, rows);
}

base::Result<mx::array> kvRows(const Dsv4Model& model, std::size_t layer, const mx::array& x,
                               const RotaryRows& rows) {
    mx::array projected;
    DSV4_ASSIGN(projected, gpuQmmB(model.globals.blocks[layer].wkv, x));
    return kvRowsOf(model, layer, projected, rows);
}

base::Result<QueryKvRows> queryAndKvRows(const Dsv4Model& model, std::size_t layer, const mx::array& x,
                                         const RotaryRows& rows) {
    const Dsv4QuantLinear& stacked = model.layer_hosts[layer].query_kv_in;
    QueryKvRows out;
    if (!stacked.weight.valid()) {
        DSV4_ASSIGN(out.query, queryRows(model, layer, x, rows));
        DSV4_ASSIGN(out.kv, kvRows(model, layer, x, rows));
        return out;
    }
    mx::array both;
    std::vector<mx::array> parts;
    DSV4_ASSIGN(both, gpuQmmB(stacked, x));
    const int rank = model.globals.blocks[layer].wq_a.weight.shape(0);
    DSV4_ASSIGN(parts, mx::capture([&] { return mx::split(both, mx::Shape{rank}, -1); }));
    DSV4_ASSIGN(out.query, queryRowsOf(model, layer, parts[0], rows));
    DSV4_ASSIGN(out.kv, kvRowsOf(model, layer, parts[1], rows));
    return out;
}

base::Result<mx::array> outputProjection(const Dsv4Model& model, std::size_t layer, const mx::array& o) {
    const int n = o.shape(0);
    const int g = static_cast<int>(model.config.o_groups);
    mx::array grouped;
    DSV4_ASSIGN(grouped, mx::capture([&] {
                    mx::array per = mx::transpose(mx::reshape(o, {n, g, -1}), {1, 0, 2});
                    mx::array y = mx::matmul(mx::astype(per, mx::bfloat16), model.wo_a_dense[layer]);
                    return mx::reshape(mx::transpose(y, {1, 0, 2}), {n, -1});
                }));
    return gpuQmmB(model.globals.blocks[layer].wo_b, grouped);
}

base::Result<mx::array> sinkSoftmax(const mx::array& scores, const mx::array& sink) {
    return mx::capture([&] {
        const int n = scores.shape(0), h = scores.shape(1), t = scores.shape(2);
        mx::array column = mx::broadcast_to(mx::reshape(mx::astype(sink, mx::float32), {1, h, 1}), {n, h, 1});
        mx::array p = mx::softmax(mx::concatenate({scores, column}, 2), -1, true);
        return mx::slice(p, {0, 0, 0}, {n, h, t});
    });
}

base::Result<std::optional<CompressedKeys>> indexerKeys(const Dsv4Model& model, const LayerDecodeState& ls,
                                                        std::size_t layer, const mx::array& x, const mx::array& qa,
                                                        std::uint64_t p0, const RotaryRows& rows) {
    const model::ModelConfig& c = model.config;
    const std::uint64_t ns = std::min(ls.compressed.rows, ls.indexer.rows);
    const std::uint64_t k = std::min<std::uint64_t>(c.index_topk, ns);
    if (k == 0) return std::optional<CompressedKeys>{};
    const int n = x.shape(0), ni = static_cast<int>(c.index_n_heads), di = static_cast<int>(c.index_head_dim);
    mx::array qi;
    DSV4_ASSIGN(qi, gpuQmmB(model.globals.blocks[layer].indexer.wq_b, qa));
    DSV4_ASSIGN(qi, gpuRopeTailRows(mx::reshape(qi, {n, ni, di}), c.qk_rope_head_dim, rows.cos, rows.sin, false));
    DSV4_ASSIGN(qi, gpuSim(mx::matmul(qi, model.hadamard), kFp4));
    auto keys = mx::capture([&] {
        const int nsi = static_cast<int>(ns), ki = static_cast<int>(k);
        const float scale =
            static_cast<float>(1.0 / (std::sqrt(static_cast<double>(di)) * std::sqrt(static_cast<double>(ni))));
        mx::array w = mx::multiply(mx::matmul(mx::astype(x, mx::float32), model.layer_hosts[layer].index_proj_t),
                                   mx::array(scale));  // [n, nI]
        // The first nsi indexer rows are scored where they are.
        mx::array masked = indexScored(qi, ls.indexer.array, w, closedWindowsBias(p0, n, nsi, 4, {n, nsi}));
        mx::array picks;
        if (c.index_topk < ns) {
            picks = mx::slice(mx::argpartition(masked, nsi - ki, 1), {0, nsi - ki}, {n, nsi});
        } else {
            picks = mx::broadcast_to(mx::reshape(mx::arange(0, nsi), {1, nsi}), {n, nsi});
        }
        // The picks index the first nsi rows: the attention reads them there.
        mx::array comp = mx::slice(ls.compressed.array, {0, 0}, {nsi, static_cast<int>(ls.compressed.width)});
        mx::array chosen = mx::take_along_axis(masked, picks, 1);
        mx::array bias = mx::reshape(mx::where(mx::greater(chosen, mx::array(-1e30f)), mx::array(0.0f), mx::array(kNegInf)),
                                     {n, 1, picks.shape(1)});
        return CompressedKeys{comp, bias, picks};
    });
    if (!keys) return std::unexpected(keys.error());
    return std::optional<CompressedKeys>{std::move(*keys)};
}

base::Result<mx::array> sinkAttention(const mx::array& q, const CompressedKeys& window,
                                      const std::optional<CompressedKeys>& compressed, const mx::array& sink,
                                      float scale) {
    auto kernel = sinkAttentionKernel(scale, window.index.valid(), compressed);
    if (!kernel) return std::unexpected(kernel.error());
    return mx::capture([&] {
        const int n = q.shape(0), h = q.shape(1), d = q.shape(2);
        auto f32 = [](const mx::array& a) { return mx::astype(a, mx::float32); };
        std::vector<mx::array> in = {f32(q), mx::reshape(f32(sink), {h})};
        auto add = [&](const CompressedKeys& k) {
            const int count = k.bias.ndim() == 3 ? k.bias.shape(2) : -1;
            const bool keys_ok = k.index.valid()
                                     ? k.keys.ndim() == 2 && k.keys.shape(1) == d && k.index.shape() == mx::Shape{n, count}
                                     : k.keys.shape() == mx::Shape{n, count, d};
            if (!keys_ok || k.bias.shape() != mx::Shape{n, 1, count})
                throw std::invalid_argument(
                    "sink attention: keys [n, k, D] (or rows [R, D] and an index [n, k]) and bias [n, 1, k] for each "
                    "query");
            in.insert(in.end(), {f32(k.keys), f32(k.bias)});
            if (k.index.valid()) in.push_back(mx::astype(k.index, mx::int32));
        };
        add(window);
        if (compressed) add(*compressed);
        mx::KernelConfig config;
        config.add_output_arg({n, h, d}, mx::float32);
        config.add_template_arg("window_index", window.index.valid());
        config.add_template_arg("compressed_index", compressed && compressed->index.valid());
        return kernel->apply(in, config)[0];
    });
}

base::Result<mx::array> attentionBatch(Dsv4Model& model, DecodeState& state, std::size_t layer,
                                       const mx::array& x, std::uint64_t p0, const RotaryRows& rows,
                                       const FreqTable& table, std::vector<DeferredCompRow>& deferred) {
    const model::ModelConfig& c = model.config;
    const Dsv4Layer& block = model.globals.blocks[layer];
    const Dsv4LayerHost& host = model.layer_hosts[layer];
    LayerDecodeState& ls = state.layers[layer];
    const int n = x.shape(0), h = static_cast<int>(c.num_attention_heads), d = static_cast<int>(c.head_dim);
    const std::uint64_t rd = c.qk_rope_head_dim;

    // The rows in bfloat16 once, as the query and KV products take them.
    QueryKvRows projected;
    mx::array xb;
    DSV4_ASSIGN(xb, mx::capture([&] { return mx::astype(x, mx::bfloat16); }));
    DSV4_ASSIGN(projected, queryAndKvRows(model, layer, xb, rows));
    const mx::array& qa = projected.query.qa;
    const mx::array& q = projected.query.q;
    const mx::array& kv = projected.kv;
    DSV4_TRY(ls.raw.appendGpu(kv, static_cast<std::uint64_t>(n)));
    const std::uint64_t ratio = block.compress_ratio;
    if (ratio != 0) DSV4_TRY(compressStep(model, state, layer, x, p0, static_cast<std::uint64_t>(n), table, deferred));

    CompressedKeys window;
    DSV4_ASSIGN(window, windowKeys(model, ls.raw, p0, n));
    std::optional<CompressedKeys> comp;
    if (ratio == 4) {
        DSV4_ASSIGN(comp, indexerKeys(model, ls, layer, x, qa, p0, rows));
    } else if (ratio != 0) {
        DSV4_ASSIGN(comp, allCompressed(ls.compressed, p0, n, ratio));
    }
    const float scale = invSqrt(static_cast<double>(d));
    mx::array o;
    DSV4_ASSIGN(o, sinkAttention(q, window, comp, host.sink_col, scale));
    DSV4_ASSIGN(o, gpuRopeTailRows(o, rd, rows.cos, rows.sin, true));
    return outputProjection(model, layer, o);
}

}  // namespace deepseek_v4
