// --models-dir moves the image models and the text encoders to one folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include "cli/models_directory.h"
#include "pictrel/sandbox.h"

namespace models_directory_test {

using model_registry::ModelRegistry;
using text_encoder_model_downloader::TextEncoderModelDownloader;

// Calls configureModelsDirectory with a relative path and with none, then reads the folder back
// from the model registry, the text encoder downloader and its hub API, which must agree.
TEST(ModelsDirectoryTest, ARelativePathIsTakenFromTheWorkingFolder) {
    pictrel_test::Sandbox sandbox;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(sandbox.root());
    models_directory::configureModelsDirectory("store/models/");
    // The working folder is restored before the checks, so a path resolved only when it is read
    // would come out wrong.
    std::filesystem::current_path(previous);

    // The root is made canonical because the working folder is reported with symbolic links
    // resolved.
    const auto expected = std::filesystem::canonical(sandbox.root()) / "store" / "models";
    EXPECT_EQ(ModelRegistry::modelsDirectory(), expected);
    EXPECT_EQ(TextEncoderModelDownloader::customModelsDirectory(), expected);
    EXPECT_EQ(TextEncoderModelDownloader::hubApi()->modelsFolder(), expected);
    EXPECT_FALSE(std::filesystem::exists(expected)) << "the folder is not created";
}

TEST(ModelsDirectoryTest, NoPathKeepsTheDefaults) {
    pictrel_test::Sandbox sandbox;
    // Rebuilds the hub API first, so that its folder is worked out within this sandbox.
    TextEncoderModelDownloader::reconfigureHubApi();
    models_directory::configureModelsDirectory(std::nullopt);
    EXPECT_EQ(ModelRegistry::modelsDirectory(), sandbox.caches() / "models");
    EXPECT_FALSE(TextEncoderModelDownloader::customModelsDirectory());
    EXPECT_EQ(TextEncoderModelDownloader::hubApi()->modelsFolder(), sandbox.caches() / "models");
}

}  // namespace models_directory_test
