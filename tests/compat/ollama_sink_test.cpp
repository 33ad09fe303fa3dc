// The Ollama output converter fed with what an OpenAI handler writes: the
// same lines whatever the byte split, done lines, tool calls, whole replies
// and upstream errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/sse_framing.h"
#include "compat/ollama_sink.h"
#include "ndjson.h"

namespace ollama_sink_test {

using nlohmann::json;

// The media type is in mixed case on purpose: the tests expect NDJSON from it, so the converter
// has to match the value without regard to case. The head is 77 bytes long, which the cut
// positions further down rely on.
constexpr std::string_view kSseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream\r\nCache-Control: no-cache\r\n\r\n";
// The head the client gets in place of the handler's one, compared byte for byte. Its length also
// serves to skip the head in the tool call test, so an added or changed header must be repeated
// here.
constexpr std::string_view kNdjsonHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-cache\r\nConnection: close\r\n"
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization\r\n\r\n";

// The blank line at the end closes the event; without it the bytes would stay pending in the
// converter.
std::string data(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// Without a finish argument the chunk carries a JSON null as finish_reason, the form of a chunk in
// mid-stream.
json delta(const json& d, const json& finish = nullptr) {
    return {{"choices", json::array({{{"index", 0}, {"delta", d}, {"finish_reason", finish}}})}};
}

// A converter over a clock the test moves; `out` collects what the client gets.
struct Harness {
    // The clock starts at startMs, so durations come out as 0 until a test moves now. Both lambdas
    // hold this, so a Harness must stay where it was built: a copy's sink would write into the old
    // object.
    explicit Harness(bool stream, bool generate = false)
        : sink({.model = "m",
                .isGenerate = generate,
                .stream = stream,
                .writeRaw = [this](std::string_view b) -> base::Result<void> {
                    out += b;
                    return {};
                },
                .nowMs = [this] { return now; },
                .startMs = 1'000}) {}
    // A failed ASSERT leaves just this helper; the test that called it goes on.
    void feed(std::string_view bytes) { ASSERT_TRUE(sink.feed(bytes).has_value()); }
    // The NDJSON lines after the head, parsed.
    std::vector<json> lines() const {
        // Needs a head in out already, because the blank line after it marks where the NDJSON
        // begins; the 4 skips that blank line's own bytes.
        return compattest::ndjsonLines(std::string_view(out).substr(out.find("\r\n\r\n") + 4));
    }

    // Milliseconds since the epoch: 1'000 prints as 1970-01-01T00:00:01.000Z in created_at. This
    // and out stand before sink so that they exist when the sink is built and outlive it.
    std::int64_t now = 1'000;
    std::string out;
    ollama::Sink sink;
};

// A stream with everything the converter must read or skip.
std::string handlerStream() {
    // The order matters for the expected lines: text, then thinking, then the finish reason and
    // usage that just the done line shows.
    std::string s(kSseHead);
    s += data(delta({{"role", "assistant"}, {"content", ""}}));  // no line
    // A line that starts with a colon is a comment in the event stream format and must leave no
    // trace.
    s += ": keep-alive\n\n";
    s += data(delta({{"content", "Hel"}}));
    // One event with two data lines. They are converted one by one, giving a line for "lo" and a
    // line with "hm" as thinking, instead of being joined into one text.
    s += "data: " + delta({{"content", "lo"}}).dump() + "\ndata: " + delta({{"reasoning_content", "hm"}}).dump() +
         "\n\n";
    // Neither gives a line nor ends the stream: the first is no JSON, the second has no choices.
    // The second also leaves out the space after the colon, which the format allows.
    s += "data: not json\n\ndata:{\"x\":1}\n\n";
    // An empty delta writes no line of its own; its reason is kept and shows up as done_reason.
    s += data(delta(json::object(), "length"));
    // Usage comes with empty choices, so it has to be read apart from them. 7 and 3 become
    // prompt_eval_count and eval_count.
    s += data({{"choices", json::array()}, {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}}}});
    s += "data: [DONE]\n\n";
    return s;
}

TEST(OllamaSink, SameLinesForAnySplit) {
    const std::string stream = handlerStream();
    const std::string expected =
        std::string(kNdjsonHead) +
        R"({"model":"m","created_at":"1970-01-01T00:00:01.000Z","message":{"role":"assistant","content":"Hel"},"done":false})"
        "\n"
        R"({"model":"m","created_at":"1970-01-01T00:00:01.000Z","message":{"role":"assistant","content":"lo"},"done":false})"
        "\n"
        R"({"model":"m","created_at":"1970-01-01T00:00:01.000Z","message":{"role":"assistant","content":"","thinking":"hm"},"done":false})"
        "\n"
        R"({"model":"m","created_at":"1970-01-01T00:00:01.000Z","message":{"role":"assistant","content":""},"done":true,"done_reason":"length","total_duration":0,"load_duration":0,"prompt_eval_count":7,"prompt_eval_duration":0,"eval_count":3,"eval_duration":0})"
        "\n";
    // Cut positions per run: none, one inside the Content-Type name at 20, one after "dat" of the
    // first event, and one-byte pieces at 60 to 62 inside the Cache-Control header followed by a
    // cut among the events.
    std::vector<std::vector<std::size_t>> splits = {{}, {20}, {kSseHead.size() + 3}, {60, 61, 62, 200}};
    std::vector<std::size_t> everyByte;
    // Cuts at 1 to size - 1 give size pieces of one byte; the last byte goes in through the feed
    // after the loop.
    for (std::size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
    splits.push_back(everyByte);
    for (const auto& cuts : splits) {
        Harness h(true);
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            h.feed(std::string_view(stream).substr(from, cut - from));
            from = cut;
        }
        // The rest after the last cut, which is the whole stream when there are no cuts.
        h.feed(std::string_view(stream).substr(from));
        ASSERT_TRUE(h.sink.finish().has_value());
        EXPECT_EQ(h.out, expected) << "cuts: " << cuts.size();
    }
}

// Two converters get the same events, one as framed bytes and one through event(), and must write
// the same output.
TEST(OllamaSink, EventsGiveTheLinesOfTheirFramedBytes) {
    struct Event {
        std::string name, data;
    };
    // The edge cases are an event name, which changes nothing in the line, a trailing carriage
    // return, and data that holds a line break and a second "data: ". Once framed, the last one
    // reads as two data lines, so event() has to split its argument the same way.
    const std::vector<Event> events = {
        {"", delta({{"content", "a"}}).dump()},
        {"named", delta({{"content", "b"}}).dump()},
        {"", delta({{"content", "c"}}).dump() + "\r"},
        {"", delta({{"content", "d"}}).dump() + "\ndata: " + delta({{"content", "e"}}).dump()},
        {"", "[DONE]"},
    };
    Harness framed(true), direct(true);
    framed.feed(kSseHead);
    direct.feed(kSseHead);
    for (const Event& e : events) {
        framed.feed((e.name.empty() ? "" : "event: " + e.name + "\n") + "data: " + e.data + "\n\n");
        ASSERT_TRUE(direct.sink.event(e.name, e.data).has_value());
    }
    // Lines a to e, with d and e out of one event. finish() has not run, so the count also shows
    // that [DONE] writes no done line by itself.
    EXPECT_EQ(direct.lines().size(), 5u) << direct.out;
    EXPECT_EQ(direct.out, framed.out);
}

// A token chunk's text handed over directly gives the bytes its event would
// give, for chat and generate lines, streamed and whole, whatever the text.
TEST(OllamaSink, StreamTextGivesTheBytesOfItsEvent) {
    // Beside plain text these cover a pair of empty strings, characters that JSON must escape,
    // bytes that are not valid UTF-8 and characters of several bytes. The direct path must escape
    // and repair them exactly as the JSON path does.
    const http::StreamText texts[] = {
        {"Hel", ""}, {"", "hm"}, {"both", "parts"}, {"", ""},
        {"q\"b\\s\n\t\x01\x1f/", ""}, {"\x8b\xE2\x82", "\xF0\x9F"}, {"\xE2\x82\xAC \xF0\x9F\x98\x80", ""},
    };
    for (const bool generate : {false, true}) {
        for (const bool stream : {true, false}) {
            SCOPED_TRACE(testing::Message() << "generate " << generate << " stream " << stream);
            Harness viaEvent(stream, generate), direct(stream, generate);
            viaEvent.feed(kSseHead);
            direct.feed(kSseHead);
            for (const http::StreamText& t : texts) {
                // Assigns from right to left, so both clocks move 7 ms together and stay equal.
                // The time differs from text to text, which would expose a stale created_at.
                viaEvent.now = direct.now += 7;
                api::Delta d;
                d.content = std::string(t.content);
                // An empty reasoning text is left unset, as opposed to set and empty.
                if (!t.reasoning.empty()) d.reasoningContent = std::string(t.reasoning);
                ASSERT_TRUE(viaEvent.sink.event({}, api::chunkJson(1, "m", d, std::nullopt, std::nullopt)).has_value());
                // True means the text was taken; the false cases are in the next test.
                EXPECT_TRUE(direct.sink.streamText(t));
            }
            ASSERT_TRUE(viaEvent.sink.finish().has_value());
            ASSERT_TRUE(direct.sink.finish().has_value());
            EXPECT_EQ(direct.out, viaEvent.out);
            if (stream) {
                // Seven texts, less the empty pair that gives no line, plus the done line.
                EXPECT_EQ(direct.lines().size(), 7u) << direct.out;
            }
        }
    }
}

// Before the event stream's head is read, with bytes pending, or on an answer
// that is no event stream, the text is refused and nothing is written.
TEST(OllamaSink, StreamTextRefusedUntilTheStreamIsClear) {
    const http::StreamText text{"a", ""};
    Harness noHead(true);
    EXPECT_FALSE(noHead.sink.streamText(text));
    Harness pending(true);
    // The unfinished data line is still buffered. Text written now would overtake it, so the
    // direct path has to refuse.
    pending.feed(std::string(kSseHead) + "data: {");
    EXPECT_FALSE(pending.sink.streamText(text));
    Harness notSse(true);
    notSse.feed("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n");
    EXPECT_FALSE(notSse.sink.streamText(text));
    // The pending case shows one more thing: reading the handler's head does not yet send a head
    // to the client.
    EXPECT_EQ(noHead.out + pending.out + notSse.out, "");
}

// The clock runs from 1'000 over the first text at 1'250 to the end at 1'400. In nanoseconds that
// is 400 ms in total, split by the first text into 250 ms prompt time and 150 ms evaluation time.
TEST(OllamaSink, DoneReasonAndDurations) {
    struct Case {
        json finish;
        const char* reason;
    };
    // tool_calls and a missing reason both turn into "stop"; "length" passes through.
    for (const Case& c : {Case{"tool_calls", "stop"}, Case{nullptr, "stop"}, Case{"length", "length"}, Case{"stop", "stop"}}) {
        Harness h(true, true);
        h.feed(kSseHead);
        h.now = 1'250;
        h.feed(data(delta({{"content", "a"}})));
        h.now = 1'400;
        h.feed(data(delta(json::object(), c.finish)));
        ASSERT_TRUE(h.sink.finish().has_value());
        const json done = h.lines().back();
        EXPECT_EQ(done["done_reason"], c.reason) << c.finish;
        // An empty array in the done line of a generate answer; the chat done line in the split
        // test has no such member.
        EXPECT_EQ(done["context"], json::array());
        EXPECT_EQ(done["total_duration"], 400'000'000);
        EXPECT_EQ(done["prompt_eval_duration"], 250'000'000);
        EXPECT_EQ(done["eval_duration"], 150'000'000);
    }
    // Nothing generated: the head and the done line only, all time counted as prompt time.
    Harness empty(true);
    // Without a first text there is no point to split the 300 ms at, so evaluation time is 0. The
    // head is written all the same, or lines() would have nothing to start from.
    empty.feed(kSseHead);
    empty.now = 1'300;
    ASSERT_TRUE(empty.sink.finish().has_value());
    ASSERT_EQ(empty.lines().size(), 1u);
    EXPECT_EQ(empty.lines()[0]["prompt_eval_duration"], empty.lines()[0]["total_duration"]);
    EXPECT_EQ(empty.lines()[0]["eval_duration"], 0);
}

TEST(OllamaSink, ToolCallArguments) {
    struct Case {
        json function;
        std::string expected;  // the tool_calls member; empty: no member
    };
    // Argument text that parses is embedded as JSON. Text that does not parse, whether cut short,
    // plain or empty, is kept under "raw". A value that is no string gives an empty object, and a
    // call without a name is dropped.
    const Case cases[] = {
        {{{"name", "f"}, {"arguments", R"({"a":1})"}}, R"([{"function":{"name":"f","arguments":{"a":1}}}])"},
        {{{"name", "f"}, {"arguments", R"({"a":)"}}, R"([{"function":{"name":"f","arguments":{"raw":"{\"a\":"}}}])"},
        {{{"name", "f"}, {"arguments", "plain words"}}, R"([{"function":{"name":"f","arguments":{"raw":"plain words"}}}])"},
        {{{"name", "f"}, {"arguments", ""}}, R"([{"function":{"name":"f","arguments":{"raw":""}}}])"},
        {{{"name", "f"}, {"arguments", 5}}, R"([{"function":{"name":"f","arguments":{}}}])"},
        {{{"arguments", "{}"}}, ""},
    };
    for (const Case& c : cases) {
        Harness h(true);
        h.feed(kSseHead);
        // The content "x" makes sure there is a line to look at even when the call is dropped.
        h.feed(data(delta({{"content", "x"}, {"tool_calls", json::array({{{"index", 0}, {"function", c.function}}})}})));
        const std::string line = h.out.substr(kNdjsonHead.size());
        if (c.expected.empty()) {
            EXPECT_EQ(line.find("tool_calls"), std::string::npos) << line;
        } else {
            // The closing braces and the done member are part of the search, so extra members or a
            // second call after the expected one would fail.
            EXPECT_NE(line.find(",\"tool_calls\":" + c.expected + "},\"done\":false}"), std::string::npos) << line;
        }
    }
    // generate lines never carry tool calls
    Harness generate(true, true);
    generate.feed(kSseHead);
    generate.feed(data(delta({{"content", "x"}, {"tool_calls", json::array({{{"function", {{"name", "f"}}}}})}})));
    EXPECT_EQ(generate.out.find("tool_calls"), std::string::npos);
}

TEST(OllamaSink, WholeReplyGathersEverything) {
    Harness h(false);
    h.feed(kSseHead);
    h.feed(data(delta({{"reasoning_content", "think"}})));
    h.feed(data(delta({{"content", "an"}})));
    h.feed(data(delta({{"content", "swer"}, {"tool_calls", json::array({{{"function", {{"name", "a"}, {"arguments", "{}"}}}}})}})));
    h.feed(data(delta({{"tool_calls", json::array({{{"function", {{"name", "b"}, {"arguments", "[1]"}}}}})}}, "tool_calls")));
    // A whole reply needs its Content-Length and status first, so no byte may leave before
    // finish().
    EXPECT_EQ(h.out, "");
    ASSERT_TRUE(h.sink.finish().has_value());
    // Text parts are joined, calls from separate chunks stay in order, and the arguments "[1]"
    // remain an array, since any JSON that parses is embedded as it is.
    const std::string body =
        R"({"model":"m","created_at":"1970-01-01T00:00:01.000Z","message":{"role":"assistant","content":"answer","thinking":"think","tool_calls":[{"function":{"name":"a","arguments":{}}},{"function":{"name":"b","arguments":[1]}}]},"done":true,"done_reason":"stop","total_duration":0,"load_duration":0,"prompt_eval_count":0,"prompt_eval_duration":0,"eval_count":0,"eval_duration":0})";
    EXPECT_EQ(h.out, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) +
                         "\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n" + body);
}

TEST(OllamaSink, UpstreamErrorsBecomeOllamaErrors) {
    struct Case {
        std::string written;  // what the handler wrote; empty: nothing
        bool stream;
        std::string status, body;
    };
    const std::string notFound =
        "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n"
        R"({"error":{"message":"no such model","type":"x"}})";
    // An error status is kept, and its message is taken from error.message; the flat string form
    // has none, so a fixed text stands in. Nothing written, or a head that never ends, counts as
    // an empty response. A 200 that is no event stream becomes a 500, so the client never sees it
    // as success.
    const Case cases[] = {
        {notFound, true, "404 Not Found", R"({"error":"no such model"})"},
        {notFound, false, "404 Not Found", R"({"error":"no such model"})"},
        {"HTTP/1.1 400 Bad Request\r\n\r\n{\"error\":\"flat\"}", true, "400 Bad Request", R"({"error":"upstream error"})"},
        {"", true, "500 Internal Server Error", R"({"error":"empty upstream response"})"},
        {"HTTP/1.1 200 OK", true, "500 Internal Server Error", R"({"error":"empty upstream response"})"},
        {"HTTP/1.0 200 OK\r\n\r\n", true, "500 Internal Server Error", R"({"error":"upstream error"})"},
    };
    for (const Case& c : cases) {
        Harness h(c.stream);
        h.feed(c.written);
        // The error answer needs finish(), because a head that breaks off can be told from a slow
        // one just when no more bytes come.
        ASSERT_TRUE(h.sink.finish().has_value());
        EXPECT_TRUE(h.out.starts_with("HTTP/1.1 " + c.status + "\r\nContent-Type: application/json\r\n")) << h.out;
        EXPECT_TRUE(h.out.ends_with("\r\n\r\n" + c.body)) << h.out;
    }
}

// An error event after the text "par" must not end in a normal done line, for either kind of
// answer.
TEST(OllamaSink, FailedGenerationIsNoSuccess) {
    const std::string failure =
        data({{"error", {{"message", "Internal server error: EngineFailed"}, {"type", "server_error"}}}}) +
        "data: [DONE]\n\n";
    Harness streamed(true);
    streamed.feed(kSseHead);
    streamed.feed(data(delta({{"content", "par"}})));
    streamed.feed(failure);
    ASSERT_TRUE(streamed.sink.finish().has_value());
    const auto lines = streamed.lines();
    // The 200 head is already out, so the failure can only be told as a line. It takes the place
    // of the done line: "par", then the error.
    ASSERT_EQ(lines.size(), 2u) << streamed.out;
    EXPECT_EQ(lines[1], json({{"error", "Internal server error: EngineFailed"}}));

    Harness whole(false);
    whole.feed(kSseHead);
    whole.feed(data(delta({{"content", "par"}})));
    whole.feed(failure);
    ASSERT_TRUE(whole.sink.finish().has_value());
    // Nothing was sent yet, so the status can still be 500, and the gathered "par" is thrown away.
    EXPECT_TRUE(whole.out.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << whole.out;
    EXPECT_TRUE(whole.out.ends_with(R"({"error":"Internal server error: EngineFailed"})")) << whole.out;
}

}  // namespace ollama_sink_test
