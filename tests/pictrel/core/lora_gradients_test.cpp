// The gradient-tree operations of LoRA training: the filter's path rule,
// combination, accumulation, the global norm and clipping.
#include <gtest/gtest.h>

#include <cmath>

#include "core/lora_gradients.h"
#include "flux2/flux2_test_models.h"
#include "mx/ops.h"

namespace lora_gradients_test {

using mx::nn::Tree;
using namespace lora_gradients;

// One element per leaf, so the single value that flat reads back is the whole leaf.
Tree leaf(float v) { return Tree(mx::array({v}, mx::Shape{1})); }

// Reads element 0 of each leaf and keeps the order of flatten. The expected lists rely on that
// order: map keys sorted, list items by index, so "l.0" and "l.1" come before "x".
std::vector<std::pair<std::string, float>> flat(const Tree& t) {
    std::vector<std::pair<std::string, float>> out;
    for (const auto& [path, a] : mx::nn::flatten(t)) out.emplace_back(path, pictrel_test::values(a)[0]);
    return out;
}

using Flat = std::vector<std::pair<std::string, float>>;

// The rule is a case-sensitive substring match on the path, not on the leaf's own name:
// "exploration" contains "lora", so the leaf "w" below it passes, while "LoRA" does not.
TEST(LoRAGradients, TheFilterKeepsLeavesWhosePathSaysLora) {
    const Tree blocks(Tree::List{Tree(Tree::Map{{"weight", leaf(1)}}),
                                 Tree(Tree::Map{{"toQ", Tree(Tree::Map{{"loraA", leaf(2)}, {"weight", leaf(3)}})}})});
    const struct {
        const char* name;
        Tree in;
        Flat out;
    } cases[] = {
        {"no LoRA leaf", Tree(Tree::Map{{"norm", Tree(Tree::Map{{"weight", leaf(1)}})}}), {}},
        {"loraA and loraB pass", Tree(Tree::Map{{"q", Tree(Tree::Map{{"loraA", leaf(1)}, {"loraB", leaf(2)}})}}),
         {{"q.loraA", 1}, {"q.loraB", 2}}},
        {"a word containing lora, and everything below it",
         Tree(Tree::Map{{"exploration", Tree(Tree::Map{{"w", leaf(4)}})}, {"other", leaf(5)}}),
         {{"exploration.w", 4}}},
        {"case-sensitive", Tree(Tree::Map{{"LoRA", leaf(6)}}), {}},
        {"[non-LoRA, LoRA] keeps one element", Tree(Tree::Map{{"blocks", blocks}}), {{"blocks.0.toQ.loraA", 2}}},
    };
    for (const auto& c : cases) EXPECT_EQ(flat(filterLoRAGradients(c.in)), c.out) << c.name;
    // The first block has no matching leaf and is dropped, so toQ moves from index 1 to 0. Paths
    // through a filtered list therefore no longer line up with those of the input tree.
    const Tree filtered = filterLoRAGradients(Tree(Tree::Map{{"blocks", blocks}}));
    EXPECT_EQ(filtered.map().at("blocks").list().size(), 1u);  // moved up, not padded
}

TEST(LoRAGradients, CombinationAndAccumulationWalkBothSides) {
    const Tree a(Tree::Map{{"x", leaf(1)}, {"l", Tree(Tree::List{leaf(2), leaf(3)})}});
    const Tree b(Tree::Map{{"x", leaf(10)}, {"y", leaf(20)}, {"l", Tree(Tree::List{leaf(30)})}});
    // The weight applies to the second tree only: l.0 = 2 + 0.5 × 30 = 17 and x = 1 + 0.5 × 10 =
    // 6. A leaf found only in b is still scaled (y = 10), and one found only in a stays as it is
    // (l.1 = 3).
    EXPECT_EQ(flat(combineGradients(a, b, 0.5f)), (Flat{{"l.0", 17}, {"l.1", 3}, {"x", 6}, {"y", 10}}));
    // A zero weight still keeps y, as a zero leaf, so the shape of the result does not depend on
    // the weight.
    EXPECT_EQ(flat(combineGradients(a, b, 0.0f)), (Flat{{"l.0", 2}, {"l.1", 3}, {"x", 1}, {"y", 0}}));
    EXPECT_EQ(flat(addGradients(a, b)), (Flat{{"l.0", 32}, {"l.1", 3}, {"x", 11}, {"y", 20}}));
    EXPECT_EQ(flat(combineGradients(a, a, 1.0f)), flat(addGradients(a, a)));
    EXPECT_EQ(flat(scaleGradients(a, 0.25f)), (Flat{{"l.0", 0.5f}, {"l.1", 0.75f}, {"x", 0.25f}}));
}

TEST(LoRAGradients, NormAndClipping) {
    const Tree empty;
    EXPECT_EQ(computeGradNorm(empty), 0.0f);
    EXPECT_TRUE(clipGradNorm(empty, 1.0f).map().empty());

    const Tree threeFour(Tree::Map{{"a", leaf(3)}, {"b", Tree(Tree::List{leaf(4)})}});
    EXPECT_FLOAT_EQ(computeGradNorm(threeFour), 5.0f);
    // Same form as the clipping factor, limit / (norm + 1e-6), in float arithmetic, because the
    // comparison below is exact.
    const float c = 1.0f / (5.0f + 1e-6f);
    EXPECT_EQ(flat(clipGradNorm(threeFour, 1.0f)), (Flat{{"a", 3 * c}, {"b.0", 4 * c}}));

    const Tree half(Tree::Map{{"a", leaf(0.3f)}, {"b", leaf(0.4f)}});
    EXPECT_FLOAT_EQ(computeGradNorm(half), 0.5f);
    // A norm of 0.5 is under the limit, so the leaves must come back unchanged and not be scaled
    // up to it.
    EXPECT_EQ(flat(clipGradNorm(half, 1.0f)), flat(half));

    // Halving gives 1.5 and 2 with norm 2.5, above the limit, so both the scaling and the clipping
    // multiply here and neither may widen the type.
    const Tree bf16(Tree::Map{{"a", Tree(mx::astype(mx::array({3.0f, 4.0f}, mx::Shape{2}), mx::bfloat16))}});
    EXPECT_EQ(mx::nn::flatten(clipGradNorm(scaleGradients(bf16, 0.5f), 1.0f))[0].second.dtype(), mx::bfloat16);
}

}  // namespace lora_gradients_test
