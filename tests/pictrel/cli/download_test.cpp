// `pictrel download` against the hub stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_support.h"
#include "core/model_registry.h"
#include "fixtures/hub_tree.h"
#include "pictrel/sandbox.h"

namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class DownloadCommandTest : public ::testing::Test {
protected:
    void SetUp() override { fixtures::writeFlux2HubTree(sandbox.hubRoot()); }

    fixtures::ProcessOutcome runBinary(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
        auto env = sandbox.environment();
        env.merge(extra);
        return fixtures::runProcess(pictrel_test::kPictrelBinary, args, env);
    }

    std::vector<std::string> requestTargets() const {
        std::vector<std::string> targets;
        for (const auto& request : sandbox.hub().requests()) targets.push_back(request.target);
        return targets;
    }

    pictrel_test::Sandbox sandbox;
};

TEST_F(DownloadCommandTest, FetchesTheCheckpointThenTheVae) {
    const fs::path models = sandbox.root() / "D";
    const auto run = runBinary({"download", "--model", "klein-4b", "--transformer-quant", "bf16", "--models-dir", models.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, StartsWith("Downloading Flux.2 Klein 4B Transformer (klein4b-bf16)...\n"
                                    "\r  [0%] Fetching file list for Flux.2 Transformer (klein4b-bf16)..."));
    EXPECT_THAT(run.out, HasSubstr("\r  [0%] Downloading flux-2-klein-4b.safetensors..."));
    EXPECT_THAT(run.out, HasSubstr("\r  [50%] Downloading model_index.json..."));
    EXPECT_THAT(run.out, HasSubstr("\r  [100%] Download complete: 0 MB\nDownloading VAE...\n"
                                   "\r  [0%] Fetching file list for Flux.2 VAE..."));
    EXPECT_THAT(run.out, HasSubstr("\r  [50%] Downloading diffusion_pytorch_model.safetensors..."));
    EXPECT_THAT(run.out, EndsWith("\r  [100%] Download complete: 0 MB\n\n"
                                  "✅ Download complete!\n"
                                  "   Models stored in: " + models.string() + "\n"
                                  "   Note: Text encoder (Qwen3) will be auto-downloaded on first run\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("No HuggingFace token")));

    const fs::path vae = models / "black-forest-labs" / "FLUX.2-klein-4B-vae";
    EXPECT_EQ(fixtures::readFile(vae / "config.json"),
              fixtures::readFile(sandbox.hubRoot() / "black-forest-labs/FLUX.2-klein-4B/vae/config.json"));
    EXPECT_TRUE(fs::exists(models / "black-forest-labs" / "FLUX.2-klein-4B-klein4b-bf16" / "flux-2-klein-4b.safetensors"));
    const auto targets = requestTargets();
    ASSERT_EQ(targets.size(), 6u);
    EXPECT_EQ(targets[0], "/api/models/black-forest-labs/FLUX.2-klein-4B/tree/main");
    EXPECT_EQ(targets[3], "/api/models/black-forest-labs/FLUX.2-klein-4B/tree/main/vae");
    for (const auto& request : sandbox.hub().requests()) EXPECT_FALSE(request.headers.contains("authorization"));

    // A second run finds both components complete and asks the hub nothing.
    const auto again = runBinary({"download", "--model", "klein-4b", "--transformer-quant", "bf16", "--models-dir", models.string()});
    EXPECT_EQ(again.status, 0);
    EXPECT_THAT(again.out, StartsWith("Downloading Flux.2 Klein 4B Transformer (klein4b-bf16)...\n"
                                      "\r  [100%] Model already downloaded\n"
                                      "Downloading VAE...\n"
                                      "\r  [100%] Model already downloaded\n\n✅ Download complete!\n"));
    EXPECT_EQ(sandbox.hub().requests().size(), 6u);
}

TEST_F(DownloadCommandTest, ARefusedListingFailsTheCommand) {
    sandbox.hub().forceStatus("black-forest-labs/FLUX.2-dev", 403);
    const auto run = runBinary({"download", "--transformer-quant", "bf16"});
    EXPECT_EQ(run.status, 1);
    const std::string denied = "Download failed: Access denied. You may need to accept the model's license at " +
                               sandbox.hub().endpoint() + "/black-forest-labs/FLUX.2-dev";
    EXPECT_THAT(run.out, EndsWith("\n❌ Failed to download Flux.2 Transformer (bf16): " + denied + "\n"));
    EXPECT_EQ(run.err, "Error: " + denied + "\n");
    EXPECT_THAT(run.out, Not(HasSubstr("Downloading VAE")));
    EXPECT_THAT(run.out, StartsWith("⚠️  No HuggingFace token provided.\n"
                                    "   Flux.2 Dev (32B) is a gated model. You need to:\n"
                                    "   1. Accept the license at " + sandbox.hub().endpoint() + "/black-forest-labs/FLUX.2-dev\n"
                                    "   2. Set HF_TOKEN environment variable or use --hf-token\n\n"
                                    "Downloading Flux.2 Dev (32B) Transformer (bf16)...\n"));
}

TEST_F(DownloadCommandTest, TheBearerHeaderIsSentOnlyWithAToken) {
    const std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>> cases = {
        {{"download", "--vae-only", "--hf-token", "from-option"}, {{"HF_TOKEN", "from-environment"}}},
        {{"download", "--vae-only"}, {{"HF_TOKEN", "from-environment"}}},
    };
    const std::string expected[] = {"Bearer from-option", "Bearer from-environment"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        pictrel_test::Sandbox local;
        fixtures::writeFlux2HubTree(local.hubRoot());
        auto env = local.environment();
        env.merge(std::map<std::string, std::string>(cases[i].second));
        const auto run = fixtures::runProcess(pictrel_test::kPictrelBinary, cases[i].first, env);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_THAT(run.out, Not(HasSubstr("No HuggingFace token"))) << "a token silences the gated warning";
        EXPECT_THAT(run.out, Not(HasSubstr("from-"))) << "the token is never printed";
        ASSERT_FALSE(local.hub().requests().empty());
        for (const auto& request : local.hub().requests()) EXPECT_EQ(request.headers.at("authorization"), expected[i]);
    }
}

TEST_F(DownloadCommandTest, GatedWarningNamesTheRepositoryToAccept) {
    const std::string klein9 = "   1. Accept the license at " + sandbox.hub().endpoint() + "/black-forest-labs/FLUX.2-klein-9B\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"klein-9b-kv", "   Flux.2 Klein 9B KV is a gated model. You need to:\n" + klein9},
        {"klein-9b", "   Flux.2 Klein 9B is a gated model. You need to:\n" + klein9},
        {"klein-9b-base", ""},
        {"klein-4b", ""},
    };
    for (const auto& [model, warning] : cases) {
        // --vae-only: the quantization is not read and no summary follows.
        const auto run = runBinary({"download", "--model", model, "--vae-only", "--transformer-quant", "nonsense"});
        ASSERT_EQ(run.status, 0) << model << run.err;
        if (warning.empty()) {
            EXPECT_THAT(run.out, StartsWith("Downloading VAE...\n")) << model;
        } else {
            EXPECT_THAT(run.out, StartsWith("⚠️  No HuggingFace token provided.\n" + warning)) << model;
        }
        EXPECT_THAT(run.out, Not(HasSubstr("Download complete!"))) << model;
    }
}

TEST_F(DownloadCommandTest, ValidationErrorsExit64BeforeAnyDownload) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"download", "--model", "flux"}, "Error: Invalid model: flux. Use dev, klein-4b, or klein-9b\n"},
        {{"download", "--model", "klein-4b", "--transformer-quant", "int8"},
         "Error: Invalid transformer quantization: int8. Use bf16, qint8, or int4\n"},
    };
    for (const auto& [args, first_line] : cases) {
        const auto run = runBinary(args);
        EXPECT_EQ(run.status, 64);
        EXPECT_THAT(run.err, StartsWith(first_line));
        EXPECT_THAT(run.err, EndsWith("  See 'pictrel download --help' for more information.\n"));
        EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(sandbox.hub().requests().empty());
}

TEST_F(DownloadCommandTest, ModelAndPrecisionChooseTheCheckpoint) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--model", "klein-9b", "--transformer-quant", "8bit"}, "Downloading Flux.2 Klein 9B Transformer (klein9b-bf16)...\n"},
        {{"--model", "klein-4b"}, "Downloading Flux.2 Klein 4B Transformer (klein4b-8bit)...\n"},
        {{"--model", "klein-4b", "--transformer-quant", "4bit"}, "Downloading Flux.2 Klein 4B Transformer (klein4b-bf16)...\n"},
        {{}, "Downloading Flux.2 Dev (32B) Transformer (qint8)...\n"},
    };
    for (const auto& [options, line] : cases) {
        std::vector<std::string> args{"download", "--hf-token", "t", "--models-dir", (sandbox.root() / "M").string()};
        args.insert(args.end(), options.begin(), options.end());
        const auto run = pictrel_test::runInProcess(args);
        EXPECT_THAT(run.out, StartsWith(line)) << run.err;
    }
}

TEST_F(DownloadCommandTest, AllFetchesEveryCheckpointOfTheModelThenTheVae) {
    const std::string community(model_registry::kCommunityDevQint8Repo);
    fixtures::writeHubRepo(sandbox.hubRoot(), community,
                           {{"flux-2-dev/transformer/qint8/config.json", "{}"},
                            {"flux-2-dev/transformer/qint8/model.safetensors", fixtures::tinySafetensorsBytes()}});
    const auto run = pictrel_test::runInProcess({"download", "--all", "--hf-token", "t"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, StartsWith("Downloading all model variants for Flux.2 Dev (32B)...\n"));
    EXPECT_THAT(run.out, EndsWith("   Note: Text encoder (Mistral) will be auto-downloaded on first run\n"));
    std::vector<std::string> listings;
    for (const auto& target : requestTargets()) {
        if (target.starts_with("/api/")) listings.push_back(target);
    }
    EXPECT_EQ(listings, (std::vector<std::string>{"/api/models/black-forest-labs/FLUX.2-dev/tree/main/transformer",
                                                  "/api/models/" + community + "/tree/main/flux-2-dev/transformer/qint8",
                                                  "/api/models/black-forest-labs/FLUX.2-klein-4B/tree/main/vae"}));
}

}  // namespace
