// A seeded fuzz of keel's distributed frame decoders: mutated work frames
// (record counts at their edges, routes of several hops, activations at each
// width, frames announcing more than they carry) go through the frame header
// reader, the work record, route and activation decoders as a worker reads
// them, and mutated result frames through the coordinator's result reader.
// Every frame gives a decoded value or a refusal with its reason; what was
// accepted is consistent with the bytes it came from (a route written again
// from its hops is the payload it was read from).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures/byte_mutations.h"
#include "fuzz_support.h"
#include "keel/keel_dist_protocol.h"

namespace keel_frame_fuzz_test {

using namespace std::string_literals;

constexpr std::uint64_t kSeed = 151;
constexpr std::size_t kInputs = 10000;

std::string word(std::uint32_t value) {
    std::string out(4, '\0');
    dist_put_u32(reinterpret_cast<std::uint8_t*>(out.data()), value);
    return out;
}

std::string routeEntry(const std::string& host, std::uint32_t port, std::uint32_t first, std::uint32_t last,
                       std::uint32_t output) {
    return word(static_cast<std::uint32_t>(host.size())) + word(port) + word(first) + word(last) + word(output) + host;
}

// Entries, then the return-upstream record that ends a route.
std::string routeOf(const std::vector<std::string>& entries) {
    std::string out;
    for (const std::string& e : entries) out += e;
    return entries.empty() ? out : out + word(1) + word(0) + word(0);
}

// A work frame as the coordinator builds it.
std::string workFrame(std::uint32_t n_tokens, std::uint32_t bits, std::uint32_t rows, const std::string& route,
                      std::uint32_t entries) {
    std::vector<std::uint32_t> tokens(n_tokens);
    for (std::uint32_t i = 0; i < n_tokens; ++i) tokens[i] = i * 7919u;
    std::vector<float> hidden(rows);
    for (std::uint32_t i = 0; i < rows; ++i) hidden[i] = 0.125f * static_cast<float>(i) - 3.0f;
    dist_work w{};
    w.model_id = 7;
    w.nonce = 0x0102030405060708ull;
    w.request_id = 5;
    w.pos = 3;
    w.n_tokens = n_tokens;
    w.layer_first = 2;
    w.layer_last = 3;
    w.flags = DIST_WORK_VALID;
    w.token_bytes = 4 * n_tokens;
    w.activation_bytes = rows * (bits / 8);
    w.activation_bits = bits;
    w.route_entries = entries;
    w.route_bytes = static_cast<std::uint32_t>(route.size());
    dist_work_frame frame;
    const auto* route_bytes = reinterpret_cast<const std::uint8_t*>(route.data());
    EXPECT_EQ(dist_build_work_frame(w, tokens.data(), rows ? hidden.data() : nullptr, route_bytes, &frame), 0);
    std::string out(frame.head.begin(), frame.head.end());
    out.append(static_cast<const char*>(frame.activations), frame.activation_bytes);
    return out + route;
}

std::string resultFrame(const dist_result& r, const std::string& rest) {
    std::string record(DIST_RESULT_RECORD_BYTES, '\0');
    dist_result_pack(r, reinterpret_cast<std::uint8_t*>(record.data()));
    return "KELD"s + word(DIST_MSG_RESULT) + word(static_cast<std::uint32_t>(record.size() + rest.size())) + record +
           rest;
}

const std::vector<std::string> kWords = {
    "KELD"s, word(DIST_MSG_WORK), word(DIST_MSG_RESULT), word(DIST_WORK_RECORD_BYTES), word(DIST_MAX_TOKENS),
    word(DIST_MAX_TOKENS + 1), word(DIST_ROUTE_MAX_HOST), word(DIST_ROUTE_MAX_HOST + 1), word(16), word(8),
    word(12), word(1), word(0), word(0xFFFFFFFFu), word(0x80000000u), "127.0.0.1"s,
};

// The entries of a route written again from its hops.
std::string entriesOf(const std::vector<dist_route_hop>& hops) {
    std::string out;
    for (const dist_route_hop& h : hops) out += routeEntry(h.host, h.data_port, h.layer_first, h.layer_last, h.output_head);
    return out;
}

// A work frame read as a worker reads it: the header from the connection,
// the record from what arrived of it, then the parts of a whole frame.
void readWork(const std::string& input, std::size_t index) {
    fuzz::SocketFeed feed(input);
    std::uint32_t type = 0;
    std::uint32_t length = 0;
    char error[256];
    if (dist_read_frame_header(feed.serverFd(), &type, &length, error, sizeof error) != 1 || type != DIST_MSG_WORK)
        return;
    const std::size_t arrived = input.size() - DIST_HEADER_BYTES;
    const auto* body = reinterpret_cast<const std::uint8_t*>(input.data()) + DIST_HEADER_BYTES;
    dist_work w{};
    if (dist_work_decode(body, std::min<std::size_t>(arrived, DIST_WORK_RECORD_BYTES), length, &w, error,
                         sizeof error) != 0) {
        EXPECT_NE(error[0], '\0') << fixtures::fuzzTrace(index, input);
        return;
    }
    const std::uint32_t bits = w.activation_bits == 0 ? 32 : w.activation_bits;
    ASSERT_EQ(w.token_bytes, 4ull * w.n_tokens) << fixtures::fuzzTrace(index, input);
    ASSERT_EQ(std::uint64_t{DIST_WORK_RECORD_BYTES} + w.token_bytes + w.activation_bytes + w.route_bytes, length)
        << fixtures::fuzzTrace(index, input);
    ASSERT_EQ(w.activation_bytes % (bits / 8), 0u) << fixtures::fuzzTrace(index, input);
    if (arrived < length) return;  // a reader meets the end of the connection first

    const std::uint8_t* activations = body + DIST_WORK_RECORD_BYTES + w.token_bytes;
    float* floats = nullptr;
    std::uint64_t float_bytes = 0;
    std::uint8_t aliases = 0;
    if (dist_decode_activation_payload(activations, w.activation_bits, w.activation_bytes, &floats, &float_bytes,
                                       &aliases, error, sizeof error) == 0) {
        EXPECT_EQ(float_bytes, std::uint64_t{w.activation_bytes} / (bits / 8) * 4) << fixtures::fuzzTrace(index, input);
        if (!aliases) std::free(floats);
    }
    const std::uint8_t* route = activations + w.activation_bytes;
    std::vector<dist_route_hop> hops;
    if (dist_route_decode(route, w.route_bytes, w.route_entries, &hops, error, sizeof error) == 0) {
        ASSERT_EQ(hops.size(), w.route_entries) << fixtures::fuzzTrace(index, input);
        const std::string original(reinterpret_cast<const char*>(route), w.route_bytes);
        const std::size_t upstream = w.route_entries > 0 ? DIST_ROUTE_UPSTREAM_BYTES : 0;
        EXPECT_EQ(entriesOf(hops), original.substr(0, original.size() - upstream)) << fixtures::fuzzTrace(index, input);
        for (const dist_route_hop& h : hops) {
            EXPECT_FALSE(h.host.empty());
            EXPECT_LE(h.host.size(), DIST_ROUTE_MAX_HOST);
            EXPECT_EQ(h.host.find('\0'), std::string::npos);
        }
    } else {
        EXPECT_TRUE(hops.empty()) << fixtures::fuzzTrace(index, input);
    }
}

// A result frame read by the coordinator's reader.
void readResult(const std::string& input, std::size_t index) {
    fuzz::SocketFeed feed(input);
    std::uint32_t kind = 0;
    std::uint64_t hash = 0;
    void* payload = nullptr;
    std::uint32_t bytes = 0;
    char error[256] = {};
    const dist_result_limits limits{4096, 40 * 4};
    const int rc = dist_recv_result_alloc(feed.serverFd(), nullptr, 5, limits, &kind, &hash, &payload, &bytes, error,
                                          sizeof error);
    if (rc == 0) {
        EXPECT_EQ(payload == nullptr, bytes == 0) << fixtures::fuzzTrace(index, input);
        if (kind == DIST_RESULT_HIDDEN) EXPECT_EQ(bytes % 4, 0u) << fixtures::fuzzTrace(index, input);
        EXPECT_LE(bytes, 4096u * 4) << fixtures::fuzzTrace(index, input);
    } else {
        EXPECT_TRUE(rc == 1 || rc == 2) << fixtures::fuzzTrace(index, input);
        EXPECT_EQ(payload, nullptr) << fixtures::fuzzTrace(index, input);
    }
    std::free(payload);
}

TEST(KeelFrameFuzz, WorkFramesDecodeOrAreRefusedWithTheirReason) {
    fuzz::QuietLog quiet;
    const std::string local = routeEntry("127.0.0.1", 7000, 2, 3, 0);
    const std::string next = routeEntry("worker-b.local", 7001, 4, 5, 1);
    const std::string third = routeEntry("10.0.0.3", 7002, 6, 7, 1);
    fixtures::ByteMutationRules rules;
    rules.seeds = {workFrame(3, 16, 48, routeOf({local, next}), 2), workFrame(1, 32, 16, routeOf({local}), 1),
                   workFrame(5, 8, 80, routeOf({local, next, third}), 3), workFrame(2, 0, 0, "", 0)};
    rules.words = kWords;
    rules.focus = 160;
    const std::vector<std::string> inputs = fixtures::fuzzInputs("keel_work_frame", rules, kSeed, kInputs);
    for (std::size_t i = 0; i < inputs.size(); ++i) readWork(inputs[i], i);
}

TEST(KeelFrameFuzz, ResultFramesDecodeOrAreRefusedWithTheirReason) {
    fuzz::QuietLog quiet;
    const std::string hop(DIST_TELEMETRY_HOP_BYTES, '\x01');
    const std::string halves(64, '\x3c');
    fixtures::ByteMutationRules rules;
    rules.seeds = {resultFrame({5, 9, 0, DIST_RESULT_HIDDEN, 1, 40, 64, 16}, hop + halves),
                   resultFrame({5, 9, 0, DIST_RESULT_LOGITS, 0, 0, 16, 0}, std::string(16, '\0')),
                   resultFrame({5, 9, 1, 0, 0, 0, 11, 0}, "worker said"), resultFrame({5, 9, 0, 0, 0, 0, 0, 0}, "")};
    rules.words = kWords;
    rules.focus = 64;
    const std::vector<std::string> inputs = fixtures::fuzzInputs("keel_result_frame", rules, kSeed, kInputs);
    for (std::size_t i = 0; i < inputs.size(); ++i) readResult(inputs[i], i);
}

}  // namespace keel_frame_fuzz_test
