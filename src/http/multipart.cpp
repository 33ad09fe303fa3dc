#include "http/multipart.h"

#include <algorithm>

namespace multipart {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The index of `needle` in `hay` from `from`, compared without regard to ASCII case.
std::size_t findNoCase(std::string_view hay, std::string_view needle, std::size_t from = 0) {
    if (needle.size() > hay.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
        bool same = true;
        for (std::size_t j = 0; j < needle.size() && same; ++j) same = lower(hay[i + j]) == lower(needle[j]);
        if (same) return i;
    }
    return std::string_view::npos;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && findNoCase(s.substr(0, prefix.size()), prefix) == 0;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Fills the part's fields from its header block, line by line.
void readHeaders(std::string_view headers, Part& part) {
    constexpr std::string_view kDisposition = "content-disposition:";
    constexpr std::string_view kType = "content-type:";
    while (true) {
        std::size_t end = headers.find("\r\n");
        std::string_view line = headers.substr(0, end);
        if (line.size() >= 20 && startsWithNoCase(line, kDisposition)) {
            part.name = paramValue(line, "name=").value_or(std::string_view{});
            part.filename = paramValue(line, "filename=");
        } else if (line.size() >= 13 && startsWithNoCase(line, kType)) {
            part.contentType = trimBlanks(line.substr(kType.size()));
        }
        if (end == std::string_view::npos) return;
        headers.remove_prefix(end + 2);
    }
}

}  // namespace

std::optional<std::string_view> boundaryFromContentType(std::string_view value) {
    if (value.size() < 19 || findNoCase(value, "multipart/form-data") == std::string_view::npos) return std::nullopt;
    std::size_t at = findNoCase(value, "boundary=");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + 9;
    while (i < value.size() && isBlank(value[i])) ++i;
    if (i >= value.size()) return std::nullopt;
    if (value[i] == '"') {
        std::size_t close = value.find('"', i + 1);
        if (close == std::string_view::npos || close == i + 1) return std::nullopt;
        return value.substr(i + 1, close - i - 1);
    }
    std::size_t end = value.find_first_of("\n\r ;", i);
    std::string_view boundary = value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (boundary.empty() || boundary.size() > kMaxBoundary) return std::nullopt;
    return boundary;
}

std::optional<std::string_view> paramValue(std::string_view line, std::string_view key) {
    std::size_t from = 0;
    while (true) {
        std::size_t at = findNoCase(line, key, from);
        if (at == std::string_view::npos) return std::nullopt;
        std::size_t before = at;
        while (before > 0 && isBlank(line[before - 1])) --before;
        if (at == 0 || (before > 0 && line[before - 1] == ';')) {
            std::string_view rest = line.substr(at + key.size());
            if (rest.empty()) return std::nullopt;
            if (rest.front() == '"') {
                std::size_t close = rest.find('"', 1);
                if (close == std::string_view::npos) return std::nullopt;
                return rest.substr(1, close - 1);
            }
            std::string_view value = rest.substr(0, rest.find_first_of(" ;"));
            if (value.empty()) return std::nullopt;
            return value;
        }
        from = at + 1;
    }
}

Iterator::Iterator(std::string_view body, std::string_view boundary) : body_(body) {
    const std::size_t n = std::min(boundary.size(), kMaxBoundary);
    delimiter_[0] = '-';
    delimiter_[1] = '-';
    std::copy_n(boundary.data(), n, delimiter_.data() + 2);
    delimiterLength_ = n + 2;
}

std::optional<Part> Iterator::next() {
    if (done_) return std::nullopt;
    auto stop = [this] {
        done_ = true;
        return std::nullopt;
    };
    std::size_t at = body_.find(delimiter(), position_);
    if (at == std::string_view::npos) return stop();
    std::size_t headerStart = at + delimiterLength_;
    std::string_view behind = body_.substr(headerStart);
    if (behind.starts_with("\r\n")) headerStart += 2;
    else if (behind.starts_with("--")) return stop();
    else if (behind.starts_with("\n")) headerStart += 1;
    else return stop();

    std::size_t headerEnd = body_.find("\r\n\r\n", headerStart);
    if (headerEnd == std::string_view::npos) return stop();
    const std::size_t dataStart = headerEnd + 4;

    Part part;
    std::size_t following = body_.find(delimiter(), dataStart);
    if (following != std::string_view::npos) {
        std::size_t dataEnd = following;
        if (dataEnd >= dataStart + 2 && body_.substr(dataEnd - 2, 2) == "\r\n") dataEnd -= 2;
        part.data = body_.substr(dataStart, dataEnd - dataStart);
        position_ = following;
    } else {
        part.data = body_.substr(dataStart);
        position_ = body_.size();
        done_ = true;
    }
    readHeaders(body_.substr(headerStart, headerEnd - headerStart), part);
    return part;
}

}  // namespace multipart
