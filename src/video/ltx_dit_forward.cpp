/*
 * Turns one set of noisy video and audio tokens into velocities, and ditX0 turns those into clean
 * estimates. ditGeometry fits the config to the weight file first, because the head counts, head
 * widths and depth it writes shape every later pass. ditForward checks the override length, loads
 * the streamed file if one is configured, and runs forwardGraph inside runDit, so helpers below
 * can throw DitFailure instead of returning errors. forwardGraph embeds the tokens, builds
 * modulations and rotary tables once, loops over the layers and ends in two output blocks. MLX
 * arrays are lazy, so much of this only builds a graph.
 */
#include "video/ltx_dit_forward.h"

#include <atomic>
#include <cmath>
#include <string>

#include "models/weight_map.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace ltx_video {
namespace {

// Divisors for the three position coordinates in their stored order: time, y, x. ditRope maps 0 to
// each maximum onto -1 to 1.
constexpr std::array<float, 3> kVideoMaxima{20.0f, 2048.0f, 2048.0f};
// Audio tokens and the video tokens' cross-modal times share this maximum, so equal times get
// equal angles in both streams.
constexpr std::array<float, 1> kTimeMaxima{20.0f};
constexpr std::size_t kMaxStreamedEntriesPerLayer = 256;
// Without streaming the graph is evaluated after layers 7, 15, 23 and so on, which bounds how much
// unevaluated work and intermediate memory piles up.
constexpr int kEvalEvery = 8;

// A plain tally shared by all threads; relaxed ordering is enough because no other data is
// published through it.
std::atomic<std::uint64_t> forwardPasses{0};

// Looks up a tensor outside the numbered layers and throws when it is absent. The reference points
// into the map, so the entry must outlive its use.
const mx::array& needGlobal(const Component& map, const std::string& key) {
    const mx::array* t = map.find(key);
    if (t == nullptr) throw DitFailure{{"MissingConnectorWeight", key}};
    return *t;
}

// x Wᵀ + b with the dense tensors under `prefix`, both required, in the
// weight's element type (a float32 input would widen the whole weight).
mx::array dense(const Component& map, const std::string& prefix, const mx::array& x) {
    const mx::array& w = needGlobal(map, prefix + ".weight");
    const mx::array& b = needGlobal(map, prefix + ".bias");
    return mx::add(mx::matmul(mx::astype(x, w.dtype()), mx::transpose(w, {1, 0})), b);
}

mx::array silu(const mx::array& x) { return mx::multiply(x, mx::sigmoid(x)); }

// (modulation, embedded timestep) of adaptive-norm family `family` over the embedding.
std::pair<mx::array, mx::array> adaLNSingle(const Component& map, const mx::array& embedding, const std::string& family) {
    const mx::array h = silu(dense(map, family + ".emb.timestep_embedder.linear1", embedding));
    mx::array e = dense(map, family + ".emb.timestep_embedder.linear2", h);
    // The modulation is projected from the activated embedding, while the embedding itself is
    // returned before activation, because outputBlock adds that form to its table.
    mx::array modulation = dense(map, family + ".linear", silu(e));
    return {std::move(modulation), std::move(e)};
}

// The sinusoid of one time per token, or of `scalar` alone without a mask.
mx::array embeddingOf(float scale, float sigma, const std::vector<float>* mask, std::size_t n) {
    // One row is enough here, as it broadcasts over the tokens. With a mask each token gets its
    // own time: scale 1000, sigma 0.7 and mask {1, 0} give times 700 and 0, so a clean token is
    // treated as noise-free. The mask must hold at least n entries.
    if (mask == nullptr) {
        const float t = scale * sigma;
        return ditTimestepSinusoid({&t, 1});
    }
    std::vector<float> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = scale * sigma * (*mask)[i];
    return ditTimestepSinusoid(t);
}

// The reference tail's extra angle: rows from `tail` on turned by φ_k on pair k.
void applySourcePhase(const LtxConfig& config, int nv, DitRopeTables& rope) {
    const float id = config.source_phase_id, scale = config.source_phase_scale;
    const int tail = static_cast<int>(config.reference_tail_start);
    // A zero id or scale means no turn, and a tail at 0 or at or past the last token leaves no
    // split between target and reference rows; the tables then stay as they are.
    if (id == 0.0f || scale == 0.0f || tail <= 0 || tail >= nv) return;
    const int hd = static_cast<int>(config.video_head_dim), half = hd / 2;
    // Cosine 1 and sine 0 are the identity rotation, so rows before the tail come through
    // unchanged.
    std::vector<float> c(static_cast<std::size_t>(nv) * half, 1.0f), s(c.size(), 0.0f);
    for (int k = 0; k < half; ++k) {
        // The angle shrinks with the pair index: with a head width of 128, pair 0 turns by id *
        // scale and pair 32 by a hundredth of that.
        const float phi = id * scale * std::pow(10000.0f, -2.0f * static_cast<float>(k) / static_cast<float>(hd));
        for (int n = tail; n < nv; ++n) {
            c[static_cast<std::size_t>(n) * half + k] = std::cos(phi);
            s[static_cast<std::size_t>(n) * half + k] = std::sin(phi);
        }
    }
    const mx::array C(c, {1, 1, nv, half}), S(s, {1, 1, nv, half});
    // Angle addition: cos(a + φ) = cos a cos φ − sin a sin φ, and likewise for the sine. Both
    // results are built before either table is replaced, since each needs both old tables.
    mx::array cosT = mx::subtract(mx::multiply(rope.video_cos, C), mx::multiply(rope.video_sin, S));
    mx::array sinT = mx::add(mx::multiply(rope.video_cos, S), mx::multiply(rope.video_sin, C));
    rope.video_cos = std::move(cosT);
    rope.video_sin = std::move(sinT);
}

mx::array outputBlock(float eps, const Component& map, const mx::array& hidden, const mx::array& embedded,
                      const std::string& table, const std::string& projection, int width, std::uint32_t ntok) {
    const mx::array t = mx::slice(needDit(map, table), {0, 0}, {2, width});
    // A token count of 0 means the pass had no mask, so the embedding is a single row; it becomes
    // [1, 1, width] and broadcasts over all tokens.
    const mx::array e = mx::reshape(embedded, {1, static_cast<int>(std::max<std::uint32_t>(ntok, 1)), width});
    // Row 0 of the table is the shift and row 1 the scale, each offset by the timestep embedding.
    const mx::array shift = mx::add(mx::slice(t, {0, 0}, {1, width}), e);
    const mx::array scale = mx::add(mx::slice(t, {1, 0}, {2, width}), e);
    mx::array y = mx::fast::layer_norm(hidden, std::nullopt, std::nullopt, eps);
    // The 1 added to the scale makes a zero scale and shift leave the normalised tokens unchanged.
    y = mx::add(mx::multiply(y, mx::add(scale, mx::array(1.0f))), shift);
    return dense(map, projection, y);
}

// Removes layer `layer`'s entries from the streamed map, at most 256.
void dropLayer(Component& streamed, std::uint32_t layer) {
    const std::string prefix = blockKey(layer, "");
    // Names are collected first, because erasing an entry while the range loop stands on it would
    // invalidate the iterator.
    std::vector<std::string> names;
    for (const auto& [name, array] : streamed.map)
        if (name.starts_with(prefix) && names.size() < kMaxStreamedEntriesPerLayer) names.push_back(name);
    for (const auto& name : names) streamed.map.erase(name);
}

std::pair<mx::array, mx::array> forwardGraph(const DitWeights& weights, const LtxConfig& config, const DitInputs& in,
                                             Component* streamed) {
    const Component& map = weights.weights;
    // The video count comes from the positions, three floats per token, and the audio count from
    // the token array, so positions and tokens must describe the same sequence.
    const int nv = static_cast<int>(in.video_positions.size() / 3);
    const int na = in.audio_tokens.shape(1);
    const int dv = static_cast<int>(config.video_heads * config.video_head_dim);
    const int da = static_cast<int>(config.audio_heads * config.audio_head_dim);

    mx::array vh = dense(map, "transformer.patchify_proj", in.video_tokens);
    mx::array ah = dense(map, "transformer.audio_patchify_proj", in.audio_tokens);
    if (config.use_keyframes_abs_pos_embedding && in.video_mask != nullptr) {
        if (const mx::array* keyframe = map.find("transformer.keyframes_abs_pos_embedding")) {
            std::vector<float> w(in.video_mask->size());
            // The weight is the mask reversed: a clean token (mask 0) receives the whole keyframe
            // embedding, a fully noisy one (mask 1) none, and 0.25 gives 0.75 of it. If the tensor
            // is not in the map the step is skipped.
            for (std::size_t i = 0; i < w.size(); ++i) w[i] = 1.0f - (*in.video_mask)[i];
            const mx::array wa = mx::astype(mx::array(w, {1, static_cast<int>(w.size()), 1}), mx::bfloat16);
            vh = mx::add(vh, mx::multiply(wa, mx::reshape(*keyframe, {1, 1, dv})));
        }
    }

    const float ts = config.timestep_scale;
    const float sigmaA = in.audio_sigma.value_or(in.sigma);
    const mx::array ev = embeddingOf(ts, in.sigma, in.video_mask, static_cast<std::size_t>(nv));
    // Without an audio sigma the audio families take the video timestep, σa = σ.
    const mx::array ea = embeddingOf(ts, sigmaA, in.audio_mask, static_cast<std::size_t>(na));
    // The cross-modal gates take the raw sigma, without timestep_scale: at sigma 0.7 and scale
    // 1000 they see 0.7 where the other video families see 700.
    const float eg = in.sigma;
    const mx::array gate = ditTimestepSinusoid({&eg, 1});
    // The prompt families modulate per pass, not per token, so they use the scaled sigma without
    // the mask.
    const float evScalar = ts * in.sigma;
    const mx::array evPrompt = ditTimestepSinusoid({&evScalar, 1});

    DitModulations mod;
    // Zero tells later code that the modulation has one shared row; otherwise it has one row per
    // token.
    mod.ntok_v = in.video_mask != nullptr ? static_cast<std::uint32_t>(nv) : 0;
    mod.ntok_a = in.audio_mask != nullptr ? static_cast<std::uint32_t>(na) : 0;
    auto [videoMod, videoEmbedded] = adaLNSingle(map, ev, "transformer.adaln_single");
    mod.video = std::move(videoMod);
    mod.video_cross = adaLNSingle(map, ev, "transformer.av_ca_video_scale_shift_adaln_single").first;
    auto [audioMod, audioEmbedded] = adaLNSingle(map, ea, "transformer.audio_adaln_single");
    mod.audio = std::move(audioMod);
    mod.audio_cross = adaLNSingle(map, ea, "transformer.av_ca_audio_scale_shift_adaln_single").first;
    mod.a2v_gate = adaLNSingle(map, gate, "transformer.av_ca_a2v_gate_adaln_single").first;
    mod.v2a_gate = adaLNSingle(map, gate, "transformer.av_ca_v2a_gate_adaln_single").first;
    mod.video_prompt = adaLNSingle(map, evPrompt, "transformer.prompt_adaln_single").first;
    mod.audio_prompt = adaLNSingle(map, evPrompt, "transformer.audio_prompt_adaln_single").first;

    std::vector<float> videoTimes(static_cast<std::size_t>(nv));
    if (config.cross_time_override) {
        // ditForward has already checked that the override has exactly nv entries, which ditRope
        // relies on when it indexes by token.
        videoTimes = *config.cross_time_override;
    } else {
        // Every third float, starting at 0, is the time coordinate.
        for (int i = 0; i < nv; ++i) videoTimes[static_cast<std::size_t>(i)] = in.video_positions[3 * static_cast<std::size_t>(i)];
    }
    const int vhN = static_cast<int>(config.video_heads), vhd = static_cast<int>(config.video_head_dim);
    const int ahN = static_cast<int>(config.audio_heads), ahd = static_cast<int>(config.audio_head_dim);
    auto [vc, vs] = ditRope(in.video_positions, nv, 3, vhN, vhd, kVideoMaxima);
    auto [ac, as] = ditRope(in.audio_positions, na, 1, ahN, ahd, kTimeMaxima);
    // The video's cross-modal table uses the audio head layout, because both cross-attentions work
    // at the audio width (see the module table in checkLayer).
    auto [vtc, vts] = ditRope(videoTimes, nv, 1, ahN, ahd, kTimeMaxima);
    // The audio pair goes in twice: audio positions are already times alone, so the same table
    // serves audio self-attention and the cross-modal attention.
    DitRopeTables rope{vc, vs, ac, as, vtc, vts, ac, as};
    applySourcePhase(config, nv, rope);

    // Defaults for null masks and pass are named locals, so they live through the whole layer
    // loop.
    const DitMasks noMasks;
    const DitPass plain;
    const DitLayerInputs layerInputs{mod, in.video_context, in.audio_context, rope,
                                     in.masks != nullptr ? *in.masks : noMasks, in.pass != nullptr ? *in.pass : plain};
    DitWeights streamedWeights;
    if (streamed != nullptr) {
        // Swapping hands over the streamed entries without copying them. Only the layers read from
        // this set; the embeddings, adaptive-norm families and output blocks still come from
        // `map`, which must therefore hold them in streaming mode too.
        streamedWeights.weights.map.swap(streamed->map);
        streamedWeights.loras = weights.loras;
        streamedWeights.quant_bits = config.quant_bits;
        streamedWeights.quant_group_size = config.quant_group_size;
    }
    const DitWeights& layerWeights = streamed != nullptr ? streamedWeights : weights;
    for (std::uint32_t i = 0; i < config.num_layers; ++i) {
        auto layer = ditBlock(layerWeights, config, i, vh, ah, layerInputs);
        // The layer's returned error is rethrown so that it leaves by the same route as a missing
        // global tensor.
        if (!layer) throw DitFailure{layer.error()};
        vh = std::move(layer->first);
        ah = std::move(layer->second);
        // When streaming, the evaluation has to come before dropLayer: an unevaluated result keeps
        // its input arrays alive, so erasing the layer's entries first would free nothing and the
        // weights would pile up across layers.
        if (streamed != nullptr || static_cast<int>(i % kEvalEvery) == kEvalEvery - 1) mx::eval({vh, ah});
        if (streamed != nullptr) dropLayer(streamedWeights.weights, i);
    }
    // Gives the remaining entries back to the caller's component, which ditForward then releases.
    if (streamed != nullptr) streamed->map.swap(streamedWeights.weights.map);

    mx::array video = outputBlock(config.norm_eps, map, vh, videoEmbedded, "transformer.scale_shift_table",
                                  "transformer.proj_out", dv, mod.ntok_v);
    mx::array audio = outputBlock(config.norm_eps, map, ah, audioEmbedded, "transformer.audio_scale_shift_table",
                                  "transformer.audio_proj_out", da, mod.ntok_a);
    return {std::move(video), std::move(audio)};
}

// Layer `layer`'s gated attention modules and feed-forwards fit the sizes.
base::Result<void> checkLayer(const Component& w, std::uint32_t layer, int dv, int da) {
    // q is the width of the queries and of the output, kv that of the attended stream, and inner
    // the width across all heads.
    struct Module {
        const char* name;
        int q, kv, inner;
    };
    // In the cross-modal modules the first width belongs to the stream being updated:
    // audio_to_video_attn takes queries of width dv, reads audio of width da and writes back dv.
    // Both directions attend at width da.
    const Module modules[] = {{"attn1", dv, dv, dv},       {"audio_attn1", da, da, da},
                              {"attn2", dv, dv, dv},       {"audio_attn2", da, da, da},
                              {"audio_to_video_attn", dv, da, da}, {"video_to_audio_attn", da, dv, da}};
    for (const Module& m : modules) {
        const std::string p = blockKey(layer, m.name);
        for (auto [suffix, in, out] : {std::tuple{".to_q", m.q, m.inner}, std::tuple{".to_k", m.kv, m.inner},
                                       std::tuple{".to_v", m.kv, m.inner}, std::tuple{".to_out", m.inner, m.q}}) {
            if (auto fits = weight_map::checkLinear(w, p + suffix, in, out); !fits) return fits;
        }
        for (const char* norm : {".q_norm.weight", ".k_norm.weight"})
            if (auto fits = weight_map::checkShape(w, p + norm, {m.inner}); !fits) return fits;
    }
    for (auto [module, width] : {std::pair{"ff", dv}, std::pair{"audio_ff", da}}) {
        const std::string p = blockKey(layer, module);
        // The hidden width is not configured; it is read from proj_in's rows, and proj_out must
        // then take that same width as its input.
        const mx::array* in = w.find(p + ".proj_in.weight");
        const int inner = in != nullptr && in->ndim() == 2 ? in->shape(0) : -1;
        if (auto fits = weight_map::checkLinear(w, p + ".proj_in", width, inner); !fits) return fits;
        if (inner > 0)
            if (auto fits = weight_map::checkLinear(w, p + ".proj_out", inner, width); !fits) return fits;
    }
    return {};
}

// The row count of a linear weight is its output width. A missing tensor or one that is not 2-D
// gives 0, which ditGeometry reads as absent.
int rowsOf(const Component& w, const std::string& key) {
    const mx::array* t = w.find(key);
    return t != nullptr && t->ndim() == 2 ? t->shape(0) : 0;
}

}  // namespace

// Integer division can leave entries over, and these become the pad. For 32 heads of width 128,
// three coordinates give nf = 4096 / 6 = 682 and pad = 2048 - 2046 = 2; one coordinate gives nf =
// 2048 and no pad.
std::pair<int, int> ditRopeLayout(int heads, int headDim, int dims) {
    const int inner = heads * headDim, half = inner / 2;
    const int nf = inner / (2 * dims);
    return {nf, half - nf * dims};
}

// Each row holds 128 cosines, then 128 sines at the same frequencies, so time 0 gives 128 ones
// followed by 128 zeros.
mx::array ditTimestepSinusoid(std::span<const float> t) {
    const int n = static_cast<int>(t.size());
    std::vector<float> out(static_cast<std::size_t>(n) * 256);
    const float step = -0.071955785f;
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 128; ++k) {
            const float f = std::exp(step * static_cast<float>(k));
            out[static_cast<std::size_t>(i) * 256 + k] = std::cos(t[i] * f);
            out[static_cast<std::size_t>(i) * 256 + 128 + k] = std::sin(t[i] * f);
        }
    }
    return mx::array(out, {n, 256});
}

std::pair<mx::array, mx::array> ditRope(std::span<const float> positions, int n, int dims, int heads, int headDim,
                                        std::span<const float> maxima) {
    const auto [nf, pad] = ditRopeLayout(heads, headDim, dims);
    const int half = heads * headDim / 2, hh = headDim / 2;
    std::vector<float> freq(static_cast<std::size_t>(nf));
    for (int k = 0; k < nf; ++k) {
        // The exponent runs from 0 to 1 over the frequencies; a single frequency takes 0, avoiding
        // a division by zero.
        const float e = nf > 1 ? static_cast<float>(k) / static_cast<float>(nf - 1) : 0.0f;
        freq[static_cast<std::size_t>(k)] = std::pow(10000.0f, e) * 1.5707964f;
    }
    // [heads, n, hh] laid out directly: entry j of the token row is head j / hh, column j % hh.
    std::vector<float> c(static_cast<std::size_t>(heads) * n * hh, 1.0f), s(c.size(), 0.0f);
    for (int t = 0; t < n; ++t) {
        for (int k = 0; k < nf; ++k) {
            for (int d = 0; d < dims; ++d) {
                // Rescales the coordinate to -1 to 1: 512 against a maximum of 2048 gives -0.5.
                const float u = 2.0f * (positions[static_cast<std::size_t>(t) * dims + d] / maxima[d]) - 1.0f;
                const float angle = freq[static_cast<std::size_t>(k)] * u;
                // The coordinates are interleaved within each frequency, after the pad. With pad 2
                // and three coordinates, frequency 1 of the last coordinate lands at 2 + 3 + 2 =
                // 7. Entries below the pad keep cosine 1 and sine 0, that is, no rotation.
                const int j = pad + k * dims + d;
                if (j >= half) continue;
                const std::size_t at = (static_cast<std::size_t>(j / hh) * n + t) * hh + j % hh;
                c[at] = std::cos(angle);
                s[at] = std::sin(angle);
            }
        }
    }
    return {mx::array(c, {1, heads, n, hh}), mx::array(s, {1, heads, n, hh})};
}

// Writes into config as it goes, so a failed call can leave it partly updated.
base::Result<void> ditGeometry(const Component& w, LtxConfig& config) {
    const int dv = rowsOf(w, "transformer.patchify_proj.weight");
    const int da = rowsOf(w, "transformer.audio_patchify_proj.weight");
    if (dv == 0) return base::fail("MissingDitWeight", "transformer.patchify_proj.weight");
    if (da == 0) return base::fail("MissingDitWeight", "transformer.audio_patchify_proj.weight");
    const int vh = rowsOf(w, blockKey(0, "attn1.to_gate_logits.weight"));
    const int ah = rowsOf(w, blockKey(0, "audio_attn1.to_gate_logits.weight"));
    // The gate has one row per head. Its count replaces the configured one only if it divides the
    // width evenly: 32 rows at width 4096 give a head width of 128. Otherwise the configured count
    // stays and is the divisor below, so it must not be zero.
    if (vh > 0 && dv % vh == 0) config.video_heads = static_cast<std::uint32_t>(vh);
    if (ah > 0 && da % ah == 0) config.audio_heads = static_cast<std::uint32_t>(ah);
    config.video_head_dim = static_cast<std::uint32_t>(dv) / config.video_heads;
    config.audio_head_dim = static_cast<std::uint32_t>(da) / config.audio_heads;

    std::uint32_t present = 0;
    while (w.find(blockKey(present, "attn1.to_q.weight")) != nullptr) ++present;
    // Blocks are counted from 0 up to the first gap. A configured 48 with blocks 0 to 46 present
    // is refused naming block 47, while a configured count below the number present is accepted
    // and only those first layers are used.
    if (config.layers_configured && config.num_layers > present)
        return base::fail("MissingDitWeight", "config.json gives " + std::to_string(config.num_layers) +
                                                  " layers; the file holds " + std::to_string(present) + ", first missing " +
                                                  blockKey(present, "attn1.to_q.weight"));
    if (!config.layers_configured) config.num_layers = present;
    for (std::uint32_t i = 0; i < config.num_layers; ++i)
        if (auto fits = checkLayer(w, i, dv, da); !fits) return fits;
    return {};
}

base::Result<std::pair<mx::array, mx::array>> ditForward(const DitWeights& weights, const LtxConfig& config,
                                                         const DitInputs& in) {
    // Counted before any check, so passes that fail are included.
    forwardPasses.fetch_add(1, std::memory_order_relaxed);
    const std::size_t nv = in.video_positions.size() / 3;
    if (config.cross_time_override && config.cross_time_override->size() != nv)
        return base::fail("CrossTimeLengthMismatch", std::to_string(config.cross_time_override->size()) + " times for " +
                                                         std::to_string(nv) + " video tokens");
    std::optional<Component> streamed;
    // The file is loaded anew for every pass, because forwardGraph erases each layer's entries
    // once the layer has run.
    if (config.stream_path) {
        auto loaded = weight_map::loadFile(*config.stream_path, mx::SafetensorsReading::read_on_eval);
        if (!loaded) return std::unexpected(loaded.error());
        streamed = std::move(*loaded);
    }
    auto result = runDit([&] { return forwardGraph(weights, config, in, streamed ? &*streamed : nullptr); });
    // Reached whether the result is a value or an error, so the entries left after the last layer
    // are released either way.
    if (streamed) streamed->deinit();
    return result;
}

std::uint64_t ditForwardCount() { return forwardPasses.load(std::memory_order_relaxed); }

base::Result<std::pair<mx::array, mx::array>> ditX0(const DitWeights& weights, const LtxConfig& config,
                                                    const DitInputs& in) {
    auto velocity = ditForward(weights, config, in);
    if (!velocity) return std::unexpected(velocity.error());
    return runDit([&] {
        mx::array sigmaV(in.sigma);
        if (in.video_mask != nullptr) {
            std::vector<float> s(in.video_mask->size());
            // A clean token (mask 0) gets sigma 0 and so comes back as its input value. At sigma
            // 0.7, a noisy token of 1.0 with velocity 0.5 becomes 0.65.
            for (std::size_t i = 0; i < s.size(); ++i) s[i] = in.sigma * (*in.video_mask)[i];
            sigmaV = mx::array(s, {1, static_cast<int>(s.size()), 1});
        }
        // Must follow the same fallback as forwardGraph, so the step removed matches the noise
        // level the velocity was predicted for.
        const float sigmaA = in.audio_sigma.value_or(in.sigma);
        // The cast comes last, so the subtraction runs in the operands' own promoted type.
        mx::array video = mx::astype(mx::subtract(in.video_tokens, mx::multiply(velocity->first, sigmaV)), mx::bfloat16);
        mx::array audio =
            mx::astype(mx::subtract(in.audio_tokens, mx::multiply(velocity->second, mx::array(sigmaA))), mx::bfloat16);
        return std::pair{std::move(video), std::move(audio)};
    });
}

}  // namespace ltx_video
