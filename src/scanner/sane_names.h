// How a SANE device is named to the user. Shared by discovery and
// corvane-scan-engine, which must find a device by the same name. Pure and
// safe on any thread; it cannot fail (absent fields name nothing).
#pragma once

#include <sane/sane.h>

#include <string>

namespace corvane::scanner {

// Vendor and model as SANE reports them, joined by a space.
inline std::string device_display_name(const SANE_Device& device) {
  std::string vendor = device.vendor ? device.vendor : "";
  std::string model = device.model ? device.model : "";
  if (vendor.empty()) return model;
  if (model.empty()) return vendor;
  return vendor + " " + model;
}

}  // namespace corvane::scanner
