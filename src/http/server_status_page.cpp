#include "http/server_status_page.h"

#include "http/console_assets.h"
#include "http/server_response.h"

namespace http {

namespace {

std::string escapeHtml(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string renderStatusPage(std::string_view version, bool metrics, std::uint16_t port) {
    const std::string insertions[][2] = {
        {"@@VERSION@@", escapeHtml(version)},
        {"@@STYLE@@", std::string(console::style_css)},
        {"@@METRICS@@", metrics ? std::string(console::metrics_panel_html) : std::string()},
        {"@@PORT@@", std::to_string(port)},
        {"@@SCRIPT@@", std::string(console::console_js)},
    };
    // One pass over the template: inserted text is never searched for markers.
    std::string out;
    std::string_view rest = console::page_html;
    while (true) {
        auto at = rest.find("@@");
        if (at == std::string_view::npos) break;
        out.append(rest.substr(0, at));
        rest.remove_prefix(at);
        bool replaced = false;
        for (const auto& [marker, value] : insertions) {
            if (!rest.starts_with(marker)) continue;
            out += value;
            rest.remove_prefix(marker.size());
            replaced = true;
            break;
        }
        if (!replaced) {
            out += "@@";
            rest.remove_prefix(2);
        }
    }
    out.append(rest);
    return out;
}

base::Result<void> handleStatusPage(ServerState& state, Conn& conn) {
    std::string page = renderStatusPage(state.config.version, state.config.metrics != nullptr, state.port);
    return sendResponse(conn, "200 OK", "text/html; charset=utf-8", page);
}

}  // namespace http
