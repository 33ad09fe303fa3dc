#pragma once
// The two engines the transformer benchmarks compare on llama-shaped models
// with random 4-bit weights: the native forward (affine, group 64) and
// llama.cpp through the shim on the same shape as a Q4_0 GGUF file, each set
// up at its best.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_model.h"
#include "random_weights.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/model_folder.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_vocab.h"
#include "llama_shim/llama_shim.h"
#include "mx/node_times.h"
#include "mx/io.h"

namespace bench {

using Shape = LlamaShape;

constexpr int kContext = 512;
constexpr int kDecodeSteps = 32;
// Within a round a decode rate is the best of this many runs of
// kDecodeSteps, a prefill rate the best of kPrefillRuns.
constexpr int kDecodeRuns = 2;
constexpr int kPrefillRuns = 2;
constexpr int kPrefillLengths[] = {512, 2048};

// ---- the native model ----

// Bytes of every weight a decode step reads (all but the embedding table,
// of which it reads one row).
inline double decodeWeightBytes(const weight_map::WeightMap& map) {
    double bytes = 0;
    for (const auto& [name, a] : map.map)
        if (!name.starts_with("model.embed_tokens")) bytes += static_cast<double>(a.nbytes());
    return bytes;
}

inline std::int32_t lastArgmax(const mx::array& logits) {
    const int T = logits.shape(1), V = logits.shape(2);
    return static_cast<std::int32_t>(mx::argmax(mx::slice(logits, {0, T - 1, 0}, {1, T, V})).item<std::uint32_t>());
}

class Native {
public:
    explicit Native(const Shape& s) : shape_(s), loaded_(load(llamaConfig(s), llamaWeights(s))) {}

    double weightBytes() const { return decodeWeightBytes(loaded_->map); }
    // Bytes of the cache rows a decode step of the last decode() read, on
    // average over its steps (every layer's keys and values up to the step's
    // position); 0 before the first decode().
    double cacheBytes() const { return cache_bytes_; }
    // What a decode step reads: the weights and the cache rows.
    double stepBytes() const { return weightBytes() + cacheBytes(); }
    // The async-eval ladder's stride (0: off).
    void setLadder(std::uint32_t stride) { loaded_->model.decode_async_ladder = stride; }
    // The KV cache the next runs decode over (default: dense) and whether
    // attention reads a quantized one in place (as a served request's
    // generate::fusedKvAttention chooses) rather than dequantized.
    void setKvCache(kv_quant::Options opts, bool fused) {
        kv_opts_ = opts;
        fused_kv_ = fused;
    }

    // Tokens per second of greedy decode steps after a prompt of `context`
    // tokens, through the generator's forward (the path a served request
    // takes).
    double decode(int context = kContext) {
        transformer::Transformer& model = loaded_->model;
        double best = 1e30;
        for (int rep = 0; rep < kDecodeRuns; ++rep) {
            auto cache = *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, kv_opts_);
            generate::TransformerForward seq(model, cache);
            seq.context().allow_fused_kv_attn = fused_kv_;
            std::int32_t next = lastArgmax(forward(seq, randomTokens(context, shape_.vocab, 3)));
            const auto t = clock_type::now();
            for (int i = 0; i < kDecodeSteps; ++i) next = lastArgmax(forward(seq, {next}));
            best = std::min(best, secondsSince(t));
            cache_bytes_ = cacheRowBytes(cache) * (context + (kDecodeSteps + 1) / 2.0);
        }
        return kDecodeSteps / best;
    }

    // Seconds of each of `steps` greedy decode steps after a prompt of
    // `context` tokens; with `by_kind`, the steps' node times
    // (mx/node_times.h) there.
    std::vector<double> decodeStepSeconds(int steps, int context, std::vector<mx::NodeTime>* by_kind = nullptr) {
        transformer::Transformer& model = loaded_->model;
        auto cache = *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, kv_opts_);
        generate::TransformerForward seq(model, cache);
        seq.context().allow_fused_kv_attn = fused_kv_;
        std::int32_t next = lastArgmax(forward(seq, randomTokens(context, shape_.vocab, 3)));
        if (by_kind) mx::start_node_times();
        std::vector<double> seconds;
        for (int i = 0; i < steps; ++i) {
            const auto t = clock_type::now();
            next = lastArgmax(forward(seq, {next}));
            seconds.push_back(secondsSince(t));
        }
        if (by_kind) *by_kind = mx::stop_node_times();
        return seconds;
    }

    // One growth period of the cache: greedy decode steps after a prompt of
    // `context` tokens, from the first step that grows the cache's storage
    // up to (not including) the next one that would, each step's seconds
    // with whether it grew the storage. The steps before the first growth
    // are run untimed.
    struct GrowthSteps {
        std::vector<double> seconds;
        std::vector<bool> grew;
    };
    GrowthSteps growthPeriod(int context) {
        transformer::Transformer& model = loaded_->model;
        auto cache = *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, kv_opts_);
        generate::TransformerForward seq(model, cache);
        seq.context().allow_fused_kv_attn = fused_kv_;
        std::int32_t next = lastArgmax(forward(seq, randomTokens(context, shape_.vocab, 3)));
        const auto capacity = [&] { return cache.layers[0].capacity(); };
        while (cache.layers[0].len < capacity()) next = lastArgmax(forward(seq, {next}));
        GrowthSteps out;
        const std::uint64_t first = capacity();
        for (std::uint64_t end = 0; end == 0 || cache.layers[0].len < end;) {
            const std::uint64_t before = capacity();
            const auto t = clock_type::now();
            next = lastArgmax(forward(seq, {next}));
            out.seconds.push_back(secondsSince(t));
            out.grew.push_back(capacity() != before);
            if (end == 0) end = capacity() > first ? capacity() : first;
        }
        cache_bytes_ = cacheRowBytes(cache) * (first + out.seconds.size() / 2.0);
        return out;
    }

    double prefill(int n) {
        const std::vector<std::int32_t> ids = randomTokens(n, shape_.vocab, 7);
        double best = 1e30;
        for (int rep = 0; rep < kPrefillRuns; ++rep) best = std::min(best, prefillSeconds(loaded_->model, ids));
        return n / best;
    }

private:
    // Bytes of one position's keys and values over every layer of the cache
    // (a quantized cache's packed words with their scales and biases).
    static double cacheRowBytes(const kv::KVCache& cache) {
        double bytes = 0;
        for (const kv::KVEntry& e : cache.layers)
            if (e.allocated)
                for (const mx::array* a : {&e.k, &e.v, &e.k_scales, &e.k_biases, &e.v_scales, &e.v_biases})
                    if (a->valid())
                        bytes += static_cast<double>(a->itemsize()) * a->shape(0) * a->shape(1) * a->shape(3);
        return bytes;
    }

    Shape shape_;
    std::unique_ptr<Loaded> loaded_;
    double cache_bytes_ = 0;
    kv_quant::Options kv_opts_;
    bool fused_kv_ = false;
};

// ---- llama.cpp on the same shape ----

// Q4_0 blocks of 32 values: an f16 scale and 16 bytes of nibbles, random.
inline fixtures::GgufTensor randomQ4_0(const std::string& name, std::uint64_t k, std::uint64_t n, std::mt19937_64& gen) {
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

// The tiny byte-level vocabulary padded with plain tokens to `size` entries.
inline fixtures::TinyVocab paddedVocab(int size) {
    fixtures::TinyVocab vocab = fixtures::tinyByteLevelVocab();
    for (int i = static_cast<int>(vocab.tokens.size()); i < size; ++i) {
        vocab.tokens.push_back("<filler_" + std::to_string(i) + ">");
        vocab.types.push_back(1);
    }
    return vocab;
}

inline void writeGguf(const Shape& s, const std::filesystem::path& path) {
    const fixtures::TinyVocab vocab = paddedVocab(s.vocab);
    const std::vector<std::string>& tokens = vocab.tokens;
    const std::vector<std::int32_t>& types = vocab.types;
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

// A model folder of the shape for the native engine: configuration, the
// tiny tokenizer padded to the vocabulary, and the random 4-bit weights.
inline void writeLlamaFolder(const Shape& s, const std::filesystem::path& folder) {
    fixtures::ModelFolderSpec contents;
    contents.config = nlohmann::ordered_json::parse(llamaConfig(s));
    contents.vocab = paddedVocab(s.vocab);
    fixtures::writeModelFolder(folder, contents);
    const weight_map::WeightMap map = llamaWeights(s);
    std::vector<std::pair<std::string, mx::array>> tensors(map.map.begin(), map.map.end());
    if (auto saved = mx::save_safetensors((folder / "model.safetensors").string(), tensors); !saved) {
        std::fprintf(stderr, "writing the weights failed: %s\n", saved.error().name.c_str());
        std::exit(1);
    }
}

[[noreturn]] inline void llamaDie(const char* what, const char* err) {
    std::fprintf(stderr, "llama.cpp %s failed: %s\n", what, err);
    std::exit(1);
}

// One way of setting llama.cpp up. Micro-batches matter to prefill only.
struct SetUp {
    const char* name;
    bool pool;
    int flash_attn;
    int ubatch;
    bool for_decode;
};
constexpr SetUp kSetUps[] = {
    {"pool, flash attention off, micro-batch 512", true, 0, 512, true},
    {"pool, flash attention on, micro-batch 512", true, 1, 512, true},
    {"pool, flash attention off, micro-batch 2048", true, 0, 2048, false},
    {"pool, flash attention on, micro-batch 2048", true, 1, 2048, false},
};

class Llama {
public:
    // One session for each set-up, on `threads` threads (0: the shim's
    // default) and the shim's default polling, with room for `room` tokens.
    Llama(const Shape& s, int threads, std::span<const SetUp> setups = kSetUps, int room = 2560) : shape_(s) {
        path_ = dir_ / "model.gguf";
        writeGguf(s, path_);
        char err[512] = {};
        engine_ = vantor_llama_open(path_.c_str(), 0, err, sizeof err);
        if (!engine_) llamaDie("open", err);
        for (const SetUp& u : setups) {
            vantor_llama_context_options o = vantor_llama_default_context_options();
            o.n_threads = threads;
            o.threadpool = u.pool;
            o.flash_attn = u.flash_attn;
            o.n_batch = 2048;  // a 2048-token prompt is one decode call
            o.n_ubatch = u.ubatch;
            vantor_llama_set_context_options(&o);
            vantor_llama_session* s = vantor_llama_session_create_kv_quant(engine_, room, 0, 0, err, sizeof err);
            if (!s) llamaDie("session", err);
            sessions_.push_back(s);
        }
    }
    ~Llama() {
        for (auto* s : sessions_) vantor_llama_session_free(s);
        vantor_llama_close(engine_);
    }

    vantor_llama_session_threads threads(std::size_t setup) const { return vantor_llama_session_threads_of(sessions_[setup]); }

    // Tokens per second of greedy decode steps after a prompt of `context` tokens.
    double decode(std::size_t setup, int context = kContext) {
        vantor_llama_session* session = sessions_[setup];
        char err[512] = {};
        double best = 1e30;
        for (int rep = 0; rep < kDecodeRuns; ++rep) {
            vantor_llama_session_reset(session);
            sync(session, randomTokens(context, shape_.vocab, 3));
            std::int32_t next = vantor_llama_session_argmax(session);
            const auto t = clock_type::now();
            for (int i = 0; i < kDecodeSteps; ++i) {
                if (vantor_llama_session_eval(session, next, err, sizeof err) != 0) llamaDie("eval", err);
                next = vantor_llama_session_argmax(session);
            }
            best = std::min(best, secondsSince(t));
        }
        return kDecodeSteps / best;
    }

    double prefill(std::size_t setup, int n) {
        vantor_llama_session* session = sessions_[setup];
        const std::vector<std::int32_t> ids = randomTokens(n, shape_.vocab, 7);
        double best = 1e30;
        for (int rep = 0; rep < kPrefillRuns; ++rep) {
            vantor_llama_session_reset(session);
            const auto t = clock_type::now();
            sync(session, ids);
            vantor_llama_session_argmax(session);
            best = std::min(best, secondsSince(t));
        }
        return n / best;
    }

private:
    static void sync(vantor_llama_session* session, const std::vector<std::int32_t>& ids) {
        char err[512] = {};
        if (vantor_llama_session_sync(session, ids.data(), static_cast<std::int32_t>(ids.size()), err, sizeof err) != 0)
            llamaDie("decode", err);
    }

    Shape shape_;
    fixtures::TempDir dir_;
    std::filesystem::path path_;
    vantor_llama_engine* engine_ = nullptr;
    std::vector<vantor_llama_session*> sessions_;
};

}  // namespace bench
