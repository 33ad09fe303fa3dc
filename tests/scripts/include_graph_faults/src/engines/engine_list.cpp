#include "engines/keel/keel_backend.h"
#include "engines/llama/llama_backend.h"
KeelBackend keel_row;
LlamaBackend llama_row;
