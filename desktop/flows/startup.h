#pragma once
// What the desktop program does at start besides building its window: the default container, the
// request on its command line, the startup hardening and the runtime-integrity check.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace marvolane {

inline constexpr const char* kDefaultContainerName = "default.securecontainer";
inline constexpr const char* kPayloadFolder = "payload";

// containers/default.securecontainer in the application directory with its "payload" folder. A
// "payload" that is not a folder is moved to "payload.broken"; entries of the old "vault_data"
// folder move into the payload, and an entry whose name is already taken moves in under a new
// name instead of being dropped. Both folder entries are locked again at the end. Answers the
// container folder.
std::filesystem::path ensure_default_container();

// A path given on the command line: "open" it (the default) or "encrypt" it.
struct StartupRequest {
    std::string action = "open";
    std::filesystem::path path;
};
// `args` are the arguments after the program name. "--open PATH" and "--encrypt PATH" name the
// action; otherwise the first argument is the path to open. Only an existing path is captured.
std::optional<StartupRequest> capture_startup_action(const std::vector<std::string>& args);

// The runtime-integrity and debugging-tool check.
struct RuntimeGuardState {
    bool has_runtime_risk = false;
    std::vector<std::string> reverse_tools;   // names of tools attached to this process
    std::vector<std::string> debugger_flags;  // "tracer_attached", "ld_preload", ...
    std::string startup_error;                // set when the startup hardening failed
};
// Looks at this process (a tracer attached, preloaded libraries). A fresh answer is computed when
// `force` is true or the last one is older than 30 seconds.
RuntimeGuardState check_runtime_integrity(bool force = false);

struct StartupHardeningResult {
    RuntimeGuardState runtime;
    bool config_signature_valid = true;
};
// Locks the vault and container folder entries (unless an operation holds them open), removes the
// temp files that killed encryptions left unrecorded (remove_orphan_partials), asks the runtime
// check afresh and checks the settings signature.
StartupHardeningResult run_startup_hardening(const std::filesystem::path& container_root,
                                             const std::filesystem::path& vault_root);

}  // namespace marvolane
