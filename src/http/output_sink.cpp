#include "http/output_sink.h"

namespace http {

base::Result<void> ByteSink::response(std::string_view head, std::string_view body) {
    if (auto w = write(head); !w) return w;
    if (!body.empty())
        if (auto w = write(body); !w) return w;
    return flush();
}

base::Result<void> ByteSink::streamBytes(std::string_view bytes) {
    if (auto w = write(bytes); !w) return w;
    return flush();
}

base::Result<void> ByteSink::event(std::string_view name, std::string_view data) {
    if (!name.empty())
        for (std::string_view piece : {std::string_view("event: "), name, std::string_view("\n")})
            if (auto w = write(piece); !w) return w;
    for (std::string_view piece : {std::string_view("data: "), data, std::string_view("\n\n")})
        if (auto w = write(piece); !w) return w;
    return flush();
}

base::Result<void> WsBridge::response(std::string_view, std::string_view body) {
    if (body.empty()) return {};
    return sendText(body);
}

base::Result<void> WsBridge::streamBytes(std::string_view) { return {}; }

base::Result<void> WsBridge::event(std::string_view, std::string_view data) { return sendText(data); }

}  // namespace http
