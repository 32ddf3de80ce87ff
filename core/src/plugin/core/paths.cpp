#include "plugin/core/paths.h"
