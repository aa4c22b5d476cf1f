#pragma once
// Which action buttons are shown and which are enabled, decided in one place from the window's
// state. Later areas add their own rules with add_rule; the window applies the result to its
// widgets after every refresh, selection change and busy change.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace marvolane {

struct ActionInputs {
    bool signed_in = false;
    bool busy = false;
    int selected = 0;                   // selected list items that are files (not placeholders)
    bool container_unmounted = false;   // a configured disk-image container is not attached
    bool share_allowed = true;          // feature gates
    bool backup_allowed = true;
    bool strict_zero_knowledge = false;
    bool runtime_risk = false;
    bool signature_invalid = false;
    bool recovery_disabled = false;
};

struct ActionState {
    bool visible = true;
    bool enabled = true;
};

struct ActionStates {
    std::map<std::string, ActionState> main;   // the grid of main buttons, by key
    std::map<std::string, ActionState> quick;  // the selected file's card
    std::map<std::string, ActionState> menu;   // menu entries and other buttons, by key
};

// Main buttons in grid order.
const std::vector<std::string>& main_action_keys();
const std::vector<std::string>& quick_action_keys();

using ActionRule = std::function<void(const ActionInputs&, ActionStates&)>;

class ActionStateRules {
public:
    // A rule runs after the built-in ones and may change any entry.
    void add_rule(ActionRule rule) { rules_.push_back(std::move(rule)); }
    ActionStates compute(const ActionInputs& inputs) const;

private:
    std::vector<ActionRule> rules_;
};

}  // namespace marvolane
