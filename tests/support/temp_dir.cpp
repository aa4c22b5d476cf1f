/*
 * Gives tests throwaway folders, temporary environment variables and whole-file reads and writes.
 * Constructors do the setup and destructors undo it, so a test that leaves early still cleans up.
 * IsolatedHome and FastKdfEnv get their effect from ScopedEnv members. The environment belongs to
 * the whole process, so overrides of one name must end in the reverse order of their start, as
 * nested scopes do.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace marvolane::testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/mv-test.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) {
        // An immutable file left by a test would block removal: clear the attribute and retry.
        pid_t pid = fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) { dup2(null, 1); dup2(null, 2); }
            execlp("chattr", "chattr", "-R", "-i", path_.c_str(), (char*)nullptr);
            // Reached only when exec fails; _exit skips the exit handlers the child inherited from
            // the test process.
            _exit(127);
        }
        // chattr must finish before the second removal, whose error stays in ec because a
        // destructor must not throw.
        if (pid > 0) { int st = 0; waitpid(pid, &st, 0); }
        fs::remove_all(path_, ec);
    }
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied now because setenv may invalidate the pointer. An empty old_ means the variable was
    // unset, which is not the same as set to "".
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) setenv(name_.c_str(), value->c_str(), 1);
    else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
}

// dir_ is declared before the variables, so the folder exists when HOME is pointed at it and is
// removed only after HOME is restored.
IsolatedHome::IsolatedHome()
    : home_("HOME", dir_.path().string()),
      local_("LOCALAPPDATA", std::nullopt),
      appdata_("APPDATA", std::nullopt),
      dbpath_("SECURE_DB_PATH", std::nullopt),
      temp_("TEMP", std::nullopt),
      tmp_("TMP", std::nullopt) {}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + p.string());
    out << content;
}

FastKdfEnv::FastKdfEnv()
    : profile_("SECURE_KDF_PROFILE", "MULTI_V1"),
      mem_("SECURE_ARGON2_MEMORY_MB", "16"),
      iter_("SECURE_ARGON2_ITERATIONS", "1"),
      lanes_("SECURE_ARGON2_LANES", "2"),
      scrypt_("SECURE_SCRYPT_N", "1024"),
      pbkdf2_("SECURE_PBKDF2_ITERATIONS", "1000"),
      delay_("SECURE_FAIL_DELAY", "0"),
      login_delay_("SECURE_LOGIN_DELAY", "0") {}

}  // namespace marvolane::testing
