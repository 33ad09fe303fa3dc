// Finding complete copies on disk and fetching missing ones from the hub
// stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/model_downloader.h"
#include "fixtures/hub_tree.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "flux2/zedu2_debug.h"
#include "pictrel/sandbox.h"

namespace model_downloader_test {

namespace fs = std::filesystem;
using model_downloader::Verification;
using model_downloader::Zedu2ModelDownloader;
using model_registry::ModelComponent;
using model_registry::ModelRegistry;
using model_registry::TextEncoderVariant;
using model_registry::TransformerVariant;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using pictrel_test::Report;
using pictrel_test::Reports;

const ModelComponent kKlein4B = ModelComponent::transformer(TransformerVariant::klein4B_bf16);
const std::string kKleinRepo = "black-forest-labs/FLUX.2-klein-4B";
const std::string kKleinWeights = "flux-2-klein-4b.safetensors";
// The name a half-fetched copy of the weights has on disk: the final name with a leading dot and a
// .partial ending, in the same folder. The resume tests plant a file under this name or look for
// it, so it must match what the downloader writes.
const std::string kKleinPartial = "." + kKleinWeights + ".partial";

// The Range header of each request for the klein checkpoint's weights, ""
// where none was sent.
std::vector<std::string> weightRanges(const fixtures::HubServer& hub) {
    // There is one entry per request, in the order sent, so comparing the whole vector checks the
    // number of attempts as well as their ranges.
    std::vector<std::string> ranges;
    for (const auto& request : hub.requests()) {
        // The listing and model_index.json go through the same hub, and the suffix test leaves
        // them out.
        if (!request.target.ends_with("/resolve/main/" + kKleinWeights)) continue;
        // Header names are looked up in lower case here, as with "authorization" further down.
        const auto range = request.headers.find("range");
        ranges.push_back(range == request.headers.end() ? "" : range->second);
    }
    return ranges;
}

// googletest builds a new fixture object for each TEST_F, so every test starts with its own
// sandbox and a freshly written hub tree. Tests that loop over cases make a further local sandbox
// per case instead of using this one.
class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Several tests compare the captured log text, so logging is switched on and its level
        // fixed before each of them.
        zedu2_debug::Zedu2Debug::setEnabled(true);
        zedu2_debug::Zedu2Debug::setMinLevel(zedu2_debug::Level::info);
        // The tree is written before the test body runs, so a test may overwrite single files in
        // it or add repositories.
        fixtures::writeFlux2HubTree(sandbox.hubRoot());
    }

    pictrel_test::Sandbox sandbox;
};

TEST(VerifyModelTest, ShardSetsAndSingleFiles) {
    // Each row pairs the file names in a folder with the expected {complete, missing}. The total
    // comes from the shard names: shards 1 and 3 of 3 leave 00002 missing. Two files are not
    // enough if one has an index outside the set: 00001 and 00007 of 2 still lack 00002. Unpadded
    // numbers are accepted, and a plain model.safetensors makes the folder complete even beside a
    // lone shard of nine. An unusable total is reported through the missing list, as is a folder
    // without weights.
    const std::vector<std::pair<std::vector<std::string>, Verification>> cases = {
        {{"model-00001-of-00003.safetensors", "model-00003-of-00003.safetensors", "config.json"},
         {false, {"model-00002-of-00003.safetensors"}}},
        {{"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}, {true, {}}},
        {{"model-1-of-2.safetensors", "model-2-of-2.safetensors"}, {true, {}}},
        {{"model-00001-of-00002.safetensors", "model-00007-of-00002.safetensors"}, {false, {"model-00002-of-00002.safetensors"}}},
        {{"diffusion_pytorch_model-00001-of-00002.safetensors"}, {true, {}}},
        {{"flux-2-klein-9b.safetensors"}, {true, {}}},
        {{"model.safetensors", "model-00001-of-00009.safetensors"}, {true, {}}},
        {{"weights.safetensors"}, {true, {}}},
        {{"config.json", "README.md"}, {false, {"No safetensors files found"}}},
        {{}, {false, {"No safetensors files found"}}},
        // A total below 1, or beyond five digits, names no real checkpoint.
        {{"model-00001-of-00000.safetensors"}, {false, {"Invalid shard total in model-00001-of-00000.safetensors"}}},
        {{"model-00001-of-99999999999999999999.safetensors"},
         {false, {"Invalid shard total in model-00001-of-99999999999999999999.safetensors"}}},
    };
    for (const auto& [names, expected] : cases) {
        // A new folder per row keeps the names of one case from completing the next.
        fixtures::TempDir dir;
        pictrel_test::writeNamedFiles(dir / "m", names);
        const Verification result = Zedu2ModelDownloader::verifyModel(dir / "m");
        EXPECT_EQ(result.complete, expected.complete) << ::testing::PrintToString(names);
        EXPECT_EQ(result.missing, expected.missing) << ::testing::PrintToString(names);
    }
    // A folder that does not exist gives an incomplete result, not an exception, so callers need
    // not test for it first.
    EXPECT_FALSE(Zedu2ModelDownloader::verifyModel("/nonexistent/folder").complete);
}

TEST_F(DownloaderTest, SearchNeedsAConfigFileAndCompleteWeights) {
    const fs::path folder = ModelRegistry::localPath(kKlein4B);
    // The weights are whole here, so the missing config file is the only reason for the search to
    // fail.
    pictrel_test::writeNamedFiles(folder, {"flux-2-klein-4b.safetensors"});
    EXPECT_FALSE(Zedu2ModelDownloader::findModelPath(kKlein4B)) << "no config.json";
    // model_index.json serves in place of config.json; no config.json is ever written to this
    // folder.
    fixtures::writeFile(folder / "model_index.json", "{}");
    EXPECT_EQ(Zedu2ModelDownloader::findModelPath(kKlein4B), folder);

    // The repository's own folder under the models root is the second place.
    const auto dev = ModelComponent::transformer(TransformerVariant::bf16);
    const fs::path repo_folder = sandbox.modelsRoot() / "black-forest-labs" / "FLUX.2-dev";
    // The config file is present and shard 1 of 2 is there, so the next check fails on the missing
    // shard alone.
    pictrel_test::writeNamedFiles(repo_folder, {"config.json", "model-00001-of-00002.safetensors"});
    // This isDownloaded asks for a complete copy, whereas ModelRegistry::isDownloaded is content
    // with any item at the local path.
    EXPECT_FALSE(Zedu2ModelDownloader::isDownloaded(dev));
    pictrel_test::writeNamedFiles(repo_folder, {"model-00002-of-00002.safetensors"});
    EXPECT_EQ(Zedu2ModelDownloader::findModelPath(dev), repo_folder);
}

TEST_F(DownloaderTest, OnlyTheLastSnapshotOfTheHubCacheIsExamined) {
    // Every text encoder is looked for under the base Mistral repository.
    const auto encoder = ModelComponent::textEncoder(TextEncoderVariant::mlx4bit);
    const std::string repo = "mistralai/Mistral-Small-3.2-24B-Instruct-2506";
    const std::string weights = fixtures::tinySafetensorsBytes();
    // The older snapshot is complete on purpose. The first search must still find nothing, which
    // shows that it does not fall back from an incomplete last snapshot to an earlier whole one.
    fixtures::writeHubCacheSnapshot(sandbox.home(), repo, "a1", {{"config.json", "{}"}, {"model.safetensors", weights}});
    // "b2" is last both by name and by time of writing, so this test does not tell which of the
    // two orders decides.
    const fs::path newest = fixtures::writeHubCacheSnapshot(sandbox.home(), repo, "b2", {{"model.safetensors", weights}});
    EXPECT_FALSE(Zedu2ModelDownloader::findModelPath(encoder));
    fixtures::writeFile(newest / "config.json", "{}");
    EXPECT_EQ(Zedu2ModelDownloader::findModelPath(encoder), newest);
    // The registry's own check also accepts a copy in the hub's cache, not only one at the local
    // path.
    EXPECT_TRUE(ModelRegistry::isDownloaded(encoder));
}

TEST_F(DownloaderTest, FetchesTheFilesOfARepositoryRoot) {
    Zedu2ModelDownloader downloader;
    Reports reports;
    fixtures::OutputCapture out(1);
    const auto folder = downloader.download(kKlein4B, reports.callback());
    // The log is taken out before the first assertion, because a failing ASSERT_TRUE returns from
    // the test at once.
    const std::string log = out.finish();
    ASSERT_TRUE(folder) << folder.error().detail;
    EXPECT_EQ(*folder, ModelRegistry::localPath(kKlein4B));

    // Directories and files of other kinds are skipped; the listing is sorted by name.
    EXPECT_EQ(fixtures::readFile(*folder / "flux-2-klein-4b.safetensors"), fixtures::tinySafetensorsBytes(1));
    EXPECT_TRUE(fs::exists(*folder / "model_index.json"));
    EXPECT_FALSE(fs::exists(*folder / "README.md"));
    // The same repository has a config.json in its vae folder. Its absence here shows that
    // fetching the root does not bring in files from subfolders.
    EXPECT_FALSE(fs::exists(*folder / "config.json"));
    // The expected size is computed from the files on disk, so the texts below stay right if the
    // tree's contents change.
    const std::string total = Zedu2ModelDownloader::formatSize(
        static_cast<std::int64_t>(fs::file_size(*folder / "flux-2-klein-4b.safetensors") + fs::file_size(*folder / "model_index.json")));
    // A file's starting fraction is its position divided by the number of files: 0/2 = 0.0 for the
    // weights and 1/2 = 0.5 for model_index.json. The closing report gives 1.0 with the summed
    // size.
    EXPECT_THAT(reports.seen, ElementsAre(Report{0.0, "Fetching file list for Flux.2 Transformer (klein4b-bf16)..."},
                                          Report{0.0, "Downloading flux-2-klein-4b.safetensors..."},
                                          Report{0.5, "Downloading model_index.json..."},
                                          Report{1.0, "Download complete: " + total}));
    EXPECT_THAT(log, ::testing::StartsWith("[Zedu2] Downloading Flux.2 Transformer (klein4b-bf16) from " + kKleinRepo + "\n"));
    // The size in this line is the running total, not the size of the one file; after the last
    // file it equals the total of the component.
    EXPECT_THAT(log, ::testing::EndsWith("[Zedu2] Downloaded model_index.json (" + total + " total)\n"));

    const auto requests = sandbox.hub().requests();
    // One request for the listing and one for each of the two files; skipped entries cause no
    // traffic.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/api/models/" + kKleinRepo + "/tree/main");
    EXPECT_EQ(requests[1].target, "/" + kKleinRepo + "/resolve/main/flux-2-klein-4b.safetensors");
    // A downloader made without a token sends no authorization header at all, not an empty one.
    for (const auto& request : requests) EXPECT_FALSE(request.headers.contains("authorization"));

    // Complete now: one report and no request.
    Reports again;
    ASSERT_TRUE(downloader.download(kKlein4B, again.callback()));
    EXPECT_THAT(again.seen, ElementsAre(Report{1.0, "Model already downloaded"}));
    EXPECT_EQ(sandbox.hub().requests().size(), 3u);
}

TEST_F(DownloaderTest, SubfolderFilesAreStoredFlatAndTheTokenTravelsInTheHeader) {
    Zedu2ModelDownloader downloader("hf_secret");
    // Giving a token to the constructor also places it in the process environment, so later code
    // that reads HF_TOKEN sees it too.
    EXPECT_STREQ(std::getenv("HF_TOKEN"), "hf_secret");
    fixtures::OutputCapture out(1);
    const auto folder = downloader.download(ModelComponent::vae());
    const std::string log = out.finish();
    ASSERT_TRUE(folder) << folder.error().detail;
    // The "vae/" part of the listed path is dropped for the local file but kept in the request
    // address checked below.
    EXPECT_EQ(fixtures::readFile(*folder / "config.json"), fixtures::readFile(sandbox.hubRoot() / kKleinRepo / "vae" / "config.json"));
    EXPECT_TRUE(fs::exists(*folder / "diffusion_pytorch_model.safetensors"));
    EXPECT_FALSE(fs::exists(*folder / "vae"));
    // The token may appear in the request header only, never in what the program prints.
    EXPECT_EQ(log.find("hf_secret"), std::string::npos);

    const auto requests = sandbox.hub().requests();
    EXPECT_EQ(requests.front().target, "/api/models/" + kKleinRepo + "/tree/main/vae");
    // The files are fetched in name order, so config.json comes first and the weights make the
    // last request.
    EXPECT_EQ(requests.back().target, "/" + kKleinRepo + "/resolve/main/vae/diffusion_pytorch_model.safetensors");
    // The listing needs the token as much as the files do. at() throws when the header is absent,
    // which also fails the test.
    for (const auto& request : requests) EXPECT_EQ(request.headers.at("authorization"), "Bearer hf_secret");
}

TEST_F(DownloaderTest, FileNamesArePercentEncodedInTheAddress) {
    const std::string repo(model_registry::kCommunityKlein4BInt8Repo);
    // The name holds a space and a '#'. Left as it is, the '#' would start a URL fragment and cut
    // the name short; encoded, the two become %20 and %23. The file on disk keeps its plain name.
    fixtures::writeHubRepo(sandbox.hubRoot(), repo, {{"config.json", "{}"}, {"weights v2#1.safetensors", "w"}});
    Zedu2ModelDownloader downloader;
    fixtures::OutputCapture out(1);
    const auto folder = downloader.download(ModelComponent::transformer(TransformerVariant::klein4B_8bit));
    out.finish();
    ASSERT_TRUE(folder) << folder.error().detail;
    EXPECT_EQ(fixtures::readFile(*folder / "weights v2#1.safetensors"), "w");
    EXPECT_EQ(sandbox.hub().requests().back().target, "/" + repo + "/resolve/main/weights%20v2%231.safetensors");
}

TEST_F(DownloaderTest, HubRefusalsAndBadListingsFailWithTheirTexts) {
    const std::vector<std::tuple<int, std::string, std::string>> cases = {
        {401, "", "Download failed: Authentication required. Set HF_TOKEN environment variable or pass token to downloader."},
        {403, "", "Download failed: Access denied. You may need to accept the model's license at <hub>/" + kKleinRepo},
        {500, "", "Download failed: HTTP 500 from <hub>/api/models/" + kKleinRepo + "/tree/main; check the repository name"},
        {0, "not json", "Download failed: Invalid JSON response"},
        {0, R"({"path": "a.json"})", "Download failed: Invalid JSON response"},
        {0, R"([1])", "Download failed: Invalid JSON response"},
        {0, R"([{"type": "file", "path": "README.md"}, {"type": "directory", "path": "x.json"}, {"path": "y.json"}])",
         "Model not found: No model files found in " + kKleinRepo},
        {0, R"([{"type": "file", "path": "missing.json"}])",
         "Download failed: Failed to download missing.json from <hub>/" + kKleinRepo +
             "/resolve/main/missing.json: HTTP 404; the hub said: Entry not found"},
    };
    for (const auto& [status, listing, description] : cases) {
        // Forced statuses and replaced listings belong to one hub, so a new sandbox per row keeps
        // them from reaching the next.
        pictrel_test::Sandbox local;
        fixtures::writeFlux2HubTree(local.hubRoot());
        if (status != 0) local.hub().forceStatus(kKleinRepo, status);
        if (!listing.empty()) local.hub().replaceListing(kKleinRepo, "", listing);
        Zedu2ModelDownloader downloader;
        fixtures::OutputCapture out(1);
        const auto result = downloader.download(kKlein4B);
        out.finish();
        ASSERT_FALSE(result) << description;
        std::string expected = description;
        if (const auto at = expected.find("<hub>"); at != std::string::npos) expected.replace(at, 5, local.hub().endpoint());
        EXPECT_EQ(result.error().detail, expected);
    }
}

TEST_F(DownloaderTest, UnsafeNamesInTheListingStopTheDownloadBeforeAnyWrite) {
    for (const std::string name : {R"(..\\..\\evil.json)", R"(sub/a\\b.safetensors)", R"(x\u0000.json)"}) {
        pictrel_test::Sandbox local;
        fixtures::writeFlux2HubTree(local.hubRoot());
        // A good file is listed ahead of the bad one. If names were checked one at a time during
        // fetching, model_index.json would already be on disk when the bad name came up.
        local.hub().replaceListing(kKleinRepo, "",
                                   R"([{"type": "file", "path": "model_index.json"}, {"type": "file", "path": ")" + name + R"("}])");
        Zedu2ModelDownloader downloader;
        fixtures::OutputCapture out(1);
        const auto result = downloader.download(kKlein4B);
        out.finish();
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().name, "downloadFailed");
        EXPECT_THAT(result.error().detail, ::testing::StartsWith("Download failed: Unsafe file name in the listing: "));
        // Not even the component's folder may have been created.
        EXPECT_FALSE(fs::exists(ModelRegistry::localPath(kKlein4B))) << name;
        EXPECT_EQ(local.hub().requests().size(), 1u) << "only the listing was requested";
    }
}

TEST_F(DownloaderTest, AFileAlreadyThereIsReplaced) {
    const fs::path folder = ModelRegistry::localPath(kKlein4B);
    // The folder has a config file but no weights, so it is not complete and the download runs
    // instead of stopping at "Model already downloaded".
    pictrel_test::writeNamedFiles(folder, {"model_index.json"});
    Zedu2ModelDownloader downloader;
    fixtures::OutputCapture out(1);
    ASSERT_TRUE(downloader.download(kKlein4B));
    out.finish();
    // The planted file must now have the hub's contents, so a file of the same name is not kept
    // merely because it exists.
    EXPECT_EQ(fixtures::readFile(folder / "model_index.json"), fixtures::readFile(sandbox.hubRoot() / kKleinRepo / "model_index.json"));
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".download-")) << "temporary file left behind";
    }
}

TEST_F(DownloaderTest, APartialCopyIsContinuedOrFetchedAgainAsTheHubAnswers) {
    // The checkpoint is replaced by 300,000 seeded bytes, so that a piece put in the wrong place
    // would show in the final comparison.
    const std::string weights = pictrel_test::seededBytes(7, 300'000);
    struct Case {
        const char* what;
        std::string partial;
        bool ranges;
        std::vector<std::string> asked;
    };
    // "partial" is the copy on disk before the run, and "asked" lists the Range headers expected
    // in order. Offsets count from 0, so a copy of 100,000 bytes asks from byte 100000. A whole
    // copy asks from 300000, one past the last byte, and the 416 answer with the same size
    // confirms it. With five extra bytes the request starts at 300005, the sizes differ, and a
    // second request without a range follows. The copy of 'x' bytes has wrong contents, so
    // appending to it or keeping it would fail the comparison.
    const Case cases[] = {
        {"a prefix is continued", weights.substr(0, 100'000), true, {"bytes=100000-"}},
        {"a hub without ranges sends the whole file, which replaces the copy", std::string(100'000, 'x'), false,
         {"bytes=100000-"}},
        {"a whole copy is complete when the hub answers 416 with its size", weights, true, {"bytes=300000-"}},
        {"a copy longer than the file is fetched again from the start", weights + "extra", true, {"bytes=300005-", ""}},
        {"no copy, no range", "", true, {""}},
    };
    for (const Case& c : cases) {
        pictrel_test::Sandbox local;
        fixtures::writeFlux2HubTree(local.hubRoot());
        fixtures::writeFile(local.hubRoot() / kKleinRepo / kKleinWeights, weights);
        // The table says whether the hub supports ranges while the switch says whether to ignore
        // them, hence the negation.
        local.hub().ignoreRanges(!c.ranges);
        const fs::path folder = ModelRegistry::localPath(kKlein4B);
        // An empty string stands for no copy at all, so no zero-length file is written.
        if (!c.partial.empty()) fixtures::writeFile(folder / kKleinPartial, c.partial);
        // Left by an earlier version of the program, which no run can resume.
        fixtures::writeFile(folder / ".download-Ab12Cd", std::string(1000, 'o'));
        Zedu2ModelDownloader downloader;
        fixtures::OutputCapture out(1);
        const auto result = downloader.download(kKlein4B);
        out.finish();
        ASSERT_TRUE(result) << c.what << ": " << result.error().detail;
        EXPECT_EQ(fixtures::readFile(folder / kKleinWeights), weights) << c.what;
        EXPECT_EQ(weightRanges(local.hub()), c.asked) << c.what;
        // Both the partial copy and the old .download- file must be gone after a successful run.
        EXPECT_THAT(pictrel_test::hiddenFiles(folder), IsEmpty()) << c.what;
    }
}

TEST_F(DownloaderTest, ABrokenTransferKeepsOnlyWhatTheHubCanContinue) {
    const std::string weights = pictrel_test::seededBytes(8, 300'000);
    for (const bool ranges : {true, false}) {
        pictrel_test::Sandbox local;
        fixtures::writeFlux2HubTree(local.hubRoot());
        fixtures::writeFile(local.hubRoot() / kKleinRepo / kKleinWeights, weights);
        local.hub().ignoreRanges(!ranges);
        // The connection breaks after a third of the weights, in the middle of the first file
        // fetched.
        local.hub().dropFileAfter(kKleinRepo, kKleinWeights, 100'000);
        const fs::path folder = ModelRegistry::localPath(kKlein4B);
        Zedu2ModelDownloader downloader;
        fixtures::OutputCapture out(1);
        const auto broken = downloader.download(kKlein4B);
        ASSERT_FALSE(broken) << ranges;
        // A broken connection has its own error name, distinct from the "downloadFailed" used for
        // a rejected listing.
        EXPECT_EQ(broken.error().name, "transportError") << ranges;
        // The final name must not exist until the file is whole, since the presence of the weights
        // is what the completeness check goes by.
        EXPECT_FALSE(fs::exists(folder / kKleinWeights)) << ranges;
        if (ranges) {
            // With range support the 100,000 bytes received stay as the only hidden file, ready
            // for the next run. The outer parentheses keep the commas in the braces from splitting
            // the macro's arguments.
            EXPECT_EQ(pictrel_test::hiddenFiles(folder), (std::map<std::string, std::uintmax_t>{{kKleinPartial, 100'000}}));
        } else {
            EXPECT_THAT(pictrel_test::hiddenFiles(folder), IsEmpty()) << "a copy the hub cannot continue is removed";
        }

        // Passing nullopt lifts the break, so the second run can reach the end of the file.
        local.hub().dropFileAfter(kKleinRepo, kKleinWeights, std::nullopt);
        const auto again = downloader.download(kKlein4B);
        const std::string log = out.finish();
        ASSERT_TRUE(again) << again.error().detail;
        EXPECT_EQ(fixtures::readFile(folder / kKleinWeights), weights) << ranges;
        // The hub has recorded both runs. The first entry is the broken attempt, which had no copy
        // to continue; the second asks for a range only if a partial copy was kept.
        EXPECT_EQ(weightRanges(local.hub()), (ranges ? std::vector<std::string>{"", "bytes=100000-"}
                                                     : std::vector<std::string>{"", ""}));
        // Comparing the search result with "ranges" checks both directions: the line must appear
        // when resuming and must be absent otherwise. 100,000 bytes are 0.1 MB in decimal units.
        EXPECT_EQ(log.find("\n[Zedu2] Resuming " + kKleinWeights + " at 0.1 MB\n") != std::string::npos, ranges) << log;
        EXPECT_THAT(pictrel_test::hiddenFiles(folder), IsEmpty()) << ranges;
    }
}

TEST_F(DownloaderTest, FileReportsCountTheBytesOfTheFileBeingFetched) {
    const std::string weights = pictrel_test::seededBytes(9, 300'000);
    fixtures::writeFile(sandbox.hubRoot() / kKleinRepo / kKleinWeights, weights);
    const fs::path folder = ModelRegistry::localPath(kKlein4B);
    // A third of the weights is already on disk, so the count of bytes in the file and the count
    // received in this run differ.
    fixtures::writeFile(folder / kKleinPartial, weights.substr(0, 100'000));
    std::map<std::string, std::vector<model_downloader::FileProgress>> seen;
    Zedu2ModelDownloader downloader;
    fixtures::OutputCapture out(1);
    // The second argument is the per-component callback, left empty here; the third receives the
    // per-file reports.
    ASSERT_TRUE(downloader.download(kKlein4B, {}, [&](const model_downloader::FileProgress& report) {
        seen[report.fileName].push_back(report);
    }));
    out.finish();
    ASSERT_EQ(seen.size(), 2u);

    // Two files: the weights fill the first half of the component.
    const auto& first = seen.at(kKleinWeights);
    ASSERT_FALSE(first.empty());
    std::uint64_t before = 0;
    for (const auto& report : first) {
        EXPECT_EQ(report.total, 300'000u);
        // "received" counts this run only, while "bytes" includes the resumed part: after 50,000
        // new bytes the report says 150,000.
        EXPECT_EQ(report.bytes, 100'000 + report.received) << "the bytes already on disk count";
        // Equal counts in consecutive reports are allowed, but the count may never go back.
        EXPECT_GE(report.bytes, before);
        // The fraction covers the whole component, and this is the first of two files: 150,000 of
        // 300,000 bytes give 0.5 / 2 = 0.25, and the complete file gives 0.5.
        EXPECT_DOUBLE_EQ(report.fraction, static_cast<double>(report.bytes) / 300'000 / 2);
        EXPECT_GE(report.seconds, 0.0);
        before = report.bytes;
    }
    EXPECT_EQ(first.back().bytes, 300'000u);

    const auto& second = seen.at("model_index.json");
    ASSERT_FALSE(second.empty());
    const auto size = fs::file_size(folder / "model_index.json");
    EXPECT_EQ(second.back().bytes, size);
    EXPECT_EQ(second.back().total, size);
    // This file had no copy on disk, so all its bytes were received in this run.
    EXPECT_EQ(second.back().received, size);
    // The second file ends at (1 + 1) / 2 = 1.0.
    EXPECT_DOUBLE_EQ(second.back().fraction, 1.0);
}

TEST_F(DownloaderTest, DownloadAllFetchesTheDevCheckpointOfThePresetAndTheVae) {
    Zedu2ModelDownloader downloader;
    Reports reports;
    fixtures::OutputCapture out(1);
    // No checkpoint is stored in int4: the bf16 one is fetched.
    const auto result = downloader.downloadAll(quantization_config::Zedu2QuantizationConfig::ultraMinimal, reports.callback());
    out.finish();
    ASSERT_TRUE(result) << result.error().detail;
    const fs::path dev = ModelRegistry::localPath(ModelComponent::transformer(TransformerVariant::bf16));
    // The checkpoint is a sharded set in the repository's "transformer" subfolder; its shards too
    // are stored flat in the component's folder.
    EXPECT_TRUE(fs::exists(dev / "diffusion_pytorch_model-00002-of-00002.safetensors"));
    EXPECT_TRUE(fs::exists(ModelRegistry::localPath(ModelComponent::vae()) / "config.json"));
    ASSERT_FALSE(reports.seen.empty());
    // The extra parentheses are needed because the preprocessor would split the macro's arguments
    // at the comma inside the braces.
    EXPECT_EQ(reports.seen.front(), (Report{0.0, "Fetching file list for Flux.2 Transformer (bf16)..."}));
    EXPECT_EQ(reports.seen.back(), (Report{1.0, "All models downloaded"}));
    const auto vae_start = std::find_if(reports.seen.begin(), reports.seen.end(),
                                        [](const Report& r) { return r.message == "Fetching file list for Flux.2 VAE..."; });
    // This has to be an ASSERT, as the iterator is dereferenced below.
    ASSERT_NE(vae_start, reports.seen.end());
    // Progress is divided into thirds: the transformer ends at 1/3, where the VAE starts, and the
    // VAE ends at 2/3. The closing report alone brings it to 1.0, so the one before it still shows
    // 2/3.
    EXPECT_DOUBLE_EQ(vae_start->fraction, 1.0 / 3.0);
    EXPECT_DOUBLE_EQ((vae_start - 1)->fraction, 1.0 / 3.0) << "the transformer's completion";
    EXPECT_DOUBLE_EQ((reports.seen.end() - 2)->fraction, 2.0 / 3.0);

    EXPECT_EQ(Zedu2ModelDownloader::downloadedSize() > 0, true);
}

TEST_F(DownloaderTest, DeleteRemovesCopiesUnderTheModelsRootOnly) {
    const fs::path folder = ModelRegistry::localPath(kKlein4B);
    pictrel_test::writeNamedFiles(folder, {"model_index.json", "flux-2-klein-4b.safetensors"});
    fixtures::OutputCapture out(1);
    ASSERT_TRUE(Zedu2ModelDownloader::deleteModel(kKlein4B));
    EXPECT_FALSE(fs::exists(folder));

    // The hub's own cache is read-only for the program.
    const fs::path cached = fixtures::writeHubCacheSnapshot(
        sandbox.home(), kKleinRepo, "main", {{"model_index.json", "{}"}, {"flux-2-klein-4b.safetensors", "x"}});
    // The copy under the models root is already gone, so only the cached one is left. The call
    // succeeds and leaves it in place.
    ASSERT_TRUE(Zedu2ModelDownloader::deleteModel(kKlein4B));
    EXPECT_TRUE(fs::exists(cached / "flux-2-klein-4b.safetensors"));
    // Even when the models root holds the hub's cache.
    ModelRegistry::setCustomModelsDirectory(sandbox.home());
    // The cache now lies beneath the models root, so being under that root is not enough to permit
    // deletion. The call still reports success and only logs a warning.
    ASSERT_TRUE(Zedu2ModelDownloader::deleteModel(kKlein4B));
    EXPECT_TRUE(fs::exists(cached / "flux-2-klein-4b.safetensors"));
    ASSERT_TRUE(Zedu2ModelDownloader::deleteModel(ModelComponent::vae())) << "nothing to delete is no error";
    const std::string log = out.finish();
    EXPECT_THAT(log, ::testing::StartsWith("[Zedu2] Deleted Flux.2 Transformer (klein4b-bf16)\n"));
    EXPECT_THAT(log, ::testing::HasSubstr("[Zedu2:W] Not deleting Flux.2 Transformer (klein4b-bf16): "));
}

TEST(DownloadedSizeTest, SumsTheDevTransformersAndTheVae) {
    pictrel_test::Sandbox sandbox;
    // With no model folders at all the sum is 0 and not an error.
    EXPECT_EQ(Zedu2ModelDownloader::downloadedSize(), 0);
    const fs::path qint8 = ModelRegistry::localPath(ModelComponent::transformer(TransformerVariant::qint8));
    fs::create_directories(qint8);
    fixtures::writeFile(qint8 / "config.json", std::string(100, 'c'));
    fixtures::writeFile(qint8 / "model.safetensors", std::string(1000, 'w'));
    const fs::path klein = ModelRegistry::localPath(kKlein4B);
    // This klein copy is complete but adds nothing to the sum: 100 + 1000 = 1100 comes from the
    // qint8 folder alone.
    pictrel_test::writeNamedFiles(klein, {"model_index.json", "flux-2-klein-4b.safetensors"});
    EXPECT_EQ(Zedu2ModelDownloader::downloadedSize(), 1100) << "files only: the folder itself is not walked into";
}

TEST(FormatSizeTest, DecimalMegabytesAndGigabytes) {
    // Megabytes have at most one decimal and gigabytes at most two, with trailing zeros dropped
    // and thousands grouped by commas. The unit is chosen from the byte count before rounding:
    // 999,960,000 bytes are below 1,000,000,000, so 999.96 is rounded within megabytes and gives
    // "1,000 MB", not "1 GB".
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 MB"},
        {1'000'000, "1 MB"},
        {12'345'678, "12.3 MB"},
        {999'900'000, "999.9 MB"},
        {999'960'000, "1,000 MB"},
        {1'000'000'000, "1 GB"},
        {1'234'567'890, "1.23 GB"},
        {64'000'000'000, "64 GB"},
        {1'500'000'000'000, "1,500 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(Zedu2ModelDownloader::formatSize(bytes), text) << bytes;
    // The two amounts choose their units separately, so one message can mix GB and MB.
    EXPECT_EQ(model_downloader::download_error::insufficientSpace(2'000'000'000, 500'000'000).detail,
              "Insufficient disk space: need 2 GB, have 500 MB");
    EXPECT_EQ(model_downloader::download_error::verificationFailed({"a", "b"}).detail,
              "Verification failed, missing files: a, b");
}

}  // namespace model_downloader_test
