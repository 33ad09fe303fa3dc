// The keel distributed coordinator with keel-dist-worker processes on
// loopback: the option checks in their order, HELLO frames it closes
// silently or refuses with an error frame, a worker replacing its stale
// twin, route planning over the registered slices, free refusing late
// registrations, and threads and descriptors back to their counts after free.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "dist_support.h"
#include "keel/keel_dist_run.h"

namespace dist_coordinator_test {

using namespace keel_dist_test;

// Gives "ok" when dist_validate_options returns 0, otherwise the message it wrote. The buffer
// starts zeroed, so a refusal that wrote nothing would come back as an empty string and fail the
// comparison.
std::string validated(const keel_dist_options& o) {
    char error[128] = {};
    return dist_validate_options(&o, error, sizeof error) == 0 ? "ok" : error;
}

// The coordinator and worker structs are changed step by step and keep their earlier values, so
// one struct can break several rules at once. The message then shows which rule is tested first,
// which is why the statements can't be reordered freely.
TEST(KeelDistCoordinator, OptionsAreCheckedInTheirOrder) {
    keel_dist_options none{};
    EXPECT_EQ(validated(none), "ok");
    keel_dist_options window_only{};
    window_only.prefill_window = 4;
    EXPECT_EQ(validated(window_only), "distributed options require --role coordinator or --role worker");
    keel_dist_options coordinator{};
    coordinator.role = 1;
    EXPECT_EQ(validated(coordinator), "--role coordinator requires --layers");
    keel_dist_options worker{};
    worker.role = 2;
    worker.layers_given = 1;
    // One past the limit of 64. No coordinator host is set yet either, so this message also shows
    // that the window limit is tested before the worker's own needs.
    worker.prefill_window = 65;
    EXPECT_EQ(validated(worker), "--dist-prefill-window must be <= 64");
    worker.prefill_window = 0;
    worker.activation_bits = 12;  // before the worker's own checks (no coordinator given)
    EXPECT_EQ(validated(worker), "--dist-activation-bits must be 32, 16, or 8");
    worker.activation_bits = 0;
    EXPECT_EQ(validated(worker), "--role worker requires --coordinator HOST PORT");
    worker.coordinator_host = "h";
    worker.coordinator_port = 1;
    worker.prefill_chunk = 8;
    EXPECT_EQ(validated(worker), "--dist-prefill-chunk requires --role coordinator");
    keel_dist_options seven{};
    seven.role = 7;
    seven.layers_given = 1;
    EXPECT_EQ(validated(seven), "invalid distributed role");
    coordinator.layers_given = 1;
    EXPECT_EQ(validated(coordinator), "--role coordinator requires --listen HOST PORT");
    coordinator.listen_host = "127.0.0.1";
    coordinator.listen_port = 9;
    // A port without a host is enough for the refusal. The listen address is complete by now, so
    // the earlier message no longer hides this one.
    coordinator.coordinator_port = 3;
    EXPECT_EQ(validated(coordinator), "--role coordinator must not use --coordinator");

    ToyEngine engine;
    keel_dist_session* out = nullptr;
    char error[128] = {};
    // The worker still carries the prefill chunk refused above, yet the message is about the role,
    // so session creation reports the wrong role ahead of that option. On failure it returns 1 and
    // the out pointer stays null.
    EXPECT_EQ(keel_dist_session_create(&out, engine.get(), &worker, 0, error, sizeof error), 1);
    EXPECT_STREQ(error, "distributed session requires coordinator role");
    EXPECT_EQ(out, nullptr);
}

TEST(KeelDistCoordinator, BadHellosAreClosedSilentlyAndRefusedOnesHearWhy) {
    ToyEngine engine(43);
    Coordinator c(engine.get(), coordinatorOptions(0, 9));
    ASSERT_EQ(c.status(), 0) << c.error();
    Workers workers;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // The worker's exit tells the two outcomes apart: status 0 with no output when the connection
    // was just closed, status 3 with the text when an error frame came. A HELLO begins with ten
    // 32-bit words, 40 bytes, so 39 is one byte short of them.
    const Case cases[] = {
        {{"--hello-length", "39"}, 0, ""},
        {{"--hello-length", "168"}, 0, ""},
        {{"--hello-nul"}, 0, ""},
        {{"--work-first"}, 0, ""},
        {{"--quant", "3"}, 3, "error: unsupported worker quant profile Q3\n"},
        {{"--name", "other"}, 3, "error: model family mismatch: worker=other coordinator=toy\n"},
    };
    // Each worker is waited for before the next one starts, so all cases go through the same
    // coordinator in turn and a bad HELLO must not stop it from answering the following one.
    for (const Case& k : cases) {
        const std::size_t i = workers.start(c.port(), "10:42", k.args);
        EXPECT_EQ(workers.wait(i), k.status) << k.args[0];
        EXPECT_EQ(workers.out(i), k.out);
    }
    const std::size_t backwards = workers.start(c.port(), "10:5");
    EXPECT_EQ(workers.wait(backwards), 3);
    EXPECT_EQ(workers.out(backwards), "error: invalid worker layer range 10:5 for 43 layers\n");
    // Neither a closed nor a refused HELLO may add a worker record or move the generation.
    EXPECT_EQ(c.workers(), 0u);
    EXPECT_EQ(c.generation(), 0u);
}

TEST(KeelDistCoordinator, TheSameHostAndSliceTwiceReplacesTheFirst) {
    ToyEngine engine(43);
    Coordinator c(engine.get(), coordinatorOptions(0, 9));
    ASSERT_EQ(c.status(), 0) << c.error();
    Workers workers;
    workers.start(c.port(), "10:42", {"--output"});
    ASSERT_TRUE(c.waitWorkers(1));
    const std::uint64_t before = c.generation();
    const int first_control = c->workers->control;
    workers.start(c.port(), "10:42", {"--output"});
    // Waits on the generation because the worker count is 1 both before and after the replacement.
    // The replacement must count as one change, not as a removal plus an addition.
    ASSERT_TRUE(fixtures::waitFor([&] { return c.generation() == before + 1; }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(c.workers(), 1u);
    // A count of 1 would also hold if the second worker had been turned away; a different control
    // descriptor shows that the newer connection is the one kept.
    EXPECT_NE(c->workers->control, first_control);
}

TEST(KeelDistCoordinator, RoutesCoverEveryLayerAfterTheLocalSliceOrNameTheMissingOne) {
    struct Case {
        const char* what;
        std::uint32_t local_last;
        bool local_output;
        std::vector<std::vector<std::string>> workers;  // layers then flags
        std::string error;
        std::vector<std::string> route;  // first:last of each entry
    };
    // A hop must start exactly at the next needed layer. After a local 0:9 that is layer 10, so
    // 0:19 doesn't serve although it contains layer 10. When 10:29 and 10:42 both start there, the
    // one reaching the output head wins and makes a single hop. A 10:42 without the head covers
    // every layer but can't end a route, and the error names layer 10, where that hop would have
    // begun.
    const Case cases[] = {
        {"a gap at 10", 9, false, {{"0:19"}, {"20:42", "--output"}}, "distributed route incomplete: missing layer 10", {}},
        {"the output head first", 9, false, {{"10:29", "--hidden"}, {"10:42", "--output"}}, "", {"10:42"}},
        {"two hops", 9, false, {{"10:29", "--hidden"}, {"30:42", "--output"}}, "", {"10:29", "30:42"}},
        {"a hidden hop ending without a head", 9, false, {{"10:42", "--hidden"}}, "distributed route incomplete: missing layer 10", {}},
        {"the local slice is the model", 42, true, {}, "", {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ToyEngine engine(43);
        keel_dist_options o = coordinatorOptions(0, k.local_last);
        o.layer_end_is_output = k.local_output;
        Coordinator c(engine.get(), o);
        ASSERT_EQ(c.status(), 0) << c.error();
        Workers workers;
        // The workers are started without waiting in between, so they may register in any order
        // and the expected route must not depend on it.
        for (const auto& w : k.workers) workers.start(c.port(), w[0], {w.begin() + 1, w.end()});
        ASSERT_TRUE(c.waitWorkers(k.workers.size()));
        char error[128] = {};
        const int rc = dist_session_ensure_route(c.get(), error, sizeof error);
        EXPECT_EQ(rc, k.error.empty() ? 0 : 1);
        EXPECT_EQ(error, k.error);
        std::vector<std::string> route;
        for (std::uint32_t i = 0; i < c->route.entry_count; ++i)
            route.push_back(std::to_string(c->route.entries[i].layer_first) + ":" +
                            std::to_string(c->route.entries[i].layer_last));
        // Also compared for the failing cases, where a refused plan must leave no entries behind.
        EXPECT_EQ(route, k.route);
        if (!route.empty()) {
            EXPECT_GE(c->route.entries[0].connection, 0);
        }
        EXPECT_EQ(c->route.payload_length == 0, route.empty());
    }
}

TEST(KeelDistCoordinator, ALocalSliceEndingInTheOutputSendsNoWork) {
    ToyEngine engine(6);
    // The local slice is layer 0 alone in a six-layer model, but it is marked as ending in the
    // output. That mark ends the route, so layers 1 to 5 are not asked of any worker.
    keel_dist_options o = coordinatorOptions(0, 0);
    o.layer_end_is_output = 1;
    Coordinator c(engine.get(), o);
    ASSERT_EQ(c.status(), 0) << c.error();
    ToySession session(engine.get());
    const std::vector<std::uint32_t> ids = promptOf(20, 3);
    keel_tokens prompt = tokensOf(ids);
    std::vector<float> logits(geometry().vocab);
    char error[128] = {};
    ASSERT_EQ(keel_dist_session_sync(c.get(), session.get(), nullptr, &prompt, logits.data(), error, sizeof error), 0)
        << error;
    keel_tokens_free(&prompt);
    EXPECT_EQ(c->route.entry_count, 0u);
    EXPECT_EQ(c->next_request_id, 2u);  // one local span, nothing on the wire
    EXPECT_EQ(logits, expectedLogits(ids, {}, 32));
}

TEST(KeelDistCoordinator, AfterFreeAWorkerFinishingItsHelloIsNotRegistered) {
    ToyEngine engine(43);
    keel_dist_session* c = nullptr;
    keel_dist_options o = coordinatorOptions(freePort(), 9);
    char error[128] = {};
    ASSERT_EQ(keel_dist_session_create(&c, engine.get(), &o, 0, error, sizeof error), 0) << error;
    // Without this extra hold the record could be gone once free and the connection's thread let
    // go of it, and the checks at the end would read freed memory.
    c->holders.fetch_add(1);  // the test's own hold, to look at the record after free
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(o.listen_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The count includes the test's own hold. Reaching 4 shows that the coordinator has taken up
    // this connection, so free runs while its HELLO is still outstanding.
    ASSERT_TRUE(fixtures::waitFor([&] { return c->holders.load() == 4; }, std::chrono::milliseconds(5000)));
    keel_dist_session_free(c);
    // Ten words followed by the name: the last word, 3, is the length of "toy", and the frame
    // header announces 40 + 3 = 43 bytes.
    std::vector<std::uint8_t> hello(40 + 3);
    const std::uint32_t words[10] = {7, 2, 10, 42, 1, 0, 4096, 43, 5000, 3};
    for (int i = 0; i < 10; ++i) dist_put_u32(hello.data() + 4 * i, words[i]);
    std::memcpy(hello.data() + 40, "toy", 3);
    ASSERT_EQ(dist_write_frame_header(fd, DIST_MSG_HELLO, 43), 0);
    ASSERT_EQ(dist_write_full(fd, hello.data(), hello.size()), 0);
    char byte = 0;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // closed without an error frame
    close(fd);
    // Down to the test's own hold, so no other holder is left to change the record while its
    // fields are read.
    ASSERT_TRUE(fixtures::waitFor([&] { return c->holders.load() == 1; }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(c->workers, nullptr);
    EXPECT_EQ(c->generation, 0u);
    // The test never gave its hold back, so the record outlived free and has to be deleted here.
    delete c;
}

// Skips names starting with a dot, which covers "." and "..". For /proc/self/fd the descriptor
// opened for the listing is counted too, but equally in each call, so comparisons still hold.
std::size_t entriesOf(const char* folder) {
    std::size_t n = 0;
    DIR* dir = opendir(folder);
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

TEST(KeelDistCoordinator, AfterFreeAndTheWorkersExitThreadsAndDescriptorsAreBackToTheirCount) {
    // Created before the counts are taken, so whatever the engine itself holds belongs to the
    // baseline.
    ToyEngine engine(6);
    const std::size_t threads = entriesOf("/proc/self/task");
    const std::size_t fds = entriesOf("/proc/self/fd");
    {
        Workers workers;
        std::size_t first = 0;
        {
            // The coordinator lives in the inner scope and the workers in the outer one: it is
            // torn down first, and the workers must then exit by themselves with status 0.
            Coordinator c(engine.get(), coordinatorOptions(0, 1));
            ASSERT_EQ(c.status(), 0) << c.error();
            first = workers.start(c.port(), "2:3", {"--hidden"});
            workers.start(c.port(), "4:5", {"--output"});
            ASSERT_TRUE(c.waitWorkers(2));
            ToySession session(engine.get());
            // A real prompt goes through the local 0:1 and both workers, so threads and
            // descriptors opened for the work are part of what must disappear.
            keel_tokens prompt = tokensOf(promptOf(150, 5));
            std::vector<float> logits(geometry().vocab);
            char error[128] = {};
            EXPECT_EQ(keel_dist_session_sync(c.get(), session.get(), nullptr, &prompt, logits.data(), error,
                                             sizeof error),
                      0)
                << error;
            keel_tokens_free(&prompt);
            EXPECT_GT(entriesOf("/proc/self/task"), threads);
        }
        EXPECT_EQ(workers.wait(first), 0);
        EXPECT_EQ(workers.wait(first + 1), 0);
    }
    // At most the counts before: threads an earlier test left may end meanwhile.
    EXPECT_TRUE(fixtures::waitFor([&] { return entriesOf("/proc/self/task") <= threads; },
                                  std::chrono::milliseconds(5000)));
    // Read once without waiting, so it has to follow the wait for the threads, which could still
    // hold descriptors while they end.
    EXPECT_LE(entriesOf("/proc/self/fd"), fds);
}

}  // namespace dist_coordinator_test
