#pragma once
// Module-private parts of key derivation: the profile in force, as read and as written.
#include <optional>
#include <string>
#include <string_view>

#include "engine/kdf.h"

namespace marvolane {

// The profile of the environment and policy (or of `profile`) as it is read...
KdfProfile _parse_kdf_profile(std::optional<std::string_view> profile = std::nullopt);
// ...and as a new container records it (every setting named).
std::string _build_write_kdf_profile(std::optional<std::string_view> profile = std::nullopt);

}  // namespace marvolane
