#include "plugin/controller/manifest.h"
