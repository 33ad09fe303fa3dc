#pragma once
// Where the model hub answers: its base address, for the API, file and web
// addresses alike.
#include <string>
#include <string_view>

namespace hub_endpoint {

// $HF_ENDPOINT without trailing slashes, else the public hub.
std::string baseAddress();

// The hub's web page of a repository: base address + "/" + repository id.
std::string repositoryWebAddress(std::string_view repo_id);

}  // namespace hub_endpoint
