// The tensor-parallel link over a socketpair: frame layouts, the
// acknowledgement and logits-half checks, and a coordinator session's
// lifecycle mirrored to a scripted peer thread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cpu_session.h"
#include "keel/keel_session.h"
#include "keel/keel_tp.h"

namespace tp_link_test {

using keel_test::stderrOf;

// One message as the peer's end sees it. The magic and the length of the header are not kept:
// readFrame checks the first and turns the second into the payload's size, so comparing type and
// payload covers the whole frame.
struct Frame {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> payload;
};

// Shifts put the lowest byte first whatever the host's byte order, so expected payloads do not
// lean on the code under test: 0x01020304 gives 04 03 02 01.
std::vector<std::uint8_t> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

std::vector<std::uint8_t> le64(std::uint64_t v) {
    std::vector<std::uint8_t> out = le32(static_cast<std::uint32_t>(v));
    const std::vector<std::uint8_t> high = le32(static_cast<std::uint32_t>(v >> 32));
    out.insert(out.end(), high.begin(), high.end());
    return out;
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The inverse of le64: starting from byte 7, each step moves the value up by 8 bits and adds the
// next lower byte. There is no bounds check, so the payload must hold 8 bytes from the given
// offset.
std::uint64_t u64At(const std::vector<std::uint8_t>& p, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[at + i];
    return v;
}

// The length is passed apart from the payload so that a test can send a header that disagrees with
// what follows. Many tests write a reply before the link asks for it, with no second thread, so a
// frame has to fit in the socket's buffer.
void writeFrame(int fd, std::uint32_t type, const std::vector<std::uint8_t>& payload, std::uint32_t length) {
    const std::vector<std::uint8_t> bytes = cat({le32(KEEL_TP_MAGIC), le32(type), le32(length), payload});
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The payload is 16 bytes: session, status and a zero word. A length of 8 changes just the header,
// so the link sees an acknowledgement of the wrong size while all 16 bytes are still sent.
void writeAck(int fd, std::uint64_t session, std::int32_t status, std::uint32_t length = 16) {
    writeFrame(fd, KEEL_TP_ACK, cat({le64(session), le32(static_cast<std::uint32_t>(status)), le32(0)}), length);
}

// A stream socket may hand over fewer bytes than asked, hence the loop. The end of the stream or
// an error gives false even after part of the data has arrived; a size of 0 gives true without a
// read, which an empty payload needs.
bool readExact(int fd, void* data, std::size_t n) {
    auto* at = static_cast<std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t got = ::read(fd, at, n);
        if (got <= 0) return false;
        at += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// One frame from the peer's end, or none at the end of the stream.
std::optional<Frame> readFrame(int fd) {
    std::uint8_t header[12];
    if (!readExact(fd, header, sizeof header)) return std::nullopt;
    Frame f;
    std::uint32_t magic, length;
    std::memcpy(&magic, header, 4);
    std::memcpy(&f.type, header + 4, 4);
    std::memcpy(&length, header + 8, 4);
    // A non-fatal check, because the fatal gtest assertions return void and cannot stand in a
    // function that returns a value. After a wrong magic the read goes on with the length as
    // given.
    EXPECT_EQ(magic, KEEL_TP_MAGIC);
    f.payload.resize(length);
    if (!readExact(fd, f.payload.data(), length)) return std::nullopt;
    return f;
}

// True just for an open, empty stream. A closed other end makes recv return 0 and a waiting byte
// makes it return 1, and both give false; that byte is also taken from the stream, so this check
// belongs after the last read.
bool nothingWaiting(int fd) {
    std::uint8_t byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// A connected pair: the link's end and the peer's end.
class Pair {
public:
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        link.socket = fds[0];
        link.failed = 0;
        peer = fds[1];
    }
    ~Pair() {
        ::close(link.socket);
        closePeer();
    }
    // Resetting to -1 lets a test close the peer early and the destructor call this again without
    // closing a descriptor number that may since belong to another socket.
    void closePeer() {
        if (peer >= 0) ::close(peer);
        peer = -1;
    }
    keel_tp_link link{};
    int peer = -1;
};

// All five frames are sent before one is read, which works on one thread because they fit in the
// socket's buffer. Reading them back in order also shows that no send leaves extra bytes between
// frames.
TEST(KeelTpLink, FramesCarryTheirTypesAndLittleEndianPayloads) {
    Pair p;
    // The second id has four different bytes, so a swapped byte order cannot go unnoticed.
    const std::uint32_t ids[] = {7, 0x01020304};
    ASSERT_EQ(keel_tp_send_sync(&p.link, 0x1122334455667788ull, ids, 2), 1);
    ASSERT_EQ(keel_tp_send_sync(&p.link, 5, nullptr, 0), 1);
    ASSERT_EQ(keel_tp_send_eval(&p.link, 5, 9, 42), 1);
    ASSERT_EQ(keel_tp_send_session_create(&p.link, 3, 4096), 1);
    ASSERT_EQ(keel_tp_send_verify_commit(&p.link, 1, 2), 1);
    struct Want {
        std::uint32_t type;
        std::vector<std::uint8_t> payload;
    };
    // Zero words bring the fixed fields to a multiple of 8 bytes: 16 for a sync before its tokens,
    // 24 for an eval, 16 for a create. An empty sync is the 16 fixed bytes alone, and its token
    // pointer may be null.
    const Want wants[] = {
        {KEEL_TP_SYNC, cat({le64(0x1122334455667788ull), le32(2), le32(0), le32(7), le32(0x01020304)})},
        {KEEL_TP_SYNC, cat({le64(5), le32(0), le32(0)})},
        {KEEL_TP_EVAL, cat({le64(5), le64(9), le32(42), le32(0)})},
        {KEEL_TP_SESSION_CREATE, cat({le64(3), le32(4096), le32(0)})},
        {KEEL_TP_VERIFY_COMMIT, cat({le32(1), le32(2)})},
    };
    for (const Want& w : wants) {
        const auto f = readFrame(p.peer);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->type, w.type);
        EXPECT_EQ(f->payload, w.payload);
    }
}

TEST(KeelTpLink, OverLongOrInconsistentTokenListsAreRefusedBeforeAnyByte) {
    Pair p;
    const std::uint32_t one = 1;
    // The smallest count whose payload no longer fits the 32-bit length: 0x3FFFFFFC tokens of 4
    // bytes are 0xFFFFFFF0, and the 16 fixed bytes make it 0x100000000. The refusal must come
    // before the ids are read, since just one exists.
    EXPECT_EQ(keel_tp_send_sync(&p.link, 1, &one, 0x3FFFFFFC), 0);
    EXPECT_EQ(keel_tp_send_verify(&p.link, 1, nullptr, 3), 0);
    EXPECT_EQ(keel_tp_send_sync(nullptr, 1, &one, 1), 0);
    EXPECT_TRUE(nothingWaiting(p.peer));
}

// A well-formed acknowledgement that names another session or carries a nonzero status is a
// refusal, and the stream is still in step, so the link stays usable. A wrong length, a wrong
// frame type or a closed stream marks the link failed.
TEST(KeelTpLink, AcknowledgementRefusalsKeepTheLinkAndBrokenFramesFailIt) {
    struct Case {
        std::function<void(Pair&)> peer;
        const char* label;
        const char* message;
        bool failed;
    };
    // The wait is for session 7, and the refusal message shows the session and status that
    // arrived: an acknowledgement for 8 with status 0 is reported as session 8. A null label is
    // printed as "command".
    const Case cases[] = {
        {[](Pair& p) { writeAck(p.peer, 8, 0); }, "session create",
         "tp: worker session create failed (session 8, status 0)", false},
        {[](Pair& p) { writeAck(p.peer, 7, -1); }, "prefill sync", "tp: worker prefill sync failed (session 7, status -1)",
         false},
        {[](Pair& p) { writeAck(p.peer, 7, 0, 8); }, "session create", "tp: worker failed during session create", true},
        {[](Pair& p) { writeFrame(p.peer, KEEL_TP_EVAL, cat({le64(7), le64(0)}), 16); }, "prefill sync",
         "tp: worker failed during prefill sync", true},
        {[](Pair& p) { p.closePeer(); }, nullptr, "tp: worker failed during command", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Pair p;
        // The reply is put in place before the wait begins, so the blocking read finds it, or the
        // end of the stream, at once.
        c.peer(p);
        char error[128] = {};
        EXPECT_EQ(keel_tp_wait_command_ack(&p.link, 7, c.label, error, sizeof error), 0);
        EXPECT_STREQ(error, c.message);
        EXPECT_EQ(keel_tp_failed(&p.link), c.failed ? 1 : 0);
    }
    Pair p;
    writeAck(p.peer, 7, 0);
    EXPECT_EQ(keel_tp_wait_command_ack(&p.link, 7, "x", nullptr, 0), 1);
    EXPECT_EQ(keel_tp_failed(nullptr), 0);
}

TEST(KeelTpLink, LogitsHalvesMustMatchTheirLengthExactly) {
    {
        Pair p;
        // 999 floats of 4 bytes where 1000 are asked for, one short of the 4000 bytes expected.
        writeFrame(p.peer, KEEL_TP_LOGITS_HALF, std::vector<std::uint8_t>(3996), 3996);
        std::vector<float> into(1000);
        int rc = 1;
        EXPECT_EQ(stderrOf([&] { rc = keel_tp_recv_logits_half(&p.link, into.data(), 1000); }),
                  "keel-tp: bad logits frame (type 10 bytes 3996)\n");
        EXPECT_EQ(rc, 0);
        // Unlike a malformed acknowledgement, a bad logits frame does not set the link's failed
        // flag; the caller learns of it from the return value alone.
        EXPECT_EQ(keel_tp_failed(&p.link), 0);
    }
    {
        Pair p;
        // Zero floats expected and zero bytes sent is a match, so a null destination is accepted
        // and nothing is printed.
        writeFrame(p.peer, KEEL_TP_LOGITS_HALF, {}, 0);
        int rc = 0;
        EXPECT_EQ(stderrOf([&] { rc = keel_tp_recv_logits_half(&p.link, nullptr, 0); }), "");
        EXPECT_EQ(rc, 1);
    }
    {
        Pair p;
        // With no header to read, the message reports type 0 and 0 bytes.
        p.closePeer();
        float into = 0;
        EXPECT_EQ(stderrOf([&] { EXPECT_EQ(keel_tp_recv_logits_half(&p.link, &into, 1), 0); }),
                  "keel-tp: bad logits frame (type 0 bytes 0)\n");
    }
    Pair p;
    const float half[3] = {1.5f, -2.0f, 0.25f};
    ASSERT_EQ(keel_tp_send_logits_half(&p.link, half, 3), 1);
    const auto f = readFrame(p.peer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, KEEL_TP_LOGITS_HALF);
    // The payload is the floats alone, 3 of 4 bytes, with no count or session in front.
    ASSERT_EQ(f->payload.size(), 12u);
    EXPECT_EQ(std::memcmp(f->payload.data(), half, 12), 0);
}

// The peer side: acknowledges session create, sync and destroy (with the
// status the script gives a frame type, 0 otherwise) and records every frame.
class ScriptedTpPeer {
public:
    // With halfFloats, the upper logits half (that many floats of 7.0) follows
    // every sync acknowledgement and every eval.
    ScriptedTpPeer(int fd, std::map<std::uint32_t, std::int32_t> statuses, std::uint32_t halfFloats = 0)
        : fd_(fd), statuses_(std::move(statuses)), half_(halfFloats, 7.0f), thread_([this] { serve(); }) {}
    // A thread that is still joinable would end the process when destroyed. The join blocks until
    // the stream ends, so the coordinator's end must be closed before this object goes out of
    // scope.
    ~ScriptedTpPeer() { join(); }
    // Waits for the coordinator's end to close, then gives the frames.
    const std::vector<Frame>& frames() {
        join();
        return frames_;
    }

private:
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Runs on the peer's thread until the coordinator hangs up. The acknowledgement echoes the
    // session from the first 8 bytes of the payload, and evals and invalidates get none.
    void serve() {
        while (auto f = readFrame(fd_)) {
            frames_.push_back(*f);
            if (f->type == KEEL_TP_SESSION_CREATE || f->type == KEEL_TP_SYNC || f->type == KEEL_TP_SESSION_DESTROY) {
                const auto status = statuses_.count(f->type) ? statuses_[f->type] : 0;
                writeAck(fd_, u64At(f->payload, 0), status);
            }
            // Sent after the acknowledgement, because the coordinator reads a sync's
            // acknowledgement first and would take a logits frame there for a broken one.
            if (!half_.empty() && (f->type == KEEL_TP_SYNC || f->type == KEEL_TP_EVAL))
                ASSERT_EQ(keel_tp_send_logits_half(&peerLink_, half_.data(), static_cast<std::int32_t>(half_.size())), 1);
        }
    }
    int fd_;
    std::map<std::uint32_t, std::int32_t> statuses_;
    std::vector<float> half_;
    keel_tp_link peerLink_{fd_, {}};
    // Filled by the peer's thread without a lock; frames() joins that thread before handing the
    // list out.
    std::vector<Frame> frames_;
    // Declared last, as members are built in declaration order: serve() starts at once and uses
    // the members above.
    std::thread thread_;
};

// A tiny engine on the CPU with a link attached as the coordinator.
class Coordinator {
public:
    Coordinator() : keel_(fixtures::keelTinyDsv4Geometry()) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        link_.socket = fds[0];
        link_.failed = 0;
        peer_ = fds[1];
        keel_.engine()->tp_link = &link_;
    }
    // The engine holds a pointer to link_, and link_ is destroyed before keel_. Clearing the
    // pointer first keeps the engine's own teardown away from a closed socket and a dead object.
    ~Coordinator() {
        keel_.engine()->tp_link = nullptr;
        hangUp();
        ::close(peer_);
    }
    bool open() const { return keel_.open(); }
    keel_engine* engine() const { return keel_.engine(); }
    keel_tp_link* link() { return &link_; }
    int peer() const { return peer_; }
    // Closes the coordinator's end, which ends the peer's loop.
    void hangUp() {
        if (link_.socket >= 0) ::close(link_.socket);
        link_.socket = -1;
    }

private:
    keel_test::CpuSession keel_;
    keel_tp_link link_{};
    int peer_ = -1;
};

TEST(KeelTpMirroring, ASessionsLifeReachesThePeerInOrder) {
    Coordinator c;
    ASSERT_TRUE(c.open());
    // Create, sync and destroy block until they are acknowledged, so the peer has to answer from
    // its own thread.
    ScriptedTpPeer peer(c.peer(), {});
    keel_session* s = nullptr;
    ASSERT_EQ(keel_session_create(&s, c.engine(), 64), 0);
    EXPECT_EQ(s->tp_session_id, 1u);
    keel_tokens prompt{};
    for (std::int32_t t : {40, 41, 42}) keel_tokens_push(&prompt, t);
    char error[256] = {};
    std::string ignored = stderrOf([&] { EXPECT_EQ(keel_session_sync(s, &prompt, error, sizeof error), 0) << error; });
    EXPECT_EQ(keel_session_eval(s, 43, error, sizeof error), 0) << error;
    EXPECT_EQ(keel_session_eval(s, 44, error, sizeof error), 0) << error;
    keel_session_invalidate(s);
    keel_session_free(s);
    keel_tokens_free(&prompt);
    c.hangUp();
    const std::vector<Frame>& frames = peer.frames();
    // The second field of an eval counts steps from 1 and is not the token's position: after a
    // prompt of 3 tokens, 43 goes out as step 1 and 44 as step 2.
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> want = {
        {KEEL_TP_SESSION_CREATE, cat({le64(1), le32(64), le32(0)})},
        {KEEL_TP_SYNC, cat({le64(1), le32(3), le32(0), le32(40), le32(41), le32(42)})},
        {KEEL_TP_EVAL, cat({le64(1), le64(1), le32(43), le32(0)})},
        {KEEL_TP_EVAL, cat({le64(1), le64(2), le32(44), le32(0)})},
        {KEEL_TP_INVALIDATE, le64(1)},
        {KEEL_TP_SESSION_DESTROY, le64(1)},
    };
    ASSERT_EQ(frames.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(frames[i].type, want[i].first) << i;
        EXPECT_EQ(frames[i].payload, want[i].second) << i;
    }
}

TEST(KeelTpMirroring, ARefusedCreateLeavesTheLinkWorkingForTheNextSession) {
    Coordinator c;
    ASSERT_TRUE(c.open());
    keel_session* s = nullptr;
    // Queued before the create is sent. It must already name session 1, the first id the engine
    // hands out.
    writeAck(c.peer(), 1, -1);
    int rc = 0;
    EXPECT_EQ(stderrOf([&] { rc = keel_session_create(&s, c.engine(), 64); }),
              "keel: tp: worker session create failed (session 1, status -1)\n");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(keel_tp_failed(c.link()), 0);
    writeAck(c.peer(), 2, 0);
    ASSERT_EQ(keel_session_create(&s, c.engine(), 64), 0);
    // The refused create used up id 1, so the acknowledgement queued for this one names 2.
    EXPECT_EQ(s->tp_session_id, 2u);
    writeAck(c.peer(), 2, 0);  // the destroy's acknowledgement
    keel_session_free(s);
    // Two creates and one destroy: the refused session sends no destroy.
    for (std::uint32_t type : {KEEL_TP_SESSION_CREATE, KEEL_TP_SESSION_CREATE, KEEL_TP_SESSION_DESTROY}) {
        const auto f = readFrame(c.peer());
        ASSERT_TRUE(f);
        EXPECT_EQ(f->type, type);
    }
    EXPECT_TRUE(nothingWaiting(c.peer()));
}

TEST(KeelTpMirroring, ABrokenPeerFailsTheLinkAndLaterInvalidatesAndDestroysAreNotSent) {
    Coordinator c;
    ASSERT_TRUE(c.open());
    keel_session* s = nullptr;
    writeAck(c.peer(), 1, 0);
    ASSERT_EQ(keel_session_create(&s, c.engine(), 64), 0);
    ASSERT_TRUE(readFrame(c.peer()));  // the create
    writeAck(c.peer(), 1, 0, 8);       // a sync acknowledgement of the wrong length
    keel_tokens prompt{};
    keel_tokens_push(&prompt, 40);
    char error[256] = {};
    std::string ignored = stderrOf([&] { EXPECT_EQ(keel_session_sync(s, &prompt, error, sizeof error), 1); });
    EXPECT_STREQ(error, "tp: worker failed during prefill sync");
    EXPECT_EQ(keel_tp_failed(c.link()), 1);
    EXPECT_EQ(s->valid, 0);
    // The sync had gone out before its acknowledgement was read. Taking it off the stream here
    // leaves the last check to see just what invalidate and free might send.
    const auto sync = readFrame(c.peer());
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->type, KEEL_TP_SYNC);
    keel_session_invalidate(s);
    keel_session_free(s);
    keel_tokens_free(&prompt);
    EXPECT_TRUE(nothingWaiting(c.peer()));
}

TEST(KeelTpMirroring, AnEmptyPromptIsRefusedWithoutPeerTraffic) {
    Coordinator c;
    ASSERT_TRUE(c.open());
    keel_session* s = nullptr;
    writeAck(c.peer(), 1, 0);
    ASSERT_EQ(keel_session_create(&s, c.engine(), 64), 0);
    ASSERT_TRUE(readFrame(c.peer()));
    keel_tokens empty{};
    char error[64] = {};
    EXPECT_EQ(keel_session_sync(s, &empty, error, sizeof error), 1);
    EXPECT_STREQ(error, "empty prompt");
    EXPECT_TRUE(nothingWaiting(c.peer()));
    // No acknowledgement is queued for a destroy, so freeing through the link would wait for one
    // that does not come.
    c.engine()->tp_link = nullptr;  // free without a destroy
    keel_session_free(s);
}

TEST(KeelTpMirroring, SplitLogitsTakeThePeersUpperHalfAfterSyncAndEachStep) {
    Coordinator c;
    ASSERT_TRUE(c.open());
    c.engine()->tp_split_logits = true;
    const std::uint32_t V = keel_active_variant.n_vocab, half = V / 2;
    ScriptedTpPeer peer(c.peer(), {}, half);
    keel_session* s = nullptr;
    ASSERT_EQ(keel_session_create(&s, c.engine(), 64), 0);
    keel_tokens prompt{};
    for (std::int32_t t : {40, 41}) keel_tokens_push(&prompt, t);
    char error[256] = {};
    std::string ignored = stderrOf([&] { EXPECT_EQ(keel_session_sync(s, &prompt, error, sizeof error), 0) << error; });
    // The peer's half is 7.0 throughout, and the first logit must differ from 7.0 to show that the
    // lower half is still the engine's own.
    const auto upperIsThePeers = [&] {
        for (std::uint32_t i = half; i < half * 2; ++i)
            if (s->logits[i] != 7.0f) return false;
        return s->logits[0] != 7.0f;
    };
    EXPECT_TRUE(upperIsThePeers());
    ASSERT_EQ(keel_session_eval(s, 42, error, sizeof error), 0) << error;
    EXPECT_TRUE(upperIsThePeers());
    keel_session_free(s);
    keel_tokens_free(&prompt);
    c.engine()->tp_split_logits = false;
    // Ends the peer's loop, which the peer's destructor waits for before the coordinator is
    // destroyed.
    c.hangUp();
}

TEST(KeelTpMirroring, AMissingLogitsHalfAfterAStepInvalidatesTheSession) {
    Coordinator c;
    ASSERT_TRUE(c.open());
    keel_session* s = nullptr;
    writeAck(c.peer(), 1, 0);
    ASSERT_EQ(keel_session_create(&s, c.engine(), 64), 0);
    c.engine()->tp_split_logits = true;
    writeFrame(c.peer(), KEEL_TP_LOGITS_HALF, {}, 0);  // a half of the wrong length
    char error[256] = {};
    int rc = 0;
    const std::string err = stderrOf([&] { rc = keel_session_eval(s, 40, error, sizeof error); });
    EXPECT_EQ(rc, 1);
    EXPECT_STREQ(error, "tp: worker logits half missing");
    EXPECT_EQ(err, "keel-tp: bad logits frame (type 10 bytes 0)\n");
    EXPECT_EQ(s->valid, 0);
    EXPECT_EQ(s->tokens.length, 0);
    // The invalidate still goes out, because a bad logits frame leaves the link usable; it tells
    // the peer to drop the session that was cleared here.
    for (std::uint32_t type : {KEEL_TP_SESSION_CREATE, KEEL_TP_EVAL, KEEL_TP_INVALIDATE}) {
        const auto f = readFrame(c.peer());
        ASSERT_TRUE(f);
        EXPECT_EQ(f->type, type);
    }
    c.engine()->tp_split_logits = false;
    c.engine()->tp_link = nullptr;
    keel_session_free(s);
}

}  // namespace tp_link_test
