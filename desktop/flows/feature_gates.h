#pragma once
// Features the owner or an administrator can switch off: external opening, share exports and
// backup exports.
#include <string>
#include <string_view>

#include "store/errors.h"

namespace marvolane {

inline constexpr std::string_view kGateExternalOpen = "allow_external_open";
inline constexpr std::string_view kGateShareExports = "allow_share_exports";
inline constexpr std::string_view kGateBackupExports = "allow_backup_exports";

// Refusal of a switched-off feature. Its text is the sentence the window shows.
class FeatureBlockedError : public Error {
public:
    FeatureBlockedError();
};
inline constexpr const char* kFeatureBlockedText = "This action is blocked by the current production policy.";

bool is_gated_feature(std::string_view key);

// The inputs of the decision, read from the store by read_feature_gate_inputs().
struct FeatureGateInputs {
    bool strict_zero_knowledge = false;
    std::string stored_value;   // the key's stored value, trimmed ("" when none)
    bool production = false;    // the application mode is "production"
};
// Strict zero-knowledge mode switches the gated features off; a stored value decides next ("1"
// is on); without one the gated features are off in production; everything else follows the
// default.
bool feature_allowed(std::string_view key, const FeatureGateInputs& inputs, std::string_view default_value = "1");
FeatureGateInputs read_feature_gate_inputs(std::string_view key);
bool feature_allowed(std::string_view key, std::string_view default_value = "1");
// Throws FeatureBlockedError when the feature is off.
void ensure_feature_allowed(std::string_view key);

}  // namespace marvolane
