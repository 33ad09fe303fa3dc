// keel's one-token CPU decode on 16 threads over the bench files of
// `vantor-fixture keel-dsv4-bench` (Q4_K experts) and `keel-dsv4-bench-iq2`
// (IQ2_XXS gate and up over Q2_K down), after prompts of 128 and 4,096
// tokens, each figure beside two anchors measured in the same run, the
// rounds alternating between the three:
// - llama.cpp at its best on the same file and tokens: its thread pool, 16
//   threads, flash attention off and on, the faster form counting (target:
//   keel at least 1.2 times as fast);
// - the time the bytes one token reads take at the read bandwidth: every
//   non-expert weight, the six selected experts' slices of each layer, the
//   head, one embedding row and the cache rows attended (target: keel at
//   75 % of it or more).
// The host's memory and core rates drift over seconds, so each round's
// figures are set against each other: the ratios are the medians [min-max]
// of the rounds' ratios (the times shown are the best of all rounds); the
// load average and busy cores are printed before each round.
// llama.cpp reads both prompts; keel decodes the first and is brought to the
// second by repeating the compressed rows it holds until their counts are
// those 4,096 tokens leave (the window is full already): a step's work
// depends on those counts, not on the rows' values.
// With --keel-only the llama.cpp sessions are left out (a quicker run to
// compare two builds of keel).
// Usage: bench_keel_decode [--keel-only] <bench file>...
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "bandwidth.h"
#include "dsv4_bench_files.h"
#include "fixtures/keel_models.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_decode.h"
#include "keel/cpu/keel_pool.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_variant.h"
#include "llama_shim/llama_shim.h"
#include "../load_average.h"
#include "../median.h"

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 5;
constexpr int kStepsPerRound = 8;
constexpr std::uint32_t kPrompts[] = {128, 4096};
constexpr std::uint32_t kContext = 4096 + kRounds * kStepsPerRound + 64;
constexpr std::chrono::milliseconds kSettle{20};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// keel on the CPU backend with one session's cache and scratch.
class KeelSide {
public:
    explicit KeelSide(const char* path) {
        keel_engine_options o{};
        o.model_path = path;
        o.backend = KEEL_BACKEND_CPU;
        o.n_threads = kThreads;
        if (keel_engine_open(&engine_, &o) != 0) return;
        kv_cache_init(&cache_, kContext, 0);
        cpu_decode_scratch_init(&scratch_, kContext);
        logits_.resize(keel_active_variant.n_vocab);
    }
    ~KeelSide() {
        if (engine_ == nullptr) return;
        cpu_decode_scratch_free(&scratch_);
        kv_cache_free(&cache_);
        keel_engine_close(engine_);
    }
    KeelSide(const KeelSide&) = delete;
    KeelSide& operator=(const KeelSide&) = delete;

    bool open() const { return engine_ != nullptr; }
    std::int32_t pos() const { return pos_; }
    void step(std::int32_t token, bool logits) {
        forward_token_raw_swa_cpu_decode_scratch(logits ? logits_.data() : nullptr, engine_, &engine_->weights,
                                                 &cache_, token, pos_++, nullptr, &scratch_, 0.0f, 0.0f);
    }
    // The compressed and indexer row counts a prompt of `pos` tokens leaves,
    // from copies of the rows already there; the next step decodes at pos.
    void repeatRowsTo(std::int32_t pos) {
        const keel_model_variant& v = keel_active_variant;
        const std::size_t D = v.head_dim, ID = v.indexer_head_dim;
        for (std::uint32_t l = 0; l < v.n_layer; ++l) {
            kv_cache_layer& c = cache_.layers[l];
            if (c.ratio == 0 || c.comp_count == 0) continue;
            const std::uint32_t have = c.comp_count, want = static_cast<std::uint32_t>(pos) / c.ratio;
            for (std::uint32_t r = have; r < want; ++r) {
                std::memcpy(c.comp_rows + r * D, c.comp_rows + (r % have) * D, D * sizeof(float));
                if (c.ratio == 4) std::memcpy(c.index_rows + r * ID, c.index_rows + (r % have) * ID, ID * sizeof(float));
            }
            c.comp_count = std::max(have, want);
            if (c.ratio == 4) c.index_count = c.comp_count;
        }
        pos_ = pos;
    }
    // What one decode step reads from memory now.
    double bytesPerToken() const { return weightBytes() + cacheBytes(); }

private:
    double weightBytes() const {
        const keel_model& m = engine_->model;
        const keel_model_variant& v = keel_active_variant;
        double bytes = 0.0;
        for (std::uint64_t i = 0; i < m.n_tensors; ++i) {
            const keel_tensor& t = m.tensors[i];
            const std::string_view name(t.name, t.name_len);
            if (name == "token_embd.weight" || name.ends_with("ffn_gate_tid2eid.weight"))
                bytes += static_cast<double>(t.n_bytes) / static_cast<double>(t.dims[1]);  // one row
            else if (name.ends_with("_exps.weight"))
                bytes += static_cast<double>(t.n_bytes) / v.n_expert * v.n_expert_used;
            else
                bytes += static_cast<double>(t.n_bytes);
        }
        return bytes;
    }
    double cacheBytes() const {
        const keel_model_variant& v = keel_active_variant;
        const double row = 4.0 * v.head_dim, index_row = 4.0 * v.indexer_head_dim;
        double bytes = 0.0;
        for (std::uint32_t l = 0; l < v.n_layer; ++l) {
            const kv_cache_layer& c = cache_.layers[l];
            bytes += c.raw_count * row;
            if (c.ratio == 4)
                bytes += std::min(c.comp_count, v.indexer_top_k) * row + c.index_count * index_row;
            else if (c.ratio != 0)
                bytes += c.comp_count * row;
        }
        return bytes;
    }

    keel_engine* engine_ = nullptr;
    kv_cache cache_{};
    cpu_decode_scratch scratch_{};
    std::vector<float> logits_;
    std::int32_t pos_ = 0;
};

// llama.cpp on the same file with its thread pool and 16 threads.
class LlamaSide {
public:
    LlamaSide(vantor_llama_engine* engine, bool flash_attention) {
        vantor_llama_context_options o = vantor_llama_default_context_options();
        o.n_threads = kThreads;
        o.threadpool = true;
        o.flash_attn = flash_attention ? 1 : 0;
        vantor_llama_set_context_options(&o);
        char err[512] = {};
        session_ = vantor_llama_session_create_kv_quant(engine, kContext, 0, 0, err, sizeof err);
        if (session_ == nullptr) std::fprintf(stderr, "llama.cpp session: %s\n", err);
    }
    ~LlamaSide() {
        if (session_ != nullptr) vantor_llama_session_free(session_);
    }
    LlamaSide(const LlamaSide&) = delete;
    LlamaSide& operator=(const LlamaSide&) = delete;

    bool open() const { return session_ != nullptr; }
    bool sync(const std::vector<std::int32_t>& tokens, std::size_t n) {
        char err[512] = {};
        return vantor_llama_session_sync(session_, tokens.data(), static_cast<std::int32_t>(n), err, sizeof err) == 0;
    }
    bool step(std::int32_t token) {
        char err[512] = {};
        return vantor_llama_session_eval(session_, token, err, sizeof err) == 0;
    }

private:
    vantor_llama_session* session_ = nullptr;
};

// Each round's best seconds per step of each side and best read bandwidth.
struct Round {
    double keel = 1e30, llama_off = 1e30, llama_on = 1e30, bandwidth = 0.0;
};

template <class Step>
double bestStep(Step step) {
    double best = 1e30;
    for (int s = 0; s < kStepsPerRound; ++s) {
        const auto start = std::chrono::steady_clock::now();
        step();
        best = std::min(best, secondsSince(start));
    }
    std::this_thread::sleep_for(kSettle);
    return best;
}

// off and on are null in a keel-only run.
bool measure(KeelSide& keel, LlamaSide* off, LlamaSide* on, const std::vector<std::int32_t>& tokens,
             bench::BandwidthProbe& probe, std::vector<Round>& rounds) {
    bool ok = true;
    for (int r = 0; r < kRounds; ++r) {
        std::printf("    round %d: load average %.1f, busy cores %.1f\n", r + 1, benchsupport::loadAverage(),
                    benchsupport::busyCores());
        Round& f = rounds.emplace_back();
        const std::size_t first = static_cast<std::size_t>(keel.pos());
        std::size_t at = first;
        f.keel = std::min(f.keel, bestStep([&] { keel.step(tokens[at++], true); }));
        // The probe next to keel's steps, before llama.cpp's pool runs (its
        // threads may still poll when the steps are done).
        for (int p = 0; p < kStepsPerRound; ++p) f.bandwidth = std::max(f.bandwidth, probe.pass(keel.bytesPerToken()));
        std::this_thread::sleep_for(kSettle);
        if (off != nullptr) {
            at = first;
            f.llama_off = std::min(f.llama_off, bestStep([&] { ok = off->step(tokens[at++]) && ok; }));
            at = first;
            f.llama_on = std::min(f.llama_on, bestStep([&] { ok = on->step(tokens[at++]) && ok; }));
        }
    }
    return ok;
}

void report(std::uint32_t prompt, const std::vector<Round>& rounds, double bytes, bool with_llama) {
    Round best;
    std::vector<double> llama_ratios, floor_shares;
    for (const Round& r : rounds) {
        best.keel = std::min(best.keel, r.keel);
        best.llama_off = std::min(best.llama_off, r.llama_off);
        best.llama_on = std::min(best.llama_on, r.llama_on);
        best.bandwidth = std::max(best.bandwidth, r.bandwidth);
        llama_ratios.push_back(std::min(r.llama_off, r.llama_on) / r.keel);
        floor_shares.push_back(bytes / r.bandwidth / r.keel);
    }
    std::printf("  after %4u tokens: keel %7.2f ms/token", prompt, best.keel * 1e3);
    if (with_llama) {
        const auto [slow, fast] = std::minmax_element(llama_ratios.begin(), llama_ratios.end());
        std::printf("; llama.cpp %7.2f ms (flash attention off %.2f, on %.2f), ratio %.2f [%.2f-%.2f] (target >= 1.2)",
                    std::min(best.llama_off, best.llama_on) * 1e3, best.llama_off * 1e3, best.llama_on * 1e3,
                    benchsupport::median(llama_ratios), *slow, *fast);
    }
    const auto [low, high] = std::minmax_element(floor_shares.begin(), floor_shares.end());
    std::printf("\n                    %.3f GB per token at %.1f GB/s = %.2f ms, keel at %.0f %% [%.0f-%.0f] (target >= 75 %%)\n",
                bytes / 1e9, best.bandwidth / 1e9, bytes / best.bandwidth * 1e3, 100.0 * benchsupport::median(floor_shares),
                100.0 * *low, 100.0 * *high);
}

// Both prompts on an open keel side; off and on null for a keel-only run.
bool benchPrompts(KeelSide& keel, LlamaSide* off, LlamaSide* on, bench::BandwidthProbe& probe) {
    const std::vector<std::int32_t> tokens = keel_bench::promptOf(kContext);
    for (std::uint32_t prompt : kPrompts) {
        if (prompt == kPrompts[0])
            while (keel.pos() < static_cast<std::int32_t>(prompt)) keel.step(tokens[keel.pos()], false);
        else
            keel.repeatRowsTo(static_cast<std::int32_t>(prompt));
        if (off != nullptr && !(off->sync(tokens, prompt) && on->sync(tokens, prompt))) return false;
        std::vector<Round> rounds;
        if (!measure(keel, off, on, tokens, probe, rounds)) return false;
        report(prompt, rounds, keel.bytesPerToken(), off != nullptr);
    }
    return true;
}

bool benchFile(const char* path, bench::BandwidthProbe& probe, bool keel_only) {
    std::printf("%s\n", path);
    KeelSide keel(path);
    if (!keel.open()) {
        std::fprintf(stderr, "keel could not open %s\n", path);
        return false;
    }
    if (keel_only) return benchPrompts(keel, nullptr, nullptr, probe);
    char err[512] = {};
    vantor_llama_engine* engine = vantor_llama_open(path, 0, err, sizeof err);
    if (engine == nullptr) {
        std::fprintf(stderr, "llama.cpp could not open %s: %s\n", path, err);
        return false;
    }
    bool ok = true;
    {
        LlamaSide off(engine, false), on(engine, true);
        ok = off.open() && on.open() && benchPrompts(keel, &off, &on, probe);
    }
    vantor_llama_close(engine);
    if (!ok) std::fprintf(stderr, "llama.cpp failed on %s\n", path);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const bool keel_only = argc > 1 && std::string_view(argv[1]) == "--keel-only";
    const int first_file = keel_only ? 2 : 1;
    if (argc <= first_file) {
        std::fprintf(stderr, "usage: %s [--keel-only] <file of vantor-fixture keel-dsv4-bench>...\n", argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    keel_threads_set_option(kThreads);
    bench::BandwidthProbe probe;
    std::printf("keel one-token CPU decode, %d threads, against %sthe read bandwidth\n", kThreads,
                keel_only ? "" : "llama.cpp and ");
    bool ok = true;
    for (int i = first_file; i < argc; ++i) ok = benchFile(argv[i], probe, keel_only) && ok;
    return ok ? 0 : 1;
}
