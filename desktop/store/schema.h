#pragma once
// The database schema: every table, column and index, created or brought up to date.
#include "store/secure_db.h"

namespace marvolane {

// Creates missing tables and indexes and adds missing columns to older tables. Idempotent.
void init_database();
void init_database(EncryptedSQLiteConnection& conn);

}  // namespace marvolane
