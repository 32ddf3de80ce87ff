#include "plugin/core/registry.h"
