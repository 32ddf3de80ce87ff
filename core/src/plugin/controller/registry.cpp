#include "plugin/controller/registry.h"
