#pragma once
// Renders through the public C interface and returns the text or the error.
#include <string>

#include <gtest/gtest.h>

#include "jinja/runtime.h"

namespace jinja_test {

struct Rendered {
    bool ok = false;
    std::string text;  // the output, or the last error when !ok
};

inline Rendered render(const std::string& tmpl, const char* messages = "[]", const char* tools = nullptr,
                       const char* extra = nullptr, int add_generation_prompt = 0) {
    char* out = jinja_render_chat(tmpl.c_str(), messages, tools, extra, add_generation_prompt);
    if (!out) {
        const char* e = jinja_last_error();
        return {false, e ? e : ""};
    }
    Rendered r{true, out};
    jinja_str_free(out);
    return r;
}

// The text after the final "Error: " of a positioned error, or the whole text.
inline std::string error_cause(const std::string& error) {
    auto at = error.rfind("\nError: ");
    return at == std::string::npos ? error : error.substr(at + 8);
}

// One table row: the template and either its output or the cause of its error.
struct Case {
    const char* tmpl;
    const char* expected;
    bool fails = false;  // expected is then the error's cause
};

inline void run_cases(const Case* begin, const Case* end, const char* messages = "[]") {
    for (const Case* c = begin; c != end; ++c) {
        auto r = render(c->tmpl, messages);
        if (c->fails) {
            EXPECT_FALSE(r.ok) << c->tmpl << " rendered " << r.text;
            EXPECT_EQ(error_cause(r.text), c->expected) << c->tmpl;
        } else {
            EXPECT_TRUE(r.ok) << c->tmpl << ": " << r.text;
            EXPECT_EQ(r.text, c->expected) << c->tmpl;
        }
    }
}

}  // namespace jinja_test
