#pragma once
// Windows Data Protection backend of the secret store (compiled only on Windows).
#ifdef _WIN32
#include <optional>
#include <string>

#include "base/bytes.h"

namespace marvolane::windows {
bool dpapi_store(const std::string& slot, const Bytes& secret);
std::optional<Bytes> dpapi_load(const std::string& slot);
bool dpapi_clear(const std::string& slot);
std::string dpapi_status();
}  // namespace marvolane::windows
#endif
