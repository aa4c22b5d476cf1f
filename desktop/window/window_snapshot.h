#pragma once
// What the window shows from the store at each refresh, read in one go off the user-interface
// thread.
#include <filesystem>
#include <string>

#include "flows/vhd_container.h"
#include "store/config.h"

namespace marvolane {

struct WindowSnapshot {
    std::string owner_email;
    std::string primary_username;
    std::string language;
    EnterpriseControls controls;
    ZeroKnowledgePosture posture;
    bool share_allowed = true;
    bool backup_allowed = true;
    bool external_open_allowed = true;
    int session_timeout_minutes = 15;
    bool recovery_disabled = false;
    ContainerProbe container;  // the disk image: configured, required, attached
    // The container switches the dashboard shows.
    bool container_only = false;
    bool auto_unmount = false;
};

WindowSnapshot read_window_snapshot();

// What the window needs before it is built: made once at start, before any window exists.
struct WindowStart {
    std::string language = "en";
    std::string owner_email;
    std::string primary_username = "admin";
    int session_timeout_minutes = 15;
    std::filesystem::path default_container_root;
};
// Makes the default container, reads the values above and clears any account key an earlier
// run left in the secret store.
WindowStart prepare_window_start();

}  // namespace marvolane
