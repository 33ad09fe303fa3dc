#include "pool_private.h"
