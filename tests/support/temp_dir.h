#pragma once
// Test helpers: a private temporary folder and scoped environment variables, so tests never
// touch the caller's home, keyring or data folders.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace marvolane::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything below it (immutable
// attributes cleared first) when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores the old value on exit.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A private HOME with LOCALAPPDATA/APPDATA/SECURE_DB_PATH cleared, so the application directory
// resolves to <home>/.marvolane. PATH keeps only absolute system entries.
class IsolatedHome {
public:
    IsolatedHome();
    const std::filesystem::path& home() const { return dir_.path(); }
    std::filesystem::path app_dir() const { return dir_.path() / ".marvolane"; }

private:
    TempDir dir_;
    ScopedEnv home_, local_, appdata_, dbpath_, temp_, tmp_;
};

// Small key-derivation settings and no failure delays, so tests that encrypt or sign in stay
// quick.
class FastKdfEnv {
public:
    FastKdfEnv();

private:
    ScopedEnv profile_, mem_, iter_, lanes_, scrypt_, pbkdf2_, delay_, login_delay_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

}  // namespace marvolane::testing
