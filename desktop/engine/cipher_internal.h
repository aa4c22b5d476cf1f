#pragma once
// Module-private part of the cipher suite: the two subkeys of "HYBRID".
#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/cipher.h"

namespace marvolane {

// KA = SHA-256(K || "EBKUSAPSJ_EIJ_EOXJF"), KC = SHA-256(K || "CQODDGKGQ_IVWSRR_BQIRE").
std::pair<SecretBytes, SecretBytes> _derive_hybrid_subkeys(const std::uint8_t* key, std::size_t key_len);
inline std::pair<SecretBytes, SecretBytes> _derive_hybrid_subkeys(const SecretBytes& key) {
    return _derive_hybrid_subkeys(key.data(), key.size());
}

}  // namespace marvolane
