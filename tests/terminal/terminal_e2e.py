#!/usr/bin/python3
"""End-to-end test of marvolane-terminal: drives the real program through a pseudo-terminal.

Usage: terminal_e2e.py <marvolane-terminal> <terminal_test_helper>

Everything happens below a private temporary folder (HOME, the working folder, the secure
temporary root). Key derivation uses small settings and every delay is zero. A stand-in
xdg-open edits the opened file, secret-tool is absent, and a local mail relay on loopback
records the security notices.
"""
import base64
import http.server
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pty_shell

TERMINAL, HELPER = sys.argv[1], sys.argv[2]
TIMEOUT = pty_shell.TIMEOUT
Failure, check = pty_shell.Failure, pty_shell.check

STARTED = time.time()


def phase(name):
    print("[%5.1fs] %s" % (time.time() - STARTED, name), flush=True)


class Term(pty_shell.Term):
    def __init__(self, env, cwd, args=()):
        super().__init__(TERMINAL, env, cwd, args)


class Relay(http.server.BaseHTTPRequestHandler):
    notices = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
        try:
            Relay.notices.append((self.path, json.loads(body.decode("utf-8"))))
        except ValueError:
            Relay.notices.append((self.path, {}))
        reply = json.dumps({"ok": True, "message": "sent"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def do_GET(self):
        self.do_POST()

    def log_message(self, *args):
        pass


def launched_paths(log, count, timeout=TIMEOUT):
    """The paths the stand-in default application was started with, once there are `count` of them
    (the shell starts it without waiting for it)."""
    deadline = time.time() + timeout
    while True:
        lines = []
        if os.path.exists(log):
            with open(log) as f:
                lines = [l for l in f.read().splitlines() if l.strip()]
        if len(lines) >= count or time.time() > deadline:
            return lines
        time.sleep(0.05)


def is_container(path):
    with open(path, "rb") as f:
        return f.read(4) == b"SCV1"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def chattr(flag, path):
    subprocess.run(["chattr", flag, path], check=True)


def row_number(listing, path):
    m = re.search(r"[|│]\s*(\d+)\s*[|│]\s*" + re.escape(path) + r"\s*[|│]", listing)
    check(m, "no row for %s in:\n%s" % (path, listing))
    return m.group(1)


def main():
    root = tempfile.mkdtemp(prefix="marvolane-terminal-e2e.")
    relay = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)
    threading.Thread(target=relay.serve_forever, daemon=True).start()
    try:
        run(root, relay.server_address[1])
    finally:
        relay.shutdown()
        subprocess.run(["chattr", "-R", "-i", root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for dirpath, dirnames, _ in os.walk(root):
            for d in dirnames:
                try:
                    os.chmod(os.path.join(dirpath, d), 0o700)
                except OSError:
                    pass
        shutil.rmtree(root, ignore_errors=True)


def run(root, relay_port):
    home, work, stubs, ramdisk = (os.path.join(root, n) for n in ("home", "work", "bin", "ramdisk"))
    for d in (home, work, stubs):
        os.makedirs(d, mode=0o700)
    xdg_log = os.path.join(root, "xdg-open.log")
    with open(os.path.join(stubs, "xdg-open"), "w") as f:
        # The edit first, then the log line: once the line is there, the edit is done.
        f.write("#!/bin/sh\nprintf 'edited by the stand-in\\n' >> \"$1\"\nprintf '%%s\\n' \"$1\" >> '%s'\n" % xdg_log)
    os.chmod(os.path.join(stubs, "xdg-open"), 0o755)
    system_path = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"
    if shutil.which("secret-tool", path=system_path):
        # Shadow a real keyring tool so the store falls back to its own key file.
        with open(os.path.join(stubs, "secret-tool"), "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(os.path.join(stubs, "secret-tool"), 0o755)

    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "NO_COLOR", "SECURE_DB_PATH",
                        "LOCALAPPDATA", "APPDATA", "LANG", "LC_ALL", "LC_CTYPE")}
    env.update({
        "HOME": home, "PATH": stubs + ":" + system_path, "TERM": "xterm",
        "SECURE_KDF_PROFILE": "MULTI_V1", "SECURE_ARGON2_MEMORY_MB": "16", "SECURE_ARGON2_ITERATIONS": "1",
        "SECURE_ARGON2_LANES": "2", "SECURE_SCRYPT_N": "1024", "SECURE_PBKDF2_ITERATIONS": "1000",
        "SECURE_FAIL_DELAY": "0", "SECURE_LOGIN_DELAY": "0", "SECURE_RAMDISK_DIR": ramdisk,
        "SECURE_CHUNK_MB": "1", "API_BASE_URL": "http://127.0.0.1:%d" % relay_port,
    })
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")

    def helper(*args, expect_status=0):
        r = subprocess.run([HELPER, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        check(r.returncode == expect_status, "helper %s: status %d, %s %s" % (args, r.returncode, r.stdout, r.stderr))
        return r.stdout.strip()

    # "help" prints the help text and touches nothing: no application folder appears.
    r = subprocess.run([TERMINAL, "help"], env=env, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, timeout=TIMEOUT)
    check(r.returncode == 0 and "Marvolane Terminal" in r.stdout and "ls / dir -> List current directory" in r.stdout,
          "help output: %r %r" % (r.stdout, r.stderr))
    check("Secure Access" not in r.stdout and "\x1b[" not in r.stdout, "help without panel or colour off a terminal")
    check(not os.path.exists(os.path.join(home, ".marvolane")), "help must not touch the store")
    t = Term(env, work, args=("--help",))
    check(t.wait() == 0 and "\x1b[1;32mMarvolane Terminal\x1b[0m" in t.raw, "help title bold green on a terminal")
    t = Term(dict(env, NO_COLOR="1"), work, args=("-h",))
    check(t.wait() == 0 and "Marvolane Terminal" in t.text and "\x1b[" not in t.raw, "NO_COLOR leaves colours out")

    phase("seed")
    # The tests' KDF policy floor (the setting lives in the store, not in the environment).
    helper("seed", "policy_min_argon2_memory_mb=16")

    # Plain files to work on.
    originals = {}

    def make(rel, content):
        p = os.path.join(work, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(content)
        originals[p] = content
        return p

    report = make("report.txt", "Quarterly report – naïve café\n".encode() * 50)
    doc_a = make("docs/a.txt", b"alpha\n" * 1000)
    doc_b = make("docs/b.bin", os.urandom(300000))
    big = make("big.bin", os.urandom(3 * 1024 * 1024 + 12345))
    os.makedirs(os.path.join(work, "a", "b"))
    docs = os.path.join(work, "docs")
    vault = os.path.join(work, "vault")

    login_pw, file_pw, vault_pw = "Str0ng!pw", "Fil3!pass", "Vau1t!pw"
    secrets_typed = [login_pw, file_pw, vault_pw, "Different1!", "N3w!pass"]

    phase("first run cut short")
    t = Term(env, work)
    t.expect("First run setup: create your local account")
    t.expect("Owner email: ")
    t.send("owner@example.com")
    t.expect("Username (admin): ")
    t.send("owner")
    t.expect("Login password: ")
    t.send(login_pw)
    t.expect("Repeat login password: ")
    t.send_eof()
    t.expect("Bye")
    check(t.wait() == 0, "end of input during first-run setup ends cleanly")

    phase("session 1")
    # ---------------- session 1: first run, sign-in faults, the commands ----------------
    t = Term(env, work)
    t.expect("First run setup: create your local account")

    def setup_round(email, user, pw, repeat):
        t.expect("Owner email: ")
        t.send(email)
        t.expect("Username (admin): ")
        t.send(user)
        t.expect("Login password: ")
        t.send(pw)
        t.expect("Repeat login password: ")
        t.send(repeat)

    setup_round("Owner@Example.com ", "owner", login_pw, "Different1!")
    t.expect("Setup: Passwords do not match")
    setup_round("owner@example.com", "owner", "abc", "abc")
    t.expect("Setup: Password must be at least 6 characters long")
    setup_round("owner@example.com", "owner", "weakpassword", "weakpassword")
    t.expect("This password is not strong. Do you want to continue? [y/n] (n): ")
    t.send("n")
    setup_round("Owner@Example.com ", " owner ", login_pw, login_pw)
    seen = t.expect(r"Recovery Code: Store this code safely: ([A-Z2-9]{5}-){3}[A-Z2-9]{5}", regex=True)
    recovery_code = re.search(r"(([A-Z2-9]{5}-){3}[A-Z2-9]{5})", seen[-30:]).group(1)

    def login(email, user, pw):
        t.expect("Owner email: ")
        t.send(email)
        t.expect("Username (admin): ")
        t.send(user)
        t.expect("Login password: ")
        t.send(pw)

    login("intruder@example.com", "owner", login_pw)
    t.expect("Login: This email address is not allowed for this Marvolane installation")

    def reset_after_wrong_password(code, new_pw, repeat_pw, outcome):
        login("owner@example.com", "owner", "Wrong!pw1")
        t.expect("Login: Invalid login password")
        t.expect("Reset the login password with the recovery code? [y/n] (n): ")
        t.send("y")
        t.expect("Recovery code: ")
        t.send(code)
        t.expect("New login password: ")
        t.send(new_pw)
        t.expect("Repeat new login password: ")
        t.send(repeat_pw)
        t.expect(outcome)

    reset_after_wrong_password(recovery_code, "N3w!pass", "N3w!pasX", "Recovery: Passwords do not match")
    reset_after_wrong_password("AAAAA-BBBBB-CCCCC-DDDDD", "N3w!pass", "N3w!pass", "Recovery: Invalid recovery code")
    reset_after_wrong_password(recovery_code, "N3w!pass", "N3w!pass", "Recovery: Login password updated")
    login_pw = "N3w!pass"
    login(" OWNER@example.com ", "owner", login_pw)
    t.expect("Secure Access (owner)")
    prompt = "(%s) $ " % work
    t.expect(prompt)

    # Colour is on for a terminal: the prompt's folder is bold blue.
    check("\x1b[1;34m(" + work + ")\x1b[0m $ " in t.raw, "the prompt should be bold blue on a terminal")

    phase("signed in")
    t.send("ls")
    listing = t.expect(prompt)
    check("Listing: " + work in listing and re.search(r"File\s*[|│]\s*report\.txt\s*[|│]\s*Plain", listing),
          "ls listing:\n" + listing)

    def pick(path, question="Choose item (0=cancel) (0): "):
        table = t.expect(question)
        t.send(row_number(table, path))

    # encrypt: mismatched passwords encrypt nothing
    t.send("encrypt")
    pick(report)
    t.expect("File password: ")
    t.send(file_pw)
    t.expect("Repeat file password: ")
    t.send("Different1!")
    t.expect("Encrypt: Passwords do not match")
    t.expect(prompt)
    check(read(report) == originals[report], "a mismatch must leave the file alone")

    # encrypt: picker answers that are not numbers or out of range are asked again
    t.send("encrypt")
    table = t.expect("Choose item (0=cancel) (0): ")
    t.send("first")
    t.expect("Please enter a valid integer number")
    t.expect("Choose item (0=cancel) (0): ")
    t.send("999")
    t.expect("Please enter a number from 0 to")
    t.expect("Choose item (0=cancel) (0): ")
    t.send(row_number(table, report))
    t.expect("File password: ")
    t.send(file_pw)
    t.expect("Repeat file password: ")
    t.send(file_pw)
    t.expect(r"Watermark \(owner \| \d{4}-\d\d-\d\d \d\d:\d\d\): ", regex=True)
    t.send("")
    t.expect("Encrypt: Encrypted 1 item(s)")
    t.expect(prompt)
    check(is_container(report), "report.txt should now be a container")

    phase("encrypt folder")
    # encrypt a folder: a weak password declined first, then a strong one
    t.send("encrypt")
    pick(docs)
    t.expect("File password: ")
    t.send("weakpassword")
    t.expect("Repeat file password: ")
    t.send("weakpassword")
    t.expect("This password is not strong. Do you want to continue? [y/n] (n): ")
    t.send("")
    t.expect(prompt)
    check(not is_container(doc_a), "a declined weak password encrypts nothing")
    t.send("encrypt")
    pick(docs)
    t.expect("File password: ")
    t.send(file_pw)
    t.expect("Repeat file password: ")
    t.send(file_pw)
    t.expect("Watermark (")
    t.send("Team copy")
    t.expect("Encrypt: Encrypted 2 item(s)")
    t.expect(prompt)
    check(is_container(doc_a) and is_container(doc_b), "both files of the folder are containers")
    check(stat.S_IMODE(os.stat(docs).st_mode) == 0, "the encrypted folder is locked")

    # picker 0 goes back without asking for a password
    t.send("encrypt")
    t.expect("Choose item (0=cancel) (0): ")
    t.send("0")
    seen = t.expect(prompt)
    check("File password" not in seen, "0 must go back without a password question")

    t.send("Ls")
    listing = t.expect(prompt)
    check(re.search(r"File\s*[|│]\s*report\.txt\s*[|│]\s*Encrypted", listing), "report listed as Encrypted:\n" + listing)
    check(re.search(r"Dir\s*[|│]\s*docs\s*[|│]\s*Locked", listing), "docs listed as Locked:\n" + listing)

    t.send("cd docs")
    t.expect("Directory is locked")
    t.expect(prompt)
    t.send("cd no/such/folder")
    t.expect("Directory not found")
    t.expect(prompt)

    phase("decrypt")
    # decrypt: a wrong password first, then the right one
    t.send("decrypt")
    pick(report)
    t.expect("File password: ")
    t.send("Wrong!pw1")
    t.expect("Decrypt: Invalid file password")
    t.expect(prompt)
    check(is_container(report), "a wrong password leaves the container")
    t.send("decrypt")
    pick(report)
    t.expect("File password: ")
    t.send(file_pw)
    t.expect("Decrypt: Decrypted: " + report)
    t.expect(prompt)
    check(read(report) == originals[report], "decrypted report equals the original")

    t.send("decrypt")
    pick(docs)
    t.expect("File password: ")
    t.send(file_pw)
    t.expect("Decrypt: Decrypted: " + docs)
    t.expect(prompt)
    check(read(doc_a) == originals[doc_a] and read(doc_b) == originals[doc_b], "folder decrypts to the originals")

    phase("open")
    # open with the stand-in default application, which edits the copy, then relock
    t.send("encrypt")
    pick(report)
    t.expect("File password: ")
    t.send(file_pw)
    t.expect("Repeat file password: ")
    t.send(file_pw)
    t.expect("Watermark (")
    t.send("Open test")
    t.expect("Encrypt: Encrypted 1 item(s)")
    t.expect(prompt)
    t.send("open")
    pick(report)
    t.expect("File password: ")
    t.send(file_pw)
    t.expect("Watermark: Open test")
    t.expect("Press Enter after closing the file. It will be re-encrypted immediately... ")
    opened_path = (launched_paths(xdg_log, 1) or [""])[-1]
    check(opened_path.startswith(ramdisk) and os.path.basename(opened_path) == "report.txt",
          "the default application got the private copy: " + opened_path)
    # A relock that fails keeps the copy with the owner's edits and offers to try again.
    chattr("+i", work)
    t.send("")
    t.expect("Open: ")
    t.expect("The opened copy is kept at: " + opened_path)
    t.expect("Try the relock again? [y/n] (y): ")
    check(read(opened_path).endswith(b"edited by the stand-in\n"), "the edited copy is still there")
    chattr("-i", work)
    t.send("y")
    t.expect("Relock: The file has been encrypted again")
    t.expect(prompt)
    check(is_container(report), "relocked report is a container")
    check(not os.path.exists(opened_path) and not os.path.exists(os.path.dirname(opened_path)),
          "the open copy and its folder are gone after the relock")
    versions = os.path.join(home, ".marvolane", "versions")
    check(os.path.isdir(versions) and any(n.startswith("report.txt.") for n in os.listdir(versions)),
          "a version copy was kept")
    originals[report] = originals[report] + b"edited by the stand-in\n"

    phase("vault")
    # vault-create: a mistyped repeat is refused; vault-sync then asks for the password
    t.send("vault-create")
    t.expect("Vault folder name or path (vault): ")
    t.send("")
    t.expect("Password hint (vault password): ")
    t.send("")
    t.expect(r"Watermark \(owner \| [^)]*\): ", regex=True)
    t.send("Vault mark")
    t.expect("Algorithm (AESGCM/CHACHA20) (AESGCM): ")
    t.send("CHACHA20")
    t.expect("Vault file password: ")
    t.send(vault_pw)
    t.expect("Repeat vault file password: ")
    t.send("Vau1t!pX")
    t.expect("Vault: Passwords do not match")
    t.expect(prompt)
    check(os.path.isdir(vault) and stat.S_IMODE(os.stat(vault).st_mode) == 0, "the vault folder exists locked")
    v1 = make("vault/new1.txt", b"first vault file\n")
    v2 = make("vault/sub/new2.txt", b"second vault file\n")
    t.send("vault-sync")
    t.expect("Password for %s: " % vault)
    t.send(vault_pw)
    t.expect("Vault: Encrypted 2 new vault file(s)")
    t.expect(prompt)
    check(is_container(v1) and is_container(v2), "vault files encrypted")
    check(stat.S_IMODE(os.stat(vault).st_mode) == 0, "the vault is locked again")
    v3 = make("vault/new3.txt", b"third vault file\n")
    t.send("vault-sync")
    seen = t.expect("Vault: Encrypted 1 new vault file(s)")
    check("Password for" not in seen, "the vault password is remembered for the run")
    t.expect(prompt)
    check(is_container(v3), "third vault file encrypted")

    phase("os commands")
    # operating-system commands: run directly in the current folder, no shell
    t.send('touch "made by shell.txt" ";" x')
    t.expect(prompt)
    check(os.path.exists(os.path.join(work, "made by shell.txt")) and os.path.exists(os.path.join(work, ";")),
          "touch ran in the current folder with the quoted words")
    t.send("echo 'unterminated")
    t.expect("Error: No closing quotation")
    t.expect(prompt)
    t.send("no-such-program-marvolane")
    t.expect("Error: ")
    t.expect(prompt)
    t.send("echo hello from echo   ")
    t.expect("hello from echo")
    t.expect(prompt)
    check("\x1b[32mhello from echo\x1b[0m\r\n" in t.raw, "standard output green, trailing blanks cut")
    t.send("cat no-such-file-here")
    t.expect(prompt)
    check(re.search(r"\x1b\[31mcat: [^\x1b]*no-such-file-here[^\x1b]*\x1b\[0m", t.raw), "standard error red: %r" % t.raw[-600:])

    # cd: relative steps from the current folder
    t.send("cd a/b")
    t.expect("(%s/a/b) $ " % work)
    t.send("cd ..")
    t.expect("(%s/a) $ " % work)
    t.send("cd b")
    t.expect("(%s/a/b) $ " % work)
    t.send("touch here.txt")
    t.expect("(%s/a/b) $ " % work)
    check(os.path.exists(os.path.join(work, "a", "b", "here.txt")), "commands run in the new current folder")
    t.send("cd " + work)
    t.expect(prompt)

    t.send("audit")
    table = t.expect(prompt)
    for action in ("relock", "open", "decrypt", "create_vault", "sync_vaults", "encrypt_dir"):
        check(re.search(r"[|│]\s*" + action + r"\s*[|│]", table), "audit table lacks %s:\n%s" % (action, table))
    check("Audit Log" in table and "Target / Details" in table, "audit table heading")

    t.send("QUIT")
    t.expect("Bye")
    check(t.wait() == 0, "exit status 0")
    for s in secrets_typed:
        check(s not in t.text, "a typed secret was echoed: " + s)

    phase("session 2")
    # ---------------- session 2: resume an interrupted encryption, a wrong vault password ------
    helper("interrupt", "owner", login_pw, big, "Big!pw12", "AESGCM")
    check(os.path.exists(big + ".partial") and not is_container(big), "the helper left an interrupted job")
    check(helper("jobs", "owner") == "1", "one unfinished job")
    t = Term(env, work)
    login("owner@example.com", "owner", login_pw)
    t.expect("Resume: Found interrupted job for big.bin")
    t.expect("File password for big.bin: ")
    t.send("Big!pw12")
    t.expect("Resume: Recovered 1 interrupted job(s)")
    t.expect("Secure Access (owner)")
    t.expect(prompt)
    check(is_container(big) and not os.path.exists(big + ".partial"), "the resumed job finished the container")
    check(helper("jobs", "owner") == "0", "no unfinished job left")

    v4 = make("vault/new4.txt", b"fourth vault file\n")
    t.send("vault-sync")
    t.expect("Password for %s: " % vault)
    t.send("Wrong!pw1")
    t.expect("Vault: Invalid file password for " + vault)
    t.expect("Vault: Encrypted 0 new vault file(s)")
    t.expect(prompt)
    check(not is_container(v4), "a wrong vault password encrypts nothing")

    # Declining the retry of a failed relock removes the copy; the container stays as it was.
    before = read(report)
    launched_before = len(launched_paths(xdg_log, 0))
    t.send("open")
    pick(report)
    t.expect("File password: ")
    t.send(file_pw)
    t.expect("Press Enter after closing the file. It will be re-encrypted immediately... ")
    opened_path = (launched_paths(xdg_log, launched_before + 1) or [""])[-1]
    chattr("+i", work)
    t.send("")
    t.expect("Try the relock again? [y/n] (y): ")
    chattr("-i", work)
    t.send("n")
    t.expect("The opened copy was removed")
    t.expect(prompt)
    check(not os.path.exists(opened_path), "a declined relock removes the copy")
    check(read(report) == before, "the container is unchanged after a declined relock")

    # A job another process is running right now is neither resumed nor started twice.
    big2 = make("big2.bin", os.urandom(1024 * 1024 + 300000))
    hold = subprocess.Popen([HELPER, "hold", "owner", login_pw, big2, "Big2!pw1", "AESGCM"],
                            env=dict(env, MARVOLANE_PROGRESS_EMIT_INTERVAL="0"), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        check(hold.stdout.readline().strip() == "holding", "the helper holds a running job")
        t.send("resume")
        seen = t.expect("Resume: Recovered 0 job(s)")
        check("Found interrupted job" not in seen, "a running job is not offered for resuming:\n" + seen)
        t.expect(prompt)
        t.send("encrypt")
        pick(big2)
        t.expect("File password: ")
        t.send("Big2!pw1")
        t.expect("Repeat file password: ")
        t.send("Big2!pw1")
        t.expect("Watermark (")
        t.send("")
        t.expect("Encrypt: This file is being encrypted by another operation")
        t.expect(prompt)
        check(read(big2) == originals[big2] and os.path.exists(big2 + ".partial"), "the running job is untouched")
    finally:
        hold.kill()
        hold.wait()
    t.send("resume")
    t.expect("Resume: Found interrupted job for big2.bin")
    t.expect("File password for big2.bin: ")
    t.send("Big2!pw1")
    t.expect("Resume: Recovered 1 job(s)")
    t.expect(prompt)
    check(is_container(big2) and not os.path.exists(big2 + ".partial"), "the job was finished after the holder ended")

    for path, pw in ((big, "Big!pw12"), (big2, "Big2!pw1"), (report, file_pw)):
        t.send("decrypt")
        pick(path)
        t.expect("File password: ")
        t.send(pw)
        seen = t.expect("Decrypt: Decrypted: " + path)
        t.expect(prompt)
        check(read(path) == originals[path], "%s decrypts to the original" % path)
        if path == big:
            check(re.search(r"Decrypting\.\.\. \[#{12}\] %100", seen), "progress of the decryption:\n" + seen)

    t.send_eof()  # Ctrl-D at the command prompt
    t.expect("Bye")
    check(t.wait() == 0, "end of input ends the run with status 0")

    phase("eof sessions")
    # ---------------- end of input at other prompts ends the run cleanly ----------------
    def eof_session(steps):
        nonlocal t
        t = Term(env, work)
        steps()
        t.send_eof()
        status = t.wait()
        check(status == 0, "status %s after end of input; output:\n%s" % (status, t.text[-2000:]))

    eof_session(lambda: t.expect("Owner email: "))

    def at_password():
        t.expect("Owner email: ")
        t.send("owner@example.com")
        t.expect("Username (admin): ")
        t.send("owner")
        t.expect("Login password: ")

    eof_session(at_password)

    def at_picker():
        login("owner@example.com", "owner", login_pw)
        t.expect(prompt)
        t.send("decrypt")
        t.expect("Choose item (0=cancel) (0): ")

    eof_session(at_picker)

    def at_file_password():
        login("owner@example.com", "owner", login_pw)
        t.expect(prompt)
        t.send("encrypt")
        pick(report)
        t.expect("File password: ")

    eof_session(at_file_password)
    check(read(report) == originals[report], "nothing happened to the file")

    def at_reset_question():
        login("owner@example.com", "owner", "Wrong!pw1")
        t.expect("Reset the login password with the recovery code? [y/n] (n): ")

    eof_session(at_reset_question)

    # End of input while a file is open relocks it before the run ends.
    def at_open_enter():
        login("owner@example.com", "owner", login_pw)
        t.expect(prompt)
        t.send("encrypt")
        pick(report)
        t.expect("File password: ")
        t.send(file_pw)
        t.expect("Repeat file password: ")
        t.send(file_pw)
        t.expect("Watermark (")
        t.send("")
        t.expect("Encrypt: Encrypted 1 item(s)")
        t.expect(prompt)
        t.send("open")
        pick(report)
        t.expect("File password: ")
        t.send(file_pw)
        t.expect("Press Enter after closing the file. It will be re-encrypted immediately... ")

    eof_session(at_open_enter)
    t.expect("Relock: The file has been encrypted again")
    check(is_container(report), "the file opened when input ended was relocked")

    phase("hostile containers")
    # ---------------- crafted containers: refused with their sentence, exit status 1 ----------------
    hostile = os.path.join(work, "hostile")
    os.makedirs(hostile)
    source = os.path.join(hostile, "source.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(2 * 1024 * 1024 + 1000))  # three records at the tests' 1 MiB chunk size
    helper("encrypt", "owner", login_pw, source, file_pw, "HYBRID")
    good = read(source)
    subprocess.run(["chattr", "-i", source], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.remove(source)
    check(good[:4] == b"SCV1", "the helper made a container")

    def split(blob):
        n = struct.unpack(">I", blob[4:8])[0]
        return json.loads(blob[8:8 + n]), blob[8 + n:]

    def with_header(change):
        header, body = split(good)
        change(header)
        text = json.dumps(header, separators=(",", ":")).encode()
        return b"SCV1" + struct.pack(">I", len(text)) + text + body

    def set_bytes(key, n, unsigned=True):
        def change(h):
            h[key] = base64.b64encode(b"A" * n).decode()
            if unsigned:
                h["header_signature"] = ""
        return change

    def records():
        body_start = len(good) - len(split(good)[1])
        at, pos = [], body_start
        while pos + 4 <= len(good):
            at.append(pos)
            pos += 4 + struct.unpack(">I", good[pos:pos + 4])[0]
        return at

    rec = records()
    check(len(rec) == 3, "three records: %r" % rec)
    bad_header = "Encrypted file header is not valid: "
    cases = []
    for n in (0, 1, 11, 13):
        cases.append(("salt%d" % n, with_header(set_bytes("salt", n)), bad_header + '"salt" must be 16 bytes'))
        cases.append(("nonce%d" % n, with_header(set_bytes("chunk_nonce", n)), bad_header + '"chunk_nonce" must be 12 bytes'))
    for n in (1, 33):
        cases.append(("signature%d" % n, with_header(set_bytes("header_signature", n, False)),
                      bad_header + '"header_signature" must be 32 bytes or empty'))
    cases.append(("nokey", with_header(set_bytes("wrapped_user_key", 0)), bad_header + '"wrapped_user_key" must be 48 or 64 bytes'))
    cases.append(("bighead", with_header(lambda h: h.update(pad="x" * (2 << 20))), "Encrypted file header is too large"))
    for size in (0, -1):
        cases.append(("chunk%d" % size, with_header(lambda h, size=size: h.update(chunk_size=size)),
                      bad_header + '"chunk_size" is out of range'))
    cases.append(("longfield", good[:rec[1]] + b"\x7f" + good[rec[1] + 1:], "Corrupted encrypted chunk"))
    cases.append(("cutfield", good[:rec[2] + 2], "Corrupted encrypted chunk"))
    cases.append(("lastgone", good[:rec[2]], "Corrupted encrypted chunk"))
    cases.append(("added", good + good[rec[2]:], "Corrupted encrypted chunk"))
    hostile_prompt = "(%s) $ " % hostile
    for name, blob, sentence in cases:
        path = os.path.join(hostile, name + ".bin")
        with open(path, "wb") as f:
            f.write(blob)
        t = Term(env, work)
        login("owner@example.com", "owner", login_pw)
        t.expect(prompt)
        t.send("cd hostile")
        t.expect(hostile_prompt)
        t.send("decrypt")
        pick(path)
        t.expect("File password: ")
        t.send(file_pw)
        t.expect("Decrypt: " + sentence)
        t.expect(hostile_prompt)
        t.send("exit")
        t.expect("Bye")
        status = t.wait()
        check(status == 1, "%s: exit status %s, output:\n%s" % (name, status, t.text[-1500:]))
        check(read(path) == blob, "%s: the container changed" % name)
        check(os.listdir(hostile) == [name + ".bin"], "%s: files left behind: %r" % (name, os.listdir(hostile)))
        os.remove(path)

    phase("notices")
    # ---------------- the notices and the audit chain ----------------
    bodies = [n[1].get("body", "") for n in Relay.notices if n[0].endswith("/mail/send-security")]
    check(any("Blocked login attempt with unauthorized email: intruder@example.com" in b for b in bodies),
          "notice about the unknown e-mail: %r" % Relay.notices)
    check(any("Invalid login password attempt for user owner." in b for b in bodies),
          "notice about the wrong password: %r" % Relay.notices)
    check(all(n[1].get("to_email") == "owner@example.com" for n in Relay.notices if n[1]), "notices go to the owner")
    out = helper("verify-audit")
    check(out.startswith("valid=1"), "audit chain: " + out)
    print("terminal end-to-end test passed")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print("FAILED: %s" % e)
        sys.exit(1)
