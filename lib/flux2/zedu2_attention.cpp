/*
 * Runs joint attention over an image and a text stream that keep separate projections but share
 * one sequence. Each of the three passes goes through the same stages: project builds the per-head
 * queries, keys and values, attend mixes them, and outputs cuts the result apart and projects it
 * back. Text comes first along the sequence axis, and the rotary rows, the mask and the final
 * split all rely on that order, so it can only be changed in all of them at once. The extraction
 * pass produces the reference keys and values that the cached pass later takes in.
 */
#include "flux2/zedu2_attention.h"

#include <cmath>
#include <limits>
#include <vector>

#include "flux2/weight_loader.h"
#include "flux2/zedu2_debug.h"
#include "flux2/zedu2_layers.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace zedu2_attention {
namespace {

using weight_loader::shapeText;
using zedu2_debug::Zedu2Debug;
using zedu2_layers::call;
using zedu2_rope::RotaryTables;

void logIf(bool log, const std::string& text) {
    if (log) Zedu2Debug::verbose(text);
}

}  // namespace

mx::array reshapeForAttention(const mx::array& x, int batchSize, int seqLen, int heads, int headDim) {
    // The split into heads must come before the axis swap. Reshaping straight to [B, H, S, D]
    // would give the right shape but mix values of different tokens into one head.
    return mx::transpose(mx::reshape(x, {batchSize, seqLen, heads, headDim}), {0, 2, 1, 3});
}

mx::array reshapeFromAttention(const mx::array& x, int batchSize, int seqLen) {
    // Undoes the axis swap first so that the heads of one token lie side by side again; -1 then
    // joins them into H·D. With 24 heads of 128 the last axis becomes 3072.
    return mx::reshape(mx::transpose(x, {0, 2, 1, 3}), {batchSize, seqLen, -1});
}

mx::array positions(const mx::array& x, int begin, int end) {
    return mx::slice(x, {0, 0, begin, 0}, {x.shape(0), x.shape(1), end, x.shape(3)});
}

RotaryTables tableRows(const RotaryTables& tables, int begin, int end) {
    auto rows = [&](const mx::array& t) {
        // The two unit axes in front let one set of rows broadcast over batch and heads in rotate.
        return mx::expand_dims(mx::slice(t, {begin, 0}, {end, t.shape(1)}), {0, 1});
    };
    return {rows(tables.cos), rows(tables.sin)};
}

mx::array rotate(const mx::array& x, const RotaryTables& tables) {
    return mx::add(mx::multiply(x, tables.cos), mx::multiply(zedu2_rope::rotateHalf(x), tables.sin));
}

mx::array buildKVExtractionMask(int textLen, int refLen, int /*outputLen*/, int totalSeq) {
    // Widening before the multiplication keeps the element count out of int range limits, since
    // totalSeq squared passes 2^31 from 46341 on.
    std::vector<float> mask(static_cast<std::size_t>(totalSeq) * totalSeq, 0.0f);
    // With textLen 2, refLen 1 and totalSeq 5, only row 2 is changed, at columns 3 and 4. Text and
    // output rows stay zero and so see everything, and reference rows still see text and
    // references. A refLen of zero leaves the mask all zeros, and the bound on totalSeq keeps
    // writes inside the buffer.
    for (int row = textLen; refLen > 0 && row < textLen + refLen && row < totalSeq; ++row)
        for (int col = textLen + refLen; col < totalSeq; ++col)
            mask[static_cast<std::size_t>(row) * totalSeq + col] = -std::numeric_limits<float>::infinity();
    return mx::array(mask, {1, 1, totalSeq, totalSeq});
}

mx::array attend(const mx::array& q, const mx::array& k, const mx::array& v, const std::optional<mx::array>& mask) {
    // D is read from the last axis of q, the width of one head, not of all heads together. For 128
    // the factor is about 0.088.
    const float scale = 1.0f / std::sqrt(static_cast<float>(q.shape(3)));
    auto typed = [&](const mx::array& a) { return a.dtype() == v.dtype() ? a : mx::astype(a, v.dtype()); };
    return mx::fast::scaled_dot_product_attention(typed(q), typed(k), v, scale, "", mask);
}

Zedu2Attention::Zedu2Attention(int dim, int numHeads, int headDim) : numHeads_(numHeads), headDim_(headDim) {
    const int inner = numHeads * headDim;
    // The child names are the ones the weight loader's key rules produce, such as "attn.toQ." and
    // "attn.addQProj.", so a rename here needs the same change there.
    for (const char* key : {"toQ", "toK", "toV", "addQProj", "addKProj", "addVProj"})
        register_child(key, zedu2_layers::linear(dim, inner));
    // These have the width of one head, so they can only be applied after the heads have been
    // split.
    for (const char* key : {"normQ", "normK", "normAddedQ", "normAddedK"})
        register_child(key, std::make_shared<mx::nn::RMSNorm>(headDim, 1e-6f));
    register_child("toOut", zedu2_layers::linear(inner, dim));
    register_child("toAddOut", zedu2_layers::linear(inner, dim));
}

// Order matters here: project, split into heads, normalise, then rotate. Normalising after the
// rotation would act on different values, and the norms need the split shape. Values are neither
// normalised nor rotated, only queries and keys.
std::pair<Zedu2Attention::Heads, Zedu2Attention::Heads> Zedu2Attention::project(
    const mx::array& hiddenStates, const mx::array& encoderHiddenStates, const std::optional<RotaryTables>& rotaryEmb,
    bool log) const {
    const int batch = hiddenStates.shape(0), imageLen = hiddenStates.shape(1), textLen = encoderHiddenStates.shape(1);
    logIf(log, "Zedu2Attention input - img: " + shapeText(hiddenStates.shape()) +
                   ", txt: " + shapeText(encoderHiddenStates.shape()));
    Heads img{call(*this, "toQ", hiddenStates), call(*this, "toK", hiddenStates), call(*this, "toV", hiddenStates)};
    logIf(log, "Image Q/K/V projected: q=" + shapeText(img.q.shape()) + ", k=" + shapeText(img.k.shape()) +
                   ", v=" + shapeText(img.v.shape()));
    Heads txt{call(*this, "addQProj", encoderHiddenStates), call(*this, "addKProj", encoderHiddenStates),
              call(*this, "addVProj", encoderHiddenStates)};
    logIf(log, "Text Q/K/V projected: addedQ=" + shapeText(txt.q.shape()) + ", addedK=" + shapeText(txt.k.shape()) +
                   ", addedV=" + shapeText(txt.v.shape()));
    for (mx::array* a : {&img.q, &img.k, &img.v}) *a = reshapeForAttention(*a, batch, imageLen, numHeads_, headDim_);
    logIf(log, "Image after reshape: q=" + shapeText(img.q.shape()) + ", k=" + shapeText(img.k.shape()) +
                   ", v=" + shapeText(img.v.shape()));
    for (mx::array* a : {&txt.q, &txt.k, &txt.v}) *a = reshapeForAttention(*a, batch, textLen, numHeads_, headDim_);
    logIf(log, "Text after reshape: addedQ=" + shapeText(txt.q.shape()) + ", addedK=" + shapeText(txt.k.shape()) +
                   ", addedV=" + shapeText(txt.v.shape()));
    img.q = call(*this, "normQ", img.q);
    img.k = call(*this, "normK", img.k);
    txt.q = call(*this, "normAddedQ", txt.q);
    txt.k = call(*this, "normAddedK", txt.k);
    logIf(log, "After QK norm: q=" + shapeText(img.q.shape()) + ", addedQ=" + shapeText(txt.q.shape()));
    if (rotaryEmb) {
        // The tables hold text rows first. With 512 text and 4096 image tokens, text takes rows 0
        // to 511 and the image rows 512 to 4607, so the caller must supply rows for exactly the
        // tokens passed in.
        const RotaryTables text = tableRows(*rotaryEmb, 0, textLen);
        const RotaryTables image = tableRows(*rotaryEmb, textLen, textLen + imageLen);
        logIf(log, "RoPE split - txtCos: " + shapeText(text.cos.shape()) + ", imgCos: " + shapeText(image.cos.shape()));
        img.q = rotate(img.q, image);
        img.k = rotate(img.k, image);
        txt.q = rotate(txt.q, text);
        txt.k = rotate(txt.k, text);
        logIf(log, "After RoPE: q=" + shapeText(img.q.shape()) + ", addedQ=" + shapeText(txt.q.shape()));
    }
    return {std::move(img), std::move(txt)};
}

std::pair<mx::array, mx::array> Zedu2Attention::outputs(const mx::array& attended, int batch, int textLen,
                                                        int imageLen, bool log) const {
    // The cut points refer to query positions, so attended must hold textLen + imageLen of them.
    // Extra keys, as in the cached pass, do not lengthen it.
    const mx::array text = positions(attended, 0, textLen), image = positions(attended, textLen, textLen + imageLen);
    logIf(log, "Split attention: txt=" + shapeText(text.shape()) + ", img=" + shapeText(image.shape()));
    const mx::array img = reshapeFromAttention(image, batch, imageLen), txt = reshapeFromAttention(text, batch, textLen);
    logIf(log, "After reshape from attn: img=" + shapeText(img.shape()) + ", txt=" + shapeText(txt.shape()));
    // The pair is image first, the reverse of the order in the sequence.
    std::pair<mx::array, mx::array> out{call(*this, "toOut", img), call(*this, "toAddOut", txt)};
    logIf(log, "Final outputs: img=" + shapeText(out.first.shape()) + ", txt=" + shapeText(out.second.shape()));
    return out;
}

std::pair<mx::array, mx::array> Zedu2Attention::operator()(const mx::array& hiddenStates,
                                                           const mx::array& encoderHiddenStates,
                                                           const std::optional<RotaryTables>& rotaryEmb) const {
    constexpr bool log = true;  // only the plain pass logs
    const auto [img, txt] = project(hiddenStates, encoderHiddenStates, rotaryEmb, log);
    // Axis 2 is the sequence axis once the heads are split. Queries, keys and values need the same
    // text-then-image order, or weights would be applied to the wrong values.
    const mx::array q = mx::concatenate({txt.q, img.q}, 2), k = mx::concatenate({txt.k, img.k}, 2),
                    v = mx::concatenate({txt.v, img.v}, 2);
    logIf(log, "Concatenated for attention: Q=" + shapeText(q.shape()) + ", K=" + shapeText(k.shape()) +
                   ", V=" + shapeText(v.shape()));
    logIf(log, "Calling scaledDotProductAttention...");
    const mx::array attended = attend(q, k, v);
    logIf(log, "Attention output: " + shapeText(attended.shape()));
    return outputs(attended, hiddenStates.shape(0), encoderHiddenStates.shape(1), hiddenStates.shape(1), log);
}

std::tuple<mx::array, mx::array, zedu2_kv_cache::LayerKVCacheEntry> Zedu2Attention::callWithKVExtraction(
    const mx::array& hiddenStates, const mx::array& encoderHiddenStates, const RotaryTables& rotaryEmb,
    int referenceTokenCount) const {
    const int textLen = encoderHiddenStates.shape(1), imageLen = hiddenStates.shape(1);
    const auto [img, txt] = project(hiddenStates, encoderHiddenStates, rotaryEmb, false);
    // Taken after normalisation and rotation, so the cached pass can join them to its own keys as
    // they are. The image stream must begin with the reference tokens, because the first
    // referenceTokenCount positions are cut out.
    zedu2_kv_cache::LayerKVCacheEntry entry{positions(img.k, 0, referenceTokenCount),
                                            positions(img.v, 0, referenceTokenCount)};
    const mx::array mask = buildKVExtractionMask(textLen, referenceTokenCount, imageLen - referenceTokenCount,
                                                 textLen + imageLen);
    const mx::array attended = attend(mx::concatenate({txt.q, img.q}, 2), mx::concatenate({txt.k, img.k}, 2),
                                      mx::concatenate({txt.v, img.v}, 2), mask);
    // The image output still covers the reference positions as well as the output tokens; nothing
    // is trimmed here.
    auto [imageOut, textOut] = outputs(attended, hiddenStates.shape(0), textLen, imageLen, false);
    return {std::move(imageOut), std::move(textOut), std::move(entry)};
}

std::pair<mx::array, mx::array> Zedu2Attention::callWithKVCached(const mx::array& hiddenStates,
                                                                 const mx::array& encoderHiddenStates,
                                                                 const RotaryTables& rotaryEmb,
                                                                 const zedu2_kv_cache::LayerKVCacheEntry& cachedKV) const {
    const auto [img, txt] = project(hiddenStates, encoderHiddenStates, rotaryEmb, false);
    // Queries cover only text and the current image tokens, while keys and values also hold the
    // references. With 512 text, 1024 reference and 4096 image tokens that is 4608 queries against
    // 5632 keys. No mask is needed, because the references ask no queries here.
    const mx::array attended = attend(mx::concatenate({txt.q, img.q}, 2),
                                      mx::concatenate({txt.k, cachedKV.keys, img.k}, 2),
                                      mx::concatenate({txt.v, cachedKV.values, img.v}, 2));
    return outputs(attended, hiddenStates.shape(0), encoderHiddenStates.shape(1), hiddenStates.shape(1), false);
}

}  // namespace zedu2_attention
