/*
 * Builds the runnable model from bound weights in one pass that stops at the first error.
 * initModel takes ownership of the globals, prepares the records and the embedding, decides
 * whether the draft stages are used, then prepares the head and, if they are used, the stage
 * extras. Host copies are spans backed by the model's own arena, so they are valid only as long as
 * the model. The DSpark decision weighs the lazy weights by size before it evaluates the stage
 * tensors.
 */
#include "deepseek_v4/model_init.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/logger.h"
#include "deepseek_v4/hyper_connections.h"
#include "deepseek_v4/quantized_linear.h"
#include "deepseek_v4/try.h"
#include "base/settings.h"
#include "base/switches.h"
#include "models/quant_geometry.h"
#include "mx/device.h"
#include "mx/ops.h"
#include "mx/quantized.h"

namespace deepseek_v4 {
namespace {


// Compares before adding, so the test itself cannot overflow. A wrapped sum would come out small
// and pass the budget check; the saturated one stays at the maximum.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The copies of one record's tensors that prepare a block.
class RecordPrep {
public:
    // Keeps references to the config and the arena, so both must outlive this object; the record
    // number only labels the host copies.
    RecordPrep(const model::ModelConfig& c, HostArena& arena, std::size_t record)
        : c_(c), arena_(arena), record_(record) {}

    base::Result<std::span<float>> host(const mx::array& a, std::size_t n, const char* what) {
        return checkedHostF32(arena_, a, n, fmt::format("record {} {}", record_, what));
    }

    // Fills one record in two forms: evaluated arrays (float32, transposed or stacked) for graph
    // work, and flat host spans with the element count each one must supply. The first failure
    // returns and drops the partly filled record.
    base::Result<Dsv4LayerHost> build(const Dsv4Layer& layer) {
        // mix is the number of outputs of one hyper-connection mixing matrix: two groups of hc
        // values and one hc × hc table. With hc = 4 that is (2 + 4) × 4 = 24, so each fn tensor
        // holds 4 × hidden × 24 values.
        const std::size_t hidden = c_.hidden_size, hc = c_.hc_mult, mix = (2 + hc) * hc;
        Dsv4LayerHost h;
        // One row per attention head, so the sink values broadcast across a second axis.
        DSV4_ASSIGN(h.sink_col, evaluated([&] {
                        return mx::reshape(mx::astype(layer.attn_sink, mx::float32),
                                           {static_cast<int>(c_.num_attention_heads), 1});
                    }));
        const HcShape shape = HcShape::fromConfig(c_);
        DSV4_ASSIGN(h.hc_attn_rows, hcMixRows(shape, mx::transpose(layer.hc_attn_fn)));
        DSV4_ASSIGN(h.hc_ffn_rows, hcMixRows(shape, mx::transpose(layer.hc_ffn_fn)));
        DSV4_ASSIGN(h.gate_t, transposedF32(layer.gate_weight));
        DSV4_ASSIGN(h.attn_norm_f32, evaluatedF32(layer.attn_norm));
        DSV4_ASSIGN(h.ffn_norm_f32, evaluatedF32(layer.ffn_norm));
        DSV4_ASSIGN(h.q_norm_f32, evaluatedF32(layer.q_norm));
        DSV4_ASSIGN(h.kv_norm_f32, evaluatedF32(layer.kv_norm));
        if (layer.indexer.present) DSV4_ASSIGN(h.index_proj_t, transposedF32(layer.indexer.weights_proj));
        DSV4_ASSIGN(h.query_kv_in, stackedRows(layer.wq_a, layer.wkv));
        DSV4_ASSIGN(h.shared_gate_up, stackedRows(layer.shared_w1, layer.shared_w3));
        DSV4_ASSIGN(h.attn_norm, host(layer.attn_norm, hidden, "attn_norm"));
        DSV4_ASSIGN(h.ffn_norm, host(layer.ffn_norm, hidden, "ffn_norm"));
        DSV4_ASSIGN(h.q_norm, host(layer.q_norm, c_.q_lora_rank, "q_norm"));
        DSV4_ASSIGN(h.kv_norm, host(layer.kv_norm, c_.head_dim, "kv_norm"));
        DSV4_ASSIGN(h.hc_attn_fn, host(layer.hc_attn_fn, hc * hidden * mix, "hc_attn_fn"));
        DSV4_ASSIGN(h.hc_attn_base, host(layer.hc_attn_base, mix, "hc_attn_base"));
        DSV4_ASSIGN(h.hc_attn_scale, host(layer.hc_attn_scale, 3, "hc_attn_scale"));
        DSV4_ASSIGN(h.hc_ffn_fn, host(layer.hc_ffn_fn, hc * hidden * mix, "hc_ffn_fn"));
        DSV4_ASSIGN(h.hc_ffn_base, host(layer.hc_ffn_base, mix, "hc_ffn_base"));
        DSV4_ASSIGN(h.hc_ffn_scale, host(layer.hc_ffn_scale, 3, "hc_ffn_scale"));
        DSV4_ASSIGN(h.attn_sink, host(layer.attn_sink, c_.num_attention_heads, "attn_sink"));
        DSV4_ASSIGN(h.gate_weight, host(layer.gate_weight, std::size_t{c_.num_experts} * hidden, "gate_weight"));
        // The bias and the token table are optional: a record without them keeps the default
        // member, which later code has to tell apart from a filled one.
        if (layer.gate_bias.valid()) DSV4_ASSIGN(h.gate_bias, host(layer.gate_bias, c_.num_experts, "gate_bias"));
        if (layer.tid2eid.valid()) DSV4_ASSIGN(h.tid2eid, expertTable(layer.tid2eid));
        if (auto r = compressors(layer, h); !r) return std::unexpected(r.error());
        return h;
    }

private:
    // The token-to-expert table as 64-bit ids, read through a float copy.
    base::Result<std::span<std::int64_t>> expertTable(const mx::array& tid2eid) {
        const std::size_t n = std::size_t{c_.vocab_size} * c_.num_experts_per_tok;
        auto floats = host(tid2eid, n, "tid2eid");
        if (!floats) return std::unexpected(floats.error());
        auto ids = arena_.int64s(n);
        if (!ids) return std::unexpected(ids.error());
        // A float holds whole numbers exactly up to 2^24 = 16,777,216, so expert ids survive the
        // trip through the float copy as long as they stay below that.
        for (std::size_t i = 0; i < n; ++i) (*ids)[i] = static_cast<std::int64_t>((*floats)[i]);
        return *ids;
    }

    // Joins the key-value and gate projections of the compressor, and those of the indexer's
    // compressor if there is one, into a single matrix, so that one product over the hidden row
    // yields all of them. A record without a compressor leaves these members untouched and
    // succeeds.
    base::Result<void> compressors(const Dsv4Layer& layer, Dsv4LayerHost& h) {
        if (!layer.compressor.present) return {};
        DSV4_ASSIGN(h.comp, hostComp(arena_, layer.compressor, c_.hidden_size, c_.head_dim, layer.compress_ratio));
        // The order fixes the column layout of comp_in: main key-value, main gate, then indexer
        // key-value, indexer gate. Code that slices the product depends on it.
        std::vector<mx::array> parts{h.comp->wkv_t, h.comp->wgate_t};
        h.comp_in_width = 2 * h.comp->coff * c_.head_dim;
        if (layer.indexer.present) {
            DSV4_ASSIGN(h.index_proj, host(layer.indexer.weights_proj,
                                           std::size_t{c_.index_n_heads} * c_.hidden_size, "indexer weights_proj"));
            // The indexer's compressor is built with a fixed ratio of 4, while the main one
            // follows the layer's compress_ratio.
            DSV4_ASSIGN(h.index_comp, hostComp(arena_, layer.indexer.compressor, c_.hidden_size, c_.index_head_dim, 4));
            parts.push_back(h.index_comp->wkv_t);
            parts.push_back(h.index_comp->wgate_t);
            // Key-value and gate each add 2 × index_head_dim outputs. With coff = 2, head_dim =
            // 512 and index_head_dim = 128 the width is 2 × 2 × 512 + 2 × 2 × 128 = 2560. It must
            // stay equal to the number of columns joined below.
            h.comp_in_width += 2 * 2 * std::uint64_t{c_.index_head_dim};
        }
        // Stored as rows of the transposed parts (each part's own layout), read
        // through a transpose: a decode token's product is then one dot
        // product per output over a contiguous row.
        DSV4_ASSIGN(h.comp_in, evaluated([&] {
                        std::vector<mx::array> rows;
                        for (const mx::array& p : parts) rows.push_back(mx::transpose(p));
                        return mx::transpose(mx::concatenate(rows, 0));
                    }));
        return {};
    }

    const model::ModelConfig& c_;
    HostArena& arena_;
    std::size_t record_;
};

// wo_a as float32 [o_groups, in_per_group, o_lora_rank], dequantized in the
// record's own mode.
base::Result<mx::array> denseWoA(const model::ModelConfig& c, const Dsv4QuantLinear& wo_a) {
    return mx::capture([&] {
        const int groups = static_cast<int>(c.o_groups);
        mx::array w = mx::dequantize(wo_a.weight, wo_a.scales, wo_a.biases, static_cast<int>(wo_a.group_size),
                                     static_cast<int>(wo_a.bits), model::quantModeName(wo_a.mode), mx::float32);
        // The rows come group after group, o_lora_rank to a group, so the reshape splits them
        // without moving data and −1 takes the inputs per group. The transpose then swaps the last
        // two axes.
        w = mx::transpose(mx::reshape(w, {groups, static_cast<int>(c.o_lora_rank), -1}), {0, 2, 1});
        // Evaluating inside the capture makes a failure surface here as an error instead of at the
        // first use of the lazy array.
        w.eval();
        return w;
    });
}

// Passing nullptr makes this a pure tally: sizes are summed and no array is collected. blocks must
// not exceed the number of bound blocks, which decideDspark checks before calling.
WeightTally trunkBytes(const Dsv4Globals& g, std::size_t blocks) {
    WeightTally t = appendWeightArrays(nullptr, g.embed);
    t += appendWeightArrays(nullptr, g.head);
    for (const mx::array* a : {&g.norm, &g.hc_head_fn, &g.hc_head_base, &g.hc_head_scale})
        t += appendWeightArrays(nullptr, *a);
    for (std::size_t i = 0; i < blocks; ++i) t += appendWeightArrays(nullptr, g.blocks[i]);
    return t;
}

// Collects exactly the arrays it counts, so the bytes held against the budget are those of the set
// that is evaluated afterwards. Blocks from first onward belong to the stages; the ones before it
// are counted by trunkBytes.
WeightTally stageArrays(const Dsv4Globals& g, std::size_t first, std::vector<mx::array>& collect) {
    WeightTally t;
    for (std::size_t i = first; i < g.blocks.size(); ++i) t += appendWeightArrays(&collect, g.blocks[i]);
    t += appendWeightArrays(&collect, g.main_proj);
    for (const mx::array* a : {&g.main_norm, &g.stage_norm, &g.markov_w1, &g.markov_w2, &g.confidence_proj,
                               &g.stage_hc_head_fn, &g.stage_hc_head_base, &g.stage_hc_head_scale})
        t += appendWeightArrays(&collect, *a);
    return t;
}

// Gives 0 if the device reports no such entry or holds it under another type, and 0 switches the
// budget check off.
std::uint64_t workingSetBudget() {
    const auto& info = mx::device_info();
    const auto found = info.find("max_recommended_working_set_size");
    if (found == info.end()) return 0;
    const std::size_t* bytes = std::get_if<std::size_t>(&found->second);
    return bytes ? *bytes : 0;
}

// Call only after decideDspark has returned true, since it reads stage tensors. The model is const
// here, so the two stage spans that need the arena are filled by initModel.
base::Result<DsparkStagePrep> prepareStages(const Dsv4Model& m) {
    const Dsv4Globals& g = m.globals;
    DsparkStagePrep p;
    DSV4_ASSIGN(p.main_norm_f32, evaluatedF32(g.main_norm));
    DSV4_ASSIGN(p.stage_norm_f32, evaluatedF32(g.stage_norm));
    DSV4_ASSIGN(p.stage_hc_head_fn_t, transposedF32(g.stage_hc_head_fn));
    DSV4_ASSIGN(p.markov_w2_t, transposedF32(g.markov_w2));
    DSV4_ASSIGN(p.confidence_t, transposedF32(g.confidence_proj));
    return p;
}

base::Result<void> prepareHead(Dsv4Model& m) {
    const model::ModelConfig& c = m.config;
    const Dsv4Globals& g = m.globals;
    const std::size_t hidden = c.hidden_size, hc = c.hc_mult;
    DSV4_ASSIGN(m.norm_f32, evaluatedF32(g.norm));
    DSV4_ASSIGN(m.hc_head_fn_t, transposedF32(g.hc_head_fn));
    DSV4_ASSIGN(m.norm_host, checkedHostF32(m.arena, g.norm, hidden, "norm"));
    // The matrix maps the hc × hidden flattened streams to hc mixes, one weight per stream, hence
    // hc * hidden * hc values.
    DSV4_ASSIGN(m.hc_head_fn_host, checkedHostF32(m.arena, g.hc_head_fn, hc * hidden * hc, "hc_head_fn"));
    DSV4_ASSIGN(m.hc_head_base_host, checkedHostF32(m.arena, g.hc_head_base, hc, "hc_head_base"));
    DSV4_ASSIGN(m.hc_head_scale_host, checkedHostF32(m.arena, g.hc_head_scale, 1, "hc_head_scale"));
    // A zero index_head_dim means there is no indexer width to build for, and the Hadamard matrix
    // stays unset.
    if (c.index_head_dim != 0) {
        const std::vector<float> rows = hadamardRows(c.index_head_dim);
        const int d = static_cast<int>(c.index_head_dim);
        DSV4_ASSIGN(m.hadamard, evaluated([&] { return mx::array(rows.data(), {d, d}); }));
    }
    return {};
}

base::Result<void> prepareEmbedding(Dsv4Model& m) {
    const Dsv4QuantLinear& e = m.globals.embed;
    auto table = mx::capture([&] {
        return mx::dequantize(e.weight, e.scales, e.biases, static_cast<int>(e.group_size), static_cast<int>(e.bits),
                              model::quantModeName(e.mode), mx::float32);
    });
    if (!table) return std::unexpected(table.error());
    // Widening the first factor makes the whole product 64-bit on 64-bit platforms.
    const std::size_t n = std::size_t{m.config.vocab_size} * m.config.hidden_size;
    DSV4_ASSIGN(m.embed_host, checkedHostF32(m.arena, *table, n, "embed"));
    return {};
}

// Walks the whole block list, stage blocks included, and appends in order, so layer_hosts[i] and
// wo_a_dense[i] both belong to blocks[i]. Skipping an entry would shift the later ones.
base::Result<void> prepareRecords(Dsv4Model& m) {
    const std::vector<Dsv4Layer>& blocks = m.globals.blocks;
    m.layer_hosts.reserve(blocks.size());
    m.wo_a_dense.reserve(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        RecordPrep prep(m.config, m.arena, i);
        auto host = prep.build(blocks[i]);
        if (!host) return std::unexpected(host.error());
        m.layer_hosts.push_back(std::move(*host));
    }
    for (const Dsv4Layer& block : blocks) {
        auto dense = denseWoA(m.config, block.wo_a);
        if (!dense) return std::unexpected(dense.error());
        m.wo_a_dense.push_back(std::move(*dense));
    }
    return {};
}

}  // namespace

HcShape HcShape::fromConfig(const model::ModelConfig& config) {
    // The values are matched to the fields by position, so this list must follow the declaration
    // order of HcShape.
    return {config.hc_mult, config.hidden_size, config.hc_sinkhorn_iters, config.rms_norm_eps, config.hc_eps};
}

// The setting is looked at first, so with it on a "force" in the environment has no effect and the
// budget check still runs. Otherwise only the first character counts, case-sensitively: "1" and
// "10" turn it on, "on" and "F" leave it off.
DsparkSwitch dsparkSwitch() {
    if (base::settings::get().dspark) return DsparkSwitch::on;
    const std::optional<std::string>& text = base::switches().dsv4_dspark;
    if (!text || text->empty()) return DsparkSwitch::off;
    if ((*text)[0] == '1') return DsparkSwitch::on;
    if ((*text)[0] == 'f') return DsparkSwitch::forced;
    return DsparkSwitch::off;
}

std::optional<std::string> dsparkBudgetRefusal(std::uint64_t trunk_bytes, std::uint64_t stage_bytes,
                                               std::uint64_t budget_bytes) {
    if (budget_bytes == 0) return std::nullopt;
    // With a budget of 96 GiB, a trunk of 80 and stages of 8 need 94 with the headroom and fit; a
    // trunk of 83 needs 97 and is refused. An exact match fits.
    const std::uint64_t needed = saturatingAdd(saturatingAdd(trunk_bytes, stage_bytes), kDsparkHeadroom);
    if (needed <= budget_bytes) return std::nullopt;
    // The shifts by 20 print units of 2^20 bytes. The 6144 in the text is kDsparkHeadroom in that
    // unit, written out, so the two must change together.
    return fmt::format(
        "dsv4: DSpark DISABLED \xE2\x80\x94 trunk {} MB + stages {} MB + headroom 6144 MB exceed the {} MB "
        "working-set budget; serving serial. VANTOR_DSV4_DSPARK=force overrides",
        trunk_bytes >> 20, stage_bytes >> 20, budget_bytes >> 20);
}

float dsparkConfLogit(const std::optional<std::string>& text) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    if (!text) return -kInf;
    float p = 0;
    const char* first = text->data();
    // Parses a leading number and ignores what follows, so "0.9x" reads as 0.9 and gives ln(9) ≈
    // 2.197. A leading space or plus sign fails, as does a value out of float range such as
    // "1e99".
    const auto [end, ec] = std::from_chars(first, first + text->size(), p);
    // NaN needs its own test because p <= 0 is false for it and it would reach the logarithm.
    if (ec != std::errc() || end == first || std::isnan(p) || p <= 0) return -kInf;
    if (p >= 1) return kInf;
    return std::log(p / (1 - p));
}

// Runs the cheap checks first and evaluates only once all have passed. A refusal is a normal false
// and the caller carries on without stages; only a failed evaluation is an error.
base::Result<bool> decideDspark(const Dsv4Globals& g, std::size_t layers, std::uint32_t block_size,
                                std::uint64_t budget_bytes) {
    // No stages at all is a silent false. Past this line there are more than layers blocks, which
    // the tallies below rely on for their indexing.
    if (!g.stages_loaded || g.blocks.size() <= layers) return false;
    const DsparkSwitch choice = dsparkSwitch();
    if (choice == DsparkSwitch::off) {
        base::logging::info(
            "dsv4: DSpark stages present but OFF by default (stages stay lazy at zero cost; pass --dspark to enable)");
        return false;
    }
    if (block_size > kMaxDsparkDrafts) {
        base::logging::warn(
            "dsv4: DSpark DISABLED \xE2\x80\x94 dspark_block_size {} exceeds the {} drafts a {}-token verification "
            "block holds; serving serial",
            block_size, kMaxDsparkDrafts, kMaxDsparkDrafts + 1);
        return false;
    }
    std::vector<mx::array> collect;
    const WeightTally stages = stageArrays(g, layers, collect);
    // Forcing skips the trunk tally as well as the comparison, but not the block size limit above.
    if (choice != DsparkSwitch::forced) {
        const std::uint64_t trunk = trunkBytes(g, layers).bytes;
        if (auto refusal = dsparkBudgetRefusal(trunk, stages.bytes, budget_bytes)) {
            base::logging::warn("{}", *refusal);
            return false;
        }
    }
    // Up to here the arrays were only measured; this evaluates the whole collected set, so the
    // budget check has to come before it.
    if (auto r = mx::capture([&] { mx::eval(collect); }); !r) return std::unexpected(r.error());
    base::logging::info("dsv4: materialized {} DSpark stage weight tensors ({} MB) at load", stages.count,
                        stages.bytes >> 20);
    return true;
}

// For d = 4 the value is 0.5 and row 3 reads +, −, −, +, because 3 AND j has 0, 1, 1 and 2 set
// bits. The rows are orthonormal only if d is a power of two; d = 0 gives an empty vector.
std::vector<float> hadamardRows(std::uint32_t d) {
    std::vector<float> rows(std::size_t{d} * d);
    const float value = 1.0f / std::sqrt(static_cast<float>(d));
    for (std::uint32_t i = 0; i < d; ++i)
        for (std::uint32_t j = 0; j < d; ++j) rows[std::size_t{i} * d + j] = std::popcount(i & j) % 2 ? -value : value;
    return rows;
}

base::Result<std::unique_ptr<Dsv4Model>> initModel(const model::ModelConfig& config, Dsv4Globals globals) {
    // Refused before anything is allocated, since the mixing tables have room for kMaxStreams
    // streams and no more.
    if (config.hc_mult > kMaxStreams) {
        base::logging::err("dsv4: hc_mult {} exceeds the {} hyper-connection streams the mixing tables hold",
                           config.hc_mult, kMaxStreams);
        return base::fail("UnsupportedDsv4Config", "hc_mult");
    }
    auto m = std::make_unique<Dsv4Model>();
    m->config = config;
    m->hc = HcShape::fromConfig(config);
    // The parameter is moved from here, so every later step has to read m->globals.
    m->globals = std::move(globals);
    m->rotary = RotaryTables::fromConfig(config);
    if (auto r = prepareRecords(*m); !r) return std::unexpected(r.error());
    if (auto r = prepareEmbedding(*m); !r) return std::unexpected(r.error());
    DSV4_ASSIGN(m->ones_hd, evaluated([&] { return mx::ones({static_cast<int>(config.head_dim)}, mx::float32); }));
    // Has to follow the move of the globals and precede the stage preparation, which runs only on
    // a true result.
    auto dspark = decideDspark(m->globals, config.num_hidden_layers, config.dspark_block_size, workingSetBudget());
    if (!dspark) return std::unexpected(dspark.error());
    if (auto r = prepareHead(*m); !r) return std::unexpected(r.error());
    if (*dspark) {
        DSV4_ASSIGN(m->dspark, prepareStages(*m));
        DSV4_ASSIGN(m->dspark->stage_hc_head_base_host,
                    checkedHostF32(m->arena, m->globals.stage_hc_head_base, config.hc_mult, "stage hc_head_base"));
        DSV4_ASSIGN(m->dspark->stage_hc_head_scale_host,
                    checkedHostF32(m->arena, m->globals.stage_hc_head_scale, 1, "stage hc_head_scale"));
        // Set only when the stages are in use, so a refused set does not show up in the model's
        // stage count.
        m->n_stages = m->globals.n_stages;
    }
    m->dspark_conf_logit = dsparkConfLogit(base::switches().dsv4_dspark_conf);
    m->dspark_profile.profiling = *dspark && base::switches().dspark_profile;
    return m;
}

}  // namespace deepseek_v4
