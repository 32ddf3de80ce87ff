#include "plugin/core/manifest.h"
