// The disk-image container's PowerShell calls (compiled on Windows only).
#ifdef _WIN32
#include "flows/vhd_windows.h"

#include <chrono>

#include "flows/windows_child_env.h"
#include "base/errors.h"
#include "base/process.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace marvolane {

std::optional<std::string> run_vhd_query(const std::string& command, const fs::path& vhd_path) {
    // Must outlive run_process, since its destructor clears the variable. It also holds the shared
    // lock, so queries and script starts run one at a time.
    ChildEnvironment env{{kVhdPathEnv, vhd_path.string()}};
    ProcessOptions options;
    options.timeout = std::chrono::seconds(8);
    const ProcessResult r = run_process({"powershell", "-NoProfile", "-NonInteractive", "-Command", command}, options);
    // A successful run that printed nothing returns an empty string, not nullopt; the drive lookup
    // checks for both.
    if (!r.ok()) return std::nullopt;
    return text::trim(r.out);
}

void run_elevated_vhd_script(const std::string& encoded_command, const fs::path& script, const VhdScriptArgs& extra,
                             ScriptWait wait) {
    // Setting a variable to an empty value removes it on Windows, so an empty path or size makes
    // the command text leave out that argument.
    ChildEnvironment env{{kPsScriptEnv, script.string()}, {kVhdPathEnv, extra.vhd_path}, {kVhdSizeEnv, extra.size_gb}};
    ProcessOptions options;
    // Creating an image of hundreds of gigabytes takes a while; a start alone only waits for
    // the approval prompt.
    options.timeout = wait == ScriptWait::finished ? std::chrono::minutes(30) : std::chrono::minutes(2);
    const ProcessResult r = run_process(
        {"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-EncodedCommand", encoded_command}, options);
    // A failed start and a timeout are checked first because the exit code means something only
    // for a process that ran to its end.
    if (!r.started) throw Error("PowerShell could not be started");
    if (r.timed_out) throw Error("The container script did not finish in time");
    if (r.exit_code != 0) {
        std::string detail = text::trim(r.err);
        // Keeps the message short: at most 240 bytes of the error output follow the exit code.
        if (detail.size() > 240) detail.resize(240);
        throw Error("The container script failed with exit code " + std::to_string(r.exit_code) +
                    (detail.empty() ? std::string() : ": " + detail));
    }
}

}  // namespace marvolane
#endif
