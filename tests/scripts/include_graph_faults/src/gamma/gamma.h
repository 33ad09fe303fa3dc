#pragma once
#include "alpha/alpha.h"
#include "pool_private.h"
