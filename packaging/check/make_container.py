#!/usr/bin/python3
"""Makes real containers with an installed marvolane-terminal, driven through a pseudo-terminal
as a user would: first-run setup, sign-in, "encrypt" of a folder.

Usage: make_container.py <marvolane-terminal> <work folder>

Creates <work>/home (the owner's home) and <work>/papers with the files "notes" (no extension)
and "report.txt", encrypts the folder, and checks that both became containers.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "terminal"))
import pty_shell  # noqa: E402
from pty_shell import check  # noqa: E402

TERMINAL, WORK = sys.argv[1], os.path.abspath(sys.argv[2])
LOGIN_PW, FILE_PW, EMAIL, USER = "Str0ng!pw", "Fil3!pass", "owner@example.com", "owner"


def main():
    home, papers = os.path.join(WORK, "home"), os.path.join(WORK, "papers")
    os.makedirs(home, mode=0o700)
    os.makedirs(papers)
    for name, content in (("notes", b"meeting notes\n" * 20), ("report.txt", b"quarterly report\n" * 40)):
        with open(os.path.join(papers, name), "wb") as f:
            f.write(content)
    env = {
        "HOME": home, "PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "TERM": "xterm", "NO_COLOR": "1",
        # Quick key derivation and no waits; security notices go nowhere (a closed local port).
        "SECURE_ARGON2_MEMORY_MB": "16", "SECURE_ARGON2_ITERATIONS": "1", "SECURE_SCRYPT_N": "1024",
        "SECURE_PBKDF2_ITERATIONS": "1000", "SECURE_LOGIN_DELAY": "0", "SECURE_FAIL_DELAY": "0",
        "SECURE_RAMDISK_DIR": os.path.join(WORK, "ramdisk"), "API_BASE_URL": "http://127.0.0.1:9",
    }
    t = pty_shell.Term(TERMINAL, env, WORK)
    t.expect("First run setup: create your local account")
    for question, answer in (("Owner email: ", EMAIL), ("Username (admin): ", USER),
                             ("Login password: ", LOGIN_PW), ("Repeat login password: ", LOGIN_PW)):
        t.expect(question)
        t.send(answer)
    t.expect("Store this code safely")
    for question, answer in (("Owner email: ", EMAIL), ("Username (admin): ", USER), ("Login password: ", LOGIN_PW)):
        t.expect(question)
        t.send(answer)
    prompt = "(%s) $ " % WORK
    t.expect(prompt)
    t.send("encrypt")
    table = t.expect("Choose item (0=cancel) (0): ")
    row = re.search(r"[|│]\s*(\d+)\s*[|│]\s*" + re.escape(papers) + r"\s*[|│]", table)
    check(row, "no row for the folder in:\n" + table)
    t.send(row.group(1))
    t.expect("File password: ")
    t.send(FILE_PW)
    t.expect("Repeat file password: ")
    t.send(FILE_PW)
    t.expect("Watermark (")
    t.send("")
    t.expect("Encrypt: Encrypted 2 item(s)")
    t.expect(prompt)
    t.send("exit")
    t.expect("Bye")
    check(t.wait() == 0, "the terminal should end with status 0")
    for name in ("notes", "report.txt"):
        with open(os.path.join(papers, name), "rb") as f:
            check(f.read(4) == b"SCV1", name + " should be a container")
    print(papers)


if __name__ == "__main__":
    try:
        main()
    except pty_shell.Failure as e:
        print("make_container: %s" % e, file=sys.stderr)
        sys.exit(1)
