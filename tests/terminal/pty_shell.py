"""A program on a pseudo-terminal with a tiny expect(), for tests that drive marvolane-terminal
as a user would (the end-to-end test, the package check of the installed program)."""
import os
import pty
import re
import select
import signal
import time

ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
TIMEOUT = 60


class Failure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


class Term:
    """A running program on a pseudo-terminal, with a tiny expect()."""

    def __init__(self, program, env, cwd, args=()):
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(cwd)
                os.execve(program, [program, *args], env)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        self.raw = ""
        self.text = ""  # colour codes removed
        self.pos = 0
        self.status = None

    def _read(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            data = b""
        if not data:
            return None
        chunk = data.decode("utf-8", "replace")
        self.raw += chunk
        self.text = ANSI.sub("", self.raw.replace("\r", ""))
        return True

    def expect(self, pattern, regex=False, timeout=TIMEOUT):
        """Waits for the pattern after the last match; gives the text up to the match's end."""
        rx = re.compile(pattern if regex else re.escape(pattern))
        deadline = time.time() + timeout
        while True:
            m = rx.search(self.text, self.pos)
            if m:
                seen = self.text[self.pos:m.end()]
                self.pos = m.end()
                return seen
            left = deadline - time.time()
            got = self._read(max(0.0, min(left, 1.0))) if left > 0 else False
            if got is None or left <= 0:
                raise Failure("expected %r, output so far (tail):\n%s" % (pattern, self.text[-3000:]))

    def send(self, line):
        os.write(self.fd, (line + "\n").encode())

    def send_eof(self):
        os.write(self.fd, b"\x04")

    def wait(self, timeout=TIMEOUT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                while self._read(0.2):
                    pass
                os.close(self.fd)
                self.status = os.waitstatus_to_exitcode(status)
                for bad in ("Traceback", "terminate called", "AddressSanitizer", "runtime error:"):
                    check(bad not in self.text, "%s in the output:\n%s" % (bad, self.text[-3000:]))
                return self.status
            self._read(0.2)
        os.kill(self.pid, signal.SIGKILL)
        raise Failure("the terminal did not end; output tail:\n" + self.text[-3000:])
