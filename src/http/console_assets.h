#pragma once
// The files of the console page (src/http/console/), compiled into the server.
#include <string_view>

namespace http::console {

extern const std::string_view page_html;           // the page, with its @@...@@ insertion points
extern const std::string_view style_css;           // the style sheet
extern const std::string_view metrics_panel_html;  // the live-metrics panel (with --metrics)
extern const std::string_view console_js;          // the console script

}  // namespace http::console
