// Diagnostics bundles: a standard ZIP reader opens them, and their signature verifies under the
// audit signing key.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/app_runtime.h"
#include "runtime/audit_report.h"
#include "runtime_fixture.h"
#include "store/audit.h"
#include "base/bytes.h"

namespace marvolane::testing {
namespace {

// Lists a ZIP archive with Python's standard zipfile module: name, compression method, content
// as hex, and the archive's own consistency check.
nlohmann::json read_zip_with_python(const std::filesystem::path& zip) {
    // The entries are printed in archive order, which lets tests check them by index. The zipfile
    // check yields None when no entry is damaged, and that arrives here as JSON null.
    const std::string script =
        "import json,sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "bad=z.testzip()\n"
        "print(json.dumps({'bad':bad,'entries':[{'name':i.filename,'method':i.compress_type,"
        "'data':z.read(i).hex()} for i in z.infolist()]}))\n";
    // The script is written beside the archive, so that folder must already exist and be writable.
    const auto script_file = zip.parent_path() / "read_zip.py";
    write_file(script_file, script);
    // Standard error is merged into the output, so a Python failure ends up in the text, does not
    // parse as JSON and fails the test.
    const std::string cmd = "/usr/bin/python3 '" + script_file.string() + "' '" + zip.string() + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return nlohmann::json::parse(out);
}

std::string hex_of(const std::string& s) { return to_hex(s); }

class DiagnosticsTest : public RuntimeTest {};

TEST_F(DiagnosticsTest, BundleHoldsTheLogAndExtraFilesUnderBareNames) {
    log_event("status", {{"message", "Backup restored"}});
    const auto db = home_.home() / "data" / "duvudo_diduvazu.db";
    std::filesystem::create_directories(db.parent_path());
    // The content repeats every 13 bytes, so it compresses well and the size check at the end has
    // a wide margin: the limit is 300000 / 4, or 75000 bytes.
    std::string blob(300000, '\0');
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 7) % 13);
    write_file(db, blob);
    std::filesystem::create_directories(home_.home() / "a_folder");

    const auto out = home_.home() / "exports" / "nested" / "marvolane-diagnostics.zip";
    // The missing file and the folder are left out without an error, and the nested output folders
    // are created on the way.
    EXPECT_EQ(export_diagnostics_bundle(out, {db, home_.home() / "missing.txt", home_.home() / "a_folder"}), out);

    const auto listing = read_zip_with_python(out);
    EXPECT_TRUE(listing["bad"].is_null());
    ASSERT_EQ(listing["entries"].size(), 2u) << listing.dump();
    EXPECT_EQ(listing["entries"][0]["name"], "marvolane.jsonl");
    EXPECT_EQ(listing["entries"][1]["name"], "duvudo_diduvazu.db");
    // The log is read after the export and must equal the packed copy, so exporting must not add a
    // log line once the log has been read.
    EXPECT_EQ(listing["entries"][0]["data"], hex_of(read_file(log_file())));
    EXPECT_EQ(listing["entries"][1]["data"], hex_of(blob));
    for (const auto& e : listing["entries"]) EXPECT_EQ(e["method"], 8) << "Deflate";
    EXPECT_LT(std::filesystem::file_size(out), blob.size() / 4) << "the content was compressed";
}

TEST_F(DiagnosticsTest, ExistingBundleIsReplaced) {
    log_event("status", {{"message", "one"}});
    const auto out = home_.home() / "bundle.zip";
    // An earlier file at the output path must not cause a failure or leave its content in the
    // listing.
    write_file(out, "not a zip at all");
    export_diagnostics_bundle(out);
    const auto listing = read_zip_with_python(out);
    ASSERT_EQ(listing["entries"].size(), 1u);
    EXPECT_EQ(listing["entries"][0]["name"], "marvolane.jsonl");
}

TEST_F(DiagnosticsTest, SignedBundleSignatureVerifiesAndBreaksOnAnyChange) {
    log_event("status", {{"message", "signed"}});
    const auto out = home_.home() / "marvolane-diagnostics.zip";
    const auto [bundle, sig] = export_signed_diagnostics_bundle(out, {});
    EXPECT_EQ(bundle, out);
    EXPECT_EQ(sig, home_.home() / "marvolane-diagnostics.zip.sig");

    const std::string sig_text = read_file(sig);
    ASSERT_EQ(sig_text.size(), 64u) << "64 hex digits, no line feed";
    EXPECT_EQ(sig_text.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string key = get_or_create_audit_signing_key();
    // The signature is an HMAC over the bytes of the finished archive, so it has to be computed
    // after the bundle is complete.
    EXPECT_EQ(sig_text, to_hex(hmac_sha256(key, read_file(bundle))));
    EXPECT_TRUE(verify_signed_file(bundle, sig_text));

    std::string bytes = read_file(bundle);
    // Flips the lowest bit of the middle byte. The exclusive or ensures a change whatever the byte
    // was, and the length stays the same.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    write_file(bundle, bytes);
    EXPECT_FALSE(verify_signed_file(bundle, sig_text));
}

TEST_F(DiagnosticsTest, UnwritableOutputFailsWithTheSystemError) {
    log_event("status", {{"message", "x"}});
    // A regular file stands where a folder is needed, so creating the output path fails whatever
    // the user's permissions are.
    write_file(home_.home() / "blocker", "a file, not a folder");
    try {
        export_diagnostics_bundle(home_.home() / "blocker" / "bundle.zip");
        FAIL() << "expected an error";
    } catch (const std::exception& e) {
        // The error type is left open here; what counts is that it carries a text to show.
        EXPECT_FALSE(std::string(e.what()).empty());
    }
    EXPECT_FALSE(std::filesystem::exists(home_.home() / "blocker" / "bundle.zip.sig"));
}

}  // namespace
}  // namespace marvolane::testing
