// Where the text encoders are found on disk, when a folder is complete, and
// the family downloads from the hub stand-in with their progress, output,
// resumption, token and tekken.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "encoders/text_encoder_model_downloader.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "fixtures/text_encoder_hub.h"
#include "pictrel/sandbox.h"

namespace text_encoder_model_downloader_test {

namespace fs = std::filesystem;
using namespace text_encoder_model_registry;
using text_encoder_model_downloader::ShardVerification;
using text_encoder_model_downloader::TextEncoderModelDownloader;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using pictrel_test::Report;
using pictrel_test::Reports;

using D = TextEncoderModelDownloader;

const TextEncoderModelRegistry& registry() { return TextEncoderModelRegistry::shared(); }

// These ids serve three purposes in the tests: the folder below the models root, the folder below
// the hub's root, and the path inside each request target.
const std::string kQwen3Repo = "lmstudio-community/Qwen3-4B-MLX-8bit";
const std::string kMistralRepo = "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-8bit";
// Compared in full with recorded targets, so it must match the path of the request exactly,
// leading slash included.
const std::string kTekkenTarget = "/" + std::string(fixtures::kTekkenRepo) + "/resolve/main/tekken.json";

// Place A of a repository without a custom folder.
fs::path placeA(const pictrel_test::Sandbox& sandbox, const std::string& repo) { return sandbox.modelsRoot() / repo; }

// Targets in the order the hub recorded them, query string included, so a test can pin both the
// set of requests and their sequence.
std::vector<std::string> targets(const fixtures::HubServer& hub) {
    std::vector<std::string> found;
    for (const auto& request : hub.requests()) found.push_back(request.target);
    return found;
}

TEST(VerifyShardedModelTest, NamesAloneDecide) {
    // Each row pairs the file names in a folder with the expected verdict: the complete flag, then
    // the missing names or the reason. A lone model.safetensors settles the matter, so the first
    // row is complete although shard 2 of 2 is absent. Shard numbers above the total, such as 7 of
    // 5, and numbers that do not parse, such as x, are passed over, while a total of 0 is an
    // error.
    const std::vector<std::pair<std::vector<std::string>, ShardVerification>> cases = {
        {{"model.safetensors", "model-00001-of-00002.safetensors"}, {true, {}}},
        {{"config.json", "README.md"}, {false, {"No safetensors files found"}}},
        {{}, {false, {"No safetensors files found"}}},
        {{"model-00001-of-00003.safetensors", "model-00003-of-00003.safetensors"},
         {false, {"model-00002-of-00003.safetensors"}}},
        {{"weights.safetensors"}, {true, {}}},
        {{"model-00001-of-00005.safetensors", "model-00002-of-00005.safetensors", "model-00003-of-00005.safetensors",
          "model-00004-of-00005.safetensors", "model-00005-of-00005.safetensors", "model-00007-of-00005.safetensors"},
         {true, {}}},
        {{"model-00001-of-00000.safetensors"}, {false, {"Invalid shard total in model-00001-of-00000.safetensors"}}},
        // Every ".safetensors" is taken out of the name before it is read.
        {{"model-00001.safetensors-of-00002.safetensors"}, {false, {"model-00002-of-00002.safetensors"}}},
        {{"model-1-of-2.safetensors", "model-2-of-2.safetensors", "model-x-of-2.safetensors"}, {true, {}}},
    };
    for (const auto& [names, expected] : cases) {
        // A new folder for each row, since a name left over from an earlier row would change the
        // verdict.
        fixtures::TempDir dir;
        pictrel_test::writeNamedFiles(dir / "m", names);
        EXPECT_EQ(D::verifyShardedModel(dir / "m"), expected) << ::testing::PrintToString(names);
    }
    // A folder that does not exist gives the same answer as an empty one and does not throw.
    EXPECT_EQ(D::verifyShardedModel("/nonexistent/folder"), (ShardVerification{false, {"No safetensors files found"}}));

    // Totals that disagree: the first listed one is the expected total.
    fixtures::TempDir dir;
    // Neither file is wrong alone; only their totals, 2 and 3, contradict each other. The message
    // depends on which one is met first.
    pictrel_test::writeNamedFiles(dir / "m", {"model-00001-of-00002.safetensors", "model-00002-of-00003.safetensors"});
    std::vector<std::string> listed;
    // The order of a directory_iterator is unspecified, so the test lists the folder itself and
    // derives the expected text from the first entry. With the "of-00002" file in front it expects
    // "2 vs 3", otherwise "3 vs 2".
    for (const auto& entry : fs::directory_iterator(dir / "m")) listed.push_back(entry.path().filename().string());
    const bool two_first = listed.front() == "model-00001-of-00002.safetensors";
    EXPECT_EQ(D::verifyShardedModel(dir / "m"),
              (ShardVerification{false, {two_first ? "Inconsistent shard totals: 2 vs 3" : "Inconsistent shard totals: 3 vs 2"}}));
}

class TextEncoderDownloaderTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each starts with its own home,
    // models root and hub, and an empty request log.
    pictrel_test::Sandbox sandbox;
};

// The steps build on each other: files are added and removed in one sandbox, and each lookup
// depends on what the earlier steps left there. Moving a step changes the expected results after
// it.
TEST_F(TextEncoderDownloaderTest, LookupsTakeTheirPlacesInOrder) {
    const Qwen3ModelInfo qwen3 = registry().defaultQwen3Model();
    // B: only the snapshot whose name sorts last counts, and it needs config.json.
    fixtures::writeHubCacheSnapshot(sandbox.home(), kQwen3Repo, "a1", fixtures::textEncoderFolderFiles(2));
    // Snapshot a1 is complete, but b2 sorts after it and lacks config.json. The lookup then finds
    // nothing rather than falling back to a1, and finds b2 as soon as the file is added.
    fixtures::RepoFiles no_config = fixtures::textEncoderFolderFiles(1);
    no_config.erase("config.json");
    const fs::path b2 = fixtures::writeHubCacheSnapshot(sandbox.home(), kQwen3Repo, "b2", no_config);
    EXPECT_EQ(D::findQwen3ModelPath(qwen3), std::nullopt);
    fixtures::writeFile(b2 / "config.json", "{}");
    EXPECT_EQ(D::findQwen3ModelPath(qwen3), b2);
    // A before B.
    const fs::path a = placeA(sandbox, kQwen3Repo);
    // The B snapshot stays complete here, so the changed result comes from precedence and not from
    // B having gone away.
    fixtures::writeTextEncoderFolder(a, 2);
    EXPECT_EQ(D::findQwen3ModelPath(qwen3), a);
    EXPECT_EQ(D::findQwen3ModelPath(Qwen3Variant::qwen3_4B_8bit), a);
    EXPECT_TRUE(D::isQwen3ModelDownloaded(Qwen3Variant::qwen3_4B_8bit));
    // The 4-bit variant belongs to the same family but has no files in the sandbox, which shows
    // that a lookup does not settle for a sibling variant.
    EXPECT_FALSE(D::isQwen3ModelDownloaded(Qwen3Variant::qwen3_4B_4bit));

    // Mistral: A with config.json but a missing shard hides B, so C is next.
    const ModelInfo mistral = *registry().model(ModelVariant::mlx8bit);
    const fs::path mistral_a = placeA(sandbox, kMistralRepo);
    fixtures::writeTextEncoderFolder(mistral_a, 2);
    // The folder keeps config.json and shard 1 of 2, so it looks like a model by its config but
    // fails the shard check.
    fs::remove(mistral_a / "model-00002-of-00002.safetensors");
    const fs::path mistral_b =
        fixtures::writeHubCacheSnapshot(sandbox.home(), kMistralRepo, "main", fixtures::textEncoderFolderFiles(1));
    // The two functions differ on purpose in what they demand. hubCachePath settles on A because
    // config.json is there; findModelPath then rejects A for its missing shard and does not return
    // to B, although B is complete.
    EXPECT_EQ(D::hubCachePath(mistral), mistral_a);
    EXPECT_EQ(D::findModelPath(mistral), std::nullopt);
    // In this place the repository id becomes a single folder name, with "--" where the id has its
    // slash.
    const fs::path mistral_c =
        sandbox.home() / ".mistral" / "models" / "lmstudio-community--Mistral-Small-3.2-24B-Instruct-2506-MLX-8bit";
    EXPECT_EQ(D::modelsDirectory(), sandbox.home() / ".mistral" / "models");
    fixtures::writeTextEncoderFolder(mistral_c, 2);
    EXPECT_EQ(D::findModelPath(mistral), mistral_c);
    // Without config.json A is passed over: B holds config and is complete.
    fs::remove(mistral_a / "config.json");
    // C is still complete at this point, so B winning here also shows that B comes before C.
    EXPECT_EQ(D::hubCachePath(mistral), mistral_b);
    EXPECT_EQ(D::findModelPath(mistral), mistral_b);
    EXPECT_TRUE(D::isModelDownloaded(mistral));

    // Qwen3-VL in the hub cache alone is found by record (its first
    // snapshot), not by variant; Qwen3.5 by neither.
    const Qwen3VLModelInfo vl = *registry().qwen3VLModel(Qwen3VLVariant::qwen3VL_4B_8bit);
    const fs::path vl_b = fixtures::writeHubCacheSnapshot(sandbox.home(), vl.repoId, "s", fixtures::textEncoderFolderFiles(2));
    EXPECT_EQ(D::findQwen3VLModelPath(vl), vl_b);
    EXPECT_EQ(D::findQwen3VLModelPath(vl.variant), std::nullopt);
    const Qwen35ModelInfo q35 = *registry().qwen35Model(Qwen35Variant::qwen35_4B_8bit);
    fixtures::writeHubCacheSnapshot(sandbox.home(), q35.repoId, "s", fixtures::textEncoderFolderFiles(2));
    EXPECT_EQ(D::findQwen35ModelPath(q35), std::nullopt);
    EXPECT_FALSE(D::isQwen35ModelDownloaded(q35.variant));
    // The same variant is found once its files lie in place A, so the failed lookups above were
    // due to the place and not to the record or the file set.
    fixtures::writeTextEncoderFolder(placeA(sandbox, q35.repoId), 1);
    EXPECT_TRUE(D::isQwen35ModelDownloaded(q35.variant));
}

// Covers the full course of a first download, from listing to last report, then a second call on
// the same object that must find the folder and stop there.
TEST_F(TextEncoderDownloaderTest, Qwen3DownloadReportsFilesAndIsNotRepeated) {
    fixtures::writeTextEncoderHubRepo(sandbox.hubRoot(), kQwen3Repo, fixtures::EncoderFamily::qwen3);
    D downloader;
    Reports reports;
    fixtures::OutputCapture out(1);
    const auto folder = downloader.downloadQwen3(registry().defaultQwen3Model(), reports.callback());
    // The capture ends before the first assertion, because GoogleTest writes its failures to
    // stdout as well and they would be lost in the captured text.
    const std::string printed = out.finish();
    ASSERT_TRUE(folder) << folder.error().detail;
    EXPECT_EQ(*folder, placeA(sandbox, kQwen3Repo));
    EXPECT_EQ(D::findQwen3ModelPath(Qwen3Variant::qwen3_4B_8bit), *folder);
    EXPECT_EQ(printed, "\nDownloading Qwen3 4B (8-bit) from HuggingFace...\nRepository: " + kQwen3Repo + "\n\n" +
                           "\nQwen3 download complete: " + folder->string() + "\n");

    const std::string files = "/" + kQwen3Repo + "/resolve/main/";
    // ElementsAre accepts no extra element, so this pins one listing followed by one request for
    // each wanted file, in name order. A retry, a second listing or a request for README.md or
    // pytorch_model.bin would fail here.
    EXPECT_THAT(targets(sandbox.hub()),
                ElementsAre("/api/models/" + kQwen3Repo + "/tree/main?recursive=true", files + "config.json",
                            files + "model-00001-of-00002.safetensors", files + "model-00002-of-00002.safetensors",
                            files + "model.safetensors.index.json", files + "tokenizer.json",
                            files + "tokenizer.model", files + "tokenizer_config.json"));
    EXPECT_FALSE(fs::exists(*folder / "README.md"));
    EXPECT_FALSE(fs::exists(*folder / "pytorch_model.bin"));

    // Nine is the least possible number: the start, one completion for each of the 7 files, and
    // the end. Reports from within a file may add more.
    ASSERT_GE(reports.seen.size(), 9u);
    EXPECT_EQ(reports.seen.front(), (Report{0.0, "Starting download of Qwen3 4B (8-bit)..."}));
    EXPECT_EQ(reports.seen.back(), (Report{1.0, "Download complete!"}));
    // A set, because the same "Downloading file n/7" text can come several times while a file is
    // in transfer and must count once.
    std::set<std::string> completions;
    for (std::size_t i = 1; i + 1 < reports.seen.size(); ++i) {
        const Report& r = reports.seen[i];
        ASSERT_THAT(r.message, ::testing::StartsWith("Downloading file ")) << i;
        // Fractions may repeat but not fall. The first pass compares with the opening report of
        // 0.0.
        EXPECT_GE(r.fraction, reports.seen[i - 1].fraction) << i;
        // "Downloading file " is 17 characters long, so the number starts at index 17 and ends at
        // the slash: "Downloading file 3/7" gives 3.
        const int done = std::stoi(r.message.substr(17, r.message.find('/') - 17));
        EXPECT_EQ(r.message.substr(r.message.find('/')), "/7");
        // A report counts as a completion when its fraction equals n/7 exactly, for example 3/7
        // for "Downloading file 3/7". The comparison has no tolerance, so the downloader has to
        // arrive at the same double as this division.
        if (r.fraction == done / 7.0) completions.insert(r.message);
    }
    EXPECT_EQ(completions.size(), 7u) << "each of the 7 files reports its completion";
    // The last file's completion already stands at 1.0, and the closing "Download complete!"
    // follows it with the same fraction.
    EXPECT_EQ(reports.seen[reports.seen.size() - 2], (Report{1.0, "Downloading file 7/7"}));

    // The count is taken before the second call, so that an unchanged count afterwards proves that
    // not even the listing was requested.
    const std::size_t requests = sandbox.hub().requests().size();
    Reports again;
    fixtures::OutputCapture quiet(1);
    // The second call goes through the variant overload, whereas the first passed the registry
    // record; both must lead to the same folder.
    ASSERT_EQ(downloader.downloadQwen3(Qwen3Variant::qwen3_4B_8bit, again.callback()), *folder);
    EXPECT_EQ(quiet.finish(), "");
    EXPECT_THAT(again.seen, ElementsAre(Report{1.0, "Qwen3 model already downloaded"}));
    EXPECT_EQ(sandbox.hub().requests().size(), requests);
}

TEST_F(TextEncoderDownloaderTest, Qwen35TakesTheChatTemplateAndPrintsItsOwnLines) {
    const Qwen35ModelInfo info = *registry().qwen35Model(Qwen35Variant::qwen35_4B_8bit);
    fixtures::writeTextEncoderHubRepo(sandbox.hubRoot(), info.repoId, fixtures::EncoderFamily::qwen35, 1);
    fixtures::OutputCapture out(1);
    const auto folder = D().downloadQwen35(info.variant);
    const std::string printed = out.finish();
    ASSERT_TRUE(folder) << folder.error().detail;
    EXPECT_TRUE(fs::exists(*folder / "chat_template.jinja"));
    EXPECT_TRUE(fs::exists(*folder / "tokenizer.model"));
    // The spacing is part of the check: here the closing line follows the repository line
    // directly, while the Qwen3 download leaves two blank lines between them.
    EXPECT_EQ(printed, "\nDownloading Qwen3.5 4B (8-bit) from HuggingFace...\nRepository: " + info.repoId +
                           "\nQwen3.5 model available at: " + folder->string() + "\n");

    // Qwen3-VL takes no template and ends with its own line.
    const Qwen3VLModelInfo vl = *registry().qwen3VLModel(Qwen3VLVariant::qwen3VL_8B_4bit);
    // The repository is laid out as a Qwen3.5 one so that the hub does offer chat_template.jinja.
    // Its absence from the folder then comes from the choice of files and not from the hub lacking
    // it.
    fixtures::writeTextEncoderHubRepo(sandbox.hubRoot(), vl.repoId, fixtures::EncoderFamily::qwen35, 1);
    fixtures::OutputCapture vl_out(1);
    const auto vl_folder = D().downloadQwen3VL(vl);
    ASSERT_TRUE(vl_folder) << vl_folder.error().detail;
    EXPECT_THAT(vl_out.finish(), ::testing::EndsWith("\n\nQwen3-VL model available at: " + vl_folder->string() + "\n"));
    EXPECT_FALSE(fs::exists(*vl_folder / "chat_template.jinja"));
}

// Breaks a download inside the second shard, repeats it, and checks from the request log that the
// second run asks for no more than what is still needed.
TEST_F(TextEncoderDownloaderTest, ABrokenShardResumesWhereItStopped) {
    fixtures::writeTextEncoderHubRepo(sandbox.hubRoot(), kQwen3Repo, fixtures::EncoderFamily::qwen3);
    // 1 << 20 is 1,048,576 bytes, so the break after 600,000 falls inside the shard and leaves
    // 448,576 bytes for the second run. This replaces the shard the fixture wrote.
    const std::string shard = pictrel_test::seededBytes(5, 1 << 20);
    const std::string name = "model-00002-of-00002.safetensors";
    fixtures::writeFile(sandbox.hubRoot() / kQwen3Repo / name, shard);
    sandbox.hub().dropFileAfter(kQwen3Repo, name, 600'000);
    D downloader;
    fixtures::OutputCapture out(1);
    const auto broken = downloader.downloadQwen3(Qwen3Variant::qwen3_4B_8bit);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().name, "transportError");
    const fs::path folder = placeA(sandbox, kQwen3Repo);
    // The bytes received so far stay under the name with ".incomplete"; their number is the offset
    // at which the next run resumes. The real name must not exist until the content is whole.
    EXPECT_EQ(fs::file_size(folder / (name + ".incomplete")), 600'000u);
    EXPECT_FALSE(fs::exists(folder / name));

    sandbox.hub().dropFileAfter(kQwen3Repo, name, std::nullopt);
    // The log also holds the first run's requests, so the comparison below starts at this index.
    const std::size_t before = sandbox.hub().requests().size();
    const auto resumed = downloader.downloadQwen3(Qwen3Variant::qwen3_4B_8bit);
    out.finish();
    ASSERT_TRUE(resumed) << resumed.error().detail;
    // The whole content is compared, since a resume from a wrong offset could still produce a file
    // of plausible length.
    EXPECT_EQ(fixtures::readFile(folder / name), shard);
    EXPECT_FALSE(fs::exists(folder / (name + ".incomplete")));
    const auto requests = sandbox.hub().requests();
    std::vector<std::string> asked;
    for (std::size_t i = before; i < requests.size(); ++i) {
        const auto range = requests[i].headers.find("range");
        const std::string file = requests[i].target.substr(requests[i].target.rfind('/') + 1);
        // Each request is reduced to its last path part, with the Range header appended if it has
        // one. The open range "bytes=600000-" starts at 600000 because bytes 0 to 599999 are
        // already on disk. The files after the shard carry no range, as the first run never
        // reached them.
        asked.push_back(file + (range == requests[i].headers.end() ? "" : " " + range->second));
    }
    // The files fetched before the break are not asked for again.
    EXPECT_THAT(asked, ElementsAre("main?recursive=true", name + " bytes=600000-", "model.safetensors.index.json",
                                   "tokenizer.json", "tokenizer.model", "tokenizer_config.json"));
}

TEST_F(TextEncoderDownloaderTest, TheTokenTravelsOnlyInTheAuthorizationHeader) {
    fixtures::writeTextEncoderHubRepo(sandbox.hubRoot(), kMistralRepo, fixtures::EncoderFamily::mistral);
    fixtures::writeTekkenJsonOnHub(sandbox.hubRoot(), 2'000'000);
    // The requirement covers the model's repository and not the one that holds tekken.json, so the
    // anonymous request at the end can succeed.
    sandbox.hub().requireToken(kMistralRepo, "t0k");

    // Without a token: no header, and the hub's refusal.
    fixtures::OutputCapture refused_out(1);
    const auto refused = D().download(ModelVariant::mlx8bit);
    refused_out.finish();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail,
              "Download failed: Authentication required. Set HF_TOKEN environment variable or pass token to downloader.");
    EXPECT_FALSE(sandbox.hub().requests().front().headers.contains("authorization"));

    // A given token replaces an inherited one.
    ::setenv("HF_TOKEN", "inherited", 1);
    // The constructor also writes the given token into HF_TOKEN, which is state of the whole
    // process; the getenv check below shows that it overwrites the value set just before.
    D downloader("t0k");
    EXPECT_EQ(downloader.hfToken(), "t0k");
    EXPECT_STREQ(std::getenv("HF_TOKEN"), "t0k");
    Reports reports;
    fixtures::OutputCapture out(1);
    const auto folder = downloader.download(ModelVariant::mlx8bit, reports.callback());
    const std::string printed = out.finish();
    ASSERT_TRUE(folder) << folder.error().detail;
    const auto requests = sandbox.hub().requests();
    ASSERT_GT(requests.size(), 3u);
    // Starts at 1 because request 0 is the refused one from the first attempt, which carried no
    // header. This also relies on that attempt having stopped after a single request: for a
    // further one, at("authorization") would throw.
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const auto& request = requests[i];
        EXPECT_EQ(request.target.find("t0k"), std::string::npos);
        if (request.target == kTekkenTarget) {
            EXPECT_FALSE(request.headers.contains("authorization")) << "the tekken.json GET is anonymous";
        } else {
            EXPECT_EQ(request.headers.at("authorization"), "Bearer t0k") << request.target;
        }
    }
    // tekken.json comes after all the files of the model's repository.
    EXPECT_EQ(requests.back().target, kTekkenTarget);
    EXPECT_EQ(printed.find("t0k"), std::string::npos);
    for (const Report& r : reports.seen) EXPECT_EQ(r.message.find("t0k"), std::string::npos);
}

TEST_F(TextEncoderDownloaderTest, AMistralFolderGetsATekkenJsonOfMoreThan1000Bytes) {
    // One row of the table. The limit of 1000 bytes applies twice: to the copy already in the
    // folder, which is kept from 1001 bytes on, and to a body from the hub, which is refused at
    // 1000.
    struct Case {
        const char* what;
        std::optional<std::size_t> local;  // the folder's tekken.json before
        std::optional<std::size_t> hub;    // the hub's, none: 404
        // Tells whether a request goes out, not whether it succeeds; the rows that end in a
        // warning have it set too.
        bool fetched;
        std::string line;
        // Size of tekken.json after the call, where 0 stands for no file at all.
        std::size_t after;
    };
    const Case cases[] = {
        {"a 1000-byte copy is fetched again", 1000, 2'000'000, true,
         "tekken.json downloaded successfully (2.0 MB)", 2'000'000},
        {"a 1001-byte copy is kept", 1001, 2'000'000, false, "", 1001},
        {"a small one is sized in kilobytes", 1000, 245'000, true, "tekken.json downloaded successfully (245.0 kB)", 245'000},
        {"a missing one on the hub", std::nullopt, std::nullopt, true,
         "Warning: Failed to download tekken.json - response invalid", 0},
        {"a 1000-byte body is no tokenizer", std::nullopt, 1000, true,
         "Warning: Failed to download tekken.json - response invalid", 0},
    };
    for (const Case& c : cases) {
        pictrel_test::Sandbox local;
        fixtures::writeTextEncoderHubRepo(local.hubRoot(), kMistralRepo, fixtures::EncoderFamily::mistral);
        if (c.hub) fixtures::writeTekkenJsonOnHub(local.hubRoot(), *c.hub);
        const fs::path folder = placeA(local, kMistralRepo);
        // The model itself is complete before the call, so any request in the log can only be
        // about tekken.json.
        fixtures::writeTextEncoderFolder(folder, 2);
        if (c.local) fixtures::writeFile(folder / "tekken.json", std::string(*c.local, 't'));
        Reports reports;
        fixtures::OutputCapture out(1);
        const auto found = D().download(ModelVariant::mlx8bit, reports.callback());
        const std::string printed = out.finish();
        // The folder is returned in each row, so a tekken.json that cannot be had costs a warning
        // and does not make the download fail.
        ASSERT_EQ(found, folder) << c.what;
        const auto requests = local.hub().requests();
        // Exactly one request even for the 404 and the short body: neither is tried again.
        EXPECT_EQ(requests.size(), c.fetched ? 1u : 0u) << c.what;
        if (c.fetched) {
            EXPECT_EQ(requests[0].target, kTekkenTarget);
            EXPECT_THAT(reports.seen, ElementsAre(Report{0.9, "Downloading tekken.json tokenizer..."},
                                                  Report{1.0, "Model already downloaded"}))
                << c.what;
            // Sizes in the text use decimal units: 2,000,000 bytes read "2.0 MB" and 245,000 read
            // "245.0 kB".
            EXPECT_EQ(printed, "Downloading tekken.json from Mistral AI repository...\n" + c.line + "\n") << c.what;
        } else {
            EXPECT_THAT(reports.seen, ElementsAre(Report{1.0, "Model already downloaded"})) << c.what;
            EXPECT_EQ(printed, "") << c.what;
        }
        // With an error_code, file_size returns the largest value instead of throwing when the
        // file is absent, so a missing file fails the comparison and the other rows still run.
        std::error_code error;
        EXPECT_EQ(c.after == 0 ? !fs::exists(folder / "tekken.json") : fs::file_size(folder / "tekken.json", error) == c.after,
                  true)
            << c.what;
        // Looks for leftovers of the transfer beside the final name, after refused bodies as well
        // as after good ones.
        EXPECT_THAT(pictrel_test::hiddenFiles(folder), ::testing::IsEmpty()) << c.what;
    }
}

// Both breaks come after 500,000 bytes, far above the 1000-byte limit. A partial file under the
// final name would therefore pass as good and be kept by later runs, which is why it must not
// appear there at all.
TEST_F(TextEncoderDownloaderTest, ABrokenTekkenTransferLeavesNoShortFile) {
    fixtures::writeTekkenJsonOnHub(sandbox.hubRoot(), 2'000'000);
    const fs::path folder = placeA(sandbox, kMistralRepo);
    // One shard and its config make the model complete, so no model repository is needed on the
    // hub.
    fixtures::writeTextEncoderFolder(folder, 1);

    // A connection that breaks off: a warning, and nothing is left.
    sandbox.hub().dropFileAfter(fixtures::kTekkenRepo, "tekken.json", 500'000);
    fixtures::OutputCapture out(1);
    ASSERT_EQ(D().download(ModelVariant::mlx8bit), folder);
    EXPECT_THAT(out.finish(), HasSubstr("\nWarning: Could not download tekken.json: "));
    EXPECT_FALSE(fs::exists(folder / "tekken.json"));
    EXPECT_THAT(pictrel_test::hiddenFiles(folder), ::testing::IsEmpty());
    sandbox.hub().dropFileAfter(fixtures::kTekkenRepo, "tekken.json", std::nullopt);

    // A program killed in the middle of the transfer: no short tekken.json
    // that the next run would keep for good.
    sandbox.hub().holdFileAfter(fixtures::kTekkenRepo, "tekken.json", 500'000);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child works on the same folder and hub as the parent. It leaves through _exit so that it
    // runs no destructors or exit handlers, which would otherwise act on the sandbox the parent
    // still uses.
    if (child == 0) {
        ::freopen("/dev/null", "w", stdout);
        (void)D().download(ModelVariant::mlx8bit);
        ::_exit(0);
    }
    // Waits up to 500 times 10 ms, about 5 seconds, for the hub to report a held reply. Killing
    // the child earlier could hit it before the transfer began and prove nothing.
    for (int i = 0; i < 500 && sandbox.hub().heldReplies() == 0; ++i) ::usleep(10'000);
    ASSERT_EQ(sandbox.hub().heldReplies(), 1u);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The hold has to be lifted before the next download, or that one would stop at the same byte.
    sandbox.hub().holdFileAfter(fixtures::kTekkenRepo, "tekken.json", std::nullopt);
    EXPECT_FALSE(fs::exists(folder / "tekken.json"));
    fixtures::OutputCapture again(1);
    // A killed process cannot tidy up after itself, so this run has both to fetch the file anew
    // and to clear what the child left.
    ASSERT_EQ(D().download(ModelVariant::mlx8bit), folder);
    EXPECT_THAT(again.finish(), HasSubstr("tekken.json downloaded successfully (2.0 MB)\n"));
    EXPECT_EQ(fs::file_size(folder / "tekken.json"), 2'000'000u);
    EXPECT_THAT(pictrel_test::hiddenFiles(folder), ::testing::IsEmpty()) << "the killed run's file is cleared";
}

TEST_F(TextEncoderDownloaderTest, AMistralDownloadVerifiesAndFetchesTekken) {
    fixtures::writeTextEncoderHubRepo(sandbox.hubRoot(), kMistralRepo, fixtures::EncoderFamily::mistral, 3);
    fixtures::writeTekkenJsonOnHub(sandbox.hubRoot(), 2'000'000);
    // The hub lost a shard: the download goes through and says so.
    fs::remove(sandbox.hubRoot() / kMistralRepo / "model-00002-of-00003.safetensors");
    Reports reports;
    fixtures::OutputCapture out(1);
    const auto folder = D().download(*registry().model("mistral-small-3.2-8bit"), reports.callback());
    const std::string printed = out.finish();
    ASSERT_TRUE(folder) << folder.error().detail;
    // Fixes the order of the steps: the shard check with its warning, then tekken.json, then the
    // closing line. The warning does not stop the steps after it.
    EXPECT_EQ(printed, "\nDownloading Mistral Small 3.2 (8-bit) from HuggingFace...\nRepository: " + kMistralRepo +
                           "\n\n\nWarning: Download may be incomplete. Missing files: [\"model-00002-of-00003.safetensors\"]\n"
                           "Downloading tekken.json from Mistral AI repository...\n"
                           "tekken.json downloaded successfully (2.0 MB)\n\nDownload complete: " +
                           folder->string() + "\n");
    EXPECT_EQ(fs::file_size(*folder / "tekken.json"), 2'000'000u);
    ASSERT_GE(reports.seen.size(), 3u);
    EXPECT_EQ(reports.seen[reports.seen.size() - 2], (Report{0.9, "Downloading tekken.json tokenizer..."}));
    EXPECT_EQ(reports.seen.back(), (Report{1.0, "Download complete!"}));
    // The call above returned a folder, yet the lookup still treats the model as absent, because
    // shard 2 of 3 is missing there too.
    EXPECT_FALSE(D::isModelDownloaded(*registry().model(ModelVariant::mlx8bit)));
}

TEST_F(TextEncoderDownloaderTest, VariantsTheRegistryLacksFailWithTheirFamilysText) {
    D downloader;
    // The cast yields a value that the registry has no entry for. Each family must fail on it
    // before any network use, which the empty request log confirms at the end.
    EXPECT_EQ(downloader.download(static_cast<ModelVariant>(9)).error().detail, "Model not found");
    EXPECT_EQ(downloader.downloadQwen3(static_cast<Qwen3Variant>(9)).error().detail, "Qwen3 model not found");
    EXPECT_EQ(downloader.downloadQwen3VL(static_cast<Qwen3VLVariant>(9)).error().detail, "Qwen3-VL model not found");
    EXPECT_EQ(downloader.downloadQwen35(static_cast<Qwen35Variant>(9)).error().detail, "Qwen3.5 model not found");
    EXPECT_TRUE(sandbox.hub().requests().empty());
}

TEST_F(TextEncoderDownloaderTest, ResolveModelTriesIdsVariantsFoldersThenTheHub) {
    const fs::path mistral_a = placeA(sandbox, kMistralRepo);
    fixtures::writeTextEncoderFolder(mistral_a, 1);
    D downloader;
    fixtures::OutputCapture out(1);
    // A present registry id: its folder, no request (not even for tekken.json).
    EXPECT_EQ(downloader.resolveModel("mistral-small-3.2-8bit"), mistral_a);
    // The short form "8bit" is matched as a variant and leads to the same folder as the full id.
    EXPECT_EQ(downloader.resolveModel("8bit"), mistral_a);
    EXPECT_TRUE(sandbox.hub().requests().empty());

    // A local folder with config.json is itself, also relative to the working folder.
    const fs::path local = sandbox.root() / "mine";
    // config.json alone is enough here: no shards are written, and the folder is still accepted.
    fixtures::writeFile(local / "config.json", "{}");
    const auto previous = fs::current_path();
    // The working folder belongs to the whole process, so it is put back right after the call and
    // before the result is checked.
    fs::current_path(sandbox.root());
    const auto relative = downloader.resolveModel("mine");
    fs::current_path(previous);
    // The result for a relative name is absolute. The root is made canonical for the comparison
    // because the system reports the working folder with symbolic links resolved, while the
    // sandbox path may contain some.
    EXPECT_EQ(relative, fs::canonical(sandbox.root()) / "mine");
    EXPECT_EQ(downloader.resolveModel(local.string()), local);

    // Without config.json the string is a repository id.
    const std::string repo = "someone/enc";
    fixtures::writeTextEncoderHubRepo(sandbox.hubRoot(), repo, fixtures::EncoderFamily::qwen3, 1);
    // Creates a local folder whose relative path equals the repository id. It has no config.json,
    // so the string must still go to the hub.
    fs::create_directories(sandbox.root() / "someone" / "enc");
    Reports reports;
    fs::current_path(sandbox.root());
    const auto fetched = downloader.resolveModel(repo, reports.callback());
    fs::current_path(previous);
    const std::string printed = out.finish();
    ASSERT_TRUE(fetched) << fetched.error().detail;
    EXPECT_EQ(*fetched, placeA(sandbox, repo));
    EXPECT_TRUE(fs::exists(*fetched / "model.safetensors"));
    EXPECT_FALSE(fs::exists(*fetched / "tokenizer.model")) << "only *.json and *.safetensors";
    // A plain repository id reports its start and end and nothing between them, unlike the family
    // downloads with their line for each file.
    EXPECT_THAT(reports.seen, ElementsAre(Report{0.0, "Starting download..."}, Report{1.0, "Download complete!"}));
    EXPECT_EQ(printed, "\nDownloading from HuggingFace: " + repo + "\nModel available at: " + fetched->string() + "\n");

    // A listing path that leaves the repository fails before anything is written.
    const std::string other = "someone/evil";
    fixtures::writeHubRepo(sandbox.hubRoot(), other, {{"config.json", "{}"}});
    // Joined to the repository's folder, "../x.json" would land one level up, at someone/x.json
    // below the models root. That is the path checked below, together with the repository's own
    // folder, which must not be created either.
    sandbox.hub().replaceListing(other, "", R"([{"type": "file", "path": "../x.json", "size": 2}])");
    fixtures::OutputCapture evil_out(1);
    const auto evil = downloader.resolveModel(other);
    evil_out.finish();
    ASSERT_FALSE(evil);
    EXPECT_EQ(evil.error().detail, "Download failed: Unsafe file name in the listing: ../x.json");
    EXPECT_FALSE(fs::exists(sandbox.modelsRoot() / "someone" / "x.json"));
    EXPECT_FALSE(fs::exists(placeA(sandbox, other)));
}

TEST_F(TextEncoderDownloaderTest, ACustomFolderHoldsDownloadsAndLookups) {
    // Both names must give the same layout, the repository id directly below the custom folder; a
    // folder that is itself called "models" gets no special treatment.
    for (const char* name : {"models", "store"}) {
        pictrel_test::Sandbox local;
        fixtures::writeTextEncoderHubRepo(local.hubRoot(), kQwen3Repo, fixtures::EncoderFamily::qwen3);
        const fs::path custom = local.root() / "disk" / name;
        // The setting is static, so it reaches the lookups and each downloader built afterwards
        // without being passed along.
        D::setCustomModelsDirectory(custom);
        ::unsetenv("CI_DISABLE_NETWORK_MONITOR");
        D::reconfigureHubApi();
        // The variable was removed just before the call, so its value here can only come from
        // reconfigureHubApi.
        EXPECT_STREQ(std::getenv("CI_DISABLE_NETWORK_MONITOR"), "1");
        EXPECT_EQ(D::modelsDirectory(), custom);
        fixtures::OutputCapture out(1);
        const auto folder = D().downloadQwen3(Qwen3Variant::qwen3_4B_8bit);
        out.finish();
        ASSERT_TRUE(folder) << folder.error().detail;
        EXPECT_EQ(*folder, custom / kQwen3Repo) << name;
        EXPECT_EQ(D::findQwen3ModelPath(Qwen3Variant::qwen3_4B_8bit), *folder) << name;
        // With a custom folder set, the default models root is not even created.
        EXPECT_FALSE(fs::exists(local.modelsRoot())) << name;
    }
}

}  // namespace text_encoder_model_downloader_test
