#pragma once
// A DeepSeek-V4 folder of a bench's shape written to a temporary folder,
// loaded and bound; the process ends with a message when any step fails.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "deepseek_v4/dsv4_model.h"
#include "fixtures/dsv4_model.h"
#include "fixtures/temp_dir.h"
#include "models/model.h"
#include "models/weight_map.h"
#include "transformer/dsv4_binding.h"

namespace bench {

struct Dsv4BenchModel {
    fixtures::TempDir dir;
    weight_map::WeightMap weights;
    std::shared_ptr<deepseek_v4::Dsv4Model> model;

    Dsv4BenchModel(const char* bench, const fixtures::Dsv4ModelShape& folder) {
        fixtures::writeDsv4Model(dir.path(), folder);
        auto config = model::parseConfig(dir.path().string());
        auto loaded = model::loadWeightsOpt(dir.path().string(), false);
        if (!config || !loaded) fail(bench, "the bench folder does not load");
        weights = std::move(*loaded);
        config_ = *config;
        bind(bench);
    }

    // (Re)binds the model over the same weights, the switches deciding as at
    // load (the draft stages among them).
    void bind(const char* bench) {
        model.reset();
        auto bound = transformer::bindDsv4Model(config_, weights);
        if (!bound) fail(bench, "the bench model does not bind");
        model = *bound;
    }

    [[noreturn]] static void fail(const char* bench, const char* what) {
        std::fprintf(stderr, "%s: %s\n", bench, what);
        std::exit(1);
    }

private:
    model::ModelConfig config_;
};

}  // namespace bench
