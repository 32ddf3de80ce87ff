#include "plugin/effect/registry.h"
