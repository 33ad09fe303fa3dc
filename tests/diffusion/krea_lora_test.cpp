// LoRA attachment of the Krea transformer: the module walk, both name forms
// of adapter files, several adapters on one module, the reset before each
// attachment, and weights that never change.
#include <gtest/gtest.h>

#include <set>

#include "diffusion/krea_lora.h"
#include "fixtures/safetensors_writer.h"
#include "krea_support.h"
#include "mx/random.h"
#include "support.h"

namespace krea_lora_test {

using diffusion_test::sameBits;
using krea_test::Pack;

// The pointers lead into the transformer itself, so they show later attachments and are valid only
// while it lives.
std::map<std::string, krea::MixedLinear*> byName(krea::Dit& dit) {
    std::map<std::string, krea::MixedLinear*> m;
    for (auto& [name, linear] : krea::loraModules(dit)) m[name] = linear;
    return m;
}

// Counts attached parts, not modules: a module that carries two adapters adds 2.
std::size_t attachedCount(krea::Dit& dit) {
    std::size_t n = 0;
    for (auto& [name, linear] : krea::loraModules(dit)) n += linear->loraCount;
    return n;
}

// A stack of the given adapter files (Krea key table) with their user scales.
lora::Stack stackOf(const std::vector<std::pair<std::filesystem::path, float>>& files) {
    lora::Stack stack;
    for (const auto& [path, scale] : files) {
        auto adapter = lora::loadFile(path.string(), lora::KeyFamily::krea2);
        EXPECT_TRUE(adapter) << adapter.error().name;
        // Adapter, path and user scale share one index, and the count moves on only after all
        // three are filled.
        stack.adapters[stack.count] = std::move(*adapter);
        stack.paths[stack.count] = path.string();
        stack.scales[stack.count] = scale;
        ++stack.count;
    }
    return stack;
}

// Each transformer block has 8 linears, so 28 blocks fill indices 0 to 223, and 40 more names
// follow whatever the block count. That gives 224 + 40 = 264 here and 16 + 40 = 56 for the pack's
// two blocks.
TEST(KreaLora, TheWalkCoversEveryLinearOnce) {
    const std::vector<std::string> full = krea::loraModuleNames(28);
    EXPECT_EQ(full.size(), 264u);
    // A set drops repeats, so an equal size proves that no name occurs twice.
    EXPECT_EQ(std::set<std::string>(full.begin(), full.end()).size(), 264u);
    EXPECT_EQ(full[0], "blocks.0.attn.wq");
    EXPECT_EQ(full[223], "blocks.27.mlp.down");
    EXPECT_EQ(full[224], "txtfusion.layerwise_blocks.0.attn.wq");
    EXPECT_EQ(full[256], "txtfusion.projector");
    EXPECT_EQ(full[263], "last.linear");

    Pack pack;
    auto backend = krea_test::load(pack);
    ASSERT_TRUE(backend);
    std::vector<std::string> tiny;
    for (auto& [name, linear] : krea::loraModules(backend->dit())) tiny.push_back(name);
    std::vector<std::string> fixture;
    for (const fixtures::KreaModule& m : fixtures::kreaLoraModules(pack.spec)) fixture.push_back(m.name);
    EXPECT_EQ(tiny.size(), 56u);
    // Comparing vectors checks the order as well as the names: the walk over a loaded transformer,
    // the fixture's list and the name list must agree entry by entry.
    EXPECT_EQ(tiny, fixture);
    EXPECT_EQ(tiny, krea::loraModuleNames(2));
}

TEST(KreaLora, BothNameFormsReachEveryModuleWithTheSameParts) {
    Pack pack;
    auto backend = krea_test::load(pack);
    ASSERT_TRUE(backend);
    krea::Dit& dit = backend->dit();
    const auto own = pack.dir / "own.safetensors", diffusers = pack.dir / "diffusers.safetensors";
    fixtures::writeKreaLora(own, pack.spec, fixtures::KreaLoraNames::krea);
    fixtures::writeKreaLora(diffusers, pack.spec, fixtures::KreaLoraNames::diffusers);
    // The input is as wide as the MLP's inner layer, because the module under test is the one that
    // projects back down.
    const mx::array x = mx::random::normal({1, 3, pack.spec.ditMlp}, mx::float32, 0.0f, 1.0f, mx::random::key(4));

    const lora::Stack a = stackOf({{own, 1.0f}});
    EXPECT_EQ(krea::attachLora(dit, a), 56u);
    // This reference stays in use across both attachments, since attaching changes the layer in
    // place.
    krea::MixedLinear& down = *byName(dit).at("blocks.1.mlp.down");
    EXPECT_EQ(down.loraCount, 1);
    EXPECT_FLOAT_EQ(down.loraParts[0].scale, 2.0f);  // alpha 8 / rank 4
    const mx::array viaOwn = down(x);

    // There is no detach before this second attachment. A count of 1 afterwards shows that the
    // first set was replaced; stacking would give 2 and a different output.
    const lora::Stack b = stackOf({{diffusers, 1.0f}});
    EXPECT_EQ(krea::attachLora(dit, b), 56u);
    EXPECT_EQ(down.loraCount, 1);
    EXPECT_TRUE(sameBits(down(x), viaOwn));
    for (auto& [name, linear] : krea::loraModules(dit)) EXPECT_EQ(linear->loraCount, 1) << name;
}

TEST(KreaLora, AdaptersOnOneModuleStackInOrderWithTheirOwnScalesAndOnlyTheirFirstPart) {
    Pack pack;
    auto backend = krea_test::load(pack);
    ASSERT_TRUE(backend);
    krea::Dit& dit = backend->dit();
    const auto first = pack.dir / "first.safetensors", second = pack.dir / "second.safetensors";
    // Rank 4 with alpha 8 gives a file scale of 2, and the second file's rank 2 with alpha 1 gives
    // 0.5. The different factors make a swapped or shared scale visible.
    fixtures::writeKreaLora(first, pack.spec, fixtures::KreaLoraNames::krea, 4, 8.0f, 50, {"blocks.1.attn.wq"});
    fixtures::writeKreaLora(second, pack.spec, fixtures::KreaLoraNames::diffusers, 2, 1.0f, 60,
                            {"blocks.1.attn.wq", "first"});
    lora::Stack stack = stackOf({{first, 0.5f}, {second, 3.0f}});
    // A second part for the same module in the first adapter is never used.
    lora::Part extra = stack.adapters[0].parts[0];
    // Zeroing makes the extra part a distinct array, so the id checks below can tell it from the
    // real one.
    extra.a = mx::zeros_like(extra.a);
    stack.adapters[0].parts.push_back(extra);

    // One part from the first adapter and two from the second make 3; the extra part is not
    // counted.
    EXPECT_EQ(krea::attachLora(dit, stack), 3u);
    const krea::MixedLinear& wq = *byName(dit).at("blocks.1.attn.wq");
    ASSERT_EQ(wq.loraCount, 2);
    // Equal ids mean that the layer refers to the adapter's own array, and the slot order follows
    // the stack.
    EXPECT_EQ(wq.loraParts[0].a.id(), stack.adapters[0].parts[0].a.id());
    EXPECT_EQ(wq.loraParts[1].a.id(), stack.adapters[1].parts[0].a.id());
    // The attached scale is the user scale times alpha / rank: 0.5 * 2 = 1 for the first adapter
    // and 3 * 0.5 = 1.5 for the second.
    EXPECT_FLOAT_EQ(wq.loraParts[0].scale, 0.5f * 2.0f);
    EXPECT_FLOAT_EQ(wq.loraParts[1].scale, 3.0f * 0.5f);
    EXPECT_EQ(byName(dit).at("first")->loraCount, 1);
    EXPECT_EQ(attachedCount(dit), 3u);
}

TEST(KreaLora, AStackMatchingNothingLeavesNothingAttachedEvenAfterAnEarlierSet) {
    Pack pack;
    auto backend = krea_test::load(pack);
    ASSERT_TRUE(backend);
    const auto own = pack.dir / "own.safetensors";
    fixtures::writeKreaLora(own, pack.spec);
    const lora::Stack some = stackOf({{own, 1.0f}});
    EXPECT_EQ(backend->attachLoras(some), 56u);
    EXPECT_EQ(attachedCount(backend->dit()), 56u);

    // Module names of another model: the Krea table maps none of them.
    fixtures::SafetensorsWriter w;
    // Down and up factors form a complete rank 2 pair, so the file itself loads and only the name
    // lookup comes up empty.
    w.addBF16("transformer.single_transformer_blocks.0.attn.to_out.lora_A.weight", {2, 8},
              std::vector<float>(16, 0.1f));
    w.addBF16("transformer.single_transformer_blocks.0.attn.to_out.lora_B.weight", {8, 2},
              std::vector<float>(16, 0.1f));
    const auto foreign = pack.dir / "foreign.safetensors";
    w.write(foreign);
    const lora::Stack none = stackOf({{foreign, 1.0f}});
    // Clearing can't depend on finding a match: the 56 parts from before must go even though
    // nothing replaces them, or the old adapter would still shape the images.
    EXPECT_EQ(krea::attachLora(backend->dit(), none), 0u);
    EXPECT_EQ(attachedCount(backend->dit()), 0u);

    // The same sequence through the backend's own entry point, which must keep the same rule.
    EXPECT_EQ(backend->attachLoras(some), 56u);
    EXPECT_EQ(backend->attachLoras(none), 0u);
    EXPECT_EQ(attachedCount(backend->dit()), 0u);
}

TEST(KreaLora, AnAdapterChangesTheImageAndLeavesDenseAndQuantizedWeightsAsTheyWere) {
    Pack pack;
    auto backend = krea_test::load(pack);
    ASSERT_TRUE(backend);
    krea::Dit& dit = backend->dit();
    // The pack stores wq quantized and wo dense, so one model covers both kinds; the two asserts
    // guard that assumption.
    const krea::MixedLinear& quantized = *byName(dit).at("blocks.0.attn.wq");
    const krea::MixedLinear& dense = *byName(dit).at("blocks.0.attn.wo");
    ASSERT_TRUE(quantized.scales);
    ASSERT_FALSE(dense.scales);
    // Copies taken before any attachment, to compare with the live weights after a full
    // generation.
    const mx::array q = mx::copy(quantized.weight), s = mx::copy(*quantized.scales), d = mx::copy(dense.weight);

    // The same request serves all three runs, so a difference between images can come only from
    // the attached adapter.
    gen::ImageRequest r;
    r.prompt = "a boat";
    r.width = 32;
    r.height = 32;
    r.steps = 1;
    auto plain = backend->generate(r, nullptr);
    ASSERT_TRUE(plain);
    const auto own = pack.dir / "own.safetensors";
    fixtures::writeKreaLora(own, pack.spec);
    const lora::Stack stack = stackOf({{own, 1.0f}});
    ASSERT_EQ(backend->attachLoras(stack), 56u);
    auto adapted = backend->generate(r, nullptr);
    ASSERT_TRUE(adapted);
    EXPECT_FALSE(sameBits(*adapted, *plain));
    EXPECT_TRUE(sameBits(quantized.weight, q));
    EXPECT_TRUE(sameBits(*quantized.scales, s));
    EXPECT_TRUE(sameBits(dense.weight, d));
    backend->detachLoras();
    EXPECT_EQ(attachedCount(dit), 0u);
    auto again = backend->generate(r, nullptr);
    ASSERT_TRUE(again);
    // Bit equality with the first image shows that neither the attachment nor the adapted run left
    // anything behind in the model.
    EXPECT_TRUE(sameBits(*again, *plain));
}

}  // namespace krea_lora_test
