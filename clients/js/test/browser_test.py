#!/usr/bin/python3
"""dflib-client in headless Chromium, from a page of another origin.

usage: browser_test.py DFSERVE

Serves clients/js on one loopback port (the page test/browser/page.html and
the module it imports, as they are), starts DFSERVE on another with
--allow-origin set to the page's origin, and opens the page, which prints a
receipt through the module and reads a problem back:

  - the receipt is printed once (the simulated printer's paper), its job is
    done, with the key the module made;
  - a wrong total comes back as a Problem with its status and field;
  - the browser's console has no error but the wrong total's 400;
  - dfserve stops on SIGTERM with status 0.

Needs chromium, chromedriver and python3-selenium (Debian's); where they are
missing the test is skipped (exit 77), except under CI, where that is a
failure.
"""

import functools
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.dirname(HERE)


def missing(what):
    print("browser test: " + what, file=sys.stderr)
    if os.environ.get("CI"):
        print("browser test: under CI this is a failure", file=sys.stderr)
        sys.exit(1)
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
except ImportError as e:
    missing("selenium is not there for %s (%s): install python3-selenium" % (sys.executable, e))


class Quiet(http.server.SimpleHTTPRequestHandler):
    extensions_map = dict(http.server.SimpleHTTPRequestHandler.extensions_map, **{".js": "text/javascript"})

    def log_message(self, *args):
        pass


def serve_package():
    """clients/js over HTTP on a free loopback port, in a thread."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=PACKAGE))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d" % server.server_address[1]


def start_service(program, folder, origin):
    log = open(os.path.join(folder, "dfserve.out"), "wb")
    proc = subprocess.Popen(
        [program, "--printer", "sim=sim:paper=" + os.path.join(folder, "paper.txt"),
         "--journal", os.path.join(folder, "journal.sqlite"), "--listen", "127.0.0.1:0",
         "--allow-origin", origin],
        cwd=folder, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        with open(log.name, "rb") as f:
            m = re.search(rb"listening on (http://127\.0\.0\.1:[0-9]+)/", f.read())
        if m:
            return proc, log, m.group(1).decode()
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    proc.wait()
    raise RuntimeError("dfserve did not start")


def main():
    if len(sys.argv) != 2:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    program = os.path.abspath(sys.argv[1])
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver_program = os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver")
    if not chromium or not driver_program:
        missing("no chromium or chromedriver on PATH")
    folder = tempfile.mkdtemp(prefix="dflib-client-browser-")
    pages, origin = serve_package()
    proc, log, service = start_service(program, folder, origin)
    driver = None
    failures = []
    try:
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for arg in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync",
                    "--user-data-dir=" + os.path.join(folder, "chromium-profile")]:
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=Service(executable_path=driver_program,
                                                  log_path=os.path.join(folder, "chromedriver.log")),
                                  options=options)
        driver.set_page_load_timeout(20)
        driver.get("%s/test/browser/page.html?service=%s" % (origin, service))
        result = None
        deadline = time.monotonic() + 40
        while result is None and time.monotonic() < deadline:
            result = driver.execute_script("return window.result || null;")
            if result is None:
                time.sleep(0.1)
        if result is None:
            failures.append("the page gave no result within 40 s: %s" % driver.page_source[-2000:])
        else:
            print("page result: %s" % json.dumps(result))
            job = result.get("job") or {}
            if result["errors"]:
                failures.append("the page failed: %s" % result["errors"])
            if job.get("state") != "done" or job.get("change") != "3.00":
                failures.append("the receipt's job: %r" % job)
            elif not re.match(r"^js-[0-9a-f]{32}$", job.get("key") or ""):
                failures.append("the job's key is not one the module made: %r" % job.get("key"))
            if result.get("problem") != {"status": 400, "shortType": "invalid-request", "field": "total"}:
                failures.append("the wrong total's problem: %r" % result.get("problem"))
            with open(os.path.join(folder, "paper.txt"), encoding="latin-1") as f:
                paper = f.read()
            if paper.count("Z przegladarki") != 1 or paper.count("PARAGON FISKALNY") != 1:
                failures.append("the paper does not show the one receipt:\n" + paper)
        # the wrong total's 400 is logged by the browser as a failed load:
        # that one is wanted, anything else is an error
        severe = [e for e in driver.get_log("browser") if e.get("level") == "SEVERE" and not (
            e.get("source") == "network" and "/v1/printers/sim/receipts" in e.get("message", "")
            and "status of 400" in e.get("message", ""))]
        if severe:
            failures.append("the browser's console has errors: %r" % severe)
    finally:
        if driver is not None:
            try:
                driver.quit()
            except Exception:
                pass
        pages.shutdown()
        proc.send_signal(signal.SIGTERM)
        try:
            status = proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = proc.wait()
        log.close()
        if status != 0:
            failures.append("dfserve did not stop on SIGTERM with status 0 (%s)" % status)
    for f in failures:
        print("FAIL - " + f)
    if failures:
        with open(log.name, encoding="utf-8", errors="replace") as f:
            print("---- dfserve output (last 40 lines) ----\n" + "\n".join(f.read().splitlines()[-40:]))
        print("(the temporary folder %s is kept)" % folder)
        return 1
    shutil.rmtree(folder, ignore_errors=True)
    print("ok - a page of %s printed a receipt through dflib-client on %s, and read a problem back"
          % (origin, service))
    return 0


if __name__ == "__main__":
    sys.exit(main())
