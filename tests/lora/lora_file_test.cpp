// The shared LoRA file reader: names split by a program's suffixes and the
// trainers' wrapper prefixes, tensors paired by module in file order, the
// pairs' shape checks, the metadata, and files that do not read.
#include <gtest/gtest.h>

#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "lora/lora_file.h"

namespace lora_file_test {

using lora_file::Role;

// Drives lora_file over safetensors files written to a temp directory and over factor shapes built
// by hand. The naming callback handed to read joins splitSuffix and withoutWrapperPrefixes, which
// are also checked alone, so that a tensor name becomes a module and a Role. The pairs read
// returns are asserted by position, which makes the order of the addF32 calls part of the
// expectations. The shape checks need no file, since they take a Factors of two names and two
// shapes.
constexpr lora_file::Suffix kSuffixes[] = {
    {".lora_A.default.weight", Role::down}, {".lora_A.weight", Role::down}, {".lora_B.weight", Role::up},
    {".alpha", Role::alpha}};

// Every name with one of the suffixes, its wrapper prefixes removed.
std::optional<std::pair<std::string, Role>> naming(const std::string& name) {
    // The suffix comes off first and the prefixes second, so "transformer.b.lora_B.weight" becomes
    // "transformer.b" and then "b", the same module as "b.lora_A.weight".
    auto split = lora_file::splitSuffix(name, kSuffixes);
    // A name without a known suffix, such as norm.weight below, belongs to no module; read still
    // counts its tensor but makes no pair of it.
    if (!split) return std::nullopt;
    // The module is copied into a std::string because splitSuffix hands back a view, while the
    // declared return type owns its text.
    return std::pair{std::string(lora_file::withoutWrapperPrefixes(split->first)), split->second};
}

TEST(LoraFile, NamesLoseTheFirstMatchingSuffixAndTheWrapperPrefixesInOrder) {
    EXPECT_EQ(lora_file::splitSuffix("a.b.lora_A.default.weight", kSuffixes),
              (std::optional<std::pair<std::string_view, Role>>{{"a.b", Role::down}}));
    EXPECT_EQ(lora_file::splitSuffix("a.alpha", kSuffixes)->second, Role::alpha);
    EXPECT_FALSE(lora_file::splitSuffix("a.lora_down.weight", kSuffixes));
    EXPECT_EQ(lora_file::withoutWrapperPrefixes("base_model.model.transformer.diffusion_model.x"), "x");
    // Once transformer has been taken off, the turn of base_model.model is already past, so it
    // stays. The order of the prefixes therefore decides the module name.
    EXPECT_EQ(lora_file::withoutWrapperPrefixes("transformer.base_model.model.x"), "base_model.model.x")
        << "each prefix in its turn only";
    EXPECT_EQ(lora_file::withoutWrapperPrefixes("transformer.transformer.x"), "transformer.x");
}

TEST(LoraFile, TensorsPairByModuleInTheOrderTheirModulesFirstAppear) {
    fixtures::TempDir dir;
    fixtures::SafetensorsWriter w;
    // Module b leads the expected order through this up tensor, though its down tensor is written
    // only after the one of a. Its shapes share the inner size 2, [3, 2] by [2, 4], so the pair
    // multiplies.
    w.addF32("transformer.b.lora_B.weight", {3, 2}, std::vector<float>(6, 1.0f));
    w.addF32("a.lora_A.weight", {2, 4}, std::vector<float>(8, 1.0f));
    w.addF32("b.lora_A.weight", {2, 4}, std::vector<float>(8, 2.0f));
    w.addF32("a.lora_B.weight", {3, 3}, std::vector<float>(9, 1.0f));  // ranks disagree
    w.addF32("b.alpha", {}, {4.0f});
    // A down tensor of one dimension is enough to make matrices() false for c, although its up
    // tensor is a proper 2 by 2 matrix.
    w.addF32("c.lora_A.weight", {4}, {1, 2, 3, 4});
    w.addF32("c.lora_B.weight", {2, 2}, {1, 2, 3, 4});
    // The inner sizes of d agree, 0 and 0, so only a rule on the rank itself can make multiplies()
    // false here.
    w.addF32("d.lora_A.weight", {0, 4}, {});
    w.addF32("d.lora_B.weight", {3, 0}, {});
    w.addF32("e.lora_A.weight", {2, 4}, std::vector<float>(8, 1.0f));
    w.addF32("norm.weight", {4}, {1, 1, 1, 1});
    w.setMetadata("lora_alpha", "8");
    w.write(dir / "adapter.safetensors");

    auto file = lora_file::read((dir / "adapter.safetensors").string(), naming);
    ASSERT_TRUE(file) << file.error().detail;
    // The count covers every tensor written, including b.alpha and the unpaired norm.weight, and
    // so is larger than what the five pairs hold.
    EXPECT_EQ(file->tensors, 11u);
    // The size is asserted, not just expected, because the references below index pairs 0 to 4.
    ASSERT_EQ(file->pairs.size(), 5u);
    std::vector<std::string> modules;
    for (const auto& pair : file->pairs) modules.push_back(pair.module);
    EXPECT_EQ(modules, (std::vector<std::string>{"b", "a", "c", "d", "e"}));
    const lora_file::Pair &b = file->pairs[0], &a = file->pairs[1], &c = file->pairs[2], &d = file->pairs[3],
                          &e = file->pairs[4];
    EXPECT_TRUE(b.multiplies());
    EXPECT_TRUE(b.alpha.has_value());
    EXPECT_EQ(b.down->shape(), (mx::Shape{2, 4}));
    EXPECT_TRUE(a.matrices() && !a.multiplies());
    EXPECT_FALSE(c.matrices());
    EXPECT_TRUE(d.matrices() && !d.multiplies()) << "rank 0";
    EXPECT_FALSE(e.matrices()) << "half a pair";
    EXPECT_FALSE(e.up.has_value());

    EXPECT_EQ(b.downName, "b.lora_A.weight");
    EXPECT_EQ(b.upName, "transformer.b.lora_B.weight") << "the file's own name, prefix and all";

    ASSERT_NE(file->metadataValue("lora_alpha"), nullptr);
    EXPECT_EQ(*file->metadataValue("lora_alpha"), "8");
    // A missing metadata key gives a null pointer, which keeps it distinct from a key whose value
    // is empty.
    EXPECT_EQ(file->metadataValue("lora_rank"), nullptr);
}

TEST(LoraFile, ALaterTensorOfAModulesRoleReplacesTheEarlierOneAndAFileThatDoesNotReadFails) {
    fixtures::TempDir dir;
    fixtures::SafetensorsWriter w;
    w.addF32("m.lora_A.weight", {1, 2}, {1, 1});
    // Both names reduce to module m in the down role, so one pair is left, and its shape [2, 2]
    // shows that the second tensor won over the [1, 2] one.
    w.addF32("transformer.m.lora_A.weight", {2, 2}, {1, 1, 1, 1});
    w.write(dir / "twice.safetensors");
    auto file = lora_file::read((dir / "twice.safetensors").string(), naming);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->pairs.size(), 1u);
    EXPECT_EQ(file->pairs[0].down->shape(), (mx::Shape{2, 2}));

    // Four bytes cannot even hold the 8-byte header length that opens a safetensors file. The path
    // after it was never written, and both come back as a failed result.
    fixtures::writeFile(dir / "junk.safetensors", "junk");
    EXPECT_FALSE(lora_file::read((dir / "junk.safetensors").string(), naming));
    EXPECT_FALSE(lora_file::read((dir / "none.safetensors").string(), naming));
}

// Factors of rank 4 over a layer of 64 inputs and 32 outputs, and what each check says of them.
TEST(LoraFile, FactorsThatDoNotMultiplyOrFitTheirLayerAreRefusedNamingTheTensorAndBothShapes) {
    struct Case {
        mx::Shape down, up;
        // Multiplies the layer's outputs to give the rows the up factor must have: with 32
        // outputs, a share of 3 asks for 96.
        int share;
        std::string rank, fits;  // the refusal texts, empty when the check passes
    };
    // The two checks are independent, so a case may fail one and pass the other. checkFits takes
    // the rank from the down factor: [32, 3] beside [4, 64] is told to be [32, 4], while [0, 64]
    // with [32, 0] fits and is refused by checkRank alone.
    const std::vector<Case> cases = {
        {{4, 64}, {32, 4}, 1, "", ""},
        {{4, 64}, {96, 4}, 3, "", ""},  // one third of a fused projection
        {{4, 96}, {32, 4}, 1, "", "LoRA tensor m.lora_A.weight has shape [4, 96]; the layer layer takes [4, 64]"},
        {{4, 64}, {48, 4}, 1, "", "LoRA tensor m.lora_B.weight has shape [48, 4]; the layer layer takes [32, 4]"},
        {{4, 64}, {32, 4}, 3, "", "LoRA tensor m.lora_B.weight has shape [32, 4]; the layer layer takes [96, 4]"},
        {{4, 64}, {32, 3}, 1,
         "LoRA tensor m.lora_B.weight has shape [32, 3]; its down tensor m.lora_A.weight has shape [4, 64], a rank of 4",
         "LoRA tensor m.lora_B.weight has shape [32, 3]; the layer layer takes [32, 4]"},
        {{0, 64}, {32, 0}, 1,
         "LoRA tensor m.lora_A.weight has shape [0, 64]; a down factor is a matrix [rank, in] of a rank above 0", ""},
    };
    for (const Case& c : cases) {
        const lora_file::Factors factors{"m.lora_A.weight", "m.lora_B.weight", c.down, c.up};
        const auto ranked = lora_file::checkRank(factors);
        // The second argument is the layer's name as the messages print it, which is why the
        // expected texts read "the layer layer".
        const auto fitted = lora_file::checkFits(factors, "layer", 64, 32, c.share);
        // Each expectation prints the other check's text on failure, as a hint to which row of the
        // table is at fault.
        EXPECT_EQ(ranked ? "" : ranked.error().detail, c.rank) << c.fits;
        EXPECT_EQ(fitted ? "" : fitted.error().detail, c.fits) << c.rank;
        for (const auto* check : {&ranked, &fitted})
            if (!*check) EXPECT_EQ(check->error().name, "LoraShapeMismatch");
    }
}

}  // namespace lora_file_test
