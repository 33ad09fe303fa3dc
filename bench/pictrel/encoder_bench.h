#pragma once
// What the text-encoder benches share: seeded weights written both as an
// affine 8-bit checkpoint (groups of 64) for the encoder library and as
// Q8_0 GGUF tensors for llama.cpp, the decode bound of a step's weight
// bytes at the measured read bandwidth, and llama.cpp's best prefill of a
// prompt over a few thread and attention settings.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../mx/bandwidth.h"
#include "../mx/timing.h"
#include "fixtures/affine_quant.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/safetensors_writer.h"
#include "llama_shim/llama_shim.h"

namespace encoder_bench {

constexpr int kGroup = 64;

// Both files, tensor by tensor, from the same seeded values.
struct Writers {
    fixtures::SafetensorsWriter folder;
    fixtures::GgufWriter gguf{3};
    std::uint64_t seed = 1;
    bool withGguf = true;  // false: the folder alone

    void matrix(const std::string& name, const std::string& ggufName, int rows, int cols) {
        const std::vector<float> w = fixtures::seededFloats(seed++, static_cast<std::size_t>(rows) * cols,
                                                            1.7f / std::sqrt(static_cast<float>(cols)));
        const fixtures::AffineQuantized q = fixtures::quantizeAffine(w, rows, cols, 8, kGroup);
        const std::string base = name.substr(0, name.size() - std::string(".weight").size());
        folder.addU32(name, {rows, cols / 4}, q.packed);
        folder.addBF16(base + ".scales", {rows, cols / kGroup}, q.scales);
        folder.addBF16(base + ".biases", {rows, cols / kGroup}, q.biases);
        if (withGguf)
            gguf.addTensorQ8_0(ggufName, {static_cast<std::uint64_t>(cols), static_cast<std::uint64_t>(rows)}, w);
    }
    void norm(const std::string& name, const std::string& ggufName, int width) {
        const std::vector<float> ones(static_cast<std::size_t>(width), 1.0f);
        folder.addBF16(name, {width}, ones);
        if (withGguf) gguf.addTensorF32(ggufName, {static_cast<std::uint64_t>(width)}, ones);
    }
    // Decoder layer `l` of a llama-style model, with query and key norms when asked.
    void layer(int l, int hidden, int heads, int kvHeads, int headDim, int ffn, bool headNorms) {
        const std::string p = "model.layers." + std::to_string(l) + ".", g = "blk." + std::to_string(l) + ".";
        norm(p + "input_layernorm.weight", g + "attn_norm.weight", hidden);
        norm(p + "post_attention_layernorm.weight", g + "ffn_norm.weight", hidden);
        if (headNorms) {
            norm(p + "self_attn.q_norm.weight", g + "attn_q_norm.weight", headDim);
            norm(p + "self_attn.k_norm.weight", g + "attn_k_norm.weight", headDim);
        }
        matrix(p + "self_attn.q_proj.weight", g + "attn_q.weight", heads * headDim, hidden);
        matrix(p + "self_attn.k_proj.weight", g + "attn_k.weight", kvHeads * headDim, hidden);
        matrix(p + "self_attn.v_proj.weight", g + "attn_v.weight", kvHeads * headDim, hidden);
        matrix(p + "self_attn.o_proj.weight", g + "attn_output.weight", hidden, heads * headDim);
        matrix(p + "mlp.gate_proj.weight", g + "ffn_gate.weight", ffn, hidden);
        matrix(p + "mlp.up_proj.weight", g + "ffn_up.weight", ffn, hidden);
        matrix(p + "mlp.down_proj.weight", g + "ffn_down.weight", hidden, ffn);
    }
};

// The decode rate a step reading `bytes` of weights cannot pass: the best
// of five passes of the read-bandwidth probe over the bytes. Prints all three.
inline double decodeBound(double bytes) {
    double bandwidth = 0;
    {
        bench::BandwidthProbe probe;
        for (int i = 0; i < 5; ++i) bandwidth = std::max(bandwidth, probe.pass(1e9));
    }
    const double bound = bandwidth / bytes;
    std::printf("weights read per step: %.2f GB; read bandwidth: %.1f GB/s; bound: %.1f tokens/s\n", bytes / 1e9,
                bandwidth / 1e9, bound);
    return bound;
}

// llama.cpp's best prefill of the ids into an empty context, printing each setting.
inline double llamaBestSeconds(const std::string& gguf, const std::vector<std::int32_t>& ids, int reps) {
    char err[256] = {};
    vantor_llama_engine* engine = vantor_llama_open(gguf.c_str(), 0, err, sizeof err);
    if (!engine) {
        std::fprintf(stderr, "llama.cpp: %s\n", err);
        std::exit(1);
    }
    const int cores = vantor_llama_physical_cores(), tokens = static_cast<int>(ids.size());
    double best = 1e30;
    for (int threads : {cores, cores / 2, cores / 4})
        for (int flash : {0, 1}) {
            vantor_llama_context_options options = vantor_llama_default_context_options();
            options.n_threads = threads;
            options.flash_attn = flash;
            options.n_batch = tokens;
            options.n_ubatch = tokens;
            vantor_llama_set_context_options(&options);
            vantor_llama_session* session =
                vantor_llama_session_create_kv_quant(engine, 2 * tokens, 0, 0, err, sizeof err);
            const double seconds = bench::best_seconds(reps, [&] {
                vantor_llama_session_reset(session);
                if (vantor_llama_session_sync(session, ids.data(), tokens, err, sizeof err) != 0) {
                    std::fprintf(stderr, "llama.cpp: %s\n", err);
                    std::exit(1);
                }
            });
            std::printf("  llama.cpp, %d threads, flash attention %s: %.1f ms\n", threads, flash ? "on" : "off",
                        seconds * 1e3);
            best = std::min(best, seconds);
            vantor_llama_session_free(session);
        }
    vantor_llama_close(engine);
    return best;
}

}  // namespace encoder_bench
