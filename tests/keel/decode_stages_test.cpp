// keel's one-token decode on the tiny DeepSeek-V4 file, layer by layer and
// stage by stage against llama.cpp's graph on the same file and prompt:
// each keel layer is fed the hyper-connection state llama.cpp gave that
// layer, and its stages are compared with llama.cpp's tensors of the same
// position.
//
// Why not the logits alone: the tiny file amplifies rounding. From position
// 8 on (the first window slide; before it one expert of the last layer
// dominates the state the head reads) llama.cpp against itself, flash
// attention on and off, parts by up to 0.30 in the logits over 40 tokens.
// keel, whose FP8 K/V and compressed rows and FP4 indexer rows llama.cpp's
// CPU graph does not round, parts from it by up to 1.03 there (0.29 with
// those roundings left out of keel, 0.34 with them put into llama.cpp's
// graph as below). Stage by stage, fed llama.cpp's inputs, keel agrees
// within the limits of the test through window slides, both ratios'
// emissions, the indexer's choices and hash routing.
//
// llama.cpp's graph gets keel's roundings where keel rounds (K/V rows,
// compressed rows, indexer rows and queries) through its evaluation
// callback, with keel's rounding routines, which dsv4_numerics_test checks
// against brute force.
#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>
#include <llama.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "cpu_session.h"
#include "cpu_test_support.h"
#include "keel/cpu/keel_attention.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_decode.h"
#include "keel/cpu/keel_dsv4_numerics.h"
#include "keel/cpu/keel_experts.h"
#include "keel/cpu/keel_routing.h"
#include "keel/keel_variant.h"
#include "keel_test_support.h"

namespace decode_stages_test {

using keel_test::promptOf;
using keel_test::TinyEngine;

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The graph tensors this test reads, by the names llama.cpp gives them.
bool wanted(const std::string& name) {
    static const char* const kPrefixes[] = {"hc_init",        "l_last-",   "attn_norm-",  "qr_norm-",
                                            "q-",             "kv-",       "attn_derope-", "attn_out-",
                                            "hc_attn_post-",  "csa_state_compress-",       "hca_state_compress-",
                                            "lid_state_compress_rot-", "lid_q_rot-", "lid_top_k-",
                                            "lid_score_masked-", "ffn_norm-", "ffn_moe_topk-",
                                            "ffn_moe_probs_biased-"};
    if (name.find(' ') != std::string::npos) return false;  // views and reshapes of a named tensor
    return std::any_of(std::begin(kPrefixes), std::end(kPrefixes), [&](const char* p) { return startsWith(name, p); });
}

// Rounds a just computed graph tensor in place where keel rounds the same
// values, before the rest of llama.cpp's graph reads them: to FP8 the
// rotated K/V and compressed rows (512 wide, their first 448 values), to
// FP4 the indexer's rows and queries after their Hadamard transform.
void roundLikeKeel(ggml_tensor* t, std::vector<float>& v) {
    const std::string name = t->name;
    const bool rotated = t->op == GGML_OP_ROPE;
    if (rotated && (startsWith(name, "kv-") || startsWith(name, "csa_state_compress-") ||
                    startsWith(name, "hca_state_compress-"))) {
        for (std::size_t r = 0; r + 512 <= v.size(); r += 512) dsv4_fp8_kv_quantize_row_inplace_cpu(&v[r], 512, 64);
    } else if (startsWith(name, "lid_state_compress_rot-") || startsWith(name, "lid_q_rot-")) {
        dsv4_fp4_act_quantize_row_inplace_cpu(v.data(), static_cast<std::uint32_t>(v.size()));
    } else {
        return;
    }
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

// llama.cpp over the file on one thread, one token per evaluation, with
// the wanted tensors of the last evaluation by name.
class LlamaGraph {
public:
    explicit LlamaGraph(const std::filesystem::path& path) {
        ggml_backend_load_all_from_path(VANTOR_LLAMA_BIN_DIR);
        // Plain CPU buffers: llama.cpp's AMX weight layout cannot serve this
        // graph (the shim opens these files the same way where it is offered).
        llama_model_params params = llama_model_default_params();
        params.use_extra_bufts = false;
        model_ = llama_model_load_from_file(path.c_str(), params);
        if (model_ == nullptr) return;
        llama_context_params p = llama_context_default_params();
        p.n_ctx = 256;
        p.n_threads = 1;
        p.n_threads_batch = 1;
        p.cb_eval = observe;
        p.cb_eval_user_data = this;
        ctx_ = llama_init_from_model(model_, p);
    }
    ~LlamaGraph() {
        if (ctx_ != nullptr) llama_free(ctx_);
        if (model_ != nullptr) llama_model_free(model_);
    }
    LlamaGraph(const LlamaGraph&) = delete;
    LlamaGraph& operator=(const LlamaGraph&) = delete;

    bool ready() const { return ctx_ != nullptr; }
    bool eval(std::int32_t token) {
        tensors_.clear();
        llama_token t = token;
        return llama_decode(ctx_, llama_batch_get_one(&t, 1)) == 0;
    }
    // Empty when the graph had no such tensor this time.
    const std::vector<float>& operator[](const std::string& name) const {
        static const std::vector<float> none;
        const auto it = tensors_.find(name);
        return it == tensors_.end() ? none : it->second;
    }
    const float* logits() const { return llama_get_logits_ith(ctx_, -1); }

private:
    static bool observe(ggml_tensor* t, bool ask, void* self) {
        if (!wanted(t->name) || !ggml_is_contiguous(t)) return !ask;
        if (ask) return true;
        std::vector<float>& v = static_cast<LlamaGraph*>(self)->tensors_[t->name];
        v.resize(static_cast<std::size_t>(ggml_nelements(t)));
        if (t->type == GGML_TYPE_I32) {
            std::vector<std::int32_t> ids(v.size());
            ggml_backend_tensor_get(t, ids.data(), 0, ggml_nbytes(t));
            std::copy(ids.begin(), ids.end(), v.begin());
        } else if (t->type == GGML_TYPE_F32) {
            ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
            roundLikeKeel(t, v);
        }
        return true;
    }

    llama_model* model_ = nullptr;
    llama_context* ctx_ = nullptr;
    std::map<std::string, std::vector<float>> tensors_;
};

// ||got - want|| / ||want|| over n values; 1 when want is missing.
double relativeError(const float* got, const std::vector<float>& want, std::size_t n) {
    if (want.size() < n) return 1.0;
    double diff = 0.0, norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        diff += (double{got[i]} - want[i]) * (double{got[i]} - want[i]);
        norm += double{want[i]} * want[i];
    }
    return std::sqrt(diff / std::max(norm, 1e-30));
}

// The share of values further apart than 1e-3 of the largest wanted value.
// Rows both sides round to FP8 or FP4 differ only where their values
// straddle a rounding boundary; a side that skips the rounding differs
// almost everywhere.
double apartShare(const float* got, const std::vector<float>& want, std::size_t n) {
    if (want.size() < n) return 1.0;
    float largest = 0.0f;
    for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, std::fabs(want[i]));
    std::size_t apart = 0;
    for (std::size_t i = 0; i < n; ++i) apart += std::fabs(got[i] - want[i]) > 1e-3f * largest;
    return static_cast<double>(apart) / static_cast<double>(n);
}

// keel's allowed rows against llama.cpp's top-k: -1 when they are the
// same rows, else how far apart llama.cpp scores the rows keel left out and
// the ones it took instead (small for a near tie).
float swapGap(const std::uint8_t* allowed, std::uint32_t n, const std::vector<float>& top,
              const std::vector<float>& scores) {
    if (scores.size() < n) return 1e30f;
    std::vector<std::uint8_t> chosen(n, 0);
    for (float row : top) chosen.at(static_cast<std::size_t>(row)) = 1;
    if (std::count(allowed, allowed + n, 1) != static_cast<std::ptrdiff_t>(top.size())) return 1e30f;
    float lowest_chosen = 1e30f, highest_taken = -1e30f;
    for (std::uint32_t r = 0; r < n; ++r) {
        if (allowed[r] == chosen[r]) continue;
        if (chosen[r]) lowest_chosen = std::min(lowest_chosen, scores[r]);
        if (allowed[r]) highest_taken = std::max(highest_taken, scores[r]);
    }
    return highest_taken == -1e30f ? -1.0f : lowest_chosen - highest_taken;
}

// keel's experts against llama.cpp's: -1 when the same set, else how far
// apart llama.cpp's biased scores put the experts keel left out and took.
float routeGap(const std::int32_t* ids, std::uint32_t n, const std::vector<float>& top,
               const std::vector<float>& scores) {
    std::vector<std::int32_t> mine(ids, ids + n), theirs(top.begin(), top.end());
    std::sort(mine.begin(), mine.end());
    std::sort(theirs.begin(), theirs.end());
    if (mine == theirs) return -1.0f;
    if (scores.empty()) return 1e30f;  // hash routing: the token's own experts
    float lowest_chosen = 1e30f, highest_taken = -1e30f;
    for (std::int32_t e : theirs)
        if (!std::binary_search(mine.begin(), mine.end(), e)) lowest_chosen = std::min(lowest_chosen, scores.at(e));
    for (std::int32_t e : mine)
        if (!std::binary_search(theirs.begin(), theirs.end(), e)) highest_taken = std::max(highest_taken, scores.at(e));
    return lowest_chosen - highest_taken;
}

// The largest relative error of each stage over a run, and where.
struct Worst {
    double error = 0.0;
    int pos = 0;
    std::uint32_t layer = 0;
};

// keel's layers on the tiny file with a cache and scratch of their own,
// each fed llama.cpp's input state and compared with llama.cpp's graph.
class StageRun {
public:
    StageRun() : llama_(tiny_.path()) {
        kv_cache_init(&cache_, 256, 0);
        cpu_decode_scratch_init(&s_, 256);
    }
    ~StageRun() {
        cpu_decode_scratch_free(&s_);
        kv_cache_free(&cache_);
    }
    StageRun(const StageRun&) = delete;
    StageRun& operator=(const StageRun&) = delete;

    bool ready() const { return llama_.ready(); }
    void token(std::int32_t token, int pos) {
        ASSERT_TRUE(llama_.eval(token));
        for (std::uint32_t l = 0; l < keel_active_variant.n_layer; ++l) {
            ASSERT_NO_FATAL_FAILURE(layer(token, pos, l));
        }
        const keel_model_variant& v = keel_active_variant;
        const std::vector<float>& last = llama_["l_last-" + std::to_string(v.n_layer - 1)];
        ASSERT_EQ(last.size(), std::size_t{v.n_hc} * v.n_embd);
        std::vector<float> logits(v.n_vocab);
        output_logits_one(logits.data(), tiny_.engine(), &tiny_.engine()->weights, last.data());
        note("logits", relativeError(logits.data(), std::vector<float>(llama_.logits(), llama_.logits() + v.n_vocab),
                                     v.n_vocab),
             pos, v.n_layer);
    }
    const std::map<std::string, Worst>& worst() const { return worst_; }
    int selections() const { return selections_; }
    int indexerSwaps() const { return indexer_swaps_; }
    int expertSwaps() const { return expert_swaps_; }

private:
    void note(const std::string& stage, double error, int pos, std::uint32_t layer) {
        Worst& w = worst_[stage];
        if (error >= w.error) w = {error, pos, layer};
    }
    void compare(const char* stage, const float* got, const std::string& name, std::size_t n, int pos,
                 std::uint32_t l) {
        note(stage, relativeError(got, llama_[name + "-" + std::to_string(l)], n), pos, l);
    }
    // A row both sides round: its error and the share of values apart.
    void compareRounded(const char* stage, const float* got, const std::string& name, std::size_t n, int pos,
                        std::uint32_t l) {
        compare(stage, got, name, n, pos, l);
        note(std::string(stage) + ", values apart", apartShare(got, llama_[name + "-" + std::to_string(l)], n), pos,
             l);
    }

    void layer(std::int32_t token, int pos, std::uint32_t l) {
        const keel_model_variant& v = keel_active_variant;
        const std::size_t E = v.n_embd, HC = v.n_hc, D = v.head_dim;
        const std::vector<float>& in = llama_[l == 0 ? "hc_init" : "l_last-" + std::to_string(l - 1)];
        ASSERT_EQ(in.size(), HC * E) << l;
        kv_cache_layer* c = &cache_.layers[l];
        const std::uint32_t comp_before = c->comp_count, index_before = c->index_count;
        std::vector<float> out(HC * E);
        layer_forward_raw_swa_one(out.data(), tiny_.engine(), tiny_.layer(l), c, in.data(), l, pos, token, 0.0f, 0.0f,
                                  nullptr, &s_);
        compare("attention input norm", s_.attn_norm, "attn_norm", E, pos, l);
        compare("low-rank query norm", s_.q_lora_norm, "qr_norm", v.q_lora_rank, pos, l);
        compare("rotated query", s_.Qcur, "q", v.n_head * D, pos, l);
        compareRounded("rotated FP8 K/V row", s_.KVcur, "kv", D, pos, l);
        ASSERT_NO_FATAL_FAILURE(compressedRows(c, comp_before, index_before, pos, l));
        if (!sameIndexerChoice(c, pos, l)) return;  // other rows attended: the rest of the layer differs
        compare("attention after the inverse rotation", s_.kqv_out, "attn_derope", v.n_head * D, pos, l);
        compare("grouped output", s_.attn_out, "attn_out", E, pos, l);
        compare("HC post of the attention half", s_.hc_attn_post, "hc_attn_post", HC * E, pos, l);
        compare("feed-forward input norm", s_.ffn_norm, "ffn_norm", E, pos, l);
        if (!sameExperts(token, pos, l)) return;
        compare("layer output", out.data(), "l_last", HC * E, pos, l);
    }

    // A row of each compressor exactly when its window closes, as llama.cpp's.
    void compressedRows(const kv_cache_layer* c, std::uint32_t comp_before, std::uint32_t index_before, int pos,
                        std::uint32_t l) {
        if (c->ratio == 0) return;
        const keel_model_variant& v = keel_active_variant;
        const bool closes = (pos + 1) % static_cast<int>(c->ratio) == 0;
        ASSERT_EQ(c->comp_count, comp_before + (closes ? 1u : 0u)) << "position " << pos << ", layer " << l;
        if (closes)
            compareRounded("compressed row", c->comp_rows + std::size_t{comp_before} * v.head_dim,
                    c->ratio == 4 ? "csa_state_compress" : "hca_state_compress", v.head_dim, pos, l);
        if (c->ratio != 4) return;
        ASSERT_EQ(c->index_count, index_before + (closes ? 1u : 0u)) << "position " << pos << ", layer " << l;
        if (closes)
            compareRounded("indexer row", c->index_rows + std::size_t{index_before} * v.indexer_head_dim,
                    "lid_state_compress_rot", v.indexer_head_dim, pos, l);
    }

    bool sameIndexerChoice(const kv_cache_layer* c, int pos, std::uint32_t l) {
        const keel_model_variant& v = keel_active_variant;
        if (c->ratio != 4 || c->index_count <= v.indexer_top_k) return true;
        const std::string at = "-" + std::to_string(l);
        compareRounded("indexer queries", s_.indexer_q, "lid_q_rot", std::size_t{v.n_indexer_head} * v.indexer_head_dim, pos,
                l);
        ++selections_;
        const float gap = swapGap(s_.indexer_allowed, c->index_count, llama_["lid_top_k" + at],
                                  llama_["lid_score_masked" + at]);
        if (gap < 0.0f) return true;
        ++indexer_swaps_;
        note("indexer near tie", gap, pos, l);
        return false;
    }

    bool sameExperts(std::int32_t token, int pos, std::uint32_t l) {
        const std::string at = "-" + std::to_string(l);
        std::int32_t ids[KEEL_MAX_SLOTS];
        float weights[KEEL_MAX_SLOTS];
        layer_route_one(ids, weights, tiny_.engine(), tiny_.layer(l), s_.ffn_norm, token);
        const float gap = routeGap(ids, keel_active_variant.n_expert_used, llama_["ffn_moe_topk" + at],
                                   llama_["ffn_moe_probs_biased" + at]);
        if (gap < 0.0f) return true;
        ++expert_swaps_;
        note("expert near tie", gap, pos, l);
        return false;
    }

    TinyEngine tiny_{fixtures::keelTinyDsv4Geometry()};
    LlamaGraph llama_;
    kv_cache cache_{};
    cpu_decode_scratch s_{};
    std::map<std::string, Worst> worst_;
    int selections_ = 0, indexer_swaps_ = 0, expert_swaps_ = 0;
};

// Relative errors (norm of the difference over the norm of llama.cpp's
// tensor) measured over this run, and the limits held: Q8_0 activation
// scales that keel rounds apart from ggml give a few 1e-3 through the
// products; FP8 rows differ where the two sides' values straddle a rounding
// boundary (a few codes of 448 per row), FP4 rows and queries likewise at
// a coarser step. A window of the wrong length, a compressed row rotated at
// another position or pooled from the wrong half, or a row attended before
// its window closes gives 0.2 and more. A near tie of the indexer or the
// router (llama.cpp's scores within the limit, measured 13 of 218 choices
// and 5 of 768 routings) attends or routes otherwise, and the rest of that
// layer is not compared.
TEST(CpuDecodeStages, EveryLayerFedLlamaCppsStateAgreesStageByStage) {
    StageRun run;
    ASSERT_TRUE(run.ready());
    // Past the first window slide at 8, ratio-4 emissions from 3 and the
    // indexer's choices from 19, the first ratio-128 emission at 127.
    const std::vector<std::int32_t> tokens = promptOf(128, 7);
    for (std::size_t i = 0; i < tokens.size(); ++i) ASSERT_NO_FATAL_FAILURE(run.token(tokens[i], static_cast<int>(i)));
    struct Limit {
        const char* stage;
        const char* measured;
        double limit;
    };
    for (const Limit& limit : {Limit{"attention input norm", "1.5e-6", 1e-4},
                               Limit{"low-rank query norm", "1.3e-3", 5e-3},
                               Limit{"rotated query", "4.1e-3", 0.012},
                               Limit{"rotated FP8 K/V row", "0.011", 0.03},
                               Limit{"compressed row", "0.011", 0.03},
                               Limit{"indexer row", "0.022", 0.06},
                               Limit{"indexer queries", "0.035", 0.1},
                               Limit{"indexer near tie", "0.022", 0.05},
                               Limit{"attention after the inverse rotation", "6.4e-3", 0.02},
                               Limit{"grouped output", "0.013", 0.04},
                               Limit{"HC post of the attention half", "0.012", 0.04},
                               Limit{"feed-forward input norm", "0.012", 0.04},
                               Limit{"expert near tie", "1e-3", 5e-3},
                               Limit{"layer output", "0.022", 0.06},
                               Limit{"logits", "1.4e-3", 5e-3},
                               Limit{"rotated FP8 K/V row, values apart", "0.025", 0.08},
                               Limit{"compressed row, values apart", "0.0098", 0.04},
                               Limit{"indexer row, values apart", "0.0078", 0.04},
                               Limit{"indexer queries, values apart", "0.011", 0.04}}) {
        const auto it = run.worst().find(limit.stage);
        ASSERT_NE(it, run.worst().end()) << limit.stage << " was never compared";
        EXPECT_LT(it->second.error, limit.limit)
            << limit.stage << " at position " << it->second.pos << ", layer " << it->second.layer << " (measured "
            << limit.measured << ")";
    }
    EXPECT_GT(run.selections(), 200);
    EXPECT_LE(run.indexerSwaps(), run.selections() / 8);
    EXPECT_LE(run.expertSwaps(), 16);
}

}  // namespace decode_stages_test
