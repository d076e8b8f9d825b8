/*
 * Flips a running flag; repeated starts or stops change nothing.
 */
#include "cast/cast_discovery.h"

void CastDiscovery::start() {
  if (running_) return;
  running_ = true;
}

void CastDiscovery::stop() { running_ = false; }
