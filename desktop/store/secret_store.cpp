/*
 * Keeps small secrets in the platform's credential store. One of three backends is chosen at
 * compile time: the security tool on macOS, secret-tool on other non-Windows systems, and DPAPI
 * files on Windows. Each provides the same four platform_ functions, and the public functions wrap
 * them, turning any exception into false, no value or "unavailable". The two command-line backends
 * exchange secrets as Base64 text, which decode_stored turns back into bytes.
 */
#include "store/secret_store.h"
#include "base/text.h"

#include <chrono>

#include "base/process.h"

#ifdef _WIN32
#include "store/secret_store_windows.h"
#endif

namespace marvolane {

namespace {

using text::trim;

// The tools end their output with a line break, hence the trim. Text that is not Base64 or decodes
// to nothing counts as no secret, so callers never get an empty key.
std::optional<Bytes> decode_stored(const std::string& text) {
    try {
        Bytes b = base64_decode(trim(text));
        if (b.empty()) return std::nullopt;
        return b;
    } catch (...) {
        return std::nullopt;
    }
}

// Bounds the wait for a tool that stalls, for instance on an unlock prompt nobody answers.
constexpr auto kToolTimeout = std::chrono::seconds(10);

#if defined(__APPLE__)

std::string service_name(const std::string& slot) { return std::string(kSecretLabel) + ":" + slot; }

bool platform_store(const std::string& slot, const Bytes& secret) {
    std::string encoded = base64_encode(secret);
    // With -U an existing item is updated; without it, storing to a used slot a second time would
    // fail.
    ProcessResult r = run_process({"security", "add-generic-password", "-U", "-a", slot, "-s", service_name(slot), "-w", encoded},
                                  {.timeout = kToolTimeout});
    secure_wipe(encoded);
    return r.ok();
}

std::optional<Bytes> platform_load(const std::string& slot) {
    ProcessResult r = run_process({"security", "find-generic-password", "-a", slot, "-s", service_name(slot), "-w"},
                                  {.timeout = kToolTimeout});
    if (!r.ok()) return std::nullopt;
    auto value = decode_stored(r.out);
    secure_wipe(r.out);
    return value;
}

bool platform_clear(const std::string& slot) {
    run_process({"security", "delete-generic-password", "-a", slot, "-s", service_name(slot)}, {.timeout = kToolTimeout});
    // The delete command also fails when there was no item, so its result is ignored and a fresh
    // lookup decides.
    return !platform_load(slot).has_value();
}

std::string platform_status() { return "keychain"; }

#elif !defined(_WIN32)

// The Secret Service through secret-tool: attribute "service" is the bare label, "account" the slot.
bool platform_store(const std::string& slot, const Bytes& secret) {
    if (!find_program("secret-tool")) return false;
    ProcessOptions opts;
    // secret-tool reads the secret from standard input, so it does not appear among the arguments.
    opts.input = base64_encode(secret);
    opts.timeout = kToolTimeout;
    ProcessResult r = run_process({"secret-tool", "store", "--label", kSecretLabel, "service", kSecretLabel, "account", slot}, opts);
    secure_wipe(*opts.input);
    return r.ok();
}

std::optional<Bytes> platform_load(const std::string& slot) {
    if (!find_program("secret-tool")) return std::nullopt;
    ProcessResult r = run_process({"secret-tool", "lookup", "service", kSecretLabel, "account", slot}, {.timeout = kToolTimeout});
    if (!r.ok()) return std::nullopt;
    auto value = decode_stored(r.out);
    secure_wipe(r.out);
    return value;
}

// Removes the item, so a signed-out account key does not stay in the keyring.
bool platform_clear(const std::string& slot) {
    if (!find_program("secret-tool")) return true;
    run_process({"secret-tool", "clear", "service", kSecretLabel, "account", slot}, {.timeout = kToolTimeout});
    ProcessResult r = run_process({"secret-tool", "lookup", "service", kSecretLabel, "account", slot}, {.timeout = kToolTimeout});
    // A lookup that finds nothing exits with an error, so only a successful one with output means
    // the item remains. The output may hold the secret, hence the wipe after this test.
    bool still_there = r.ok() && !trim(r.out).empty();
    secure_wipe(r.out);
    return !still_there;
}

std::string platform_status() { return find_program("secret-tool") ? "secret-service" : "unavailable"; }

#else

bool platform_store(const std::string& slot, const Bytes& secret) { return windows::dpapi_store(slot, secret); }
std::optional<Bytes> platform_load(const std::string& slot) { return windows::dpapi_load(slot); }
bool platform_clear(const std::string& slot) { return windows::dpapi_clear(slot); }
std::string platform_status() { return windows::dpapi_status(); }

#endif

}  // namespace

bool store_secret(const std::string& slot, const Bytes& secret) {
    try {
        return platform_store(slot, secret);
    } catch (...) {
        return false;
    }
}

std::optional<Bytes> load_secret(const std::string& slot) {
    try {
        auto value = platform_load(slot);
        // Holds every backend to the same rule: an empty value is reported as no secret.
        if (value && value->empty()) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

bool clear_secret(const std::string& slot) {
    // A blank slot names no item, so there is nothing to remove and no tool is started.
    if (trim(slot).empty()) return true;
    try {
        return platform_clear(slot);
    } catch (...) {
        return false;
    }
}

std::string secret_store_status(const std::string&) {
    try {
        return platform_status();
    } catch (...) {
        return "unavailable";
    }
}

}  // namespace marvolane
