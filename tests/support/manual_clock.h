#pragma once
// Tests use base::ScopedManualClock (base/scheduler.h) to drive the main queue's time by hand.
#include "base/scheduler.h"
