// The text encoders' catalogue: raw values, lookups, klein choices and the
// JSON form of its records.
#include <gtest/gtest.h>

#include <cstdlib>

#include "encoders/text_encoder_model_registry.h"

namespace text_encoder_model_registry_test {

using namespace text_encoder_model_registry;

// Checks the shared registry against the enums and the per-variant facts that its records are
// built around. The tests read it through this one accessor, so they all see the same instance and
// compare list entries, lookups by id or variant and the klein choices with facts(). The address
// test sets HF_ENDPOINT around its calls, and the last test sends records through JSON text and
// back, then damages one key at a time.
const TextEncoderModelRegistry& registry() { return TextEncoderModelRegistry::shared(); }

// Matching is exact and case-sensitive, and anything else gives nullopt instead of a nearest
// match. "mlx8bit" is the enumerator's name, not its raw value "8bit", so it has to fail too.
TEST(TextEncoderRegistryTest, RawValuesMatchExactly) {
    EXPECT_EQ(fromRawValue<ModelVariant>("8bit"), ModelVariant::mlx8bit);
    EXPECT_EQ(fromRawValue<ModelVariant>("8-bit"), std::nullopt);
    EXPECT_EQ(fromRawValue<ModelVariant>("mlx8bit"), std::nullopt);
    EXPECT_EQ(fromRawValue<ModelType>("qwen3_vl"), ModelType::qwen3VL);
    EXPECT_EQ(fromRawValue<ModelType>("Qwen3_VL"), std::nullopt);
    EXPECT_EQ(fromRawValue<Qwen3Variant>("qwen3-8b-4bit"), Qwen3Variant::qwen3_8B_4bit);
    EXPECT_EQ(fromRawValue<Qwen3VLVariant>("qwen3vl-4b-4bit"), Qwen3VLVariant::qwen3VL_4B_4bit);
    EXPECT_EQ(fromRawValue<Qwen35Variant>("qwen35-4b-8bit"), Qwen35Variant::qwen35_4B_8bit);
    // Reading back each listed value also catches two values sharing one raw string, since at
    // least one of them would come back as the other.
    for (const ModelType t : kAllModelTypes) EXPECT_EQ(fromRawValue<ModelType>(rawValue(t)), t);
    for (const ModelVariant v : kAllModelVariants) EXPECT_EQ(fromRawValue<ModelVariant>(facts(v).rawValue), v);
    EXPECT_EQ(displayName(ModelType::qwen35), "Qwen3.5");
}

TEST(TextEncoderRegistryTest, EveryEntryAgreesWithItsVariant) {
    // These sizes are asserted, not just expected, because the loop below indexes three of the
    // lists up to 3 and a shorter list would be read past its end.
    ASSERT_EQ(registry().allModels().size(), 4u);
    ASSERT_EQ(registry().allQwen3Models().size(), 4u);
    ASSERT_EQ(registry().allQwen3VLModels().size(), 4u);
    ASSERT_EQ(registry().allQwen35Models().size(), 2u);
    for (std::size_t i = 0; i < 4; ++i) {
        const ModelInfo& m = registry().allModels()[i];
        EXPECT_EQ(m.variant, kAllModelVariants[i]) << "registration order";
        // Mistral ids put a prefix before the raw value, so "8bit" gives "mistral-small-3.2-8bit".
        // The Qwen3 raw values are already whole ids and are compared as they are.
        EXPECT_EQ(m.id, "mistral-small-3.2-" + std::string(facts(m.variant).rawValue));
        EXPECT_EQ(m.repoId, facts(m.variant).repoId);
        EXPECT_EQ(m.isGated, isGated(m.variant));
        EXPECT_EQ(m.isGated, m.variant == ModelVariant::bf16) << "only the bf16 repository is gated";
        EXPECT_EQ(m.parameters, "24B");
        EXPECT_EQ(m.modelType, ModelType::mistral);
        const Qwen3ModelInfo& q = registry().allQwen3Models()[i];
        EXPECT_EQ(q.variant, kAllQwen3Variants[i]);
        EXPECT_EQ(q.id, facts(q.variant).rawValue);
        EXPECT_EQ(q.repoId, facts(q.variant).repoId);
        EXPECT_EQ(q.displayName(), facts(q.variant).displayName);
        EXPECT_FALSE(q.isGated());
        const Qwen3VLModelInfo& vl = registry().allQwen3VLModels()[i];
        EXPECT_EQ(vl.variant, kAllQwen3VLVariants[i]);
        EXPECT_EQ(vl.repoId, facts(vl.variant).repoId);
    }
    // The Qwen3.5 list has two entries and stays out of the loop; index 1 being the 4-bit
    // repository fixes its order as well.
    EXPECT_EQ(registry().allQwen35Models()[1].repoId, "mlx-community/Qwen3.5-4B-MLX-4bit");
    EXPECT_EQ(facts(Qwen3VLVariant::qwen3VL_8B_8bit).estimatedSize, "~9GB");
    EXPECT_EQ(facts(ModelVariant::mlx6bit).estimatedSizeGB, 19);
    EXPECT_EQ(facts(Qwen35Variant::qwen35_4B_8bit).shortName, "3.5-4B-8bit");
}

TEST(TextEncoderRegistryTest, LookupsAndKleinChoices) {
    ASSERT_TRUE(registry().model("mistral-small-3.2-8bit"));
    EXPECT_EQ(registry().model("mistral-small-3.2-8bit")->variant, ModelVariant::mlx8bit);
    EXPECT_FALSE(registry().model("Mistral-Small-3.2-8bit")) << "ids match case-sensitively";
    EXPECT_EQ(registry().model(ModelVariant::mlx4bit)->id, "mistral-small-3.2-4bit");
    EXPECT_EQ(registry().defaultModel().id, "mistral-small-3.2-8bit");
    EXPECT_EQ(registry().defaultQwen3Model().id, "qwen3-4b-8bit");
    EXPECT_EQ(registry().qwen3Model("qwen3-8b-4bit")->variant, Qwen3Variant::qwen3_8B_4bit);
    // A klein variant picks the 8-bit encoder of its own size, 8B for klein9B and 4B for klein4B.
    EXPECT_EQ(registry().qwen3Model(KleinVariant::klein9B).id, "qwen3-8b-8bit");
    EXPECT_EQ(registry().qwen3Model(KleinVariant::klein4B).id, "qwen3-4b-8bit");
    EXPECT_EQ(registry().qwen3VLModel(KleinVariant::klein4B).id, "qwen3vl-4b-8bit");
    EXPECT_EQ(registry().qwen3VLModel(KleinVariant::klein9B).id, "qwen3vl-8b-8bit");
    EXPECT_EQ(registry().qwen35Model(Qwen35Variant::qwen35_4B_4bit)->id, "qwen35-4b-4bit");
    // The way back depends on the size alone: the 4-bit 4B encoder also maps to klein4B, although
    // klein4B itself chooses the 8-bit one.
    EXPECT_EQ(kleinVariant(Qwen3Variant::qwen3_4B_4bit), KleinVariant::klein4B);
    EXPECT_EQ(kleinVariant(Qwen3Variant::qwen3_8B_4bit), KleinVariant::klein9B);
    EXPECT_EQ(kleinVariant(Qwen3VLVariant::qwen3VL_8B_4bit), KleinVariant::klein9B);
    // The klein embedding module names the same repositories.
    for (const KleinVariant k : klein_embeddings::kAllKleinVariants) {
        EXPECT_EQ(registry().qwen3Model(k).repoId, klein_embeddings::qwen3ModelId(k));
    }
}

TEST(TextEncoderRegistryTest, HubAddressesFollowTheEndpoint) {
    ::setenv("HF_ENDPOINT", "http://hub.test:81/", 1);
    // The endpoint ends in a slash and the expected address has just one there, so joining must
    // not double it. The shared registry may already exist from an earlier test, so the variable
    // has to be read when the address is asked for.
    EXPECT_EQ(TextEncoderModelRegistry::tekkenJsonURL(),
              "http://hub.test:81/mistralai/Mistral-Small-3.2-24B-Instruct-2506/resolve/main/tekken.json");
    EXPECT_EQ(registry().defaultQwen3Model().huggingFaceURL(), "http://hub.test:81/lmstudio-community/Qwen3-4B-MLX-8bit");
    EXPECT_EQ(facts(ModelVariant::bf16).huggingFaceURL(),
              "http://hub.test:81/mistralai/Mistral-Small-3.2-24B-Instruct-2506");
    EXPECT_EQ(registry().defaultModel().huggingFaceURL(), facts(ModelVariant::mlx8bit).huggingFaceURL());
    ::unsetenv("HF_ENDPOINT");
}

TEST(TextEncoderRegistryTest, RecordsReadBackTheirJson) {
    const ModelInfo mistral = *registry().model(ModelVariant::bf16);
    const auto json = toJson(mistral);
    // Comparing the dumped text fixes the key order too: id comes first and isGated last, where a
    // plain nlohmann::json object would sort its keys.
    EXPECT_EQ(json.dump(),
              R"j({"id":"mistral-small-3.2-bf16","repoId":"mistralai/Mistral-Small-3.2-24B-Instruct-2506",)j"
              R"j("name":"Mistral Small 3.2 (BF16)","description":"Original full precision model from Mistral AI - )j"
              R"j(reference quality","variant":"bf16","parameters":"24B","modelType":"mistral","isGated":true})j");
    EXPECT_EQ(modelInfoFromJson(nlohmann::json::parse(json.dump())), mistral);
    const Qwen3ModelInfo qwen = registry().defaultQwen3Model();
    // A Qwen3 record writes six keys against the eight of a Mistral one.
    EXPECT_EQ(toJson(qwen).size(), 6u);
    EXPECT_EQ(qwen3ModelInfoFromJson(nlohmann::json::parse(toJson(qwen).dump())), qwen);

    // Returns the result of reading the good record with one key replaced. A null value means that
    // the key is removed, so the null rows below test a missing key and not a JSON null.
    const auto changed = [&](const char* key, nlohmann::json value) {
        nlohmann::json copy = nlohmann::json::parse(json.dump());
        if (value.is_null()) {
            copy.erase(key);
        } else {
            copy[key] = value;
        }
        return modelInfoFromJson(copy);
    };
    // The rows cover an unknown raw value, a raw value in the wrong case, a string where a bool
    // belongs, a number where a string belongs, and two missing keys. None may be converted or
    // filled with a default.
    const std::pair<const char*, nlohmann::json> bad[] = {
        {"variant", "8-bit"}, {"modelType", "Mistral"}, {"isGated", "true"}, {"id", 3}, {"parameters", nullptr},
        {"isGated", nullptr},
    };
    for (const auto& [key, value] : bad) {
        const auto read = changed(key, value);
        ASSERT_FALSE(read) << key << " " << value;
        EXPECT_EQ(read.error().name, "decodingError");
    }
    EXPECT_FALSE(modelInfoFromJson(nlohmann::json::array()));
}

}  // namespace text_encoder_model_registry_test
