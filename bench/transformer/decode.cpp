// The headline figure: decode and prefill speed of llama-shaped models with
// random 4-bit weights (affine, group 64) through the native forward, against
// (a) the bandwidth bound, weight bytes read per token over the read
// bandwidth measured in the same run, and (b) llama.cpp running the same
// shapes as Q4_0 GGUF files in the same run.
//
//   bench_decode            both shapes
//   bench_decode small      only the 0.37 B shape (or "large")
//   bench_decode small native   only the native decode figure (for profiling)
//   bench_decode small prefill  only the native prefill figures
//   bench_decode small llama    only llama.cpp
//   bench_decode all all 8      both engines limited to 8 threads (default: every core)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../mx/bandwidth.h"
#include "random_weights.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_vocab.h"
#include "llama_shim/llama_shim.h"
#include "models/model.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "thread_pool.h"
#include "transformer/transformer.h"

namespace {

using bench::randomTokens;
using Shape = bench::LlamaShape;
using clock_type = std::chrono::steady_clock;

double secondsSince(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

constexpr int kContext = 512;
constexpr int kDecodeSteps = 32;
// Decode rates are the best of this many runs of kDecodeSteps: on a shared
// machine a short run is easily caught by other work.
constexpr int kDecodeRuns = 8;

// Best read bandwidth (bytes per second) of a few passes of `bytes` each.
double measureBandwidth(bench::BandwidthProbe& probe, double bytes, int passes = 5) {
    double best = 0;
    for (int i = 0; i < passes; ++i) best = std::max(best, probe.pass(bytes));
    return best;
}

// ---- the native model ----

// Bytes of every weight a decode step reads (all but the embedding table,
// of which it reads one row).
double decodeWeightBytes(const weight_map::WeightMap& map) {
    double bytes = 0;
    for (const auto& [name, a] : map.map)
        if (!name.starts_with("model.embed_tokens")) bytes += static_cast<double>(a.nbytes());
    return bytes;
}

struct Speeds {
    double decode = 0, prefill512 = 0, prefill2048 = 0;  // tokens per second
};

mx::array forwardOrDie(transformer::Transformer& model, kv::KVCache& cache, const mx::array& tokens) {
    transformer::ForwardCtx ctx;
    ctx.cache = &cache;
    auto logits = model.forwardWith(ctx, tokens);
    if (!logits) {
        std::fprintf(stderr, "forward failed: %s %s\n", logits.error().name.c_str(), logits.error().detail.c_str());
        std::exit(1);
    }
    return *logits;
}

double prefillRate(transformer::Transformer& model, int n, int vocab) {
    const std::vector<std::int32_t> ids = randomTokens(n, vocab, 7);
    double best = 1e30;
    for (int rep = 0; rep < 2; ++rep) {
        auto cache = *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {});
        const auto t = clock_type::now();
        mx::array logits = forwardOrDie(model, cache, mx::array(ids, {1, n}));
        mx::eval(mx::slice(logits, {0, n - 1, 0}, {1, n, vocab}));
        best = std::min(best, secondsSince(t));
    }
    return n / best;
}

// Decode tokens per second at context kContext, printed with the bandwidth bound.
double decodeRate(const Shape& s, transformer::Transformer& model, const weight_map::WeightMap& map,
                  bench::BandwidthProbe& probe) {
    auto cache = *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {});
    mx::array logits = forwardOrDie(model, cache, mx::array(randomTokens(kContext, s.vocab, 3), {1, kContext}));
    std::int32_t next = static_cast<std::int32_t>(mx::argmax(mx::slice(logits, {0, kContext - 1, 0}, {1, kContext, s.vocab})).item<std::uint32_t>());
    double best = 1e30;
    for (int rep = 0; rep < kDecodeRuns; ++rep) {
        auto snap = *cache.snapshot();
        const auto t = clock_type::now();
        for (int i = 0; i < kDecodeSteps; ++i) {
            logits = forwardOrDie(model, cache, mx::array(std::vector<std::int32_t>{next}, {1, 1}));
            next = static_cast<std::int32_t>(mx::argmax(logits).item<std::uint32_t>());
        }
        best = std::min(best, secondsSince(t));
        if (!cache.restore(snap)) std::exit(1);
    }
    const double rate = kDecodeSteps / best;

    const double bytes = decodeWeightBytes(map);
    const double bandwidth = measureBandwidth(probe, bytes);
    const double bound = bandwidth / bytes;
    std::printf("%s native 4-bit: decode %.1f tok/s at context %d; weights %.0f MB/token, read bandwidth %.1f GB/s, "
                "bound %.1f tok/s: %.0f %% of the bound\n",
                s.name, rate, kContext, bytes / 1e6, bandwidth / 1e9, bound, 100.0 * rate / bound);

    return rate;
}

Speeds runNative(const Shape& s, bench::BandwidthProbe& probe, bool decode, bool prefill) {
    auto config = model::parseConfigFromJson(bench::llamaConfig(s));
    if (!config) {
        std::fprintf(stderr, "config: %s\n", config.error().name.c_str());
        std::exit(1);
    }
    weight_map::WeightMap map = bench::llamaWeights(s);
    auto built = transformer::Transformer::init(*config, map);
    if (!built) {
        std::fprintf(stderr, "init: %s %s\n", built.error().name.c_str(), built.error().detail.c_str());
        std::exit(1);
    }
    transformer::Transformer& model = *built;
    if (!model.warmup()) std::exit(1);

    Speeds speeds;
    if (decode) speeds.decode = decodeRate(s, model, map, probe);
    if (!prefill) return speeds;
    speeds.prefill512 = prefillRate(model, 512, s.vocab);
    speeds.prefill2048 = prefillRate(model, 2048, s.vocab);
    std::printf("%s native 4-bit: prefill %.0f tok/s (512), %.0f tok/s (2048)\n", s.name, speeds.prefill512,
                speeds.prefill2048);
    std::fflush(stdout);
    return speeds;
}

// ---- llama.cpp on the same shape ----

// Q4_0 blocks of 32 values: an f16 scale and 16 bytes of nibbles, random.
fixtures::GgufTensor randomQ4_0(const std::string& name, std::uint64_t k, std::uint64_t n, std::mt19937_64& gen) {
    fixtures::GgufTensor t{name, {k, n}, fixtures::GgmlType::Q4_0, {}};
    const std::uint64_t blocks = k * n / 32;
    t.bytes.resize(blocks * 18);
    const std::uint16_t d = fixtures::floatToF16(0.35f / std::sqrt(static_cast<float>(k)));
    char* p = t.bytes.data();
    for (std::uint64_t b = 0; b < blocks; ++b, p += 18) {
        std::memcpy(p, &d, 2);
        for (int i = 0; i < 16; i += 8) {
            const std::uint64_t r = gen();
            std::memcpy(p + 2 + i, &r, 8);
        }
    }
    return t;
}

void writeGguf(const Shape& s, const std::filesystem::path& path) {
    const fixtures::TinyVocab vocab = fixtures::tinyByteLevelVocab();
    std::vector<std::string> tokens = vocab.tokens;
    std::vector<std::int32_t> types = vocab.types;
    for (int i = static_cast<int>(tokens.size()); i < s.vocab; ++i) {
        tokens.push_back("<filler_" + std::to_string(i) + ">");
        types.push_back(1);
    }
    const auto hidden = static_cast<std::uint64_t>(s.hidden), ffn = static_cast<std::uint64_t>(s.intermediate);
    const std::uint64_t kv = static_cast<std::uint64_t>(s.kv_heads) * (hidden / s.heads);
    using fixtures::GgufValue;
    fixtures::GgufWriter w(3);
    w.set("general.architecture", GgufValue::str("llama"));
    w.set("general.name", GgufValue::str(s.name));
    w.set("general.file_type", GgufValue::u32(2));
    w.set("llama.vocab_size", GgufValue::u32(static_cast<std::uint32_t>(s.vocab)));
    w.set("llama.context_length", GgufValue::u32(4096));
    w.set("llama.embedding_length", GgufValue::u32(s.hidden));
    w.set("llama.block_count", GgufValue::u32(s.layers));
    w.set("llama.feed_forward_length", GgufValue::u32(s.intermediate));
    w.set("llama.attention.head_count", GgufValue::u32(s.heads));
    w.set("llama.attention.head_count_kv", GgufValue::u32(s.kv_heads));
    w.set("llama.attention.layer_norm_rms_epsilon", GgufValue::f32(1e-5f));
    w.set("llama.rope.dimension_count", GgufValue::u32(static_cast<std::uint32_t>(hidden / s.heads)));
    w.set("llama.rope.freq_base", GgufValue::f32(10000.0f));
    w.set("tokenizer.ggml.model", GgufValue::str("gpt2"));
    w.set("tokenizer.ggml.pre", GgufValue::str("default"));
    w.set("tokenizer.ggml.tokens", GgufValue::strings(tokens));
    w.set("tokenizer.ggml.token_type", GgufValue::i32s(types));
    w.set("tokenizer.ggml.merges", GgufValue::strings(vocab.merges));
    w.set("tokenizer.ggml.bos_token_id", GgufValue::u32(static_cast<std::uint32_t>(vocab.bos)));
    w.set("tokenizer.ggml.eos_token_id", GgufValue::u32(static_cast<std::uint32_t>(vocab.eos)));
    w.set("tokenizer.ggml.add_bos_token", GgufValue::boolean(false));

    std::mt19937_64 gen(11);
    const std::vector<float> ones(hidden, 1.0f);
    w.addTensor(randomQ4_0("token_embd.weight", hidden, s.vocab, gen));
    for (int l = 0; l < s.layers; ++l) {
        const std::string p = "blk." + std::to_string(l) + ".";
        w.addTensorF32(p + "attn_norm.weight", {hidden}, ones);
        w.addTensor(randomQ4_0(p + "attn_q.weight", hidden, hidden, gen));
        w.addTensor(randomQ4_0(p + "attn_k.weight", hidden, kv, gen));
        w.addTensor(randomQ4_0(p + "attn_v.weight", hidden, kv, gen));
        w.addTensor(randomQ4_0(p + "attn_output.weight", hidden, hidden, gen));
        w.addTensorF32(p + "ffn_norm.weight", {hidden}, ones);
        w.addTensor(randomQ4_0(p + "ffn_gate.weight", hidden, ffn, gen));
        w.addTensor(randomQ4_0(p + "ffn_up.weight", hidden, ffn, gen));
        w.addTensor(randomQ4_0(p + "ffn_down.weight", ffn, hidden, gen));
    }
    w.addTensorF32("output_norm.weight", {hidden}, ones);
    w.addTensor(randomQ4_0("output.weight", hidden, s.vocab, gen));
    w.write(path);
}

void syncOrDie(vantor_llama_session* session, const std::vector<std::int32_t>& ids) {
    char err[512] = {};
    if (vantor_llama_session_sync(session, ids.data(), static_cast<std::int32_t>(ids.size()), err, sizeof err) != 0) {
        std::fprintf(stderr, "llama.cpp decode failed: %s\n", err);
        std::exit(1);
    }
}

Speeds runLlama(const Shape& s) {
    fixtures::TempDir dir;
    const auto path = dir / "model.gguf";
    writeGguf(s, path);
    char err[512] = {};
    vantor_llama_engine* engine = vantor_llama_open(path.c_str(), 0, err, sizeof err);
    if (!engine) {
        std::fprintf(stderr, "llama.cpp open failed: %s\n", err);
        std::exit(1);
    }
    vantor_llama_session* session = vantor_llama_session_create_kv_quant(engine, 2560, 0, 0, err, sizeof err);
    if (!session) {
        std::fprintf(stderr, "llama.cpp session failed: %s\n", err);
        std::exit(1);
    }
    auto prefill = [&](int n) {
        const std::vector<std::int32_t> ids = randomTokens(n, s.vocab, 7);
        double best = 1e30;
        for (int rep = 0; rep < 2; ++rep) {
            vantor_llama_session_reset(session);
            const auto t = clock_type::now();
            syncOrDie(session, ids);
            vantor_llama_session_argmax(session);
            best = std::min(best, secondsSince(t));
        }
        return n / best;
    };
    Speeds speeds;
    double best = 1e30;
    for (int rep = 0; rep < kDecodeRuns; ++rep) {
        vantor_llama_session_reset(session);
        syncOrDie(session, randomTokens(kContext, s.vocab, 3));
        std::int32_t next = vantor_llama_session_argmax(session);
        const auto t = clock_type::now();
        for (int i = 0; i < kDecodeSteps; ++i) {
            if (vantor_llama_session_eval(session, next, err, sizeof err) != 0) {
                std::fprintf(stderr, "llama.cpp eval failed: %s\n", err);
                std::exit(1);
            }
            next = vantor_llama_session_argmax(session);
        }
        best = std::min(best, secondsSince(t));
    }
    speeds.decode = kDecodeSteps / best;
    speeds.prefill512 = prefill(512);
    speeds.prefill2048 = prefill(2048);
    vantor_llama_session_free(session);
    vantor_llama_close(engine);
    std::printf("%s llama.cpp Q4_0: decode %.1f tok/s at context %d; prefill %.0f tok/s (512), %.0f tok/s (2048)\n",
                s.name, speeds.decode, kContext, speeds.prefill512, speeds.prefill2048);
    return speeds;
}

}  // namespace

int main(int argc, char** argv) {
    const Shape shapes[] = {
        {"0.37B", 1024, 24, 2816, 16, 16},
        {"1.3B", 2048, 24, 5632, 16, 8},
    };
    const std::string only = argc > 1 ? argv[1] : "";
    const int threads = argc > 3 ? std::atoi(argv[3]) : static_cast<int>(std::thread::hardware_concurrency());
    mx::detail::set_thread_count(threads);
    vantor_llama_set_threads(threads);
    std::printf("threads: %d\n", threads);
    bench::BandwidthProbe probe;
    for (const Shape& s : shapes) {
        if ((only == "small" && s.hidden != 1024) || (only == "large" && s.hidden != 2048)) continue;
        const std::string part = argc > 2 ? argv[2] : "";
        if (part == "llama") {
            runLlama(s);
            continue;
        }
        const Speeds ours = runNative(s, probe, part != "prefill", part != "native");
        if (part == "native" || part == "prefill") continue;
        const Speeds theirs = runLlama(s);
        std::printf("%s ours / llama.cpp: decode %.2f, prefill 512 %.2f, prefill 2048 %.2f (target >= 1.0)\n\n",
                    s.name, ours.decode / theirs.decode, ours.prefill512 / theirs.prefill512,
                    ours.prefill2048 / theirs.prefill2048);
        std::fflush(stdout);
    }
    return 0;
}
