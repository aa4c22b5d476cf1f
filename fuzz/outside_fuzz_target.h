#pragma once
// One fuzz input through the readers of files that come back from outside besides containers: a
// share package's sidecar, a settings file, a recovery bundle's envelope and the archive inside a
// bundle. The first byte picks the reader, the rest is the file. What must hold for every input:
// nothing crashes or trips a sanitizer; a refused settings file changes no setting; a refused
// archive leaves the installation file for file as it was, with no staging folder or journal.
// Shared by the libFuzzer target (outside_fuzz.cpp) and the deterministic run in flows_tests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "flows/backup.h"
#include "flows/sharing.h"
#include "store/config.h"
#include "store/schema.h"
#include "store/secure_db.h"

#include <stdlib.h>
#include <vector>

namespace marvolane::fuzzing {

enum class OutsideReader : std::uint8_t { share_sidecar, settings_file, bundle_envelope, bundle_archive, count };

inline constexpr std::string_view kOutsideFuzzBundlePassword = "Fuzz-Bundle-Pass-1";

// Every file below the installation folder with its content; small in a fuzz home.
inline std::map<std::string, std::string> installation_files() {
    std::map<std::string, std::string> out;
    const std::filesystem::path root = get_app_dir();
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->path().filename().string().find(".lock") != std::string::npos) continue;
        std::ifstream in(it->path(), std::ios::binary);
        out[it->path().lexically_relative(root).generic_string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

inline void fuzz_outside_input(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const auto reader = static_cast<OutsideReader>(data[0] % static_cast<std::uint8_t>(OutsideReader::count));
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (reader) {
        case OutsideReader::share_sidecar:
            try {
                const ShareSidecar s = parse_share_sidecar(body);
                // The writer's bounds: anything else would switch the expiry off.
                if (s.expires_in_days < 1 || s.expires_in_days > 365) std::abort();
            } catch (const ShareRefusedError&) {
            }
            break;
        case OutsideReader::settings_file: {
            const std::filesystem::path file = get_app_dir().parent_path() / "fuzz-settings.json";
            {
                std::ofstream out(file, std::ios::binary | std::ios::trunc);
                out.write(body.data(), static_cast<std::streamsize>(body.size()));
            }
            const nlohmann::json before = export_app_settings();
            try {
                import_settings_file(file);
            } catch (const Error&) {
                if (export_app_settings() != before) std::abort();  // a refusal changes nothing
            }
            std::filesystem::remove(file);
            break;
        }
        case OutsideReader::bundle_envelope:
            try {
                (void)open_recovery_bundle(body, std::string(kOutsideFuzzBundlePassword));
            } catch (const Error&) {
            }
            break;
        case OutsideReader::bundle_archive: {
            const auto before = installation_files();
            try {
                (void)restore_backup_archive(SecretBytes(Bytes(body.begin(), body.end())));
            } catch (const Error&) {
                if (installation_files() != before) std::abort();
            }
            // Neither staged members nor a journal outlive a restore, whatever its end.
            std::error_code ec;
            if (std::filesystem::exists(get_app_dir() / ".restore-journal.json", ec)) std::abort();
            for (const auto& entry : std::filesystem::directory_iterator(get_app_dir() / "temp", ec))
                if (entry.path().filename().string().rfind("restore-", 0) == 0) std::abort();
            break;
        }
        case OutsideReader::count:
            break;
    }
}

// For a stand-alone fuzz process: a private HOME with a fresh store, so nothing of the user's own
// installation is ever read or replaced.
inline void prepare_outside_fuzz_process() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "marvolane-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw Error("cannot create a private folder for fuzzing");
    ::setenv("HOME", pattern.c_str(), 1);
    for (const char* name : {"LOCALAPPDATA", "APPDATA", "SECURE_DB_PATH", "TEMP", "TMP"}) ::unsetenv(name);
    init_database();
}

// Seeds in the writers' own forms, each behind the byte that picks its reader: a sidecar, the
// settings file of this installation, a sealed bundle and the archive inside it.
inline std::vector<std::string> make_outside_seeds(bool with_envelope = true) {
    auto tagged = [](OutsideReader reader, std::string_view body) {
        return std::string(1, static_cast<char>(reader)) + std::string(body);
    };
    std::vector<std::string> seeds;
    seeds.push_back(tagged(OutsideReader::share_sidecar,
                           R"({"source_name":"minutes.txt","recipient_binding":true,"recipient_email_hash":")" +
                               std::string(64, 'a') +
                               R"(","recipient_email_masked":"bo***@example.org","created_at":"2026-01-02T03:04:05",)"
                               R"("expires_in_days":7,"revoked":false,"delivery_note":"","account_bound":false})"));
    seeds.push_back(tagged(OutsideReader::settings_file, export_app_settings().dump(2)));
    const SecretBytes archive = write_recovery_zip(get_app_dir());
    seeds.push_back(tagged(OutsideReader::bundle_archive, std::string_view(reinterpret_cast<const char*>(archive.data()), archive.size())));
    if (with_envelope) seeds.push_back(tagged(OutsideReader::bundle_envelope, seal_recovery_bundle(archive, std::string(kOutsideFuzzBundlePassword))));
    return seeds;
}

}  // namespace marvolane::fuzzing
