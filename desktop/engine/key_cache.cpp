/*
 * Remembers derived file keys in a list for writing and a list for reading, matched by password
 * and exact profile text, plus the salt when reading. On a miss write_key draws a salt, derives,
 * and also files the result through keep, so that find can serve a later read. Entries sit behind
 * unique_ptr, so returned references survive later insertions but end at clear.
 */
#include "engine/key_cache.h"

#include "engine/container.h"
#include "engine/kdf.h"

namespace marvolane {

namespace {

bool same_secret(const SecretBytes& kept, std::string_view given) {
    return kept.size() == given.size() &&
           constant_time_equal(kept.data(), kept.size(), reinterpret_cast<const std::uint8_t*>(given.data()), given.size());
}

}  // namespace

FileKeyCache::FileKeyCache() = default;
FileKeyCache::~FileKeyCache() = default;

// The derivation count is left alone, so it spans the life of the cache.
void FileKeyCache::clear() {
    read_.clear();
    write_.clear();
}

const FileKeyCache::WriteKey& FileKeyCache::write_key(std::string_view password, const std::string& profile) {
    for (const auto& w : write_)
        if (w->profile == profile && same_secret(w->password, password)) return w->key;
    auto w = std::make_unique<Writer>();
    w->password = SecretBytes(password);
    w->profile = profile;
    w->key.salt = random_bytes(kSaltLength);
    // Settings missing from the text come from the built-in defaults, not from the environment.
    w->key.file_key = derive_file_key(password, w->key.salt, parse_kdf_profile(profile, "MULTI_V1", KdfSettings{}));
    ++derivations_;
    // The batch's own containers are read back (a check, a later step of the same operation)
    // under the same key.
    keep(password, w->key.salt, profile, w->key.file_key);
    write_.push_back(std::move(w));
    return write_.back()->key;
}

bool FileKeyCache::holds_write_key(std::string_view password) const {
    for (const auto& w : write_)
        if (same_secret(w->password, password)) return true;
    return false;
}

// The caller must not use the pointer after clear.
const SecretBytes* FileKeyCache::find(std::string_view password, const Bytes& salt, const std::string& profile) const {
    for (const auto& e : read_)
        if (e->salt == salt && e->profile == profile && same_secret(e->password, password)) return &e->file_key;
    return nullptr;
}

const SecretBytes& FileKeyCache::keep(std::string_view password, const Bytes& salt, const std::string& profile,
                                      SecretBytes key) {
    auto e = std::make_unique<Entry>();
    e->password = SecretBytes(password);
    e->salt = salt;
    e->profile = profile;
    e->file_key = std::move(key);
    read_.push_back(std::move(e));
    return read_.back()->file_key;
}

}  // namespace marvolane
