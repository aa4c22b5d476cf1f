#pragma once
// Errors of the local store. The shared error types and their fixed sentences are in base/errors.h.
#include "base/errors.h"

namespace marvolane {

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

}  // namespace marvolane
