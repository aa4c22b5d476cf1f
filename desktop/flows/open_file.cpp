/*
 * Opens an encrypted vault file as a temporary decrypted copy and later encrypts that copy back.
 * The preview functions judge a file by its name and sizes alone, using what inspect_open_target
 * reads from the clear header. prepare_open_payload then decrypts into a session folder that must
 * not exist yet, and the payload it returns turns into the OpenFileSession that check_open_session
 * tests and relock_open_file consumes. Copies left behind are swept by age. Failures surface as
 * exceptions, except that a failed repack is logged and the sweep swallows its errors.
 */
#include "flows/open_file.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "base/bytes.h"
#include "base/operation.h"
#include "base/text.h"
#include "engine/container.h"
#include "engine/decryption.h"
#include "engine/items.h"
#include "engine/policy.h"
#include "engine/streaming.h"
#include "flows/file_lockout.h"
#include "flows/unlocked_directory.h"
#include "protection/protection.h"
#include "runtime/app_runtime.h"
#include "store/audit.h"
#include "store/config.h"
#include "store/vault_records.h"
#include "window/translations/display_text.h"

namespace fs = std::filesystem;

namespace marvolane {

namespace {

// ".ts" is listed here and among the large media types. decide_preview treats such a file as text,
// while ensure_internal_preview_reasonable still holds it to the media limit.
constexpr std::array<std::string_view, 21> kTextTypes{".c",   ".cs",   ".go",  ".js",   ".sh",   ".cpp", ".css",
                                                      ".ps1", ".sql",  ".xml", ".yml",  ".html", ".java", ".yaml",
                                                      ".md",  ".py",   ".ts",  ".csv",  ".log",  ".txt", ".json"};
constexpr std::array<std::string_view, 5> kImageTypes{".bmp", ".gif", ".jpg", ".png", ".jpeg"};
constexpr std::array<std::string_view, 11> kRamLimitedTypes{".md",  ".py",  ".bmp", ".csv", ".gif", ".jpg",
                                                            ".log", ".png", ".txt", ".jpeg", ".json"};
constexpr std::array<std::string_view, 15> kLargeMediaTypes{".3gp", ".avi", ".flv", ".m4v",  ".mkv",
                                                            ".mov", ".mpg", ".mts", ".ogv",  ".wmv",
                                                            ".m2ts", ".mpeg", ".webm", ".ts", ".mp4"};
// ".mp4" is also a large media type, so its container size is limited; ".mp3" is not and gets its
// notice at any size.
constexpr std::array<std::string_view, 2> kMediaNoticeTypes{".mp3", ".mp4"};
// Each chunk record carries a 4-byte length and a 16-byte (32 for "HYBRID") seal overhead besides
// its plaintext.
constexpr std::uint64_t kLeastChunkOverhead = 20;
// The larger overhead widens the assumed record, which keeps the record count in
// inspect_open_target a minimum and its plaintext bound an upper limit.
constexpr std::uint64_t kMostChunkOverhead = 36;

// Compares exactly, so callers pass the extension in lower case with its dot, as preview_extension
// returns it.
template <std::size_t N>
bool in_set(const std::array<std::string_view, N>& set, std::string_view extension) {
    return std::find(set.begin(), set.end(), extension) != set.end();
}

// An unset variable and an empty one both come back as "", since building a string from a null
// pointer is undefined.
std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The whole text must be a number: "12s", a lone "+" and a value too large for 64 bits all give
// nullopt. The plus sign is skipped by hand because from_chars does not accept one.
std::optional<std::int64_t> whole_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (*first == '+') ++first;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last) return std::nullopt;
    return value;
}

}  // namespace

// ---- time-outs ----------------------------------------------------------------------------

int external_open_timeout_from(std::string_view configured, std::string_view environment) {
    // The environment counts only when the setting is blank. A setting of "abc" therefore gives 60
    // even if the variable holds a valid number; "10" is raised to 15 and "900" lowered to 300.
    std::string raw = text::trim(configured);
    if (raw.empty()) raw = text::trim(environment);
    std::int64_t value = 60;
    if (!raw.empty()) value = whole_number(raw).value_or(60);
    return static_cast<int>(std::clamp<std::int64_t>(value, 15, 300));
}

int external_open_timeout_seconds() {
    return external_open_timeout_from(get_config("external_open_timeout_seconds", ""),
                                      env_text("MARVOLANE_EXTERNAL_OPEN_TIMEOUT"));
}

int preview_session_timeout_seconds(int external_open_timeout) {
    // An external time-out of 60 gives 30, 15 also gives 30 because half of it is below the floor,
    // and 300 gives 150, cut to 90.
    return std::clamp(std::max(30, external_open_timeout / 2), 20, 90);
}

// The 30 extra seconds keep a copy from counting as stale the moment its external-open time runs
// out: 60 gives 90, 300 gives 330, and 15 gives the floor of 60.
int stale_open_session_age_seconds(int external_open_timeout) { return std::max(60, external_open_timeout + 30); }

OpenTimeouts read_open_timeouts() {
    OpenTimeouts timeouts;
    timeouts.external_open = external_open_timeout_seconds();
    timeouts.preview = preview_session_timeout_seconds(timeouts.external_open);
    return timeouts;
}

// ---- preview rules ------------------------------------------------------------------------

bool is_text_preview_type(std::string_view extension) { return in_set(kTextTypes, extension); }
bool is_image_preview_type(std::string_view extension) { return in_set(kImageTypes, extension); }
bool is_ram_limited_preview_type(std::string_view extension) {
    // Every text type is read whole into the view, so each is bounded, not only the listed ones.
    return in_set(kRamLimitedTypes, extension) || is_text_preview_type(extension);
}
bool is_large_media_type(std::string_view extension) { return in_set(kLargeMediaTypes, extension); }
bool is_media_notice_type(std::string_view extension) { return in_set(kMediaNoticeTypes, extension); }

// Only the last suffix counts, so "a.tar.GZ" gives ".gz", and a name such as ".profile" has no
// extension at all.
std::string preview_extension(const fs::path& name) { return text::ascii_lower(name.filename().extension().string()); }

std::uint64_t internal_preview_limit_bytes() {
    const auto mb = whole_number(text::trim(env_text("MARVOLANE_INTERNAL_PREVIEW_LIMIT_MB")));
    // Zero is accepted and blocks every large media file that is not empty; a negative or
    // unreadable value falls back to 512.
    const std::int64_t value = mb && *mb >= 0 ? *mb : 512;
    return static_cast<std::uint64_t>(value) * 1048576ull;
}

PreviewRules read_preview_rules(bool pdf_view_available) {
    PreviewRules rules;
    rules.allowed_extensions = get_enterprise_controls().preview_extensions;
    // A negative setting becomes 0 before the cast, since a negative number turned unsigned would
    // lift the limit almost entirely.
    rules.ram_limit_bytes = static_cast<std::uint64_t>(std::max(0, get_performance_controls().ram_open_mb)) * 1048576ull;
    rules.large_media_limit_bytes = internal_preview_limit_bytes();
    rules.pdf_view_available = pdf_view_available;
    return rules;
}

// The order of the tests decides the outcome: the enterprise list comes before the size limit, and
// the size limit before the type. A 40 MB ".txt" under a 32 MB limit is size_limited, but
// policy_blocked if the list leaves it out. Only the types bounded by the RAM setting are
// measured, so a PDF of any size passes here.
PreviewOutcome decide_preview(const fs::path& name, std::uint64_t plaintext_size, const PreviewRules& rules) {
    const std::string extension = preview_extension(name);
    if (!rules.allowed_extensions.empty()) {
        const bool listed = std::any_of(rules.allowed_extensions.begin(), rules.allowed_extensions.end(),
                                        [&](const std::string& item) {
                                            const std::string entry = text::ascii_lower(text::trim(item));
                                            // Entries match with or without the dot, so "PDF" and
                                            // ".pdf" both allow "report.pdf". A name without an
                                            // extension matches only a blank entry.
                                            return entry == extension || (!extension.empty() && "." + entry == extension);
                                        });
        if (!listed) return PreviewOutcome::policy_blocked;
    }
    if (plaintext_size > rules.ram_limit_bytes && is_ram_limited_preview_type(extension))
        return PreviewOutcome::size_limited;
    if (is_text_preview_type(extension)) return PreviewOutcome::text;
    if (is_image_preview_type(extension)) return PreviewOutcome::image;
    if (is_media_notice_type(extension)) return PreviewOutcome::media_notice;
    if (extension == ".pdf" && rules.pdf_view_available) return PreviewOutcome::pdf;
    return PreviewOutcome::unavailable;
}

bool preview_needs_content(PreviewOutcome outcome) {
    return outcome == PreviewOutcome::text || outcome == PreviewOutcome::image || outcome == PreviewOutcome::pdf;
}

// Answers even when little can be read. If the size cannot be read, both sizes stay 0; if the
// container is not in the current format or its header does not parse, the bound stays the full
// file size, which plaintext is then assumed able to reach.
OpenTargetInfo inspect_open_target(const fs::path& target) {
    OpenTargetInfo info;
    info.type_name = target.filename();
    std::error_code ec;
    const auto size = fs::file_size(target, ec);
    if (ec) return info;
    info.container_size = size;
    info.plaintext_bound = size;
    try {
        if (get_encrypted_file_magic(target) != kMagicCurrent) return info;
        const ParsedFile parsed = parse_new_format(target);
        // Only the last part of the stored name is kept, so directories recorded in it have no
        // effect.
        const fs::path stored = fs::path(parsed.metadata.original_name).filename();
        if (!stored.empty()) info.type_name = stored;
        const std::uint64_t trailer = static_cast<std::uint64_t>(std::max<std::int64_t>(0, parsed.metadata.decoy_trailer_len));
        // Checked before the subtraction below, which is unsigned and would wrap to a huge body if
        // the header claimed more bytes than the file has.
        if (parsed.header_size + trailer > size) return info;
        const std::uint64_t body = size - parsed.header_size - trailer;
        const std::int64_t chunk = parsed.metadata.chunk_size;
        std::uint64_t bound = body;
        if (chunk > 0) {
            // At least this many records; each costs at least the least overhead.
            const std::uint64_t widest = static_cast<std::uint64_t>(chunk) + kMostChunkOverhead;
            // Rounds the record count up, then takes off 20 bytes for each. With 8 MiB chunks the
            // widest record is 8388644 bytes, so a body of 20000000 needs at least 3 records and
            // the bound is 19999940. The min keeps a tiny body from going below zero.
            bound = body - std::min(body, kLeastChunkOverhead * ((body + widest - 1) / widest));
        }
        info.plaintext_bound = bound;
    } catch (...) {
        // An unreadable header leaves the file's own name and size: the decrypt step reports it.
    }
    return info;
}

void ensure_internal_preview_reasonable(const OpenTargetInfo& info, const PreviewRules& rules) {
    // Compares the container's size, not the plaintext bound; a container exactly at the limit
    // passes.
    if (is_large_media_type(preview_extension(info.type_name)) && info.container_size > rules.large_media_limit_bytes)
        throw KeyedError("preview_large_media_blocked", kPreviewLargeMediaBlockedText);
}

// ---- guards -------------------------------------------------------------------------------

SensitiveGuardState refresh_sensitive_guards() {
    SensitiveGuardState state;
    state.runtime = check_runtime_integrity(true);
    try {
        state.config_signature_valid = verify_config_signature().valid;
    } catch (...) {
        // A check that cannot be completed counts as an invalid signature, so strict mode blocks
        // instead of letting the action through.
        state.config_signature_valid = false;
    }
    state.strict_zero_knowledge = get_enterprise_controls().strict_zero_knowledge_mode;
    return state;
}

void ensure_runtime_safe_for_sensitive_ops(const SensitiveGuardState& state) {
    if (state.strict_zero_knowledge && (state.runtime.has_runtime_risk || !state.config_signature_valid))
        throw KeyedError("runtime_sensitive_blocked", kRuntimeSensitiveBlockedText);
}

OpenSessionCheck check_open_session(const std::optional<OpenFileSession>& open, const fs::path& target) {
    if (!open || !open->active()) return OpenSessionCheck::pass;
    std::error_code ec;
    // Looks at the entry itself without following links, so a dangling link at the copy's path
    // still counts as present.
    if (!fs::exists(fs::symlink_status(open->temp_file, ec))) return OpenSessionCheck::vanished_copy;
    // equivalent recognises one file under two spellings of its path but fails when a file is
    // missing; the plain path comparison covers that case.
    if (fs::equivalent(open->target_file, target, ec) || open->target_file == target) return OpenSessionCheck::pass;
    return OpenSessionCheck::refuse;
}

void ensure_no_active_open_session(OpenSessionCheck check) {
    if (check == OpenSessionCheck::refuse)
        throw KeyedError("relock_before_opening_other", kRelockBeforeOpeningOtherText);
}

// ---- the decrypt step ---------------------------------------------------------------------

std::string new_session_folder_name() { return std::string(kSessionFolderPrefix) + random_hex(6); }

OpenFileSession OpenPayload::session() const {
    OpenFileSession open;
    open.temp_file = temp_file;
    open.target_file = target;
    open.password = password;
    open.watermark = watermark;
    open.algorithm = algorithm.empty() ? std::string("HYBRID") : algorithm;
    return open;
}

std::string effective_algorithm_for_name(const fs::path& name, const std::string& fallback) {
    const std::string extension = preview_extension(name);
    // A policy that is blank after trimming counts as none, and the fallback is used.
    const std::string forced = extension.empty() ? std::string() : text::trim(get_extension_policy(extension));
    return choose_algorithm(forced.empty() ? fallback : forced);
}

bool maybe_repack_target(const OperationContext& ctx, const fs::path& target, std::string_view password,
                         const std::optional<UserSession>& session, const EncryptionMetadata& old_metadata,
                         const std::string& watermark_field, const std::string& algorithm_field,
                         const fs::path& stored_name, const fs::path& plain_copy) {
    // Without a session there is no user to repack for. This test lies outside the try, so an
    // error raised by needs_metadata_repack fails the open instead of being logged.
    if (!session || !needs_metadata_repack(target)) return false;
    try {
        std::string watermark = text::trim(old_metadata.watermark);
        if (watermark.empty()) watermark = text::trim(watermark_field);
        if (watermark.empty()) watermark = create_default_watermark(*session);
        const std::string algorithm = effective_algorithm_for_name(stored_name, algorithm_field);
        repackage_encrypted_file(ctx, target, password, *session, watermark, algorithm, plain_copy, old_metadata);
        return true;
    } catch (const OperationStopped&) {
        throw;  // a lock or close asked to stop: the open stops too
    } catch (const std::exception& e) {
        log_event("warn", {{"message", "Legacy file repack skipped for " + target.string() + ": " + e.what()}});
        return false;
    }
}

// The lockout test runs before anything is created. The order after that matters: the repack needs
// the plaintext under its first name and the vault file unguarded, so it comes before the guard is
// restored and the copy renamed.
OpenPayload prepare_open_payload(const OperationContext& ctx, const OpenRequest& request) {
    ensure_file_not_locked(request.target, request.device_fingerprint);
    const fs::path root = open_session_root(request.container_root, request.mounted_container);
    const fs::path folder = root / request.session_folder;
    std::error_code ec;
    // create_directory answers false for a folder that already exists, so a session never shares
    // one. The test stands before the try so that a folder found there is not shredded by the
    // handler below.
    if (request.session_folder.rfind(kSessionFolderPrefix, 0) != 0 || !fs::create_directory(folder, ec) ||
        !harden_temp_directory(folder)) {
        throw Error("Cannot prepare a private folder for the open file: " + folder.string());
    }
    try {
        const fs::path first_copy = folder / (request.target.stem().string() + ".preview");
        EncryptionMetadata metadata;
        {
            // Lives only to the end of this block, so the vault file is guarded again before this
            // object is destroyed.
            UnlockedDirectory unlocked({request.container_root, request.vault_root});
            std::optional<SecretBytes> account_key;
            if (request.session) account_key = request.session->account_key;
            unprotect_encrypted_path(request.target);
            try {
                metadata = decrypt_stream_to_path(ctx, request.target, request.password, first_copy, account_key);
                const fs::path stored_name = metadata.original_name.empty() ? request.target.filename()
                                                                             : fs::path(metadata.original_name);
                maybe_repack_target(ctx, request.target, request.password, request.session, metadata,
                                    request.watermark_field, request.algorithm_field, stored_name, first_copy);
            } catch (...) {
                // Restores the guard on a wrong password or a stop as well, then lets the error
                // travel on to the outer handler, which removes the folder.
                protect_encrypted_path(request.target);
                throw;
            }
            protect_encrypted_path(request.target);
        }
        const fs::path copy =
            folder / safe_ui_filename(metadata.original_name, request.target.filename().string());
        if (copy != first_copy) fs::rename(first_copy, copy);  // replaces a file of that name
        harden_temp_file(copy, true);
        // Reached only once the decrypted copy is in place, so a failed attempt leaves the
        // counters as they were.
        clear_wrong_password_counts(request.target, request.device_fingerprint);

        OpenPayload payload;
        payload.target = request.target;
        payload.temp_file = copy;
        payload.password = request.password;
        payload.watermark = metadata.watermark;
        payload.algorithm = metadata.algorithm.empty() ? std::string("HYBRID") : metadata.algorithm;
        payload.timeouts = read_open_timeouts();
        return payload;
    } catch (...) {
        // The attempt's folder holds nothing worth keeping: no partial plaintext outlives it.
        shred_tree(folder);
        throw;
    }
}

// ---- relock and clean-up ------------------------------------------------------------------

void relock_open_file(const OperationContext& ctx, const RelockRequest& request) {
    const OpenFileSession& open = request.open;
    if (!open.active()) throw KeyedError("no_open_file_relock", kNoOpenFileRelockText);
    {
        // The block ends the unlocked state before the copy is removed. If encryption throws, the
        // removal is never reached and the user's edits survive in the copy.
        UnlockedDirectory unlocked({request.container_root, request.vault_root});
        reencrypt_open_file(ctx, open.temp_file, open.target_file, open.password, request.session, open.watermark,
                            open.algorithm.empty() ? std::string("HYBRID") : open.algorithm);
    }
    remove_open_temp_file(open.temp_file);
}

void record_external_open(const std::string& username, const fs::path& target, int timeout_seconds) {
    log_audit(username, "open_external", target.string(), "success", "timeout=" + std::to_string(timeout_seconds));
}

int cleanup_stale_sensitive_temp_artifacts(const StaleCleanupRequest& request) {
    int removed = 0;
    const auto now = fs::file_time_type::clock::now();
    // Each root is swept inside its own try, so an error in one ends that sweep but not the
    // others.
    auto sweep = [&](const fs::path& root, int age_seconds) {
        try {
            std::error_code ec;
            // A link in place of a root is never entered.
            if (root.empty() || !fs::is_directory(fs::symlink_status(root, ec))) return;
            harden_temp_directory(root);
            // Entries are collected first and removed afterwards, so the directory does not change
            // under the iterator.
            std::vector<fs::path> stale;
            for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (std::find(request.keep.begin(), request.keep.end(), name) != request.keep.end()) continue;
                std::error_code entry_ec;
                // A link is stale whatever its age, though a name in the keep list has already
                // been passed over.
                if (it->is_symlink(entry_ec)) {
                    stale.push_back(it->path());
                    continue;
                }
                const auto changed = fs::last_write_time(it->path(), entry_ec);
                // An entry whose time cannot be read is left alone, since its age is unknown.
                if (entry_ec) continue;
                if (now - changed >= std::chrono::seconds(age_seconds)) stale.push_back(it->path());
            }
            for (const auto& path : stale) {
                shred_tree(path);
                ++removed;
            }
        } catch (...) {
        }
    };
    for (const auto& root : request.open_session_roots) sweep(root, request.open_session_age_seconds);
    sweep(request.share_view_root, kShareViewStaleSeconds);
    return removed;
}

}  // namespace marvolane
