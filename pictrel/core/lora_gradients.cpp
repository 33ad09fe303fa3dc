/*
 * Filters, merges, scales and clips gradient trees, whose nodes are maps, lists or array leaves.
 * Combining and adding share one recursive merge and differ only in the two functions they pass to
 * it. Clipping and the norm first flatten the tree into a list of leaves. The functions return new
 * trees and leave their inputs as they were; the arithmetic stays lazy except where a norm is read
 * out or a clip coefficient is evaluated.
 */
#include "core/lora_gradients.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mx/ops.h"

namespace lora_gradients {
namespace {

// Keeps the leaves whose path contains "lora" and prunes branches left without any. The path grows
// from the root, so a match in a parent's name keeps all leaves below it: "block/lora/weight"
// stays, "block/proj/weight" goes.
std::optional<Tree> filtered(const Tree& item, const std::string& path) {
    if (item.is_leaf()) return path.find("lora") != std::string::npos ? std::optional<Tree>(item) : std::nullopt;
    if (item.is_map()) {
        Tree::Map kept;
        for (const auto& [key, child] : item.map())
            if (auto f = filtered(child, path + "/" + key)) kept.emplace(key, std::move(*f));
        return kept.empty() ? std::nullopt : std::optional<Tree>(Tree(std::move(kept)));
    }
    Tree::List kept;
    for (std::size_t i = 0; i < item.list().size(); ++i)
        if (auto f = filtered(item.list()[i], path + "[" + std::to_string(i) + "]")) kept.push_back(std::move(*f));
    return kept.empty() ? std::nullopt : std::optional<Tree>(Tree(std::move(kept)));
}

// The walk shared by combination and accumulation: both(a, b) for two
// leaves; an item only on the main side stays, one only on the other side
// becomes onlyB(item).
struct Merge {
    // Initialized by position at the call sites, so the order of these two members matters.
    std::function<mx::array(const mx::array&, const mx::array&)> both;
    std::function<Tree(const Tree&)> onlyB;
};

// Null stands for a side that lacks the item. Those cases come first, because everything below
// dereferences both pointers. An empty result means there is nothing to store, and the caller then
// leaves the key out.
std::optional<Tree> merged(const Tree* a, const Tree* b, const Merge& m) {
    if (!a && !b) return std::nullopt;
    if (!b) return *a;
    if (!a) return m.onlyB(*b);
    if (a->is_leaf() && b->is_leaf()) return Tree(m.both(a->leaf(), b->leaf()));
    if (a->is_map() && b->is_map()) {
        Tree::Map out;
        for (const auto& [key, item] : a->map()) {
            const auto other = b->map().find(key);
            if (auto r = merged(&item, other == b->map().end() ? nullptr : &other->second, m))
                out.emplace(key, std::move(*r));
        }
        // The first loop covered the keys of the main side, so only those missing there are left;
        // without the test shared keys would be merged twice.
        for (const auto& [key, item] : b->map())
            if (!a->map().contains(key))
                if (auto r = merged(nullptr, &item, m)) out.emplace(key, std::move(*r));
        return out.empty() ? std::nullopt : std::optional<Tree>(Tree(std::move(out)));
    }
    if (a->is_list() && b->is_list()) {
        Tree::List out;
        // Runs to the longer list, so surplus items on either side go through the one-sided cases
        // instead of being cut off.
        const std::size_t n = std::max(a->list().size(), b->list().size());
        for (std::size_t i = 0; i < n; ++i) {
            const Tree* x = i < a->list().size() ? &a->list()[i] : nullptr;
            const Tree* y = i < b->list().size() ? &b->list()[i] : nullptr;
            if (auto r = merged(x, y, m)) out.push_back(std::move(*r));
        }
        return out.empty() ? std::nullopt : std::optional<Tree>(Tree(std::move(out)));
    }
    // Items of different kinds cannot come from one parameter tree: the main
    // side stands.
    return *a;
}

Tree mergedTop(const Tree& a, const Tree& b, const Merge& m) {
    std::optional<Tree> r = merged(&a, &b, m);
    // A merge with nothing left gives a default tree, so callers need not handle an optional.
    return r ? std::move(*r) : Tree();
}

std::vector<mx::array> leaves(const Tree& tree) {
    std::vector<mx::array> out;
    std::function<void(const Tree&)> visit = [&](const Tree& t) {
        if (t.is_leaf()) out.push_back(t.leaf());
        else if (t.is_list()) for (const Tree& c : t.list()) visit(c);
        else for (const auto& [key, c] : t.map()) visit(c);
    };
    visit(tree);
    return out;
}

// √Σ sum(g · g), lazy.
mx::array globalNorm(const std::vector<mx::array>& gs) {
    // Starting from float32 keeps the running total in at least that precision, even when the
    // leaves are bf16. Leaves [3] and [4] give √(9 + 16) = 5.
    mx::array total = mx::array(0.0f, mx::float32);
    for (const mx::array& g : gs) total = mx::add(total, mx::sum(mx::multiply(g, g)));
    return mx::sqrt(total);
}

}  // namespace

// Expects a map at the root. When nothing matches, the result is an empty map.
Tree filterLoRAGradients(const Tree& gradients) {
    Tree::Map out;
    for (const auto& [key, item] : gradients.map())
        if (auto f = filtered(item, key)) out.emplace(key, std::move(*f));
    return out;
}

// The multiplier applies to the preservation side only, including items the main side lacks. With
// 0.5, main {a: 1} and preservation {a: 2, b: 3} give {a: 2, b: 1.5}.
Tree combineGradients(const Tree& main, const Tree& preservation, float multiplier) {
    const auto times = [multiplier](const mx::array& b) { return mx::multiply(b, mx::array(multiplier)); };
    return mergedTop(main, preservation,
                     {[&](const mx::array& a, const mx::array& b) { return mx::add(a, times(b)); },
                      [&](const Tree& b) { return mx::nn::map_leaves(b, times); }});
}

// Items found on one side only pass through unchanged: {a: 1} and {a: 2, b: 3} give {a: 3, b: 3}.
Tree addGradients(const Tree& a, const Tree& b) {
    return mergedTop(a, b, {[](const mx::array& x, const mx::array& y) { return mx::add(x, y); },
                            [](const Tree& y) { return y; }});
}

Tree scaleGradients(const Tree& gradients, float scale) {
    // A weak scalar, so that bf16 gradients (and the parameters they update)
    // stay bf16.
    return mx::nn::map_leaves(gradients, [&](const mx::array& g) { return mx::multiply(g, mx::array(scale)); });
}

float computeGradNorm(const Tree& gradients) {
    const std::vector<mx::array> gs = leaves(gradients);
    if (gs.empty()) return 0.0f;
    // Reading the number forces evaluation of the gradients it depends on.
    return globalNorm(gs).item<float>();
}

namespace {

Tree clip(const Tree& gradients, float maxNorm, bool evaluateCoefficient) {
    const std::vector<mx::array> gs = leaves(gradients);
    if (gs.empty()) return gradients;
    const mx::array norm = globalNorm(gs);
    // Norm 5 with a limit of 1 gives about 0.2, so leaves 3 and 4 become about 0.6 and 0.8. Norm
    // 0.5 would give about 2, and the minimum holds it at 1 so that small gradients are never
    // enlarged. The small constant avoids a division by zero when all gradients are zero.
    mx::array c = mx::minimum(mx::divide(mx::array(maxNorm, mx::float32), mx::add(norm, mx::array(1e-6f, mx::float32))),
                              mx::array(1.0f, mx::float32));
    if (evaluateCoefficient) c.eval();
    // The coefficient is float32; without the cast, bf16 gradients would be promoted to float32 by
    // the product.
    return mx::nn::map_leaves(gradients, [&](const mx::array& g) { return mx::multiply(g, mx::astype(c, g.dtype())); });
}

}  // namespace

// Computes the coefficient, and with it the norm, before returning; the scaled leaves themselves
// remain lazy.
Tree clipGradNorm(const Tree& gradients, float maxNorm) { return clip(gradients, maxNorm, true); }

// Leaves the coefficient in the graph too, to be computed together with whatever the caller
// evaluates later.
Tree clipGradNormLazy(const Tree& gradients, float maxNorm) { return clip(gradients, maxNorm, false); }

}  // namespace lora_gradients
