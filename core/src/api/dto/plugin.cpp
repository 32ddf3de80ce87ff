#include "api/dto/plugin.h"
