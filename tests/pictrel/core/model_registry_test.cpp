// The catalogue of downloadable pieces: folders under the models root,
// checkpoint choice and the memory recommendation.
#include <gtest/gtest.h>

#include "core/model_registry.h"
#include "fixtures/temp_dir.h"
#include "pictrel/sandbox.h"

namespace model_registry_test {

using model_registry::ModelComponent;
using model_registry::ModelRegistry;
using model_registry::TextEncoderVariant;
using model_registry::TransformerVariant;
using model_registry::VAEVariant;
using quantization_config::TransformerQuantization;
using quantization_config::Zedu2QuantizationConfig;
using zedu2_config::Zedu2Model;

// Built from the allCases() lists, so a new transformer or text encoder variant joins the path
// checks below by itself. The VAE is added once, since vae() takes no variant.
std::vector<ModelComponent> everyComponent() {
    std::vector<ModelComponent> components;
    for (const auto v : TransformerVariant::allCases()) components.push_back(ModelComponent::transformer(v));
    for (const auto v : TextEncoderVariant::allCases()) components.push_back(ModelComponent::textEncoder(v));
    components.push_back(ModelComponent::vae());
    return components;
}

TEST(ModelRegistryTest, ModelsRootIsInTheCachesFolderUnlessMoved) {
    pictrel_test::Sandbox sandbox;
    EXPECT_EQ(ModelRegistry::modelsDirectory(), sandbox.caches() / "models");
    ::unsetenv("XDG_CACHE_HOME");
    // The same process gets a new answer once XDG_CACHE_HOME is unset, so the root is worked out
    // at each call and must not be stored at the first.
    EXPECT_EQ(ModelRegistry::modelsDirectory(), sandbox.home() / ".cache" / "models");

    const auto custom = sandbox.root() / "does-not-exist";
    ModelRegistry::setCustomModelsDirectory(custom);
    EXPECT_EQ(ModelRegistry::modelsDirectory(), custom);
    // Setting or asking for the root does not create it.
    EXPECT_FALSE(std::filesystem::exists(custom));
}

TEST(ModelRegistryTest, EveryLocalPathMovesWithTheRoot) {
    pictrel_test::Sandbox sandbox;
    const auto custom = sandbox.root() / "custom";
    ModelRegistry::setCustomModelsDirectory(custom);
    // A set drops duplicates, so its size equals the number of components only if every folder is
    // distinct.
    std::set<std::filesystem::path> folders;
    for (const ModelComponent& component : everyComponent()) {
        const auto path = ModelRegistry::localPath(component);
        // Each folder lies exactly two levels below the root: an organisation, then a single
        // folder name. A name with a slash in it would break this.
        EXPECT_EQ(path.parent_path().parent_path(), custom) << component.displayName();
        folders.insert(path);
    }
    EXPECT_EQ(folders.size(), everyComponent().size()) << "two components share a folder";
    EXPECT_EQ(ModelRegistry::localPath(ModelComponent::textEncoder(TextEncoderVariant::bf16)),
              custom / "lmstudio-community" / "Mistral-Small-3.2-24B-Instruct-2506-MLX-bf16");
    // The variant's raw value, "klein9b-kv-bf16", is appended to the name, which is why "klein"
    // and "kv" appear twice.
    EXPECT_EQ(ModelRegistry::localPath(ModelComponent::transformer(TransformerVariant::klein9B_kv_bf16)),
              custom / "black-forest-labs" / "FLUX.2-klein-9b-kv-klein9b-kv-bf16");
    EXPECT_EQ(ModelRegistry::localPath(ModelComponent::transformer(TransformerVariant::qint8)),
              custom / "black-forest-labs" / "FLUX.2-dev-transformer-qint8");
    EXPECT_EQ(ModelRegistry::localPath(ModelComponent::vae()), custom / "black-forest-labs" / "FLUX.2-klein-4B-vae");
}

TEST(ModelRegistryTest, AnyItemAtTheLocalPathCountsAsDownloaded) {
    pictrel_test::Sandbox sandbox;
    const auto component = ModelComponent::transformer(TransformerVariant::klein4B_bf16);
    EXPECT_FALSE(ModelRegistry::isDownloaded(component));
    // An empty folder is enough here, since the registry does not look at the contents; the
    // downloader's own search does.
    std::filesystem::create_directories(ModelRegistry::localPath(component));
    EXPECT_TRUE(ModelRegistry::isDownloaded(component));
}

TEST(ModelRegistryTest, CheckpointChoiceByModelAndPrecision) {
    using Q = TransformerQuantization;
    using V = TransformerVariant;
    // A precision without a stored checkpoint falls back to a bf16 one: int4 does so for dev,
    // klein4B and klein9BKV, and qint8 for klein4BBase and klein9B. In these rows only dev and
    // klein4B have a checkpoint of their own for qint8.
    const std::tuple<Zedu2Model, Q, V> cases[] = {
        {Zedu2Model::dev, Q::int4, V::bf16},
        {Zedu2Model::dev, Q::qint8, V::qint8},
        {Zedu2Model::klein4B, Q::qint8, V::klein4B_8bit},
        {Zedu2Model::klein4B, Q::int4, V::klein4B_bf16},
        {Zedu2Model::klein4BBase, Q::qint8, V::klein4B_base_bf16},
        {Zedu2Model::klein9B, Q::qint8, V::klein9B_bf16},
        {Zedu2Model::klein9BKV, Q::int4, V::klein9B_kv_bf16},
    };
    for (const auto& [model, quantization, variant] : cases) {
        EXPECT_EQ(V::variant(model, quantization), variant) << model.rawValue() << " " << quantization.rawValue();
    }
    // Training uses the base checkpoint of the same size, so the KV model maps to the 9B base. For
    // dev the bf16 checkpoint serves both purposes.
    EXPECT_EQ(V::trainingVariant(Zedu2Model::klein9BKV), V::klein9B_base_bf16);
    EXPECT_EQ(V::trainingVariant(Zedu2Model::klein4B), V::klein4B_base_bf16);
    EXPECT_EQ(V::trainingVariant(Zedu2Model::dev), V::bf16);
    // int4 is a precision but not a checkpoint, so its raw value gives an empty optional.
    EXPECT_FALSE(V::fromRawValue("int4"));
    EXPECT_EQ(V::fromRawValue("klein9b-kv-bf16"), V::klein9B_kv_bf16);
}

TEST(ModelRegistryTest, CheckpointsTakeTheirModelsProperties) {
    for (const TransformerVariant variant : TransformerVariant::allCases()) {
        // The trace adds the variant's name to any failure in the loop, which the bare comparisons
        // would not show.
        SCOPED_TRACE(std::string(variant.rawValue()));
        const Zedu2Model model = variant.modelType();
        EXPECT_EQ(variant.license(), model.license());
        EXPECT_EQ(variant.defaultSteps(), model.defaultSteps());
        EXPECT_EQ(variant.isForInference(), model.isForInference());
        // A round trip: a variant's model and precision must lead back to that same variant. Two
        // variants sharing both would fail here, because the choice can return only one of them.
        EXPECT_EQ(TransformerVariant::variant(model, variant.quantization()), variant);
    }
    EXPECT_FALSE(TransformerVariant(TransformerVariant::qint8).isForTraining());
    EXPECT_TRUE(TransformerVariant(TransformerVariant::bf16).isForTraining());
    EXPECT_EQ(TransformerVariant(TransformerVariant::bf16).huggingFaceSubfolder(), "transformer");
    // An empty optional means that the files lie at the root of the repository.
    EXPECT_FALSE(TransformerVariant(TransformerVariant::klein9B_bf16).huggingFaceSubfolder());
}

TEST(ModelRegistryTest, ComponentNamesAndWebAddresses) {
    pictrel_test::Sandbox sandbox;
    EXPECT_EQ(ModelComponent::vae().displayName(), "Flux.2 VAE");
    EXPECT_EQ(ModelComponent::transformer(TransformerVariant::klein4B_8bit).displayName(), "Flux.2 Transformer (klein4b-8bit)");
    EXPECT_EQ(ModelComponent::textEncoder(TextEncoderVariant::mlx6bit).displayName(), "Mistral Small 3.2 (6bit)");
    EXPECT_EQ(ModelComponent::textEncoder(TextEncoderVariant::mlx6bit).localDirectoryName(), "mistral-small-3.2-6bit");
    EXPECT_EQ(ModelComponent::vae().estimatedSizeGB(), 3);
    EXPECT_EQ(VAEVariant(VAEVariant::standard).huggingFaceURL(),
              sandbox.hub().endpoint() + "/black-forest-labs/FLUX.2-klein-4B/tree/main/vae");
    EXPECT_EQ(TextEncoderVariant(TextEncoderVariant::mlx4bit).quantization(), quantization_config::MistralQuantization::mlx4bit);
}

TEST(ModelRegistryTest, RecommendationByWholeGiB) {
    // Each limit is tested from both sides: 31 and 32, 47 and 48, 63 and 64, 95 and 96. The lower
    // bound belongs to the larger preset, so exactly 32 already gives minimal.
    const std::pair<int, const Zedu2QuantizationConfig*> cases[] = {
        {31, &Zedu2QuantizationConfig::ultraMinimal}, {32, &Zedu2QuantizationConfig::minimal},
        {47, &Zedu2QuantizationConfig::minimal},      {48, &Zedu2QuantizationConfig::memoryEfficient},
        {63, &Zedu2QuantizationConfig::memoryEfficient}, {64, &Zedu2QuantizationConfig::balanced},
        {95, &Zedu2QuantizationConfig::balanced},     {96, &Zedu2QuantizationConfig::highQuality},
    };
    for (const auto& [ram, preset] : cases) EXPECT_EQ(ModelRegistry::recommendedConfig(ram), *preset) << ram;

    pictrel_test::Sandbox sandbox;
    // 36 GiB plus 12,345 bytes must count as 36, as the remainder is cut off. The default preset
    // then follows from the range 32 to 47.
    system_memory::overrideInstalledBytes((std::uint64_t{36} << 30) + 12345);
    EXPECT_EQ(ModelRegistry::systemRAMGB(), 36);
    EXPECT_EQ(ModelRegistry::defaultConfig(), Zedu2QuantizationConfig::minimal);
    // The override is set through a free function and outlives the sandbox, so it is cleared here
    // for later tests. The checks above are EXPECTs, which do not leave the test early, so this
    // line is reached even when they fail.
    system_memory::overrideInstalledBytes(std::nullopt);
}

}  // namespace model_registry_test
