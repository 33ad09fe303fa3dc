#pragma once
// Everything of the array runtime.
#include "mx/array.h"
#include "mx/compile.h"
#include "mx/conv.h"
#include "mx/custom_kernel.h"
#include "mx/device.h"
#include "mx/dtype.h"
#include "mx/fast.h"
#include "mx/io.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
