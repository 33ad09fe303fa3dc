// A folder's config.json may declare more blocks than its weights hold: the
// network is then refused, naming the count and the first block missing,
// before anything is built for the blocks it claims (a count of four billion
// would otherwise be allocated), in every layout the weights come in.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/model_folders.h"
#include "fixtures/flux2_checkpoint.h"
#include "fixtures/temp_dir.h"
#include "flux2/flux2_forward_models.h"
#include "flux2/flux2_test_models.h"

namespace model_folders_test {

using nlohmann::json;

// The error detail of building `folders`, or "" when they build.
std::string refusal(const model_folders::Folders& folders) {
    // Either folder may be absent, so each test builds just the component it is about. The model
    // is klein4B in both.
    auto built = model_folders::build(folders, zedu2_config::Zedu2Model(zedu2_config::Zedu2Model::klein4B));
    return built ? "" : built.error().detail;
}

void writeJson(const std::filesystem::path& file, const json& value) { fixtures::writeFile(file, value.dump()); }

TEST(ModelFolders, ATransformerConfigurationPastItsWeightsIsRefusedNamingTheFirstMissingBlock) {
    fixtures::Flux2Geometry geometry = fixtures::flux2ForwardGeometry(false);
    // The weights hold double blocks 0 and 1 and single block 0. As numbering starts at zero, the
    // first missing block has the same number as the count held: 2 for the doubles, 1 for the
    // singles.
    geometry.doubleBlocks = 2;
    geometry.singleBlocks = 1;
    const auto weights = fixtures::flux2TransformerWeights(geometry);
    // The same weights are written in three layouts, so one table of cases and messages must hold
    // for all of them. The lambdas capture `weights` by reference, and it has to outlive the loop
    // below.
    const std::pair<const char*, std::function<void(const std::filesystem::path&)>> layouts[] = {
        {"own", [&](const auto& folder) { fixtures::writeFlux2OwnCheckpoint(folder, weights); }},
        {"bfl", [&](const auto& folder) { fixtures::writeFlux2BflCheckpoint(folder, weights); }},
        {"diffusers", [&](const auto& folder) { fixtures::writeFlux2DiffusersCheckpoint(folder, weights); }},
    };
    // The counts are 64-bit because 4'000'000'000 does not fit a 32-bit int. Claiming fewer blocks
    // than the weights hold, as 1/1 does, still builds; only a claim beyond them or a negative
    // number is refused.
    const struct {
        std::int64_t doubles, singles;
        std::string refused;  // after the folder; "" when it builds
    } cases[] = {
        {2, 1, ""},
        {1, 1, ""},
        {4'000'000'000, 1,
         "Failed to load weights: config.json's num_layers gives 4000000000 but the weights hold 2 double-stream "
         "blocks (none numbered 2)"},
        {2, 2,
         "Failed to load weights: config.json's num_single_layers gives 2 but the weights hold 1 single-stream "
         "blocks (none numbered 1)"},
        {-1, 1, "Failed to load weights: config.json's num_layers gives -1, not a count"},
    };
    fixtures::TempDir root;
    for (const auto& [layout, write] : layouts) {
        const auto folder = root / layout;
        write(folder);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(layout) + " " + std::to_string(c.doubles) + "/" + std::to_string(c.singles));
            // The configuration is built anew for each case, so that only the two counts differ
            // from one that fits the weights.
            json config = pictrel_test::forwardConfig(geometry).toJson();
            config["num_layers"] = c.doubles;
            config["num_single_layers"] = c.singles;
            // Only config.json is written again between cases; the weights stay as the layout's
            // writer left them.
            writeJson(folder / "config.json", config);
            EXPECT_EQ(refusal({folder, std::nullopt}), c.refused.empty() ? "" : folder.string() + ": " + c.refused);
        }
    }
}

// The same rule for the autoencoder, where the size is claimed in two ways: by the number of
// layers in a block and by the length of the channel list.
TEST(ModelFolders, AnAutoencoderConfigurationPastItsWeightsIsRefused) {
    fixtures::TempDir root;
    const auto folder = root / "vae";
    fixtures::writeFlux2VaeCheckpoint(folder, fixtures::flux2VaeWeights({}));
    const json tiny = pictrel_test::tinyVaeConfig().toJson();
    // An up block has one residual layer more than layers_per_block, so the value 1 asks for 2
    // layers, which is what the weights hold. The channel list counts by its length: three entries
    // ask for up blocks 0, 1 and 2, and the weights end at 1.
    const struct {
        const char* key;
        json value;
        std::string refused;
    } cases[] = {
        {"layers_per_block", 1, ""},
        {"layers_per_block", 4'000'000'000,
         "Failed to load weights: config.json's layers_per_block gives 4000000000 (an up block of 4000000000 + 1 "
         "residual layers) but the weights' first up block holds 2"},
        {"block_out_channels", json::array({8, 16, 16}),
         "Failed to load weights: config.json's block_out_channels gives 3 but the weights hold 2 decoder up blocks "
         "(none numbered 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
        // Works on a copy, so that the key changed by one case does not carry over into the next.
        json config = tiny;
        config[c.key] = c.value;
        writeJson(folder / "config.json", config);
        EXPECT_EQ(refusal({std::nullopt, folder}), c.refused.empty() ? "" : folder.string() + ": " + c.refused);
    }
}

}  // namespace model_folders_test
