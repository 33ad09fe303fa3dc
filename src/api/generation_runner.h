#pragma once
// The two runners of a planned generation, shared by every dialect: the
// streaming runner reads tokens as they come (keep-alive while idle, a
// departed client cancels, stop strings end the text, log-probability entries
// pair with their tokens) and drives a StreamWriter; the whole runner reads
// the generation to its end and hands it to a WholeWriter.
#include "api/dialect_writer.h"
#include "api/generation_plan.h"
#include "http/server_conn.h"

namespace api {

base::Result<void> runStream(http::Conn& conn, ChatEngine& engine, const GenerationPlan& plan, StreamWriter& writer);
base::Result<void> runWhole(http::Conn& conn, ChatEngine& engine, const GenerationPlan& plan, WholeWriter& writer);

// "prefill: <r> tok/s[ (<cached> cached / <prompt> total)], decode: <r> tok/s"
std::string formatPerfBracket(std::uint32_t prompt, std::uint32_t cached, std::uint32_t generated,
                              std::uint64_t prefillNs, std::uint64_t decodeNs);

}  // namespace api
