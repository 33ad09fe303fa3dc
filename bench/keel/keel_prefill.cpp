// keel's layer-major CPU prefill against llama.cpp's prompt processing on
// the same file, taking turns round by round: the file of `vantor-fixture
// keel-dsv4-bench` when its path is given, else one written seeded into a
// temporary folder at the same widths (Flash's: 4,096 wide, 64 heads of 512,
// q rank 1,024, experts of 2,048, indexer 64 x 128 choosing 512, window
// 128; 4 layers of ratios 0, 0, 4 and 128, 16 experts (6 used) in Q4_K, the
// byte-level vocabulary). Prompts of 512 and 2,048 tokens. llama.cpp runs at
// its best: its thread pool on 16 threads, the fastest of batch and
// micro-batch 512 and the prompt's length with flash attention off and on,
// chosen in a first pass over the four. Then 5 rounds, each after the load
// average and the busy cores are printed: keel on 16 threads with its stage
// times (the profile lines summed over layers), its peak anonymous memory
// and the share of the int8 peak loop its attention projections reach, then
// llama.cpp. The ratio is the median [min-max] of the rounds' ratios
// (target: keel at least 1.5 times llama.cpp). With --keel-only N, keel
// alone runs the prompt of N tokens 5 times (for profiling one length).
// Usage: bench_keel_prefill [keel-dsv4-bench file [--keel-only N]]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/switches.h"
#include "dsv4_bench_files.h"
#include "fixtures/keel_models.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "int8_peak.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_prefill.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "llama_shim/llama_shim.h"
#include "../load_average.h"
#include "../median.h"

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 5;

fixtures::KeelDsv4Geometry benchGeometry() {
    fixtures::KeelDsv4Geometry g = fixtures::keelFlashGeometry();
    g.name = "keel prefill bench";
    g.layers = 4;
    g.experts = 16;
    g.vocab = fixtures::keelDsv4VocabSize();
    g.expertTypes.assign(g.layers, {fixtures::GgmlType::Q4_K, fixtures::GgmlType::Q4_K});
    return g;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The process's anonymous resident memory in MiB.
double anonMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("RssAnon:", 0) == 0) return std::stod(line.substr(8)) / 1024.0;
    return 0.0;
}

// The most anonymous memory seen while the object lives, sampled every
// millisecond (the mapped model's pages are file-backed and not counted).
class AnonPeak {
public:
    AnonPeak() : base_(anonMiB()), peak_(base_), sampler_([this] {
        while (!stop_.load()) {
            peak_ = std::max(peak_.load(), anonMiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }) {}
    // MiB above the start.
    double stop() {
        stop_ = true;
        sampler_.join();
        return std::max(peak_.load(), anonMiB()) - base_;
    }

private:
    double base_;
    std::atomic<double> peak_;
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};

// The "name=seconds" fields of the profile lines, summed over layers.
std::map<std::string, double> stageTimes(const std::string& all) {
    std::map<std::string, double> sums;
    const std::regex line("keel: prefill (?:token )?detail layer [0-9]+ ?(attn|ffn|) ([^\n]*)");
    const std::regex field("([a-z_]+)=([0-9.]+)");
    for (auto it = std::sregex_iterator(all.begin(), all.end(), line); it != std::sregex_iterator(); ++it) {
        const std::string kind = (*it)[1].length() != 0 ? (*it)[1].str() : "token", rest = (*it)[2];
        for (auto f = std::sregex_iterator(rest.begin(), rest.end(), field); f != std::sregex_iterator(); ++f)
            sums[kind + "." + (*f)[1].str()] += std::stod((*f)[2]);
    }
    return sums;
}

// int8 multiply-adds of the attention stage's batched Q8_0 projections of
// one position over all layers: query pair, K/V, grouped and dense output.
double projectionMacs(const keel_model_variant& v) {
    const double E = v.n_embd, QR = v.q_lora_rank, QW = double(v.n_head) * v.head_dim;
    const double per_layer = E * QR + QR * QW + E * v.head_dim + 8192.0 * QW / 8 + 8192.0 * E;
    return per_layer * v.n_layer;
}

double keelRun(keel_engine* engine, const std::vector<std::int32_t>& ids, const char* what, double peak_macs) {
    const std::map<std::string, const char*> set{{"KEEL_PREFILL_PROFILE_DETAIL", ""},
                                                  {"KEEL_PREFILL_PROFILE_TOKEN", ""}};
    const base::ScopedSwitches on(base::readSwitches([&](const char* name) -> const char* {
        const auto it = set.find(name);
        return it != set.end() ? it->second : std::getenv(name);
    }));
    kv_cache cache{};
    kv_cache_init(&cache, static_cast<std::uint32_t>(ids.size() + 1), 0);
    std::vector<std::int32_t> items = ids;
    const keel_tokens tokens{items.data(), static_cast<std::int32_t>(items.size()),
                             static_cast<std::int32_t>(items.size())};
    std::vector<float> logits(keel_active_variant.n_vocab);
    AnonPeak memory;
    fixtures::OutputCapture profile(2);
    const double start = now();
    prefill_layer_major_cpu(logits.data(), engine, &engine->weights, &cache, &tokens, nullptr, 0.0f, 0.0f);
    const double seconds = now() - start;
    const std::string lines = profile.finish();
    const double peak = memory.stop();
    kv_cache_free(&cache);
    std::map<std::string, double> t = stageTimes(lines);
    const double projections = t["attn.q"] + t["attn.kv"] + t["attn.out"];
    const double share = projectionMacs(keel_active_variant) * ids.size() / projections / peak_macs;
    std::printf("    keel %-23s %6.1f tok/s (%.2f s), peak +%.0f MiB anonymous, attention projections at %.0f %% of "
                "the int8 peak\n",
                what, ids.size() / seconds, seconds, peak, 100.0 * share);
    std::printf("         attn %.2f s: hc_norm %.2f q %.2f kv %.2f loop %.2f (rope_cache %.2f compress %.2f indexer "
                "%.2f attn_rows %.2f inv_rope %.2f) out %.2f; ffn %.2f s: hc_norm %.2f routed %.2f shared %.2f post "
                "%.2f\n",
                t["attn.total"], t["attn.hc_norm"], t["attn.q"], t["attn.kv"], t["attn.token_loop"],
                t["token.rope_cache"], t["token.compress"], t["token.indexer"], t["token.attn_rows"],
                t["token.inv_rope"], t["attn.out"], t["ffn.total"], t["ffn.hc_norm"], t["ffn.routed"],
                t["ffn.shared"], t["ffn.post"]);
    return ids.size() / seconds;
}

// One llama.cpp context setting: batch and micro-batch, flash attention.
struct LlamaForm {
    int batch;
    int flash;
};

// llama.cpp's prompt processing of the prompt in tokens per second, or 0.
double llamaRun(vantor_llama_engine* engine, const std::vector<std::int32_t>& ids, LlamaForm form) {
    vantor_llama_context_options o = vantor_llama_default_context_options();
    o.n_threads = kThreads;
    o.threadpool = true;
    o.flash_attn = form.flash;
    o.n_batch = form.batch;
    o.n_ubatch = form.batch;
    vantor_llama_set_context_options(&o);
    char err[512] = {};
    vantor_llama_session* s =
        vantor_llama_session_create_kv_quant(engine, static_cast<std::uint32_t>(ids.size() + 16), 0, 0, err, sizeof err);
    if (s == nullptr) {
        std::printf("    llama.cpp batch %d flash %d: %s\n", form.batch, form.flash, err);
        return 0.0;
    }
    const double start = now();
    const int rc = vantor_llama_session_sync(s, ids.data(), static_cast<std::int32_t>(ids.size()), err, sizeof err);
    const double seconds = now() - start;
    vantor_llama_session_free(s);
    if (rc != 0) {
        std::printf("    llama.cpp batch %d flash %d: %s\n", form.batch, form.flash, err);
        return 0.0;
    }
    std::printf("    llama.cpp batch/ubatch %4d flash %s %7.1f tok/s (%.2f s)\n", form.batch, form.flash ? "on " : "off",
                ids.size() / seconds, seconds);
    return ids.size() / seconds;
}

// llama.cpp's fastest form for the prompt, one run of each.
LlamaForm fastestForm(vantor_llama_engine* engine, const std::vector<std::int32_t>& ids) {
    const int n = static_cast<int>(ids.size());
    std::vector<int> batches{512};
    if (n != 512) batches.push_back(n);
    LlamaForm best{512, 0};
    double fastest = 0.0;
    for (int batch : batches)
        for (int flash : {0, 1}) {
            const double rate = llamaRun(engine, ids, {batch, flash});
            if (rate > fastest) {
                fastest = rate;
                best = {batch, flash};
            }
        }
    return best;
}

void printMachine() {
    std::printf("  load average %.1f, busy cores %.1f\n", benchsupport::loadAverage(), benchsupport::busyCores());
}

// "median [min-max]" of the values.
void printSpread(const char* what, const std::vector<double>& values, const char* target) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::printf("  %-40s %.2f [%.2f-%.2f]%s\n", what, benchsupport::median(values), *low, *high, target);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fixtures::TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    setenv("KEEL_LOCK_FILE", (dir / "keel.lock").c_str(), 1);
    std::string path = argc > 1 ? argv[1] : (dir / "bench.gguf").string();
    if (argc <= 1) {
        std::printf("writing %s ...\n", path.c_str());
        fixtures::writeKeelDsv4(path, benchGeometry(), fixtures::KeelData::seeded, true);
    }
    keel_engine_options o{};
    o.model_path = path.c_str();
    o.backend = KEEL_BACKEND_CPU;
    o.n_threads = kThreads;
    keel_engine* engine = nullptr;
    if (keel_engine_open(&engine, &o) != 0) {
        std::printf("keel could not open %s\n", path.c_str());
        return 1;
    }
    char err[512] = {};
    vantor_llama_engine* llama = vantor_llama_open(path.c_str(), 0, err, sizeof err);
    if (llama == nullptr) {
        std::printf("llama.cpp could not open %s: %s\n", path.c_str(), err);
        return 1;
    }
    std::printf("%s\n", path.c_str());
    const double peak_macs = keel_bench::peakMacsPerSecond(kThreads);
    keelRun(engine, keel_bench::promptOf(64), "warm-up (maps the file)", peak_macs);
    if (argc > 3 && std::string(argv[2]) == "--keel-only") {
        const std::vector<std::int32_t> ids = keel_bench::promptOf(std::strtoul(argv[3], nullptr, 10));
        for (int r = 0; r < kRounds; ++r) {
            printMachine();
            keelRun(engine, ids, "prefill", peak_macs);
        }
        vantor_llama_close(llama);
        keel_engine_close(engine);
        return 0;
    }
    llamaRun(llama, keel_bench::promptOf(64), {512, 0});
    std::printf("int8 peak loop on %d threads: %.0f G MAC/s\n", kThreads, peak_macs / 1e9);
    for (std::size_t n : {std::size_t{512}, std::size_t{2048}}) {
        std::printf("prompt of %zu tokens: llama.cpp's forms\n", n);
        const std::vector<std::int32_t> ids = keel_bench::promptOf(n);
        const LlamaForm form = fastestForm(llama, ids);
        std::vector<double> ratios, keel_rates, llama_rates, loads;
        for (int r = 0; r < kRounds; ++r) {
            std::printf("  round %d of %d:", r + 1, kRounds);
            loads.push_back(benchsupport::loadAverage());
            printMachine();
            const double ours = keelRun(engine, ids, "prefill", peak_macs);
            const double theirs = llamaRun(llama, ids, form);
            llama_rates.push_back(theirs);
            keel_rates.push_back(ours);
            ratios.push_back(theirs > 0 ? ours / theirs : 0.0);
        }
        std::printf("prompt of %zu tokens, %d rounds, load average %.1f-%.1f; llama.cpp batch/ubatch %d flash %s:\n", n,
                    kRounds, *std::min_element(loads.begin(), loads.end()), *std::max_element(loads.begin(), loads.end()),
                    form.batch, form.flash ? "on" : "off");
        printSpread("keel tok/s", keel_rates, "");
        printSpread("llama.cpp tok/s", llama_rates, "");
        printSpread("keel / llama.cpp", ratios, " (target >= 1.5)");
    }
    vantor_llama_close(llama);
    keel_engine_close(engine);
    return 0;
}
