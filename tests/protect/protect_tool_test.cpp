// The protect tool run as a real child process, with chattr on the real file system.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using marvolane::testing::read_file;
using marvolane::testing::TempDir;
using marvolane::testing::write_file;
using Json = nlohmann::ordered_json;

// Runs the protect tool as a child process and checks its exit status, its one-line JSON record
// and the real immutable attribute of files. Calls go through tool() to run(), which forks,
// captures both output streams and measures the time; record() then parses the output and checks
// its shape. The helpers call lsattr and chattr by absolute path, so they judge the result
// independently of the tool and of the PATH a test gives it. Tests that set the attribute use the
// ProtectTool fixture, which skips them where chattr has no effect, and an ImmutableGuard so that
// the temporary folder can be removed.
extern char** environ;

namespace {

const std::string kTool = MARVOLANE_PROTECT_TOOL;

struct ChildRun {
    // Stays -1 when the child did not exit normally, for example when a signal killed it, so it
    // cannot be mistaken for a real exit status.
    int status = -1;
    std::string out;
    std::string err;
    // Wall-clock time from just before the fork until the child has been reaped. It includes
    // process start-up, so the tests use it only as a lower bound.
    double seconds = 0;
};

// Reads until end of file, which comes only when every copy of the pipe's write end is closed;
// run() therefore closes the parent's copies first.
std::string drain(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) { s.append(buf, static_cast<size_t>(n)); continue; }
        // A signal that interrupts the read is no reason to stop, or the output would be cut
        // short.
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return s;
}

// Runs a program with the given arguments (no shell), optionally in another folder and with
// some environment variables replaced.
ChildRun run(std::vector<std::string> argv, const std::optional<fs::path>& cwd = std::nullopt,
        const std::map<std::string, std::string>& env = {}) {
    // Inherited variables are dropped when env names the same key, so the child never gets two
    // PATH entries with the old one possibly winning. "PATH=/usr/bin" is compared by its key
    // "PATH".
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        std::string key = kv.substr(0, kv.find('='));
        if (!env.count(key)) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    // These arrays only point into argv and envs, so neither vector may change before execve. They
    // are built before the fork so that the child has no memory to allocate.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    // execve finds the end of both arrays by a null pointer.
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Once the pipes are duplicated onto descriptors 1 and 2 the originals are closed, so the
        // program that is started does not inherit them.
        close(out[0]); close(out[1]); close(err[0]); close(err[1]);
        // 126 and 127 follow the shell's convention and keep a failed chdir or exec apart from the
        // tool's own 0, 1 and 2. _exit avoids running the test program's exit handlers in the
        // child.
        if (cwd && chdir(cwd->c_str()) != 0) _exit(126);
        // execve does no PATH search, so argv[0] must be a usable path, and a replaced PATH
        // affects only what the child itself looks up.
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    // Without closing the parent's write ends, drain() would wait for an end of file that never
    // comes.
    close(out[1]);
    close(err[1]);
    ChildRun r;
    // Standard error is small here; read stdout first, then stderr.
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    close(out[0]);
    close(err[0]);
    int st = 0;
    // Waiting comes after both reads: a child with more output than a pipe holds would block on
    // writing while the parent blocked here.
    waitpid(pid, &st, 0);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

ChildRun tool(std::vector<std::string> args, const std::optional<fs::path>& cwd = std::nullopt,
         const std::map<std::string, std::string>& env = {}) {
    // The program path becomes argv[0], so callers pass only the tool's own arguments.
    args.insert(args.begin(), kTool);
    return run(std::move(args), cwd, env);
}

// Parses the one-line record and checks its shape: one line, keys in the fixed order.
Json record(const ChildRun& r) {
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // The first newline must also be the last character, which means exactly one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    Json j = Json::parse(r.out);
    static const std::vector<std::string> order = {"ok", "action", "path", "platform", "sha256",
                                                   "immutable", "local_device_ips", "error"};
    // pos only moves forward through the list. The keys ok, action, platform, error land on 0, 1,
    // 3 and 7, so left-out keys are fine, but a key that comes too late or is unknown runs pos to
    // the end and fails. This relies on ordered_json keeping the order of the text.
    std::size_t pos = 0;
    for (const auto& [key, value] : j.items()) {
        while (pos < order.size() && order[pos] != key) ++pos;
        EXPECT_LT(pos, order.size()) << "unexpected or misplaced key " << key << " in " << r.out;
        // A field without a value has to be left out of the record, not written as an empty string
        // or list.
        if (value.is_string()) {
            EXPECT_FALSE(value.get<std::string>().empty()) << key;
        }
        if (value.is_array()) {
            EXPECT_FALSE(value.empty()) << key;
        }
    }
    EXPECT_EQ(j.value("platform", ""), "linux/amd64");
    return j;
}

std::string lsattr_flags(const fs::path& p) {
    // -d asks about the path itself instead of a folder's contents, and -- keeps a name with a
    // leading hyphen from being read as an option.
    ChildRun r = run({"/usr/bin/lsattr", "-d", "--", p.string()});
    // The flags are the text before the first space. Cutting the path off keeps a letter in a file
    // name from counting as a flag. If lsattr prints nothing the result is empty.
    return r.out.substr(0, r.out.find(' '));
}

bool is_immutable(const fs::path& p) { return lsattr_flags(p).find('i') != std::string::npos; }

// The exit status is ignored on purpose of cleanup: the file may be gone already or may never have
// had the attribute.
void clear_immutable(const fs::path& p) { run({"/usr/bin/chattr", "-i", "--", p.string()}); }

// Clears the attribute at the end of a test whatever happened.
struct ImmutableGuard {
    fs::path p;
    // Runs even when an ASSERT leaves the test early. A guard declared in a test body is destroyed
    // before the fixture's dir, so the attribute is off by the time the folder is deleted.
    ~ImmutableGuard() { clear_immutable(p); }
};

bool chattr_works_here(const fs::path& dir) {
    fs::path probe = dir / ".probe";
    write_file(probe, "x");
    ChildRun r = run({"/usr/bin/chattr", "+i", "--", probe.string()});
    // A zero exit status is not enough; the attribute must also be visible through lsattr. Setting
    // it needs both privilege and a file system that supports it.
    bool ok = r.status == 0 && is_immutable(probe);
    // Has to come before the remove, which fails on an immutable file.
    clear_immutable(probe);
    fs::remove(probe);
    return ok;
}

std::string sha256_hex(const std::string& data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* h = "0123456789abcdef";
    std::string s;
    // Writes the high four bits first, so the byte 0xba becomes "ba".
    for (unsigned i = 0; i < len; ++i) { s += h[md[i] >> 4]; s += h[md[i] & 15]; }
    return s;
}

class ProtectTool : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running at all.
        if (!chattr_works_here(dir.path())) GTEST_SKIP() << "this file system refuses chattr +i";
    }
    // GoogleTest builds a new fixture object for each test, so the tests do not see one another's
    // files.
    TempDir dir;
};

}  // namespace

TEST(ProtectToolUsage, NoActionPrintsUsageRecordAndStatus2) {
    ChildRun r = tool({});
    EXPECT_EQ(r.status, 2);
    // Compared as raw text, so key order, spacing and the missing path and immutable keys are all
    // fixed by this check.
    EXPECT_EQ(r.out,
              "{\"ok\":false,\"action\":\"usage\",\"platform\":\"linux/amd64\","
              "\"error\":\"usage: marvolane-protect status|hash|immutable\"}\n");
    // Failures wait a little before ending so a reader can collect the output.
    EXPECT_GE(r.seconds, 0.020);
}

TEST(ProtectToolUsage, UnknownActionIsEchoedWithHtmlCharactersEscaped) {
    ChildRun r = tool({"frob<&>", "--path", "/x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out,
              "{\"ok\":false,\"action\":\"frob\\u003c\\u0026\\u003e\",\"platform\":\"linux/amd64\","
              "\"error\":\"unknown action\"}\n");
    // The escapes belong to the text form only; parsing gives back the original action.
    EXPECT_EQ(record(r)["action"], "frob<&>");
}

TEST(ProtectToolUsage, OptionErrorsAndHelpGoToStandardErrorWithoutRecord) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_part;
    };
    // One and two leading hyphens mean the same, three are a syntax error, and messages name the
    // option with a single hyphen. The last case shows that options belong to an action: --enable
    // exists for immutable but not for status.
    const std::vector<Case> cases = {
        {{"immutable", "-h"}, 0, "enable immutable bit"},
        {{"immutable", "--help"}, 0, "path to protect"},
        {{"hash", "-help"}, 0, "path to hash"},
        {{"status", "--h"}, 0, "path to inspect"},
        {{"immutable", "--bogus"}, 2, "flag provided but not defined: -bogus"},
        {{"immutable", "---path", "/x"}, 2, "bad flag syntax: ---path"},
        {{"immutable", "-=x"}, 2, "bad flag syntax"},
        {{"hash", "--path"}, 2, "flag needs an argument: -path"},
        {{"immutable", "--path", "/x", "--enable=maybe"}, 2, "invalid boolean value \"maybe\" for -enable"},
        {{"status", "--enable"}, 2, "flag provided but not defined: -enable"},
    };
    for (const auto& c : cases) {
        ChildRun r = tool(c.args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.status, c.status);
        // Asking for help and option errors leave standard output empty, so a reader looking for a
        // record finds none instead of a broken one.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        // Only real option errors print the usage heading and wait before ending; help with status
        // 0 is not held to either.
        if (c.status == 2) {
            EXPECT_NE(r.err.find("Usage of"), std::string::npos) << r.err;
            EXPECT_GE(r.seconds, 0.020);
        }
    }
}

TEST(ProtectToolUsage, PathIsRequired) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"hash"}, {"hash", "--path", " \t "}, {"immutable"}, {"immutable", "-path=  "},
             {"status", "--path", "   "}}) {
        ChildRun r = tool(args);
        // Status 1 with a record, unlike option errors, which give 2 and no record: the options
        // parsed well, but the path is blank once spaces and tabs are ignored.
        EXPECT_EQ(r.status, 1);
        Json j = record(r);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["action"], args[0]);
        EXPECT_EQ(j["error"], "path is required");
        // The blank value is left out rather than echoed back.
        EXPECT_FALSE(j.contains("path"));
    }
}

TEST(ProtectToolHash, KnownDigestsAndLargeFiles) {
    TempDir dir;
    // 9 MiB plus 7 bytes, 9,437,191 in all, so reading in blocks of a power of two leaves a short
    // last block.
    std::string big(9 * 1024 * 1024 + 7, '\0');
    // Contents that change with the position make a lost or swapped block alter the digest, which
    // a file of zeros would not show.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {big, sha256_hex(big)},
    };
    int n = 0;
    for (const auto& [content, digest] : cases) {
        fs::path p = dir / ("f" + std::to_string(n++));
        write_file(p, content);
        ChildRun r = tool({"hash", "--path=" + p.string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        Json j = record(r);
        EXPECT_EQ(j["ok"], true);
        EXPECT_EQ(j["path"], p.string());
        EXPECT_EQ(j["sha256"], digest);
        EXPECT_FALSE(j.contains("error"));
    }
}

TEST(ProtectToolHash, UnreadablePathsFailWithTheirPath) {
    TempDir dir;
    // One path does not exist and the other is a folder, which can be opened but not read as a
    // file.
    for (const fs::path& p : {dir / "missing", dir.path()}) {
        ChildRun r = tool({"hash", "-path", p.string()});
        EXPECT_EQ(r.status, 1);
        Json j = record(r);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["action"], "hash");
        EXPECT_EQ(j["path"], p.string());
        EXPECT_FALSE(j.contains("sha256"));
        // The message itself must name the path, not just the separate path field.
        EXPECT_NE(j["error"].get<std::string>().find(p.string()), std::string::npos);
    }
}

TEST_F(ProtectTool, ImmutableSetsAndClearsTheRealAttribute) {
    fs::path f = dir / "box.scv";
    write_file(f, "container");
    ImmutableGuard guard{f};

    // No --enable is given: setting the attribute is the default.
    ChildRun on = tool({"immutable", "--path", f.string()});
    EXPECT_EQ(on.status, 0) << on.out << on.err;
    EXPECT_EQ(on.out, "{\"ok\":true,\"action\":\"immutable\",\"path\":\"" + f.string() +
                          "\",\"platform\":\"linux/amd64\",\"immutable\":\"enabled\"}\n");
    EXPECT_TRUE(is_immutable(f));
    // The guard is real: neither delete nor overwrite gets through.
    EXPECT_NE(::unlink(f.c_str()), 0);
    // EPERM is what Linux returns for removing an immutable file.
    EXPECT_EQ(errno, EPERM);
    // O_TRUNC would empty the file at once if the open were allowed, so the content check that
    // follows is a second proof.
    EXPECT_LT(::open(f.c_str(), O_WRONLY | O_TRUNC), 0);
    EXPECT_EQ(read_file(f), "container");

    Json st = record(tool({"status", "--path", f.string()}));
    EXPECT_EQ(st["immutable"], "enabled");
    EXPECT_EQ(st["path"], f.string());

    ChildRun off = tool({"immutable", "--path", f.string(), "--enable=false"});
    EXPECT_EQ(off.status, 0);
    EXPECT_EQ(record(off)["immutable"], "disabled");
    EXPECT_FALSE(is_immutable(f));
    EXPECT_EQ(record(tool({"status", "-path=" + f.string()}))["immutable"], "disabled");
    // Removal works again, which confirms from outside the tool that the attribute is gone.
    EXPECT_TRUE(fs::remove(f));
}

TEST_F(ProtectTool, EnableOptionSpellings) {
    fs::path f = dir / "file";
    write_file(f, "x");
    ImmutableGuard guard{f};
    struct Case {
        std::vector<std::string> opts;
        bool immutable;
    };
    // The cases share one file and run in order, each starting from the state the one before left.
    // The first seven alternate between set and clear, so a run that did nothing would be noticed.
    const std::vector<Case> cases = {
        {{"--path", f.string()}, true},
        {{"-path", f.string(), "-enable=0"}, false},
        {{"--enable", "--path", f.string()}, true},
        {{"--path=" + f.string(), "--enable=F"}, false},
        {{"-enable=TRUE", "-path=" + f.string()}, true},
        {{"--path", f.string(), "--enable=false"}, false},
        // A separate word after the boolean option ends the options: this still sets the bit.
        {{"--path", f.string(), "--enable", "false"}, true},
        // The last of a repeated option wins.
        {{"--path", "/nonexistent", "--path", f.string(), "--enable=true"}, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"immutable"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        ChildRun r = tool(args);
        SCOPED_TRACE(testing::PrintToString(c.opts));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(record(r)["immutable"], c.immutable ? "enabled" : "disabled");
        // The record's word is checked against the file system, so a tool that only claimed
        // success would fail.
        EXPECT_EQ(is_immutable(f), c.immutable);
    }
}

TEST_F(ProtectTool, RelativePathsAreCleanedToAbsolute) {
    fs::create_directories(dir / "a" / "b");
    fs::path f = dir / "a" / "target";
    write_file(f, "x");
    ImmutableGuard guard{f};
    // From folder a, "b/.." cancels out and "./" and the doubled slash vanish, leaving a/target.
    ChildRun r = tool({"immutable", "--path", "b/.././/target"}, dir / "a");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(record(r)["path"], f.string());
    EXPECT_TRUE(is_immutable(f));
    // Starting in a/b, ".." gives a, "b/.." returns to a, and the result is the same a/target.
    ChildRun h = tool({"hash", "--path", "../b/..//target"}, dir / "a" / "b");
    EXPECT_EQ(record(h)["path"], f.string());
    // ".." above the root stays at the root.
    ChildRun root = tool({"hash", "--path", "/../../etc/../etc/hostname"});
    // Only the path is compared, not the status, because the record carries the cleaned path
    // whether or not the file can be read.
    EXPECT_EQ(record(root)["path"], "/etc/hostname");
}

TEST_F(ProtectTool, AwkwardNamesAreOneArgumentNeverShellOrOption) {
    // Each name would do something else if it were pasted into a shell line or taken for an
    // option: "+i" looks like a chattr mode, and the two with touch would create a file named
    // pwned.
    const std::vector<std::string> names = {
        "with space.scv", "quote\"s'.scv", "-rf", "--", "+i", "$(touch pwned)", "a;touch pwned",
        "new\nline", "<&>", "ünï cödé"};
    for (const auto& name : names) {
        fs::path f = dir / name;
        write_file(f, "data");
        // Created inside the loop, so each file is cleared before the next name is tried.
        ImmutableGuard guard{f};
        SCOPED_TRACE(name);
        ChildRun on = tool({"immutable", "--path", f.string()});
        EXPECT_EQ(on.status, 0) << on.out << on.err;
        Json j = record(on);
        EXPECT_EQ(j["path"], f.string());
        EXPECT_EQ(j["immutable"], "enabled");
        EXPECT_TRUE(is_immutable(f));
        // Given relative to its folder, a leading hyphen must still reach the file.
        ChildRun off = tool({"immutable", "--path", name, "-enable=false"}, dir.path());
        EXPECT_EQ(off.status, 0) << off.out << off.err;
        EXPECT_EQ(record(off)["path"], f.string());
        EXPECT_FALSE(is_immutable(f));
    }
    fs::path odd = dir / "-rf";
    // The guards of the loop are gone, and the attribute is about to be set once more on this
    // file.
    ImmutableGuard guard{odd};
    tool({"immutable", "--path", odd.string()});
    // Here "-rf" follows --path and is taken as its value, although it starts with a hyphen.
    EXPECT_EQ(record(tool({"status", "--path", "-rf"}, dir.path()))["immutable"], "enabled");
    // A shell would have run touch in the child's working folder. That is dir for the relative
    // calls and the test's own folder for the others, so both places are checked.
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
    // The <, > and & characters of the path are escaped in the record.
    ChildRun r = tool({"hash", "--path", (dir / "<&>").string()});
    EXPECT_NE(r.out.find("\\u003c\\u0026\\u003e"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('<'), std::string::npos);
}

TEST_F(ProtectTool, WordsAfterDoubleDashAreFurtherPathsOfTheSameRun) {
    fs::path a = dir / "a.scv", b = dir / "b.scv", c = dir / "c.scv";
    for (const auto& p : {a, b, c}) write_file(p, "container");
    ImmutableGuard ga{a}, gb{b}, gc{c};

    ChildRun on = tool({"immutable", "--path", a.string(), "--enable=true", "--", b.string(), c.string()});
    EXPECT_EQ(on.status, 0) << on.out << on.err;
    // However many paths are given, a successful record names only the first.
    EXPECT_EQ(record(on)["path"], a.string());
    EXPECT_EQ(record(on)["immutable"], "enabled");
    for (const auto& p : {a, b, c}) EXPECT_TRUE(is_immutable(p)) << p;

    ChildRun off = tool({"immutable", "--path", a.string(), "--enable=false", "--", b.string(), c.string()});
    EXPECT_EQ(off.status, 0);
    for (const auto& p : {a, b, c}) EXPECT_FALSE(is_immutable(p)) << p;

    // A missing further path fails the run before chattr, and the record names it.
    fs::path gone = dir / "gone";
    ChildRun bad = tool({"immutable", "--path", a.string(), "--", gone.string(), b.string()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(record(bad)["path"], gone.string());
    // All three files were cleared above, so a and b staying clear shows that the paths are
    // checked before the first change. b exists and would otherwise have been set.
    EXPECT_FALSE(is_immutable(a));
    EXPECT_FALSE(is_immutable(b));

    // A word after "--" is a path, never an option.
    ChildRun dashes = tool({"immutable", "--path", a.string(), "--enable=false", "--", "--enable=true"});
    EXPECT_EQ(dashes.status, 1);
    // The word is resolved against the working folder, which the child inherits from the test. It
    // fails because no such file exists there.
    EXPECT_EQ(record(dashes)["path"], (fs::current_path() / "--enable=true").string());
    EXPECT_FALSE(is_immutable(a));

    // Words after an option list that ended without "--" are still ignored.
    ChildRun plain = tool({"immutable", "--path", a.string(), "--enable", "false", b.string()});
    // "false" is a plain word that ends the options, so --enable stands as true and b.scv is never
    // looked at: a is set, b is not.
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(is_immutable(a));
    EXPECT_FALSE(is_immutable(b));
}

TEST_F(ProtectTool, MissingFileFailsWithItsPath) {
    fs::path f = dir / "gone";
    ChildRun r = tool({"immutable", "--path", f.string()});
    EXPECT_EQ(r.status, 1);
    Json j = record(r);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["path"], f.string());
    // Compare with a chattr that fails: there the record says "failed", while a missing file
    // leaves the key out.
    EXPECT_FALSE(j.contains("immutable"));
    EXPECT_NE(j["error"].get<std::string>().find("no such file or directory"), std::string::npos);
    EXPECT_GE(r.seconds, 0.020);
    // status of a missing path cannot be read: "unknown", still a success record.
    ChildRun st = tool({"status", "--path", f.string()});
    EXPECT_EQ(st.status, 0);
    EXPECT_EQ(record(st)["immutable"], "unknown");
}

TEST_F(ProtectTool, WithoutChattrOnTheSearchPath) {
    fs::path f = dir / "file";
    write_file(f, "x");
    // A chattr planted in the working folder and reachable only through relative or empty PATH
    // entries must not run.
    fs::path planted = dir / "chattr";
    // If the script ever ran it would leave a planted-ran file beside itself and report success,
    // which is what the check after the loop looks for.
    write_file(planted, "#!/bin/sh\ntouch \"$(dirname \"$0\")/planted-ran\"\nexit 0\n");
    // It must be executable, or the lookup could pass it over for that reason and the test would
    // prove nothing.
    fs::permissions(planted, fs::perms::owner_all);
    fs::copy_file(planted, dir / "lsattr");
    // An empty PATH entry means the current folder, just as "." does, and the child is started in
    // the folder holding the planted programs.
    for (const std::string& path_env : {std::string("/nonexistent"), std::string(".:"), std::string(":./:")}) {
        SCOPED_TRACE(path_env);
        ChildRun r = tool({"immutable", "--path", f.string()}, dir.path(), {{"PATH", path_env}});
        // A missing chattr is not a failure of the run: the status is 0 and ok is true, and only
        // the immutable field tells that nothing was set.
        EXPECT_EQ(r.status, 0);
        Json j = record(r);
        EXPECT_EQ(j["ok"], true);
        EXPECT_EQ(j["immutable"], "missing_chattr");
        EXPECT_FALSE(j.contains("error"));
        EXPECT_EQ(record(tool({"status", "--path", "file"}, dir.path(), {{"PATH", path_env}}))["immutable"],
                  "unknown");
        ChildRun missing = tool({"immutable", "--path", (dir / "nope").string()}, dir.path(), {{"PATH", path_env}});
        // The path is checked even when there is no chattr to run, so a missing file still gives
        // status 1.
        EXPECT_EQ(missing.status, 1);
    }
    EXPECT_FALSE(fs::exists(dir / "planted-ran"));
    EXPECT_FALSE(is_immutable(f));
}

TEST_F(ProtectTool, ChattrFailureIsReportedWithItsOutput) {
    fs::path f = dir / "file";
    write_file(f, "x");
    fs::path bin = dir / "bin";
    fs::create_directories(bin);
    struct Case {
        std::string script;
        std::string error;
    };
    // The first script prints $3 with spaces around it: the path must be the third argument, and
    // the message must come back trimmed. The second shows that standard output is used too, and
    // the third that a silent failure falls back to the exit status.
    const std::vector<Case> cases = {
        {"#!/bin/sh\necho \"  chattr: Operation not supported while setting flags on $3 \" >&2\nexit 1\n",
         "chattr: Operation not supported while setting flags on " + f.string()},
        {"#!/bin/sh\necho partial out\nexit 1\n", "partial out"},
        {"#!/bin/sh\nexit 3\n", "exit status 3"},
    };
    for (const auto& c : cases) {
        write_file(bin / "chattr", c.script);
        fs::permissions(bin / "chattr", fs::perms::owner_all);
        ChildRun r = tool({"immutable", "--path", f.string()}, std::nullopt, {{"PATH", bin.string()}});
        EXPECT_EQ(r.status, 1);
        Json j = record(r);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["immutable"], "failed");
        EXPECT_EQ(j["error"], c.error);
        EXPECT_EQ(j["path"], f.string());
    }
}

TEST(ProtectToolStatus, ListsOnlyNonLoopbackAddresses) {
    ChildRun r = tool({"status"});
    EXPECT_EQ(r.status, 0);
    Json j = record(r);
    EXPECT_EQ(j["ok"], true);
    // Without --path, status is still valid and reports on the machine alone, leaving out both
    // file fields.
    EXPECT_FALSE(j.contains("path"));
    EXPECT_FALSE(j.contains("immutable"));
    // The list may be missing on a machine with no address but loopback, so its absence is not an
    // error.
    if (j.contains("local_device_ips")) {
        std::vector<std::string> seen;
        for (const auto& ip : j["local_device_ips"]) {
            std::string s = ip.get<std::string>();
            // rfind with start 0 can match only at the beginning, so this refuses the whole 127.x
            // range without touching an address such as 10.127.0.1.
            EXPECT_NE(s.rfind("127.", 0), 0u) << s;
            EXPECT_NE(s, "::1");
            EXPECT_NE(s, "0.0.0.0");
            EXPECT_NE(s, "::");
            EXPECT_EQ(std::count(seen.begin(), seen.end(), s), 0) << "listed twice: " << s;
            seen.push_back(s);
        }
    }
}

TEST(ProtectToolStatus, LoopbackOnlyMachineHasNoAddressList) {
    // A fresh network namespace holds only the loopback interface.
    if (!fs::exists("/usr/bin/unshare") || run({"/usr/bin/unshare", "-n", "/bin/true"}).status != 0)
        GTEST_SKIP() << "cannot create a network namespace here";
    // With sh -c, the word after the script becomes $0, so the tool's path needs no quoting. A
    // failure to bring lo up is ignored, and exec replaces the shell so that the exit status is
    // the tool's own.
    ChildRun lo = run({"/usr/bin/unshare", "-n", "/bin/sh", "-c", "ip link set lo up 2>/dev/null; exec \"$0\" status", kTool});
    EXPECT_EQ(lo.status, 0) << lo.err;
    // With loopback as the only interface, local_device_ips has to be absent altogether, not an
    // empty list.
    EXPECT_EQ(lo.out, "{\"ok\":true,\"action\":\"status\",\"platform\":\"linux/amd64\"}\n");
}
