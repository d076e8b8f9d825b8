#pragma once
// The sidecar bridge lives in cast/sidecar_bridge.h; this name stays for the code that includes it.
#include "cast/sidecar_bridge.h"
