#pragma once
#include "pool_private.h"
