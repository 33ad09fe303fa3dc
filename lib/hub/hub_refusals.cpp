/*
 * Words the hub's refusals for two kinds of caller. pullReason picks a sentence from the status,
 * the hub's error code, what was asked and whether a token went along, then adds the hub's
 * message. listingRefused looks at the status alone and wraps its text through downloadFailed, so
 * those errors share one name and one prefix.
 */
#include "hub/hub_refusals.h"

#include <fmt/format.h>

#include "base/log_escape.h"
#include "base/utf8.h"
#include "hub/hub_endpoint.h"

namespace hub_refusals {

namespace {

constexpr std::size_t kHubMessageLimit = 200;

// The refusal by its status, with what to do about it.
std::string statusReason(long status, std::string_view error_code, Asked asked, bool token_sent) {
    // Must come first: the 401 and 403 texts further down speak of HF_TOKEN as sent, which holds
    // only because requests without a token have returned here.
    if ((status == 401 || status == 403) && !token_sent) {
        if (error_code == "RepoNotFound")
            return fmt::format("HTTP {}: no such repository (check the name; a private one needs HF_TOKEN)", status);
        return fmt::format("HTTP {}: this repository needs HF_TOKEN (a gated or private one)", status);
    }
    if (status == 401) return "HTTP 401: the hub refused HF_TOKEN (check the token)";
    if (status == 403) {
        return "HTTP 403: HF_TOKEN may not read this repository (for a gated one, accept its terms on the hub "
               "with the token's account)";
    }
    if (status == 404) {
        // A 404 for a listing can only mean the repository; for a file, the error code tells a
        // missing repository from a missing file.
        if (asked == Asked::repository || error_code == "RepoNotFound") return "HTTP 404: no such repository (check the name)";
        return "HTTP 404: no such file in the repository";
    }
    if (status == 416) {
        return "HTTP 416: the partial download does not match the file on the hub (delete it and rerun)";
    }
    if (status == 429) return "HTTP 429: the hub limits requests for now (rerun later)";
    if (status >= 500) return fmt::format("HTTP {}: the hub failed (rerun later)", status);
    return fmt::format("HTTP {}", status);
}

// The hub's own message: escaped, and cut short on a character boundary.
std::string hubMessage(std::string_view message) {
    // The limit counts bytes before escaping, so the escaped text may be longer. If a three-byte
    // character starts at the 199th byte, the cut leaves two of its bytes; these are dropped too
    // and 198 remain.
    if (message.size() > kHubMessageLimit) {
        message = message.substr(0, kHubMessageLimit);
        message.remove_suffix(base::utf8IncompleteTail(message));
    }
    return fmt::format("{}", base::logging::escaped(message));
}

}  // namespace

// A 429 with the message "slow down" gives "HTTP 429: the hub limits requests for now (rerun
// later); the hub said: slow down". Without a message the part from the semicolon on is left out.
std::string pullReason(long status, std::string_view error_code, std::string_view hub_message, Asked asked,
                       bool token_sent) {
    std::string reason = statusReason(status, error_code, asked, token_sent);
    if (!hub_message.empty()) reason += "; the hub said: " + hubMessage(hub_message);
    return reason;
}

base::Error downloadFailed(const std::string& text) { return {"downloadFailed", "Download failed: " + text}; }

base::Error listingRefused(long status, std::string_view repo_id) {
    if (status == 401) {
        return downloadFailed("Authentication required. Set HF_TOKEN environment variable or pass token to downloader.");
    }
    if (status == 403) {
        return downloadFailed("Access denied. You may need to accept the model's license at " +
                              hub_endpoint::repositoryWebAddress(repo_id));
    }
    return downloadFailed("HTTP " + std::to_string(status));
}

}  // namespace hub_refusals
