// keel's layer-major CPU prefill against llama.cpp's prompt processing on
// the same file, one run each, taking turns: a DeepSeek-V4 file at Flash's
// widths (4,096 wide, 64 heads of 512, q rank 1,024, experts of 2,048,
// indexer 64 x 128 choosing 512, window 128) with 4 layers (ratios 0, 0, 4,
// 128), 16 experts (6 used) in Q4_K and the byte-level vocabulary, written
// seeded into a temporary folder. Prompts of 512 and 2,048 tokens; keel on
// 16 threads on its default path, with KEEL_PARALLEL_ATTN_ROWS and with
// KEEL_BATCHED_FFN, each with its stage times (the profile lines summed
// over layers; the feed-forward as the rest of the time), its peak
// anonymous memory and the share of the int8 peak loop its attention
// projections reach; llama.cpp at its best of a thread pool on
// 16 threads, batch and micro-batch 512 and 2,048, flash attention on and
// off (target: keel's fastest path at least 0.7 times its speed).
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

namespace {

constexpr int kThreads = 16;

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

struct KeelPath {
    const char* name;
    std::vector<std::string> switches;
};

double keelRun(keel_engine* engine, const std::vector<std::int32_t>& ids, const KeelPath& path, double peak_macs) {
    std::map<std::string, const char*> set{{"KEEL_PREFILL_PROFILE_DETAIL", ""}, {"KEEL_PREFILL_PROFILE_TOKEN", ""}};
    for (const std::string& s : path.switches) set[s] = "";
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
    std::printf("  keel %-23s %6.1f tok/s (%.2f s), peak +%.0f MiB anonymous, attention projections at %.0f %% of "
                "the int8 peak\n",
                path.name, ids.size() / seconds, seconds, peak, 100.0 * share);
    std::printf("       attn %.2f s: hc_norm %.2f q %.2f kv %.2f loop %.2f (rope_cache %.2f compress %.2f indexer "
                "%.2f attn_rows %.2f inv_rope %.2f) out %.2f; ffn %.2f s",
                t["attn.total"], t["attn.hc_norm"], t["attn.q"], t["attn.kv"], t["attn.token_loop"],
                t["token.rope_cache"], t["token.compress"], t["token.indexer"], t["token.attn_rows"],
                t["token.inv_rope"], t["attn.out"], seconds - t["attn.total"]);
    if (t.count("ffn.total") != 0)
        std::printf(": hc_norm %.2f routed %.2f shared %.2f post %.2f", t["ffn.hc_norm"], t["ffn.routed"],
                    t["ffn.shared"], t["ffn.post"]);
    std::printf("\n");
    return ids.size() / seconds;
}

// llama.cpp's prompt processing of the prompt in tokens per second, or 0.
double llamaRun(vantor_llama_engine* engine, const std::vector<std::int32_t>& ids, int batch, int flash) {
    vantor_llama_context_options o = vantor_llama_default_context_options();
    o.n_threads = kThreads;
    o.threadpool = true;
    o.flash_attn = flash;
    o.n_batch = batch;
    o.n_ubatch = batch;
    vantor_llama_set_context_options(&o);
    char err[512] = {};
    vantor_llama_session* s =
        vantor_llama_session_create_kv_quant(engine, static_cast<std::uint32_t>(ids.size() + 16), 0, 0, err, sizeof err);
    if (s == nullptr) {
        std::printf("  llama.cpp batch %d flash %d: %s\n", batch, flash, err);
        return 0.0;
    }
    const double start = now();
    const int rc = vantor_llama_session_sync(s, ids.data(), static_cast<std::int32_t>(ids.size()), err, sizeof err);
    const double seconds = now() - start;
    vantor_llama_session_free(s);
    if (rc != 0) {
        std::printf("  llama.cpp batch %d flash %d: %s\n", batch, flash, err);
        return 0.0;
    }
    std::printf("  llama.cpp batch/ubatch %4d flash %s %7.1f tok/s (%.2f s)\n", batch, flash ? "on " : "off",
                ids.size() / seconds, seconds);
    return ids.size() / seconds;
}

}  // namespace

int main() {
    const fixtures::TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    setenv("KEEL_LOCK_FILE", (dir / "keel.lock").c_str(), 1);
    const fixtures::KeelDsv4Geometry g = benchGeometry();
    const std::string path = (dir / "bench.gguf").string();
    std::printf("writing %s ...\n", path.c_str());
    std::fflush(stdout);
    fixtures::writeKeelDsv4(path, g, fixtures::KeelData::seeded, true);
    keel_engine_options o{};
    o.model_path = path.c_str();
    o.backend = KEEL_BACKEND_CPU;
    o.n_threads = kThreads;
    keel_engine* engine = nullptr;
    if (keel_engine_open(&engine, &o) != 0) {
        std::printf("keel could not open the bench file\n");
        return 1;
    }
    char err[512] = {};
    vantor_llama_engine* llama = vantor_llama_open(path.c_str(), 0, err, sizeof err);
    if (llama == nullptr) {
        std::printf("llama.cpp could not open the bench file: %s\n", err);
        return 1;
    }
    const double peak_macs = keel_bench::peakMacsPerSecond(kThreads);
    keelRun(engine, keel_bench::promptOf(64), {"warm-up (maps the file)", {}}, peak_macs);
    std::printf("int8 peak loop on %d threads: %.0f G MAC/s\n", kThreads, peak_macs / 1e9);
    const std::vector<KeelPath> paths = {
        {"default", {}}, {"KEEL_PARALLEL_ATTN_ROWS", {"KEEL_PARALLEL_ATTN_ROWS"}}, {"KEEL_BATCHED_FFN", {"KEEL_BATCHED_FFN"}}};
    for (std::size_t n : {std::size_t{512}, std::size_t{2048}}) {
        std::printf("prompt of %zu tokens:\n", n);
        const std::vector<std::int32_t> ids = keel_bench::promptOf(n);
        double best_keel = 0.0, best_llama = 0.0;
        const int batches[2] = {512, 2048};
        for (int k = 0; k < 4; ++k) {
            if (k < 3) best_keel = std::max(best_keel, keelRun(engine, ids, paths[k], peak_macs));
            best_llama = std::max(best_llama, llamaRun(llama, ids, batches[k / 2], k % 2));
        }
        std::printf("  keel's fastest %.1f tok/s, llama.cpp's best %.1f tok/s, ratio %.2f (target 0.70)\n",
                    best_keel, best_llama, best_llama > 0 ? best_keel / best_llama : 0.0);
    }
    vantor_llama_close(llama);
    keel_engine_close(engine);
    return 0;
}
