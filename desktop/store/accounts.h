#pragma once
// Local accounts: scrypt-derived password and recovery keys, each sealing the account key.
#include <cstdint>
#include <string>

#include "store/bytes.h"

namespace marvolane {

// A signed-in owner. The 32-byte account key binds containers to the account and seals small secrets.
struct UserSession {
    std::int64_t user_id = 0;
    std::string username;
    SecretBytes account_key;
};

}  // namespace marvolane
