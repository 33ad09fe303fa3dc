// Pulls from a hub stand-in through the real curl: the files taken, the
// progress lines, resuming, refusals, and where the hub token may go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/logger.h"
#include "fixtures/output_capture.h"
#include "models/hub_download.h"
#include "fixtures/hub_server.h"
#include "fixtures/hub_tree.h"
#include "fixtures/temp_dir.h"

namespace hub_download_test {

namespace fs = std::filesystem;
using fixtures::kTinyRepoBigFile;
using fixtures::readFile;

// Lays out a small repository on disk, serves it from a local hub server, and pulls it into a
// temporary home folder that the environment variables point to. The HubPull fixture holds the
// server, the folders and the reported lines. A test usually sets up a fault or a listing on the
// server first, then pulls, then compares the lines, the requests the server saw and the files on
// disk. The lines are guarded by a mutex because some pulls run on a second thread.
constexpr std::uint64_t kMiB = 1'048'576;

// Progress lines as the command line shows them: logged on standard error.
void logReport(std::string_view line) { base::logging::info("{}", line); }

// The files under a folder, relative paths, without the pull lock.
std::vector<std::string> filesUnder(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path().lexically_relative(folder).generic_string();
        if (path != ".pull.lock") found.push_back(path);
    }
    // Directory iteration has no fixed order, so the paths are sorted to let callers compare whole
    // lists.
    std::sort(found.begin(), found.end());
    return found;
}

// The command lines of this process's child processes that run curl.
std::vector<std::string> curlChildCommandLines() {
    std::vector<std::string> lines;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string stat = readFile(entry.path() / "stat");
        // A stat line reads like "123 (curl) S 45 ...". The search is for the last parenthesis
        // because a process name may contain some itself. Skipping two characters from there
        // leaves "S 45", the state and the parent's id.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(curl)") == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        // Only direct children of this process count, so a curl that something else on the machine
        // runs is left out. The arguments in cmdline are separated by zero bytes, which
        // std::string::find searches past.
        if (parent == ::getpid()) lines.push_back(readFile(entry.path() / "cmdline"));
    }
    return lines;
}

class HubPull : public ::testing::Test {
protected:
    void SetUp() override {
        // The values are saved before anything is changed. A variable that was not set gets no
        // entry, which is how TearDown knows to unset it instead of setting it to an empty string.
        for (const char* name : {"HF_ENDPOINT", "HOME", "TMPDIR", "HF_TOKEN"}) {
            if (const char* value = std::getenv(name)) saved_env_[name] = value;
        }
        fixtures::writeTinyModelHubRepo(hub_root_.path(), "org/repo");
        // The server has to exist before HF_ENDPOINT is set, since its endpoint is only known
        // then. HF_TOKEN is cleared below so that a token from the developer's own environment
        // cannot change what the tests see.
        hub_ = std::make_unique<fixtures::HubServer>(hub_root_.path());
        hub_->redirectLargeFiles(true);
        ::setenv("HF_ENDPOINT", hub_->endpoint().c_str(), 1);
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
        ::unsetenv("HF_TOKEN");
    }
    // The environment as it was, so that later tests in this process find their temp folder.
    void TearDown() override {
        for (const char* name : {"HF_ENDPOINT", "HOME", "TMPDIR", "HF_TOKEN"}) {
            const auto saved = saved_env_.find(name);
            if (saved == saved_env_.end()) {
                ::unsetenv(name);
            } else {
                ::setenv(name, saved->second.c_str(), 1);
            }
        }
    }

    // Where a pull of org/repo is expected to store its files; pull() gets the folder from
    // modelDestPath, so the tests check that path as well.
    fs::path dest() const { return home_ / ".vantor/models/org/repo"; }
    fs::path served(const std::string& path) const { return hub_root_ / ("org/repo/" + path); }

    base::Result<void> pull(const hub_download::ModelRef& ref) {
        return hub_download::pullRepo(ref, hub_download::modelDestPath(home_.path().string(), ref.repo_id), report_, false);
    }
    // Returns a copy taken under the lock, so a test can look at the lines while a pull on another
    // thread is still adding to them.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    std::map<std::string, std::string> saved_env_;
    // Declared before hub_, so the server is destroyed first, while the folder it serves still
    // exists.
    fixtures::TempDir hub_root_, home_, tmp_;
    std::unique_ptr<fixtures::HubServer> hub_;
    std::mutex mutex_;
    std::condition_variable reported_;
    std::vector<std::string> lines_;
    // May run on the thread of a pull that is not the test's own. The view is copied into a
    // string, as the text need not outlive the call, and waiters are woken so that a test can wait
    // for a certain line.
    hub_download::Reporter report_ = [this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        reported_.notify_all();
    };
};

TEST_F(HubPull, TakesOnlyModelFilesWithProgressLines) {
    // The space and the plus sign must be percent-encoded in the request, as %20 and %2B, but the
    // file keeps its plain name on disk.
    fixtures::writeFile(served("special name+1.json"), "{}");
    ASSERT_TRUE(pull({"org/repo", ""}).has_value());

    const std::uint64_t gguf = fs::file_size(served("tiny-llama.gguf"));
    const std::uint64_t mtp = fs::file_size(served("mtp/weights.safetensors"));
    const std::uint64_t big = fs::file_size(served(kTinyRepoBigFile));
    // The 2 in the total is the size of the "{}" file. Sizes are divided as whole numbers, so a
    // file below one MiB shows as 0 MB, and the total is divided once after adding, not summed
    // from rounded parts.
    const std::vector<std::string> expected = {
        "pulling manifest for org/repo",
        fmt::format("4 files, {} MB total", (gguf + mtp + big + 2) / kMiB),
        "[1/4] pulling mtp/weights.safetensors (0 MB)",
        "[2/4] pulling special name+1.json (0 MB)",
        fmt::format("[3/4] pulling tiny-llama.gguf ({} MB)", gguf / kMiB),
        fmt::format("[4/4] pulling {} (3 MB)", kTinyRepoBigFile),
        "success: org/repo ready",
    };
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(filesUnder(dest()), (std::vector<std::string>{"mtp/weights.safetensors", "special name+1.json",
                                                            "tiny-llama.gguf", kTinyRepoBigFile}));
    for (const std::string& path : filesUnder(dest())) EXPECT_EQ(readFile(dest() / path), readFile(served(path))) << path;
    EXPECT_TRUE(hub_download::modelPresent(dest().string()));

    const auto requests = hub_->requests();
    ASSERT_FALSE(requests.empty());
    // The first request is the recursive listing, without which files in subfolders such as mtp/
    // would not be known.
    EXPECT_EQ(requests.front().target, "/api/models/org/repo/tree/main?recursive=true");
    bool encoded = false, redirected = false;
    for (const auto& request : requests) {
        // With no token set, no request may carry an authorization header, including those that
        // follow a redirect.
        EXPECT_EQ(request.headers.count("authorization"), 0u) << request.target;
        encoded = encoded || request.target == "/org/repo/resolve/main/special%20name%2B1.json";
        redirected = redirected || request.target == "/cdn/org/repo/tiny-llama.gguf";
    }
    EXPECT_TRUE(encoded);
    EXPECT_TRUE(redirected);
}

TEST_F(HubPull, NamedFileOfAnAliasIsTheOnlyOneTaken) {
    const auto ref = hub_download::resolveShortName("deepseek-v4");
    ASSERT_TRUE(ref.has_value());
    // The alias must name a file, or the pull below would not show that a named file limits what
    // is taken.
    ASSERT_FALSE(ref->file.empty());
    // The two other variants are offered by the hub as well, so taking the whole repository would
    // show up in the file list.
    fixtures::writeGgufVariantsHubRepo(hub_root_.path(), ref->repo_id, {ref->file, "other-Q4_K_M.gguf", "other-Q8_0.gguf"});
    ASSERT_TRUE(pull(*ref).has_value());
    const fs::path folder = home_ / (".vantor/models/" + ref->repo_id);
    EXPECT_EQ(filesUnder(folder), std::vector<std::string>{ref->file});
    EXPECT_EQ(readFile(folder / ref->file), readFile(hub_root_ / ref->repo_id / ref->file));
    EXPECT_EQ(lines().at(1), "1 files, 0 MB total");
}

TEST_F(HubPull, DroppedDownloadResumesFromThePartial) {
    // The server breaks off after 1 MiB of the big file, which curl reports as status 18, a
    // transfer that ended early.
    hub_->dropFileAfter("org/repo", kTinyRepoBigFile, kMiB);
    const auto failed = pull({"org/repo", ""});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().name, "PullFailed");
    EXPECT_EQ(lines().back(), fmt::format("error: download failed for {}: transfer closed with {} bytes remaining to "
                                          "read (curl status 18) (partial kept \u2014 rerun to resume)",
                                          kTinyRepoBigFile, fs::file_size(served(kTinyRepoBigFile)) - kMiB));
    // The error's detail is the last reported line without its prefix "error: ", which is 7
    // characters long.
    EXPECT_EQ(failed.error().detail, lines().back().substr(7));
    const fs::path partial = dest() / (std::string(kTinyRepoBigFile) + ".partial");
    ASSERT_TRUE(fs::exists(partial));
    // The size is read from the disk and not assumed to be 1 MiB. It is the offset at which the
    // second pull has to continue.
    const std::uint64_t kept = fs::file_size(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, fs::file_size(served(kTinyRepoBigFile)));
    EXPECT_FALSE(hub_download::modelPresent(dest().string()));

    hub_->dropFileAfter("org/repo", kTinyRepoBigFile, std::nullopt);
    // Requests from this index on belong to the second pull.
    const std::size_t before = hub_->requests().size();
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    ASSERT_TRUE(pull({"org/repo", ""}).has_value());
    const std::vector<std::string> rerun = lines();
    // Six lines: the manifest, the total, two files already complete, the one still pulled, and
    // the success line.
    ASSERT_EQ(rerun.size(), 6u);
    EXPECT_EQ(rerun[2], "[1/3] mtp/weights.safetensors \u2014 already complete");
    EXPECT_EQ(rerun[3], "[2/3] tiny-llama.gguf \u2014 already complete");
    EXPECT_EQ(rerun[4], fmt::format("[3/3] pulling {} (3 MB)", kTinyRepoBigFile));

    const auto requests = hub_->requests();
    std::vector<std::string> ranges;
    for (std::size_t i = before; i < requests.size(); ++i) {
        // Files that are already complete must not be asked for again.
        EXPECT_EQ(requests[i].target.find("tiny-llama"), std::string::npos);
        EXPECT_EQ(requests[i].target.find("mtp"), std::string::npos);
        if (const auto range = requests[i].headers.find("range"); range != requests[i].headers.end()) {
            ranges.push_back(range->second);
        }
    }
    ASSERT_FALSE(ranges.empty());
    // The request asks for everything from the first missing byte on. If it asked from 0, or
    // appended at another offset, the comparison of the contents below would fail or the kept part
    // would have been wasted.
    EXPECT_EQ(ranges.back(), fmt::format("bytes={}-", kept));
    EXPECT_EQ(readFile(dest() / kTinyRepoBigFile), readFile(served(kTinyRepoBigFile)));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_TRUE(hub_download::modelPresent(dest().string()));
}

TEST_F(HubPull, RefusedListings) {
    struct Case {
        const char* listing;
        const char* last_line;
    };
    // The first listing is an object where an array is expected, and the second is no JSON at all.
    // The third is a proper array with no usable entry: a file that is not a model file, a path
    // that climbs out of the folder, an absolute path, a directory, and a path that is a number.
    const Case cases[] = {
        {R"({"error":"Repository not found"})", "error: unexpected listing for org/repo"},
        {"not json", "error: unexpected listing for org/repo"},
        {R"([{"type":"file","path":"README.md","size":5},{"type":"file","path":"../../escape.json","size":2},
            {"type":"file","path":"/etc/x.json"},{"type":"directory","path":"mtp"},{"type":"file","path":7}])",
         "error: org/repo has no downloadable model files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listing);
        hub_->replaceListing("org/repo", "", c.listing);
        {
            std::lock_guard lock(mutex_);
            lines_.clear();
        }
        EXPECT_FALSE(pull({"org/repo", ""}).has_value());
        EXPECT_EQ(lines().back(), c.last_line);
    }
    // A refused listing must fail before the destination folder is created.
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_FALSE(fs::exists(home_ / ".vantor/escape.json"));
}

TEST_F(HubPull, UnlistableRepositoriesNeverReachTheHubWithABadId) {
    hub_->forceStatus("org/missing", 404);
    EXPECT_FALSE(pull({"org/missing", ""}).has_value());
    EXPECT_EQ(lines().back(), "error: could not list org/missing: HTTP 404: no such repository (check the name)");
    const std::size_t asked = hub_->requests().size();
    // A single request also shows that a 404 is not retried.
    EXPECT_EQ(asked, 1u);
    EXPECT_FALSE(hub_download::pullRepo({"../escape", ""}, (home_ / "x").string(), report_, false).has_value());
    EXPECT_EQ(lines().back(), "error: could not list ../escape: not an org/repo id");
    // The count has not moved, so the bad id was refused before a request was made.
    EXPECT_EQ(hub_->requests().size(), asked);
}

// The token reaches curl through a pipe: never on its command line, never in a file.
TEST_F(HubPull, GatedRepositoryTakesTheTokenNeitherOnTheCommandLineNorInAFile) {
    const std::string token = "hf_secretTOKEN123";
    hub_->requireToken("org/repo", token);
    EXPECT_FALSE(pull({"org/repo", ""}).has_value());
    EXPECT_THAT(lines().back(), ::testing::StartsWith("error: could not list org/repo: HTTP 401: this repository "
                                                      "needs HF_TOKEN (a gated or private one); the hub said: "));
    // The first attempt runs without a token, so the server's 401 is answered to a request with no
    // authorization header.
    EXPECT_EQ(hub_->requests().back().headers.count("authorization"), 0u);

    ::setenv("HF_TOKEN", token.c_str(), 1);
    // The request callback below fills both vectors while the pull runs, so they are guarded by a
    // lock of their own.
    std::mutex seen;
    std::vector<std::string> command_lines, temporary_files;
    hub_->onRequest([&](const fixtures::HubRequest&) {
        std::lock_guard lock(seen);
        // curl waits for this reply: its command line and whatever it reads exist now.
        for (std::string& line : curlChildCommandLines()) command_lines.push_back(std::move(line));
        for (const auto& entry : fs::directory_iterator(tmp_.path())) {
            // The folder of the standard-error capture is no file.
            if (entry.is_regular_file()) temporary_files.push_back(entry.path().filename());
        }
    });
    const std::size_t before = hub_->requests().size();
    std::string logged;
    {
        // Captures file descriptor 2, standard error, where logReport sends the progress lines.
        // The text is needed to show that the token is not logged either.
        fixtures::OutputCapture capture(2);
        const auto pulled = hub_download::pullRepo({"org/repo", ""}, dest().string(), logReport, true);
        logged = capture.finish();
        ASSERT_TRUE(pulled.has_value()) << logged;
    }
    // The callback holds references to locals of this test, so it is taken off the server before
    // they are read and before they go out of scope.
    hub_->onRequest(nullptr);
    std::lock_guard lock(seen);

    const auto requests = hub_->requests();
    // At least four requests are expected, the listing and three files; redirects add more.
    ASSERT_GT(requests.size(), before + 3);
    for (std::size_t i = before; i < requests.size(); ++i) {
        const auto header = requests[i].headers.find("authorization");
        ASSERT_NE(header, requests[i].headers.end()) << requests[i].target;
        EXPECT_EQ(header->second, "Bearer " + token);
    }
    // One command line per request shows that the scan found curl each time. Without this, the
    // checks below would also pass on an empty list.
    ASSERT_EQ(command_lines.size(), requests.size() - before);
    for (const std::string& line : command_lines) {
        EXPECT_EQ(line.find(token), std::string::npos);
        // Curl is given a header option, but the header's text must not stand beside it.
        EXPECT_NE(line.find("-H"), std::string::npos);
    }
    EXPECT_EQ(temporary_files, std::vector<std::string>{});
    EXPECT_NE(logged.find("success: org/repo ready"), std::string::npos);
    EXPECT_EQ(logged.find(token), std::string::npos);
    for (const auto& entry : fs::recursive_directory_iterator(tmp_.path())) {
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
    // The files the pull leaves in the home folder are searched for the token as well.
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(readFile(entry.path()).find(token), std::string::npos) << entry.path();
    }
}

// A listed file the hub does not have: its download says so, and no partial
// file is left to resume.
TEST_F(HubPull, MissingFileIsNamedWithTheHubsAnswer) {
    hub_->replaceListing("org/repo", "", R"([{"type":"file","path":"gone.gguf","size":7}])");
    EXPECT_FALSE(pull({"org/repo", ""}).has_value());
    EXPECT_EQ(lines().back(), "error: download failed for gone.gguf: HTTP 404: no such file in the repository; the hub "
                              "said: Entry not found");
    EXPECT_FALSE(fs::exists(dest() / "gone.gguf.partial"));
}

TEST_F(HubPull, SecondPullOfARepositoryWaitsForTheFirst) {
    fs::create_directories(dest());
    // The test holds the pull's own lock file. A flock belongs to the open file and not to the
    // process, so the pull, which opens the file itself, has to wait even though it runs in this
    // same process.
    const int held = ::open((dest() / ".pull.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const std::string waiting = "another pull of org/repo is running \u2014 waiting for it";
    std::thread second([&] { EXPECT_TRUE(pull({"org/repo", ""}).has_value()); });
    {
        std::unique_lock lock(mutex_);
        // The condition looks through all the lines so far, so a report that came before the wait
        // began is not missed.
        reported_.wait(lock, [&] { return std::find(lines_.begin(), lines_.end(), waiting) != lines_.end(); });
    }
    EXPECT_EQ(hub_->requests().size(), 1u);  // the listing only
    EXPECT_FALSE(fs::exists(dest() / "tiny-llama.gguf"));
    ::close(held);
    // Closing the descriptor releases the lock and lets the second pull go on; joining before that
    // would wait forever.
    second.join();
    EXPECT_EQ(lines().back(), "success: org/repo ready");
    EXPECT_TRUE(hub_download::modelPresent(dest().string()));
}

// A file that passes the size its listing gives is stopped and fails, and
// nothing of it is kept: when the hub announces the size (curl refuses it at
// once) and when it does not (the growing partial is watched, and curl is
// stopped while the hub is still sending).
TEST_F(HubPull, ADownloadPastItsListedSizeIsStopped) {
    const std::string file = kTinyRepoBigFile;
    const std::string stopped = "error: download failed for " + file +
                                ": the hub sent more than the 1000 bytes its listing gives; the download was stopped";
    // The listing gives 1000 bytes for a file that is really about 3 MB.
    hub_->replaceListing("org/repo", "", R"([{"type":"file","path":")" + file + R"(","size":1000}])");
    EXPECT_FALSE(pull({"org/repo", ""}).has_value());
    EXPECT_EQ(lines().back(), stopped);
    EXPECT_FALSE(fs::exists(dest() / file));
    EXPECT_FALSE(fs::exists(dest() / (file + ".partial")));

    hub_->omitLengths(true);
    // The server stops after 1 MiB but keeps the reply open, so the transfer cannot end by itself.
    // The pull can only finish if it notices the partial's size and stops curl.
    hub_->holdFileAfter("org/repo", file, kMiB);
    // The pull runs on its own thread so that the wait for it can be limited to ten seconds.
    auto pulled = std::async(std::launch::async, [&] { return pull({"org/repo", ""}); });
    const bool ended = pulled.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const std::size_t held = hub_->heldReplies();
    // The reply is released before the assertion. The future from std::async waits for its thread
    // when destroyed, so a failed assertion would otherwise hang the test instead of reporting.
    // The number of held replies is read first, as releasing them changes it.
    hub_->holdFileAfter("org/repo", file, std::nullopt);
    ASSERT_TRUE(ended) << "the pull waited for the rest of the file";
    EXPECT_EQ(held, 1u) << "the hub was still sending";
    EXPECT_FALSE(pulled.get().has_value());
    EXPECT_EQ(lines().back(), stopped);
    EXPECT_FALSE(fs::exists(dest() / (file + ".partial")));
}

// A large file takes its name only at the SHA-256 the listing gives: one of
// another digest is removed and the pull says so; the listed digest (as
// coreutils' sha256sum computes it) lets the same file through.
TEST_F(HubPull, AFileOfAnotherDigestIsRemoved) {
    const std::string gguf = "tiny-llama.gguf";
    std::string right(64, '\0');
    FILE* pipe = ::popen(("sha256sum '" + served(gguf).string() + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // The digest is the first 64 characters that sha256sum prints, and the buffer's size keeps the
    // file name after it from being read. A command that fails prints less, and the length check
    // catches that.
    right.resize(std::fread(right.data(), 1, right.size(), pipe));
    ::pclose(pipe);
    ASSERT_EQ(right.size(), 64u);
    std::string wrong = right;
    // Changes one digit and keeps the text valid hexadecimal, so the digest is refused for its
    // value and not for its form.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    const auto listing = [&](const std::string& digest) {
        // The doubled braces are fmt's way to write single ones. The digest is the oid inside the
        // lfs object.
        return fmt::format(R"([{{"type":"file","path":"{}","size":{},"lfs":{{"size":{},"oid":"{}"}}}}])", gguf,
                           fs::file_size(served(gguf)), fs::file_size(served(gguf)), digest);
    };
    hub_->replaceListing("org/repo", "", listing(wrong));
    EXPECT_FALSE(pull({"org/repo", ""}).has_value());
    EXPECT_EQ(lines().back(), "error: download failed for " + gguf + ": the file's SHA-256 is not the " + wrong +
                                  " its listing gives; it was removed, rerun to fetch it again");
    EXPECT_TRUE(filesUnder(dest()).empty());
    hub_->replaceListing("org/repo", "", listing(right));
    ASSERT_TRUE(pull({"org/repo", ""}).has_value());
    EXPECT_EQ(filesUnder(dest()), std::vector<std::string>{gguf});
}

// A listed name that cannot be stored here (a part of the path longer than a
// file name may be, with room for ".partial") is skipped with a warning that
// names it, shortened; the rest of the repository is pulled.
TEST_F(HubPull, NamesThatCannotBeStoredAreSkipped) {
    const std::string gguf = "tiny-llama.gguf";
    // This is 5005 bytes in a single path part, too long under its own name.
    const std::string too_long = std::string(5000, 'w') + ".json";
    // The name alone would fit in the usual 255 bytes; only the suffix of the unfinished download
    // takes it over.
    const std::string partial_too_long = std::string(248, 'p') + ".bin";  // 252 bytes, 260 with ".partial"
    hub_->replaceListing("org/repo", "",
                         fmt::format(R"([{{"type":"file","path":"{}","size":{}}},{{"type":"file","path":"{}","size":2}},)"
                                     R"({{"type":"file","path":"{}","size":3}}])",
                                     gguf, fs::file_size(served(gguf)), too_long, partial_too_long));
    ASSERT_TRUE(pull({"org/repo", ""}).has_value());
    const auto reported = lines();
    EXPECT_THAT(reported, ::testing::Contains("warning: skipping " + std::string(80, 'w') +
                                              "\u2026 (5005 bytes): its name is too long to be stored as a file"));
    EXPECT_THAT(reported, ::testing::Contains("warning: skipping " + partial_too_long.substr(0, 80) +
                                              "\u2026 (252 bytes): its name is too long to be stored as a file"));
    // The skipped files are left out of the count, which covers what will really be pulled.
    EXPECT_THAT(reported, ::testing::Contains(::testing::StartsWith("1 files, ")));
    EXPECT_EQ(reported.back(), "success: org/repo ready");
    EXPECT_EQ(filesUnder(dest()), std::vector<std::string>{gguf});
}

}  // namespace hub_download_test
