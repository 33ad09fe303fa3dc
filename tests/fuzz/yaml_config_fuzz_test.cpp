// A seeded fuzz of Pictrel's training configuration reader: mutated YAML
// (anchors and aliases, flow and block nesting, scalars at their edges, cut
// or spliced texts) gives a document within the reader's bounds on depth
// and expanded nodes, or a parseError with its one-line description; a
// configuration file of such text maps onto the training records or is
// refused by name.
#include <gtest/gtest.h>

#include "cli/yaml_config_parser.h"
#include "cli/yaml_document.h"
#include "fixtures/byte_mutations.h"
#include "fuzz_support.h"

namespace yaml_config_fuzz_test {

constexpr std::uint64_t kSeed = 151;
constexpr std::size_t kInputs = 3000;
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxNodes = 100000;

std::vector<std::string> seedTexts() {
    return {
        "model:\n  name: klein-4b\n  quantization: 8\nlora:\n  rank: 16\n  alpha: 16.0\n  target_layers: attention\n"
        "training:\n  max_steps: 1000\n  learning_rate: 1.0e-4\n  lr_scheduler: cosine\n  batch_size: 1\n"
        "dataset:\n  path: ./data\n  trigger_word: sks\n  resolutions: [512, 768]\noutput:\n  path: ./out\n",
        "base: &b {rank: 8, alpha: 8}\nlora: *b\ntraining: {max_steps: 0x10, seed: -7, warmup_steps: 1_000}\n"
        "validation:\n  prompts:\n    - {text: \"a \\\"dog\\\"\", seed: 3}\n    - text: 'it''s'\n",
        "a: &a [x, x, x]\nb: &b [*a, *a, *a]\nc: [*b, *b, *b]\nd: [[[[{e: [1, 2, ~]}]]]]\n",
        "---\nmodel: {name: dev, use_base: yes}\ndataset: {path: |\n    /data\n    set\n  }\n...\n",
    };
}

const std::vector<std::string> kWords = {
    "&a ", "*a", "&b ", "*b", "[", "]", "{", "}", "- ", ": ", ", ", "\n", "  ", "---\n", "...\n", "|\n", ">\n",
    "!!str ", "!!int ", "?", "\"", "'", "~", "null", ".inf", "0x", "9223372036854775808", "\t", "%YAML 1.1\n",
};

// The depth and node count of a document, stopping past the bounds.
void measure(const yaml_document::Node& node, int depth, int& deepest, std::size_t& nodes) {
    deepest = std::max(deepest, depth);
    if (++nodes > kMaxNodes + 1 || depth > kMaxDepth + 1) return;
    for (const auto& [key, value] : node.entries) measure(value, depth + 1, deepest, nodes);
    for (const yaml_document::Node& item : node.items) measure(item, depth + 1, deepest, nodes);
}

TEST(YamlConfigFuzz, EveryTextIsABoundedDocumentOrANamedRefusal) {
    fuzz::QuietLog quiet;
    fuzz::MemoryFile file;
    const std::vector<std::string> texts = fixtures::fuzzInputs("yaml_config", {seedTexts(), kWords}, kSeed, kInputs);
    yaml_config_parser::CLIOverrides overrides;
    overrides.dataset = "/data/set";
    overrides.output = "/data/out";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(fixtures::fuzzTrace(i, texts[i]));
        auto document = yaml_document::parse(texts[i]);
        if (document) {
            int deepest = 0;
            std::size_t nodes = 0;
            measure(*document, 0, deepest, nodes);
            EXPECT_LE(deepest, kMaxDepth + 1);
            EXPECT_LE(nodes, kMaxNodes);
        } else {
            EXPECT_EQ(document.error().name, "parseError");
            EXPECT_FALSE(document.error().detail.empty());
            EXPECT_EQ(document.error().detail.find('\n'), std::string::npos) << document.error().detail;
        }
        file.hold(texts[i]);
        auto config = yaml_config_parser::load(file.path());
        if (!config) {
            EXPECT_FALSE(config.error().name.empty());
            continue;
        }
        auto mapped = yaml_config_parser::toLoRATrainingConfig(*config, overrides);
        if (!mapped) {
            EXPECT_EQ(mapped.error().name, "validationError") << mapped.error().detail;
        }
    }
}

}  // namespace yaml_config_fuzz_test
