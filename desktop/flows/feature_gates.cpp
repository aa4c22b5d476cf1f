/*
 * Decides whether a feature may be used, from the strict mode, a stored switch, the application
 * mode and a default. Reading the inputs is kept apart from the decision, which therefore needs no
 * store.
 */
#include "flows/feature_gates.h"

#include "store/config.h"
#include "store/secure_db.h"
#include "base/text.h"

namespace marvolane {

FeatureBlockedError::FeatureBlockedError() : Error(kFeatureBlockedText) {}

bool is_gated_feature(std::string_view key) {
    return key == kGateExternalOpen || key == kGateShareExports || key == kGateBackupExports;
}

// The order is the policy: strict mode beats a stored "1", and a stored "1" beats production. Any
// other stored text, such as "true", means off.
bool feature_allowed(std::string_view key, const FeatureGateInputs& inputs, std::string_view default_value) {
    const bool gated = is_gated_feature(key);
    if (gated && inputs.strict_zero_knowledge) return false;
    if (!inputs.stored_value.empty()) return inputs.stored_value == "1";
    if (gated && inputs.production) return false;
    return default_value == "1";
}

FeatureGateInputs read_feature_gate_inputs(std::string_view key) {
    FeatureGateInputs inputs;
    inputs.strict_zero_knowledge = get_enterprise_controls().strict_zero_knowledge_mode;
    with_connection([&](EncryptedSQLiteConnection& conn) {
        // Trimming makes a blank value count as none, so the later rules apply.
        inputs.stored_value = text::trim(get_config(conn, std::string(key)));
        inputs.production = get_app_mode(conn) == "production";
    });
    return inputs;
}

bool feature_allowed(std::string_view key, std::string_view default_value) {
    return feature_allowed(key, read_feature_gate_inputs(key), default_value);
}

void ensure_feature_allowed(std::string_view key) {
    if (!feature_allowed(key)) throw FeatureBlockedError();
}

}  // namespace marvolane
