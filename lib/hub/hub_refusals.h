#pragma once
// The texts users see when the hub refuses, in each program's own words: the
// server's pulls tell the status with what to do about it and the hub's own
// message; the image program's downloads fail with "downloadFailed" errors.
#include <string>
#include <string_view>

#include "base/error.h"

namespace hub_refusals {

// What the refused request asked for.
enum class Asked { repository, file };

// The pull's account of a refusal (status 400 and up), after "could not list
// org/repo: " or "download failed for {file}: ": the status with what to do
// about it ("HTTP 404: no such repository (check the name)"), then "; the hub
// said: " and the hub's message, escaped and cut to 200 bytes on a character
// boundary, when it gave one. `token_sent`: whether the request carried the
// hub token.
std::string pullReason(long status, std::string_view error_code, std::string_view hub_message, Asked asked,
                       bool token_sent);

// The downloads' refusals: name "downloadFailed", detail "Download failed: " + text.
base::Error downloadFailed(const std::string& text);

// A download's refused listing: what to do about a 401 or a 403 (the
// repository's web page, where its license is accepted), else "HTTP <status>".
base::Error listingRefused(long status, std::string_view repo_id);

}  // namespace hub_refusals
