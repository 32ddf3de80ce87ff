#include "plugin/core/scan.h"
