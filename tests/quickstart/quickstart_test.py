"""docs/quickstart.md, run as written: every block the page marks with
<!-- quickstart: NAME --> is taken from the page and run against a dfserve
(and for MQTT a mosquitto) this test starts on free loopback ports, in a
temporary folder laid out as a checkout (printer/, serial/, build/,
clients/). The page's addresses are replaced by the test's own: the
service's http://127.0.0.1:8631, the broker's port 1883, and
./build/service/dfserve by the program of the build tree.

DFSERVE names the dfserve program, DFLIB_SOURCE_DIR and DFLIB_BUILD_DIR the
trees (ctest gives all three).
"""

import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

SOURCE = os.environ.get("DFLIB_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
PAGE = os.path.join(SOURCE, "docs", "quickstart.md")
WAYS = ["serve", "curl", "python-install", "python", "js-install", "js", "js-run", "c", "c-run",
        "mqtt-serve", "mqtt-watch", "mqtt"]


def env_path(name):
    path = os.environ.get(name)
    if not path or not os.path.exists(path):
        pytest.fail("%s does not name %s" % (name, "the dfserve program" if name == "DFSERVE" else "a folder"))
    return path


def blocks():
    with open(PAGE, encoding="utf-8") as f:
        text = f.read()
    found = {}
    for m in re.finditer(r"<!-- quickstart: (\S+) -->\n```(\w+)\n(.*?)\n```\n", text, re.S):
        assert m.group(1) not in found, "two blocks named " + m.group(1)
        found[m.group(1)] = m.group(3)
    return found


BLOCKS = blocks()


def test_the_page_has_every_way_each_under_20_lines():
    assert sorted(BLOCKS) == sorted(WAYS)
    for name in ("curl", "python", "js", "c", "mqtt"):
        assert len(BLOCKS[name].splitlines()) < 20, name
    # the markers are the only way a block is run: none is left unmarked
    with open(PAGE, encoding="utf-8") as f:
        fences = re.findall(r"^```\w+$", f.read(), re.M)
    assert len(fences) == len(WAYS), "a code block without its <!-- quickstart: NAME --> marker"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proc:
    """A program of the test's in the background, its output in a file, stopped by its pid."""

    def __init__(self, args, folder, name, **kw):
        self.path = os.path.join(folder, name + ".out")
        self.file = open(self.path, "wb")
        self.proc = subprocess.Popen(args, cwd=folder, stdin=subprocess.DEVNULL, stdout=self.file,
                                     stderr=subprocess.STDOUT, **kw)

    def output(self):
        with open(self.path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, pattern, seconds, what):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            m = re.search(pattern, self.output())
            if m:
                return m
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        pytest.fail("%s: not seen within %d s; output:\n%s" % (what, seconds, self.output()[-3000:]))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.file.close()
        return self.proc.returncode


class Checkout:
    """A folder laid out as the checkout the page's commands run in."""

    def __init__(self, folder):
        self.folder = folder
        build = env_path("DFLIB_BUILD_DIR")
        for name, target in (("printer", os.path.join(SOURCE, "printer")),
                             ("serial", os.path.join(SOURCE, "serial")), ("build", build)):
            os.symlink(target, os.path.join(folder, name))
        os.makedirs(os.path.join(folder, "clients"))
        os.symlink(os.path.join(SOURCE, "clients", "js"), os.path.join(folder, "clients", "js"))
        # a copy: pip builds beside the sources
        shutil.copytree(os.path.join(SOURCE, "clients", "python"), os.path.join(folder, "clients", "python"),
                        ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
        self.subs = {"./build/service/dfserve": env_path("DFSERVE")}

    def text(self, name):
        text = BLOCKS[name]
        for old, new in self.subs.items():
            text = text.replace(old, new)
        return text

    def run(self, name, env=None, timeout=60):
        """Runs a shell block; its standard output."""
        out = subprocess.run(["bash", "-e", "-c", self.text(name)], cwd=self.folder, capture_output=True,
                             text=True, timeout=timeout, env=dict(os.environ, **(env or {})))
        assert out.returncode == 0, "the %s block failed (%d):\n%s\n%s" % (name, out.returncode, out.stdout,
                                                                          out.stderr[-3000:])
        return out.stdout

    def serve(self, name, extra=()):
        """Starts dfserve as the block's last line says, on a free port."""
        line = [l for l in self.text(name).splitlines() if l.startswith(self.subs["./build/service/dfserve"])]
        assert len(line) == 1, "the %s block starts dfserve once" % name
        # the journal in a folder of its own: the simulated printer's paper
        # goes beside it (dfserve-paper.txt)
        os.makedirs(os.path.join(self.folder, name))
        args = shlex.split(line[0]) + ["--listen", "127.0.0.1:0",
                                       "--journal", os.path.join(self.folder, name, "dfserve-journal.sqlite")]
        p = Proc(args + list(extra), self.folder, name)
        url = p.wait_for(r"listening on (http://127\.0\.0\.1:[0-9]+)/", 15, "dfserve listening").group(1)
        self.subs["http://127.0.0.1:8631"] = url
        return p, url


@pytest.fixture(scope="module")
def checkout(tmp_path_factory):
    c = Checkout(str(tmp_path_factory.mktemp("checkout")))
    # the serve block: its build line names targets the build tree has, and
    # its dfserve line starts the service the ways below print through
    build = BLOCKS["serve"].splitlines()[0]
    targets = build.split("--target", 1)[1].split()
    assert targets == ["dfserve", "dflib_shared"], build
    service, _ = c.serve("serve")
    yield c
    assert service.stop() == 0, "dfserve did not stop on SIGTERM with status 0:\n" + service.output()[-2000:]
    with open(os.path.join(c.folder, "serve", "dfserve-paper.txt"), encoding="latin-1") as f:
        paper = f.read()
    # one receipt for each of the three ways through the service
    assert paper.count("PARAGON FISKALNY") == 3, paper


def test_curl(checkout):
    job = json.loads(checkout.run("curl"))
    assert (job["state"], job["body"]["change"], job["key"]) == ("done", "3.00", "order-1"), job


def test_python(checkout):
    venv = os.path.join(checkout.folder, "venv")
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", venv], check=True,
                   timeout=60)
    # pip, as the page calls it, is the venv's: the system's pip and
    # setuptools seen from it, nothing fetched
    bin_dir = os.path.join(checkout.folder, "pip-bin")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "pip"), "w") as f:
        f.write('#!/bin/sh\nexec "%s/bin/python" -m pip "$@" --no-build-isolation --no-index --no-deps\n' % venv)
    os.chmod(os.path.join(bin_dir, "pip"), 0o755)
    checkout.run("python-install", env={"PATH": bin_dir + os.pathsep + os.environ["PATH"]}, timeout=120)
    script = os.path.join(checkout.folder, "quickstart.py")
    with open(script, "w") as f:
        f.write(checkout.text("python"))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = subprocess.run([os.path.join(venv, "bin", "python"), script], cwd=checkout.folder, capture_output=True,
                         text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == "done 3.00"


def test_javascript(checkout):
    if not shutil.which("node") or not shutil.which("npm"):
        if os.environ.get("CI"):
            pytest.fail("no node or npm")
        pytest.skip("no node or npm")
    checkout.run("js-install", timeout=120)
    with open(os.path.join(checkout.folder, "shop", "receipt.mjs"), "w") as f:
        f.write(checkout.text("js"))
    assert checkout.run("js-run").splitlines()[-1] == "done 3.00"


def test_c(checkout):
    with open(os.path.join(checkout.folder, "receipt.c"), "w") as f:
        f.write(checkout.text("c"))
    out = checkout.run("c-run")
    assert out.splitlines()[-1] == "printed", out
    assert "PARAGON FISKALNY" in out and "RESZTA                              3.00" in out, out


def test_mqtt(checkout, tmp_path):
    broker_program = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    if not os.access(broker_program, os.X_OK) or not shutil.which("mosquitto_pub"):
        if os.environ.get("CI"):
            pytest.fail("no mosquitto or mosquitto_pub")
        pytest.skip("no mosquitto or mosquitto_pub")
    folder = str(tmp_path)
    broker = None
    for _ in range(3):  # a port taken between the probe and the broker's bind: another one
        port = free_port()
        with open(os.path.join(folder, "mosquitto.conf"), "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % port)
            if os.geteuid() == 0:
                f.write("user root\n")
        broker = Proc([broker_program, "-c", os.path.join(folder, "mosquitto.conf")], folder, "mosquitto")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and broker.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        if broker.proc.poll() is None:
            break
        broker.stop()
        broker = None
    assert broker is not None, "mosquitto did not start"
    checkout.subs["127.0.0.1:1883"] = "127.0.0.1:%d" % port
    checkout.subs["-p 1883"] = "-p %d" % port
    service = watch = None
    try:
        service, _ = checkout.serve("mqtt-serve")
        watch = Proc(["bash", "-e", "-c", "exec " + checkout.text("mqtt-watch")], checkout.folder, "mqtt-watch")
        # the site's retained status: the watch has subscribed
        watch.wait_for(r"dfserve/shop1/status online", 20, "the site online")
        checkout.run("mqtt")
        m = watch.wait_for(r"dfserve/shop1/sim/jobs/order-4 (\{.*\"state\":\"done\".*\})\n", 30,
                           "the job's state done")
        assert json.loads(m.group(1))["body"]["change"] == "3.00"
        states = re.findall(r"dfserve/shop1/sim/jobs/order-4 \{.*?\"state\":\"(\w+)\"", watch.output())
        assert states[0] == "queued" and states[-1] == "done", states
    finally:
        if watch is not None:
            watch.stop()
        if service is not None:
            assert service.stop() == 0, service.output()[-2000:]
        broker.stop()
