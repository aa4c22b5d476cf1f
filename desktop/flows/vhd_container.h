#pragma once
// The optional disk-image (VHD/VHDX) container that can hold the vault. Only Windows attaches
// such images: the PowerShell queries and the elevated container scripts sit in the Windows layer
// (vhd_windows.h, compiled there only). On every other system no container is ever configured,
// whatever the settings hold, so nothing is gated by an image that could never be attached, the
// mount check answers false and every script start fails with kElevationWindowsOnlyText.
//
// Values never travel inside PowerShell command text: the image path, the script and the size
// reach the child process as environment variables that the fixed command text reads.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace marvolane {

inline constexpr const char* kVhdPathKey = "container_vhd_path";
inline constexpr const char* kVhdSizeKey = "container_vhd_size_gb";
inline constexpr const char* kContainerOnlyKey = "container_only_mode";
inline constexpr const char* kAutoUnmountKey = "auto_unmount_after_lock";

inline constexpr const char* kMountedContainerFolder = "MarvolaneVault.securecontainer";
inline constexpr const char* kWorkspaceFolder = "workspace";
inline constexpr const char* kInstallerFolder = "installer";
inline constexpr const char* kPrepareVhdScript = "prepare-marvolane-vhd.ps1";
inline constexpr const char* kMountVhdScript = "mount-marvolane-vhd.ps1";
inline constexpr const char* kUnmountVhdScript = "unmount-marvolane-vhd.ps1";

// Variables of the PowerShell child that carry the values.
inline constexpr const char* kPsScriptEnv = "MARVOLANE_PS_SCRIPT";
inline constexpr const char* kVhdPathEnv = "MARVOLANE_VHD_PATH";
inline constexpr const char* kVhdSizeEnv = "MARVOLANE_VHD_SIZE_GB";

inline constexpr const char* kVhdMountRequiredText =
    "Mount the configured VHD container first. Vault operations stay disabled until the secure container is attached.";
inline constexpr const char* kExternalOpenNeedsMountText =
    "Open External is disabled until the configured VHD container is mounted.";
inline constexpr const char* kElevationWindowsOnlyText = "PowerShell elevation is only supported on Windows";

// True where images can be attached (Windows).
bool vhd_platform_available();

// The stored image path (trimmed) where images can be attached; nullopt when none is stored and
// always on other systems.
std::optional<std::filesystem::path> configured_vhd_path();
// The stored switches; without a row they are on exactly when an image is configured.
bool container_only_enabled();
bool auto_unmount_enabled();
// An image is configured and its file exists.
bool requires_mounted_container();

// The last attach answer and when it was given; answers younger than the lifetime are reused
// (each check starts a PowerShell process). Safe to share between threads.
class VhdMountCache {
public:
    using Clock = std::chrono::steady_clock;
    explicit VhdMountCache(std::chrono::milliseconds lifetime = std::chrono::seconds(4)) : lifetime_(lifetime) {}
    std::optional<bool> get(Clock::time_point now = Clock::now()) const;
    void put(bool mounted, Clock::time_point now = Clock::now());
    void invalidate();

private:
    mutable std::mutex mutex_;
    std::chrono::milliseconds lifetime_;
    std::optional<bool> answer_;
    Clock::time_point time_{};
};
// The cache of this process (one window per application directory).
VhdMountCache& shared_vhd_mount_cache();

// Whether the configured image is attached: false outside Windows, without a configured path or
// when its file is missing; otherwise the cached answer or a fresh query (8 s at most; any
// failure answers false), which is then cached.
bool is_vhd_mounted(VhdMountCache& cache = shared_vhd_mount_cache());

// Opening a file in another application needs the attached image (so never outside Windows).
// Throws KeyedError("external_open_needs_mount") with kExternalOpenNeedsMountText otherwise.
void ensure_vhd_mounted_for_external_open(VhdMountCache& cache = shared_vhd_mount_cache());

// What the window shows and gates on, asked in one go off the user-interface thread.
struct ContainerProbe {
    bool configured = false;  // an image path is configured here
    bool required = false;    // ... and its file exists: the vault waits for it
    bool mounted = false;
    // Vault operations are refused while this holds.
    bool blocks_vault() const { return required && !mounted; }
};
ContainerProbe probe_vhd_container(VhdMountCache& cache = shared_vhd_mount_cache());

// The container folder in use and its vault folder.
struct ActiveContainer {
    std::filesystem::path container_root;
    std::filesystem::path vault_root;
    bool mounted = false;  // the roots are on the attached image
};
// The attached image's MarvolaneVault.securecontainer folder (with its payload, both created) at
// the root of its drive; nullopt when it is not attached or the drive cannot be found. Windows
// only; nullopt elsewhere. Not cached.
std::optional<std::filesystem::path> resolve_mounted_vhd_container_root();
// Moves the vault onto `mounted_root`: with all four folders unlocked, every entry of the default
// payload whose name is free in the mounted payload moves there (a clashing entry stays where it
// is, nothing is dropped); both roots are locked again. Answers the mounted roots.
ActiveContainer activate_mounted_container(const std::filesystem::path& default_container,
                                           const std::filesystem::path& mounted_root);
// When forced or when an image is required: the attached image's roots (after moving the vault
// there); otherwise, or when it is not attached, the default container and its payload.
ActiveContainer refresh_active_container(const std::filesystem::path& default_container, bool force = false);

// "workspace" in the vault folder (created): where container-only imports land.
std::filesystem::path container_import_root(const std::filesystem::path& vault_root);
// The first free path in `folder` among name, stem-2.ext, stem-3.ext, ...
std::filesystem::path unique_container_target(const std::filesystem::path& folder, const std::filesystem::path& name);

// ---- the container scripts ------------------------------------------------------------------

struct VhdScriptArgs {
    std::string vhd_path;  // -VhdPath, left out when empty
    std::string size_gb;   // -SizeGb, as typed; left out when empty
};
// Whether the start waits for the elevated script and checks its exit status (the container
// dialog's commands, run on the busy runner) or only checks that it was started (an automatic
// unmount after a lock or at close, which must not keep the window waiting for the prompt).
enum class ScriptWait { started, finished };

// installer/<name> in `program_dir`.
std::filesystem::path vhd_script_path(const std::filesystem::path& program_dir, std::string_view script_name);
// Starts `script` through PowerShell with administrator approval. Throws Error with
// kElevationWindowsOnlyText outside Windows, with the script's path when it is missing, and with
// the failure (elevation declined, PowerShell missing or slow, a non-zero exit status) otherwise.
void start_elevated_powershell_script(const std::filesystem::path& script, const VhdScriptArgs& extra,
                                      ScriptWait wait = ScriptWait::finished);

// After a relock, a panic lock or at close: when auto-unmount is on, the image is attached and
// the unmount script exists, starts it and drops the mount cache. A failure is logged (event
// "warn", "Auto unmount skipped: ...") and never thrown. Answers whether the script was started.
// The caller runs this only while nothing else works inside the vault.
bool request_vhd_auto_unmount(const std::filesystem::path& program_dir, VhdMountCache& cache = shared_vhd_mount_cache());

// ---- PowerShell command texts (fixed; every value comes from the environment) ---------------

// Prints "1" when the image named by MARVOLANE_VHD_PATH is attached, else "0".
std::string vhd_attached_query_command();
// Prints the drive of the attached image's first volume ("E:"), or nothing.
std::string vhd_drive_query_command();
// Starts powershell.exe elevated with -File $env:MARVOLANE_PS_SCRIPT and, when their variables
// are not empty, -VhdPath and -SizeGb. With ScriptWait::finished it waits and exits with the
// script's exit status.
std::string elevated_script_command(ScriptWait wait);
// The text as PowerShell's -EncodedCommand takes it: UTF-16LE, then Base64.
std::string encode_powershell_command(std::string_view utf8_text);

}  // namespace marvolane
