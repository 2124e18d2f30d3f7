"""dflib.Client against a real dfserve."""

import http.server
import os
import threading
import time

import pytest

import dflib
from conftest import RECEIPT


def test_a_receipt_is_printed_and_its_job_returned(service):
    client = dflib.Client(service.url)
    before = service.receipts_printed()
    job = client.print_receipt(lines=RECEIPT["lines"], payments={"cash": "10.00"}, total="7.00",
                               footer=["Dziekujemy"], cashier="Anna")
    assert job["state"] == "done", job
    assert job["printer"] == "sim"  # the service's only printer, found by the client
    assert job["body"]["change"] == "3.00"
    assert job["body"]["cashier"] == "Anna"
    assert job["key"].startswith("py-")  # a key was made
    assert service.receipts_printed() == before + 1
    assert "Dziekujemy" in service.paper()

    # the same job, read back, listed, and filtered
    assert client.job(job["id"])["steps"], "a job read alone carries its steps"
    listed = client.jobs(printer="sim", state="done", limit=1)
    assert [j["id"] for j in listed] == [job["id"]]
    assert client.jobs(state="failed") == []
    (printer,) = client.printers()
    assert printer["id"] == "sim" and printer["state"] == "online"
    assert client.printer_info("sim")["type"]


def test_without_wait_the_job_is_answered_queued_and_can_be_waited_for(service):
    client = dflib.Client(service.url)
    job = client.print_receipt(lines=RECEIPT["lines"], payments=RECEIPT["payments"], total="7.00", wait=0)
    assert job["state"] in ("queued", "running", "done")
    assert client.job(job["id"], wait=20)["state"] == "done"


def test_the_same_key_is_the_same_job(service):
    client = dflib.Client(service.url)
    before = service.receipts_printed()
    key = "py-test-same-key-%d" % os.getpid()
    first = client.print_receipt(key=key, **RECEIPT)
    again = client.print_receipt(key=key, **RECEIPT)
    assert again["id"] == first["id"]
    assert service.receipts_printed() == before + 1


@pytest.mark.parametrize("call, status, name, check", [
    # a field the service refuses: each bad field named
    (lambda c, key: c.print_receipt(lines=RECEIPT["lines"], payments={"cash": "10.00"}, total="9.99", key=key),
     400, "invalid-request", lambda p: [e["field"] for e in p.errors] == ["total"] and "7.00" in p.errors[0]["detail"]),
    (lambda c, key: c.print_receipt(lines=[dict(RECEIPT["lines"][0], vat="Q")], payments={"cash": "10.00"},
                                    total="7.00", key=key),
     400, "invalid-request", lambda p: [e["pointer"] for e in p.errors] == ["/lines/0/vat"]),
    (lambda c, key: c.print_receipt(printer="nosuch", key=key, **RECEIPT), 404, "printer-not-found", None),
    (lambda c, key: c.job("j000000000000000000000000"), 404, "job-not-found", None),
    (lambda c, key: c.jobs(limit=1001), 400, "invalid-request", lambda p: p.errors[0]["field"] == "limit"),
])
def test_errors_are_problems_with_their_fields(service, call, status, name, check):
    client = dflib.Client(service.url)
    with pytest.raises(dflib.Problem) as raised:
        call(client, "py-problem-%s-%d" % (name, time.monotonic_ns()))
    p = raised.value
    assert (p.status, p.name) == (status, name), p.problem
    assert p.type == "urn:dfserve:problem:" + name
    assert p.title and p.detail
    assert p.problem["status"] == status
    if check:
        assert check(p), p.problem


def test_a_key_used_with_another_body_is_refused(service):
    client = dflib.Client(service.url)
    key = "py-test-reused-%d" % os.getpid()
    client.print_receipt(key=key, **RECEIPT)
    with pytest.raises(dflib.Problem) as raised:
        client.print_receipt(key=key, lines=RECEIPT["lines"], payments={"cash": "20.00"}, total="7.00")
    assert (raised.value.status, raised.value.name) == (422, "idempotency-key-reused")


def test_a_refused_receipt_raises_with_the_printer_error_and_the_job(service):
    client = dflib.Client(service.url)
    # the same article name under another VAT letter than before: the
    # service lets it through only within one receipt, the printer's
    # database refuses it
    client.print_receipt(lines=[{"name": "Woda", "quantity": "1", "vat": "A", "price": "1.00"}],
                         payments={"cash": "1.00"}, total="1.00")
    with pytest.raises(dflib.Problem) as raised:
        client.print_receipt(lines=[{"name": "Woda", "quantity": "1", "vat": "B", "price": "1.00"}],
                             payments={"cash": "1.00"}, total="1.00")
    p = raised.value
    assert (p.status, p.name) == (422, "printer-refused"), p.problem
    assert p.printer_error and p.code == -10
    assert p.job["state"] == "failed"


def test_a_lost_answer_is_asked_again_with_the_same_key_and_prints_once(service, dropping_proxy):
    proxy = dropping_proxy(service.url, drop=1)
    client = dflib.Client(proxy.url, printer="sim", backoff=0.05)
    before = service.receipts_printed()
    job = client.print_receipt(**RECEIPT)
    assert job["state"] == "done"
    keys = proxy.header_values("Idempotency-Key")
    assert len(keys) == 2 and keys[0] == keys[1] == job["key"], keys
    assert service.receipts_printed() == before + 1
    assert [j["id"] for j in dflib.Client(service.url).jobs(limit=500) if j["key"] == job["key"]] == [job["id"]]


def test_every_try_lost_ends_in_service_unreachable(service, dropping_proxy):
    proxy = dropping_proxy(service.url, drop=3)
    client = dflib.Client(proxy.url, printer="sim", retries=2, backoff=0.01)
    before = service.receipts_printed()
    with pytest.raises(dflib.ServiceUnreachable):
        client.print_receipt(key="py-test-unreachable-%d" % os.getpid(), **RECEIPT)
    assert len(proxy.requests) == 3
    # the three tries were one job (the relay passed each answer's end on
    # no further: the job had ended by then)
    assert service.receipts_printed() == before + 1


def test_no_service_at_all():
    with pytest.raises(dflib.ServiceUnreachable):
        # a port nobody listens on: every try refused
        dflib.Client("http://127.0.0.1:9", retries=1, backoff=0.01).printers()
    with pytest.raises(ValueError):
        dflib.Client("ftp://127.0.0.1:8631")


def test_a_token_is_sent_as_bearer(start_service, tmp_path):
    token = "t" * 32
    (tmp_path / "token").write_text(token + "\n")
    (tmp_path / "token").chmod(0o600)  # a token file is its owner's alone
    s = start_service(extra=["--token-file", str(tmp_path / "token")])
    with pytest.raises(dflib.Problem) as raised:
        dflib.Client(s.url).printers()
    assert raised.value.status == 401
    with pytest.raises(dflib.Problem):
        dflib.Client(s.url, token="x" * 32).printers()
    assert dflib.Client(s.url, token=token).print_receipt(**RECEIPT)["state"] == "done"


def test_an_unknown_job_is_resolved_by_the_operator(start_service):
    # a printer that falls silent in the middle of the receipt (on the
    # virtual clock, so that its off-line wait takes no time): the outcome
    # is unknown until someone says
    s = start_service(printers=["t=sim:clock=virtual,silent-after=4", "sim=sim:paper={paper}"])
    client = dflib.Client(s.url, printer="t")
    job = client.print_receipt(**RECEIPT)
    deadline = time.monotonic() + 20
    while job["state"] != "unknown" and time.monotonic() < deadline:
        job = client.job(job["id"], wait=5)
    assert job["state"] == "unknown", job
    resolved = client.resolve(job["id"], printed=False)
    assert resolved["state"] == "failed"
    with pytest.raises(dflib.Problem) as raised:
        client.resolve(job["id"], printed=True)
    assert (raised.value.status, raised.value.name) == (409, "job-not-unknown")
    # two printers: a receipt must name one
    with pytest.raises(ValueError):
        dflib.Client(s.url).print_receipt(**RECEIPT)


def test_other_kinds_of_job_go_through_post_job(service):
    client = dflib.Client(service.url)
    job = client.post_job("/v1/printers/sim/cash-in", {"amount": "100.00"}, wait=10)
    assert (job["kind"], job["state"]) == ("cash-in", "done")
    with pytest.raises(dflib.Problem) as raised:
        client.post_job("/v1/printers/sim/cash-in", {"amount": "lots"})
    assert raised.value.errors[0]["field"] == "amount"


def test_an_answer_that_is_not_the_service_s_is_still_a_problem():
    # a reverse proxy's own page for a service that is down
    class Gateway(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b"<html><body>502 Bad Gateway</body></html>"
            self.send_response(502)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Gateway)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        with pytest.raises(dflib.Problem) as raised:
            dflib.Client("http://127.0.0.1:%d" % server.server_address[1]).printers()
        p = raised.value
        assert (p.status, p.type, p.title) == (502, "about:blank", "HTTP 502")
        assert "Bad Gateway" in p.detail
    finally:
        server.shutdown()
        server.server_close()
