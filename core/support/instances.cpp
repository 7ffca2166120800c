// The standard instances every unit of an unoptimised tree declares (instances.hpp).
#include "core/support/instances.hpp"

RZ_STANDARD_INSTANCES()
