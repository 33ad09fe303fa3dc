// POST /v1/load-model, /v1/unload-model and /v1/models/rescan.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error_names.h"
#include "base/json_read.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "http/server_gates.h"
#include "http/server_response.h"
#include "http/server_routing.h"

namespace http {

namespace {

// Both members keep their defaults when the body lacks them or gives them another type, so an
// empty model later reaches the backend as the default model and makeDefault has to be asked for
// explicitly.
struct LoadBody {
    std::string model;
    bool makeDefault = false;
};

// Reads leniently and has no error result: a body that is no usable JSON object still yields a
// LoadBody. Both the load and the unload route use it, the latter taking only the model.
LoadBody parseLoadBody(std::string_view body) {
    LoadBody out;
    auto json = base::parseRequestJson(body);
    // Text that fails to parse as JSON still gets a search for a model name. The name found there
    // is raw body text, hence the unescaping of slashes, and "default" stays false on this path.
    if (json.is_discarded()) {
        out.model = unescapeJsonSlashes(parseModelFromBody(body).value_or(std::string_view{}));
        return out;
    }
    // Valid JSON of another shape, such as [1] or "x", counts as a request that names no model.
    if (!json.is_object()) return out;
    if (auto it = json.find("model"); it != json.end() && it->is_string()) out.model = it->get<std::string>();
    // Only a JSON boolean counts: {"default":1} and {"default":"true"} leave the default model as
    // it is.
    if (auto it = json.find("default"); it != json.end() && it->is_boolean()) out.makeDefault = it->get<bool>();
    return out;
}

// The last component of a path id, trailing slashes ignored.
std::string lastComponent(std::string_view id) {
    while (id.size() > 1 && id.back() == '/') id.remove_suffix(1);
    // "/models/tiny/" has become "/models/tiny" by now, and the text after the last slash is
    // "tiny". An id without a slash comes back whole.
    auto slash = id.rfind('/');
    return std::string(slash == std::string_view::npos ? id : id.substr(slash + 1));
}

// The peer's entry text for <model>@<peer>, when that peer lists it.
std::optional<std::string> peerEntryFor(LanState& lan, std::string_view id) {
    // Splitting at the last '@' lets the model part hold one itself: "a@b@desk" is model "a@b" on
    // peer "desk".
    auto at = id.rfind('@');
    std::string_view model = id.substr(0, at), peerName = id.substr(at + 1);
    // The peer list is read under its mutex, and the result is an owned string, so the caller
    // sends it after the lock is gone and a slow client cannot hold up other users of the list.
    std::lock_guard lock(lan.mutex);
    // A peer of the right name that lacks the model does not end the search, so a second peer of
    // the same name is still looked at.
    for (const auto& peer : lan.peers) {
        if (peer.name != peerName) continue;
        for (const auto& pm : peer.models)
            if (pm.id == model) return pm.entryText;
    }
    return std::nullopt;
}

// A failed load of the load-model route: the errors with an answer of their
// own are answered as the model stage answers them, any other with a 500
// that names it.
base::Result<void> answerLoadModelError(ServerState& state, Conn& conn, const base::Error& error, std::string_view id) {
    const std::string& name = error.name;
    if (name == base::errors::kUnknownModelId || name == base::errors::kLoadFailed || name == base::errors::kNoDefaultModel ||
        name == base::errors::kInsufficientMemory || name == base::errors::kNotEnoughMemory)
        return answerLoadError(state, conn, error, id);
    // What arrives here, for instance NotLoaded, is sent as "Failed to load model: NotLoaded".
    base::logging::warn("  -> 500 ({}) on /v1/load-model", name);
    return sendErrorResponse(conn, "500 Internal Server Error", "model_load_failed", "Failed to load model: " + name,
                             500);
}

base::Result<void> sendJson(Conn& conn, std::string_view body) {
    return sendResponse(conn, "200 OK", "application/json", body);
}

// The returned view points into storage, which must therefore outlive its use and not be shared by
// two calls in one expression. A missing value becomes the bare word null, which is why the
// answer's format string puts no quotes around this field.
std::string_view optNull(const std::optional<std::string>& s, std::string& storage) {
    storage = s ? jsonEscape(*s) : std::string("null");
    return storage;
}

}  // namespace

// Looks up why the load failed by peeking at the registry entry, which takes no reference and
// starts no new load. The recorded text is used only while the entry is still in the error state;
// otherwise the general message goes out.
base::Result<void> sendLoadFailedResponse(ServerState& state, Conn& conn, std::string_view id) {
    std::string name(id);
    // An empty id and "vantor" both stand for the default model, but peek wants an exact name, so
    // they are resolved first. With no default configured the name stays empty and the lookup is
    // skipped.
    if (name.empty() || name == "vantor") name = state.backend.defaultModel().value_or(std::string{});
    if (!name.empty()) {
        auto entry = state.backend.peek(name);
        if (entry && entry->state == EntryState::error && entry->errorText)
            return sendErrorResponse(conn, "500 Internal Server Error", "model_load_failed",
                                     "Model load failed: " + *entry->errorText, 500);
    }
    return sendErrorResponse(conn, "500 Internal Server Error", "model_load_failed", "Model load failed", 500);
}

// Resolves the id in three steps: a model listed by a peer is answered from that peer's entry, a
// path is registered and replaced by its name, and anything else goes to the backend as it is.
// Once ensureLoaded succeeds, every way out has to release the lease.
base::Result<void> handleLoadModelStrict(ServerState& state, Conn& conn, std::string_view body) {
    ModelBackend& backend = state.backend;
    LoadBody req = parseLoadBody(body);
    std::string id = req.model;

    // Nothing is loaded here for a peer's model. An id that looks remote but that no peer lists
    // falls through and is tried as a local name.
    if (state.lan && looksRemote(id)) {
        if (auto entry = peerEntryFor(*state.lan, id)) return sendJson(conn, "{\"model\":" + *entry + "}");
    }

    // The permission check stands before registerByPath, so a refused client neither adds a
    // registry entry nor learns from the answer whether the path exists.
    if (id.starts_with('/')) {
        if (!localOrKeyed(state.config.apiKey, conn.peer()))
            return sendErrorResponse(conn, "403 Forbidden", "forbidden",
                                     "Loading a model by path is allowed only from this machine or with the API key",
                                     403);
        auto name = backend.registerByPath(id);
        if (!name) {
            const auto& e = name.error().name;
            if (e == "InvalidModelPath" || e == "ModelDirNotFound") {
                const std::string& why = name.error().detail;
                return sendErrorResponse(conn, "404 Not Found", "model_not_found",
                                         why.empty() ? std::string("No loadable model directory at that path")
                                                     : "No loadable model directory at that path (" + why + ")",
                                         404);
            }
            if (e == "UnsupportedArch")
                return sendErrorResponse(conn, "400 Bad Request", "invalid_request_error",
                                         "Model at that path has an unsupported model_type", 400);
            if (e == "UnsupportedQuantMode")
                return sendErrorResponse(conn, "400 Bad Request", "invalid_request_error",
                                         "Model at that path has an unsupported quantization mode", 400);
            if (e == "IncompleteMediaPack")
                return sendErrorResponse(
                    conn, "400 Bad Request", "invalid_request_error",
                    "Model at that path is an incomplete media pack (weights still downloading, or a partial copy)",
                    400);
            // An error without an answer of its own goes back to the caller, with nothing written
            // to the connection yet.
            return std::unexpected(name.error());
        }
        // From here on id is the registered name, which ensureLoaded and its error answer use
        // instead of the path.
        id = *name;
    }

    // This may load the model and so take long. On success it holds one reference; on failure
    // there is no lease to give back.
    auto lease = backend.ensureLoaded(id);
    if (!lease) return answerLoadModelError(state, conn, lease.error(), id);

    // The summary is a copy, so its fields stay usable after the lease is released below.
    ModelSummary m = backend.summaryOf(*lease);
    if (req.makeDefault) {
        // The name comes from the summary, because the request may have left the id empty or
        // written "vantor".
        if (backend.setDefault(m.name)) base::logging::info("[registry] default model -> {} (load-model request)", base::logging::escaped(m.name));
    }
    if (!m.config) {
        backend.release(*lease);
        return sendErrorResponse(conn, "500 Internal Server Error", "model_not_ready",
                                 "Loaded model has no parsed config", 500);
    }
    // Declared before the format call because optNull returns a view into it.
    std::string drafterPath;
    std::string answer = fmt::format(
        "{{\"model\":{{\"id\":{},\"object\":\"model\",\"loaded\":true,\"state\":\"ready\",\"bytes_resident\":{},"
        "\"bytes_on_disk\":{},\"drafter_loaded\":{},\"drafter_path\":{}}}}}",
        jsonEscape(m.name.empty() ? m.config->modelType : m.name), m.bytesResident,
        m.bytesOnDisk ? std::to_string(*m.bytesOnDisk) : std::string("null"), m.drafter,
        optNull(m.drafterPath, drafterPath));
    // The reference goes back before the answer is sent, so a client that reads slowly does not
    // keep the model in use.
    backend.release(*lease);
    return sendJson(conn, answer);
}

// The backend's unload waits for the model's running requests, so this connection's thread can
// block here until they finish.
base::Result<void> handleUnloadModelStrict(ServerState& state, Conn& conn, std::string_view body) {
    ModelBackend& backend = state.backend;
    std::string id = parseLoadBody(body).model;
    // A path is cut down to its folder name, not registered: "/models/tiny" unloads the entry
    // "tiny". No file access and no permission check by path is involved.
    if (id.starts_with('/')) id = lastComponent(id);

    // A peer's model holds no memory here, so there is nothing to unload and the answer is plain
    // success. Peeking first keeps a local entry whose name merely looks remote on the normal
    // path.
    if (state.lan && looksRemote(id) && !backend.peek(id)) return sendJson(conn, "{\"status\":\"ok\"}");

    if (auto done = backend.unload(id); !done) {
        const auto& e = done.error().name;
        if (e == base::errors::kUnknownModelId)
            return sendErrorResponse(conn, "404 Not Found", "model_not_found", "Unknown model id", 404);
        if (e == base::errors::kNoDefaultModel)
            return sendErrorResponse(conn, "503 Service Unavailable", "no_model", "No default model configured", 503);
        if (e == base::errors::kShutdown)
            return sendErrorResponse(conn, "503 Service Unavailable", "shutting_down", "Server is shutting down",
                                     503);
        return sendErrorResponse(conn, "500 Internal Server Error", "model_unload_failed", "Model unload failed", 500);
    }
    // The empty id, which unloaded the default model, is reported back as "vantor", the other
    // spelling the backend takes for it.
    return sendJson(conn, fmt::format("{{\"model\":{{\"id\":{},\"object\":\"model\",\"loaded\":false,"
                                      "\"state\":\"unloaded\"}}}}",
                                      jsonEscape(id.empty() ? std::string_view("vantor") : std::string_view(id))));
}

base::Result<void> handleModelsRescan(ServerState& state, Conn& conn) {
    auto added = state.backend.rescan();
    if (!added) {
        base::logging::warn("/v1/models/rescan failed: {}", added.error().name);
        return sendErrorResponse(conn, "500 Internal Server Error", "internal_error", "Model rescan failed", 500);
    }
    // Finding nothing new is a success as well: the client gets {"added":0} and the log stays
    // quiet.
    if (*added) base::logging::info("[registry] rescan added {} model(s)", *added);
    return sendJson(conn, fmt::format("{{\"added\":{}}}", *added));
}

}  // namespace http
