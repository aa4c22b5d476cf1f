#pragma once
// Small secrets (32-byte keys) in the operating system's per-user credential store, by slot name.
// Never raises: answers a success flag, a value or nothing, and callers fall back.
#include <optional>
#include <string>

#include "base/bytes.h"

namespace marvolane {

inline constexpr const char* kSecretLabel = "Marrvolane";

bool store_secret(const std::string& slot, const Bytes& secret);
std::optional<Bytes> load_secret(const std::string& slot);
// True when the slot is gone afterwards or held nothing.
bool clear_secret(const std::string& slot);
// "secret-service" / "unavailable" on Linux, "keychain" on macOS, "dpapi"/"dpapi+tpm" on Windows.
std::string secret_store_status(const std::string& slot = "");

}  // namespace marvolane
