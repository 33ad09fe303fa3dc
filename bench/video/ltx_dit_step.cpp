// One clean estimate of the LTX audio-video transformer (ditX0, neutral
// guidance: one pass) at the real widths (video 32 heads of 128, audio 32
// of 64, feed-forwards 4x wide, layer linears 4-bit in groups of 64, dense
// globals), 2 of its 48 layers, over a 9-frame 384 x 256 clip (192 video
// tokens), 9 audio tokens and 1,024-token text contexts, with seeded
// weights. The pass's work is counted from the shapes (every linear over its
// token count, both attention products) and set against the array runtime's
// quantized-matmul rate on the pass's largest product (the video text
// attention's key and value projections, [1024, 4096] by [4096, 4096]),
// timed in the same run. Target: ratio >= 0.5.
//
// Then the same pass with the layers streamed from the transformer file: the
// accounted peak during the pass against the resident pass's. Target <= 0.65.
// With 2 layers the dense globals (the adaptive-norm families, about 870 MB)
// outweigh the layers, so the peaks above the globals are shown as well.
//
//   bench_ltx_dit_step [rounds]   (default 2, after one warm-up)
#include <algorithm>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../fastest.h"
#include "fixtures/temp_dir.h"
#include "mx/io.h"
#include "mx/memory.h"
#include "mx/node_times.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "video/ltx_dit_forward.h"
#include "video/ltx_tokens.h"

namespace {

constexpr int kDv = 4096, kDa = 2048, kLayers = 2, kNv = 192, kNa = 9, kT = 1024, kGroup = 64;

double best(int rounds, const std::function<void()>& run) {
    return benchsupport::fastest(rounds, run, benchsupport::WarmUp::once);
}

std::uint64_t nextSeed = 1;

mx::array normal(const mx::Shape& shape, float scale) {
    return mx::astype(mx::multiply(mx::random::normal(shape, mx::float32, 0, 1, mx::random::key(nextSeed++)), mx::array(scale)),
                      mx::bfloat16);
}

void dense(ltx_video::Component& w, const std::string& prefix, int out, int in) {
    w.map.insert_or_assign(prefix + ".weight", normal({out, in}, 1.0f / static_cast<float>(in)));
    w.map.insert_or_assign(prefix + ".bias", normal({out}, 0.01f));
}

// A 4-bit linear: random codes, scales near 1/(8·√in), offsets centring the codes.
void quant(ltx_video::Component& w, const std::string& prefix, int out, int in) {
    w.map.insert_or_assign(prefix + ".weight", mx::random::bits({out, in / 8}, 4, mx::random::key(nextSeed++)));
    const float s = 0.25f / std::sqrt(static_cast<float>(in));
    const mx::array scales = mx::astype(mx::full({out, in / kGroup}, mx::array(s)), mx::bfloat16);
    w.map.insert_or_assign(prefix + ".scales", scales);
    w.map.insert_or_assign(prefix + ".biases", mx::astype(mx::full({out, in / kGroup}, mx::array(-7.5f * s)), mx::bfloat16));
}

ltx_video::Component buildWeights() {
    ltx_video::Component w;
    dense(w, "transformer.patchify_proj", kDv, 128);
    dense(w, "transformer.audio_patchify_proj", kDa, 128);
    const std::tuple<const char*, int, int> families[] = {
        {"transformer.adaln_single", 9, kDv},           {"transformer.av_ca_video_scale_shift_adaln_single", 4, kDv},
        {"transformer.audio_adaln_single", 9, kDa},     {"transformer.av_ca_audio_scale_shift_adaln_single", 4, kDa},
        {"transformer.av_ca_a2v_gate_adaln_single", 1, kDv}, {"transformer.av_ca_v2a_gate_adaln_single", 1, kDa},
        {"transformer.prompt_adaln_single", 2, kDv},    {"transformer.audio_prompt_adaln_single", 2, kDa}};
    for (const auto& [family, rows, width] : families) {
        dense(w, std::string(family) + ".emb.timestep_embedder.linear1", width, 256);
        dense(w, std::string(family) + ".emb.timestep_embedder.linear2", width, width);
        dense(w, std::string(family) + ".linear", rows * width, width);
    }
    w.map.insert_or_assign("transformer.scale_shift_table", normal({2, kDv}, 0.1f));
    w.map.insert_or_assign("transformer.audio_scale_shift_table", normal({2, kDa}, 0.1f));
    dense(w, "transformer.proj_out", 128, kDv);
    dense(w, "transformer.audio_proj_out", 128, kDa);
    struct Module {
        const char* name;
        int q, kv, inner;
    };
    const Module modules[] = {{"attn1", kDv, kDv, kDv}, {"audio_attn1", kDa, kDa, kDa}, {"attn2", kDv, kDv, kDv},
                              {"audio_attn2", kDa, kDa, kDa}, {"audio_to_video_attn", kDv, kDa, kDa},
                              {"video_to_audio_attn", kDa, kDv, kDa}};
    for (int layer = 0; layer < kLayers; ++layer) {
        auto key = [&](const std::string& m) { return ltx_video::blockKey(static_cast<std::uint32_t>(layer), m); };
        w.map.insert_or_assign(key("scale_shift_table"), normal({9, kDv}, 0.1f));
        w.map.insert_or_assign(key("audio_scale_shift_table"), normal({9, kDa}, 0.1f));
        w.map.insert_or_assign(key("scale_shift_table_a2v_ca_video"), normal({5, kDv}, 0.1f));
        w.map.insert_or_assign(key("scale_shift_table_a2v_ca_audio"), normal({5, kDa}, 0.1f));
        w.map.insert_or_assign(key("prompt_scale_shift_table"), normal({2, kDv}, 0.1f));
        w.map.insert_or_assign(key("audio_prompt_scale_shift_table"), normal({2, kDa}, 0.1f));
        for (const Module& m : modules) {
            const std::string p = key(m.name);
            quant(w, p + ".to_q", m.inner, m.q);
            quant(w, p + ".to_k", m.inner, m.kv);
            quant(w, p + ".to_v", m.inner, m.kv);
            quant(w, p + ".to_gate_logits", 32, m.q);
            quant(w, p + ".to_out", m.q, m.inner);
            w.map.insert_or_assign(p + ".q_norm.weight", mx::astype(mx::ones({m.inner}), mx::bfloat16));
            w.map.insert_or_assign(p + ".k_norm.weight", mx::astype(mx::ones({m.inner}), mx::bfloat16));
        }
        quant(w, key("ff.proj_in"), 4 * kDv, kDv);
        quant(w, key("ff.proj_out"), kDv, 4 * kDv);
        quant(w, key("audio_ff.proj_in"), 4 * kDa, kDa);
        quant(w, key("audio_ff.proj_out"), kDa, 4 * kDa);
    }
    for (auto& [name, array] : w.map) array.eval();
    return w;
}

// 2 · tokens · in · out for one linear.
double lin(double tokens, double in, double out) { return 2 * tokens * in * out; }

double passFlops() {
    const double v = kNv, a = kNa, t = kT;
    auto attention = [](double tq, double tk, double qw, double kvw, double inner, double heads) {
        return lin(tq, qw, inner) * 2 + lin(tk, kvw, inner) * 2 + lin(tq, qw, heads) + lin(tq, inner, qw) +
               4 * tq * tk * inner;
    };
    const double layer = attention(v, v, kDv, kDv, kDv, 32) + attention(a, a, kDa, kDa, kDa, 32) +
                         attention(v, t, kDv, kDv, kDv, 32) + attention(a, t, kDa, kDa, kDa, 32) +
                         attention(v, a, kDv, kDa, kDa, 32) + attention(a, v, kDa, kDv, kDa, 32) +
                         2 * lin(v, kDv, 4 * kDv) + 2 * lin(a, kDa, 4 * kDa);
    return kLayers * layer;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    fixtures::TempDir dir;
    ltx_video::DitWeights weights;
    weights.weights = buildWeights();
    weights.quant_group_size = kGroup;
    ltx_video::LtxConfig config;
    if (auto sized = ltx_video::ditGeometry(weights.weights, config); !sized) {
        std::fprintf(stderr, "geometry: %s\n", sized.error().text().c_str());
        return 1;
    }
    const mx::array video = normal({1, kNv, 128}, 1.0f), audio = normal({1, kNa, 128}, 1.0f);
    const mx::array vctx = normal({1, kT, kDv}, 1.0f), actx = normal({1, kT, kDa}, 1.0f);
    mx::eval({video, audio, vctx, actx});
    const std::vector<float> vpos = ltx_video::computeVideoPositions(2, 8, 12, 25.0f);
    const std::vector<float> apos = ltx_video::computeAudioPositions(kNa);
    const ltx_video::DitInputs in{video, audio, vctx, actx, 0.7f, vpos, apos};
    auto pass = [&](const ltx_video::DitWeights& w, const ltx_video::LtxConfig& c) {
        auto x0 = ltx_video::ditX0(w, c, in);
        if (!x0) {
            std::fprintf(stderr, "pass: %s\n", x0.error().text().c_str());
            std::abort();
        }
        mx::eval({x0->first, x0->second});
    };
    const double step = best(rounds, [&] { pass(weights, config); });

    mx::start_node_times();
    pass(weights, config);
    const std::vector<mx::NodeTime> heaviest = mx::stop_node_times();

    const std::string k = ltx_video::blockKey(0, "attn2.to_k");
    const mx::array& kw = weights.weights.map.at(k + ".weight");
    const mx::array& ks = weights.weights.map.at(k + ".scales");
    const mx::array& kb = weights.weights.map.at(k + ".biases");
    const double product = best(rounds, [&] { mx::quantized_matmul(vctx, kw, ks, kb, true, kGroup, 4).eval(); });
    const double productRate = lin(kT, kDv, kDv) / product;
    const double passRate = passFlops() / step;

    // Peaks: the layers resident, then the layers streamed from the file with only the globals resident.
    const std::string file = (dir / "transformer.safetensors").string();
    std::vector<std::pair<std::string, mx::array>> all(weights.weights.map.begin(), weights.weights.map.end());
    if (!mx::save_safetensors(file, all)) return 1;
    all.clear();
    mx::clear_cache();
    mx::reset_peak_memory();
    pass(weights, config);
    const double resident = static_cast<double>(mx::get_peak_memory());
    ltx_video::DitWeights globals;
    globals.quant_group_size = kGroup;
    const std::string layerPrefix = "transformer.transformer_blocks.";
    for (const auto& [name, array] : weights.weights.map)
        if (!name.starts_with(layerPrefix)) globals.weights.map.insert_or_assign(name, array);
    std::size_t layerBytes = 0;
    for (const auto& [name, array] : weights.weights.map)
        if (name.starts_with(layerPrefix)) layerBytes += array.nbytes();
    weights.weights.deinit();
    ltx_video::LtxConfig streamedConfig = config;
    streamedConfig.stream_path = file;
    mx::clear_cache();
    const double globalsBytes = static_cast<double>(mx::get_active_memory());
    mx::reset_peak_memory();
    const double streamedStep = best(1, [&] { pass(globals, streamedConfig); });
    mx::clear_cache();
    mx::reset_peak_memory();
    pass(globals, streamedConfig);
    const double streamed = static_cast<double>(mx::get_peak_memory());

    std::printf("ltx transformer step: %d of 48 layers, video %d, audio %d, %d + %d tokens, %d-token contexts, 4-bit g%d\n",
                kLayers, kDv, kDa, kNv, kNa, kT, kGroup);
    std::printf("  ditX0 (resident)  %8.3f s   %7.1f GFLOP/s\n", step, passRate / 1e9);
    std::printf("  attn2 k product   %8.3f s   %7.1f GFLOP/s  ([%d, %d] x [%d, %d] quantized)\n", product,
                productRate / 1e9, kT, kDv, kDv, kDv);
    std::printf("  ratio             %8.2f      (target >= 0.5)\n", passRate / productRate);
    std::printf("  heaviest nodes of one pass:\n");
    for (std::size_t i = 0; i < std::min<std::size_t>(heaviest.size(), 6); ++i)
        std::printf("    %8.4f s  %4llu x  %s\n", heaviest[i].seconds, static_cast<unsigned long long>(heaviest[i].nodes),
                    heaviest[i].kind.c_str());
    std::printf("  ditX0 (streamed)  %8.3f s\n", streamedStep);
    std::printf("  peak resident     %8.1f MB  (layer weights %.1f MB, globals and inputs %.1f MB)\n", resident / 1e6,
                static_cast<double>(layerBytes) / 1e6, globalsBytes / 1e6);
    std::printf("  peak streamed     %8.1f MB\n", streamed / 1e6);
    std::printf("  streamed/resident %8.2f      (target <= 0.65)\n", streamed / resident);
    std::printf("  above the globals %8.2f      (the peaks less the resident globals and inputs)\n",
                (streamed - globalsBytes) / (resident - globalsBytes));
    return 0;
}
