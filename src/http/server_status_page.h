#pragma once
// GET /: the web console, one self-contained page.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server.h"

namespace http {

// The page: the version (HTML-escaped), the style sheet, the metrics panel
// when metrics are on, the listening port and the console script, in that order.
std::string renderStatusPage(std::string_view version, bool metrics, std::uint16_t port);

// Answers 200 "text/html; charset=utf-8" with the page.
base::Result<void> handleStatusPage(ServerState& state, Conn& conn);

}  // namespace http
