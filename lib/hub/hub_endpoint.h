#pragma once
// Where the model hub answers and the addresses of what it serves: its base
// address ($HF_ENDPOINT, read here alone), a repository's web page, its
// listings and its files, and which repository ids may go into them.
//
//   const std::string url = hub_endpoint::fileAddress("org/repo", "weights v2.safetensors");
#include <string>
#include <string_view>

namespace hub_endpoint {

// $HF_ENDPOINT without trailing slashes (one character is always kept), else
// the public hub.
std::string baseAddress();

// The hub's web page of a repository: base address + "/" + repository id.
std::string repositoryWebAddress(std::string_view repo_id);

// The listing of a folder of the repository's main revision ("" for the
// root): the entries directly inside it, or every entry below it.
std::string treeAddress(std::string_view repo_id, std::string_view folder, bool recursive);

// A file of the repository's main revision, its path percent-encoded.
std::string fileAddress(std::string_view repo_id, std::string_view path);

// Every byte of a repository path percent-encoded but letters, digits and
// "-_.~/".
std::string encodedPath(std::string_view path);

// Whether `id` is "org/repo" (or, when `bare_name_allowed`, also "repo") in
// the hub's id alphabet: letters, digits, '-', '_' and '.', no segment empty,
// "." or "..". Nothing else reaches an address or a folder name.
bool isRepositoryId(std::string_view id, bool bare_name_allowed = false);

}  // namespace hub_endpoint
