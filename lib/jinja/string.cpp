#include "jinja/string.h"

#include "base/text.h"
#include "jinja/value.h"

namespace jinja {

bool is_space_byte(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

namespace {
bool is_lower_byte(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_upper_byte(unsigned char c) { return c >= 'A' && c <= 'Z'; }
}  // namespace

string::string(std::string text, bool is_input) { parts.push_back(string_part{is_input, std::move(text)}); }

string::string(string&& other) noexcept : parts(std::move(other.parts)) { other.parts.clear(); }

string& string::operator=(string&& other) noexcept {
    if (this != &other) {
        parts = std::move(other.parts);
        other.parts.clear();
    }
    return *this;
}

string& string::mark_input() {
    for (auto& p : parts) p.is_input = true;
    return *this;
}

string& string::mark_input_based_on(const string& other) {
    for (const auto& p : other.parts)
        if (!p.is_input) return *this;
    return mark_input();
}

std::string string::str() const {
    if (parts.size() == 1) return parts[0].val;
    std::string out;
    out.reserve(length());
    for (const auto& p : parts) out += p.val;
    return out;
}

std::size_t string::length() const {
    std::size_t n = 0;
    for (const auto& p : parts) n += p.val.size();
    return n;
}

void string::hash_update(hasher& h) const {
    for (const auto& p : parts) h.update(p.val.data(), p.val.size());
}

string string::append(const string& other) {
    parts.insert(parts.end(), other.parts.begin(), other.parts.end());
    return *this;
}

string string::uppercase() {
    for (auto& p : parts)
        for (auto& c : p.val) c = base::asciiUpper(c);
    return *this;
}

string string::lowercase() {
    for (auto& p : parts)
        for (auto& c : p.val) c = base::asciiLower(c);
    return *this;
}

string string::capitalize() {
    for (auto& p : parts) {
        for (std::size_t i = 0; i < p.val.size(); ++i)
            p.val[i] = i == 0 ? base::asciiUpper(p.val[i]) : base::asciiLower(p.val[i]);
    }
    return *this;
}

string string::titlecase() {
    for (auto& p : parts) {
        bool after_space = true;
        for (auto& c : p.val) {
            if (is_space_byte(static_cast<unsigned char>(c))) {
                after_space = true;
                continue;
            }
            c = after_space ? base::asciiUpper(c) : base::asciiLower(c);
            after_space = false;
        }
    }
    return *this;
}

string string::strip(bool left, bool right, const std::optional<std::string>& chars) {
    const std::string_view removable = chars ? std::string_view(*chars) : base::kAsciiWhitespace;
    if (left) {
        while (!parts.empty()) {
            auto& v = parts.front().val;
            v.erase(0, v.size() - base::trimLeft(v, removable).size());
            if (!v.empty()) break;
            parts.erase(parts.begin());
        }
    }
    if (right) {
        while (!parts.empty()) {
            auto& v = parts.back().val;
            v.resize(base::trimRight(v, removable).size());
            if (!v.empty()) break;
            parts.pop_back();
        }
    }
    return *this;
}

bool string::is_uppercase() const {
    for (const auto& p : parts)
        for (unsigned char c : p.val)
            if (is_lower_byte(c)) return false;
    return true;
}

bool string::is_lowercase() const {
    for (const auto& p : parts)
        for (unsigned char c : p.val)
            if (is_upper_byte(c)) return false;
    return true;
}

}  // namespace jinja
