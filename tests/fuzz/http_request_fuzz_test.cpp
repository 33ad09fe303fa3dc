// A seeded fuzz of the HTTP request reader over a socket pair: mutated heads
// and bodies (Content-Length at its edges, chunked bodies, which are not
// decoded, 100-continue, heads at the 16 KiB limit, media targets) either
// give a request whose head is the input's first CRLF CRLF and whose body is
// what Content-Length allows, or end without one for a named reason; what
// was taken reads back the same.
#include <gtest/gtest.h>

#include "fixtures/byte_mutations.h"
#include "fuzz_support.h"
#include "http/server_request.h"
#include "http/ws.h"

namespace http_request_fuzz_test {

constexpr std::uint64_t kSeed = 110;
constexpr std::size_t kInputs = 3000;

std::vector<std::string> seedRequests() {
    const std::string json = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
    const std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nred\r\n--XyZ--\r\n";
    return {
        "GET /v1/models?key=abc&x=%41+b HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "GET /x\r\n\r\n",  // no version, no header: a request of ten bytes
        "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(json.size()) + "\r\n\r\n" + json,
        "POST /v1/completions HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "POST /api/embed HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
        "POST /v1/images/edits HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nExpect: 100-continue\r\n"
        "Content-Length: " + std::to_string(form.size() + 40) + "\r\n\r\n" + form,
        "OPTIONS /api/pull HTTP/1.1\r\nOrigin: http://elsewhere.example\r\ncontent-length:  3 \r\n\r\nabcdef",
        "GET /v1/responses HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        // A head a few bytes short of the limit.
        "GET / HTTP/1.1\r\nX-Pad: " + std::string(http::kHeadLimit - 30, 'a') + "\r\n\r\n",
    };
}

const std::vector<std::string> kWords = {
    "\r\n", "\r\n\r\n", "\n", " ", "\t", ":", "Content-Length: ", "content-length: ", "Content-Length:",
    "Transfer-Encoding: chunked\r\n", "Expect: 100-continue\r\n", "0\r\n\r\n", "ffffffffffffffff\r\n",
    "18446744073709551615", "9999999999999999999", "67108865", "536870913", "?", "&", "=", "%", "%2", "+", "key=",
    "api_key=", "/v1/images/", "/v1/audio/", "HTTP/1.1", "Content-Type: multipart/form-data; boundary=",
};

struct Reading {
    base::Result<std::optional<http::Request>> request;
    std::optional<std::string> gated;  // the head the gate saw
    std::string answered;              // what the reader wrote back
};

Reading read(const std::string& input) {
    fuzz::SocketFeed feed(input);
    Reading reading;
    {
        http::Conn conn(feed.serverFd(), {});
        reading.request = http::readRequest(conn, [&](const http::Request& head) -> base::Result<bool> {
            EXPECT_TRUE(head.body.empty());
            reading.gated = std::string(head.head);
            return true;
        });
    }
    reading.answered = feed.answered();
    return reading;
}

bool within(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// The request taken from `input`: its head is the input's first CRLF CRLF,
// its body what Content-Length allows of the rest, and the helpers that the
// gates and handlers run over it answer.
void checkTaken(const std::string& input, const Reading& reading) {
    const http::Request& req = **reading.request;
    const std::size_t headEnd = input.find("\r\n\r\n") + 4;
    ASSERT_LE(headEnd, http::kHeadLimit);
    EXPECT_EQ(req.head, std::string_view(input).substr(0, headEnd));
    EXPECT_EQ(req.body, std::string_view(input).substr(headEnd, http::contentLengthOf(req.head)));
    EXPECT_EQ(reading.gated, std::string(req.head));
    EXPECT_FALSE(req.target.empty());
    EXPECT_TRUE(within(req.head, req.buffer) && within(req.body, req.buffer)) << "the request's views left its buffer";
    for (std::string_view part : {req.method, req.target, req.path}) EXPECT_TRUE(within(part, req.head));
    EXPECT_TRUE(req.target.starts_with(req.path));
    EXPECT_EQ(req.contentType, http::findHeaderValue(req.head).value_or(std::string_view{}));
    EXPECT_TRUE(http::redactTarget(req.target).starts_with(req.path));
    (void)http::queryParamValue(req.target, "key");
    if (ws::isUpgrade(req.head)) (void)ws::findHeader(req.head, "Sec-WebSocket-Key");
    if (reading.answered.empty()) return;
    EXPECT_EQ(reading.answered, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_LT(req.body.size(), http::contentLengthOf(req.head));
}

// An input that gave no request: its head did not end within the limit, its
// body was over the limit (answered 413), or its request line names no
// target, which is found once the body is read (a 100-continue answered).
void checkRefused(const std::string& input, const Reading& reading) {
    const std::size_t end = input.find("\r\n\r\n");
    if (end == std::string::npos || end + 4 > http::kHeadLimit) {
        EXPECT_EQ(reading.answered, "");
        return;
    }
    const std::string_view head = std::string_view(input).substr(0, end + 4);
    if (reading.answered.starts_with("HTTP/1.1 413 ")) {
        EXPECT_GT(head.size() + http::contentLengthOf(head), http::kRequestLimit);
        return;
    }
    if (!reading.answered.empty()) {
        EXPECT_EQ(reading.answered, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const std::size_t space = line.find(' ');
    EXPECT_TRUE(space == std::string_view::npos || space + 1 == line.size() || line[space + 1] == ' ')
        << "a request with a target was dropped";
}

TEST(HttpRequestFuzz, EveryInputGivesARequestOrANamedEnd) {
    fuzz::QuietLog quiet;
    const std::vector<std::string> inputs =
        fixtures::fuzzInputs("http_request", {seedRequests(), kWords}, kSeed, kInputs);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string& input = inputs[i];
        SCOPED_TRACE(fixtures::fuzzTrace(i, input));
        const Reading reading = read(input);
        ASSERT_TRUE(reading.request) << reading.request.error().name;
        if (!*reading.request) {
            checkRefused(input, reading);
            continue;
        }
        checkTaken(input, reading);
        const http::Request& req = **reading.request;
        const Reading again = read(std::string(req.head) + std::string(req.body));
        ASSERT_TRUE(again.request && *again.request) << "a request taken once is refused when sent again";
        EXPECT_EQ((*again.request)->head, req.head);
        EXPECT_EQ((*again.request)->body, req.body);
    }
}

}  // namespace http_request_fuzz_test
