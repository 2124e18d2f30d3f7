"""The print service dfserve over HTTP: receipts and the other jobs.

    import dflib
    service = dflib.Client("http://127.0.0.1:8631")
    job = service.print_receipt(
        lines=[{"name": "Chleb", "quantity": "2", "vat": "A", "price": "3.50"}],
        payments={"cash": "10.00"}, total="7.00")
    print(job["state"], job["body"]["change"])      # done 3.00

Every POST carries an Idempotency-Key (one is made when none is given), and
a POST whose connection is lost before its answer came is sent again with
the same key: the service makes it the same job, so a receipt is never
printed twice. An answer that is an error raises Problem, which carries the
fields of the service's problem+json.
"""

import http.client
import json
import socket
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

__all__ = ["Client", "Problem", "ServiceUnreachable"]

# the service waits at most 60 s for a job (Prefer: wait); the socket's
# timeout is that much longer than the wait asked for
_SLACK_SECONDS = 15


class Problem(Exception):
    """An error answer of the service (application/problem+json, RFC 9457).

    type (urn:dfserve:problem:NAME), title, status, detail and, where they
    apply, errors (each bad field: {"field", "pointer", "detail"}), job (the
    job a failed receipt was), printer_error and code (the printer's error
    number and the library's return code); problem is the whole object and
    headers the answer's headers (Retry-After for 503)."""

    def __init__(self, problem, headers=None):
        self.problem = problem
        self.type = problem.get("type", "about:blank")
        self.title = problem.get("title", "")
        self.status = problem.get("status", 0)
        self.detail = problem.get("detail", "")
        self.errors = problem.get("errors", [])
        self.job = problem.get("job")
        self.printer_error = problem.get("printerError")
        self.code = problem.get("code")
        self.headers = dict(headers or {})
        super().__init__("%s %s: %s" % (self.status, self.type, self.detail or self.title))

    @property
    def name(self):
        """The problem's short name: "printer-refused" of urn:dfserve:problem:printer-refused."""
        prefix = "urn:dfserve:problem:"
        return self.type[len(prefix):] if self.type.startswith(prefix) else self.type


class ServiceUnreachable(OSError):
    """The service could not be reached, or every try lost its connection."""


def _reason(e):
    return e.reason if isinstance(e, urllib.error.URLError) and not isinstance(e, urllib.error.HTTPError) else e


def _lost(e):
    """Whether an error means the connection went (or never came) before an
    answer: refused, reset, closed, cut off in the middle, timed out."""
    e = _reason(e)
    return isinstance(e, (ConnectionError, http.client.HTTPException, TimeoutError, socket.timeout))


class Client:
    """A client of one dfserve.

    url: the service's address ("http://127.0.0.1:8631"); token: its bearer
    token when it has one; printer: the printer receipts go to when a call
    names none (else the service's only printer); retries: how many times a
    request whose connection was lost is sent again (with the same key);
    ssl_context: for https with a certificate of one's own."""

    def __init__(self, url, token=None, printer=None, retries=3, backoff=0.5, ssl_context=None):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.netloc:
            raise ValueError("not an http or https URL: %r" % url)
        self.url = url.rstrip("/")
        self.token = token
        self.printer = printer
        self.retries = retries
        self.backoff = backoff
        self._opener = urllib.request.build_opener(
            urllib.request.HTTPSHandler(context=ssl_context) if ssl_context else urllib.request.HTTPSHandler())

    # ---- the calls ----

    def print_receipt(self, lines, payments, total, key=None, wait=30, printer=None, **more):
        """Prints a receipt; returns the job (a dict, as GET /v1/jobs/{id} gives it).

        lines: [{"name", "quantity", "vat", "price"[, "discount"|"surcharge"]}];
        payments: {"cash", "card", "cheque", "voucher"}: amounts as texts;
        total: the sum of the lines; more: the receipt's other fields (footer,
        cashier, till). With wait (seconds, at most 60; 0 or None: do not
        wait) the answer comes once the receipt is printed or after wait
        seconds: the job's state says which. A job that failed raises Problem
        (printer-refused with its printer_error, job-failed), with the job."""
        body = dict(more, lines=lines, payments=payments, total=total)
        return self.post_job(self._printer_path(printer) + "/receipts", body, key=key, wait=wait)

    def post_job(self, path, body=None, key=None, wait=None):
        """POSTs a job (path under the service, e.g. /v1/printers/till1/cash-in)
        with an Idempotency-Key (a new one when none is given)."""
        if key is None:
            key = "py-" + uuid.uuid4().hex
        headers = {"Idempotency-Key": key}
        if wait:
            headers["Prefer"] = "wait=%d" % wait
        return self._request("POST", path, {} if body is None else body, headers, wait=wait)

    def job(self, id, wait=None):
        """One job with its steps; with wait, once it has ended (or after wait seconds)."""
        headers = {"Prefer": "wait=%d" % wait} if wait else {}
        return self._request("GET", "/v1/jobs/" + urllib.parse.quote(id, safe=""), None, headers, wait=wait)

    def jobs(self, printer=None, state=None, limit=None):
        """The latest jobs, newest first (without their steps)."""
        query = {k: v for k, v in (("printer", printer), ("state", state), ("limit", limit)) if v is not None}
        path = "/v1/jobs" + ("?" + urllib.parse.urlencode(query) if query else "")
        return self._request("GET", path)["jobs"]

    def resolve(self, id, printed):
        """An operator's word on a job whose outcome is unknown: printed (done) or not (failed)."""
        return self._request("POST", "/v1/jobs/%s/resolve" % urllib.parse.quote(id, safe=""),
                             {"printed": bool(printed)})

    def printers(self):
        """Every printer with its state, queue and whether it holds a receipt open."""
        return self._request("GET", "/v1/printers")["printers"]

    def printer_info(self, id):
        """One printer, with its type, version and clock."""
        return self._request("GET", "/v1/printers/" + urllib.parse.quote(id, safe=""))

    # ---- the exchange ----

    def _printer_path(self, printer):
        printer = printer or self.printer
        if printer is None:
            ids = [p["id"] for p in self.printers()]
            if len(ids) != 1:
                raise ValueError("the service has %d printers (%s): name one" % (len(ids), ", ".join(ids)))
            printer = self.printer = ids[0]
        return "/v1/printers/" + urllib.parse.quote(printer, safe="")

    def _request(self, method, path, body=None, headers=None, wait=None):
        data = None if body is None else json.dumps(body).encode("utf-8")
        all_headers = {"Accept": "application/json, application/problem+json"}
        if data is not None:
            all_headers["Content-Type"] = "application/json"
        if self.token:
            all_headers["Authorization"] = "Bearer " + self.token
        all_headers.update(headers or {})
        timeout = (wait or 0) + _SLACK_SECONDS
        last = None
        for attempt in range(self.retries + 1):
            if attempt:
                time.sleep(self.backoff * (2 ** (attempt - 1)))
            req = urllib.request.Request(self.url + path, data=data, headers=all_headers, method=method)
            try:
                with self._opener.open(req, timeout=timeout) as answer:
                    return _json(answer.read(), answer.status)
            except urllib.error.HTTPError as e:
                with e:
                    raise _problem(e.code, e.read(), e.headers) from None
            except (OSError, http.client.HTTPException) as e:
                if not _lost(e):
                    # a name that does not resolve, a certificate refused:
                    # no try will do better
                    raise ServiceUnreachable("%s %s%s: %s" % (method, self.url, path, _reason(e))) from e
                # the request may have reached the service: the same
                # request again, with the same key, is the same job
                last = e
        raise ServiceUnreachable("%s %s%s: no answer after %d tries: %s" % (
            method, self.url, path, self.retries + 1, _reason(last))) from last


def _json(raw, status):
    try:
        return json.loads(raw.decode("utf-8"))
    except ValueError:
        raise Problem({"type": "about:blank", "title": "not JSON", "status": status,
                       "detail": "the answer is not JSON: %r" % raw[:200]}) from None


def _problem(status, raw, headers):
    try:
        p = json.loads(raw.decode("utf-8"))
        if not isinstance(p, dict):
            raise ValueError
    except ValueError:
        # not the service's own answer (a proxy's page, say)
        p = {"type": "about:blank", "title": "HTTP %d" % status, "detail": raw[:200].decode("utf-8", "replace")}
    p.setdefault("status", status)
    return Problem(p, headers)
