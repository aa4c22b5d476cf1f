#pragma once
// Module-private parts of the container format: the header signature's payload and the sealed
// private metadata.
#include <string>

#include "engine/container.h"

namespace marvolane {

// The JSON the header signature covers: header values except the signature, keys sorted.
std::string _header_authenticated_payload(const EncryptionMetadata& metadata);
Bytes _compute_header_signature(const SecretBytes& file_key, const EncryptionMetadata& metadata);

// Seals watermark, owner, name, creation time and source path (and the plaintext length when it is
// known) under the data key with a fresh nonce.
void _seal_private_metadata(EncryptionMetadata& metadata, const SecretBytes& data_key);
// Returns the record with the sealed values in place; unchanged when nothing is sealed. A seal that
// does not authenticate throws CipherAuthError.
EncryptionMetadata _open_private_metadata(const EncryptionMetadata& metadata, const SecretBytes& data_key);

}  // namespace marvolane
