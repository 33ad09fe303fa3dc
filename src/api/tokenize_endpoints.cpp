#include "api/tokenize_endpoints.h"

#include <nlohmann/json.hpp>

#include "api/chat_engine.h"
#include "base/json_read.h"
#include "base/json_string.h"
#include "base/logger.h"
#include "http/server_response.h"
#include "models/model_registry.h"
#include "base/error_names.h"

namespace api {
namespace {

using Json = nlohmann::json;

std::string outOfVocabulary(std::string_view id) { return "token id " + std::string(id) + " is outside the vocabulary"; }

class EntryTokenizer : public TextTokenizer {
public:
    EntryTokenizer(model_registry::LoadedModel& entry, std::uint32_t contextSize)
        : entry_(entry), contextSize_(contextSize) {}

    base::Result<std::vector<std::uint32_t>> tokenize(std::string_view text) override {
        if (auto fits = checkTextFits(text.size(), contextSize_, maxTokenBytesOf(entry_)); !fits)
            return std::unexpected(fits.error());
        if (!entry_.codec) return base::fail("NoTokenizer");
        return entry_.codec->encode(text, true);
    }

    base::Result<std::string> detokenize(std::span<const std::uint32_t> ids) override {
        if (!entry_.codec) return base::fail("NoTokenizer");
        const std::uint32_t vocab = entry_.codec->vocabSize();
        for (std::uint32_t id : ids)
            if (id >= vocab) return base::fail(base::errors::kInvalidTokenId, outOfVocabulary(std::to_string(id)));
        return entry_.codec->decode(ids);
    }

private:
    model_registry::LoadedModel& entry_;
    std::uint32_t contextSize_;
};

base::Result<void> refuse(http::Conn& conn, std::string_view message) {
    return http::sendErrorResponse(conn, "400 Bad Request", "invalid_request_error", message, 400);
}

// The body as a JSON object, or the refusal already sent.
std::optional<Json> objectBody(http::RequestContext& ctx, base::Result<void>& refusal) {
    Json body = base::parseRequestJson<Json>(ctx.request.body);
    if (body.is_discarded()) {
        refusal = refuse(ctx.conn, "Invalid JSON");
        return std::nullopt;
    }
    if (!body.is_object()) {
        refusal = refuse(ctx.conn, "Request body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

}  // namespace

std::unique_ptr<TextTokenizer> entryTokenizer(model_registry::LoadedModel& entry, std::uint32_t contextSize) {
    return std::make_unique<EntryTokenizer>(entry, contextSize);
}

base::Result<void> handleTokenize(http::RequestContext& ctx, TextTokenizer& tokenizer) {
    base::Result<void> refusal;
    auto body = objectBody(ctx, refusal);
    if (!body) return refusal;
    auto content = body->find("content");
    if (content == body->end() || !content->is_string()) return refuse(ctx.conn, "'content' is required");

    auto ids = tokenizer.tokenize(content->get_ref<const std::string&>());
    if (!ids && ids.error().name == base::errors::kPromptTooLong) return refuse(ctx.conn, ids.error().detail);
    if (!ids) return std::unexpected(ids.error());
    std::string reply = R"({"tokens":[)";
    for (std::size_t i = 0; i < ids->size(); ++i) {
        if (i) reply += ',';
        reply += std::to_string((*ids)[i]);
    }
    reply += "]}";
    base::logging::debug("POST /tokenize -> {} tokens", ids->size());
    return http::sendResponse(ctx.conn, "200 OK", "application/json", reply);
}

base::Result<void> handleDetokenize(http::RequestContext& ctx, TextTokenizer& tokenizer) {
    base::Result<void> refusal;
    auto body = objectBody(ctx, refusal);
    if (!body) return refusal;
    auto tokens = body->find("tokens");
    if (tokens == body->end()) return refuse(ctx.conn, "'tokens' is required");
    if (!tokens->is_array()) return refuse(ctx.conn, "'tokens' must be an array");

    std::vector<std::uint32_t> ids;
    for (const auto& t : *tokens) {
        if (!t.is_number_integer()) continue;
        // A negative id is stored signed; a non-negative one unsigned.
        if (!t.is_number_unsigned() || t.get<std::uint64_t>() > UINT32_MAX)
            return refuse(ctx.conn, outOfVocabulary(t.dump()));
        ids.push_back(static_cast<std::uint32_t>(t.get<std::uint64_t>()));
    }
    auto text = tokenizer.detokenize(ids);
    if (!text && text.error().name == base::errors::kInvalidTokenId) return refuse(ctx.conn, text.error().detail);
    if (!text) return std::unexpected(text.error());
    std::string reply = R"({"content":)";
    base::appendJsonString(reply, *text);
    reply += "}";
    base::logging::debug("POST /detokenize -> {} tokens -> {} chars", ids.size(), text->size());
    return http::sendResponse(ctx.conn, "200 OK", "application/json", reply);
}

}  // namespace api
