"""A real dfserve for the tests, and the library of the build tree.

DFSERVE names the dfserve program (ctest gives build/service/dfserve);
DFLIB_LIBRARY the libdflib.so the ctypes binding loads. Each dfserve runs on
a port the system picks on loopback, with its journal and its simulated
printers' paper in a temporary folder of its own, and is stopped by its pid.
"""

import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))

RECEIPT = {
    "lines": [{"name": "Chleb", "quantity": "2", "vat": "A", "price": "3.50"}],
    "payments": {"cash": "10.00"},
    "total": "7.00",
}


def program(env, what):
    path = os.environ.get(env)
    if not path or not os.access(path, os.X_OK if env == "DFSERVE" else os.R_OK):
        if os.environ.get("CI"):
            pytest.fail("%s does not name %s" % (env, what))
        pytest.skip("%s does not name %s" % (env, what))
    return path


class Service:
    """dfserve with the printers given (ID=DEVICE; {paper} in a device is
    this service's paper file), its output in dfserve.out."""

    def __init__(self, folder, printers=("sim=sim:paper={paper}",), extra=()):
        self.folder = folder
        self.paper_path = os.path.join(folder, "paper.txt")
        self.log_path = os.path.join(folder, "dfserve.out")
        args = [program("DFSERVE", "the dfserve program"), "--listen", "127.0.0.1:0",
                "--journal", os.path.join(folder, "journal.sqlite")]
        for p in printers:
            args += ["--printer", p.format(paper=self.paper_path)]
        args += list(extra)
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(args, cwd=folder, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        self.url = None
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            m = re.search(r"listening on (https?://127\.0\.0\.1:[0-9]+)/", self.output())
            if m:
                self.url = m.group(1)
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("dfserve did not start:\n" + self.output()[-3000:])

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def paper(self):
        try:
            with open(self.paper_path, encoding="latin-1") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def receipts_printed(self):
        return self.paper().count("PARAGON FISKALNY")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


@pytest.fixture
def start_service(tmp_path):
    """start_service(printers=..., extra=...) -> a running Service, stopped at the end."""
    started = []

    def start(**kw):
        folder = tmp_path / ("service%d" % len(started))
        folder.mkdir()
        s = Service(str(folder), **kw)
        started.append(s)
        return s

    yield start
    for s in started:
        assert s.stop() == 0, "dfserve did not stop on SIGTERM with status 0:\n" + s.output()[-2000:]


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    """One dfserve on one simulated printer, sim, shared by a module's tests."""
    s = Service(str(tmp_path_factory.mktemp("service")))
    yield s
    assert s.stop() == 0


class DroppingProxy:
    """A loopback TCP relay to the service that, for the first `drop`
    connections, passes the request on, waits for the service's whole
    answer and closes the client's connection without passing it: an answer
    lost on the way back. It keeps every request it saw."""

    def __init__(self, target_url, drop=1):
        host, port = target_url.rsplit("//", 1)[1].split(":")
        self.target = (host, int(port))
        self.drop = drop
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _read_request(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return data
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        need = int(m.group(1)) if m else 0
        while len(rest) < need:
            chunk = conn.recv(65536)
            if not chunk:
                break
            rest += chunk
        return head + b"\r\n\r\n" + rest

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(30)
                request = self._read_request(conn)
                if not request:
                    continue
                self.requests.append(request)
                # one request a connection: the service closes after it
                request = re.sub(rb"(?im)^connection:[^\r\n]*\r\n", b"", request, count=1)
                request = request.replace(b"\r\n", b"\r\nConnection: close\r\n", 1)
                with socket.create_connection(self.target, timeout=30) as up:
                    up.sendall(request)
                    answer = b""
                    while True:
                        chunk = up.recv(65536)
                        if not chunk:
                            break
                        answer += chunk
                if self.drop > 0:
                    self.drop -= 1
                    continue  # the answer is lost: the client's connection closes
                conn.sendall(answer)

    def header_values(self, name):
        pattern = re.compile(rb"(?im)^" + re.escape(name.encode()) + rb":\s*([^\r\n]*)")
        return [m.group(1).decode() for r in self.requests for m in [pattern.search(r)] if m]

    def close(self):
        self.sock.close()


@pytest.fixture
def dropping_proxy():
    made = []

    def make(url, drop=1):
        p = DroppingProxy(url, drop)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()
