// The route table: rows the router can act on, lookups, the banner, and every
// route answered by a handler of this build or declared as not built.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/text_handlers.h"
#include "compat/ollama_embed.h"
#include "compat/ollama_handlers.h"
#include "compat/responses_handlers.h"
#include "http/route_table.h"
#include "media/gen_job.h"

namespace route_table_test {

using http::Route;
using http::Stage;

// The checks are expectations, not assertions, so one run reports every faulty row. Most have the
// form "not A, or B", which reads as "if A then B".
TEST(RouteTable, RowsAreConsistent) {
    std::set<std::string> keys;
    // Bound by reference, because the last check compares the address findRoute returns with the
    // address of this row; a copy would never match.
    for (const Route& r : http::routeTable()) {
        // insert reports false in second when the key is already in the set, which is how a
        // duplicate row shows.
        EXPECT_TRUE(keys.insert(r.key()).second) << "two rows for " << r.key();
        EXPECT_TRUE(r.path == "*" || r.path.starts_with("/")) << r.key();
        // A refusal needs the model the request names, which only the model stage has.
        EXPECT_TRUE(!r.textGeneration || r.stage == Stage::model) << r.key();
        EXPECT_FALSE(r.own && r.unbuilt) << r.key() << " has its own handler yet is declared unbuilt";
        EXPECT_TRUE(!r.lan || r.method == "GET" || r.method == "POST") << r.key();
        EXPECT_TRUE(!r.upgradeOnly || r.method == "GET") << r.key();
        EXPECT_TRUE(r.note.empty() || r.listed) << r.key() << " has a banner note but is not listed";
        // An exact row after a pattern of the same method would never be found by a pattern scan first.
        EXPECT_EQ(http::findRoute(r.method, r.path), &r) << r.key() << " is shadowed";
    }
}

// Compares the table with the installed handlers in both directions. No request is sent and only
// the keys are read, so factories that return null engines are enough.
TEST(RouteTable, EveryRouteHasAHandlerOrIsDeclaredUnbuilt) {
    http::Handlers handlers;
    auto noEmbedder = [](http::RequestContext&) { return std::unique_ptr<api::Embedder>(); };
    api::installApiHandlers(
        handlers, [](http::RequestContext&) { return std::unique_ptr<api::ChatEngine>(); },
        [](http::RequestContext&) { return std::unique_ptr<api::TextTokenizer>(); }, noEmbedder);
    compat::installOllamaEmbedHandlers(handlers, noEmbedder);
    compat::installOllamaHandlers(handlers, "test");
    compat::installResponsesHandlers(handlers, [](http::RequestContext&) { return std::unique_ptr<api::ChatEngine>(); });
    gen_job::installMediaHandlers(handlers, nullptr, {});
    for (const Route& r : http::routeTable()) {
        // The server answers these rows itself, so a handler installed under the same key is an
        // error and the check below does not apply.
        if (r.own) {
            EXPECT_FALSE(handlers.routes.contains(r.key())) << r.key() << " is the server's own";
            continue;
        }
        // Two booleans that differ mean exactly one holds: the route is installed, or it is
        // declared unbuilt. Both or neither fails.
        EXPECT_NE(handlers.routes.contains(r.key()), r.unbuilt)
            << r.key() << (r.unbuilt ? " is installed but declared unbuilt" : " has no handler");
    }
    // The reverse direction finds a handler whose key no row carries, such as a misspelled path.
    for (const auto& [key, handler] : handlers.routes) {
        auto space = key.find(' ');
        const Route* row = http::findRoute(key.substr(0, space), key.substr(space + 1));
        // Finding a row is not enough: a handler for "GET /v1/responses/foo" would match the {id}
        // pattern, so the key must be the same too.
        EXPECT_TRUE(row && row->key() == key) << key << " is installed for no row";
    }
}

// An {id} pattern matches even an empty last segment, and a trailing slash is significant, so
// "/health/" is not "/health". The method counts as well: POST to /v1/responses/other finds
// nothing although GET and DELETE have a pattern there.
TEST(RouteTable, LookupOfPatternsAndUnknownPaths) {
    struct Case {
        std::string method, path, row;  // row "" when none
    };
    for (const Case& c : {
             Case{"POST", "/v1/responses/compact", "POST /v1/responses/compact"},
             Case{"GET", "/v1/responses/resp_1", "GET /v1/responses/{id}"},
             Case{"DELETE", "/v1/responses/", "DELETE /v1/responses/{id}"},
             Case{"OPTIONS", "/no/such/path", "OPTIONS *"},
             Case{"POST", "/v1/responses/other", ""},
             Case{"PUT", "/health", ""},
             Case{"GET", "/health/", ""},
         }) {
        const Route* row = http::findRoute(c.method, c.path);
        EXPECT_EQ(row ? row->key() : "", c.row) << c.method << " " << c.path;
    }
    // This lookup takes no method. The "OPTIONS *" row must not count in it, or every path, /nope
    // included, would exist.
    EXPECT_TRUE(http::routeExists("/v1/responses/x"));
    EXPECT_TRUE(http::routeExists("/api/embeddings"));
    EXPECT_FALSE(http::routeExists("/nope"));
}

// The lines follow table order, so moving a listed row changes the banner. Methods fill four
// columns, with DELETE shortened to DEL, and a row's note follows in parentheses.
TEST(RouteTable, BannerListsTheEndpointsInOrder) {
    std::vector<std::string> lines;
    for (const Route& r : http::routeTable())
        if (r.listed) lines.push_back(http::bannerLine(r));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "  GET  /", "  GET  /health", "  GET  /props", "  GET  /v1/models",
                         "  POST /v1/chat/completions", "  POST /v1/completions", "  POST /v1/embeddings",
                         "  POST /v1/messages (Anthropic)", "  POST /v1/responses (OpenAI Responses)",
                         "  POST /v1/responses/compact", "  GET  /v1/responses/{id}", "  DEL  /v1/responses/{id}",
                         "  POST /tokenize", "  POST /detokenize"}));
}

}  // namespace route_table_test
