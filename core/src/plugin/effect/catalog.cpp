#include "plugin/effect/catalog.h"
