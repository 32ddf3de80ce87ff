#include "plugin/extension/registry.h"
