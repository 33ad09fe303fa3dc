// File spans of bound tensors and routed-expert sizes, on full-shape skeletons.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/switches.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "keel/keel_spans.h"
#include "keel_test_support.h"

namespace spans_test {

using fixtures::GgmlType;
using fixtures::KeelData;
using keel_test::OpenedModel;

// A span query's summed bytes; 0 when it collects nothing.
template <class Query>
std::uint64_t spanBytes(Query query) {
    // The vector starts zeroed because a query that finds nothing may leave it untouched. Its item
    // pointer is then still null, which the free below accepts.
    model_map_span_vec spans{};
    const bool any = query(&spans);
    const std::uint64_t bytes = any ? model_map_span_vec_bytes(&spans) : 0;
    // Each span must end at or before the start of the next, so touching spans pass and
    // overlapping ones fail. This is what makes the byte sum meaningful, since an overlap would
    // count the same file bytes twice. Starting at 1 skips vectors of no or one span.
    for (std::uint32_t i = 1; i < spans.count; ++i) EXPECT_LT(spans.items[i - 1].end, spans.items[i].start + 1);
    std::free(spans.items);
    return bytes;
}

// Adds up sizes straight from the model's tensor table, without going through the span code, so
// the tests have an independent figure to hold span sums against.
std::uint64_t tensorBytes(const keel_model* model, const std::function<bool(const std::string&)>& wanted) {
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < model->n_tensors; ++i) {
        const keel_tensor& t = model->tensors[i];
        if (wanted(std::string(t.name, t.name_len))) total += t.n_bytes;
    }
    return total;
}

bool isExpert(const std::string& name) { return name.find("_exps.") != std::string::npos; }

// Both ends of the layer range are inclusive, so passing the same layer twice selects exactly that
// layer.
std::uint64_t layerBytes(const keel_weights* w, std::uint32_t layer) {
    return spanBytes([&](model_map_span_vec* s) { return weights_model_map_spans(w, layer, layer, false, s); });
}
std::uint64_t decodeBytes(const keel_weights* w, std::uint32_t layer) {
    return spanBytes([&](model_map_span_vec* s) { return weights_model_map_decode_layer_spans(w, layer, s); });
}
std::uint64_t layerExpertBytes(const keel_model* model, std::uint32_t layer) {
    // The closing dot matters: without it the prefix for layer 1 would also match the tensors of
    // layers 10 to 19.
    const std::string prefix = "blk." + std::to_string(layer) + ".";
    return tensorBytes(model, [&](const std::string& n) { return n.starts_with(prefix) && isExpert(n); });
}

TEST(ModelSpans, FlashDecodeKeepsEverythingButTheStreamedExperts) {
    auto g = fixtures::keelFlashGeometry();
    g.expertTypes[10] = {GgmlType::Q4_K, GgmlType::Q4_K};  // one layer off the common expert size
    fixtures::TempDir dir;
    fixtures::writeKeelDsv4(dir / "flash.gguf", g, KeelData::holes, false);
    OpenedModel model(dir / "flash.gguf");
    // Validation has to come before binding, because the weights are bound under the variant that
    // the model validates as.
    config_validate_model(model.get());
    const auto w = keel_test::bindAll(model.get());

    // IQ2_XXS gate and up rows of 4096 (16 blocks of 66 bytes), 2048 each;
    // Q2_K down rows of 2048 (8 blocks of 84 bytes), 4096 of them.
    std::uint64_t expert = 0;
    EXPECT_EQ(keel_streaming_routed_expert_bytes(w.get(), &expert), 1);
    // One expert comes to 4325376 + 2752512 = 7077888 bytes. Layer 10 has larger experts but does
    // not change this common size.
    EXPECT_EQ(expert, 2 * 2048u * 1056 + 4096u * 672);

    // The open-ended range with the flag set must cover every tensor exactly. A dropped tensor or
    // extra bytes taken into a span would both break the equality.
    EXPECT_EQ(spanBytes([&](model_map_span_vec* s) { return weights_model_map_spans(w.get(), 0, UINT32_MAX, true, s); }),
              tensorBytes(model.get(), [](const std::string&) { return true; }));
    // Experts of layer 10 count as static: they are not of the common size, so they stay mapped
    // while those of other layers are streamed.
    EXPECT_EQ(spanBytes([&](model_map_span_vec* s) { return weights_model_map_decode_static_spans(w.get(), s); }),
              tensorBytes(model.get(), [](const std::string& n) { return !isExpert(n) || n.starts_with("blk.10."); }));
    EXPECT_FALSE(weights_streaming_layer_experts_uniform(w.get(), 10));
    EXPECT_TRUE(weights_streaming_layer_experts_uniform(w.get(), 12));
    EXPECT_EQ(decodeBytes(w.get(), 10), layerBytes(w.get(), 10));
    EXPECT_EQ(decodeBytes(w.get(), 12), layerBytes(w.get(), 12) - layerExpertBytes(model.get(), 12));
    // That is 4096 values for each of 129280 tokens at two bytes apiece, 1059061760 bytes, which
    // still fits the unsigned arithmetic used here.
    EXPECT_EQ(spanBytes([&](model_map_span_vec* s) { return weights_model_map_token_spans(w.get(), s); }),
              4096u * 129280 * 2);
    model_map_span_vec none{};
    // A reversed range is refused, and so is one whose last layer, 43, lies past the end of the
    // model.
    EXPECT_FALSE(weights_model_map_spans(w.get(), 5, 4, false, &none));
    EXPECT_FALSE(weights_model_map_spans(w.get(), 0, 43, false, &none));
    std::free(none.items);
}

TEST(ModelSpans, GlmLayersStreamTheirExpertsOnlyWhereTheCacheServesThem) {
    fixtures::TempDir dir;
    fixtures::writeKeelGlm(dir / "glm.gguf", fixtures::keelGlmGeometry(), KeelData::holes, false);
    OpenedModel model(dir / "glm.gguf");
    config_validate_model(model.get());
    const auto w = keel_test::bindAll(model.get());

    // The resident count starts at the first routed layer, not at layer 0. With a count of 2,
    // layers 3 and 4 are resident, so layer 4 keeps its experts mapped and layer 5 streams them.
    const struct {
        const char* name;
        std::uint32_t resident;
        bool disable_cache, disable_iq2_views;
        std::uint32_t layer;
        bool experts_mapped;
    } cases[] = {
        {"streamed", 0, false, false, 5, false},
        {"a dense layer", 0, false, false, 1, true},
        {"inside the resident prefix", 2, false, false, 4, true},
        {"after the resident prefix", 2, false, false, 5, false},
        {"cache off", 0, true, false, 5, true},
        {"IQ2 views off", 0, false, true, 5, true},
    };
    for (const auto& c : cases) {
        base::Switches s;
        s.keel_glm_disable_streaming_expert_cache = c.disable_cache;
        s.keel_disable_iq2_selected_expert_views = c.disable_iq2_views;
        base::ScopedSwitches scoped(s);
        // This is a plain global that the scoped switches do not restore, so each case sets it and
        // the test clears it after the loop. The checks in the loop are non-fatal, so a failing
        // case cannot skip that reset.
        keel_glm_full_resident_layers = c.resident;
        const std::uint64_t streamed = c.experts_mapped ? 0 : layerExpertBytes(model.get(), c.layer);
        EXPECT_EQ(decodeBytes(w.get(), c.layer), layerBytes(w.get(), c.layer) - streamed) << c.name;
    }
    keel_glm_full_resident_layers = 0;
}

TEST(ModelSpans, LargeQ4ExpertsOfThreeHundredEightyFourAreSeparatePieces) {
    auto g = fixtures::keelProGeometry();
    g.expertTypes.assign(g.layers, {GgmlType::Q4_K, GgmlType::Q4_K});
    fixtures::TempDir dir;
    fixtures::writeKeelDsv4(dir / "pro.gguf", g, KeelData::holes, false);
    OpenedModel model(dir / "pro.gguf");
    config_validate_model(model.get());
    const auto w = keel_test::bindAll(model.get());
    // Q4_K packs 256 values into 144 bytes, giving 4756340736 bytes for one expert tensor. The ull
    // suffix is needed because the product does not fit in 32 bits.
    const std::uint64_t expert_tensor = 7168ull * 3072 * 384 / 256 * 144;

    // The largest piece where it is larger than every other tensor of the layer.
    const struct {
        std::optional<std::string> groups;
        std::uint32_t pieces;
        // Zero means the largest span is not checked. With 384 groups a piece is only 12386304
        // bytes, so another tensor of the layer may be larger.
        std::uint64_t max_span;
    } cases[] = {{std::nullopt, 3, expert_tensor}, {"4", 12, expert_tensor / 4}, {"5", 3, expert_tensor},
                 {"384", 1152, 0},                 {"768", 3, expert_tensor}};
    for (const auto& c : cases) {
        base::Switches s;
        s.keel_metal_q4_pro_map_groups = c.groups;
        base::ScopedSwitches scoped(s);
        model_map_span_vec spans{};
        ASSERT_TRUE(weights_model_map_spans(w.get(), 2, 2, false, &spans));
        std::uint32_t separate = 0;
        for (std::uint32_t i = 0; i < spans.count; ++i) separate += spans.items[i].separate ? 1 : 0;
        EXPECT_EQ(separate, c.pieces) << c.groups.value_or("unset");
        if (c.max_span != 0) {
            EXPECT_EQ(spans.max_span, c.max_span) << c.groups.value_or("unset");
        }
        std::free(spans.items);
    }
}

}  // namespace spans_test
