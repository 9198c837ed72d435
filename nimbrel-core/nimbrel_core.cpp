#include "nimbrel-core/nimbrel_core.h"
