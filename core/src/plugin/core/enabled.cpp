#include "plugin/core/enabled.h"
