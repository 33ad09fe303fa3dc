#pragma once
// Loading a model shape from a configuration and a weight map for the
// transformer benchmarks, and running forward steps of one sequence; any
// failure ends the benchmark with a message. And the median-and-range record
// of figures over rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "generate/transformer_forward.h"
#include "models/model.h"
#include "models/weight_map.h"
#include "mx/ops.h"
#include "transformer/transformer.h"

namespace bench {

using clock_type = std::chrono::steady_clock;

inline double secondsSince(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Figures of the rounds: median and range.
struct Series {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    double median() const {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s.empty() ? 0 : s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
    }
    double lo() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
    double hi() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
    std::string text(const char* fmt = "%.1f") const {
        char a[32], b[32], c[32];
        std::snprintf(a, sizeof a, fmt, median());
        std::snprintf(b, sizeof b, fmt, lo());
        std::snprintf(c, sizeof c, fmt, hi());
        return std::string(a) + " [" + b + "-" + c + "]";
    }
};

[[noreturn]] inline void die(const char* what, const base::Error& e) {
    std::fprintf(stderr, "%s: %s %s\n", what, e.name.c_str(), e.detail.c_str());
    std::exit(1);
}

// A loaded, warmed-up model beside the weight map it borrows from.
struct Loaded {
    weight_map::WeightMap map;
    transformer::Transformer model;
};

inline std::unique_ptr<Loaded> load(const std::string& config_json, weight_map::WeightMap map) {
    auto config = model::parseConfigFromJson(config_json);
    if (!config) die("config", config.error());
    auto out = std::make_unique<Loaded>();
    out->map = std::move(map);
    auto built = transformer::Transformer::init(*config, out->map);
    if (!built) die("init", built.error());
    out->model = std::move(*built);
    if (auto w = out->model.warmup(); !w) die("warmup", w.error());
    return out;
}

// The logits of one forward step of a sequence.
inline mx::array forward(generate::TransformerForward& seq, const std::vector<std::int32_t>& ids) {
    auto logits = seq.forward(mx::array(ids, {1, static_cast<int>(ids.size())}));
    if (!logits) die("forward", logits.error());
    return *logits;
}

// Seconds of one prefill of `ids` on a fresh sequence, up to its last row of
// logits, as the generator runs it: every token but the last fills the cache
// (its logits never computed), then the last token's pass gives the logits.
inline double prefillSeconds(transformer::Transformer& model, const std::vector<std::int32_t>& ids) {
    auto cache = *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {});
    generate::TransformerForward seq(model, cache);
    const auto t = clock_type::now();
    forward(seq, std::vector<std::int32_t>(ids.begin(), ids.end() - 1));
    mx::eval(seq.stateArrays());
    mx::eval(forward(seq, {ids.back()}));
    return secondsSince(t);
}

}  // namespace bench
