#pragma once
// Operations on the gradient trees of LoRA training (the nested maps the
// value-and-gradient transform gives, mirroring the transformer's trainable
// parameters): keeping the LoRA leaves, combining the main and preservation
// gradients, summing over an accumulation cycle, scaling, the global L2 norm
// and clipping to a maximum norm. All are pure; leaf arithmetic stays lazy
// except where a function says it evaluates.
//
// The path of an item is its top-level key, then "/" + key inside a map and
// "[" + index + "]" inside a list ("transformerBlocks[0]/attn/toQ/loraA").
#include "mx/nn.h"

namespace lora_gradients {

using mx::nn::Tree;

// Leaves whose path contains "lora" (case-sensitive, anywhere); maps and
// lists left empty are dropped, list survivors move up.
Tree filterLoRAGradients(const Tree& gradients);
// main + multiplier · preservation leaf by leaf over the union of both
// structures (a missing side counts as zero).
Tree combineGradients(const Tree& main, const Tree& preservation, float multiplier);
// a + b leaf by leaf, the same walk.
Tree addGradients(const Tree& a, const Tree& b);
// Every leaf times `scale` (in the leaf's dtype); the structure stays.
Tree scaleGradients(const Tree& gradients, float scale);
// √Σ g² over every leaf, evaluated; 0 without leaves.
float computeGradNorm(const Tree& gradients);
// Every leaf times min(maxNorm / (norm + 1e-6), 1), the coefficient
// evaluated first (in the leaf's dtype); unchanged without leaves.
Tree clipGradNorm(const Tree& gradients, float maxNorm);
// The same clip with the coefficient left lazy (for a compiled step).
Tree clipGradNormLazy(const Tree& gradients, float maxNorm);

}  // namespace lora_gradients
