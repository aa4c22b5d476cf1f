#pragma once
// Errors of every layer. Each carries a fixed English sentence that upper layers show unchanged;
// the sentences stay the interface between layers that match on them (compared without case:
// "invalid file password", "permission denied", "cannot replace"), while callers that act on a
// failure switch on its type.
#include <stdexcept>
#include <string>
#include <string_view>

namespace marvolane {

// ---- Fixed sentences ----

inline constexpr std::string_view kInvalidFilePasswordText = "Invalid file password";
inline constexpr std::string_view kIntegrityFailedText = "Encrypted file integrity check failed";
inline constexpr std::string_view kCorruptedChunkText = "Corrupted encrypted chunk";
inline constexpr std::string_view kAccountBoundText =
    "This file is bound to the original local account. Restore the original profile or use account recovery.";
inline constexpr std::string_view kEncryptionPausedText = "Encryption paused by operator";
inline constexpr std::string_view kEncryptionCancelledText = "Encryption cancelled by operator";
inline constexpr std::string_view kJobBusyText =
    "This file is being encrypted by another operation. Wait for it to finish or pause it first";
inline constexpr std::string_view kSourceChangedText =
    "The file changed while it was being encrypted; it was left as it is. Try again";

// ---- The base types ----

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    explicit Error(std::string_view message) : std::runtime_error(std::string(message)) {}
};

// An operating-system failure (permission, I/O); carries the errno-style message.
class OsError : public Error {
public:
    using Error::Error;
};

// Something did not authenticate: a database blob, a seal, a password.
class AuthenticationError : public Error {
public:
    using Error::Error;
};

// ---- What callers act on ----

// The file password does not open the container (counts toward lockouts).
class WrongPasswordError : public AuthenticationError {
public:
    WrongPasswordError() : AuthenticationError(kInvalidFilePasswordText) {}
};

// The container is damaged or was altered after the password was found right: a header signature
// mismatch, a chunk that does not authenticate or a broken chunk frame.
class IntegrityError : public Error {
public:
    IntegrityError() : Error(kIntegrityFailedText) {}
    explicit IntegrityError(std::string_view message) : Error(message) {}
};

// An account-bound container that this account cannot open.
class AccountBoundError : public Error {
public:
    enum class Reason {
        no_local_key,  // no account key signed in
        blocked,       // the account key does not open the container's second wrap
        key_mismatch,  // it opens, but to another data key
    };
    explicit AccountBoundError(Reason reason)
        : Error(reason == Reason::no_local_key ? kAccountBoundText : kIntegrityFailedText), reason_(reason) {}
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

enum class StopReason { none, pause, cancel };

// A run stopped on request: by the caller's stop request or by the operator through the job row.
// What a run leaves behind is the same either way (an encryption keeps its job and temp file,
// a decryption leaves no output).
class OperationStopped : public Error {
public:
    // `action` names the work in the sentence: "Encryption" gives "Encryption paused by operator".
    OperationStopped(StopReason reason, std::string_view action = "Operation");
    StopReason reason() const { return reason_; }

private:
    StopReason reason_;
};

// Another run holds the file right now.
class BusyError : public Error {
public:
    BusyError() : Error(kJobBusyText) {}
    explicit BusyError(std::string_view message) : Error(message) {}
};

// The source changed under the run; nothing was replaced.
class SourceChangedError : public Error {
public:
    SourceChangedError() : Error(kSourceChangedText) {}
};

// A setting or policy forbids the operation (admin file policy, strict mode, protected folders).
class PolicyRefusalError : public Error {
public:
    using Error::Error;
};

// Case-insensitive substring test used between layers ("invalid file password", "permission denied").
bool error_mentions(const std::exception& e, const std::string& needle);

}  // namespace marvolane
