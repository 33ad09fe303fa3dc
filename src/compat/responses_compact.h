#pragma once
// POST /v1/responses/compact: folds a conversation (input items, instructions
// and an earlier stored turn) into one "compaction" output item whose
// "encrypted_content" a client sends back in place of the history. No model
// runs and no tokens are counted.
#include <string_view>

#include "base/error.h"
#include "http/server_conn.h"

namespace responses {

base::Result<void> handleResponsesCompact(http::Conn& conn, std::string_view body);

}  // namespace responses
