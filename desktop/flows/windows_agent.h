#pragma once
// Installing the device agent at first-run setup. Windows only: elsewhere the agent is installed
// as a service by the owner, with the enrolment token, and this header declares nothing.
#ifdef _WIN32
#include <string>

namespace marvolane {

struct WindowsAgentOutcome {
    std::string status;   // the agent_bootstrap_status value
    std::string message;  // shown in the setup confirmation
};
// Runs the installer script beside the program (then once more with administrator approval) with
// the agent path, the example configuration, the token and the owner address as separate
// arguments, never inside command text.
WindowsAgentOutcome install_windows_agent(const std::string& email, const std::string& token);

}  // namespace marvolane
#endif
