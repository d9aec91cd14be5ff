// The identity a master addresses a simulated instrument by: the first
// bytes of what its command 0 reply gives (preambles, manufacturer, device
// type, device id), without a search.
#pragma once

#include "core/frame.h"
#include "simulated_instruments/instrument.h"

namespace hart::testing {

inline DeviceIdentity IdentityOf(const sim::InstrumentConfig& config) {
  DeviceIdentity device{};
  device.preambleCount = config.preamblesRequired;
  device.manufacturerId = config.manufacturerId;
  device.deviceType = config.deviceType;
  for (int i = 0; i < 3; ++i) device.deviceId[i] = config.deviceId[i];
  return device;
}

}  // namespace hart::testing
