#include "plugin/effect/params.h"
