#pragma once
#include "engines/keel/keel_backend.h"
struct LlamaBackend {};
