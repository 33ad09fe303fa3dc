// The lane loops built for the baseline x86-64 instruction set (the scalar choice).
#define DSV4_LANES_NS baseline_lanes
#include "deepseek_v4/lane_sums_impl.h"
