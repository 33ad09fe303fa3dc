// The server binary serving a tiny native model folder to the npm OpenAI
// client, whole and streamed, and answering a one-shot prompt.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../api/clients_support.h"
#include "fixtures/dense_model.h"

namespace {

using json = nlohmann::json;

// The real binary on a model folder.
class FolderServer {
public:
    explicit FolderServer(const std::filesystem::path& folder) {
        for (int attempt = 0; attempt < 3 && !listening_; ++attempt) start(folder);
    }
    ~FolderServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool listening() const { return listening_; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return fixtures::readFile(dir_ / "err"); }

private:
    void start(const std::filesystem::path& folder) {
        port_ = clientstest::freePort();
        std::vector<std::string> args{clientstest::kServerBinary, "--model", folder.string(), "--serve", "--port",
                                      std::to_string(port_), "--host", "127.0.0.1", "--log-file", "off"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string errPath = (dir_ / "err").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(err, 2);
            ::execv(clientstest::kServerBinary, argv.data());
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            if (clientstest::portAnswers(port_)) {
                listening_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    fixtures::TempDir dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool listening_ = false;
};

TEST(ServeFolder, OpenAiClientWholeAndStreamed) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::writeDenseModel(dir.path() / "tiny", fixtures::tinyLlamaSpec());
    FolderServer server(dir.path() / "tiny");
    ASSERT_TRUE(server.listening()) << server.log();

    const json body = {{"model", "tiny"},
                       {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})},
                       {"max_tokens", 8},
                       {"temperature", 0}};
    const json requests = json::array({{{"call", "create"}, {"body", body}}, {{"call", "stream"}, {"body", body}}});
    auto run = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", requests.dump()});
    ASSERT_TRUE(run.ok()) << run.status << "\n" << run.err << run.out << server.log();
    ASSERT_EQ(run.json.size(), 2u);

    json whole = run.json[0]["reply"];
    EXPECT_EQ(whole["object"], "chat.completion");
    EXPECT_EQ(whole["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(whole["usage"]["completion_tokens"], 8);
    const std::string text = whole["choices"][0]["message"]["content"].get<std::string>();

    // Greedy decoding: the streamed reply is the whole reply, chunk by chunk.
    std::string streamed;
    std::string finish;
    for (json& chunk : run.json[1]["chunks"]) {
        if (chunk["choices"].empty()) continue;
        json& choice = chunk["choices"][0];
        if (choice["delta"]["content"].is_string()) streamed += choice["delta"]["content"].get<std::string>();
        if (choice["finish_reason"].is_string()) finish = choice["finish_reason"].get<std::string>();
    }
    EXPECT_EQ(streamed, text);
    EXPECT_EQ(finish, "length");
}

}  // namespace
