#include "plugin/effect/validate.h"
