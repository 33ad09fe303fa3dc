// LoRA fusing at klein-4B width against the same arithmetic as plain BLAS.
//
//   bench_lora_fusing [reps=3]
//
// The transformer is cut to one double-stream and one single-stream block
// at the klein 4B width (3072, feed-forward 9216) with float16 weights, as
// the BFL layout loads them; a rank-32 adapter (bfloat16) covers all twelve
// linear layers of both blocks. Best of `reps`, each case in the same run:
//   plain: mergeLoRAWeights into the float16 layers, against
//          cblas_sgemm W += s·B·A over float32 copies of the same shapes
//          (target: fused ≤ 1.5 × sgemm);
//   4-bit: mergeLoRAWeights into the model quantized to 4 bits in groups of
//          64 (dequantize → merge → requantize), against dequantize then
//          quantize of the same layers alone (target ≤ 1.3 ×).
#include <cblas.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../mx/timing.h"
#include "core/lora_adapter.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "flux2/weight_loader.h"
#include "flux2/zedu2_debug.h"
#include "mx/nn.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"

namespace {

constexpr int kRank = 32;

struct Layer {
    std::string base;  // diffusers base path of the adapter
    int in, out;
};

std::vector<Layer> layers(int d, int f) {
    const std::string b = "transformer_blocks.0.", s = "single_transformer_blocks.0.";
    return {{b + "attn.to_q", d, d},           {b + "attn.to_k", d, d},
            {b + "attn.to_v", d, d},           {b + "attn.add_q_proj", d, d},
            {b + "attn.add_k_proj", d, d},     {b + "attn.add_v_proj", d, d},
            {b + "attn.to_out.0", d, d},       {b + "attn.to_add_out", d, d},
            {b + "ff.activation.proj", d, 2 * f}, {b + "ff.linear_out", f, d},
            {s + "attn.to_qkv_mlp_proj", d, 3 * d + 2 * f}, {s + "attn.to_out", d + f, d}};
}

std::string writeAdapter(const fixtures::TempDir& dir, const std::vector<Layer>& targets) {
    fixtures::SafetensorsWriter w;
    std::uint64_t seed = 1;
    for (const auto& l : targets) {
        w.addBF16(l.base + ".lora_A.weight", {kRank, l.in}, fixtures::seededFloats(seed++, kRank * l.in, 0.02f));
        w.addBF16(l.base + ".lora_B.weight", {l.out, kRank}, fixtures::seededFloats(seed++, l.out * kRank, 0.02f));
    }
    w.setMetadata("lora_alpha", "16");
    w.setMetadata("lora_rank", std::to_string(kRank));
    const auto path = dir / "adapter.safetensors";
    w.write(path);
    return path.string();
}

// Every parameter replaced by seeded float16 values, evaluated.
void fillFloat16(mx::nn::Module& model) {
    std::vector<std::pair<std::string, mx::array>> filled;
    for (auto& [path, value] : mx::nn::flatten(model.parameters()))
        filled.emplace_back(path, mx::astype(mx::random::normal(value.shape(), mx::float32, 0.0f, 0.02f), mx::float16));
    model.update(mx::nn::unflatten(filled), false);
    std::vector<mx::array> arrays;
    for (auto& [path, value] : filled) arrays.push_back(value);
    mx::eval(arrays);
}

double sgemmSeconds(const std::vector<Layer>& targets, int reps) {
    struct Buffers {
        std::vector<float> w, a, b;
        int in, out;
    };
    std::vector<Buffers> buffers;
    for (const auto& l : targets)
        buffers.push_back({std::vector<float>(std::size_t(l.out) * l.in, 0.01f), std::vector<float>(kRank * l.in, 0.02f),
                           std::vector<float>(l.out * kRank, 0.02f), l.in, l.out});
    return bench::best_seconds(reps, [&] {
        for (auto& x : buffers)
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, x.out, x.in, kRank, 0.5f, x.b.data(), kRank,
                        x.a.data(), x.in, 1.0f, x.w.data(), x.in);
    });
}

double requantizeSeconds(const zedu2_transformer::Zedu2Transformer2DModel& model, int reps) {
    std::vector<std::shared_ptr<mx::nn::QuantizedLinear>> quantized;
    for (const auto& [path, module] : model.leaf_modules())
        if (auto q = std::dynamic_pointer_cast<mx::nn::QuantizedLinear>(module);
            q && (path.starts_with("transformerBlocks.") || path.starts_with("singleTransformerBlocks.")))
            quantized.push_back(q);
    return bench::best_seconds(reps, [&] {
        for (const auto& q : quantized) {
            const mx::array w = mx::dequantize(q->weight(), q->parameter("scales"), q->parameter("biases"),
                                               q->group_size(), q->bits(), q->mode(), mx::float16);
            auto packed = mx::quantize(w, q->group_size(), q->bits(), q->mode());
            mx::eval(packed);
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::atoi(argv[1]) : 3;
    zedu2_debug::Zedu2Debug::setEnabled(false);
    auto config = zedu2_config::Zedu2TransformerConfig::klein4B();
    config.numLayers = 1;
    config.numSingleLayers = 1;
    const int d = static_cast<int>(config.innerDim()), f = 3 * d;
    const auto targets = layers(d, f);

    fixtures::TempDir dir;
    lora_adapter::LoRAManager manager;
    if (!manager.loadLoRA({writeAdapter(dir, targets)})) return 1;

    zedu2_transformer::Zedu2Transformer2DModel model(config);
    mx::random::seed(0);
    fillFloat16(model);
    const double fused = bench::best_seconds(reps, [&] { weight_loader::Zedu2WeightLoader::mergeLoRAWeights(manager, model); });
    const double sgemm = sgemmSeconds(targets, reps);
    std::printf("plain: fuse %zu layers rank %d at width %d: %8.1f ms vs sgemm %8.1f ms: %.2f x (target <= 1.5)\n",
                targets.size(), kRank, d, fused * 1e3, sgemm * 1e3, fused / sgemm);

    mx::nn::quantize(model, 64, 4);
    const double fused4 = bench::best_seconds(reps, [&] { weight_loader::Zedu2WeightLoader::mergeLoRAWeights(manager, model); });
    const double requant = requantizeSeconds(model, reps);
    std::printf("4-bit: fuse %zu layers: %8.1f ms vs dequantize+quantize %8.1f ms: %.2f x (target <= 1.3)\n",
                targets.size(), fused4 * 1e3, requant * 1e3, fused4 / requant);
    return 0;
}
