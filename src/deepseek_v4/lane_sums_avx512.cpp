// The lane loops built for the avx512 instruction set.
#define DSV4_LANES_NS avx512_lanes
#include "deepseek_v4/lane_sums_impl.h"
