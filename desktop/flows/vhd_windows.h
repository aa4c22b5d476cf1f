#pragma once
// The Windows side of the disk-image container: PowerShell queries and the elevated start of the
// container scripts. Compiled on Windows only; vhd_container.h is the interface everyone uses.
#ifdef _WIN32
#include <filesystem>
#include <optional>
#include <string>

#include "flows/vhd_container.h"

namespace marvolane {

// Runs `command` (fixed text) with the image path in MARVOLANE_VHD_PATH, no console window, 8 s
// at most. Answers the trimmed output when PowerShell exited with status 0, else nullopt.
std::optional<std::string> run_vhd_query(const std::string& command, const std::filesystem::path& vhd_path);

// Runs the encoded elevated-start command with the script, the image path and the size in the
// child's environment. Throws Error when PowerShell cannot be started, runs too long or exits
// with a status other than 0 (the script's own status with ScriptWait::finished).
void run_elevated_vhd_script(const std::string& encoded_command, const std::filesystem::path& script,
                             const VhdScriptArgs& extra, ScriptWait wait);

}  // namespace marvolane
#endif
