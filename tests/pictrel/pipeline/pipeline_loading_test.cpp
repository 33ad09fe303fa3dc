// What a pipeline needs on disk, how it loads and releases its components,
// and its LoRA adapters.
#include <gtest/gtest.h>

#include "flux2/weight_loader.h"
#include "mx/random.h"
#include "pipeline_models.h"
#include "platform/system_memory.h"

namespace pipeline_loading_test {

using pictrel_test::indexOf;
using pictrel_test::logOf;
using pictrel_test::ModelComponent;
using pictrel_test::PipelineWorld;
using pictrel_test::TransformerVariant;
using pictrel_test::Zedu2Model;
using quantization_config::MistralQuantization;
using quantization_config::TransformerQuantization;

// What is required depends on model and quantization together. The text encoder is not part of the
// count: dev has all it requires here although no encoder is ever written.
TEST(PipelineLoading, RequiredAndMissingComponents) {
    PipelineWorld world;
    auto dev = world.pipeline(Zedu2Model::dev, TransformerQuantization::int4);
    // Nothing is on disk yet, so both the transformer and the autoencoder are reported.
    EXPECT_EQ(dev->missingModels().size(), 2u);
    world.writeTransformer(TransformerVariant::bf16);
    // int4 is made on the fly from the bf16 weights: only the autoencoder is missing.
    const auto missing = dev->missingModels();
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0], ModelComponent::vae());
    world.writeVae();
    EXPECT_TRUE(dev->hasRequiredModels());
    // The autoencoder is present by now, so the first entry is the transformer. For the same qint8
    // setting klein-4b asks for its own 8-bit variant, while klein-9b asks for the bf16 weights.
    EXPECT_EQ(world.pipeline(Zedu2Model::klein4B, TransformerQuantization::qint8)->missingModels().front(),
              ModelComponent::transformer(TransformerVariant::klein4B_8bit));
    EXPECT_EQ(world.pipeline(Zedu2Model::klein9B, TransformerQuantization::qint8)->missingModels().front(),
              ModelComponent::transformer(TransformerVariant::klein9B_bf16));

    struct Case {
        MistralQuantization text;
        TransformerQuantization transformer;
        int gb;
    };
    // The first and last rows differ only in the text encoder: going from 4 to 6 bits raises the
    // estimate from 24 to 27 GB.
    for (const auto& c : {Case{MistralQuantization::mlx4bit, TransformerQuantization::int4, 24},
                          Case{MistralQuantization::mlx8bit, TransformerQuantization::bf16, 72},
                          Case{MistralQuantization::bf16, TransformerQuantization::qint8, 56},
                          Case{MistralQuantization::mlx6bit, TransformerQuantization::int4, 27}}) {
        // Built directly because the world's helper fixes the text quantization at 8 bits. The
        // estimate needs no weights loaded.
        zedu2_pipeline::Zedu2Pipeline p(Zedu2Model::dev, {c.text, c.transformer},
                                        memory_config::MemoryOptimizationConfig::disabled);
        EXPECT_EQ(p.estimatedMemoryGB(), c.gb);
    }
}

// Covers the defaults a new pipeline starts with, then a release with nothing to release.
TEST(PipelineLoading, LifecycleOfAFreshPipeline) {
    PipelineWorld world;
    struct Case {
        std::uint64_t gib;
        memory_config::MemoryOptimizationConfig expected;
    };
    for (const auto& c : {Case{24, memory_config::MemoryOptimizationConfig::ultraLowMemory},
                          Case{64, memory_config::MemoryOptimizationConfig::moderate},
                          Case{128, memory_config::MemoryOptimizationConfig::disabled}}) {
        // The shift turns GiB into bytes, and the 64-bit field keeps it from overflowing: 24 << 30
        // is 25,769,803,776. The override must precede construction, because the pipeline below is
        // given no memory setting and takes one that suits the installed amount.
        system_memory::overrideInstalledBytes(c.gib << 30);
        zedu2_pipeline::Zedu2Pipeline p(Zedu2Model::klein4B, quantization_config::Zedu2QuantizationConfig::balanced);
        EXPECT_EQ(p.memoryOptimization(), c.expected) << c.gib;
        EXPECT_FALSE(p.isLoaded());
        EXPECT_EQ(p.clearCacheEveryNSteps(), 5);
        EXPECT_EQ(p.memoryProfile(), memory_config::CacheProfile::automatic);
    }
    // The override is process-wide, so it is lifted here; otherwise later tests would go on seeing
    // 128 GiB.
    system_memory::overrideInstalledBytes(std::nullopt);
    // Releasing what was never loaded only logs the unload and the cleanup.
    auto pipeline = world.pipeline(Zedu2Model::klein4B);
    const auto log = logOf([&] { pipeline->clearAll(); }, zedu2_debug::Level::info);
    // Guards the fixed indices below. With at least five lines, the cleanup at index 2 and the one
    // at the end are two separate entries, so cleanup runs both after the text encoder's release
    // and last of all.
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0], "[Zedu2] Unloading text encoder...");
    EXPECT_EQ(log[1], "[Zedu2] GPU cache cleared");
    EXPECT_EQ(log[2], "[Zedu2] Full memory cleanup performed");
    EXPECT_EQ(log.back(), "[Zedu2] Full memory cleanup performed");
    // The line naming a concrete encoder must be absent, since none was loaded.
    EXPECT_EQ(indexOf(log, "[Zedu2] Klein text encoder unloaded"), log.size());
}

// The messages are compared whole because users are meant to copy the command out of them. Dev's
// command selects by quantization, the klein ones by model, even when qint8 is asked for.
TEST(PipelineLoading, MissingTransformersNameTheirDownloadCommand) {
    PipelineWorld world;
    struct Case {
        Zedu2Model model;
        TransformerQuantization quantization;
        std::string text;
    };
    for (const auto& c :
         {Case{Zedu2Model::klein9BBase, TransformerQuantization::bf16,
               "Model component not loaded: Flux.2 Klein 9B Base transformer weights not found. Run: pictrel download "
               "--model klein-9b"},
          Case{Zedu2Model::dev, TransformerQuantization::int4,
               "Model component not loaded: Flux.2 Dev (32B) transformer weights not found. Run: pictrel download "
               "--transformer int4"},
          Case{Zedu2Model::klein9BKV, TransformerQuantization::qint8,
               "Model component not loaded: Flux.2 Klein 9B KV transformer weights not found. Run: pictrel download "
               "--model klein-9b-kv"}}) {
        auto pipeline = world.pipeline(c.model, c.quantization);
        auto failed = pipeline->loadTransformer();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().name, "modelNotLoaded");
        EXPECT_EQ(failed.error().detail, c.text);
        // A refused load must leave the pipeline reporting no transformer.
        EXPECT_FALSE(pipeline->isTransformerLoaded());
    }
    auto failed = world.pipeline(Zedu2Model::klein4B)->loadVAE();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().detail, "Model component not loaded: VAE weights not found");
}

// The transformer lies in the models folder and the autoencoder only on the hub, so exactly one
// component has to be fetched.
TEST(PipelineLoading, LoadModelsFetchesOnlyTheMissingAutoencoder) {
    PipelineWorld world;
    world.writeTransformer(TransformerVariant::klein4B_bf16);
    // The autoencoder repository on the hub stand-in.
    const auto hubVae = world.sandbox().hubRoot() / "black-forest-labs" / "FLUX.2-klein-4B" / "vae";
    // The configuration goes first because writing it also creates the folder. The weights skip
    // the adjustments that writeVae makes, which matter only when pictures are decoded.
    pictrel_test::writeConfig(hubVae, pictrel_test::tinyVaeConfig(pictrel_test::pipelineVaeGeometry()));
    fixtures::writeFlux2VaeCheckpoint(hubVae, fixtures::flux2VaeWeights(pictrel_test::pipelineVaeGeometry()));
    auto pipeline = world.pipeline(Zedu2Model::klein4B);
    ASSERT_EQ(pipeline->missingModels().size(), 1u);
    base::Result<void> loaded;
    const auto log = logOf([&] { loaded = pipeline->loadModels(); }, zedu2_debug::Level::info);
    ASSERT_TRUE(loaded) << loaded.error().detail;
    // isLoaded reports that the components are in place, not that weights are in memory: it is
    // true here while the transformer check below is still false. Weights are read by the
    // individual load calls or by the first generation.
    EXPECT_TRUE(pipeline->isLoaded());
    EXPECT_TRUE(pipeline->missingModels().empty());
    EXPECT_EQ(log.back(), "[Zedu2] Pipeline ready for generation");
    EXPECT_FALSE(pipeline->isTransformerLoaded()) << "loadModels reads no weights";
}

// Follows one pipeline through load, repeated load, generation, release and generation again.
TEST(PipelineLoading, QuantizedTransformersAndReloadAfterClearAll) {
    PipelineWorld world;
    // The world writes the same plain weights whatever the variant, so the folder is named for 8
    // bits but its layers still have to be quantized while loading, as the log lines below
    // confirm.
    world.writeComponents(TransformerVariant::klein4B_8bit);
    auto pipeline = world.pipeline(Zedu2Model::klein4B, TransformerQuantization::qint8);
    auto log = logOf([&] { ASSERT_TRUE(pipeline->loadTransformer()); }, zedu2_debug::Level::info);
    EXPECT_LT(indexOf(log, "[Zedu2] Quantizing transformer on-the-fly to 8-bit (groupSize=64)..."), log.size());
    EXPECT_LT(indexOf(log, "[Zedu2] Transformer quantized to QuantizedLinear (8-bit)"), log.size());
    // Counted because the bit check runs only for layers that were quantized; with none, the loop
    // would pass without testing anything.
    int quantized = 0;
    for (const auto& [path, module] : pipeline->transformer()->leaf_modules())
        if (const auto* q = dynamic_cast<const mx::nn::QuantizedLinear*>(module.get())) {
            ++quantized;
            EXPECT_EQ(q->bits(), 8) << path;
        }
    EXPECT_GT(quantized, 0);
    // A second load does nothing.
    log = logOf([&] { ASSERT_TRUE(pipeline->loadTransformer()); });
    // The empty log is the evidence: a real load writes lines, as the first one did.
    EXPECT_TRUE(log.empty());

    zedu2_pipeline::GenerationRequest r;
    // 16 × 16 is a single latent token, which with one step keeps both runs short.
    r.height = r.width = 16;
    r.steps = 1;
    r.seed = 1;
    r.precomputedEmbeddings = world.embeddings();
    ASSERT_TRUE(pipeline->generateTextToImage(r));
    logOf([&] { pipeline->clearAll(); });
    EXPECT_FALSE(pipeline->isTransformerLoaded());
    EXPECT_FALSE(pipeline->isVAELoaded());
    // No load call comes between clearAll and this request: generation itself has to notice that
    // both components are gone and read them again.
    log = logOf([&] { ASSERT_TRUE(pipeline->generateTextToImage(r)); }, zedu2_debug::Level::info);
    EXPECT_LT(indexOf(log, "[Zedu2] Transformer loaded successfully"), log.size());
    EXPECT_LT(indexOf(log, "[Zedu2] VAE loaded successfully"), log.size());
}

// Folder, configuration and the other weights exist, so the failure is named weightLoadingFailed
// rather than modelNotLoaded. The half-read autoencoder must not count as loaded afterwards.
TEST(PipelineLoading, AnAutoencoderWithoutLatentStatisticsFails) {
    PipelineWorld world;
    world.writeVae(false);
    auto pipeline = world.pipeline(Zedu2Model::klein4B);
    base::Result<void> loaded;
    logOf([&] { loaded = pipeline->loadVAE(); });
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().name, "weightLoadingFailed");
    EXPECT_FALSE(pipeline->isVAELoaded());
}

// A LoRA for the tiny transformer, with a configuration file beside it.
lora_config::LoRAConfig loraConfig(const fixtures::TempDir& dir, const fixtures::Flux2Geometry& geometry,
                                   std::optional<lora_config::SchedulerOverrides> overrides = std::nullopt) {
    // Rank 4 and alpha 2 give the factor 2 / 4 = 0.5 used by the manual merge below. The file's
    // stem, "style", becomes the adapter's name, by which it is unloaded later.
    fixtures::writeFlux2Lora(dir / "style.safetensors", fixtures::Flux2LoraLayout::diffusers, geometry, 4, 2.0f);
    lora_config::LoRAConfig config;
    // The configuration carries only the path, so the caller's folder has to exist until the
    // adapter is loaded.
    config.filePath = (dir / "style.safetensors").string();
    config.scale = 1.0f;
    config.schedulerOverrides = overrides;
    return config;
}

// Seed and conditioning are fixed, so pipelines with equal weights give equal bytes and the
// results can be compared directly. A failure is recorded and returns an empty vector, so two
// failed runs cannot pass as a match.
std::vector<std::uint8_t> generated(zedu2_pipeline::Zedu2Pipeline& pipeline, const PipelineWorld& world) {
    zedu2_pipeline::GenerationRequest r;
    r.height = r.width = 32;
    r.steps = 2;
    r.seed = 9;
    r.precomputedEmbeddings = world.embeddings();
    auto image = pipeline.generateTextToImage(r);
    EXPECT_TRUE(image) << image.error().detail;
    return image ? image->rgba : std::vector<std::uint8_t>{};
}

// Three routes to the same weights must give identical pictures: adapter before transformer,
// transformer before adapter, and a merge computed in the test. The first route's picture is the
// reference for the others.
TEST(PipelineLoRA, FusedAtLoadOrAtOnceAsIfMergedByHand) {
    PipelineWorld world;
    world.writeComponents(TransformerVariant::klein4B_bf16);
    fixtures::TempDir dir;
    const auto config = loraConfig(dir, world.transformerGeometry());

    auto before = world.pipeline(Zedu2Model::klein4B);
    // Without a transformer the adapter is only remembered; loading it must not pull the
    // transformer in. The merge happens in loadTransformer below.
    ASSERT_TRUE(before->loadLoRA(config));
    EXPECT_TRUE(before->hasLoRA());
    EXPECT_FALSE(before->isTransformerLoaded());
    std::vector<std::string> log;
    log = logOf([&] { ASSERT_TRUE(before->loadTransformer()); }, zedu2_debug::Level::info);
    const auto merged = indexOf(log, "[Zedu2] [LoRA] Before merge:");
    // An absent line has the log's size as its index, so this comparison and the next together
    // prove that both lines exist and in this order.
    EXPECT_LT(merged, indexOf(log, "[Zedu2] [LoRA] After merge:"));
    EXPECT_LT(indexOf(log, "[Zedu2] [LoRA] After merge:"), log.size());
    const auto first = generated(*before, world);

    // In the opposite order the weights are already in memory, so loadLoRA has to fuse them
    // itself.
    auto after = world.pipeline(Zedu2Model::klein4B);
    ASSERT_TRUE(after->loadTransformer());
    ASSERT_TRUE(after->loadLoRA(config));
    EXPECT_EQ(generated(*after, world), first);

    // By hand: the checkpoint's weights plus (alpha / rank) · B·A of every
    // pair the adapter file holds, in a plain pipeline.
    auto plain = world.pipeline(Zedu2Model::klein4B);
    ASSERT_TRUE(plain->loadTransformer());
    // Written again with the same geometry, rank and alpha as in loraConfig, this time to get the
    // pairs themselves back.
    const auto written = fixtures::writeFlux2Lora(dir / "copy.safetensors", fixtures::Flux2LoraLayout::diffusers,
                                                  world.transformerGeometry(), 4, 2.0f);
    const auto params = pictrel_test::parameters(*plain->transformer());
    std::vector<std::pair<std::string, mx::array>> updates;
    for (const auto& pair : written.pairs) {
        const mx::array& w = params.at(pair.layerPath + ".weight");
        const auto delta = mx::matmul(pictrel_test::fromTensor(pair.b), pictrel_test::fromTensor(pair.a));
        // The sum is formed in float32 and converted back to the weight's own type once, at the
        // end. Adding in the lower precision would round differently and could break the
        // byte-for-byte comparison.
        updates.emplace_back(pair.layerPath + ".weight",
                             mx::astype(mx::astype(w, mx::float32) + mx::array(0.5f) * delta, w.dtype()));
    }
    ASSERT_FALSE(updates.empty());
    // update expects a nested tree, so the dotted paths are unflattened first; parameters not
    // listed keep their values.
    plain->transformer()->update(mx::nn::unflatten(updates));
    EXPECT_EQ(generated(*plain, world), first);
    // A control: if the adapter had no visible effect, the equalities above would hold even with a
    // merge that did nothing.
    EXPECT_NE(generated(*world.pipeline(Zedu2Model::klein4B), world), first) << "the adapter changes the picture";
}

// An adapter shaped for another model is accepted with a warning, and its scheduler overrides
// steer generation until that adapter is unloaded.
TEST(PipelineLoRA, OverridesWarningsAndCustomSigmas) {
    PipelineWorld world;
    world.writeComponents(TransformerVariant::klein9B_kv_bf16);
    fixtures::TempDir dir;
    // Five double and twenty single blocks: an adapter made for klein-4b.
    auto kleinShape = world.transformerGeometry();
    kleinShape.doubleBlocks = 5;
    kleinShape.singleBlocks = 20;
    lora_config::SchedulerOverrides overrides;
    overrides.customSigmas = std::vector<float>{1.0f, 0.6f, 0.2f};
    // Only reported as a recommendation: the run below takes neither these 8 steps nor the
    // requested 10, because the custom sigmas decide.
    overrides.numSteps = 8;
    auto pipeline = world.pipeline(Zedu2Model::klein9BKV);
    const auto log = logOf([&] { ASSERT_TRUE(pipeline->loadLoRA(loraConfig(dir, kleinShape, overrides))); },
                           zedu2_debug::Level::info);
    EXPECT_LT(indexOf(log, "[Zedu2] [LoRA] Warning: LoRA was trained for klein-4b, but using klein-9b-kv"),
              log.size());
    EXPECT_LT(indexOf(log, "[Zedu2]   - Custom sigmas: 3 values"), log.size());
    EXPECT_LT(indexOf(log, "[Zedu2]   - Recommended steps: 8"), log.size());
    // The overrides are active as soon as the adapter is loaded, before any transformer is.
    ASSERT_TRUE(pipeline->activeSchedulerOverrides());

    // Three custom sigmas, the terminal 0.0 appended: three steps whatever steps says.
    zedu2_pipeline::GenerationRequest r;
    r.height = r.width = 16;
    r.steps = 10;
    r.precomputedEmbeddings = world.embeddings();
    int calls = 0;
    // Checks both the total announced to the callback and the number of calls, so a run that
    // announced 3 steps but did more or fewer would fail.
    r.onProgress = [&](int, int n) {
        EXPECT_EQ(n, 3);
        ++calls;
    };
    ASSERT_TRUE(pipeline->generateTextToImage(r));
    EXPECT_EQ(calls, 3);

    // A name that matches no loaded adapter changes nothing; the right one removes the overrides
    // together with the adapter.
    pipeline->unloadLoRA("other");
    EXPECT_TRUE(pipeline->activeSchedulerOverrides());
    pipeline->unloadLoRA("style");
    EXPECT_FALSE(pipeline->activeSchedulerOverrides());
    EXPECT_FALSE(pipeline->hasLoRA());
}

}  // namespace pipeline_loading_test
