/*
 * Hands a vault file to a recipient as its own container and opens such containers again. Making
 * one decrypts the vault file into a staging folder, seals that plaintext at the same path under
 * the share password, writes a JSON sidecar and an instruction text beside it, and moves the three
 * into the shares folder. The sidecar links both ends: the list reads it leniently, the revocation
 * toggle rewrites it, and the viewer checks it strictly before decrypting. The form is validated
 * first because its normalised e-mail feeds both the stored hash and the package password, and the
 * viewer must normalise its input in the same way.
 */
#include "flows/sharing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/text.h"
#include "base/time_text.h"
#include "engine/decryption.h"
#include "engine/item_support.h"
#include "engine/streaming.h"
#include "flows/file_lockout.h"
#include "flows/unlocked_directory.h"
#include "protection/protection.h"
#include "runtime/runtime_io.h"
#include "store/access_records.h"
#include "store/audit.h"
#include "store/config.h"
#include "store/secure_db.h"

namespace marvolane {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Gives 19 characters and no zone; parse_created_at insists on that length and on the "T" at index
// 10, so the two must change together.
constexpr const char* kTimeFormat = "%Y-%m-%dT%H:%M:%S";
// A sender's clock may run somewhat ahead; a creation time further ahead than this is not ours.
constexpr std::chrono::hours kClockSkewAllowance{24};

std::string utc_seconds_now() { return utc_time_text(kTimeFormat); }

std::string stem_of(const fs::path& file) {
    const std::string name = file.filename().string();
    const auto dot = name.rfind('.');
    // The last dot decides, so "a.tar.gz" gives "a.tar". A dot at index 0 belongs to the name, so
    // ".profile" stays whole.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool has_package_extension(const std::string& name) {
    const std::string ext = kSharePackageExtension;
    // The strict size test refuses a file called just ".ruvozev", which would have no name left.
    // The comparison is case-sensitive.
    return name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
}

fs::path sidecar_path_of(const fs::path& package) {
    // The suffix is added, not swapped: "a.ruvozev" has its details in "a.ruvozev.json".
    return package.parent_path() / (package.filename().string() + ".json");
}

// Shreds every file of a folder tree (links removed, never followed) and removes the folder.
void shred_folder(const fs::path& folder) noexcept {
    try {
        std::error_code ec;
        // Paths are gathered first, so nothing is deleted under the iterator while it still walks
        // the tree.
        std::vector<fs::path> files;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            // is_regular_file looks through a link at its target, so the separate link test is
            // what keeps files outside the tree from being shredded.
            if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
        }
        for (const auto& f : files) best_effort_secure_delete(f);
        // Takes what the loop left: links themselves, special files and empty folders.
        fs::remove_all(folder, ec);
    } catch (...) {
    }
}

// Moves a finished file into its folder. A rename when both lie on one file system; else a copy
// flushed under a temporary name and renamed, then the source is shredded.
void move_into(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    // Only a move between two file systems can be rescued by copying; other rename errors are
    // reported at once.
    if (ec != std::errc::cross_device_link) throw OsError("Cannot move '" + from.string() + "': " + ec.message());
    // The temporary name lies in the target folder, so the last rename stays within one file
    // system and cannot meet the cross-device error again.
    const fs::path tmp = to.parent_path() / ("." + to.filename().string() + "." + random_hex(4) + ".tmp");
    try {
        fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
        harden_permissions(tmp);
        const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        fs::rename(tmp, to);
    } catch (const fs::filesystem_error& e) {
        // The error_code form keeps a failed cleanup from throwing and hiding the copy error
        // reported next.
        fs::remove(tmp, ec);
        throw OsError("Cannot move '" + from.string() + "': " + e.code().message());
    }
    // Reached only once the copy has its final name, so a failed copy leaves the source in place.
    best_effort_secure_delete(from);
}

void write_private_text(const fs::path& path, std::string_view content) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a link. The mode 0600
    // counts only for a file created here; an existing one is emptied and keeps its mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw OsError("Cannot write '" + path.string() + "': " + std::strerror(errno));
    std::size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from what was accepted until
    // all is out.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before close, which may overwrite errno.
            const int err = errno;
            ::close(fd);
            throw OsError("Cannot write '" + path.string() + "': " + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
}

// Indents by two spaces and escapes non-ASCII characters, so the file is plain ASCII. Text that is
// not valid UTF-8 makes dump throw, which in build_share_package ends in its cleanup path.
std::string sidecar_text(const nlohmann::ordered_json& sidecar) { return sidecar.dump(2, ' ', true) ; }

// The ordered type keeps the members in the order they are set here. parse_share_sidecar requires
// "revoked", "recipient_binding", "recipient_email_hash", "created_at" and "expires_in_days" with
// exactly these types, so a change here needs one there.
nlohmann::ordered_json make_sidecar(const std::string& source_name, const ShareDetails& d) {
    nlohmann::ordered_json j;
    j["source_name"] = source_name;
    j["created_at"] = utc_seconds_now();
    j["expires_in_days"] = d.expiry_days;
    j["recipient_name"] = d.recipient_name;
    j["recipient_email_masked"] = mask_recipient_email(d.recipient_email);
    // Hashes the lower-case address from validate_share_form; the viewer hashes what is typed
    // after the same normalising. The hash is stored even when binding is off, and the parser
    // allows for that.
    j["recipient_email_hash"] = d.recipient_email.empty() ? std::string() : hash_recipient_identifier(d.recipient_email);
    j["recipient_binding"] = d.recipient_binding;
    j["delivery_note"] = d.delivery_note;
    j["revoked"] = false;
    j["account_bound"] = false;
    return j;
}

std::string instructions_text(const std::string& package_name, const std::string& source_name, const ShareDetails& d) {
    // This file is plain text beside the package, so only the masked address goes in. An address
    // the mask turns into "" also reads "Not specified".
    const std::string masked = mask_recipient_email(d.recipient_email);
    std::string out = "Marvolane recipient package\n\n";
    out += "Package: " + package_name + "\n";
    out += "Original file: " + source_name + "\n";
    out += "Recipient: " + (d.recipient_name.empty() ? std::string("Not specified") : d.recipient_name) + "\n";
    out += "Recipient email: " + (masked.empty() ? std::string("Not specified") : masked) + "\n";
    out += "Expiry hint: " + std::to_string(d.expiry_days) + " day(s)\n\n";
    out += share_opening_instructions(d.recipient_binding) + "\n\n";
    out += "Message from sender:\n";
    out += (d.delivery_note.empty() ? std::string("No note provided.") : d.delivery_note) + "\n";
    return out;
}

// Reads a sidecar without following a link or waiting on a special file, within the size bound.
// nullopt when there is none; anything unreadable is refused as damaged.
std::optional<std::string> read_sidecar_bytes(const fs::path& path) {
    // lstat describes the link itself, so a link fails the regular-file test below instead of
    // being judged by its target.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // ENOTDIR means a part of the path is not a folder, so there can be no sidecar either;
        // other errors count as damage, not as absence.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw ShareRefusedError(kShareDetailsDamagedText);
    }
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxSidecarBytes) throw ShareRefusedError(kShareDetailsDamagedText);
    // The path may have changed since lstat: O_NOFOLLOW refuses a link put there meanwhile, and
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) throw ShareRefusedError(kShareDetailsDamagedText);
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The bound is checked again because the file may have grown since lstat. Exactly 65536
        // bytes, eight full buffers, still pass; one byte more is refused.
        if (n < 0 || static_cast<std::int64_t>(out.size()) + n > kMaxSidecarBytes) {
            ::close(fd);
            throw ShareRefusedError(kShareDetailsDamagedText);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Parses a sidecar as a JSON object of plain values: nesting is refused as it is read, so a deeply
// nested file costs nothing. nullopt when it is not such an object.
std::optional<nlohmann::ordered_json> parse_flat_object(std::string_view text) {
    try {
        bool too_deep = false;
        // The outermost bracket arrives with depth 0 and passes. In {"a":[1]} the inner bracket
        // arrives with depth 1 and throws, which stops the parser right there.
        auto limit = [&too_deep](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json&) {
            if ((event == nlohmann::ordered_json::parse_event_t::object_start ||
                 event == nlohmann::ordered_json::parse_event_t::array_start) &&
                depth > 0) {
                too_deep = true;
                throw std::runtime_error("nested");
            }
            return true;
        };
        auto j = nlohmann::ordered_json::parse(text.begin(), text.end(), limit);
        // A top-level array such as [1] gets past the depth limit and is turned away here, as are
        // bare numbers and strings.
        if (too_deep || !j.is_object()) return std::nullopt;
        return j;
    } catch (...) {
        return std::nullopt;
    }
}

std::int64_t micros_of(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The writer's form, "YYYY-MM-DDTHH:MM:SS" in UTC without zone, as microseconds since the epoch
// (compared as numbers: a far-off year does not fit the clock's own type).
std::optional<std::int64_t> parse_created_at(const std::string& text) {
    // 10 characters of date, the "T" and 8 of time make 19, so fractions of a second and zone
    // suffixes are refused.
    if (text.size() != 19 || text[10] != 'T') return std::nullopt;
    return parse_utc_micros(text + "+00:00");
}

std::string to_python_bool(bool b) { return b ? "True" : "False"; }

}  // namespace

// ---- Texts ----

std::string share_intro_copy() {
    return "Create a password-protected recipient package with an expiry hint and delivery note.";
}

std::string share_opening_instructions(bool recipient_bound) {
    return recipient_bound
               ? "Open this package with Marvolane and use both the recipient email and the share password provided "
                 "by the sender."
               : "Open this package with Marvolane and use the share password provided by the sender.";
}

std::string mask_recipient_email(std::string_view email) {
    const auto at = email.find('@');
    // An address beginning "anna@" comes out as "an***@" plus its domain. Without an "@" the
    // result is empty, and callers show their own placeholder.
    if (at == std::string_view::npos || email.size() < 3) return "";
    return std::string(email.substr(0, 2)) + "***@" + std::string(email.substr(at + 1));
}

// ---- The form ----

ShareDetails validate_share_form(const ShareForm& form, bool recipient_bound_shares) {
    ShareDetails d;
    // open_share_package trims what the recipient types too; both must do so, or a stray blank
    // would give a different package password.
    d.share_password = SecretString(text::trim_view(form.share_password.view()));
    if (d.share_password.empty()) throw KeyedError("share_password_required", "Share package password is required");
    const std::string expiry = text::trim(form.expiry_days);
    if (expiry.empty()) {
        d.expiry_days = kDefaultShareExpiryDays;
    } else {
        int days = 0;
        const auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), days);
        // from_chars stops at the first character that is no digit, so "7d" and "30.5" leave a
        // rest and fail the end test. "+7" is not accepted, and a number too large for int sets
        // ec.
        if (ec != std::errc() || end != expiry.data() + expiry.size() || days < 1 || days > kMaxShareExpiryDays)
            throw KeyedError("expiry_range", "Expiry must be between 1 and 365 days");
        d.expiry_days = days;
    }
    d.recipient_email = text::ascii_lower(text::trim_view(form.recipient_email));
    d.recipient_name = text::trim(form.recipient_name);
    d.delivery_note = text::trim(form.delivery_note);
    // Binding without an address would leave nothing to check or derive from, so a blank e-mail
    // switches it off whatever the control says.
    d.recipient_binding = recipient_bound_shares && !d.recipient_email.empty();
    return d;
}

bool recipient_bound_shares_enabled() { return get_enterprise_controls().recipient_bound_shares; }

fs::path default_shares_folder() { return get_app_dir() / kSharesFolderName; }
fs::path default_share_view_folder() { return get_app_dir() / kShareViewFolderName; }

// ---- Making a package ----

SharePackage build_share_package(const OperationContext& ctx, const SharePackageRequest& request) {
    const ShareDetails& d = request.details;
    // Checked again although validate_share_form did so, because the request may carry details
    // filled in another way.
    if (d.share_password.empty()) throw KeyedError("share_password_required", "Share package password is required");
    if (d.expiry_days < 1 || d.expiry_days > kMaxShareExpiryDays)
        throw KeyedError("expiry_range", "Expiry must be between 1 and 365 days");
    const SecretString file_password(text::trim_view(request.file_password.view()));
    // Counted after trimming, so blanks around the password do not help to reach six.
    if (file_password.size() < 6) throw Error("Password must be at least 6 characters long");

    const fs::path vault_file = request.vault_file;
    const std::string source_name = vault_file.filename().string();
    const std::string stem = stem_of(vault_file);
    SharePackage out;
    out.package_name = stem + kSharePackageExtension;
    const fs::path shares = request.shares_folder.empty() ? default_shares_folder() : request.shares_folder;
    out.package = shares / out.package_name;
    out.sidecar = sidecar_path_of(out.package);
    out.instructions = shares / (stem + "-README.txt");

    // The address takes part only when binding is on. open_share_package must derive with the same
    // two inputs, or the package will not open.
    const SecretString package_password(
        derive_recipient_package_password(d.share_password.view(), d.recipient_binding ? d.recipient_email : ""));

    // A file under a wrong-password lock is not read at all.
    ensure_file_not_locked(vault_file, request.device_fingerprint);

    if (request.staging_root.empty()) throw Error("No temporary area for the share package");
    // The random part gives each build its own folder, so two builds under one staging root keep
    // apart and the cleanup shreds only its own files.
    const fs::path staging = request.staging_root / ("temp_share-" + random_hex(6));
    if (!harden_temp_directory(staging)) {
        shred_folder(staging);
        throw Error("The temporary folder for the share package is not private: " + staging.string());
    }
    // Runs on return and on throw from here on. It is declared outside the try block, so it acts
    // after the catch handler, which still finds the folder in place.
    struct StagingCleanup {
        fs::path folder;
        ~StagingCleanup() { shred_folder(folder); }
    } cleanup{staging};

    // This one path holds the plaintext first and the sealed package afterwards, already under its
    // final name.
    const fs::path staged_package = staging / out.package_name;
    const fs::path staged_sidecar = sidecar_path_of(staged_package);
    const fs::path staged_instructions = staging / out.instructions.filename();
    bool placed = false;
    try {
        {
            // The inner block limits the guard's life to the decryption, so it is gone before
            // sealing begins.
            UnlockedDirectory unlocked(request.unlock_folders);
            unprotect_encrypted_path(vault_file);
            try {
                decrypt_stream_to_path(ctx, vault_file, file_password.view(), staged_package,
                                       request.session.account_key);
            } catch (const WrongPasswordError&) {
                // Protection is put back on each of the three ways out: wrong password, other
                // error and success. It happens while the UnlockedDirectory guard is still alive.
                protect_encrypted_path(vault_file);
                // Only this error type is recorded as a wrong password; a stop or a read error
                // goes to the other handler and is not counted.
                record_wrong_file_password(vault_file, "share_export", request.device_fingerprint,
                                           request.session.username, ctx.notifier);
                throw;
            } catch (...) {
                protect_encrypted_path(vault_file);
                throw;
            }
            protect_encrypted_path(vault_file);
        }
        // Between the two long steps, a stop request that throws here goes through the cleanup
        // below with nothing yet placed in the shares folder.
        ctx.check_stop("Sharing");
        // The package is checked against the file policy as the file it came from.
        // encrypt_file leaves a plaintext that is itself a container as it is: never hand that out.
        if (!encrypt_file(ctx, staged_package, package_password.view(), request.session,
                          "share:" + std::to_string(d.expiry_days) + "d", request.algorithm, false, out.package_name,
                          std::nullopt, vault_file))
            throw Error("The share package could not be sealed");
        // Lifts protection from the sealed package before move_into renames it, or copies and
        // shreds it.
        unprotect_encrypted_path(staged_package);
        write_private_text(staged_sidecar, sidecar_text(make_sidecar(source_name, d)));
        write_private_text(staged_instructions, instructions_text(out.package_name, source_name, d));

        fs::create_directories(shares);
        harden_permissions(shares);
        // Set before the first move, so a failure halfway removes all three targets. Until then an
        // error leaves an earlier package of the same name alone.
        placed = true;
        for (const auto& [from, to] : {std::pair{staged_package, out.package}, std::pair{staged_sidecar, out.sidecar},
                                      std::pair{staged_instructions, out.instructions}}) {
            // Names come from the stem, so sharing a file again replaces its earlier package. The
            // old content is shredded first, because a rename over it would only unlink it.
            best_effort_secure_delete(to);
            move_into(from, to);
        }

        // An exception here or from the audit entry still reaches the handler below, which takes
        // the placed files back.
        if (!d.recipient_email.empty())
            upsert_trusted_recipient(request.session.username,
                                     d.recipient_name.empty() ? d.recipient_email : d.recipient_name, d.recipient_email);
        log_audit(request.session.username, "share_export", vault_file.string(), "success",
                  "share=" + out.package_name);
    } catch (...) {
        // A stopped or failed sealing leaves a job row for a file that is about to go.
        try {
            // The path is resolved while the staging folder still exists. The inner try keeps a
            // failure here from replacing the error rethrown at the end.
            discard_encrypt_jobs_for(request.session.username, fs::weakly_canonical(staging) / out.package_name);
        } catch (...) {
        }
        if (placed) {
            for (const auto& f : {out.package, out.sidecar, out.instructions}) best_effort_secure_delete(f);
        }
        throw;
    }
    return out;
}

// ---- The package list ----

std::vector<SharePackageEntry> list_share_packages(const fs::path& shares_folder) {
    std::error_code ec;
    // A failure is not reported here; opening the folder then fails too, and the list comes back
    // empty.
    fs::create_directories(shares_folder, ec);
    std::vector<SharePackageEntry> out;
    for (auto it = fs::directory_iterator(shares_folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // is_regular_file follows links, so the link test has to stand on its own.
        if (!has_package_extension(name) || it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
        SharePackageEntry entry;
        entry.name = name;
        entry.expires = "-";
        entry.recipient = "-";
        std::optional<nlohmann::ordered_json> sidecar;
        try {
            // A sidecar refused as damaged throws, and the catch swallows it: the package is still
            // listed, with "-" in both columns and not revoked.
            if (auto bytes = read_sidecar_bytes(sidecar_path_of(it->path()))) sidecar = parse_flat_object(*bytes);
        } catch (...) {
        }
        if (sidecar) {
            const auto& j = *sidecar;
            // Each member is tested by itself, so one of the wrong type keeps its default and does
            // not cost the others.
            if (auto r = j.find("revoked"); r != j.end() && r->is_boolean()) entry.revoked = r->get<bool>();
            if (auto e = j.find("expires_in_days"); e != j.end() && e->is_number_integer())
                entry.expires = std::to_string(e->get<std::int64_t>());
            if (auto m = j.find("recipient_email_masked"); m != j.end() && m->is_string() && !m->get<std::string>().empty())
                entry.recipient = m->get<std::string>();
        }
        out.push_back(std::move(entry));
    }
    // Folder iteration has no defined order. This one compares bytes, so "B" comes before "a".
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

std::string format_share_package_list(const std::vector<SharePackageEntry>& entries) {
    if (entries.empty()) return "No share packages.";
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += "\n";
        // A line reads like "a.ruvozev | revoked=False | expires=7d | recipient=" and the masked
        // address.
        out += e.name + " | revoked=" + to_python_bool(e.revoked) + " | expires=" + e.expires + "d | recipient=" +
               e.recipient;
    }
    return out;
}

bool toggle_share_revocation(const fs::path& shares_folder, const std::string& package_name) {
    // Only a package of the list: a plain name, never a path.
    if (package_name.empty() || package_name != fs::path(package_name).filename().string() ||
        !has_package_extension(package_name))
        throw ShareRefusedError(kShareUnknownPackageText);
    const fs::path package = shares_folder / package_name;
    struct stat st {};
    if (::lstat(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw ShareRefusedError(kShareUnknownPackageText);
    const fs::path sidecar_path = sidecar_path_of(package);
    nlohmann::ordered_json sidecar = nlohmann::ordered_json::object();
    if (auto bytes = read_sidecar_bytes(sidecar_path)) {
        auto parsed = parse_flat_object(*bytes);
        if (!parsed) throw ShareRefusedError(kShareDetailsDamagedText);
        sidecar = std::move(*parsed);
    }
    const auto r = sidecar.find("revoked");
    // A missing or non-boolean flag counts as not revoked, so the first toggle revokes; only a
    // stored true turns into false.
    const bool revoked = !(r != sidecar.end() && r->is_boolean() && r->get<bool>());
    sidecar["revoked"] = revoked;
    sidecar["revoked_at"] = revoked ? utc_seconds_now() : std::string();
    // The whole object is written back, so members not touched here keep their values and order.
    write_file_atomic(sidecar_path, sidecar_text(sidecar));
    return revoked;
}

// ---- The viewer ----

ShareSidecar parse_share_sidecar(std::string_view text, Clock::time_point now) {
    const auto parsed = parse_flat_object(text);
    if (!parsed) throw ShareRefusedError(kShareDetailsDamagedText);
    const auto& j = *parsed;
    auto damaged = []() -> ShareRefusedError { return ShareRefusedError(kShareDetailsDamagedText); };
    // For the members the viewer's decisions rest on: absence is damage, not a default.
    auto need = [&](const char* key) -> const nlohmann::ordered_json& {
        auto it = j.find(key);
        if (it == j.end()) throw damaged();
        return *it;
    };
    // Text members that are present must be text.
    for (const char* key : {"source_name", "recipient_name", "recipient_email_masked", "delivery_note", "revoked_at"}) {
        // Absent is fine, but null is not a string and is refused.
        if (auto it = j.find(key); it != j.end() && !it->is_string()) throw damaged();
    }
    if (auto it = j.find("account_bound"); it != j.end() && !it->is_boolean()) throw damaged();

    ShareSidecar s;
    const auto& revoked = need("revoked");
    const auto& binding = need("recipient_binding");
    const auto& hash = need("recipient_email_hash");
    const auto& created = need("created_at");
    const auto& days = need("expires_in_days");
    // Types are checked before the values are taken out. 7.0 and "7" are not integers and are
    // refused.
    if (!revoked.is_boolean() || !binding.is_boolean() || !hash.is_string() || !created.is_string() ||
        !days.is_number_integer())
        throw damaged();
    s.revoked = revoked.get<bool>();
    s.recipient_binding = binding.get<bool>();
    s.recipient_email_hash = hash.get<std::string>();
    s.created_at = created.get<std::string>();
    // Taken as 64 bits so that the range test sees the real number: 4294967303, which is 2^32 + 7,
    // would shrink to 7 in a 32-bit int and pass.
    const std::int64_t d = days.get<std::int64_t>();
    // The writer only ever gives 1 to 365 days; anything else would switch the expiry off.
    if (d < 1 || d > kMaxShareExpiryDays) throw damaged();
    s.expires_in_days = static_cast<int>(d);
    const bool hash_ok = s.recipient_email_hash.size() == 64 &&
                         std::all_of(s.recipient_email_hash.begin(), s.recipient_email_hash.end(),
                                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    // A bound package must carry 64 lower-case hex digits to compare with. An unbound one may have
    // an empty hash or a well-formed one, since the writer stores it whenever an address was
    // given.
    if (s.recipient_binding ? !hash_ok : !(s.recipient_email_hash.empty() || hash_ok)) throw damaged();
    const auto at = parse_created_at(s.created_at);
    // Only a time too far ahead is refused here; whether the package is too old is decided in
    // open_share_package.
    if (!at || *at > micros_of(now + kClockSkewAllowance)) throw damaged();
    return s;
}

std::optional<ShareSidecar> read_share_sidecar(const fs::path& package, Clock::time_point now) {
    const auto bytes = read_sidecar_bytes(sidecar_path_of(package));
    if (!bytes) return std::nullopt;
    return parse_share_sidecar(*bytes, now);
}

fs::path open_share_package(const OperationContext& ctx, const ShareOpenRequest& request) {
    if (request.package.empty()) throw ShareRefusedError(kShareChooseFirstText);
    const SecretString password(text::trim_view(request.share_password.view()));
    if (password.empty()) throw ShareRefusedError(kShareEnterPasswordText);
    // A link to a package is fine; a folder, a FIFO or a device is not (reading one could block).
    std::error_code ec;
    // Unlike the lstat checks elsewhere, this one follows links on purpose.
    if (!fs::is_regular_file(request.package, ec)) throw ShareRefusedError(kShareNotAPackageText);

    const std::string email = text::ascii_lower(text::trim_view(request.recipient_email));
    const auto sidecar = read_share_sidecar(request.package, request.now);
    if (sidecar) {
        // The order decides which reason is shown: a revoked package says so before any e-mail is
        // asked for, and expiry comes last.
        if (sidecar->revoked) throw ShareRefusedError(kShareRevokedText);
        if (sidecar->recipient_binding) {
            if (email.empty()) throw ShareRefusedError(kShareEmailRequiredText);
            if (hash_recipient_identifier(email) != sidecar->recipient_email_hash)
                throw ShareRefusedError(kShareEmailMismatchText);
        }
        const auto created = parse_created_at(sidecar->created_at);
        // Starting from a 64-bit value keeps the product in range: one day is 86,400,000,000
        // microseconds, already too much for 32 bits, and 7 days are 604,800,000,000.
        const std::int64_t lifetime = std::int64_t{86400} * 1000000 * sidecar->expires_in_days;
        // A package exactly at its lifetime still opens. A creation time slightly ahead of this
        // clock gives a negative age and does not count as expired.
        if (created && micros_of(request.now) - *created > lifetime) throw ShareRefusedError(kShareExpiredText);
    }

    const fs::path folder = request.output_folder.empty() ? default_share_view_folder() : request.output_folder;
    if (!harden_temp_directory(folder))
        throw Error("The folder for opened share packages is not private: " + folder.string());
    std::string name = request.package.filename().string();
    // "a.ruvozev" becomes "a.opened"; a package renamed to "a.bin" keeps its ending and becomes
    // "a.bin.opened".
    if (has_package_extension(name)) name.resize(name.size() - std::strlen(kSharePackageExtension));
    const fs::path output = folder / (name + kShareOutputExtension);
    best_effort_secure_delete(output);
    std::error_code rm;
    fs::remove(output, rm);  // whatever else was in the way (a link, a folder left empty)

    // An address typed for an unbound package is ignored, because the sender derived the password
    // without one.
    const bool bound = sidecar && sidecar->recipient_binding;
    const SecretString package_password(derive_recipient_package_password(password.view(), bound ? email : ""));
    // No account key is passed, though build_share_package passes one for the vault file: the
    // recipient opens the package by password alone.
    decrypt_stream_to_path(ctx, request.package, package_password.view(), output, std::nullopt);
    // Comes after decryption, which has to write the file, and before the launch, so the
    // application meets it already read-only.
    harden_temp_file(output, true);
    if (request.launch) open_with_default_app(output);
    return output;
}

void purge_stale_share_outputs(const fs::path& output_folder, Clock::time_point now) {
    try {
        std::error_code ec;
        const auto limit = now - kShareOutputLifetime;
        for (auto it = fs::directory_iterator(output_folder, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            if (it->path().extension() != kShareOutputExtension) continue;
            struct stat st {};
            // Links and special files are skipped, so a link named "*.opened" never costs its
            // target.
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const Clock::time_point modified = Clock::from_time_t(st.st_mtim.tv_sec);
            // With now at 12:00 the limit is 11:40: a file changed at 11:39 is shredded, one
            // changed at 11:40 sharp stays.
            if (modified < limit) best_effort_secure_delete(it->path());
        }
    } catch (...) {
    }
}

}  // namespace marvolane
