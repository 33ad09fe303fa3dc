/*
 * Exposes a C interface whose render call records an error message for the calling thread and
 * returns null, for jinja_last_error to report.
 */
#include "jinja/runtime.h"

#include <cstdlib>
#include <string>

namespace {
thread_local std::string last_error;
}

extern "C" char* jinja_render_chat(const char*, const char*, const char*, const char*, int) {
    last_error = "template engine not available yet";
    return nullptr;
}

extern "C" const char* jinja_last_error(void) { return last_error.empty() ? nullptr : last_error.c_str(); }

extern "C" void jinja_str_free(char* p) { std::free(p); }
