#pragma once
// File keys kept for the length of one operation over many files (a folder encryption or decrypt,
// a vault sync, an import of several files, a resume of several jobs, an integrity walk), so that
// one password costs one key derivation per operation instead of one per file.
//
// Writing: every new container of the operation under one password and profile takes the same
// salt and file key (the first use draws the salt and derives); each keeps its own random data
// key, nonces and private metadata, and readers still derive from each header's salt and profile.
// Reading: a key derived for a header's (salt, profile) under a password is kept, so containers
// that share them (those written by one batch) cost one derivation.
//
// The caller creates one cache per operation and drops it when the operation ends; every key and
// password it holds is in a wiping type and is wiped then. Not shared by two threads at once.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace marvolane {

class FileKeyCache {
public:
    FileKeyCache();
    ~FileKeyCache();
    FileKeyCache(const FileKeyCache&) = delete;
    FileKeyCache& operator=(const FileKeyCache&) = delete;

    struct WriteKey {
        Bytes salt;
        SecretBytes file_key;
    };
    // The salt and file key of new containers under `password` and the write profile `profile`.
    const WriteKey& write_key(std::string_view password, const std::string& profile);
    // The file key of a container with this salt and profile under `password`; `derive` is how
    // (the reader's own derivation, which knows how to read older profiles).
    template <typename Derive>
    const SecretBytes& read_key(std::string_view password, const Bytes& salt, const std::string& profile, Derive derive) {
        if (const SecretBytes* found = find(password, salt, profile)) return *found;
        SecretBytes key = derive();
        ++derivations_;
        return keep(password, salt, profile, std::move(key));
    }
    // Whether new containers under `password` already have their key (so write_key derives nothing).
    bool holds_write_key(std::string_view password) const;
    // Drops every key now (also done on destruction).
    void clear();
    // Derivations done through this cache so far (for the benchmarks and tests).
    int derivations() const { return derivations_; }

private:
    struct Entry {
        SecretBytes password;
        Bytes salt;
        std::string profile;
        SecretBytes file_key;
    };
    const SecretBytes* find(std::string_view password, const Bytes& salt, const std::string& profile) const;
    const SecretBytes& keep(std::string_view password, const Bytes& salt, const std::string& profile, SecretBytes key);

    std::vector<std::unique_ptr<Entry>> read_;
    struct Writer {
        SecretBytes password;
        std::string profile;
        WriteKey key;
    };
    std::vector<std::unique_ptr<Writer>> write_;
    int derivations_ = 0;
};

}  // namespace marvolane
