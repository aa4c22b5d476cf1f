#pragma once
// One fuzz input through everything that reads untrusted container bytes: the header parser (with
// a write/read round trip as the property), the sealed private metadata parser and the "SEC4"
// splitter. Shared by the libFuzzer target and the deterministic smoke test in engine_tests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "engine/cipher.h"
#include "engine/container.h"
#include "engine/container_internal.h"

namespace marvolane::fuzzing {

inline void fuzz_container_input(const std::uint8_t* data, std::size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);

    try {
        EncryptionMetadata m = parse_header_bytes(raw, 1048576);
        // What we read, we write back and read again to the same clear fields.
        m.watermark.clear();
        m.owner.clear();
        m.original_name.clear();
        m.created_at.clear();
        m.source_path.clear();
        std::string rebuilt = build_header(m);
        EncryptionMetadata again = parse_header_bytes(rebuilt, 1048576);
        if (!(again == m)) std::abort();
        (void)_header_authenticated_payload(m);
        (void)_compute_header_signature(SecretBytes(Bytes(32, 1)), m);
    } catch (const Error&) {
    }

    // The input as the plaintext of sealed private metadata (as if the data key were known).
    static const SecretBytes key(Bytes(32, 7));
    try {
        EncryptionMetadata m;
        m.algorithm = size % 3 == 0 ? "HYBRID" : size % 3 == 1 ? "AESGCM" : "CHACHA20";
        m.original_name = "fallback.txt";
        m.private_meta_nonce = Bytes(12, 3);
        m.encrypted_private_metadata = encrypt_with_algorithm(m.algorithm, key, m.private_meta_nonce, raw);
        EncryptionMetadata opened = _open_private_metadata(m, key);
        if (opened.original_name.empty() || opened.original_name.find('/') != std::string::npos) std::abort();
        // And a seal that does not authenticate must fail, never crash.
        if (!m.encrypted_private_metadata.empty()) {
            m.encrypted_private_metadata[size % m.encrypted_private_metadata.size()] ^= 0x40;
            try {
                (void)_open_private_metadata(m, key);
                std::abort();
            } catch (const CipherAuthError&) {
            }
        }
    } catch (const ContainerFormatError&) {
    }

    try {
        LegacySec4 parts = parse_legacy_sec4(std::span<const std::uint8_t>(data, size));
        if (parts.ciphertext.data() < data || parts.ciphertext.data() + parts.ciphertext.size() > data + size) std::abort();
    } catch (const Error&) {
    }

    (void)safe_metadata_filename(raw, raw);
}

}  // namespace marvolane::fuzzing
