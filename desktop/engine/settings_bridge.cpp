// The engine's short forms that read policy values from the settings store. Kept apart from the
#include "engine/kdf_internal.h"
// pure functions so that those can be used (and tested) without a store.
#include "engine/kdf.h"
#include "engine/policy.h"
#include "store/config.h"

namespace marvolane {

KdfProfile _parse_kdf_profile(std::optional<std::string_view> profile) {
    KdfEnvironment env = read_kdf_environment();
    return parse_kdf_profile(profile.value_or(""), env.default_profile,
                             current_kdf_settings(env, get_policy_min_argon2_memory_mb()));
}

std::string _build_write_kdf_profile(std::optional<std::string_view> profile) {
    KdfEnvironment env = read_kdf_environment();
    return build_write_kdf_profile(profile.value_or(env.default_profile), env, get_policy_min_argon2_memory_mb());
}

SecretBytes derive_file_key(std::string_view password, const Bytes& salt, std::optional<std::string_view> profile) {
    return derive_file_key(password, salt, _parse_kdf_profile(profile));
}

std::string choose_algorithm(std::string_view preferred) {
    return choose_algorithm(preferred, get_policy_forced_algorithm());
}

void enforce_file_policy(const std::filesystem::path& path) {
    enforce_file_policy(path, get_policy_allowed_extensions(), get_policy_max_file_size_mb());
}

}  // namespace marvolane
