#include "platform/hub_endpoint.h"

#include <cstdlib>

namespace hub_endpoint {

std::string baseAddress() {
    std::string base = "https://huggingface.co";
    if (const char* endpoint = std::getenv("HF_ENDPOINT"); endpoint != nullptr && *endpoint != '\0') base = endpoint;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

std::string repositoryWebAddress(std::string_view repo_id) { return baseAddress() + "/" + std::string(repo_id); }

}  // namespace hub_endpoint
