// `pictrel info`: the machine, the presets and which components are on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_support.h"
#include "core/model_registry.h"
#include "fixtures/hub_tree.h"
#include "pictrel/sandbox.h"

namespace info_test {

using model_registry::ModelComponent;
using model_registry::ModelRegistry;
using model_registry::TransformerVariant;

// Runs `info` in process and checks its printed report, first with nothing on disk and then with
// two components present. Both tests pass the output through statusLines, which returns the lines
// after the "Model Status:" heading. It relies on the heading being present and on the text ending
// in a newline. The sandbox supplies the home folder and the hub that the command sees.
std::vector<std::string> statusLines(const std::string& out) {
    const std::string heading = "Model Status:\n";
    std::vector<std::string> lines;
    std::size_t at = out.find(heading) + heading.size();
    while (at < out.size()) {
        const std::size_t end = out.find('\n', at);
        lines.push_back(out.substr(at, end - at));
        // Steps over the newline, so "a\nb\n" gives "a" and "b" with no empty entry at the end.
        at = end + 1;
    }
    return lines;
}

TEST(InfoTest, ReportsTheMachineAndThePresets) {
    pictrel_test::Sandbox sandbox;
    // Pins the memory to 36 GiB so that the recommendation does not depend on the machine running
    // the test. The 64-bit type is needed because 36 shifted by 30 does not fit in an int.
    system_memory::overrideInstalledBytes(std::uint64_t{36} << 30);
    const auto run = pictrel_test::runInProcess({"info"});
    // The override outlives the call, so it is cleared before any check and cannot reach later
    // tests in this process.
    system_memory::overrideInstalledBytes(std::nullopt);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, ::testing::HasSubstr(
                             "Version: 2.4.0\n\nSystem Information:\n  RAM: 36GB\n"
                             "  Recommended config: Zedu2QuantizationConfig(text: 4bit, transformer: qint8, ~40GB)\n\n"
                             "Available Quantization Presets:\n"
                             "  High Quality (~90GB): bf16 text + bf16 transformer\n"
                             "  Balanced (~57GB): 8bit text + qint8 transformer\n"
                             "  Memory Efficient (~47GB): 4bit text + qint8 transformer\n"
                             "  Minimal (~47GB): 4bit text + qint8 transformer\n"
                             "  Ultra-Minimal (~30GB): 4bit text + int4 transformer\n\nModel Status:\n"));
    const auto lines = statusLines(run.out);
    // Must stop the test on a mismatch, as the lines below index into the vector.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines.front(), "  [✗] Flux.2 Transformer (bf16)");
    EXPECT_EQ(lines[8], "  [✗] Mistral Small 3.2 (bf16)");
    EXPECT_EQ(lines.back(), "  [✗] Flux.2 VAE");
}

TEST(InfoTest, MarksFoldersOfTheModelsRootAndHubCacheCopies) {
    pictrel_test::Sandbox sandbox;
    const auto models = sandbox.root() / "models";
    // An empty registry folder counts; so does a complete copy in the hub's cache.
    std::filesystem::create_directories(models / "black-forest-labs" / "FLUX.2-klein-4B-vae");
    // This copy sits under the sandbox's home, outside the folder given to `--models-dir`, and
    // must be found all the same.
    fixtures::writeHubCacheSnapshot(sandbox.home(), "black-forest-labs/FLUX.2-klein-9B", "0123abcd",
                                    {{"model_index.json", "{}"}, {"flux-2-klein-9b.safetensors", fixtures::tinySafetensorsBytes()}});
    const auto run = pictrel_test::runInProcess({"info", "--models-dir", models.string()});
    const auto lines = statusLines(run.out);
    ASSERT_EQ(lines.size(), 13u);
    std::vector<std::string> marked;
    for (const std::string& line : lines) {
        // The prefix length is counted in bytes: the check mark takes three in UTF-8, so 8 bytes
        // are cut for 6 visible characters.
        if (line.starts_with("  [✓] ")) marked.push_back(line.substr(std::string("  [✓] ").size()));
    }
    // Comparing the whole list also proves that the other 11 lines stay unmarked.
    EXPECT_EQ(marked, (std::vector<std::string>{"Flux.2 Transformer (klein9b-bf16)", "Flux.2 VAE"}));
    EXPECT_EQ(ModelRegistry::modelsDirectory(), models);
    EXPECT_TRUE(sandbox.hub().requests().empty()) << "info makes no network request";
}

}  // namespace info_test
