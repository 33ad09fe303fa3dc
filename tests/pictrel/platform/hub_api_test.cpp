// The model-hub client's snapshot downloads against the hub stand-in:
// globs, layout, kept and continued files, paths that would leave the
// repository folder, and where the token goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures/hub_tree.h"
#include "fixtures/temp_dir.h"
#include "pictrel/sandbox.h"
#include "platform/hub_api.h"

namespace hub_api_test {

namespace fs = std::filesystem;
using hub_api::HubApi;
using hub_api::SnapshotProgress;

const std::string kRepo = "org/enc";

// The targets of the file requests the stand-in saw, without the repository prefix.
std::vector<std::string> fileTargets(const fixtures::HubServer& hub) {
    // Keeps the order of the requests and any repeats, so a file fetched twice is listed twice.
    // The listing request lies under /api/models/ and is dropped by the prefix.
    std::vector<std::string> targets;
    const std::string prefix = "/" + kRepo + "/resolve/main/";
    for (const auto& request : hub.requests()) {
        if (request.target.starts_with(prefix)) targets.push_back(request.target.substr(prefix.size()));
    }
    return targets;
}

// Returns an empty string when there is no range header, so "" in the expected values below means
// the whole file was asked for.
std::string rangeOf(const fixtures::HubRequest& request) {
    const auto range = request.headers.find("range");
    return range == request.headers.end() ? "" : range->second;
}

class HubApiTest : public ::testing::Test {
protected:
    // The tree holds a near miss for the globs: a second tokenizer.model in a subfolder, next to
    // files with endings that no test's glob list names.
    void SetUp() override {
        fixtures::writeHubRepo(sandbox.hubRoot(), kRepo,
                               {{"config.json", "{}"},
                                {"model.safetensors", fixtures::tinySafetensorsBytes(1)},
                                {"nested/deeper/extra.json", R"({"a": 1})"},
                                {"tokenizer.model", "spm"},
                                {"sub/tokenizer.model", "not at the root"},
                                {"README.md", "# enc"},
                                {"weights.bin", "torch"}});
    }

    // This folder is not created here, so its absence after a failed snapshot shows that nothing
    // was written.
    fs::path models() const { return sandbox.root() / "store"; }

    pictrel_test::Sandbox sandbox;
};

TEST_F(HubApiTest, TheGlobsPickFilesAnywhereAndTheyKeepTheirPaths) {
    std::vector<SnapshotProgress> seen;
    const auto folder = HubApi(models()).snapshot(kRepo, {"*.json", "*.safetensors", "tokenizer.model"},
                                                  [&](const SnapshotProgress& p) { seen.push_back(p); });
    ASSERT_TRUE(folder) << folder.error().detail;
    EXPECT_EQ(*folder, models() / "org" / "enc");
    // The recursive listing comes before any file request, and the globs are applied to the paths
    // it returns.
    EXPECT_EQ(sandbox.hub().requests().front().target, "/api/models/" + kRepo + "/tree/main?recursive=true");
    // "*" crosses "/"; a glob without one matches the whole path only.
    EXPECT_THAT(fileTargets(sandbox.hub()), ::testing::ElementsAre("config.json", "model.safetensors",
                                                                   "nested/deeper/extra.json", "tokenizer.model"));
    EXPECT_EQ(fixtures::readFile(*folder / "nested" / "deeper" / "extra.json"), R"({"a": 1})");
    EXPECT_EQ(fixtures::readFile(*folder / "model.safetensors"), fixtures::tinySafetensorsBytes(1));
    for (const char* left_out : {"README.md", "weights.bin", "sub"}) EXPECT_FALSE(fs::exists(*folder / left_out)) << left_out;

    // Counted in files: every file's completion is reported, fractions never fall.
    ASSERT_FALSE(seen.empty());
    std::set<std::int64_t> completions;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].total, 4);
        if (i > 0) {
            EXPECT_GE(seen[i].fraction, seen[i - 1].fraction);
        }
        // The fraction may run ahead of the completed count while a file is arriving: with one of
        // four files done, anything from 0.25 up is accepted.
        EXPECT_GE(seen[i].fraction, static_cast<double>(seen[i].completed) / 4);
        // Exact comparison works because quarters have exact binary values. Only reports that sit
        // right on a file's completion are collected, and one of 0 files at fraction 0 would add a
        // 0 and fail the check below.
        if (seen[i].fraction == static_cast<double>(seen[i].completed) / 4) completions.insert(seen[i].completed);
    }
    EXPECT_EQ(completions, (std::set<std::int64_t>{1, 2, 3, 4}));
    EXPECT_DOUBLE_EQ(seen.back().fraction, 1.0);
}

TEST_F(HubApiTest, FilesOfTheListedSizeAreKeptAndOthersFetchedAgain) {
    const HubApi client(models());
    ASSERT_TRUE(client.snapshot(kRepo, {"*.json", "*.safetensors"}));
    const fs::path folder = models() / "org" / "enc";
    // Five bytes where the listing says two, so the size no longer matches.
    fixtures::writeFile(folder / "config.json", "{ }  ");  // another size
    ASSERT_TRUE(client.snapshot(kRepo, {"*.json", "*.safetensors"}));
    // The first three requests belong to the first run. The second run adds only config.json, as
    // the other two files still have their listed sizes.
    EXPECT_THAT(fileTargets(sandbox.hub()),
                ::testing::ElementsAre("config.json", "model.safetensors", "nested/deeper/extra.json", "config.json"));
    EXPECT_EQ(fixtures::readFile(folder / "config.json"), "{}");
}

TEST_F(HubApiTest, AnIncompleteFileIsContinuedOrRestartedAsItsSizeAndTheHubAllow) {
    const std::string weights = pictrel_test::seededBytes(3, 200'000);
    struct Case {
        const char* what;
        std::string partial;
        bool ranges;
        std::vector<std::string> asked;
    };
    // The range starts at the partial's size, counted from zero. In the second case the hub
    // ignores it and sends all 200,000 bytes; appending them to the 50,000 would leave a wrong
    // file. The third partial is 200,004 bytes, so it cannot be a prefix and no range is sent. The
    // fourth asks from byte 200,000, where nothing is left to fetch.
    const Case cases[] = {
        {"a prefix is continued", weights.substr(0, 50'000), true, {"bytes=50000-"}},
        {"a 200 to the range replaces it", std::string(50'000, 'x'), false, {"bytes=50000-"}},
        {"one longer than the listed size starts over", weights + "tail", true, {""}},
        {"a whole one is moved into place", weights, true, {"bytes=200000-"}},
    };
    for (const Case& c : cases) {
        // A sandbox for each case keeps its request log, its hub settings and its store apart from
        // the others.
        pictrel_test::Sandbox local;
        fixtures::writeHubRepo(local.hubRoot(), kRepo, {{"model.safetensors", weights}});
        local.hub().ignoreRanges(!c.ranges);
        const fs::path store = local.root() / "store";
        const fs::path target = store / "org" / "enc" / "model.safetensors";
        // The partial lies beside its target under the same name plus ".incomplete"; the client
        // finds it by that name alone.
        fixtures::writeFile(target.string() + ".incomplete", c.partial);
        ASSERT_TRUE(HubApi(store).snapshot(kRepo, {"*.safetensors"})) << c.what;
        EXPECT_EQ(fixtures::readFile(target), weights) << c.what;
        EXPECT_FALSE(fs::exists(target.string() + ".incomplete")) << c.what;
        std::vector<std::string> asked;
        for (const auto& request : local.hub().requests()) {
            // The listing's target ends in "recursive=true", so only file requests pass this test.
            if (request.target.ends_with("model.safetensors")) asked.push_back(rangeOf(request));
        }
        EXPECT_EQ(asked, c.asked) << c.what;
    }
}

// The hub answers a whole 200 that is shorter or longer than its listing
// says; the file never takes its name at the wrong size, and the next run,
// once the hub serves the listed bytes, ends equal to them.
TEST_F(HubApiTest, AFileOfAnotherSizeThanTheListingIsNeverTrusted) {
    const std::string weights = pictrel_test::seededBytes(5, 40'000);
    struct Case {
        const char* what;
        std::string served_first;
        std::string message;
        std::uintmax_t kept;      // bytes of the partial after the first run
        std::string next_range;   // what the next run asks for
    };
    // A short answer may be a true prefix, so its 10,000 bytes are kept and the next run continues
    // from there. An answer that is too long leaves nothing to build on: no bytes are kept and the
    // next run sends no range.
    const Case cases[] = {
        {"short", weights.substr(0, 10'000), "the hub's answer ended after 10000 of the 40000 bytes its listing gives",
         10'000, "bytes=10000-"},
        {"long", weights + "extra", "the hub sent more than the 40000 bytes its listing gives", 0, ""},
    };
    for (const Case& c : cases) {
        pictrel_test::Sandbox local;
        fixtures::writeHubRepo(local.hubRoot(), kRepo, {{"model.safetensors", c.served_first}});
        // Fixes the listed size at 40,000 whatever the hub serves, which sets the listing and the
        // content at odds.
        local.hub().replaceListing(kRepo, "", R"([{"type": "file", "path": "model.safetensors", "size": 40000}])");
        const fs::path store = local.root() / "store";
        const fs::path target = store / "org" / "enc" / "model.safetensors";
        const fs::path partial = target.string() + ".incomplete";

        const auto first = HubApi(store).snapshot(kRepo, {"*.safetensors"});
        ASSERT_FALSE(first) << c.what;
        EXPECT_THAT(first.error().detail, ::testing::HasSubstr(c.message)) << c.what;
        EXPECT_THAT(first.error().detail, ::testing::HasSubstr(local.hub().endpoint() + "/org/enc/resolve/main/model.safetensors"));
        EXPECT_FALSE(fs::exists(target)) << c.what;
        std::error_code error;
        // A partial that was removed and one left empty both count as 0 bytes kept.
        EXPECT_EQ(fs::exists(partial) ? fs::file_size(partial) : 0, c.kept) << c.what;

        // The replaced listing stays, and now it is right: these are the 40,000 bytes it
        // announces.
        fixtures::writeFile(local.hubRoot() / kRepo / "model.safetensors", weights);
        ASSERT_TRUE(HubApi(store).snapshot(kRepo, {"*.safetensors"})) << c.what;
        EXPECT_EQ(fixtures::readFile(target), weights) << c.what;
        EXPECT_FALSE(fs::exists(partial)) << c.what;
        // The listing is fetched first, so the last request is the one for the file.
        EXPECT_EQ(rangeOf(local.hub().requests().back()), c.next_range) << c.what;
    }
}

TEST_F(HubApiTest, PathsThatLeaveTheRepositoryFailBeforeAnythingIsWritten) {
    // The entries are pasted into JSON text, and the last two are raw strings so that the JSON
    // parser does the unescaping: they arrive as a name with one backslash and a name with a NUL
    // character.
    const std::string escapes[] = {"", ".", "..", "../x.json", "a/../../x.json", "/etc/x.json", "a//b.json",
                                   "./a.json", R"(a\\b.json)", R"(x\u0000.json)"};
    for (const std::string& path : escapes) {
        pictrel_test::Sandbox local;
        fixtures::writeHubRepo(local.hubRoot(), kRepo, {{"config.json", "{}"}});
        // A harmless file stands first in the listing. It must not be written or even requested,
        // so the names have to be checked before the first download.
        local.hub().replaceListing(kRepo, "", R"([{"type": "file", "path": "config.json", "size": 2},)"
                                              R"( {"type": "file", "path": ")" + path + R"(", "size": 2}])");
        const fs::path store = local.root() / "store";
        const auto result = HubApi(store).snapshot(kRepo, {"*"});
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().name, "downloadFailed") << path;
        EXPECT_THAT(result.error().detail, ::testing::StartsWith("Download failed: Unsafe file name in the listing: "));
        EXPECT_FALSE(fs::exists(store)) << path;
        // The one request is the listing itself.
        EXPECT_EQ(local.hub().requests().size(), 1u) << path;
    }
    // A repository id is a path too.
    for (const std::string repo : {"../x", "org/..", "org/re/po", "", "org/", "org/a b", "org\\x"}) {
        // The id is checked before the listing is asked for, as the empty request log below shows.
        // A valid one has exactly two parts, with no spaces or backslashes.
        const auto result = HubApi(models()).snapshot(repo, {"*"});
        ASSERT_FALSE(result) << repo;
        EXPECT_EQ(result.error().detail, "Download failed: Invalid repository id: " + repo);
    }
    EXPECT_FALSE(fs::exists(models()));
    EXPECT_TRUE(sandbox.hub().requests().empty());
}

TEST_F(HubApiTest, TheTokenGoesOnlyToTheHubsHost) {
    // The large files are served from another host name, as a hub's storage is.
    sandbox.hub().redirectLargeFiles(true);
    std::string other = sandbox.hub().endpoint();
    other.replace(other.find("127.0.0.1"), 9, "localhost");
    sandbox.hub().setRedirectBase(other);
    ::setenv("HF_TOKEN", "t0k", 1);
    ASSERT_TRUE(HubApi(models()).snapshot(kRepo, {"*.json", "*.safetensors"}));
    const auto requests = sandbox.hub().requests();
    ASSERT_EQ(requests.size(), 5u) << "listing, two JSON files, the redirect and the storage's answer";
    for (const auto& request : requests) {
        // The redirected request is told apart by its /cdn/ path. It must carry no authorization
        // header, while the listing, the JSON files and the redirecting request must each carry
        // the token.
        const bool storage = request.target.starts_with("/cdn/");
        const auto authorization = request.headers.find("authorization");
        EXPECT_EQ(authorization == request.headers.end() ? "" : authorization->second, storage ? "" : "Bearer t0k")
            << request.target;
        EXPECT_EQ(request.target.find("t0k"), std::string::npos);
    }

    // A token no header can carry is refused before any request.
    pictrel_test::Sandbox local;
    fixtures::writeHubRepo(local.hubRoot(), kRepo, {{"config.json", "{}"}});
    ::setenv("HF_TOKEN", "t0k\r\nX-Injected: 1", 1);
    // A line break inside a header value would end that header and start another, so the token is
    // refused as a whole and no request goes out.
    const auto refused = HubApi(local.root() / "store").snapshot(kRepo, {"*.json"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, "Download failed: The hub token holds a character no header can carry");
    // The message must not repeat the token, since errors may be shown or logged.
    EXPECT_EQ(refused.error().detail.find("t0k"), std::string::npos);
    EXPECT_TRUE(local.hub().requests().empty());
}

}  // namespace hub_api_test
