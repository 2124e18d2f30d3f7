#!/usr/bin/python3
"""The page at GET / in headless Chromium, against a dfserve of its own.

usage: page_test.py DFSERVE

Starts DFSERVE on a simulated printer (till1=sim:), a journal in a new
temporary folder and a port the system picks on loopback, opens the page and
checks, as a person would see it:

  - the printer is shown with its id, device and the state the API gives;
  - a receipt posted with curl appears on the page by itself (no reload) and
    turns "done";
  - the page's "Print a test receipt" button makes a new job that appears and
    turns "done", and it is the test receipt;
  - a receipt left unknown on a printer that fell silent in its middle
    (till2=sim:silent-after=5) is listed first, marked, and is resolved from
    the page ("Not printed", confirmed in the dialog); a receipt queued behind
    it is withdrawn from the page; the API says failed and withdrawn after;
  - a job's row opens its detail (key, total, lines, steps);
  - every request the page made went to the service itself (no script, style
    or font from elsewhere);
  - the service has a token: the page asks for it once, and every call after
    (the decisions and the withdraw too) carries it;
  - the browser's console has no error (but the 401 answers it logged before
    the page had the token);
  - dfserve stops on SIGTERM with status 0.

DFSERVE_PAGE_SCREENSHOT=FILE saves the page, with the unknown job and its
detail, as a PNG (the picture in docs/service.md).

Any failure prints what it saw: the page's source, the console, the requests
and dfserve's output. Needs chromium, chromedriver and python3-selenium
(Debian's); where they are missing the test is skipped (exit 77), except
under CI, where that is a failure. CHROMIUM and CHROMEDRIVER name the
programs when they are not on PATH.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

SKIP = 77
# the whole test stays well under a minute; each wait below is shorter
OVERALL_SECONDS = 55
# the page refreshes every second: a job shows within 2 s on an idle machine,
# the bound is wider for a loaded one (ctest runs tests side by side)
APPEAR_SECONDS = 6
DONE_SECONDS = 15

RECEIPT = {
    "lines": [{"name": "Chleb", "quantity": "2", "vat": "A", "price": "3.50"}],
    "payments": {"cash": "10.00"},
    "total": "7.00",
}


class Failure(Exception):
    pass


def missing(what):
    print("page test: " + what, file=sys.stderr)
    if os.environ.get("CI"):
        print("page test: under CI this is a failure", file=sys.stderr)
        sys.exit(1)
    print("page test: skipped", file=sys.stderr)
    sys.exit(SKIP)


def find_program(env, names):
    given = os.environ.get(env)
    if given:
        if not (os.path.isfile(given) and os.access(given, os.X_OK)):
            missing("%s=%s is not a program" % (env, given))
        return given
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    missing("no %s on PATH (or set %s)" % (" or ".join(names), env))


try:
    from selenium import webdriver
    from selenium.common.exceptions import (NoAlertPresentException, StaleElementReferenceException,
                                            WebDriverException)
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError as e:
    missing("selenium is not there for %s (%s): install python3-selenium" % (sys.executable, e))


# the service's token: the page asks for it once and keeps it for the tab
TOKEN = "page-test-token-0123456789abcdef"


class Server:
    """dfserve on till1=sim: with a token, its output in a file of the temporary folder."""

    def __init__(self, program, folder):
        token_file = os.path.join(folder, "token")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(TOKEN + "\n")
        self.log_path = os.path.join(folder, "dfserve.out")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [program, "--printer", "till1=sim:", "--printer", "till2=sim:silent-after=5", "--token-file", token_file,
             "--journal", os.path.join(folder, "journal.sqlite"),
             "--listen", "127.0.0.1:0"],
            cwd=folder, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.base = None
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            m = re.search(r"listening on (http://127\.0\.0\.1:[0-9]+)/", self.output())
            if m:
                self.base = m.group(1)
                break
            if self.proc.poll() is not None:
                raise Failure("dfserve ended at once with status %d" % self.proc.returncode)
            time.sleep(0.05)
        if not self.base:
            raise Failure("dfserve did not say where it listens within 15 s")

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def post(self, path, body, key):
        req = urllib.request.Request(self.base + path, data=json.dumps(body).encode("utf-8"), method="POST",
                                     headers={"Content-Type": "application/json", "Idempotency-Key": key,
                                              "Authorization": "Bearer " + TOKEN})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read().decode("utf-8"))

    def get(self, path):
        req = urllib.request.Request(self.base + path, headers={"Authorization": "Bearer " + TOKEN})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read().decode("utf-8"))

    def stop(self):
        """SIGTERM to its pid; its exit status (None when it had to be killed)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                self.log.close()
                return None
        self.log.close()
        return self.proc.returncode


def start_browser(folder, chromium, driver_program):
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + os.path.join(folder, "chromium-profile"),
                "--window-size=1280,900"]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    service = Service(executable_path=driver_program, log_path=os.path.join(folder, "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(20)
    driver.set_script_timeout(10)
    return driver


class Check:
    """The browser and the service, with what was seen for a failure's report."""

    def __init__(self, server, driver):
        self.server = server
        self.driver = driver
        self.console = []
        self.requests = []
        self.console_before_token = []
        self.deadline = time.monotonic() + OVERALL_SECONDS

    def drain_logs(self):
        self.console += self.driver.get_log("browser")
        for entry in self.driver.get_log("performance"):
            msg = json.loads(entry["message"])["message"]
            if msg.get("method") == "Network.requestWillBeSent":
                params = msg["params"]
                self.requests.append((params["request"]["url"], params.get("documentURL", "")))

    def wait_for(self, what, seconds, probe):
        """probe() until it gives something true; that, or a failure naming what."""
        end = min(time.monotonic() + seconds, self.deadline)
        last_error = None
        while True:
            try:
                got = probe()
                if got:
                    return got
            except StaleElementReferenceException as e:
                # the page replaces its tables on each refresh
                last_error = e
            if time.monotonic() >= end:
                why = " (over the whole test's %d s)" % OVERALL_SECONDS if end == self.deadline else ""
                raise Failure("%s: not within %.0f s%s%s" % (what, seconds, why,
                                                             "; last: %r" % last_error if last_error else ""))
            time.sleep(0.1)

    def row(self, table, attr, value):
        """The cells' texts of the row of table #table whose data-attr is value, or None."""
        return self.driver.execute_script(
            "var tr = document.querySelector('#' + arguments[0] + ' tbody tr[data-' + arguments[1] + '=\"' +"
            " CSS.escape(arguments[2]) + '\"]');"
            "return tr ? Array.prototype.map.call(tr.cells, function (c) { return c.textContent; }) : null;",
            table, attr, value)

    def job_ids(self):
        return self.driver.execute_script(
            "return Array.prototype.map.call(document.querySelectorAll('#jobs tbody tr'),"
            " function (tr) { return tr.dataset.job; });")

    def job_done_on_page(self, job_id, printer, kind):
        cells = self.wait_for("job %s shown on the page" % job_id, APPEAR_SECONDS,
                              lambda: self.row("jobs", "job", job_id))
        cells = self.wait_for("job %s shown as done on the page" % job_id, DONE_SECONDS,
                              lambda: (lambda c: c if c and c[0] == "done" else None)(
                                  self.row("jobs", "job", job_id)))
        # State, Created, Printer, Kind, Key, Total, What it means, (buttons)
        if cells[2] != printer or cells[3] != kind:
            raise Failure("job row %r: wanted printer %s, kind %s" % (cells, printer, kind))
        if not re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$", cells[1]):
            raise Failure("job %s's time %r has no day" % (job_id, cells[1]))
        job = self.server.get("/v1/jobs/" + job_id)
        if job["state"] != "done":
            raise Failure("the page shows job %s done, the API says %s" % (job_id, job["state"]))
        if cells[5] != job["body"]["total"] or job["operator"]["en"] not in cells[6]:
            raise Failure("job %s on the page is %r, the API's total %s and text %r"
                          % (job_id, cells, job["body"]["total"], job["operator"]["en"]))
        return job

    def click(self, selector):
        """Clicks the first element of selector, once it is there."""
        def probe():
            found = self.driver.find_elements(By.CSS_SELECTOR, selector)
            if not found:
                return False
            found[0].click()
            return True
        self.wait_for("%s clicked" % selector, APPEAR_SECONDS, probe)

    def accept_dialog(self):
        def probe():
            try:
                alert = self.driver.switch_to.alert
            except NoAlertPresentException:
                return False
            text = alert.text
            alert.accept()
            return text
        return self.wait_for("the confirmation dialog", APPEAR_SECONDS, probe)


def curl_receipt(base, key):
    out = subprocess.run(
        ["curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}", "-H", "Authorization: Bearer " + TOKEN,
         "-H", "Content-Type: application/json", "-H", "Idempotency-Key: " + key,
         "-d", json.dumps(RECEIPT), base + "/v1/printers/till1/receipts"],
        capture_output=True, text=True, timeout=20)
    if out.returncode != 0:
        raise Failure("curl failed (%d): %s" % (out.returncode, out.stderr))
    body, _, status = out.stdout.rpartition("\n")
    if status not in ("200", "202"):
        raise Failure("POST receipts answered %s: %s" % (status, body))
    return json.loads(body)


def run(check):
    d = check.driver
    base = check.server.base
    origin = urllib.parse.urlsplit(base)

    d.get(base + "/")
    if d.title != "dfserve":
        raise Failure("the page's title is %r" % d.title)

    # the service has a token: the page asks for it, once, and keeps it for the tab
    check.wait_for("the page asking for the token", APPEAR_SECONDS,
                   lambda: d.find_element(By.ID, "login").is_displayed())
    d.find_element(By.ID, "token").send_keys(TOKEN)
    d.find_element(By.CSS_SELECTOR, "#token-form button").click()
    check.wait_for("the token form gone", APPEAR_SECONDS, lambda: not d.find_element(By.ID, "login").is_displayed())
    # before it had the token, the browser logged the service's 401 answers
    # (its own network messages); nothing else may be in the console
    check.drain_logs()
    before = [e for e in check.console if e.get("level") == "SEVERE"]
    others = [e for e in before if not (e.get("source") == "network" and "401" in e.get("message", ""))]
    if others:
        raise Failure("the console had errors before the token:\n  " +
                      "\n  ".join("%s %s" % (e.get("source", ""), e.get("message", "")) for e in others))
    check.console_before_token = check.console
    check.console = []
    print("ok - the page asked for the service's token and took it (%d answers 401 before)" % len(before))

    # the printer: its id, device and the state the API gives
    cells = check.wait_for("printer till1 shown online", APPEAR_SECONDS,
                           lambda: (lambda c: c if c and c[2] == "online" else None)(
                               check.row("printers", "printer", "till1")))
    # Printer, Device, State, Queue, Receipt open, Last answer, Problem, (button)
    api = check.server.get("/v1/printers/till1")
    if cells[0] != "till1" or cells[1] != "sim:" or cells[2] != api["state"]:
        raise Failure("printer row %r; the API says id %s, device %s, state %s"
                      % (cells, api["id"], api["device"], api["state"]))
    print("ok - the page shows printer till1 (sim:) %s" % cells[2])

    # a marker that a reload or a navigation would lose
    d.execute_script("window.dfserveNoReload = 'still';")

    # a receipt posted from elsewhere shows by itself
    posted = curl_receipt(base, "page-test-curl-%d" % os.getpid())
    check.job_done_on_page(posted["id"], "till1", "receipt")
    print("ok - a receipt posted with curl (%s) appeared on the page by itself and turned done" % posted["id"])

    # the test receipt button
    before = set(check.job_ids())

    def click():
        buttons = d.find_elements(By.CSS_SELECTOR, '#printers tr[data-printer="till1"] button.test-receipt')
        if not buttons:
            return False
        buttons[0].click()
        return True
    check.wait_for("the till1 row's 'Print a test receipt' button clicked", APPEAR_SECONDS, click)
    new = check.wait_for("a new job shown after the button", APPEAR_SECONDS,
                         lambda: [j for j in check.job_ids() if j not in before])
    if len(new) != 1:
        raise Failure("one click made %d new jobs: %r" % (len(new), new))
    job = check.job_done_on_page(new[0], "till1", "receipt")
    if [line["name"] for line in job["body"]["lines"]] != ["Test"] or job["body"]["total"] != "1.00":
        raise Failure("the button's job is not the test receipt: %r" % job["body"])
    status = d.find_element(By.ID, "status").text
    if "bad" in (d.find_element(By.ID, "status").get_attribute("class") or ""):
        raise Failure("the page's status shows an error: %r" % status)
    print("ok - the page's button printed a test receipt (%s), shown done" % new[0])

    # a printer that falls silent in the middle of a receipt: the job is
    # unknown, listed first and marked; the operator says it was not printed
    lines = [{"name": "Bulka %d" % i, "quantity": "1", "vat": "A", "price": "0.50"} for i in range(10)]
    doubt = check.server.post("/v1/printers/till2/receipts",
                              {"lines": lines, "payments": {"cash": "5.00"}, "total": "5.00"}, "page-test-doubt")
    check.wait_for("job %s unknown in the API" % doubt["id"], DONE_SECONDS,
                   lambda: check.server.get("/v1/jobs/" + doubt["id"])["state"] == "unknown")
    queued = check.server.post("/v1/printers/till2/receipts", RECEIPT, "page-test-queued")
    cells = check.wait_for("job %s shown unknown first" % doubt["id"], APPEAR_SECONDS,
                           lambda: check.job_ids()[:1] == [doubt["id"]] and
                           (lambda c: c if c and c[0].startswith("unknown") else None)(
                               check.row("jobs", "job", doubt["id"])))
    if cells[0] != "unknown: decide" or "does not answer" not in cells[6]:
        raise Failure("the unknown job's row is %r" % cells)
    cls = d.execute_script("return document.querySelector('#jobs tr[data-job=\"' + arguments[0] + '\"]').className;",
                           doubt["id"])
    if "needs-operator" not in cls:
        raise Failure("the unknown job's row is not marked: class %r" % cls)
    print("ok - the receipt left unknown by a silent printer is listed first, marked: %s" % cells[6])

    # its detail
    d.find_element(By.CSS_SELECTOR, '#jobs tr[data-job="%s"] td.meaning' % doubt["id"]).click()
    detail = check.wait_for("the job's detail", APPEAR_SECONDS,
                            lambda: d.find_element(By.ID, "d-id").text == doubt["id"] and
                            d.find_element(By.ID, "detail").text)
    for wanted in ("page-test-doubt", "5.00", "Bulka 9", "cash 5.00"):
        if wanted not in detail:
            raise Failure("the detail lacks %r: %r" % (wanted, detail))
    print("ok - the job's detail shows its key, total, payments and lines")
    # DFSERVE_PAGE_SCREENSHOT=FILE: the page as an operator finds it (the picture in docs/service.md)
    shot = os.environ.get("DFSERVE_PAGE_SCREENSHOT")
    if shot:
        d.save_screenshot(shot)

    check.click('#jobs tr[data-job="%s"] button.resolve-not-printed' % doubt["id"])
    asked = check.accept_dialog()
    if "NOT PRINTED" not in asked:
        raise Failure("the dialog asked %r" % asked)
    check.wait_for("job %s failed in the API after the page's decision" % doubt["id"], DONE_SECONDS,
                   lambda: check.server.get("/v1/jobs/" + doubt["id"])["state"] == "failed")
    print("ok - the unknown job was resolved from the page (not printed), the API says failed")

    check.click('#jobs tr[data-job="%s"] button.withdraw' % queued["id"])
    check.accept_dialog()
    check.wait_for("job %s withdrawn in the API" % queued["id"], DONE_SECONDS,
                   lambda: check.server.get("/v1/jobs/" + queued["id"])["state"] == "withdrawn")
    check.wait_for("job %s shown withdrawn" % queued["id"], APPEAR_SECONDS,
                   lambda: (check.row("jobs", "job", queued["id"]) or [""])[0] == "withdrawn")
    print("ok - the queued job was withdrawn from the page, the API says withdrawn")

    if d.execute_script("return window.dfserveNoReload;") != "still":
        raise Failure("the page was reloaded or left while it was watched")
    print("ok - the page was not reloaded: it updated itself")

    # every request went to the service: the network log, the page's
    # resources as it timed them, and what its elements name
    check.drain_logs()
    resources = d.execute_script(
        "return performance.getEntriesByType('resource').map(function (e) { return e.name; })"
        ".concat([location.href]);")
    named = d.execute_script(
        "var out = [];"
        "document.querySelectorAll('script[src], link[href], img[src], iframe[src], source[src], object[data]')"
        ".forEach(function (e) { out.push(e.src || e.href || e.data); });"
        "return out;")
    # the network log holds the browser's own pages too (its first tab):
    # the page's requests are those its document made
    def own(doc):
        u = urllib.parse.urlsplit(doc)
        return (u.scheme, u.netloc) == (origin.scheme, origin.netloc)
    network = [url for url, doc in check.requests if own(doc)]
    for wanted in ("/", "/app.js", "/app.css", "/v1/printers", "/v1/jobs?limit=100",
                   "/v1/printers/till1/test-receipt"):
        if base + wanted not in network:
            raise Failure("the network log lacks the page's request for %s: %r" % (wanted, sorted(set(network))))
    seen = network + resources + named
    elsewhere = []
    for url in seen:
        u = urllib.parse.urlsplit(url)
        if u.scheme == "data":
            continue
        if (u.scheme, u.netloc) != (origin.scheme, origin.netloc):
            elsewhere.append(url)
    if elsewhere:
        raise Failure("the page asked other origins for: %r" % sorted(set(elsewhere)))
    # the style names no font or picture elsewhere
    with urllib.request.urlopen(base + "/app.css", timeout=10) as r:
        css = r.read().decode("utf-8")
    for m in re.finditer(r"url\(\s*['\"]?([^'\")]*)|@import\s+['\"]([^'\"]*)", css):
        target = m.group(1) or m.group(2) or ""
        if re.match(r"(?i)^(https?:)?//", target):
            raise Failure("app.css loads %s from elsewhere" % target)
    print("ok - %d requests, all to %s" % (len(set(seen)), base))

    # the console: no error at all
    severe = [e for e in check.console if e.get("level") == "SEVERE"]
    if severe:
        raise Failure("the browser's console has errors:\n  " +
                      "\n  ".join("%s %s" % (e.get("source", ""), e.get("message", "")) for e in severe))
    print("ok - the browser's console has no error (%d entries)" % len(check.console))


def report(check, server, folder):
    """What was seen, for a failure."""
    if check is not None:
        try:
            check.drain_logs()
        except Exception as e:  # the browser may be gone
            print("(no more logs from the browser: %s)" % e)
        try:
            print("---- page source ----")
            print(check.driver.page_source)
            shot = os.path.join(folder, "page.png")
            check.driver.save_screenshot(shot)
        except Exception as e:
            print("(no page source: %s)" % e)
        print("---- browser console ----")
        for e in check.console:
            print("%s %s %s" % (e.get("level"), e.get("source", ""), e.get("message")))
        print("---- requests the page made ----")
        for url, doc in sorted(set(check.requests)):
            print("%s (from %s)" % (url, doc))
    if server is not None:
        print("---- dfserve output (last 80 lines) ----")
        print("\n".join(server.output().splitlines()[-80:]))


def main():
    if len(sys.argv) != 2:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    program = os.path.abspath(sys.argv[1])
    if not os.access(program, os.X_OK):
        print("page test: %s is not a program" % program, file=sys.stderr)
        return 2
    chromium = find_program("CHROMIUM", ["chromium", "chromium-browser"])
    driver_program = find_program("CHROMEDRIVER", ["chromedriver"])
    if not shutil.which("curl"):
        missing("no curl on PATH")
    folder = tempfile.mkdtemp(prefix="dfserve-page-test-")
    server = driver = check = None
    failed = False
    try:
        server = Server(program, folder)
        driver = start_browser(folder, chromium, driver_program)
        check = Check(server, driver)
        run(check)
    except (Failure, WebDriverException) as e:
        failed = True
        print("FAIL - %s" % e)
        report(check, server, folder)
        print("(the temporary folder %s is kept)" % folder)
    finally:
        if driver is not None:
            try:
                driver.quit()
            except Exception:
                pass
        if server is not None:
            status = server.stop()
            if status != 0:
                if not failed:
                    print("FAIL - dfserve did not stop on SIGTERM with status 0: %s"
                          % ("killed after 15 s" if status is None else "status %d" % status))
                    print("\n".join(server.output().splitlines()[-40:]))
                    print("(the temporary folder %s is kept)" % folder)
                failed = True
            else:
                print("ok - dfserve stopped on SIGTERM with status 0")
    if not failed:
        shutil.rmtree(folder, ignore_errors=True)
    print("page test: %s" % ("failed" if failed else "passed"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
