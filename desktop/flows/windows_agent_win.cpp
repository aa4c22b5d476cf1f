// Installing the device agent on Windows (compiled there only).
#ifdef _WIN32
#include "flows/windows_agent.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/process.h"
#include "base/text.h"
#include "flows/windows_child_env.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

// The folder of the running program, so the installer is found whatever the current directory is;
// that directory serves only when Windows cannot name the executable.
fs::path program_folder() {
    wchar_t buf[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return n ? fs::path(std::wstring(buf, n)).parent_path() : fs::current_path();
}

}  // namespace

// Tries the installer with the user's own rights first and asks for approval only if that fails.
// Each outcome comes back as a status and a message rather than as an exception for a failed
// installer, so the caller must look at the status.
WindowsAgentOutcome install_windows_agent(const std::string& email, const std::string& token) {
    const fs::path folder = program_folder() / "marvolane-agent";
    const fs::path script = folder / "install-windows-agent.ps1";
    const fs::path agent = folder / "marvolane-agent.exe";
    const fs::path example = folder / "config.example.json";
    std::error_code ec;
    // All three files must be there before anything runs. The error code makes a failed lookup
    // count as missing instead of throwing.
    if (!fs::exists(script, ec) || !fs::exists(agent, ec) || !fs::exists(example, ec))
        return {"token_created_installer_missing",
                "Agent enrollment token was created automatically. Agent installer files were not found in this build."};

    ProcessOptions first;
    first.timeout = std::chrono::seconds(90);
    const ProcessResult run = run_process({"powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                           script.string(), "-AgentExe", agent.string(), "-ConfigSource",
                                           example.string(), "-AgentToken", token, "-AgentOwnerEmail", email},
                                          first);
    // Success here ends the setup without an approval prompt.
    if (run.ok()) return {"configured", "Device Agent was configured automatically for this account."};

    // With administrator approval: the values reach the elevated PowerShell through variables of
    // its environment, never inside the command text.
    ChildEnvironment env{{"MARVOLANE_AGENT_SCRIPT", script.string()},
                         {"MARVOLANE_AGENT_EXE", agent.string()},
                         {"MARVOLANE_AGENT_CONFIG", example.string()},
                         {"MARVOLANE_AGENT_TOKEN", token},
                         {"MARVOLANE_AGENT_OWNER", email}};
    // Stop turns a declined prompt into a non-zero exit. Wait and PassThru make the outer
    // PowerShell end with the installer's own exit code, so retry.ok() below reflects the elevated
    // installer and not just its start.
    const std::string command =
        "$ErrorActionPreference='Stop'; $a=@('-NoProfile','-ExecutionPolicy','Bypass','-File',$env:MARVOLANE_AGENT_SCRIPT,"
        "'-AgentExe',$env:MARVOLANE_AGENT_EXE,'-ConfigSource',$env:MARVOLANE_AGENT_CONFIG,'-AgentToken',"
        "$env:MARVOLANE_AGENT_TOKEN,'-AgentOwnerEmail',$env:MARVOLANE_AGENT_OWNER); "
        "$p=Start-Process -FilePath powershell.exe -ArgumentList $a -Verb RunAs -Wait -PassThru; exit $p.ExitCode";
    ProcessOptions elevated;
    // Twice the time of the first run, since it covers the approval prompt as well as the
    // installation.
    elevated.timeout = std::chrono::seconds(180);
    const ProcessResult retry =
        run_process({"powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", command}, elevated);
    if (retry.ok())
        return {"configured_elevated", "Device Agent setup was launched with administrator approval and linked to this account."};
    // Separates a run that gave no usable exit code from an installer that reported failure; a
    // timeout gives the status "elevated_failed: timed out".
    if (!retry.started || retry.timed_out)
        return {"elevated_failed: " + (retry.started ? std::string("timed out") : std::string("could not start")),
                "Agent enrollment token was created, but automatic service setup could not finish. Re-run the agent "
                "installer as administrator."};
    // The detail comes from the first run: the elevated installer has a console of its own, so its
    // output does not reach retry. Standard output is used when the error output is blank.
    std::string detail = text::trim(run.err);
    if (detail.empty()) detail = text::trim(run.out);
    // Bounds the status text: the 18-character prefix plus at most 240 bytes gives 258 at most.
    if (detail.size() > 240) detail.resize(240);
    return {"installer_failed: " + detail,
            "Agent enrollment token was created, but Windows service setup did not complete. Re-run the agent installer "
            "as administrator."};
}

}  // namespace marvolane
#endif
