#include "generate/embeddings.h"

#include <algorithm>
#include <limits>

#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/bert_encoder.h"
#include "transformer/gemma3_encoder.h"
#include "transformer/quant_params.h"

namespace generate {
namespace {

// The additive padding mask (k, 1, 1, T): 0 below each row's length, −inf after.
mx::array paddingMask(const PaddedBatch& batch) {
    const std::size_t k = batch.lengths.size();
    std::vector<float> mask(k * batch.T, 0.0f);
    for (std::size_t r = 0; r < k; ++r)
        for (std::uint64_t c = batch.lengths[r]; c < batch.T; ++c)
            mask[r * batch.T + c] = -std::numeric_limits<float>::infinity();
    return mx::astype(mx::array(mask, {static_cast<int>(k), 1, 1, static_cast<int>(batch.T)}), mx::bfloat16);
}

// Pooling weights (k, T, 1) per the model's pooling setting (mean by default).
mx::array poolingWeights(const PaddedBatch& batch, std::optional<model::Pooling> pooling) {
    const std::size_t k = batch.lengths.size();
    const std::uint64_t T = batch.T;
    std::vector<float> w(k * T, 0.0f);
    for (std::size_t r = 0; r < k; ++r) {
        const std::uint64_t len = batch.lengths[r];
        if (pooling == model::Pooling::last_token) {
            w[r * T + (len == 0 ? 0 : std::min(len - 1, T - 1))] = 1.0f;
        } else if (pooling == model::Pooling::cls) {
            w[r * T] = 1.0f;
        } else {
            const float share = 1.0f / static_cast<float>(std::max<std::uint64_t>(len, 1));
            for (std::uint64_t c = 0; c < len; ++c) w[r * T + c] = share;
        }
    }
    return mx::array(w, {static_cast<int>(k), static_cast<int>(T), 1});
}

base::Result<mx::array> project(transformer::Transformer& model, const mx::array& x,
                                const transformer::Projection& p) {
    return mx::capture([&] {
        if (!p.quantized()) return mx::matmul(x, p.weight);
        const auto qp = transformer::quantParamsFor(model.quant_params, model.config, p.weight, p.scales,
                                                    static_cast<std::uint32_t>(x.shape(-1)));
        static const char* kModes[] = {"affine", "nvfp4", "mxfp4", "mxfp8"};
        std::optional<mx::array> biases;
        if (p.biases.valid()) biases = p.biases;
        return mx::quantized_matmul(x, p.weight, p.scales, biases, true, static_cast<int>(qp.group),
                                    static_cast<int>(qp.bits), kModes[qp.mode & 3]);
    });
}

// Final hidden states (k, T, H) of one padded batch.
base::Result<mx::array> hiddenStates(transformer::Transformer& model, const mx::array& ids,
                                     const std::optional<mx::array>& mask) {
    if (model.bert) return transformer::forwardBertWith(*model.bert, mask.value_or(mx::array()), mask.has_value(), ids);
    if (model.config.bidirectional_attention) {
        transformer::ForwardCtx ctx;
        if (mask) {
            ctx.encoder_mask = *mask;
            ctx.use_encoder_mask = true;
        }
        return transformer::forwardGemma3EncoderWith(model, ctx, ids);
    }
    if (auto reset = model.resetCache(); !reset) return std::unexpected(reset.error());
    transformer::ForwardCtx ctx;
    ctx.cache = &model.kv_cache;
    if (mask) {
        ctx.encoder_mask = *mask;
        ctx.use_encoder_mask = true;
    }
    model.return_hidden_states = true;
    auto hidden = model.forwardWith(ctx, ids);
    model.return_hidden_states = false;
    return hidden;
}

}  // namespace

std::vector<BatchRange> planEmbeddingBatches(std::span<const std::vector<std::uint32_t>> inputs) {
    std::vector<BatchRange> batches;
    std::size_t i = 0;
    while (i < inputs.size()) {
        BatchRange batch{i, 1};
        std::uint64_t longest = inputs[i].size();
        while (i + batch.count < inputs.size() && batch.count < kMaxBatchInputs) {
            const std::uint64_t widest = std::max<std::uint64_t>(longest, inputs[i + batch.count].size());
            if ((batch.count + 1) * widest > kMaxBatchTokens) break;
            longest = widest;
            ++batch.count;
        }
        batches.push_back(batch);
        i += batch.count;
    }
    return batches;
}

PaddedBatch padBatch(std::span<const std::vector<std::uint32_t>> inputs) {
    PaddedBatch batch;
    for (const auto& input : inputs) batch.T = std::max<std::uint64_t>(batch.T, input.size());
    batch.ids.assign(inputs.size() * batch.T, 0);
    for (std::size_t r = 0; r < inputs.size(); ++r) {
        std::copy(inputs[r].begin(), inputs[r].end(), batch.ids.begin() + static_cast<std::ptrdiff_t>(r * batch.T));
        batch.lengths.push_back(inputs[r].size());
    }
    return batch;
}

base::Result<std::vector<std::vector<float>>> l2NormalizeRows(const mx::array& rows) {
    auto normalised = mx::capture([&] {
        mx::array x = mx::astype(rows, mx::float32);
        mx::array norm = mx::sqrt(mx::sum(mx::square(x), -1, true));
        mx::array out = mx::contiguous(mx::divide(x, mx::maximum(norm, mx::array(1e-12f))));
        mx::eval(out);
        return out;
    });
    if (!normalised) return std::unexpected(normalised.error());
    const std::size_t k = static_cast<std::size_t>(normalised->shape(0));
    const std::size_t h = static_cast<std::size_t>(normalised->shape(1));
    const float* data = normalised->data<float>();
    std::vector<std::vector<float>> out(k);
    for (std::size_t r = 0; r < k; ++r) out[r].assign(data + r * h, data + (r + 1) * h);
    return out;
}

base::Result<std::vector<std::vector<float>>> computeEmbeddingsBatch(
    transformer::Transformer& model, std::span<const std::vector<std::uint32_t>> inputs) {
    std::vector<std::vector<float>> vectors(inputs.size());
    for (const BatchRange& range : planEmbeddingBatches(inputs)) {
        const auto group = inputs.subspan(range.start, range.count);
        PaddedBatch batch = padBatch(group);
        if (batch.T == 0) return base::fail("EmptyInput", "an embedding input holds no token");
        const int k = static_cast<int>(range.count), T = static_cast<int>(batch.T);

        auto ids = mx::capture([&] {
            std::vector<std::int32_t> signedIds(batch.ids.begin(), batch.ids.end());
            return mx::array(signedIds, {k, T});
        });
        if (!ids) return std::unexpected(ids.error());
        std::optional<mx::array> mask;
        if (k > 1) {
            auto built = mx::capture([&] { return paddingMask(batch); });
            if (!built) return std::unexpected(built.error());
            mask = *built;
        }
        auto hidden = hiddenStates(model, *ids, mask);
        if (!hidden) return std::unexpected(hidden.error());
        auto pooled = mx::capture([&] {
            return mx::sum(mx::multiply(mx::astype(*hidden, mx::float32), poolingWeights(batch, model.config.pooling)),
                           1);
        });
        if (!pooled) return std::unexpected(pooled.error());
        mx::array rows = *pooled;
        if (model.dense_proj.first.present() && model.dense_proj.second.present()) {
            auto first = project(model, mx::astype(rows, mx::bfloat16), model.dense_proj.first);
            if (!first) return std::unexpected(first.error());
            auto second = project(model, *first, model.dense_proj.second);
            if (!second) return std::unexpected(second.error());
            rows = *second;
        }
        auto normalised = l2NormalizeRows(rows);
        if (!normalised) return std::unexpected(normalised.error());
        for (std::size_t r = 0; r < range.count; ++r) vectors[range.start + r] = std::move((*normalised)[r]);
    }
    return vectors;
}

}  // namespace generate
