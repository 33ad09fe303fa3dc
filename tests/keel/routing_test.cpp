// Expert routing: the top-k rule with its tie-break, the selection bias,
// the weight normalisation and its floor, NaN scores, the router
// probability, and the hash layers' fixed table rows.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cpu_test_support.h"
#include "keel/cpu/keel_routing.h"
#include "keel/keel_variant.h"
#include "keel/keel_variant_testing.h"

namespace routing_test {

using keel_test::MappedTensors;

// Checks how experts are chosen and weighted by calling the routing functions directly and
// comparing their ids and weights with values worked out here. One mapped set of tensors supplies
// the bias, the router and the hash table. The fixture points the global active variant and a bare
// engine at 16 experts with scale 1.5; a test that needs a given k sets n_expert_used before the
// call. Expected weights come from normalised(), which keeps a fixed order of float operations
// because whole vectors are compared exactly.
constexpr std::uint32_t kExperts = 16, kWidth = 64;
constexpr float kScale = 1.5f;
constexpr std::int32_t kTableRow[] = {15, 14, 0, 3, 9, 1};

std::vector<float> biasValues() {
    std::vector<float> b(kExperts, 0.0f);
    b[9] = 5.0f;  // lifts expert 9 above every probability
    return b;
}

// A bias, and a router whose rows favour high expert ids for the all-ones input.
const MappedTensors& tensors() {
    // Allocated once and not deleted, so the tensor pointers handed to the tests stay usable until
    // the process ends.
    static const MappedTensors* mapped = [] {
        fixtures::GgufWriter w;
        w.addTensorF32("bias", {kExperts}, biasValues());
        w.addTensorF32("zero_bias", {kExperts}, std::vector<float>(kExperts, 0.0f));
        std::vector<float> router(kWidth * kExperts);
        // Expert e gets 64 equal weights of 0.01e - 0.05. An all-ones input therefore gives it a
        // logit near 64 times that, about -3.2 for expert 0 and 6.4 for expert 15, rising with the
        // id.
        for (std::uint32_t e = 0; e < kExperts; ++e)
            for (std::uint32_t i = 0; i < kWidth; ++i) router[e * kWidth + i] = 0.01f * static_cast<float>(e) - 0.05f;
        w.addTensorF16("router", {kWidth, kExperts}, router);
        std::vector<std::int32_t> table;
        for (int token = 0; token < 4; ++token) table.insert(table.end(), std::begin(kTableRow), std::end(kTableRow));
        w.addTensorI32("table", {6, 4}, table);
        return new MappedTensors(w);
    }();
    return *mapped;
}

class Routing : public testing::Test {
protected:
    void SetUp() override {
        // The row has to be copied first: it would overwrite an expert count or scale set earlier.
        keel_active_variant = keel_variant_rows[KEEL_VARIANT_FLASH];
        keel_active_variant.n_expert = kExperts;
        keel_active_variant.expert_weight_scale = kScale;
        engine_->model = *tensors().model();
    }
    void TearDown() override { keel_active_variant = saved_; }
    const keel_engine* engine() const { return engine_.get(); }

private:
    keel_test::ScopedKeelHome home_;
    // Read while the fixture is constructed, before SetUp changes the global, so TearDown can put
    // back what was active.
    keel_model_variant saved_ = keel_active_variant;
    std::unique_ptr<keel_engine> engine_ = std::make_unique<keel_engine>();
};

// Zero padding up to KEEL_MAX_ROUTER_EXPERTS keeps a read up to that bound inside the vector.
std::vector<float> probsOf(std::vector<float> first) {
    first.resize(KEEL_MAX_ROUTER_EXPERTS, 0.0f);
    return first;
}

// weight_j = (p_j x scale) x (1 / max(sum, 2^-14)), as written.
std::vector<float> normalised(const std::vector<float>& p) {
    float sum = 0.0f;
    for (float v : p) sum += v;
    // A sum at or below 2^-14, or a NaN sum, fails the comparison and takes the floor. Six scores
    // of 1e-6 add up to 6e-6, under about 6.1e-5, so their weights do not add up to the scale.
    const float inv = 1.0f / (sum > 0x1p-14f ? sum : 0x1p-14f);
    std::vector<float> w;
    for (float v : p) w.push_back((v * kScale) * inv);
    return w;
}

TEST_F(Routing, TopKSelectionTable) {
    const float nan = NAN;
    std::vector<float> flat(kExperts, 0.1f);
    flat[3] = flat[7] = 0.9f;
    std::vector<float> low(kExperts, 0.5f);
    // Expert 9 has the lowest score, yet 0.01 + 5 beats 0.5, so only the bias can bring it to the
    // front.
    low[9] = 0.01f;
    std::vector<float> tiny(kExperts, 1e-6f);
    std::vector<float> nan_first(kExperts, 0.2f), nan_late(kExperts, 0.2f);
    nan_first[0] = nan;
    nan_late[12] = nan;
    struct Case {
        const char* what;
        std::uint32_t used;
        std::vector<float> probs;
        const char* bias;
        std::vector<std::int32_t> ids;
    };
    const std::vector<Case> cases = {
        {"equal scores: the lower index first", 6, flat, nullptr, {3, 7, 0, 1, 2, 4}},
        {"a zero bias changes nothing", 6, flat, "zero_bias", {3, 7, 0, 1, 2, 4}},
        {"a bias lifts expert 9", 6, low, "bias", {9, 0, 1, 2, 3, 4}},
        {"one expert", 1, flat, nullptr, {3}},
        {"sum below the floor", 6, tiny, nullptr, {0, 1, 2, 3, 4, 5}},
        {"a NaN fills an empty slot and stays", 6, nan_first, nullptr, {0, 1, 2, 3, 4, 5}},
        {"a NaN never displaces a placed expert", 6, nan_late, nullptr, {0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keel_active_variant.n_expert_used = c.used;
        // -2 is no expert id, so a slot left unwritten shows up in the comparison.
        std::vector<std::int32_t> ids(c.used, -2);
        std::vector<float> weights(c.used);
        const std::vector<float> probs = probsOf(c.probs);
        layer_topk_selected_experts_from_probs(ids.data(), weights.data(), engine(),
                                               c.bias ? tensors().tensor(c.bias) : nullptr, probs.data());
        EXPECT_EQ(ids, c.ids);
        // NaN is unequal to itself, so a weight vector holding one cannot pass an exact
        // comparison. The late NaN at expert 12 is not chosen, and that case still has its weights
        // checked.
        if (std::isnan(c.probs[0])) continue;
        std::vector<float> chosen;
        for (std::int32_t id : c.ids) chosen.push_back(c.probs[id]);  // the unbiased probabilities
        EXPECT_EQ(weights, normalised(chosen));
    }
    // One expert: the weight is the scale; under the floor: p x scale / 2^-14.
    keel_active_variant.n_expert_used = 1;
    std::int32_t id;
    float w;
    layer_topk_selected_experts_from_probs(&id, &w, engine(), nullptr, probsOf(flat).data());
    EXPECT_FLOAT_EQ(w, kScale);
    keel_active_variant.n_expert_used = 6;
    std::vector<std::int32_t> ids(6);
    std::vector<float> weights(6);
    layer_topk_selected_experts_from_probs(ids.data(), weights.data(), engine(), nullptr, probsOf(tiny).data());
    // 1e-6 x 1.5 x 16384 gives about 0.0246 for each expert.
    for (float v : weights) EXPECT_FLOAT_EQ(v, 1e-6f * kScale / 0x1p-14f);
}

TEST_F(Routing, RouterProbabilityIsTheRootOfSoftplus) {
    EXPECT_EQ(keel_router_probability(30.0f), std::sqrt(30.0f));
    EXPECT_EQ(keel_router_probability(-30.0f), std::sqrt(std::exp(-30.0f)));
    EXPECT_EQ(keel_router_probability(0.0f), std::sqrt(std::log1p(1.0f)));
    EXPECT_EQ(keel_router_probability(20.5f), std::sqrt(20.5f));
    EXPECT_EQ(keel_router_probability(-20.0f), std::sqrt(std::log1p(std::exp(-20.0f))));
    // The thresholds themselves: 20 still takes log1p, 21 the logit, -21 the exponential.
    EXPECT_EQ(keel_router_probability(20.0f), std::sqrt(std::log1p(std::exp(20.0f))));
    EXPECT_EQ(keel_router_probability(21.0f), std::sqrt(21.0f));
    EXPECT_EQ(keel_router_probability(-21.0f), std::sqrt(std::exp(-21.0f)));
}

TEST_F(Routing, AHashLayerTakesTheTableRowWhateverTheRouterSays) {
    keel_layer_weights layer{};
    layer.ffn_gate_inp = tensors().tensor("router");
    layer.ffn_gate_tid2eid = tensors().tensor("table");
    layer.exp_probs_b = tensors().tensor("bias");
    const std::vector<float> x(kWidth, 1.0f);
    std::vector<std::int32_t> ids(6);
    std::vector<float> weights(6);
    layer_route_one(ids.data(), weights.data(), engine(), &layer, x.data(), 2);
    EXPECT_EQ(ids, std::vector<std::int32_t>(std::begin(kTableRow), std::end(kTableRow)));
    // Each weight is its expert's router probability, normalised, without the bias.
    std::vector<float> chosen;
    for (std::int32_t e : kTableRow) {
        float logit = 0.0f;  // the F16 row sum of 64 equal values, as the product forms it
        const float v = keel_test::halfValue(fixtures::floatToF16(0.01f * static_cast<float>(e) - 0.05f));
        float a[4] = {}, b[4] = {};
        // Two four-lane accumulators take eight columns a round, so each lane adds eight of the 64
        // values. The lane count and the order of the final additions decide the rounding, which
        // the exact comparison below depends on.
        for (std::uint32_t j = 0; j < kWidth; j += 8)
            for (int k = 0; k < 4; ++k) a[k] = std::fma(v, 1.0f, a[k]), b[k] = std::fma(v, 1.0f, b[k]);
        logit = ((a[0] + b[0]) + (a[1] + b[1])) + ((a[2] + b[2]) + (a[3] + b[3]));
        chosen.push_back(keel_router_probability(logit));
    }
    EXPECT_EQ(weights, normalised(chosen));
    // The scored rule on the same router picks the highest ids instead.
    layer.ffn_gate_tid2eid = nullptr;
    // The bias must go too: expert 9 scores about 1.62, and 5 more would put it ahead of expert 15
    // at about 2.53.
    layer.exp_probs_b = nullptr;
    layer_route_one(ids.data(), weights.data(), engine(), &layer, x.data(), 2);
    EXPECT_EQ(ids, (std::vector<std::int32_t>{15, 14, 13, 12, 11, 10}));
}

}  // namespace routing_test
