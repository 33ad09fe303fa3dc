#pragma once
// Flash's variant row with the shape of a fixture geometry, for the tests
// and benches that put it in place of the built-in row so a fixture file
// validates, is named and sized as that variant.
#include "fixtures/keel_models.h"
#include "keel/keel_variant_testing.h"

namespace keel_test {

inline keel_model_variant dsv4Row(const fixtures::KeelDsv4Geometry& g) {
    keel_model_variant row = keel_variant_rows[KEEL_VARIANT_FLASH];
    row.n_layer = g.layers;
    row.n_embd = g.embd;
    row.n_vocab = g.vocab;
    row.n_head = g.heads;
    row.q_lora_rank = g.qLora;
    row.n_expert = g.experts;
    row.n_ff_exp = g.ffExp;
    row.n_swa = g.window;
    row.indexer_top_k = g.indexerTopK;
    row.n_out_group = g.outGroups;
    row.n_hash_layer = g.hashLayers;
    return row;
}

}  // namespace keel_test
