// The steps every layer stack shares: products by a projection (and the
// attention layers' decode copies), the rotary angle row of a decode
// position, the token embedding, the token-id check and the debug trace.
#include <algorithm>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/error_names.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/attention_blocks.h"
#include "transformer/quantized_products.h"
#include "transformer/transformer.h"

namespace transformer {

// Multiplies x by the weight of p, dense or quantized. The configuration's bits, group size and
// mode are the starting values; a weight with scales gets its own from quantParamsFor, so weights
// of one model may differ in precision.
base::Result<mx::array> applyProjection(Transformer& model, const mx::array& x, const Projection& p, bool rows_apart) {
    const model::ModelConfig& c = model.config;
    QuantParams q{c.quant_bits, c.quant_group_size, static_cast<std::uint8_t>(c.quant_mode)};
    if (p.scales.valid()) {
        const int width = x.shape(-1);
        q = quantParamsFor(model.quant_params, c, p.weight, p.scales,
                           width > 0 ? std::optional<std::uint32_t>(width) : std::nullopt);
    }
    auto y = qmatmulBits(x, p.weight, p.scales, p.biases, q.bits, q.group, q.mode, rows_apart || model.exact_rows);
    // biases and bias are different things: biases are the quantization offsets used inside the
    // product, bias is added to its result.
    if (!y || !p.bias.valid()) return y;
    return mx::capture([&] { return mx::add(*y, p.bias); });
}

base::Result<mx::array> attnProjectionStep(Transformer& model, const mx::array& x, const Projection& p,
                                           std::uint32_t layer) {
    // A verify pass computes each position as a one-token step does, side
    // copies included.
    const bool one_token = x.ndim() == 3 && x.shape(0) == 1 && (x.shape(1) == 1 || model.exact_rows);
    // Only a dense projection on a one-token step can use a quantized copy. A lookup that fails or
    // finds none is not reported; the stored weight is used instead.
    if (one_token && !p.quantized() && decodeAttnQuantEnabled()) {
        auto copy = attnDqFor(model.attn_dq_copies, p.weight, p.scales, layer, model.config.num_hidden_layers);
        if (copy && *copy) {
            const AttnDqCopy& dq = **copy;
            return qmatmulBits(x, dq.weight, dq.scales, dq.biases, dq.bits, dq.group, dq.nvfp4 ? 1 : 0,
                               model.exact_rows);
        }
    }
    return applyProjection(model, x, p);
}

std::optional<mx::array> cachedAngleRow(Transformer::RopeRow& slot, int width, std::optional<float> base,
                                        const std::optional<mx::array>& freqs, std::int64_t position) {
    // A one-entry cache: calls for the same position, width and base get the stored row. freqs is
    // not compared, so a slot has to serve a single frequency table.
    if (slot.row.valid() && slot.position == position && slot.width == width && slot.base == base) return slot.row;
    // Cleared before computing, so a failure leaves an empty slot, not a row for another position.
    slot = {};
    auto row = ropeAngleRow(width, base, freqs, static_cast<int>(position));
    if (!row) return std::nullopt;
    slot = {*row, position, width, base};
    return slot.row;
}

base::Result<mx::array> Transformer::rawEmbedding(const mx::array& tokens) {
    return mx::capture([&] {
        const int B = tokens.shape(0), L = tokens.shape(1);
        const int hidden = static_cast<int>(config.hidden_size);
        // Ids are flattened for the lookup and the batch shape is restored at the end: 2 sequences
        // of 3 tokens become 6 ids, then rows [6, hidden], then [2, 3, hidden].
        mx::array ids = mx::reshape(tokens, {B * L});
        mx::array rows;
        if (embed_scales.valid()) {
            const QuantParams q = quantParamsFor(quant_params, config, embed_tokens, embed_scales, config.hidden_size);
            std::optional<mx::array> biases;
            if (embed_biases.valid()) biases = mx::take(embed_biases, ids, 0);
            // Taking the rows first means only the requested ones are dequantized, not the whole
            // table; weight, scales and biases use the same ids so that they stay aligned.
            rows = mx::dequantize(mx::take(embed_tokens, ids, 0), mx::take(embed_scales, ids, 0), biases,
                                  static_cast<int>(q.group), static_cast<int>(q.bits), quantModeName(q.mode),
                                  mx::bfloat16);
        } else {
            rows = mx::astype(mx::take(embed_tokens, ids, 0), mx::bfloat16);
        }
        return mx::reshape(rows, {B, L, hidden});
    });
}

base::Result<mx::array> Transformer::embedding(const mx::array& tokens) {
    auto raw = rawEmbedding(tokens);
    if (!raw) return raw;
    return mx::capture([&] {
        // The norm wins over the scale; at most one of them is applied.
        if (config.embed_norm && embed_norm.valid()) return mx::fast::rms_norm(*raw, embed_norm, config.rms_norm_eps);
        if (embed_scale.valid()) return mx::multiply(*raw, embed_scale);
        return *raw;
    });
}

base::Result<void> checkTokenIds(const Transformer& model, const mx::array& tokens) {
    const mx::array& embed_tokens = model.embed_tokens;
    // Empty input must be turned away here because min and max below have no value for it.
    if (!tokens.valid() || tokens.ndim() != 2 || tokens.size() == 0)
        return base::fail("InvalidTokens", "token ids must be a non-empty [B, L] array");
    // Ids index the embedding table: check them before any work is queued.
    auto in_range = mx::capture([&] {
        const std::int64_t rows = embed_tokens.shape(0);
        // Ids already in memory as contiguous int32 are read directly, which spares a graph
        // evaluation. With 1000 rows, 999 passes while 1000 and -1 fail.
        if (tokens.dtype() == mx::int32 && tokens.is_available() && tokens.is_row_contiguous()) {
            const std::int32_t* ids = tokens.data<std::int32_t>();
            return std::all_of(ids, ids + tokens.size(), [&](std::int32_t id) { return id >= 0 && id < rows; });
        }
        // int64 keeps large unsigned ids positive, so 4294967295 fails the upper bound instead of
        // wrapping to -1.
        mx::array ids = mx::astype(tokens, mx::int64);
        return mx::min(ids).item<std::int64_t>() >= 0 && mx::max(ids).item<std::int64_t>() < rows;
    });
    if (!in_range) return std::unexpected(in_range.error());
    if (!*in_range) return base::fail(base::errors::kInvalidTokenId, "a token id lies outside the vocabulary");
    return {};
}

void debugTraceHead(std::string_view label, const mx::array& a) {
    constexpr int kShown = 8;
    auto head = mx::capture([&] {
        mx::array flat = mx::reshape(mx::astype(a, mx::float32), {-1});
        const int n = std::min<int>(kShown, flat.shape(0));
        // A slice can be a view into a larger buffer, so it is made contiguous and evaluated
        // before its values are read through a raw pointer.
        mx::array first = mx::contiguous(mx::slice(flat, {0}, {n}));
        first.eval();
        return std::vector<float>(first.data<float>(), first.data<float>() + n);
    });
    std::string line = fmt::format("{}:", label);
    if (head) {
        for (float v : *head) line += fmt::format(" {:.5f}", v);
    } else {
        // A failure is printed by its error name and not passed on to the caller.
        line += " (" + head.error().name + ")";
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace transformer
