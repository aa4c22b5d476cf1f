/*
 * Finds out whether a configured disk image is attached and, when it is, moves the vault's entries
 * onto it. The stored path comes first: without one, or without its file, the checks answer no
 * before PowerShell is asked. Attach answers pass through a mutex-guarded cache, while the drive
 * lookup asks afresh. For the container scripts, fixed command text is built and encoded here, and
 * the Windows layer runs it with the values in the child's environment. Starting an unmount drops
 * the cached answer, so the next check queries again.
 */
#include "flows/vhd_container.h"

#include <vector>

#include "flows/keyed_error.h"
#include "flows/startup.h"
#include "flows/unlocked_directory.h"
#include "flows/vhd_windows.h"
#include "runtime/app_runtime.h"
#include "base/bytes.h"
#include "store/config.h"
#include "base/errors.h"
#include "store/record_util.h"
#include "store/secure_db.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

// Looks at the link itself, not its target, so a dangling link still counts as a taken name and
// nothing is moved over it.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The stored path where images can be attached, read inside an open unit of work.
std::optional<fs::path> configured_path_in(EncryptedSQLiteConnection& conn) {
    if (!vhd_platform_available()) return std::nullopt;
    const std::string stored = text::trim(get_config(conn, kVhdPathKey));
    if (stored.empty()) return std::nullopt;
    return fs::path(stored);
}

// Flag and default are read on the same connection: with no stored row, a non-blank image path on
// Windows gives true, a blank one false.
bool switch_with_vhd_default(const char* key) {
    return with_connection([&](EncryptedSQLiteConnection& conn) {
        return get_config_flag(conn, key, configured_path_in(conn).has_value());
    });
}

// No path, a missing file and a failed lookup all give false; the error code keeps the check from
// throwing.
bool file_exists(const std::optional<fs::path>& path) {
    std::error_code ec;
    return path && fs::exists(*path, ec);
}

}  // namespace

bool vhd_platform_available() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

std::optional<fs::path> configured_vhd_path() {
    if (!vhd_platform_available()) return std::nullopt;
    return with_connection([](EncryptedSQLiteConnection& conn) { return configured_path_in(conn); });
}

bool container_only_enabled() { return switch_with_vhd_default(kContainerOnlyKey); }

bool auto_unmount_enabled() { return switch_with_vhd_default(kAutoUnmountKey); }

bool requires_mounted_container() { return file_exists(configured_vhd_path()); }

// ---- mount cache ----------------------------------------------------------------------------

std::optional<bool> VhdMountCache::get(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    // The lifetime is exclusive: with 4 s, an answer put at 10.0 s is reused at 13.9 s and gone at
    // 14.0 s. Nullopt means "ask again", which differs from a stored false.
    if (!answer_ || now - time_ >= lifetime_) return std::nullopt;
    return answer_;
}

void VhdMountCache::put(bool mounted, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    answer_ = mounted;
    time_ = now;
}

void VhdMountCache::invalidate() {
    std::lock_guard lock(mutex_);
    answer_.reset();
}

VhdMountCache& shared_vhd_mount_cache() {
    static VhdMountCache cache;
    return cache;
}

bool is_vhd_mounted(VhdMountCache& cache) {
    if (!vhd_platform_available()) return false;
    // Tests whether an answer is cached, not what it says, so a cached false also returns here
    // without a query.
    if (auto cached = cache.get()) return *cached;
    const auto path = configured_vhd_path();
    bool mounted = false;
    if (file_exists(path)) {
#ifdef _WIN32
        const auto out = run_vhd_query(vhd_attached_query_command(), *path);
        // Only an exact "1" counts as attached; "0", empty output and a failed or timed-out query
        // (nullopt) all become false.
        mounted = out && *out == "1";
#endif
    }
    cache.put(mounted);
    return mounted;
}

void ensure_vhd_mounted_for_external_open(VhdMountCache& cache) {
    if (!is_vhd_mounted(cache)) throw KeyedError("external_open_needs_mount", kExternalOpenNeedsMountText);
}

ContainerProbe probe_vhd_container(VhdMountCache& cache) {
    ContainerProbe probe;
    const auto path = configured_vhd_path();
    probe.configured = path.has_value();
    probe.required = file_exists(path);
    // The file check comes first, so a missing image costs no PowerShell start.
    probe.mounted = probe.required && is_vhd_mounted(cache);
    return probe;
}

// ---- active container -----------------------------------------------------------------------

std::optional<fs::path> resolve_mounted_vhd_container_root() {
#ifdef _WIN32
    const auto path = configured_vhd_path();
    if (!file_exists(path)) return std::nullopt;
    const auto drive = run_vhd_query(vhd_drive_query_command(), *path);
    if (!drive || drive->empty()) return std::nullopt;
    // The backslash makes the path absolute: "E:" becomes "E:\" plus the folder, whereas "E:"
    // alone would be relative to that drive's current folder.
    const fs::path root = fs::path(*drive + "\\") / kMountedContainerFolder;
    std::error_code ec;
    fs::create_directories(root / kPayloadFolder, ec);
    if (ec) return std::nullopt;
    return root;
#else
    return std::nullopt;
#endif
}

ActiveContainer activate_mounted_container(const fs::path& default_container, const fs::path& mounted_root) {
    const fs::path default_payload = default_container / kPayloadFolder;
    const fs::path mounted_payload = mounted_root / kPayloadFolder;
    fs::create_directories(mounted_payload);
    {
        // The inner block ends the unlocked period before the result is returned.
        UnlockedDirectory open({default_container, default_payload, mounted_root, mounted_payload});
        std::vector<fs::path> entries;
        std::error_code ec;
        // The names are collected before anything moves, because changing a folder while iterating
        // over it leaves open which entries are seen. A payload folder that cannot be opened gives
        // an empty list, so nothing moves.
        for (const auto& entry : fs::directory_iterator(default_payload, ec)) entries.push_back(entry.path());
        for (const auto& entry : entries) {
            const fs::path target = mounted_payload / entry.filename();
            if (exists_no_follow(target)) continue;  // the image's copy wins; ours stays put
            std::error_code move_ec;
            fs::rename(entry, target, move_ec);
            // A rename cannot cross volumes, and an attached image is a volume of its own, so this
            // branch is the normal route there. Links are recreated as links instead of copying
            // what they point to.
            if (move_ec) {
                // Another drive: copy, then remove the source only once the copy is complete.
                fs::copy(entry, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, move_ec);
                if (!move_ec) fs::remove_all(entry, move_ec);
            }
        }
    }
    return {mounted_root, mounted_payload, true};
}

ActiveContainer refresh_active_container(const fs::path& default_container, bool force) {
    // Forcing skips only the check made here; the resolver still needs a configured path, an
    // existing file and a drive. Each successful refresh repeats the move, so entries that reached
    // the default payload since the last one follow.
    if (force || requires_mounted_container()) {
        if (auto mounted = resolve_mounted_vhd_container_root()) return activate_mounted_container(default_container, *mounted);
    }
    return {default_container, default_container / kPayloadFolder, false};
}

fs::path container_import_root(const fs::path& vault_root) {
    const fs::path root = vault_root / kWorkspaceFolder;
    fs::create_directories(root);
    return root;
}

// Only the last extension is split off: "report.pdf" becomes "report-2.pdf", then "report-3.pdf",
// while "archive.tar.gz" becomes "archive.tar-2.gz". A name without an extension gets the number
// at its end.
fs::path unique_container_target(const fs::path& folder, const fs::path& name) {
    if (!exists_no_follow(folder / name)) return folder / name;
    const std::string stem = name.stem().string();
    const std::string ext = name.extension().string();
    for (int n = 2;; ++n) {
        const fs::path candidate = folder / (stem + "-" + std::to_string(n) + ext);
        if (!exists_no_follow(candidate)) return candidate;
    }
}

// ---- scripts --------------------------------------------------------------------------------

fs::path vhd_script_path(const fs::path& program_dir, std::string_view script_name) {
    return program_dir / kInstallerFolder / std::string(script_name);
}

void start_elevated_powershell_script(const fs::path& script, const VhdScriptArgs& extra, ScriptWait wait) {
    if (!vhd_platform_available()) throw Error(kElevationWindowsOnlyText);
    std::error_code ec;
    // Checked before PowerShell starts, so a missing script never leads to an approval prompt.
    if (!fs::is_regular_file(script, ec)) throw Error("Script not found: " + script.string());
#ifdef _WIN32
    run_elevated_vhd_script(encode_powershell_command(elevated_script_command(wait)), script, extra, wait);
#else
    (void)extra;
    (void)wait;
#endif
}

bool request_vhd_auto_unmount(const fs::path& program_dir, VhdMountCache& cache) {
    try {
        // The stored switch is read first, so with auto-unmount off no attach query is started.
        if (!auto_unmount_enabled() || !is_vhd_mounted(cache)) return false;
        const fs::path script = vhd_script_path(program_dir, kUnmountVhdScript);
        std::error_code ec;
        if (!fs::is_regular_file(script, ec)) return false;
        const auto path = configured_vhd_path();
        start_elevated_powershell_script(script, {path ? path->string() : std::string(), {}}, ScriptWait::started);
        // The script has only been started at this point; without this, the old "attached" answer
        // could be reused until its lifetime ran out.
        cache.invalidate();
        return true;
    } catch (const std::exception& e) {
        log_event("warn", {{"message", std::string("Auto unmount skipped: ") + e.what()}});
        return false;
    }
}

// ---- command texts --------------------------------------------------------------------------

std::string vhd_attached_query_command() {
    // With Stop, a failing Get-DiskImage ends PowerShell with a non-zero status, so a failure is
    // told apart from a printed "0".
    return "$ErrorActionPreference='Stop'; $i=Get-DiskImage -ImagePath $env:MARVOLANE_VHD_PATH; "
           "if ($i.Attached) { '1' } else { '0' }";
}

std::string vhd_drive_query_command() {
    // A volume without a letter can carry a NUL character as DriveLetter, which the numeric test
    // filters out. If no volume is left, nothing is printed and the caller sees an empty string.
    return "$ErrorActionPreference='Stop'; $i=Get-DiskImage -ImagePath $env:MARVOLANE_VHD_PATH; "
           "if ($i.Attached) { $v=$i | Get-Disk | Get-Partition | Get-Volume | "
           "Where-Object { $_.DriveLetter -and [int][char]$_.DriveLetter -ne 0 } | Select-Object -First 1; "
           "if ($v) { \"$($v.DriveLetter):\" } }";
}

std::string elevated_script_command(ScriptWait wait) {
    // Start-Process joins the list with blanks, so each value is quoted by the rules Windows
    // programs use to split their command line (a path may hold blanks).
    std::string command =
        "$ErrorActionPreference='Stop'; "
        "$q={ param($s) '\"' + (($s -replace '(\\\\*)\"','$1$1\\\"') -replace '(\\\\+)$','$1$1') + '\"' }; "
        "$a=@('-NoProfile','-ExecutionPolicy','Bypass','-File',(& $q $env:MARVOLANE_PS_SCRIPT)); "
        "if ($env:MARVOLANE_VHD_PATH) { $a+=@('-VhdPath',(& $q $env:MARVOLANE_VHD_PATH)) }; "
        "if ($env:MARVOLANE_VHD_SIZE_GB) { $a+=@('-SizeGb',(& $q $env:MARVOLANE_VHD_SIZE_GB)) }; ";
    // PassThru hands back the process object whose ExitCode is passed on. Without waiting, exit 0
    // says only that the start worked; a declined prompt raises an error under Stop and never
    // reaches it.
    if (wait == ScriptWait::finished)
        command += "$p=Start-Process -FilePath powershell.exe -ArgumentList $a -Verb RunAs -Wait -PassThru; "
                   "exit $p.ExitCode";
    else
        command += "Start-Process -FilePath powershell.exe -ArgumentList $a -Verb RunAs; exit 0";
    return command;
}

// Each unit is written low byte first: "A" (0x0041) gives the bytes 41 00, in Base64 "QQA=".
std::string encode_powershell_command(std::string_view utf8_text) {
    std::string utf16;
    for (char32_t c : record_util::utf8_to_u32(utf8_text)) {
        auto unit = [&](char16_t u) {
            utf16.push_back(static_cast<char>(u & 0xff));
            utf16.push_back(static_cast<char>(u >> 8));
        };
        if (c >= 0x10000) {
            // Characters above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, whose upper
            // ten bits give 0xD83D and lower ten bits 0xDE00.
            c -= 0x10000;
            unit(static_cast<char16_t>(0xd800 + (c >> 10)));
            unit(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
        } else {
            unit(static_cast<char16_t>(c));
        }
    }
    return base64_encode(utf16);
}

}  // namespace marvolane
