#pragma once
// For tests only: the published rows themselves, so that a kernel test can
// install Flash's, Pro's or GLM 5.2's shape as the active variant without a
// file. No product file but the validation that defines them includes this
// header.
#include "keel/keel_variant.h"

// Flash, Pro and GLM, indexed by KEEL_VARIANT_*.
extern keel_model_variant keel_variant_rows[3];
