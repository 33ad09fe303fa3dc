// The lane loops built for the avx2 instruction set.
#define DSV4_LANES_NS avx2_lanes
#include "deepseek_v4/lane_sums_impl.h"
