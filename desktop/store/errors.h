#pragma once
// Errors raised by the store and the engine. Each carries a fixed English sentence that upper
// layers show unchanged (and in a few places recognise by substring, compared without case).
#include <stdexcept>
#include <string>

namespace marvolane {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Any failure of the local database (SQLite errors, unsupported file contents).
class DatabaseError : public Error {
public:
    using Error::Error;
};

// A database failure of the surroundings: no writable folder, a rename that keeps being denied.
class OperationalDatabaseError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

// The encrypted database blob did not authenticate (wrong key or altered file).
class AuthenticationError : public Error {
public:
    using Error::Error;
};

// An operating-system failure (permission, I/O); carries the errno-style message.
class OsError : public Error {
public:
    using Error::Error;
};

// Case-insensitive substring test used between layers ("invalid file password", "permission denied").
bool error_mentions(const std::exception& e, const std::string& needle);

}  // namespace marvolane
