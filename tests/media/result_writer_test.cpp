// The final answers of media jobs and the events of their streams.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/output_sink.h"
#include "media/gen_sse.h"
#include "media/result_writer.h"
#include "media_conn.h"

namespace result_writer_test {

using mediatest::ConnPair;

std::string bodyOf(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

TEST(ResultWriter, ErrorAnswerEscapesAndCounts) {
    ConnPair pair;
    ASSERT_TRUE(gen::sendError(pair.conn(), 400, "'mode' must be \"edit\" or \"variation\"\n\a"));
    const std::string raw = pair.drain();
    const std::string body = R"({"error":{"message":"'mode' must be \"edit\" or \"variation\"\n "}})";
    EXPECT_EQ(raw, "HTTP/1.1 400 Error\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);

    ASSERT_TRUE(gen::sendBytesJson(pair.conn(), "{}"));
    EXPECT_EQ(pair.drain(),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n"
              "Access-Control-Allow-Origin: *\r\n\r\n{}");
    ASSERT_TRUE(gen::sendBytes(pair.conn(), "audio/wav", "RIFF"));
    EXPECT_NE(pair.drain().find("Content-Type: audio/wav\r\nContent-Length: 4\r\n"), std::string::npos);
}

TEST(ResultWriter, MessagesAreCutAtACharacterBoundary) {
    struct Case {
        std::string message;
        std::string escaped;
    };
    const std::string e = "\xC3\xA9";  // a two-byte character
    const std::vector<Case> cases = {
        {std::string(600, 'a'), std::string(512, 'a')},
        {std::string(511, 'a') + e, std::string(511, 'a')},        // across byte 512
        {std::string(510, 'a') + e + "b", std::string(510, 'a')},  // complete but right before the cut
        {std::string(510, 'a') + e, std::string(510, 'a') + e},    // fits: no cut
        {std::string(511, 'a') + "\"", std::string(511, 'a')},     // an escape that would pass 512
    };
    for (const auto& c : cases) EXPECT_EQ(gen::escapeErrorMessage(c.message), c.escaped) << c.message.size();

    ConnPair pair;
    gen_sse::sendError(pair.conn(), std::string(600, 'x'));
    auto event = nlohmann::json::parse(pair.drain().substr(6));
    EXPECT_EQ(event["type"], "error");
    EXPECT_EQ(event["message"].get<std::string>().size(), 512u);
}

// A converter that records what it is fed.
class RecordingOllamaSink : public http::OllamaSink {
public:
    std::string fed;
    base::Result<void> feed(std::string_view bytes) override {
        fed += bytes;
        return {};
    }
};

TEST(ResultWriter, OllamaConnectionsFeedTheConverterOnly) {
    ConnPair pair;
    RecordingOllamaSink sink;
    pair.conn().attach(&sink);
    ASSERT_TRUE(gen::sendBytesJson(pair.conn(), R"({"data":"x"})"));
    ASSERT_TRUE(gen::sendError(pair.conn(), 500, "generation failed"));
    pair.conn().attach(nullptr);
    EXPECT_EQ(pair.drain(), "");
    EXPECT_EQ(bodyOf(sink.fed.substr(0, sink.fed.find("HTTP/1.1 500"))), R"({"data":"x"})");
    EXPECT_NE(sink.fed.find("HTTP/1.1 500 Error\r\n"), std::string::npos);
    EXPECT_TRUE(sink.fed.ends_with(R"({"error":{"message":"generation failed"}})"));
}

TEST(StreamEvents, ProgressAndPreviewOnlyWhileStreaming) {
    ConnPair pair;
    gen_sse::StreamCtx quiet(pair.conn(), false);
    quiet.progress("Sampling", 1, 2);
    quiet.preview({1, 2, 8, 8, 1, 1, 1, "jpeg"});
    EXPECT_EQ(pair.drain(), "");

    gen_sse::StreamCtx ctx(pair.conn(), true);
    ctx.progress("say \"hi\"", 1, 20);
    EXPECT_EQ(pair.drain(), "data: {\"type\":\"progress\",\"stage\":\"say \\\"hi\\\"\",\"step\":1,\"total\":20}\n\n");
    ctx.progress(std::string(250, 's'), 1, 2);
    EXPECT_EQ(pair.drain(), "");

    ctx.preview({3, 4, 16, 9, 2, 2, 1, "JPG"});
    EXPECT_EQ(pair.drain(),
              "data: {\"type\":\"preview\",\"step\":3,\"total\":4,\"w\":16,\"h\":9,\"frames\":2,\"cols\":2,\"rows\":1,"
              "\"fmt\":\"jpeg\",\"data\":\"SlBH\"}\n\n");
    const std::string big(gen_sse::kPreviewBytes / 4 * 3, 'j');
    ctx.preview({1, 1, 1, 1, 1, 1, 1, big});
    EXPECT_EQ(pair.drain(), "");
    EXPECT_FALSE(ctx.cancelled());
}

TEST(StreamEvents, CancelProbeIsStickyAndConsumesNothing) {
    ConnPair pair;
    gen_sse::StreamCtx ctx(pair.conn(), false);
    ASSERT_EQ(::send(pair.peer(), "x", 1, 0), 1);
    EXPECT_FALSE(ctx.cancelled());
    char byte = 0;
    EXPECT_EQ(::recv(pair.conn().fd(), &byte, 1, MSG_DONTWAIT), 1);  // the probe left it there
    ::shutdown(pair.peer(), SHUT_WR);
    EXPECT_TRUE(ctx.cancelled());
    EXPECT_TRUE(ctx.cancelled());
}

}  // namespace result_writer_test
