// The keel distributed frame protocol: result frames judged over a socket
// pair (bad magic, sizes, telemetry, errors, frames beyond what the request
// can return), the 8-bit and 16-bit activation codecs (16 bits against
// numpy), activation payload sizes, bytes sent by reference (through a pipe
// or plainly where splicing is refused), the token-prefix hash, and the
// socket options read back from the kernel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/switches.h"
#include "cpu_test_support.h"
#include "fixtures/child_process.h"
#include "fixtures/temp_dir.h"
#include "keel/keel_dist_protocol.h"

namespace dist_protocol_test {

// Owns both ends of a connected stream pair and closes them in the destructor. Copying is deleted
// because two owners would close the same descriptors twice, and the second close could hit a
// descriptor reused elsewhere.
class SocketPair {
public:
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fds_); }
    ~SocketPair() {
        close(fds_[0]);
        close(fds_[1]);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    int writer() const { return fds_[0]; }
    int reader() const { return fds_[1]; }
    // The assertion sits in a void member, so a failed write marks the test failed but returns
    // only from send(); the calling test goes on.
    void send(const std::vector<std::uint8_t>& bytes) const { ASSERT_EQ(dist_write_full(writer(), bytes.data(), bytes.size()), 0); }

private:
    int fds_[2] = {-1, -1};
};

// Puts the 12-byte header (magic, type, payload size, each through dist_put_u32) in front of the
// payload. The size is taken from the payload itself, so frames built here have an honest length;
// a test that needs a lying one writes the header by hand.
std::vector<std::uint8_t> frame(std::uint32_t type, const std::vector<std::uint8_t>& payload,
                                std::uint32_t magic = DIST_MAGIC) {
    std::vector<std::uint8_t> out(12);
    dist_put_u32(out.data(), magic);
    dist_put_u32(out.data() + 4, type);
    dist_put_u32(out.data() + 8, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Packs the record and leaves `extra` filler bytes after it for telemetry or payload. The record's
// own counts are not derived from `extra`, so the caller must make the two agree: a record that
// announces 6 payload bytes goes with extra = 6.
std::vector<std::uint8_t> result(const dist_result& r, std::size_t extra) {
    std::vector<std::uint8_t> out(DIST_RESULT_RECORD_BYTES + extra, 'e');
    dist_result_pack(r, out.data());
    return out;
}

struct Received {
    // 0 means the result was taken, 1 that the frame was refused, and 2 that the worker itself
    // reported an error, whose text is then in `error`.
    int rc;
    std::string error;
    std::uint32_t kind;
    std::uint32_t bytes;
    bool payload;
};

// Reads one result for request 5. The default limits allow 160 payload bytes and 80 telemetry
// bytes; telemetry takes 40 bytes a hop, so that is a route of two hops.
Received receive(int fd, dist_result_limits limits = {160, 80}) {
    std::uint32_t kind = 9;
    std::uint64_t hash = 0;
    // The outputs start at values no case expects (9, 9 and a bogus pointer), so a path that
    // forgets to set them shows up. The pointer matters most: it is freed below whatever the
    // return code, so a refusal has to set it to null.
    void* payload = reinterpret_cast<void*>(1);
    std::uint32_t bytes = 9;
    char error[128] = {};
    const int rc = dist_recv_result_alloc(fd, nullptr, 5, limits, &kind, &hash, &payload, &bytes, error, sizeof error);
    Received r{rc, error, kind, bytes, payload != nullptr};
    // Only whether a payload came back is kept, so the buffer can be released here; free() accepts
    // the null of an ack or a refusal.
    std::free(payload);
    return r;
}

TEST(KeelDistProtocol, ResultFramesAreJudgedAndSkippedWholeSoTheNextFrameStillReads) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        int rc;
        std::string error;
        std::uint32_t kind, payload_bytes;
    };
    const std::vector<float> logits = {1.0f, 2.0f};
    std::vector<std::uint8_t> logit_bytes(8);
    std::memcpy(logit_bytes.data(), logits.data(), 8);
    // The record announces 8 payload bytes but reserves none (extra = 0), because the real logits
    // are appended on the next line. Record and payload together make 40 + 8 = 48 bytes.
    std::vector<std::uint8_t> with_logits = result({5, 1, 0, 2, 0, 0, 8, 0}, 0);
    with_logits.insert(with_logits.end(), logit_bytes.begin(), logit_bytes.end());
    // The third field set to 1 marks an error result, and its payload is then the message. With
    // 200 characters against the 128-byte buffer in receive(), 127 are kept and the last byte
    // holds the terminator.
    std::vector<std::uint8_t> error_text = result({5, 1, 1, 0, 0, 0, 200, 0}, 0);
    const std::string long_text(200, 'w');
    error_text.insert(error_text.end(), long_text.begin(), long_text.end());
    // Activations come back widened to floats: 6 bytes at 16 bits are three values, so 12 bytes
    // are reported. Five bytes cannot be split into 16-bit values and are refused. The telemetry
    // row has 2 hops but 40 bytes, where two hops need 80.
    const Case cases[] = {
        {"magic", frame(4, result({5, 1, 0, 0, 0, 0, 0, 0}, 0), 0x58454C44), 1, "bad frame magic 0x58454c44", 0, 0},
        {"39 bytes", frame(4, std::vector<std::uint8_t>(39, 0)), 1, "distributed worker returned invalid frame", 0, 0},
        {"ack", frame(4, result({5, 1, 0, 0, 0, 0, 0, 0}, 0)), 0, "", 0, 0},
        {"2 hops in 40 bytes", frame(4, result({5, 1, 0, 0, 2, 40, 0, 0}, 40)), 1,
         "distributed result telemetry metadata mismatch", 0, 0},
        {"another request", frame(4, result({6, 1, 0, 0, 0, 0, 0, 0}, 0)), 1, "distributed result metadata mismatch", 0, 0},
        {"logits", frame(4, with_logits), 0, "", 2, 8},
        {"error text cut to the buffer", frame(4, error_text), 2, std::string(127, 'w'), 0, 0},
        {"empty error", frame(4, result({5, 1, 1, 0, 0, 0, 0, 0}, 0)), 2, "distributed worker returned an error", 0, 0},
        {"6 bytes at 16 bits", frame(4, result({5, 1, 0, 1, 0, 0, 6, 16}, 6)), 0, "", 1, 12},
        {"5 bytes at 16 bits", frame(4, result({5, 1, 0, 1, 0, 0, 5, 16}, 5)), 1, "invalid distributed activation payload size", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own pair, because after a bad magic the stream position is no longer
        // known and later reads on it would mean nothing.
        SocketPair pair;
        pair.send(c.bytes);
        // A second, valid ack follows the judged frame. Both are written before anything reads, on
        // this one thread, which works because the few hundred bytes fit in the socket's buffer.
        pair.send(frame(4, result({5, 2, 0, 0, 0, 0, 0, 0}, 0)));
        const Received got = receive(pair.reader());
        EXPECT_EQ(got.rc, c.rc);
        EXPECT_EQ(got.error, c.error);
        if (c.rc == 0) {
            EXPECT_EQ(got.kind, c.kind);
            EXPECT_EQ(got.bytes, c.payload_bytes);
            // An ack has to yield a null pointer, not an allocation of zero bytes.
            EXPECT_EQ(got.payload, c.payload_bytes != 0);
        }
        // Past a good header the frame is consumed whole, so the next one reads.
        if (c.error.rfind("bad frame", 0) != 0) {
            EXPECT_EQ(receive(pair.reader()).rc, 0);
        }
    }
}

TEST(KeelDistProtocol, AResultBeyondWhatTheRequestCanReturnIsRefusedBeforeAllocating) {
    struct Case {
        dist_result record;
        std::uint32_t frame_length;
    };
    // Each frame length is the 40-byte record plus what the record announces, such as 40 + 164 =
    // 204, so the lengths agree with each other and only the limits can cause the refusal. The
    // first row is the largest payload whose sum still fits in 32 bits.
    const Case cases[] = {
        {{5, 1, 0, 2, 0, 0, 0xFFFFFFFFu - 40, 0}, 0xFFFFFFFFu},  // 4 GiB of logits
        {{5, 1, 0, 2, 0, 0, 164, 0}, 204},                       // 4 bytes past the limit
        {{5, 1, 0, 0, 3, 120, 0, 0}, 160},                       // one hop more than the route
        {{5, 1, 1, 0, 0, 0, 65537, 0}, 65577},                   // an error text past 64 KiB
    };
    for (const Case& c : cases) {
        SocketPair pair;
        // Only the header and the record are sent, never the announced bytes. A receiver that
        // tried to read the body before judging it would wait on this socket, since the sender is
        // this same thread.
        std::vector<std::uint8_t> head(12 + DIST_RESULT_RECORD_BYTES);
        dist_put_u32(head.data(), DIST_MAGIC);
        dist_put_u32(head.data() + 4, DIST_MSG_RESULT);
        dist_put_u32(head.data() + 8, c.frame_length);
        dist_result_pack(c.record, head.data() + 12);
        pair.send(head);
        const Received got = receive(pair.reader());
        EXPECT_EQ(got.rc, 1);
        EXPECT_EQ(got.error, "distributed result is too large");
        EXPECT_FALSE(got.payload);
        // The connection is shut down: nothing more reads from it.
        char byte = 0;
        // The writing end is still open here, so a return of 0 can only come from the receiver
        // having shut the socket down. That is needed because the refused body was not skipped and
        // the stream cannot be read in step any more.
        EXPECT_EQ(recv(pair.reader(), &byte, 1, 0), 0);
    }
    // At the limits the frame is taken.
    SocketPair pair;
    // Two hops with 80 telemetry bytes plus a 160-byte payload sit exactly on both limits, hence
    // extra = 240. This pins the comparison as "greater than", not "at least".
    pair.send(frame(4, result({5, 1, 0, 2, 2, 80, 160, 0}, 240)));
    EXPECT_EQ(receive(pair.reader()).rc, 0);
}

TEST(KeelDistProtocol, EightBitActivationsFollowTheirTable) {
    struct Case {
        float value;
        std::uint8_t bits;
    };
    // The codes have one sign bit, four exponent bits biased by 7 and three mantissa bits, so 1.0
    // is 0x38. Values too large, infinities included, saturate at 240 (0x77). Between 128 and 240
    // the step is 16, so 239 rounds up to 240. The smallest step is 2^-9: half of it rounds up to
    // 0x01 and a quarter of it goes to zero. 1.9999 shows rounding that carries into the exponent
    // and gives 2.0, 0x40.
    const Case encode[] = {{240.0f, 0x77},         {1000.0f, 0x77},        {INFINITY, 0x77},     {-INFINITY, 0xF7},
                           {-0.0f, 0x80},          {0.0f, 0x00},           {1.0f, 0x38},         {0x1p-9f, 0x01},
                           {0x1p-10f, 0x01},       {0x1p-11f, 0x00},       {0x1p-6f, 0x08},      {-1.5f, 0xBC},
                           {1.9999f, 0x40},        {239.0f, 0x77},         {0.75f * 0x1p-6f, 0x06}};
    for (const Case& c : encode) EXPECT_EQ(dist_f32_to_f8(c.value), c.bits) << c.value;
    // Codes whose exponent field is 15 have no infinity or NaN meaning on the way back: 0x78 and
    // 0x7F both decode to 240.
    const Case decode[] = {{240.0f, 0x78}, {240.0f, 0x7F}, {1.0f, 0x38}, {-0x1p-9f, 0x81}, {1.125f, 0x39}};
    // The cast to int makes a failure print the code as a number; a uint8_t would print as a
    // character.
    for (const Case& c : decode) EXPECT_EQ(dist_f8_to_f32(c.bits), c.value) << int(c.bits);
    // Every byte below the saturated exponent survives a round trip.
    for (int b = 0; b < 256; ++b) {
        // Exponent 15 cannot round trip because several codes share one value: 0x7F decodes to
        // 240, which encodes as 0x77.
        if (((b >> 3) & 0xF) == 15 || b == 0x80) continue;
        EXPECT_EQ(dist_f32_to_f8(dist_f8_to_f32(static_cast<std::uint8_t>(b))), b);
    }
}

TEST(KeelDistProtocol, SixteenBitActivationsMatchNumpyOnAMillionValues) {
    fixtures::TempDir dir;
    // The constant seed gives the same million values on each run, so a mismatch can be
    // reproduced.
    std::mt19937 rng(11);
    std::vector<float> values(1000000);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t x = rng();
        // Keeps the random sign and mantissa and forces the exponent field to 102 through 115,
        // which is 2^-25 up to just under 2^-11. That covers half the smallest binary16 subnormal
        // up to the first normals, which start at 2^-14.
        if (i % 4 == 0) x = (x & 0x807FFFFFu) | ((102u + rng() % 14) << 23);  // binary16 subnormals and their edges
        // Bit 23 stays random, so the exponent field is 142 or 143 and the magnitudes run from
        // 32768 to just under 131072, on both sides of the overflow edge.
        if (i % 4 == 1) x = (x & 0x80FFFFFFu) | 0x47000000u;                  // around 65504
        std::memcpy(&values[i], &x, 4);
        // NaNs are kept out of the values compared with numpy, since equality there is by bits.
        // The NaN results are pinned separately through slots 2 and 3.
        if (std::isnan(values[i])) values[i] = 1.0f;
    }
    // Slots 0 to 3 hold hand-picked values and are left out of the numpy comparison, which starts
    // at index 4. 65520 is halfway between 65504 and 65536, and the tie goes to infinity, 0x7C00.
    values[0] = 65520.0f;
    values[1] = 65519.996f;
    const std::uint32_t payload_nan = 0x7FA12345u;  // a NaN with a payload F16C would keep
    // The pattern is copied as bytes, so no float operation gets a chance to change the NaN's bits
    // before the codec sees them.
    std::memcpy(&values[2], &payload_nan, 4);
    values[3] = -std::numeric_limits<float>::quiet_NaN();
    fixtures::writeFile(dir / "in.f32", std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4));
    // The '<f4' and '<f2' types fix little-endian files whatever numpy's default is. If the
    // interpreter or numpy is absent the run has a nonzero status, and the test fails rather than
    // passing without a comparison.
    const auto outcome = fixtures::runProcess(
        "/usr/bin/python3",
        {"-c", "import numpy as n,sys; n.fromfile(sys.argv[1],'<f4').astype('<f2').tofile(sys.argv[2])",
         (dir / "in.f32").string(), (dir / "out.f16").string()},
        {});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string expected = fixtures::readFile(dir / "out.f16");
    // Checked with ASSERT because the loop below reads `expected` at raw offsets and would run
    // past the end of a short file.
    ASSERT_EQ(expected.size(), values.size() * 2);
    std::size_t wrong = 0;
    for (std::size_t i = 4; i < values.size(); ++i) {
        std::uint16_t want = 0;
        std::memcpy(&want, expected.data() + 2 * i, 2);
        const std::uint16_t got = dist_f32_to_f16(values[i]);
        // The counter goes up on each mismatch, since it is evaluated whenever the bits differ,
        // but only the first five are printed. The total is checked after the loop.
        if (got != want && wrong++ < 5) ADD_FAILURE() << values[i] << " gives " << got << " want " << want;
    }
    EXPECT_EQ(wrong, 0u);
    // The array form (F16C where present) gives the same bits, NaNs included.
    std::vector<std::uint16_t> encoded(values.size());
    dist_encode_f16(values.data(), encoded.data(), values.size());
    // The first four values are skipped on both sides: four 16-bit elements in `encoded` are eight
    // bytes in `expected`.
    EXPECT_EQ(std::memcmp(encoded.data() + 4, expected.data() + 8, (values.size() - 4) * 2), 0);
    EXPECT_EQ(encoded[0], 0x7C00);
    // NaNs come out in one canonical form that keeps only the sign: 0x7E00 when positive, 0xFE00
    // when negative, whatever the payload was.
    EXPECT_EQ(encoded[2], 0x7E00);
    EXPECT_EQ(encoded[3], 0xFE00);
    // Widening is exact: every finite half comes back from its float.
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        // Exponent field 31 holds the infinities and NaNs. NaNs collapse to the canonical pattern,
        // so they could not come back as they were.
        if (((h >> 10) & 0x1F) == 0x1F) continue;
        EXPECT_EQ(dist_f32_to_f16(dist_f16_to_f32(static_cast<std::uint16_t>(h))), h);
    }
    // The two ends of the finite range: the smallest subnormal, 2^-24, and the largest value,
    // 65504.
    EXPECT_EQ(dist_f16_to_f32(0x0001), 0x1p-24f);
    EXPECT_EQ(dist_f16_to_f32(0x7BFF), 65504.0f);
    EXPECT_EQ(dist_f32_to_f16(65520.0f), 0x7C00);
    EXPECT_EQ(dist_f32_to_f16(1.0f), 0x3C00);
    EXPECT_EQ(dist_f32_to_f16(values[2]), 0x7E00);
    EXPECT_EQ(dist_f32_to_f16(values[3]), 0xFE00);
}

TEST(KeelDistProtocol, TheSixteenBitArrayFormGivesTheScalarBitsAtEveryLengthUnderEachForm) {
    // Lengths around the 8-wide blocks, NaNs of both signs and with
    // payloads in the blocks and in the tail, overflow and subnormals.
    std::vector<float> values(67);
    // The scale sweeps 2^-26 to 2^13 while the factor grows with the index, so the array runs from
    // values below the binary16 subnormals to overflow: index 39 gives about 15.43 * 8192, or
    // 126,000.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::ldexp(1.0f + 0.37f * i, static_cast<int>(i % 40) - 26);
    const std::uint32_t nans[] = {0x7FA12345u, 0xFFC00001u, 0x7F800001u};
    // These indexes fall in different lanes of the 8-wide blocks (1, 5, 6 and 0). Index 64 is in
    // the tail at the full length of 67, because eight blocks cover only 0 to 63.
    const std::size_t nan_at[] = {1, 13, 22, 40, 64};
    for (std::size_t k = 0; k < 5; ++k) std::memcpy(&values[nan_at[k]], &nans[k % 3], 4);
    values[5] = -65520.0f;
    // 2^-25 is exactly halfway between zero and the smallest binary16 subnormal, so a form that
    // rounds ties differently from the scalar shows here.
    values[30] = 0x1p-25f;
    keel_test::forEachForm([&](keel_cpu_isa) {
        for (std::size_t n = 0; n <= values.size(); ++n) {
            // One extra element holds a sentinel. A form that stores a whole block of 8 where
            // fewer remain, for example at n = 9, overwrites it and fails the check after the
            // loop.
            std::vector<std::uint16_t> got(n + 1, 0xABCD);
            dist_encode_f16(values.data(), got.data(), n);
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], dist_f32_to_f16(values[i])) << n << " at " << i;
            EXPECT_EQ(got[n], 0xABCD) << n;
        }
    });
}

TEST(KeelDistProtocol, ActivationPayloadsDecodeByWidthAndRefuseBrokenSizes) {
    // Read as little-endian 16-bit values these are 0x3C00, 0xC000 and 0x0000, that is 1.0, -2.0
    // and 0.0.
    const std::uint8_t bytes[6] = {0x00, 0x3C, 0x00, 0xC0, 0x00, 0x00};
    struct Case {
        std::uint32_t bits;
        std::uint64_t size;
        int rc;
        std::string error;
        std::uint64_t out_bytes;
        bool aliases;
    };
    // Width 0 means the bytes are floats already, so the decoder hands back a pointer into its
    // input and reports it as an alias. Other widths expand to 4 bytes a value: 6 bytes at 8 bits
    // become 24. An empty payload is accepted and gives 0 bytes.
    const Case cases[] = {
        {16, 6, 0, "", 12, false},
        {16, 5, 1, "invalid distributed activation payload size", 0, false},
        {0, 4, 0, "", 4, true},
        {8, 6, 0, "", 24, false},
        {12, 6, 1, "invalid distributed activation width: 12 bits", 0, false},
        {16, 0, 0, "", 0, false},
    };
    for (const Case& c : cases) {
        float* out = nullptr;
        std::uint64_t out_bytes = 0;
        std::uint8_t aliases = 0;
        char error[64] = {};
        EXPECT_EQ(dist_decode_activation_payload(bytes, c.bits, c.size, &out, &out_bytes, &aliases, error, sizeof error),
                  c.rc);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(out_bytes, c.out_bytes);
        EXPECT_EQ(aliases != 0, c.aliases);
        // The null check covers the empty 16-bit payload, which succeeds but has no values to look
        // at.
        if (c.bits == 16 && c.rc == 0 && out != nullptr) {
            EXPECT_EQ(out[0], 1.0f);
            EXPECT_EQ(out[1], -2.0f);
            EXPECT_EQ(out[2], 0.0f);
        }
        // An aliased result points into the array on the stack, which must not be freed. In the
        // other cases the caller owns the buffer, and null is fine to free.
        if (!aliases) std::free(out);
    }
}

// A work frame as its peer reads it: header, the record's words big-endian,
// token ids big-endian, activations little-endian at the frame's width, then
// the route payload. Written out here word by word, not through the packer.
std::vector<std::uint8_t> expectedWorkFrame(const dist_work& w, const std::vector<std::uint32_t>& tokens,
                                            const std::vector<std::uint8_t>& activations,
                                            const std::vector<std::uint8_t>& route) {
    std::vector<std::uint8_t> out;
    auto word = [&](std::uint32_t v) {
        // The most significant byte goes first: 0x01020304 is pushed as 01 02 03 04.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
    };
    // The high half goes first, so a 64-bit field is big-endian as a whole and not only within
    // each half.
    auto wide = [&](std::uint64_t v) {
        word(static_cast<std::uint32_t>(v >> 32));
        word(static_cast<std::uint32_t>(v));
    };
    word(DIST_MAGIC);
    word(DIST_MSG_WORK);
    // The length counts what follows the 12-byte header. The record is 80 bytes: one word, four
    // 64-bit fields and eleven words, 4 + 32 + 44.
    word(static_cast<std::uint32_t>(80 + 4 * tokens.size() + activations.size() + route.size()));
    word(w.model_id);
    wide(w.nonce);
    wide(w.request_id);
    wide(w.hash_before);
    wide(w.hash_after);
    // The order here is the wire order. The zero between route_entries and route_bytes is a word
    // of the record too; dropping it would shift route_bytes and leave the record at 76 bytes.
    for (std::uint32_t v : {w.pos, w.n_tokens, w.layer_first, w.layer_last, w.flags, w.token_bytes, w.activation_bytes,
                            w.activation_bits, w.route_entries, 0u, w.route_bytes})
        word(v);
    for (std::uint32_t t : tokens) word(t);
    out.insert(out.end(), activations.begin(), activations.end());
    out.insert(out.end(), route.begin(), route.end());
    return out;
}

// Sends the work over a socket pair whose buffers are far smaller than the
// frame, read as it goes, and returns the bytes.
std::vector<std::uint8_t> sentWorkFrame(const dist_work& w, const std::vector<std::uint32_t>& tokens,
                                        const std::vector<float>& hidden, const std::vector<std::uint8_t>& route) {
    SocketPair pair;
    const int small = 4096;
    // A small send buffer forces the kernel to accept the frame in pieces, so the sender has to
    // resume after partial writes.
    setsockopt(pair.writer(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<std::uint8_t> got;
    // Reading must go on while the frame is sent: at 32 bits it is over 400,000 bytes, and the
    // sender would block for good once the buffers filled. Only this thread touches `got` until
    // the join, so it needs no lock.
    std::thread reader([&] {
        std::uint8_t buffer[1000];
        for (;;) {
            const ssize_t n = recv(pair.reader(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
    });
    // A failed send is only recorded, so the shutdown and join below still run; destroying a
    // joinable std::thread would end the process.
    EXPECT_EQ(dist_send_work_frame(pair.writer(), w, tokens.data(), hidden.data(), route.data()), 0);
    // Closing the writing side makes recv return 0 once the bytes are drained. Without it the
    // reader loop would not end and the join would hang.
    shutdown(pair.writer(), SHUT_WR);
    reader.join();
    return got;
}

TEST(KeelDistProtocol, WorkFramesCarryEveryPartInWireOrderAtEachWidth) {
    const std::vector<std::uint32_t> tokens = {0x01020304u, 7, 0xFFFFFFFFu};
    const std::vector<std::uint8_t> route = {0, 0, 0, 9, 'r', 'o', 'u', 't', 'e'};
    // The count is not a multiple of 8 (100003 leaves 3 over), so block-wise encoders have a tail
    // to handle as well.
    std::vector<float> hidden(100003);
    // Steps of 0.25 from -60 to 184, which stay inside the 8-bit codec's range of 240, so that
    // width is not reduced to saturated codes.
    for (std::size_t i = 0; i < hidden.size(); ++i) hidden[i] = static_cast<float>(i % 977) * 0.25f - 60.0f;
    hidden[5] = std::numeric_limits<float>::quiet_NaN();
    for (std::uint32_t bits : {32u, 16u, 8u}) {
        SCOPED_TRACE(bits);
        std::vector<std::uint8_t> activations(hidden.size() * (bits / 8));
        for (std::size_t i = 0; i < hidden.size(); ++i) {
            // At 32 bits the floats travel as their own bytes, so even the NaN must arrive bit for
            // bit.
            if (bits == 32) std::memcpy(&activations[4 * i], &hidden[i], 4);
            if (bits == 8) activations[i] = dist_f32_to_f8(hidden[i]);
            if (bits == 16) {
                const std::uint16_t h = dist_f32_to_f16(hidden[i]);
                activations[2 * i] = static_cast<std::uint8_t>(h);
                activations[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
            }
        }
        dist_work w{};
        // The fields get distinct values, and the 64-bit ones distinct bytes, so swapped fields or
        // reversed halves change the frame.
        w.model_id = 0x11223344u;
        w.nonce = 0x0102030405060708ull;
        w.request_id = 42;
        w.hash_before = 0xA1A2A3A4A5A6A7A8ull;
        w.hash_after = 0xB1B2B3B4B5B6B7B8ull;
        w.pos = 17;
        w.n_tokens = 3;
        w.layer_first = 2;
        w.layer_last = 5;
        w.flags = DIST_WORK_VALID | DIST_WORK_ACK_ONLY;
        w.token_bytes = 12;
        w.activation_bytes = static_cast<std::uint32_t>(activations.size());
        w.activation_bits = bits;
        w.route_entries = 1;
        w.route_bytes = static_cast<std::uint32_t>(route.size());
        const std::vector<std::uint8_t> got = sentWorkFrame(w, tokens, hidden, route);
        const std::vector<std::uint8_t> want = expectedWorkFrame(w, tokens, activations, route);
        // The sizes are asserted first, so a truncated frame is reported as such. The contents are
        // compared as one boolean, which keeps a mismatch from printing whole vectors.
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

// A record whose counts lie about the frame is refused by its decoder, from
// the bytes given alone, before a reader allocates for what it announces.
TEST(KeelDistProtocol, WorkRecordsAreCheckedAgainstTheirFrame) {
    dist_work w{};
    w.model_id = 3;
    w.pos = 9;
    w.n_tokens = 2;
    w.token_bytes = 8;
    w.activation_bytes = 64;
    w.activation_bits = 16;
    w.route_entries = 1;
    w.route_bytes = 41;
    // 193 bytes: the record, two 4-byte tokens, 32 values at 16 bits, and the route. The last
    // refusal message below quotes this sum.
    const std::uint32_t length = 80 + 8 + 64 + 41;
    // Packs, converts to wire order in place and copies out the 80 bytes the decoder reads.
    auto wire = [](const dist_work& work) {
        dist_work_record record = dist_work_pack(work);
        dist_work_to_wire(&record);
        std::vector<std::uint8_t> bytes(DIST_WORK_RECORD_BYTES);
        std::memcpy(bytes.data(), record.words, bytes.size());
        return bytes;
    };
    char error[160];
    dist_work got{};
    ASSERT_EQ(dist_work_decode(wire(w).data(), 80, length, &got, error, sizeof error), 0) << error;
    EXPECT_EQ(got.pos, 9u);
    EXPECT_EQ(got.route_bytes, 41u);
    // Encoding the decoded record again has to give the same bytes, which covers the fields not
    // compared by name above.
    EXPECT_EQ(std::memcmp(wire(got).data(), wire(w).data(), 80), 0);

    struct Case {
        const char* what;
        void (*change)(dist_work&);
        std::size_t available;
        std::uint32_t length;
        const char* message;
    };
    // Where a row changes a byte count, the frame length moves with it (12 token bytes go with
    // length + 4), so the sum still holds and the intended check must be the one that answers.
    // 1073741824 tokens are 2^30; at 4 bytes each that is 2^32, which wraps to 0 in 32 bits, so
    // the product cannot be judged in that width.
    const Case cases[] = {
        {"short", [](dist_work&) {}, 79, length, "distributed work frame is shorter than its record"},
        {"frame shorter than a record", [](dist_work&) {}, 80, 79, "distributed work frame is shorter than its record"},
        {"no tokens", [](dist_work& x) { x.n_tokens = 0; x.token_bytes = 0; }, 80, length - 8,
         "distributed work has 0 tokens in 0 bytes"},
        {"too many tokens", [](dist_work& x) { x.n_tokens = DIST_MAX_TOKENS + 1; }, 80, length,
         "distributed work has 1073741824 tokens in 8 bytes"},
        {"token bytes", [](dist_work& x) { x.token_bytes = 12; }, 80, length + 4, "distributed work has 2 tokens in 12 bytes"},
        {"width", [](dist_work& x) { x.activation_bits = 12; }, 80, length,
         "distributed work has 64 activation bytes of 12 bits"},
        {"half a value", [](dist_work& x) { x.activation_bytes = 63; }, 80, length - 1,
         "distributed work has 63 activation bytes of 16 bits"},
        {"announces 4 GiB", [](dist_work&) {}, 80, 0xFFFFFFFFu,
         "distributed work lengths add up to 193 bytes, not the frame's 4294967295"},
    };
    for (const Case& c : cases) {
        // Each row changes a fresh copy, so one row's change does not leak into the next.
        dist_work changed = w;
        c.change(changed);
        EXPECT_EQ(dist_work_decode(wire(changed).data(), c.available, c.length, &got, error, sizeof error), 1) << c.what;
        EXPECT_STREQ(error, c.message) << c.what;
    }
}

// A route payload: entries of a host length, four words and the host, then
// the return-upstream record; every entry is checked against the bytes.
TEST(KeelDistProtocol, RoutePayloadsDecodeEntryByEntryOrAreRefused) {
    // The announced host length is separate from the host itself, so a row can make them disagree.
    // The fixed part is 20 bytes: that length and four words, with the port first among them.
    auto entry = [](std::uint32_t host_length, const std::string& host, std::uint32_t port) {
        std::vector<std::uint8_t> out(20);
        dist_put_u32(out.data(), host_length);
        dist_put_u32(out.data() + 4, port);
        dist_put_u32(out.data() + 8, 2);
        dist_put_u32(out.data() + 12, 5);
        dist_put_u32(out.data() + 16, 1);
        out.insert(out.end(), host.begin(), host.end());
        return out;
    };
    // The return-upstream record is appended as zero bytes. Decoding wants exactly 12 of them
    // after the last entry.
    auto route = [](std::vector<std::vector<std::uint8_t>> entries, std::size_t upstream) {
        std::vector<std::uint8_t> out;
        for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
        out.resize(out.size() + upstream);
        return out;
    };
    char error[160];
    std::vector<dist_route_hop> hops;
    // The first entry takes 20 + 9 = 29 bytes, which is the offset expected for the second. With
    // 24 bytes for that one and 12 for the upstream record, the payload is 65 bytes.
    const std::vector<std::uint8_t> good = route({entry(9, "127.0.0.1", 7000), entry(4, "next", 7001)}, 12);
    ASSERT_EQ(dist_route_decode(good.data(), good.size(), 2, &hops, error, sizeof error), 0) << error;
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_EQ(hops[1].host, "next");
    EXPECT_EQ(hops[1].data_port, 7001u);
    EXPECT_EQ(hops[1].offset, 29u);
    EXPECT_EQ(hops[0].layer_last, 5u);
    // With no entries the payload is empty too: a null pointer and size 0 are accepted, and no
    // upstream record is asked for.
    EXPECT_EQ(dist_route_decode(nullptr, 0, 0, &hops, error, sizeof error), 0);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> payload;
        std::uint32_t entries;
        const char* message;
    };
    const std::string long_host(1025, 'h');
    // In the first row the two real entries use 53 bytes and leave 12, fewer than the 20 a third
    // entry needs. The NUL row gives std::string an explicit length, since the literal would
    // otherwise be cut at the NUL.
    const Case cases[] = {
        {"one entry more than the bytes", good, 3, "distributed route entry 2 runs past the payload's 65 bytes"},
        {"host past the end", route({entry(200, "short", 1)}, 12), 1, "distributed route entry 0 has a host name of 200 bytes"},
        {"empty host", route({entry(0, "", 1)}, 12), 1, "distributed route entry 0 has a host name of 0 bytes"},
        {"host too long", route({entry(1025, long_host, 1)}, 12), 1,
         "distributed route entry 0 has a host name of 1025 bytes"},
        {"NUL in the host", route({entry(3, std::string("a\0b", 3), 1)}, 12), 1,
         "distributed route entry 0 has a NUL in its host name"},
        {"no upstream record", route({entry(1, "a", 1)}, 0), 1,
         "distributed route payload has 0 bytes after its 1 entries, not 12"},
        {"bytes left over", route({entry(1, "a", 1)}, 13), 1,
         "distributed route payload has 13 bytes after its 1 entries, not 12"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dist_route_decode(c.payload.data(), c.payload.size(), c.entries, &hops, error, sizeof error), 1)
            << c.what;
        EXPECT_STREQ(error, c.message) << c.what;
        // A refusal leaves no hops behind, even when earlier entries decoded well, as in the first
        // row where two of the three are sound.
        EXPECT_TRUE(hops.empty()) << c.what;
    }
}

TEST(KeelDistProtocol, APartialWriteResumesAtTheFirstByteNotSent) {
    char bytes[10] = {};
    struct Case {
        std::size_t sent;
        int count;      // parts left
        int first;      // index of the first part left
        long offset;    // its first byte's offset in `bytes`
        std::size_t length;
    };
    // Parts of 3, 0, 4 and 3 bytes at offsets 0, 3, 3 and 7.
    const Case cases[] = {{0, 4, 0, 0, 3}, {2, 4, 0, 2, 1}, {3, 2, 2, 3, 4}, {5, 2, 2, 5, 2},
                          {7, 1, 3, 7, 3}, {9, 1, 3, 9, 1}, {10, 0, 4, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        // The parts are rebuilt for each case because advancing edits the first remaining one in
        // place.
        iovec parts[4] = {{bytes, 3}, {bytes + 3, 0}, {bytes + 3, 4}, {bytes + 7, 3}};
        iovec* at = parts;
        int count = 4;
        dist_parts_advance(&at, &count, c.sent);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(at - parts, c.first);
        // With nothing left, `at` points one past the array and must not be read.
        if (count == 0) continue;
        EXPECT_EQ(static_cast<char*>(at->iov_base) - bytes, c.offset);
        EXPECT_EQ(at->iov_len, c.length);
    }
}

TEST(KeelDistProtocol, BytesSentByReferenceArriveInOrderThroughThePipeOrPlainlyWhereItIsRefused) {
    // A range past the pipe's capacity that starts and ends inside pages, then a few bytes.
    std::vector<std::uint8_t> source((3u << 20) + 4101);
    std::mt19937 random(7);
    for (std::uint8_t& b : source) b = static_cast<std::uint8_t>(random());
    // The big range begins one byte into the buffer and stops one byte short of the tail. The tail
    // is the last 7 bytes, so the two ranges do not touch.
    const std::uint8_t* big = source.data() + 1;
    const std::size_t big_bytes = source.size() - 9;
    const std::uint8_t* tail = source.data() + source.size() - 7;
    std::vector<std::uint8_t> want(big, big + big_bytes);
    want.insert(want.end(), {1, 2, 3});
    want.insert(want.end(), tail, tail + 7);

    enum Pipe { kOpen, kRefused, kClosed };
    // kOpen goes through a working pipe, kRefused through one whose write end will not take the
    // pages, and kClosed through a default pipe that was never opened. The receiver must see the
    // same bytes in all three.
    for (const Pipe kind : {kOpen, kRefused, kClosed}) {
        SCOPED_TRACE(kind);
        dist_splice_pipe pipe;
        if (kind == kOpen) ASSERT_TRUE(dist_splice_open(&pipe));
        const int null_device = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (kind == kRefused) {  // vmsplice takes only a pipe
            ASSERT_TRUE(dist_splice_open(&pipe));
            close(pipe.write);
            // From here the pipe owns null_device, and the refused send closes it.
            pipe.write = null_device;
        }
        SocketPair link;
        std::vector<std::uint8_t> got(want.size());
        // The reader runs alongside because more than 3 MiB will not fit in the socket's buffers.
        // `source` must stay alive and unchanged until the join, since spliced pages are
        // referenced rather than copied.
        std::thread reader([&] { EXPECT_EQ(dist_read_full(link.reader(), got.data(), got.size()), 1); });
        EXPECT_EQ(dist_send_by_reference(link.writer(), &pipe, big, big_bytes), 0);
        const std::uint8_t plain[3] = {1, 2, 3};
        // An ordinary write between two sends by reference checks that bytes still in the pipe are
        // not overtaken: the first send has to have emptied it before returning.
        EXPECT_EQ(dist_write_full(link.writer(), plain, sizeof plain), 0);
        EXPECT_EQ(dist_send_by_reference(link.writer(), &pipe, tail, 7), 0);
        reader.join();
        EXPECT_TRUE(got == want);
        EXPECT_EQ(pipe.write >= 0, kind == kOpen);  // a refused pipe is closed and not tried again
        dist_splice_close(&pipe);
        // In the refused case the descriptor was closed along with the pipe, and closing its
        // number again could close something else.
        if (kind != kRefused) close(null_device);
    }
}

TEST(KeelDistProtocol, TheTokenPrefixHashIsFnvFromItsOwnStart) {
    EXPECT_EQ(dist_token_hash_prefix(nullptr, 0), 0x14650FB0739D0383ull);
    const std::uint32_t ids[2] = {0x01020304u, 7};
    std::uint64_t h = 0x14650FB0739D0383ull;
    // Each id is hashed as four bytes, lowest first, so 0x01020304 goes in as 04 03 02 01. Xor
    // comes before the multiply, as in FNV-1a.
    for (std::uint8_t b : {0x04, 0x03, 0x02, 0x01, 0x07, 0x00, 0x00, 0x00}) h = (h ^ b) * 0x100000001B3ull;
    EXPECT_EQ(dist_token_hash_prefix(ids, 2), h);
    // Extending the hash of a prefix equals hashing the whole, so a caller can add tokens without
    // going back over the earlier ones.
    EXPECT_EQ(dist_token_hash_extend(dist_token_hash_prefix(ids, 1), ids + 1, 1), h);
}

struct Options {
    int nodelay, keepalive;
    long send_timeout, recv_timeout;
    int sndbuf;
};

// Installs the switches for the length of the call, applies the options to a fresh, unconnected
// TCP socket and reads them back from the kernel. A new socket each time keeps one setting from
// showing through in the next.
Options optionsOf(const base::Switches& s) {
    base::ScopedSwitches scoped(s);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    dist_set_socket_low_latency(fd);
    Options o{};
    socklen_t size = sizeof(int);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &o.nodelay, &size);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &o.keepalive, &size);
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &o.sndbuf, &size);
    timeval tv{};
    socklen_t tv_size = sizeof tv;
    getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &tv_size);
    o.send_timeout = tv.tv_sec;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &tv_size);
    o.recv_timeout = tv.tv_sec;
    close(fd);
    return o;
}

TEST(KeelDistProtocol, SocketOptionsReadBackAsTheSwitchesSay) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int untouched = 0;
    socklen_t size = sizeof untouched;
    // The system's own send buffer size is measured at run time, since it differs between
    // machines. It is what "0" has to leave in place.
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &untouched, &size);
    close(fd);
    base::Switches s = base::switches();
    s.keel_dist_socket_buffer_mb = "1";
    const Options one = optionsOf(s);
    EXPECT_EQ(one.nodelay, 1);
    EXPECT_EQ(one.keepalive, 1);
    EXPECT_EQ(one.send_timeout, 60);
    EXPECT_EQ(one.recv_timeout, 0);
    // Compared only as different from the default, because the kernel may adjust or cap the size
    // asked for.
    EXPECT_NE(one.sndbuf, untouched);
    s.keel_dist_socket_buffer_mb = "0";
    EXPECT_EQ(optionsOf(s).sndbuf, untouched);
    // "513" falls back to the 128 MiB default, which the kernel caps at its own limit.
    s.keel_dist_socket_buffer_mb = "513";
    const int fallback = optionsOf(s).sndbuf;
    // Asking for 128 outright gives the capped size on this machine, so the fallback can be
    // compared without knowing the cap.
    s.keel_dist_socket_buffer_mb = "128";
    EXPECT_EQ(fallback, optionsOf(s).sndbuf);
    EXPECT_NE(fallback, one.sndbuf);
    // Zero, a value above the range and trailing text are refused, and the 60-second default is
    // used instead of a clamped or partly parsed number.
    for (const char* text : {"0", "3601", "5x"}) {
        s.keel_dist_socket_timeout_sec = text;
        EXPECT_EQ(optionsOf(s).send_timeout, 60) << text;
    }
    s.keel_dist_socket_timeout_sec = "7";
    const Options set = optionsOf(s);
    EXPECT_EQ(set.send_timeout, 7);
    // The timeout switch governs sending only. A receive timeout of 0 means reads wait without
    // limit.
    EXPECT_EQ(set.recv_timeout, 0);
}

// The receive deadline of a connection that carries results, in milliseconds.
long resultDeadlineOf(const base::Switches& s) {
    base::ScopedSwitches scoped(s);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    dist_set_result_deadline(fd);
    timeval tv{};
    socklen_t size = sizeof tv;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &size);
    close(fd);
    // The kernel returns seconds and microseconds: 200 ms reads back as 0 s and 200,000 us.
    return tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

TEST(KeelDistProtocol, ResultConnectionsWaitTheHopDeadline) {
    base::Switches s = base::switches();
    // Clears a value the surrounding process may have set, so the first check sees the built-in
    // default.
    s.keel_dist_hop_deadline_ms.reset();
    EXPECT_EQ(resultDeadlineOf(s), 60000);
    for (const char* text : {"0", "3600001", "5x", ""}) {
        s.keel_dist_hop_deadline_ms = text;
        EXPECT_EQ(resultDeadlineOf(s), 60000) << text;
    }
    // The kernel keeps timeouts in its ticks: 200 ms is a whole number of them at every tick rate.
    s.keel_dist_hop_deadline_ms = "200";
    EXPECT_EQ(resultDeadlineOf(s), 200);
    s.keel_dist_hop_deadline_ms = "3600000";
    // One hour is still accepted, while 3600001 above falls back to the default, so the upper
    // bound is inclusive.
    EXPECT_EQ(resultDeadlineOf(s), 3600000);
}

}  // namespace dist_protocol_test
