// A comment may name keel and llama.cpp, and so may a string.
#include "engines/keel/keel_backend.h"
const char* word = "keel";
bool serves(const Summary& m) { return m.keel || keel_open() || ollama_tags(5'000); }
LlamaBackend* backend;
