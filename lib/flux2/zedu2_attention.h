#pragma once
// Zedu2Attention: the joint attention of the FLUX.2 double-stream blocks.
// Image and text streams keep their own projections and per-head query/key
// RMS norms and attend over one sequence, text first. Besides the plain pass
// it has the two reference-cache passes: extraction (image stream = R
// reference tokens then output tokens; reference queries do not see output
// keys; the reference keys and values are returned) and cached (the stored
// reference keys and values join the attended keys between text and image).
//
// Attention works in [B, H, S, D]; the rotation is inline array arithmetic
// over adjacent pairs. Inputs are trusted: the transformer checks them.
#include <optional>
#include <tuple>
#include <utility>

#include "flux2/zedu2_kv_cache.h"
#include "flux2/zedu2_rope.h"
#include "mx/nn.h"

namespace zedu2_attention {

// [B, S, H·D] → [B, H, S, D] and back.
mx::array reshapeForAttention(const mx::array& x, int batchSize, int seqLen, int heads, int headDim);
mx::array reshapeFromAttention(const mx::array& x, int batchSize, int seqLen);
// Positions [begin, end) of the sequence axis of [B, H, S, D].
mx::array positions(const mx::array& x, int begin, int end);
// Rows [begin, end) of tables [T, D], as [1, 1, end − begin, D].
zedu2_rope::RotaryTables tableRows(const zedu2_rope::RotaryTables& tables, int begin, int end);
// x·cos + rotateHalf(x)·sin with tables broadcast over batch and heads.
mx::array rotate(const mx::array& x, const zedu2_rope::RotaryTables& tables);
// Additive float32 [1, 1, n, n]: −∞ at query rows textLen … textLen+refLen−1
// against key columns textLen+refLen … n−1, zeros elsewhere.
mx::array buildKVExtractionMask(int textLen, int refLen, int outputLen, int totalSeq);
// softmax(q kᵀ / √D + mask) v, with q and k in v's type when theirs
// differs: the rotation over float32 tables leaves them float32, and a
// model whose values are bfloat16 attends in bfloat16.
mx::array attend(const mx::array& q, const mx::array& k, const mx::array& v,
                 const std::optional<mx::array>& mask = std::nullopt);

// Image projections toQ/toK/toV/toOut, text projections
// addQProj/addKProj/addVProj/toAddOut (all dim → heads·headDim and back),
// and the RMS norms (eps 1e-6, width headDim) normQ, normK, normAddedQ,
// normAddedK.
class Zedu2Attention : public mx::nn::Module {
public:
    Zedu2Attention(int dim, int numHeads, int headDim);

    // (image output [B, Si, dim], text output [B, St, dim]); tables cover
    // St + Si rows, text first.
    std::pair<mx::array, mx::array> operator()(const mx::array& hiddenStates, const mx::array& encoderHiddenStates,
                                               const std::optional<zedu2_rope::RotaryTables>& rotaryEmb) const;
    std::tuple<mx::array, mx::array, zedu2_kv_cache::LayerKVCacheEntry> callWithKVExtraction(
        const mx::array& hiddenStates, const mx::array& encoderHiddenStates,
        const zedu2_rope::RotaryTables& rotaryEmb, int referenceTokenCount) const;
    std::pair<mx::array, mx::array> callWithKVCached(const mx::array& hiddenStates,
                                                     const mx::array& encoderHiddenStates,
                                                     const zedu2_rope::RotaryTables& rotaryEmb,
                                                     const zedu2_kv_cache::LayerKVCacheEntry& cachedKV) const;

private:
    struct Heads {
        mx::array q, k, v;
    };
    // Projected, reshaped, normalised and (with tables) rotated image and
    // text heads.
    std::pair<Heads, Heads> project(const mx::array& hiddenStates, const mx::array& encoderHiddenStates,
                                    const std::optional<zedu2_rope::RotaryTables>& rotaryEmb, bool log) const;
    // The attention output split at St and projected: (image, text).
    std::pair<mx::array, mx::array> outputs(const mx::array& attended, int batch, int textLen, int imageLen,
                                            bool log) const;

    int numHeads_, headDim_;
};

}  // namespace zedu2_attention
