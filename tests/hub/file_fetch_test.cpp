// The resumable transfer of one file over both transports, the curl program
// and a libcurl session, against the hub stand-in: what a partial file
// proves, when it is kept, removed or fetched again, the listed size, a
// watcher that stops the transfer, and the answers both transports read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fixtures/hub_server.h"
#include "fixtures/hub_tree.h"
#include "fixtures/temp_dir.h"
#include "hub/curl_transport.h"
#include "hub/file_fetch.h"
#include "hub/http_session.h"

namespace file_fetch_test {

namespace fs = std::filesystem;
using file_fetch::Outcome;
using file_fetch::Resume;

const std::string kRepo = "org/repo";
const std::string kFile = "weights.bin";

enum class Kind { curl, libcurl };

std::unique_ptr<hub_transport::FileTransport> transportOf(Kind kind) {
    if (kind == Kind::curl) return std::make_unique<curl_transport::CurlTransport>(false);
    return std::make_unique<http_session::HttpSession>(std::chrono::seconds(60));
}

const char* nameOf(Kind kind) { return kind == Kind::curl ? "curl" : "libcurl"; }

class FileFetch : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures::writeFile(hub_root_ / (kRepo + "/" + kFile), served_);
        hub_ = std::make_unique<fixtures::HubServer>(hub_root_.path());
    }

    std::string url(const std::string& path = kFile) const { return hub_->endpoint() + "/" + kRepo + "/resolve/main/" + path; }
    fs::path partial() const { return dest_ / (kFile + ".partial"); }
    fs::path destination() const { return dest_ / kFile; }

    file_fetch::FileFetch fetch(Kind kind, Resume resume, std::uint64_t listed_size = 0,
                                const hub_transport::TransferWatch& watch = {}, const std::string& sha256 = {}) {
        auto transport = transportOf(kind);
        return file_fetch::fetchFile(*transport,
                                     {url(), std::nullopt, partial(), destination(), listed_size, resume, watch, sha256});
    }

    // An empty destination folder (holding `partial_bytes` as the partial
    // file when there are any) and a stand-in that has seen no request.
    void startOver(const std::string& partial_bytes) {
        fs::remove_all(dest_.path());
        fs::create_directories(dest_.path());
        if (!partial_bytes.empty()) fixtures::writeFile(partial(), partial_bytes);
        hub_ = std::make_unique<fixtures::HubServer>(hub_root_.path());
    }

    // The Range headers of the requests for the file, "" where there was none.
    std::vector<std::string> ranges() const {
        std::vector<std::string> found;
        for (const auto& request : hub_->requests()) {
            const auto range = request.headers.find("range");
            found.push_back(range == request.headers.end() ? "" : range->second);
        }
        return found;
    }

    const std::string served_ = fixtures::seededBytes(1, 3000);
    fixtures::TempDir hub_root_, dest_;
    std::unique_ptr<fixtures::HubServer> hub_;
};

// What a partial file proves, under each rule, the same over both transports.
TEST_F(FileFetch, APartialIsContinuedCompletedOrRestarted) {
    struct Case {
        const char* what;
        std::string partial;
        Resume resume;
        Outcome outcome;
        std::vector<std::string> ranges;
    };
    const Case cases[] = {
        {"none yet", "", Resume::continueOnly, Outcome::fetched, {""}},
        {"a prefix is continued", served_.substr(0, 1000), Resume::continueOnly, Outcome::fetched, {"bytes=1000-"}},
        {"a whole one answered 416 is moved into place", served_, Resume::continueOnly, Outcome::fetched, {"bytes=3000-"}},
        {"a longer one fails and stays", served_ + "tail", Resume::continueOnly, Outcome::refused, {"bytes=3004-"}},
        {"a longer one is fetched again", served_ + "tail", Resume::restartOnce, Outcome::fetched, {"bytes=3004-", ""}},
    };
    for (Kind kind : {Kind::curl, Kind::libcurl}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(nameOf(kind)) + ": " + c.what);
            startOver(c.partial);
            const auto fetched = fetch(kind, c.resume);
            EXPECT_EQ(fetched.outcome, c.outcome);
            EXPECT_EQ(ranges(), c.ranges);
            if (c.outcome == Outcome::fetched) {
                EXPECT_EQ(fixtures::readFile(destination()), served_);
                EXPECT_FALSE(fs::exists(partial()));
            } else {
                EXPECT_EQ(fetched.transfer.status, 416);
                EXPECT_EQ(fetched.transfer.total, served_.size());
                EXPECT_EQ(fixtures::readFile(partial()), c.partial);
                EXPECT_TRUE(fetched.partial_kept);
                EXPECT_FALSE(fs::exists(destination()));
            }
        }
    }
}

// A whole answer short of the listed size never takes the file's name: what
// came stays as the partial, under both rules, for a later run to continue.
TEST_F(FileFetch, AnAnswerShortOfTheListedSizeStaysAPartial) {
    for (Kind kind : {Kind::curl, Kind::libcurl}) {
        for (Resume resume : {Resume::continueOnly, Resume::restartOnce}) {
            SCOPED_TRACE(nameOf(kind));
            fs::remove(partial());
            const auto fetched = fetch(kind, resume, served_.size() + 1000);
            EXPECT_EQ(fetched.outcome, Outcome::tooShort);
            EXPECT_EQ(fetched.transfer.bytes, served_.size());
            EXPECT_TRUE(fetched.partial_kept);
            EXPECT_EQ(fixtures::readFile(partial()), served_);
            EXPECT_FALSE(fs::exists(destination()));
        }
    }
}

// A refusal leaves no partial behind and carries the hub's own account.
TEST_F(FileFetch, ARefusalCarriesTheHubsErrorHeaders) {
    for (Kind kind : {Kind::curl, Kind::libcurl}) {
        SCOPED_TRACE(nameOf(kind));
        auto transport = transportOf(kind);
        const auto fetched = file_fetch::fetchFile(
            *transport, {url("gone.bin"), std::nullopt, partial(), destination(), 0, Resume::restartOnce, {}});
        EXPECT_EQ(fetched.outcome, Outcome::refused);
        EXPECT_EQ(fetched.transfer.status, 404);
        EXPECT_EQ(fetched.transfer.error_code, "EntryNotFound");
        EXPECT_EQ(fetched.transfer.hub_message, "Entry not found");
        EXPECT_FALSE(fetched.partial_kept);
        EXPECT_FALSE(fs::exists(partial()));
    }
}

// A connection closed early keeps what arrived for the next run.
TEST_F(FileFetch, ABrokenTransferKeepsItsPartial) {
    hub_->dropFileAfter(kRepo, kFile, 1000);
    for (Kind kind : {Kind::curl, Kind::libcurl}) {
        SCOPED_TRACE(nameOf(kind));
        fs::remove(partial());
        const auto fetched = fetch(kind, Resume::restartOnce);
        EXPECT_EQ(fetched.outcome, Outcome::brokeOff);
        ASSERT_TRUE(fetched.error.has_value());
        EXPECT_EQ(fetched.error->name, "transportError");
        EXPECT_TRUE(fetched.partial_kept);
        EXPECT_EQ(fixtures::readFile(partial()), served_.substr(0, 1000));
    }
}

// A server that ignores ranges: libcurl takes its whole answer in place of
// the partial; curl cannot resume and leaves the partial as it was.
TEST_F(FileFetch, AnAnswerOfTheWholeFileToARange) {
    hub_->ignoreRanges(true);
    const std::string stale(500, 'x');
    fixtures::writeFile(partial(), stale);
    const auto by_curl = fetch(Kind::curl, Resume::continueOnly);
    EXPECT_EQ(by_curl.outcome, Outcome::brokeOff);
    EXPECT_EQ(by_curl.transfer.status, 200);
    EXPECT_EQ(fixtures::readFile(partial()), stale);
    const auto by_libcurl = fetch(Kind::libcurl, Resume::restartOnce);
    EXPECT_EQ(by_libcurl.outcome, Outcome::fetched);
    EXPECT_EQ(fixtures::readFile(destination()), served_);
}

// More than the listed size stops the transfer and removes the partial,
// whether the hub announces the size or the file only grows past it.
TEST_F(FileFetch, ATransferPastTheListedSizeIsStopped) {
    for (bool lengths : {true, false}) {
        hub_->omitLengths(!lengths);
        for (Kind kind : {Kind::curl, Kind::libcurl}) {
            SCOPED_TRACE(std::string(nameOf(kind)) + (lengths ? ", announced" : ", growing"));
            const auto fetched = fetch(kind, Resume::continueOnly, 100);
            EXPECT_EQ(fetched.outcome, Outcome::tooLarge);
            EXPECT_FALSE(fetched.partial_kept);
            EXPECT_FALSE(fs::exists(partial()));
            EXPECT_FALSE(fs::exists(destination()));
        }
    }
}

// The SHA-256 of the served file as coreutils' sha256sum computes it.
std::string sha256sumOf(const fs::path& file) {
    std::string out(64, '\0');
    FILE* pipe = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r");
    if (pipe == nullptr) return {};
    const std::size_t got = std::fread(out.data(), 1, out.size(), pipe);
    ::pclose(pipe);
    out.resize(got);
    return out;
}

// A whole file whose SHA-256 is not the listed one never takes its name: it
// is removed, and under restartOnce fetched once more; the right digest
// lets it through. A stale whole partial is checked as well.
TEST_F(FileFetch, AFileOfAnotherDigestIsRemoved) {
    const std::string right = sha256sumOf(hub_root_ / (kRepo + "/" + kFile));
    ASSERT_EQ(right.size(), 64u);
    std::string wrong = right;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    struct Case {
        const char* what;
        std::string digest;
        std::string partial;
        Resume resume;
        Outcome outcome;
        std::size_t requests;
    };
    const Case cases[] = {
        {"the listed digest", right, "", Resume::continueOnly, Outcome::fetched, 1},
        {"another digest", wrong, "", Resume::continueOnly, Outcome::corrupt, 1},
        {"another digest, fetched again once", wrong, "", Resume::restartOnce, Outcome::corrupt, 2},
        {"a whole stale partial", wrong, served_, Resume::continueOnly, Outcome::corrupt, 1},
    };
    for (Kind kind : {Kind::curl, Kind::libcurl}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(nameOf(kind)) + ": " + c.what);
            startOver(c.partial);
            const auto fetched = fetch(kind, c.resume, served_.size(), {}, c.digest);
            EXPECT_EQ(fetched.outcome, c.outcome);
            EXPECT_EQ(hub_->requests().size(), c.requests);
            EXPECT_FALSE(fs::exists(partial()));
            EXPECT_FALSE(fetched.partial_kept);
            EXPECT_EQ(fs::exists(destination()), c.outcome == Outcome::fetched);
        }
    }
}

// A watcher sees the file grow and may stop the transfer; what came stays.
// (curl writes its output in blocks: the hold comes well past the first.)
TEST_F(FileFetch, AWatcherStopsTheTransfer) {
    const std::string large = fixtures::seededBytes(2, 400'000);
    fixtures::writeFile(hub_root_ / (kRepo + "/" + kFile), large);
    hub_->holdFileAfter(kRepo, kFile, 300'000);
    for (Kind kind : {Kind::curl, Kind::libcurl}) {
        SCOPED_TRACE(nameOf(kind));
        fs::remove(partial());
        std::uint64_t seen = 0;
        const auto fetched = fetch(kind, Resume::continueOnly, 0, [&](const hub_transport::FileTransfer& transfer) {
            seen = transfer.bytes;
            return transfer.bytes < 100'000;
        });
        EXPECT_GE(seen, 100'000u);
        EXPECT_LE(seen, 300'000u);
        EXPECT_EQ(fetched.outcome, Outcome::brokeOff);
        ASSERT_TRUE(fetched.error.has_value());
        EXPECT_EQ(fetched.error->name, "cancelled");
        EXPECT_TRUE(fetched.partial_kept);
        const std::string kept = fixtures::readFile(partial());
        EXPECT_GE(kept.size(), seen);
        EXPECT_EQ(kept, large.substr(0, kept.size()));
    }
    hub_->holdFileAfter(kRepo, kFile, std::nullopt);
}

// Both transports read an answer into memory alike: its body, or a refusal
// with the hub's headers; no answer at all is a transport error.
TEST_F(FileFetch, AnswersInMemory) {
    curl_transport::CurlTransport curl(false);
    http_session::HttpSession session(std::chrono::seconds(60));
    const std::string listing = hub_->endpoint() + "/api/models/" + kRepo + "/tree/main";
    const std::string missing = hub_->endpoint() + "/api/models/org/missing/tree/main";
    for (const auto& get : {std::function([&](const std::string& u) { return curl.get(u, std::nullopt); }),
                            std::function([&](const std::string& u) { return session.get(u, std::nullopt); })}) {
        const auto listed = get(listing);
        ASSERT_TRUE(listed.has_value());
        EXPECT_EQ(listed->status, 200);
        EXPECT_NE(listed->body.find("\"path\":\"" + kFile + "\""), std::string::npos) << listed->body;
        const auto refused = get(missing);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->status, 404);
        EXPECT_EQ(refused->error_code, "RepoNotFound");
        EXPECT_EQ(refused->hub_message, "Repository not found");
        const auto unreachable = get("http://127.0.0.1:9/api/models/org/repo/tree/main");
        ASSERT_FALSE(unreachable.has_value());
        EXPECT_EQ(unreachable.error().name, "transportError");
    }
}

}  // namespace file_fetch_test
