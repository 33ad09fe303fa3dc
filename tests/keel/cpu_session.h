#pragma once
// A tiny DeepSeek-V4 file opened by keel_engine_open on the CPU backend,
// with one session's cache and decode scratch (HOME and the lock file in a
// folder of its own), llama.cpp over the same file, and seeded prompts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/switches.h"
#include "cpu_test_support.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_decode.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "llama_shim/llama_shim.h"

namespace keel_test {

// A tiny file opened on the CPU backend with one session's cache and scratch.
class CpuSession {
public:
    explicit CpuSession(const fixtures::KeelDsv4Geometry& g, std::uint32_t ctx = 512, const char* steering = nullptr,
                        float steer_scale = 0.0f)
        : path_(home_.dir() / "tiny.gguf") {
        fixtures::writeKeelDsv4(path_, g, fixtures::KeelData::seeded, true);
        keel_engine_options o{};
        o.model_path = path_.c_str();
        o.backend = KEEL_BACKEND_CPU;
        o.steering_file = steering;
        o.steering_attn_scale = steer_scale;
        o.steering_ffn_scale = steer_scale;
        open_err_ = stderrOf([&] { status_ = keel_engine_open(&engine_, &o); });
        kv_cache_init(&cache_, ctx, 0);
        cpu_decode_scratch_init(&scratch_, ctx);
    }
    ~CpuSession() {
        cpu_decode_scratch_free(&scratch_);
        kv_cache_free(&cache_);
        keel_engine_close(engine_);
    }
    CpuSession(const CpuSession&) = delete;
    CpuSession& operator=(const CpuSession&) = delete;

    bool open() const { return status_ == 0; }
    const std::string& openError() const { return open_err_; }
    const std::filesystem::path& path() const { return path_; }
    keel_engine* engine() const { return engine_; }
    kv_cache* cache() { return &cache_; }
    cpu_decode_scratch* scratch() { return &scratch_; }
    // Decodes token at pos; logits when asked.
    void step(std::int32_t token, std::int32_t pos, float* logits) {
        forward_token_raw_swa_cpu_decode_scratch(logits, engine_, &engine_->weights, &cache_, token, pos,
                                                 engine_->dir_steering, &scratch_, engine_->dir_steering_attn,
                                                 engine_->dir_steering_ffn);
    }
    // A fresh cache for the next run.
    void reset(std::uint32_t ctx = 512) {
        kv_cache_free(&cache_);
        kv_cache_init(&cache_, ctx, 0);
    }

private:
    ScopedKeelHome home_;
    base::ScopedSwitches switches_{base::readSwitches(std::getenv)};  // the lock file of this home
    std::filesystem::path path_;
    keel_engine* engine_ = nullptr;
    int status_ = 1;
    std::string open_err_;
    kv_cache cache_{};
    cpu_decode_scratch scratch_{};
};

// llama.cpp on one thread over a file, closed at the end of the scope.
class LlamaFile {
public:
    explicit LlamaFile(const std::filesystem::path& path) {
        vantor_llama_set_threads(1);
        engine_ = vantor_llama_open(path.c_str(), 0, err_, sizeof err_);
    }
    ~LlamaFile() {
        if (engine_ != nullptr) vantor_llama_close(engine_);
    }
    LlamaFile(const LlamaFile&) = delete;
    LlamaFile& operator=(const LlamaFile&) = delete;
    vantor_llama_engine* get() const { return engine_; }
    const char* error() const { return err_; }

private:
    char err_[512] = {};
    vantor_llama_engine* engine_ = nullptr;
};

inline std::vector<std::int32_t> promptOf(std::size_t n, std::uint32_t seed) {
    std::vector<std::int32_t> tokens;
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        tokens.push_back(static_cast<std::int32_t>(32 + (x >> 16) % 90));
    }
    return tokens;
}

// The tiny file with Q4_K experts on every layer, where keel and llama.cpp
// can be held to a tolerance (the tiny file's own expert types amplify
// rounding too much for that), with an output head that follows the input
// token: under seed 13 a 40-token prompt's greedy steps walk through nine
// tokens, and the 300-token one's through several.
inline fixtures::KeelDsv4Geometry llamaAgreementGeometry() {
    fixtures::KeelDsv4Geometry g = fixtures::keelTinyDsv4Geometry();
    g.expertTypes.assign(g.layers, {fixtures::GgmlType::Q4_K, fixtures::GgmlType::Q4_K});
    g.outputEchoesEmbedding = true;
    g.seed = 13;
    return g;
}

inline std::int32_t argmax(const float* logits, std::size_t n) {
    return static_cast<std::int32_t>(std::max_element(logits, logits + n) - logits);
}

}  // namespace keel_test
