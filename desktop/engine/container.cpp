/*
 * Builds and reads the headers of encrypted containers and wraps and unwraps the keys in them. A
 * new container gets a random data key, sealed under the password's file key and, if given, an
 * account key; descriptive fields are sealed under the data key, and the header is signed last.
 * Reading goes from magic and length through JSON parsing and length checks to a metadata struct.
 * Unwrapping the data key, verifying the signature and opening the private fields are separate
 * later calls. The default chunk size provider is shared state guarded by a mutex.
 */
#include "engine/container.h"
#include "engine/container_internal.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "engine/cipher.h"
#include "engine/kdf.h"
#include "engine/key_cache.h"
#include "engine/native_backend.h"
#include "engine/streaming.h"
#include "engine/text_util.h"

namespace marvolane {

using namespace engine_text;
using ojson = nlohmann::ordered_json;

namespace {

// Headers are small flat objects; deeper nesting is only ever an attack on the parser.
constexpr int kMaxJsonDepth = 32;

// The signed payload goes through here as well as the stored header, so a change in spacing or
// escaping would make existing signatures fail to verify.
std::string dump_ascii(const ojson& j) {
    // Compact, ASCII-only, lower-case \u escapes with surrogate pairs: byte-identical to a
    // standard ASCII-only JSON writer. Invalid UTF-8 in text becomes U+FFFD instead of failing.
    return j.dump(-1, ' ', true, ojson::error_handler_t::replace);
}

[[noreturn]] void bad_header(const std::string& detail) {
    throw ContainerFormatError("Encrypted file header is not valid: " + detail);
}

ojson parse_json_object(std::string_view raw, const char* what) {
    ojson j;
    try {
        j = ojson::parse(raw.begin(), raw.end(), [](int depth, ojson::parse_event_t, ojson&) {
            if (depth > kMaxJsonDepth) throw ContainerFormatError("Encrypted file header is not valid: nested too deeply");
            return true;
        });
    } catch (const ojson::exception& e) {
        bad_header(std::string(what) + " is not JSON (" + e.what() + ")");
    }
    if (!j.is_object()) bad_header(std::string(what) + " is not a JSON object");
    return j;
}

// Null means the key is absent; a JSON null comes back as a valid pointer, so callers test for it
// themselves. The pointer lives only as long as `j`.
const ojson* member(const ojson& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

std::string text_field(const ojson& j, const char* key, const std::string& fallback) {
    const ojson* v = member(j, key);
    if (!v || v->is_null()) return fallback;
    if (!v->is_string()) bad_header(std::string("\"") + key + "\" is not text");
    return v->get<std::string>();
}

// The fallback is returned without the minimum check: parse_header_bytes relies on this to pass 0
// as a marker although the minimum for "chunk_size" is 1.
std::int64_t int_field(const ojson& j, const char* key, std::int64_t fallback, std::int64_t minimum) {
    const ojson* v = member(j, key);
    if (!v || v->is_null()) return fallback;
    if (!v->is_number_integer()) bad_header(std::string("\"") + key + "\" is not a whole number");
    // The parser stores non-negative numbers as unsigned; without this test 2^63 would turn
    // negative in the conversion below.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        bad_header(std::string("\"") + key + "\" is out of range");
    std::int64_t value = v->get<std::int64_t>();
    if (value < minimum) bad_header(std::string("\"") + key + "\" is out of range");
    return value;
}

Bytes required_bytes(const ojson& j, const char* key) {
    const ojson* v = member(j, key);
    if (!v) bad_header(std::string("missing \"") + key + "\"");
    if (!v->is_string()) bad_header(std::string("\"") + key + "\" is not text");
    return b64d(v->get_ref<const std::string&>());
}

// Absent, null and empty text all come back as empty Bytes, which later code reads as "not there".
Bytes optional_bytes(const ojson& j, const char* key) {
    const ojson* v = member(j, key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) bad_header(std::string("\"") + key + "\" is not text");
    const auto& s = v->get_ref<const std::string&>();
    return s.empty() ? Bytes{} : b64d(s);
}

std::mutex& provider_mutex() {
    static std::mutex m;
    return m;
}

// Returns a reference to the shared slot: hold provider_mutex() while reading or assigning it.
std::function<std::int64_t()>& provider_slot() {
    static std::function<std::int64_t()> p;
    return p;
}

// The whole value must be a number: "16x" is ignored and leaves 32. Numbers are then limited to
// 4..64, so "1" gives 4 and "100" gives 64; one too long for strtoll saturates and is limited too.
std::int64_t env_chunk_size() {
    std::int64_t mb = 32;
    if (const char* raw = std::getenv("SECURE_CHUNK_MB")) {
        std::string_view t = trim(raw);
        char* end = nullptr;
        std::string copy(t);
        long long v = std::strtoll(copy.c_str(), &end, 10);
        if (!copy.empty() && end && *end == '\0') mb = v;
    }
    mb = std::clamp<std::int64_t>(mb, 4, 64);
    return static_cast<std::int64_t>(recommended_chunk_bytes(0, static_cast<std::uint64_t>(mb)));
}

// Unicode whitespace as str.strip() sees it.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Both slashes separate on every platform, so "C:\docs\a.txt" gives "a.txt" on Linux too. Trailing
// separators are skipped first: "a/b.txt/" gives "b.txt", and a text of nothing but separators
// gives an empty name.
std::u32string last_component_trimmed(std::string_view raw) {
    std::u32string cps = utf8_to_code_points(raw);
    // Last non-empty component between slashes or backslashes.
    std::size_t end = cps.size();
    while (end > 0 && (cps[end - 1] == U'/' || cps[end - 1] == U'\\')) --end;
    std::size_t start = end;
    while (start > 0 && cps[start - 1] != U'/' && cps[start - 1] != U'\\') --start;
    std::u32string part = cps.substr(start, end - start);
    std::size_t a = 0, b = part.size();
    while (a < b && is_unicode_space(part[a])) ++a;
    while (b > a && is_unicode_space(part[b - 1])) --b;
    return part.substr(a, b - a);
}

// Control characters are dropped and characters that Windows forbids in names become "_":
// "a:b?.txt" turns into "a_b_.txt".
std::u32string clean_name(std::string_view raw) {
    std::u32string part = last_component_trimmed(raw);
    std::u32string out;
    out.reserve(part.size());
    for (char32_t c : part) {
        if (c <= 0x1F || c == 0x7F) continue;
        switch (c) {
            case U'<': case U'>': case U':': case U'"': case U'/': case U'\\': case U'|': case U'?': case U'*':
                out.push_back(U'_');
                break;
            default: out.push_back(c);
        }
    }
    // Trimming comes last because a dropped control character can expose a dot or space. It also
    // reduces "." and ".." to nothing, which makes safe_metadata_filename use its fallback.
    std::size_t a = 0, b = out.size();
    while (a < b && (out[a] == U' ' || out[a] == U'.')) ++a;
    while (b > a && (out[b - 1] == U' ' || out[b - 1] == U'.')) --b;
    return out.substr(a, b - a);
}

// Reads only the front of the file: a four-byte magic, a four-byte length and that much JSON. A
// wrong magic raises plain Error and damage after it ContainerFormatError, which keeps a foreign
// file apart from a broken one.
ParsedFile parse_json_container(const std::filesystem::path& path, std::string_view magic) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OsError("Cannot open encrypted file: " + path.string());
    char head[8];
    in.read(head, 4);
    if (in.gcount() != 4 || std::string_view(head, 4) != magic) throw Error("Encrypted file format is not supported");
    in.read(head + 4, 4);
    if (in.gcount() != 4) throw ContainerFormatError("Encrypted file header is truncated");
    // Big-endian: 00 00 04 D2 is 1234, and the body then starts at 8 + 1234 = 1242. Each byte is
    // widened as unsigned, or one above 0x7F would spread its sign into the higher bits.
    std::uint64_t n = (std::uint64_t{static_cast<unsigned char>(head[4])} << 24) |
                      (std::uint64_t{static_cast<unsigned char>(head[5])} << 16) |
                      (std::uint64_t{static_cast<unsigned char>(head[6])} << 8) | static_cast<unsigned char>(head[7]);
    // Headers are a few kilobytes; a huge length field is refused before anything is allocated or
    // parsed (this runs before any password is asked, and from the integrity report's walk).
    if (n > kMaxHeaderLength) throw ContainerFormatError("Encrypted file header is too large");
    // Never allocate what the length field claims before the file is known to be that long.
    in.seekg(0, std::ios::end);
    auto size = static_cast<std::int64_t>(in.tellg());
    if (size < 0 || static_cast<std::uint64_t>(size) < 8 + n)
        throw ContainerFormatError("Encrypted file header is truncated");
    in.seekg(8);
    std::string raw(static_cast<std::size_t>(n), '\0');
    in.read(raw.data(), static_cast<std::streamsize>(n));
    if (static_cast<std::uint64_t>(in.gcount()) != n) throw ContainerFormatError("Encrypted file header is truncated");
    ParsedFile parsed;
    parsed.metadata = parse_header_bytes(raw);
    parsed.header_size = 8 + n;
    return parsed;
}

}  // namespace

// ordered_json writes keys in the order they are set here. The watermark, owner, name, creation
// time and source path are left out because new containers carry them only inside
// "private_metadata".
ojson header_values(const EncryptionMetadata& m) {
    ojson j;
    j["version"] = m.version;
    j["algorithm"] = m.algorithm;
    j["kdf_profile"] = m.kdf_profile;
    j["salt"] = b64e(m.salt);
    j["chunk_nonce"] = b64e(m.chunk_nonce);
    j["user_wrap_nonce"] = b64e(m.user_wrap_nonce);
    j["account_wrap_nonce"] = b64e(m.account_wrap_nonce);
    j["wrapped_user_key"] = b64e(m.wrapped_user_key);
    j["wrapped_account_key"] = b64e(m.wrapped_account_key);
    j["chunk_size"] = m.chunk_size;
    j["private_meta_nonce"] = b64e(m.private_meta_nonce);
    j["private_metadata"] = b64e(m.encrypted_private_metadata);
    j["header_signature"] = b64e(m.header_signature);
    j["decoy_trailer_len"] = m.decoy_trailer_len;
    return j;
}

std::string b64e(const Bytes& data) { return base64_encode(data); }

Bytes b64d(std::string_view text) {
    try {
        return base64_decode(text);
    } catch (const std::exception&) {
        throw ContainerFormatError("Encrypted file header is not valid: bad Base64");
    }
}

// Gives the JSON alone; the magic and the four-byte length that parse_json_container reads before
// it are not included.
std::string build_header(const EncryptionMetadata& metadata) { return dump_ascii(header_values(metadata)); }

// Holds each field of header_values except the signature, which cannot cover its own value. It is
// rebuilt from the parsed values, so key order in the file does not matter, but adding, renaming
// or moving a key here breaks the signatures of existing containers.
std::string _header_authenticated_payload(const EncryptionMetadata& m) {
    ojson j;  // keys in sorted order
    j["account_wrap_nonce"] = b64e(m.account_wrap_nonce);
    j["algorithm"] = m.algorithm;
    j["chunk_nonce"] = b64e(m.chunk_nonce);
    j["chunk_size"] = m.chunk_size;
    j["decoy_trailer_len"] = m.decoy_trailer_len;
    j["kdf_profile"] = m.kdf_profile;
    j["private_meta_nonce"] = b64e(m.private_meta_nonce);
    j["private_metadata"] = b64e(m.encrypted_private_metadata);
    j["salt"] = b64e(m.salt);
    j["user_wrap_nonce"] = b64e(m.user_wrap_nonce);
    j["version"] = m.version;
    j["wrapped_account_key"] = b64e(m.wrapped_account_key);
    j["wrapped_user_key"] = b64e(m.wrapped_user_key);
    return dump_ascii(j);
}

// Keyed with the file key, not the data key, so it can be checked only where the password's key is
// at hand.
Bytes _compute_header_signature(const SecretBytes& file_key, const EncryptionMetadata& metadata) {
    std::string payload = _header_authenticated_payload(metadata);
    return hmac_sha256(file_key.data(), file_key.size(), payload.data(), payload.size());
}

void check_key_material_lengths(const EncryptionMetadata& m) {
    auto need = [](const Bytes& value, const char* key, std::size_t length, bool may_be_empty) {
        if (value.size() == length || (may_be_empty && value.empty())) return;
        bad_header(std::string("\"") + key + "\" must be " + std::to_string(length) + " bytes" +
                   (may_be_empty ? " or empty" : ""));
    };
    // A sealed data key is the key and the tags of one of the algorithms: 48 or 64 bytes. Either is
    // taken whatever "algorithm" says, so that a changed algorithm still shows at the unwrap, as a
    // wrong password, like a changed salt or profile.
    auto wrapped_key = [](const Bytes& value, const char* key, bool may_be_empty) {
        const std::size_t one = kDataKeyLength + kTagLength, two = kDataKeyLength + 2 * kTagLength;
        if (value.size() == one || value.size() == two || (may_be_empty && value.empty())) return;
        bad_header(std::string("\"") + key + "\" must be " + std::to_string(one) + " or " + std::to_string(two) +
                   " bytes" + (may_be_empty ? " or empty" : ""));
    };
    need(m.salt, "salt", kSaltLength, false);
    need(m.chunk_nonce, "chunk_nonce", kNonceLength, false);
    need(m.user_wrap_nonce, "user_wrap_nonce", kNonceLength, false);
    wrapped_key(m.wrapped_user_key, "wrapped_user_key", false);
    need(m.account_wrap_nonce, "account_wrap_nonce", kNonceLength, true);
    wrapped_key(m.wrapped_account_key, "wrapped_account_key", true);
    need(m.private_meta_nonce, "private_meta_nonce", kNonceLength, true);
    need(m.header_signature, "header_signature", kHeaderSignatureLength, true);
}

// Fields a header may lack get a default, but the salt, the chunk and wrap nonces and the wrapped
// keys must be present; the account pair has to be there too, yet may be empty. Parsing stops with
// an exception at the first field that does not fit.
EncryptionMetadata parse_header_bytes(std::string_view raw, std::int64_t default_chunk_size) {
    ojson j = parse_json_object(raw, "header");
    EncryptionMetadata m;
    m.version = int_field(j, "version", 1, INT64_MIN);
    m.algorithm = text_field(j, "algorithm", "HYBRID");
    m.kdf_profile = text_field(j, "kdf_profile", "ARGON2ID");
    m.salt = required_bytes(j, "salt");
    m.chunk_nonce = required_bytes(j, "chunk_nonce");
    m.user_wrap_nonce = required_bytes(j, "user_wrap_nonce");
    m.account_wrap_nonce = required_bytes(j, "account_wrap_nonce");
    m.wrapped_user_key = required_bytes(j, "wrapped_user_key");
    m.wrapped_account_key = required_bytes(j, "wrapped_account_key");
    // Older headers carry these five in the clear.
    m.watermark = text_field(j, "watermark", "");
    m.owner = text_field(j, "owner", "");
    m.original_name = text_field(j, "original_name", "");
    m.created_at = text_field(j, "created_at", "");
    m.source_path = text_field(j, "source_path", "");
    // A chunk size below one byte cannot frame a body; refuse it here rather than in every reader.
    m.chunk_size = int_field(j, "chunk_size", default_chunk_size, 1);
    // These are missing in older headers; needs_metadata_repack takes an empty one as the sign of
    // that.
    m.private_meta_nonce = optional_bytes(j, "private_meta_nonce");
    m.encrypted_private_metadata = optional_bytes(j, "private_metadata");
    m.header_signature = optional_bytes(j, "header_signature");
    m.decoy_trailer_len = int_field(j, "decoy_trailer_len", 0, 0);
    check_key_material_lengths(m);
    return m;
}

EncryptionMetadata parse_header_bytes(std::string_view raw) {
    // 0 marks an absent "chunk_size" (a present one is at least 1): only then is the configured
    // size looked up, which may read the store.
    EncryptionMetadata m = parse_header_bytes(raw, 0);
    if (m.chunk_size == 0) {
        // The provider is copied under the lock and called outside it: it may be slow, and one
        // that calls set_default_chunk_size_provider would otherwise lock the same mutex twice.
        std::function<std::int64_t()> provider;
        {
            std::lock_guard<std::mutex> lock(provider_mutex());
            provider = provider_slot();
        }
        try {
            m.chunk_size = provider ? provider() : get_configured_chunk_size(0);
        } catch (const std::exception&) {
            m.chunk_size = env_chunk_size();
        }
        // A provider or setting that answers 0 or less is treated like one that failed.
        if (m.chunk_size < 1) m.chunk_size = env_chunk_size();
    }
    return m;
}

// Passing an empty function goes back to get_configured_chunk_size.
void set_default_chunk_size_provider(std::function<std::int64_t()> provider) {
    std::lock_guard<std::mutex> lock(provider_mutex());
    provider_slot() = std::move(provider);
}

ParsedFile parse_new_format(const std::filesystem::path& path) { return parse_json_container(path, kMagicCurrent); }
ParsedFile parse_legacy_v5(const std::filesystem::path& path) { return parse_json_container(path, kMagicV5); }

// Parses a fully loaded file by offset: magic 0..3, salt 4..19, three 12-byte nonces up to 55,
// then two wrapped keys, each after a two-byte big-endian length, then the ciphertext. With both
// keys 48 bytes long, the second length sits at 106, the account key at 108 and the ciphertext at
// 156.
LegacySec4 parse_legacy_sec4(std::span<const std::uint8_t> data) {
    if (data.size() < 4 || std::string_view(reinterpret_cast<const char*>(data.data()), 4) != kMagicV4)
        throw Error("Encrypted file format is not supported");
    auto need = [&](std::size_t end) {
        if (data.size() < end) throw ContainerFormatError("Encrypted file header is truncated");
    };
    auto take = [&](std::size_t off, std::size_t len) { return Bytes(data.begin() + off, data.begin() + off + len); };
    need(58);
    LegacySec4 out;
    out.salt = take(4, 16);
    out.data_nonce = take(20, 12);
    out.user_wrap_nonce = take(32, 12);
    out.account_wrap_nonce = take(44, 12);
    std::size_t u = std::size_t{data[56]} << 8 | data[57];
    // The two extra bytes are the second length, which must be there before it is read.
    need(58 + u + 2);
    out.wrapped_user_key = take(58, u);
    std::size_t a = std::size_t{data[58 + u]} << 8 | data[59 + u];
    need(60 + u + a);
    out.wrapped_account_key = take(60 + u, a);
    // subspan views the caller's data, unlike take(), which copies.
    out.ciphertext = data.subspan(60 + u + a);
    return out;
}

// A file shorter than four bytes gives a shorter string, which then matches no magic.
std::string get_encrypted_file_magic(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OsError("Cannot open file: " + path.string());
    char head[4];
    in.read(head, 4);
    return std::string(head, static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
}

bool is_encrypted_file(const std::filesystem::path& path) {
    try {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec) || ec) return false;
        std::string magic = get_encrypted_file_magic(path);
        return magic == kMagicCurrent || magic == kMagicV4 || magic == kMagicV5;
    } catch (...) {
        return false;
    }
}

// True for the two older formats and for current files whose header lacks the sealed private part
// or the signature. A header that cannot be parsed gives false, so a damaged file is not picked
// for rewriting.
bool needs_metadata_repack(const std::filesystem::path& path) {
    try {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec) || ec) return false;
        std::string magic = get_encrypted_file_magic(path);
        if (magic == kMagicV4 || magic == kMagicV5) return true;
        if (magic != kMagicCurrent) return false;
        const EncryptionMetadata m = parse_new_format(path).metadata;
        return m.private_meta_nonce.empty() || m.encrypted_private_metadata.empty() || m.header_signature.empty();
    } catch (...) {
        return false;
    }
}

std::string safe_metadata_filename(std::string_view raw_name, std::string_view fallback) {
    std::u32string name = clean_name(raw_name);
    if (name.empty()) {
        // The fallback may itself come from an old clear header: it gets the same cleaning, so
        // that no name from a file can ever carry a path.
        name = clean_name(fallback);
        if (name.empty()) name = U"decrypted-file";
    }
    // The limit counts code points, so the cut does not split a UTF-8 sequence; the returned text
    // can have more bytes than that.
    if (name.size() > kMaxMetadataNameLength) name.resize(kMaxMetadataNameLength);
    return code_points_to_utf8(name);
}

// Needs `algorithm` to be set, and must run before the header is signed, since the signature
// covers both fields it fills in.
void _seal_private_metadata(EncryptionMetadata& metadata, const SecretBytes& data_key) {
    ojson j;
    j["watermark"] = metadata.watermark;
    j["owner"] = metadata.owner;
    j["original_name"] = safe_metadata_filename(metadata.original_name, kFallbackName);
    j["created_at"] = metadata.created_at;
    j["source_path"] = metadata.source_path;
    // One more key after the five: readers that do not know it ignore it.
    if (metadata.plaintext_size) j["plaintext_size"] = *metadata.plaintext_size;
    std::string plain = dump_ascii(j);
    // Drawn anew for each seal, because the same data key seals the chunks as well and a repeated
    // nonce under one key would undo the encryption.
    Bytes nonce = random_bytes(kNonceLength);
    Bytes sealed = encrypt_with_algorithm(metadata.algorithm, data_key, nonce, plain);
    secure_wipe(plain);
    metadata.private_meta_nonce = std::move(nonce);
    metadata.encrypted_private_metadata = std::move(sealed);
}

// Works on a copy. Without a sealed part the copy keeps the clear fields of an older header as
// they are; a wrong data key throws CipherAuthError.
EncryptionMetadata _open_private_metadata(const EncryptionMetadata& metadata, const SecretBytes& data_key) {
    EncryptionMetadata out = metadata;
    if (metadata.private_meta_nonce.empty() || metadata.encrypted_private_metadata.empty()) return out;
    SecretBytes plain = decrypt_secret_with_algorithm(metadata.algorithm, data_key, metadata.private_meta_nonce,
                                                      metadata.encrypted_private_metadata);
    ojson j = parse_json_object(plain.view(), "private metadata");
    // A missing or non-text key leaves the slot as it was, that is, with the clear header's value.
    auto take = [&](const char* key, std::string& slot) {
        const ojson* v = member(j, key);
        if (v && v->is_string()) slot = v->get<std::string>();
    };
    take("watermark", out.watermark);
    take("owner", out.owner);
    take("created_at", out.created_at);
    take("source_path", out.source_path);
    if (const ojson* size = member(j, "plaintext_size"); size && size->is_number_integer()) {
        // Sealed under the data key, so only our own writer put it there; a negative or oversized
        // value can only be damage.
        if (size->is_number_unsigned() ? size->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                                       : size->get<std::int64_t>() < 0)
            bad_header("\"plaintext_size\" is out of range");
        out.plaintext_size = size->get<std::int64_t>();
    }
    std::string sealed_name;
    take("original_name", sealed_name);
    out.original_name = safe_metadata_filename(sealed_name, metadata.original_name);
    return out;
}

NewContainerKeys create_container_metadata(std::string_view password, const NewContainerInput& input,
                                           FileKeyCache* keys) {
    // The header stores the profile text as given, so only a text that survives parsing and
    // formatting unchanged is taken; a shortened one would depend on defaults when the file is
    // opened.
    KdfProfile profile = parse_kdf_profile(input.kdf_profile, "MULTI_V1", KdfSettings{});
    if (format_kdf_profile(profile) != input.kdf_profile)
        throw Error("The key derivation profile of a new container must name every setting");

    NewContainerKeys out;
    EncryptionMetadata& m = out.metadata;
    // Stores the canonical name: "hybrid" becomes "HYBRID", and an unknown name is recorded as
    // "AESGCM", the algorithm it will be sealed with.
    m.algorithm = std::string(algorithm_name(algorithm_from_name(input.algorithm)));
    m.kdf_profile = input.kdf_profile;
    if (keys) {
        const FileKeyCache::WriteKey& batch = keys->write_key(password, input.kdf_profile);
        // Salt and file key are taken together: the key can be derived again only from the salt it
        // was made with.
        m.salt = batch.salt;
        out.file_key = batch.file_key;
    } else {
        m.salt = random_bytes(kSaltLength);
    }
    // The data key is new for each container and independent of the password. It is wrapped
    // separately under the file key and the account key, so either one opens the same body.
    out.data_key = SecretBytes(random_bytes(kDataKeyLength));
    m.chunk_nonce = random_bytes(kNonceLength);
    m.user_wrap_nonce = random_bytes(kNonceLength);
    // Without an account key the nonce and wrapped key stay empty, which
    // check_key_material_lengths accepts.
    bool bound = input.account_key && !input.account_key->empty();
    if (bound) m.account_wrap_nonce = random_bytes(kNonceLength);
    if (!keys) out.file_key = derive_file_key(password, m.salt, profile);

    m.watermark = input.watermark;
    m.owner = input.owner;
    m.original_name = safe_metadata_filename(input.original_name, input.original_name_fallback);
    m.created_at = input.created_at;
    m.source_path = input.source_path;
    m.chunk_size = input.chunk_size;
    m.decoy_trailer_len = input.decoy_trailer_len;
    m.plaintext_size = input.plaintext_size;
    m.version = 1;

    m.wrapped_user_key = encrypt_with_algorithm(m.algorithm, out.file_key, m.user_wrap_nonce, out.data_key.bytes());
    if (bound)
        m.wrapped_account_key =
            encrypt_with_algorithm(m.algorithm, *input.account_key, m.account_wrap_nonce, out.data_key.bytes());
    _seal_private_metadata(m, out.data_key);
    // Last step that touches the header: a signed field changed after this would no longer match
    // the signature.
    m.header_signature = _compute_header_signature(out.file_key, m);
    // Readers refuse longer headers: never write a container that could not be opened again.
    if (build_header(m).size() > kMaxHeaderLength)
        throw Error("The container header would be too large; use a shorter watermark or name");
    return out;
}

// A wrong password shows up here, as a CipherAuthError from opening the wrapped key with the wrong
// file key.
SecretBytes unwrap_data_key(const EncryptionMetadata& metadata, const SecretBytes& file_key) {
    return decrypt_secret_with_algorithm(metadata.algorithm, file_key, metadata.user_wrap_nonce,
                                         metadata.wrapped_user_key);
}

// Gives the same data key as unwrap_data_key, without the password. A container with no account
// part has an empty wrapped key, which is shorter than a tag and throws CipherAuthError.
SecretBytes unwrap_account_data_key(const EncryptionMetadata& metadata, const SecretBytes& account_key) {
    return decrypt_secret_with_algorithm(metadata.algorithm, account_key, metadata.account_wrap_nonce,
                                         metadata.wrapped_account_key);
}

// A header with no signature returns with nothing compared. Otherwise the signature is recomputed
// from the metadata as parsed, so call this before changing any signed field.
void verify_header_signature(const EncryptionMetadata& metadata, const SecretBytes& file_key) {
    if (metadata.header_signature.empty()) return;
    Bytes expected = _compute_header_signature(file_key, metadata);
    if (!constant_time_equal(expected.data(), expected.size(), metadata.header_signature.data(),
                             metadata.header_signature.size()))
        throw IntegrityError();
}

std::int64_t draw_decoy_trailer_len() {
    // Rejection sampling keeps the draw uniform.
    constexpr std::uint32_t span = kDecoyTrailerMax - kDecoyTrailerMin + 1;
    // The largest multiple of span not above UINT32_MAX, so that each remainder is equally likely.
    // For a span of 10, UINT32_MAX % 10 is 5 and the limit is 4294967290; draws from there up are
    // thrown away.
    constexpr std::uint32_t limit = UINT32_MAX - (UINT32_MAX % span);
    for (;;) {
        std::uint32_t v = 0;
        random_fill(&v, sizeof v);
        if (v < limit) return static_cast<std::int64_t>(kDecoyTrailerMin + v % span);
    }
}

}  // namespace marvolane
