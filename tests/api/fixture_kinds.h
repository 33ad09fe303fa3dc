#pragma once
// The families of text model the server runs, one tiny fixture each, for
// tests that hold a served behaviour to every one of them: a dense model, a
// mixture of experts, the hybrids (gated delta nets with and without experts,
// Inkling's short convolutions, lfm2, nemotron_h), block diffusion, and a GGUF
// file on llama.cpp. A row writes its model and says what the server keeps
// of a request for the next one.
//
//   class Served : public ::testing::TestWithParam<fixturekinds::FixtureKind> {};
//   TEST_P(Served, Something) {
//       fixtures::TempDir dir;
//       clientstest::VantorServer server(GetParam().write(dir.path()));
//       ...
//   }
//   INSTANTIATE_TEST_SUITE_P(Families, Served, ::testing::ValuesIn(fixturekinds::kinds()),
//                            fixturekinds::kindName);
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/dense_model.h"
#include "fixtures/dense_model_gguf.h"
#include "fixtures/hybrid_model.h"
#include "fixtures/moe_model.h"
#include "fixtures/temp_dir.h"

namespace fixturekinds {

struct FixtureKind {
    std::string name;  // letters, digits and underscores: a test name's suffix
    // Writes the model under `dir` and returns what --model serves (a folder or a .gguf file).
    std::filesystem::path (*write)(const std::filesystem::path& dir);
    // A later request sharing the prompt restores its state from memory, and
    // with --prefix-cache-disk after a restart from disk.
    bool prefixCache;
    bool diskTier;
};

inline std::filesystem::path writeMoe(const std::filesystem::path& dir, const fixtures::MoeModelSpec& spec) {
    fixtures::writeMoeModel(dir / "model", spec);
    return dir / "model";
}

inline std::filesystem::path writeHybrid(const std::filesystem::path& dir, const fixtures::HybridModelSpec& spec) {
    fixtures::writeHybridModel(dir / "model", spec);
    return dir / "model";
}

// The tiny llama's weights as an F32 GGUF, written from a model folder beside it.
inline std::filesystem::path writeLlamaGguf(const std::filesystem::path& dir) {
    const fixtures::DenseModelSpec spec = fixtures::tinyLlamaSpec();
    fixtures::writeDenseModelGguf(dir / "model.gguf", spec, fixtures::writeDenseModel(dir / "folder", spec));
    return dir / "model.gguf";
}

inline const std::vector<FixtureKind>& kinds() {
    static const std::vector<FixtureKind> table = {
        {"dense_llama",
         [](const std::filesystem::path& dir) {
             fixtures::writeDenseModel(dir / "model", fixtures::tinyLlamaSpec());
             return dir / "model";
         },
         true, true},
        {"qwen3_moe", [](const std::filesystem::path& dir) { return writeMoe(dir, fixtures::tinyQwen3MoeSpec()); }, true,
         true},
        {"qwen3_5", [](const std::filesystem::path& dir) { return writeMoe(dir, fixtures::tinyQwen35Spec()); }, true, true},
        {"qwen3_5_moe", [](const std::filesystem::path& dir) { return writeMoe(dir, fixtures::tinyQwen35MoeSpec()); },
         true, true},
        {"inkling", [](const std::filesystem::path& dir) { return writeMoe(dir, fixtures::tinyInklingSpec()); }, true,
         true},
        {"lfm2", [](const std::filesystem::path& dir) { return writeHybrid(dir, fixtures::tinyLfm2Spec()); }, true, true},
        {"nemotron_h", [](const std::filesystem::path& dir) { return writeHybrid(dir, fixtures::tinyNemotronHSpec()); },
         true, true},
        // Each request encodes its whole prompt; no state is kept.
        {"diffusion_gemma",
         [](const std::filesystem::path& dir) { return writeMoe(dir, fixtures::tinyDiffusionGemmaSpec()); }, false,
         false},
        // llama.cpp keeps its sessions in memory only.
        {"llama_gguf", writeLlamaGguf, true, false},
    };
    return table;
}

inline void PrintTo(const FixtureKind& kind, std::ostream* os) { *os << kind.name; }

inline std::string kindName(const ::testing::TestParamInfo<FixtureKind>& info) { return info.param.name; }

}  // namespace fixturekinds
