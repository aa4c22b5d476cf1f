#pragma once
// How this device is named in trust records and lockout counters.
#include <string>

namespace marvolane {

// Host name + "|" + operating-system name + "|" + machine architecture ("box|Linux|x86_64").
std::string device_fingerprint();
// The host name, or "desktop" when it cannot be read.
std::string device_label();

}  // namespace marvolane
