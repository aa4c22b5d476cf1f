#pragma once
// A signed-in owner and the default container with its vault folder, as the window has them.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/container.h"
#include "flows/startup.h"
#include "flows/vault_import.h"
#include "flows_fixture.h"
#include "store/accounts.h"

namespace marvolane::testing {

inline constexpr const char* kVaultPassword = "Vault-Pass-123!";

class VaultFlowsTest : public FlowsTest {
protected:
    void SetUp() override {
        FlowsTest::SetUp();
        create_user("admin", kOwnerPassword);
        session_ = authenticate_user("admin", kOwnerPassword);
        container_ = ensure_default_container();
        vault_ = container_ / "payload";
        place_ = {container_, vault_, std::make_shared<WatchSuppression>()};
    }

    EncryptContext context(const std::string& password = kVaultPassword) const {
        return build_encrypt_context(session_, password, "AESGCM", "mark");
    }

    // A plain file with its parents.
    std::filesystem::path plain(const std::filesystem::path& path, const std::string& content = "plain text") const {
        std::filesystem::create_directories(path.parent_path());
        write_file(path, content);
        return path;
    }

    // Every regular file below `root` whose content is not a container (plaintext left behind).
    static std::vector<std::filesystem::path> plaintext_below(const std::filesystem::path& root) {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec) && !is_encrypted_file(it->path())) out.push_back(it->path());
        return out;
    }

    // Sets or clears the immutable attribute, as someone outside the program would.
    static void set_immutable(const std::filesystem::path& path, bool on) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int flags = 0;
        ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
        ::close(fd);
    }

    UserSession session_;
    std::filesystem::path container_;
    std::filesystem::path vault_;
    ImportPlace place_;
};

}  // namespace marvolane::testing
