#include "plugin/core/import.h"
