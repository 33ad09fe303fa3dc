// Embeddings per second of a small quantized BERT encoder (MiniLM-like
// shape, 4-bit affine group 64) at batch 64, against the encoder forward
// alone on the same padded, masked batches (the anchor): the ratio is the share of
// the time the forward takes, the rest being batching, pooling and
// normalisation.
//
//   bench_embeddings [inputs=256] [tokens=32]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fixtures/bert_model.h"
#include "fixtures/temp_dir.h"
#include "generate/embeddings.h"
#include "models/model.h"
#include "mx/ops.h"
#include "transformer/bert_encoder.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int inputs = argc > 1 ? std::atoi(argv[1]) : 256;
    const int tokens = argc > 2 ? std::atoi(argv[2]) : 32;
    const fixtures::BertGeometry g = fixtures::miniLmGeometry();
    fixtures::TempDir dir;
    const std::string folder = (dir.path() / "bert").string();
    const fixtures::BertFolder written = fixtures::writeBertModelFolder(folder, g);
    auto config = model::parseConfig(folder);
    auto weights = model::loadWeightsOpt(folder, false);
    if (!config || !weights) return 1;
    auto model = transformer::initBertTransformer(*config, *weights);
    if (!model) return 1;

    std::vector<std::vector<std::uint32_t>> batch;
    for (int i = 0; i < inputs; ++i) {
        std::vector<std::uint32_t> ids;
        for (int t = 0; t < tokens - (i % 4); ++t) ids.push_back(static_cast<std::uint32_t>((i * 31 + t * 7) % written.vocab));
        batch.push_back(std::move(ids));
    }

    (void)generate::computeEmbeddingsBatch(*model, std::span(batch).first(64));  // warm-up
    const auto t0 = Clock::now();
    auto vectors = generate::computeEmbeddingsBatch(*model, batch);
    const double full = since(t0);
    if (!vectors) return 1;

    const auto t1 = Clock::now();
    for (const auto& range : generate::planEmbeddingBatches(batch)) {
        auto padded = generate::padBatch(std::span(batch).subspan(range.start, range.count));
        std::vector<std::int32_t> ids(padded.ids.begin(), padded.ids.end());
        std::vector<float> mask(padded.ids.size(), 0.0f);
        for (std::size_t r = 0; r < range.count; ++r)
            for (std::uint64_t c = padded.lengths[r]; c < padded.T; ++c) mask[r * padded.T + c] = -1e30f;
        const mx::array additive = mx::astype(
            mx::array(mask, {static_cast<int>(range.count), 1, 1, static_cast<int>(padded.T)}), mx::bfloat16);
        auto hidden = transformer::forwardBertWith(*model->bert, additive, range.count > 1,
                                                   mx::array(ids, {static_cast<int>(range.count),
                                                                   static_cast<int>(padded.T)}));
        if (!hidden) return 1;
        mx::eval(*hidden);
    }
    const double forward = since(t1);

    std::printf("embeddings: %d inputs of ~%d tokens, batch 64, hidden %d, %d layers\n", inputs, tokens, g.hidden,
                g.layers);
    std::printf("  embeddings/s        %10.1f\n", inputs / full);
    std::printf("  forward-only/s      %10.1f  (anchor)\n", inputs / forward);
    std::printf("  ratio               %10.3f\n", forward / full);
    return 0;
}
