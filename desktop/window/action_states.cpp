/*
 * Works out for each button key whether it is shown and whether it can be used. compute starts
 * with everything visible and enabled, hides keys by container, feature and integrity state, then
 * sets enablement from session, selection and busy state. The added rules run on that result last.
 * The key lists name the entries, and the need tables in compute must cover the same keys.
 */
#include "window/action_states.h"

#include <set>

namespace marvolane {

const std::vector<std::string>& main_action_keys() {
    static const std::vector<std::string> keys = {"import_files",  "open_preview", "decrypt_file",
                                                  "share_file",    "delete_file",  "secure_search",
                                                  "backup",        "check_updates", "panic_lock"};
    return keys;
}

const std::vector<std::string>& quick_action_keys() {
    static const std::vector<std::string> keys = {"open_preview", "decrypt_file", "share_file", "delete_file"};
    return keys;
}

ActionStates ActionStateRules::compute(const ActionInputs& in) const {
    ActionStates out;
    for (const auto& key : main_action_keys()) out.main[key] = {};
    for (const auto& key : quick_action_keys()) out.quick[key] = {};

    // Visibility of the main grid.
    std::set<std::string> hidden;
    // Seven of the nine main buttons go; decrypt_file and check_updates stay.
    if (in.container_unmounted)
        hidden.insert({"backup", "panic_lock", "share_file", "delete_file", "import_files", "open_preview", "secure_search"});
    if (!in.share_allowed) hidden.insert("share_file");
    if (!in.backup_allowed) hidden.insert("backup");
    // Strict mode alone hides nothing here; it takes a runtime risk or an invalid signature as
    // well.
    if (in.strict_zero_knowledge && (in.runtime_risk || in.signature_invalid))
        hidden.insert({"backup", "share_file", "delete_file", "open_preview"});
    for (const auto& key : hidden) out.main[key].visible = false;
    out.menu["share_file"].visible = in.share_allowed;
    out.menu["share_packages"].visible = in.share_allowed;
    out.menu["backup_wizard"].visible = in.backup_allowed;
    out.menu["recovery"].visible = !in.recovery_disabled;

    // Enablement: (needs a session, needs exactly one selected file) per button.
    struct Need {
        bool session;
        bool one;
    };
    // Every key of main_action_keys needs an entry here, because the lookup below uses at(), which
    // throws for an unknown key.
    static const std::map<std::string, Need> main_needs = {
        {"import_files", {true, false}}, {"open_preview", {true, true}},   {"decrypt_file", {false, false}},
        {"share_file", {true, true}},    {"delete_file", {true, true}},    {"secure_search", {true, false}},
        {"backup", {true, false}},       {"check_updates", {false, false}}, {"panic_lock", {true, false}},
    };
    static const std::map<std::string, Need> quick_needs = {
        {"open_preview", {true, true}}, {"decrypt_file", {false, true}},
        {"share_file", {true, true}},   {"delete_file", {true, true}},
    };
    // With a session and two files selected, import_files is enabled but share_file is not, since
    // it needs exactly one.
    auto enabled = [&](const Need& need) {
        return (!need.session || in.signed_in) && (!need.one || in.selected == 1);
    };
    // While busy, panic_lock is the one main button left enabled, whatever the session.
    for (auto& [key, state] : out.main) state.enabled = in.busy ? key == "panic_lock" : enabled(main_needs.at(key));
    for (auto& [key, state] : out.quick) state.enabled = !in.busy && enabled(quick_needs.at(key));
    out.menu["sign_in"].enabled = !in.busy && !in.signed_in;
    out.menu["recovery"].enabled = !in.busy && !in.signed_in;

    // Rules run in the order they were added, so a later one can override an earlier one.
    for (const auto& rule : rules_) rule(in, out);
    return out;
}

}  // namespace marvolane
