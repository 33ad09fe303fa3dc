#include "models/model_registry.h"

namespace model_registry {

std::string_view stateName(State state) {
    switch (state) {
        case State::unloaded: return "unloaded";
        case State::loading: return "loading";
        case State::ready: return "ready";
        case State::error: return "error";
        case State::evicting: return "evicting";
    }
    return "unloaded";
}

}  // namespace model_registry
