#include "transformer/traced_decode.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/switches.h"
#include "kv/kv_quant_cache.h"
#include "models/families.h"
#include "mx/compile.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "transformer/lm_head_prune.h"
#include "transformer/moe_layers.h"

namespace transformer {

mx::array rotaryOffset(const ForwardCtx& ctx, std::uint64_t position) {
    return ctx.traced_position.valid() ? ctx.traced_position : mx::array(static_cast<int>(position), mx::int32);
}

base::Result<kv::DenseKVView> appendKeysValues(ForwardCtx& ctx, std::uint32_t layer, const mx::array& keys,
                                               const mx::array& values, std::uint32_t window) {
    if (ctx.traced_position.valid()) return ctx.cache->appendAt(layer, keys, values, window, ctx.traced_position);
    return ctx.cache->update(layer, keys, values, window);
}

std::optional<mx::array> decodeAngleRow(const ForwardCtx& ctx, Transformer::RopeRow& slot, int width,
                                        std::optional<float> base, const std::optional<mx::array>& freqs,
                                        std::int64_t position) {
    if (!ctx.traced_position.valid()) return cachedAngleRow(slot, width, base, freqs, position);
    auto row = ropeAngleRow(width, base, freqs, ctx.traced_position);
    if (!row) return std::nullopt;
    return *row;
}

mx::array attendView(const mx::array& q, const kv::DenseKVView& view, float scale, const std::string& mode,
                     const std::optional<mx::array>& mask) {
    if (view.position.valid())
        return mx::fast::scaled_dot_product_attention_range(q, view.keys, view.values, scale, view.position, view.ahead,
                                                            static_cast<int>(view.window));
    return mx::fast::scaled_dot_product_attention(q, view.keys, view.values, scale, mode, mask);
}

mx::array attendRowByRow(const mx::array& q, const kv::DenseKVView& view, float scale, int window) {
    const int B = q.shape(0), H = q.shape(1), L = q.shape(2), D = q.shape(3), keys = view.keys.shape(2);
    // Query row (b, i) as row b * L + i of one batch of decode rows, each
    // over the keys its one-token step sees.
    std::vector<mx::array> seenKeys, seenValues;
    for (int b = 0; b < B; ++b)
        for (int i = 0; i < L; ++i) {
            const int end = keys - (L - 1 - i), start = window > 0 ? std::max(0, end - window) : 0;
            auto seen = [&](const mx::array& a) {
                return mx::slice(a, {b, 0, start, 0}, {b + 1, a.shape(1), end, a.shape(3)});
            };
            seenKeys.push_back(seen(view.keys));
            seenValues.push_back(seen(view.values));
        }
    const mx::array rows = mx::reshape(mx::transpose(q, {0, 2, 1, 3}), {B * L, H, 1, D});
    const mx::array out = mx::fast::scaled_dot_product_attention_rows(rows, seenKeys, seenValues, scale);
    return mx::transpose(mx::reshape(out, {B, L, H, out.shape(3)}), {0, 2, 1, 3});
}

bool attendsRowByRow(const Transformer& model, const kv::DenseKVView& view, int rows) {
    return model.exact_rows && rows > 1 && !view.quantized && !view.position.valid() && view.keys.valid() &&
           view.keys.shape(2) >= rows;
}

namespace {

// The sequence state a recorded step takes and gives back, in input order
// after the token and the position: the storage of each allocated cache
// layer (keys, values), then the recurrent state arrays.
struct StateField {
    std::uint32_t layer;
    bool ssm;  // ssm_state, else conv_state
};
struct Layout {
    std::vector<std::uint32_t> layers;
    std::vector<StateField> fields;
    std::string key;  // also holds the flags the forward's structure reads
};

Layout layoutOf(const kv::KVCache& cache, const std::vector<kv::HybridState>* states) {
    Layout l;
    for (std::uint32_t i = 0; i < cache.layers.size(); ++i) {
        const bool on = cache.layers[i].allocated;
        if (on) l.layers.push_back(i);
        l.key += on ? 'k' : '-';
    }
    l.key += '|';
    if (states)
        for (std::uint32_t i = 0; i < states->size(); ++i) {
            const kv::HybridState& s = (*states)[i];
            if (s.conv_state.valid()) l.fields.push_back({i, false});
            if (s.ssm_state.valid()) l.fields.push_back({i, true});
            l.key += static_cast<char>('a' + (s.conv_state.valid() ? 1 : 0) + (s.ssm_state.valid() ? 2 : 0) +
                                       (s.has_conv_state ? 4 : 0));
        }
    return l;
}

mx::array& fieldOf(std::vector<kv::HybridState>& states, const StateField& f) {
    return f.ssm ? states[f.layer].ssm_state : states[f.layer].conv_state;
}

bool countsPositions(const Transformer& m) { return m.moe || !m.hybrid_layers.empty(); }

std::vector<kv::HybridState>* statesOf(Transformer& m, ForwardCtx& ctx) {
    if (!countsPositions(m)) return nullptr;
    return ctx.hybrid_states ? ctx.hybrid_states : &m.hybrid_states;
}

// The position of the step's token: the sequence counter of expert and
// hybrid models (their caches count attention layers only), else the cache's.
std::uint64_t stepPosition(const Transformer& m, const ForwardCtx& ctx) {
    if (!countsPositions(m)) return ctx.cache->offset;
    return ctx.position ? *ctx.position : m.state_position;
}

// Leaves the recorded operations the only handles on the layout's cache
// storage and state arrays.
void handOver(kv::KVCache& cache, std::vector<kv::HybridState>* states, const Layout& layout) {
    for (std::uint32_t l : layout.layers) {
        kv::clearEntryViews(cache.layers[l]);
        cache.layers[l].k = {};
        cache.layers[l].v = {};
    }
    for (const StateField& f : layout.fields) fieldOf(*states, f) = {};
}

// Storage handed to a step that failed is gone: those layers start over.
void dropHandedOver(kv::KVCache& cache, const Layout& layout) {
    for (std::uint32_t l : layout.layers) kv::freeKVEntry(cache.layers[l]);
}

// A step the recording cannot serve (its forward failed or changed state
// the layout does not hold).
struct Refused {
    base::Error error;
};

}  // namespace

// What a step being recorded reads, and the recordings by layout, made
// under the switches of `generation` (the paths a forward takes follow them).
struct TracedDecode {
    std::map<std::string, std::unique_ptr<mx::CompiledFunction>> steps;
    std::set<std::string> refused;
    std::uint64_t generation = 0;
    Transformer* model = nullptr;
    ForwardCtx* ctx = nullptr;
    const Layout* layout = nullptr;
    std::vector<kv::HybridState>* states = nullptr;
    std::uint64_t position = 0;
};

namespace {

// The recorded function: the family's forward on a copy of the sequence
// state whose arrays are the inputs; the outputs are the logits and the
// copy's arrays afterwards.
std::vector<mx::array> recordedStep(TracedDecode& t, const std::vector<mx::array>& inputs) {
    Transformer& m = *t.model;
    const kv::KVCache& cache = *t.ctx->cache;
    const Layout& layout = *t.layout;
    kv::KVCache scratch;
    scratch.layers.resize(cache.layers.size());
    scratch.offset = cache.offset;
    scratch.kv_opts = cache.kv_opts;
    std::size_t at = 2;
    for (std::uint32_t l : layout.layers) {
        kv::KVEntry& e = scratch.layers[l];
        e.k = inputs[at++];
        e.v = inputs[at++];
        e.len = cache.layers[l].len;
        e.allocated = true;
    }
    std::vector<kv::HybridState> states;
    if (t.states) {
        for (const kv::HybridState& s : *t.states) {
            kv::HybridState copy;
            copy.has_conv_state = s.has_conv_state;
            states.push_back(copy);
        }
        for (const StateField& f : layout.fields) fieldOf(states, f) = inputs[at++];
    }
    std::uint64_t position = t.position;
    ForwardCtx ctx;
    ctx.cache = &scratch;
    ctx.hybrid_states = t.states ? &states : nullptr;
    ctx.position = &position;
    ctx.traced_position = inputs[1];
    auto logits = m.forwardWith(ctx, inputs[0]);
    if (!logits) throw Refused{logits.error()};
    if (layoutOf(scratch, t.states ? &states : nullptr).key != layout.key)
        throw Refused{base::Error{"NotRecordable", "the step changed the layout of the sequence state"}};
    std::vector<mx::array> outputs{*logits};
    for (std::uint32_t l : layout.layers) {
        outputs.push_back(scratch.layers[l].k);
        outputs.push_back(scratch.layers[l].v);
    }
    for (const StateField& f : layout.fields) outputs.push_back(fieldOf(states, f));
    return outputs;
}

}  // namespace

bool tracedDecodeApplies(const Transformer& m, const ForwardCtx& ctx, const mx::array& tokens) {
    if (!base::switches().traced_decode || ctx.traced_position.valid() || m.bert || m.config.bidirectional_attention)
        return false;
    // A family whose masks or query scaling are made on the host from the
    // step's positions (Inkling's relative-position mask) runs the plain forward.
    if (!model::familyOf(m.config).recordable_decode) return false;
    if (!tokens.valid() || tokens.dtype() != mx::int32 || tokens.shape() != mx::Shape{1, 1}) return false;
    if (!ctx.cache || ctx.cache->kv_opts.scheme != kv_quant::Scheme::off) return false;
    // A greedy step's pruned head chooses its rows on the host; a head it cannot
    // take is the same product in a recording.
    if (ctx.has_vision_embeds || ctx.use_attn_mask || ctx.mrope || ctx.rope_position_delta ||
        (ctx.prune_lm_head && lmHeadPruneMayEngage(m)) ||
        ctx.hidden_states_only || ctx.prompt_encoding || !ctx.layer_captures.empty() || ctx.hidden_out ||
        ctx.last_hidden_out || m.spec_capture || m.return_hidden_states)
        return false;
    const std::uint64_t position = stepPosition(m, ctx);
    bool any = false;
    for (const kv::KVEntry& e : ctx.cache->layers) {
        if (!e.allocated) continue;
        if (e.len != position) return false;
        any = true;
    }
    return any;
}

base::Result<mx::array> forwardTracedDecode(Transformer& m, ForwardCtx& ctx, const mx::array& tokens) {
    if (auto ok = checkTokenIds(m, tokens); !ok) return std::unexpected(ok.error());
    kv::KVCache& cache = *ctx.cache;
    std::vector<kv::HybridState>* states = statesOf(m, ctx);
    if (states && m.moe && states->size() < m.moe->layers.size()) states->resize(m.moe->layers.size());
    if (states && !m.hybrid_layers.empty() && states->size() != m.hybrid_layers.size())
        states->resize(m.hybrid_layers.size());
    const std::uint64_t position = stepPosition(m, ctx);
    if (!m.traced_decode || m.traced_decode->generation != base::switchesGeneration()) {
        m.traced_decode = std::make_shared<TracedDecode>();
        m.traced_decode->generation = base::switchesGeneration();
    }
    TracedDecode& t = *m.traced_decode;
    const Layout layout = layoutOf(cache, states);
    if (t.refused.count(layout.key)) return m.forwardFamilyWith(ctx, tokens);
    if (auto room = cache.reserve(position + 1); !room) return std::unexpected(room.error());

    std::unique_ptr<mx::CompiledFunction>& step = t.steps[layout.key];
    if (!step)
        step = std::make_unique<mx::CompiledFunction>(
            [&t](const std::vector<mx::array>& inputs) { return recordedStep(t, inputs); });
    std::vector<mx::array> inputs{tokens, mx::array(static_cast<int>(position), mx::int32)};
    for (std::uint32_t l : layout.layers) {
        inputs.push_back(cache.layers[l].k);
        inputs.push_back(cache.layers[l].v);
    }
    for (const StateField& f : layout.fields) inputs.push_back(fieldOf(*states, f));
    std::vector<std::uintptr_t> before;
    for (const mx::array& a : inputs) before.push_back(a.id());

    // The recorded operations write the cache storage in place when they
    // hold the only handles. A replay is given them at once; a recording
    // only once it has returned its graph, so a refusal loses nothing.
    const bool replay = step->replays(inputs);
    if (replay) handOver(cache, states, layout);
    t.model = &m;
    t.ctx = &ctx;
    t.layout = &layout;
    t.states = states;
    t.position = position;
    base::Result<std::vector<mx::array>> outputs;
    try {
        outputs = mx::capture([&] { return (*step)(std::move(inputs)); });
    } catch (const Refused&) {
        t.refused.insert(layout.key);
        t.steps.erase(layout.key);
        return m.forwardFamilyWith(ctx, tokens);
    }
    if (!outputs) {
        if (replay) dropHandedOver(cache, layout);
        return std::unexpected(outputs.error());
    }
    if (!replay) {
        handOver(cache, states, layout);
        if (auto ok = mx::capture([&] { mx::eval(*outputs); }); !ok) {
            dropHandedOver(cache, layout);
            return std::unexpected(ok.error());
        }
    }

    std::size_t at = 1;
    for (std::uint32_t l : layout.layers) {
        kv::KVEntry& e = cache.layers[l];
        const bool written = (*outputs)[at].id() != before[at + 1];
        kv::clearEntryViews(e);
        e.k = (*outputs)[at++];
        e.v = (*outputs)[at++];
        // Views are made by the next update or append, before anything reads them.
        if (written) {
            e.len += 1;
            if (l == 0) cache.offset += 1;
        }
    }
    for (const StateField& f : layout.fields) fieldOf(*states, f) = (*outputs)[at++];
    if (countsPositions(m)) (ctx.position ? *ctx.position : m.state_position) += 1;
    else if (&cache == &m.kv_cache) m.state_position += 1;
    return (*outputs)[0];
}

}  // namespace transformer
