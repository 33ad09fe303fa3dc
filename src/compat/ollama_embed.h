#pragma once
// Ollama's POST /api/embed and its older form POST /api/embeddings, answered
// by the OpenAI embeddings handler: the request is rewritten into an OpenAI
// body, the handler's reply is captured instead of sent, and the Ollama reply
// is built from it.
//   /api/embed       {"model":"m","input":["a","b"]} -> {"model":"m","embeddings":[[...],[...]],
//                     "total_duration":ns,"load_duration":0,"prompt_eval_count":n}
//   /api/embeddings  {"model":"m","prompt":"a"}      -> {"embedding":[...]}
#include "api/embeddings_endpoint.h"
#include "base/error.h"
#include "http/server.h"

namespace compat {

// Installs both paths.
void installOllamaEmbedHandlers(http::Handlers& handlers, api::EmbedderFor embedderFor);

// Answers one request with one JSON response; `legacy` is set for /api/embeddings.
// An error of the embeddings handler is passed on without a reply.
base::Result<void> handleOllamaEmbed(http::RequestContext& ctx, api::Embedder* model, bool legacy);

}  // namespace compat
