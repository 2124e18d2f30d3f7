"""dflib.open: the library's printer handles through ctypes, on sim:."""

import datetime
import os
import subprocess
import sys

import pytest

from conftest import program

program("DFLIB_LIBRARY", "the libdflib.so to load")

import dflib  # noqa: E402

LINES = [
    {"name": "Chleb", "quantity": "2", "vat": "A", "price": "3.50"},
    {"name": "Mleko", "quantity": "1", "vat": "A", "price": "2.20", "discount": {"kind": "percent", "value": "10"}},
    {"name": "Ser", "quantity": "0.25kg", "vat": "B", "price": "39.90"},
]


@pytest.fixture
def paper(tmp_path):
    return tmp_path / "paper.txt"


@pytest.fixture
def printer(paper):
    with dflib.open("sim:paper=%s" % paper, trace=False) as p:
        yield p


def test_a_whole_receipt_with_payment_forms(printer, paper):
    # 7.00 + (2.20 - 0.22) + 9.98 (0.25 x 39.90 rounded half up) = 18.96
    out = printer.receipt(lines=LINES, payments={"cash": "10.00", "card": "10.00"}, total="18.96",
                          footer=["Zamowienie 12"], till="K1")
    assert out == {"total": "18.96", "change": "1.04"}
    text = paper.read_text(encoding="latin-1")
    for wanted in ("PARAGON FISKALNY", "Chleb", "9.98 B", "SUMA PLN                           18.96",
                   "GOTOWKA                            10.00", "KARTA Karta", "RESZTA                              1.04",
                   "Zamowienie 12"):
        assert wanted in text, wanted + " not on the paper:\n" + text
    assert not printer.status()["receiptOpen"]


def test_a_receipt_command_by_command(printer, paper):
    printer.header(1)
    assert printer.status()["receiptOpen"]
    assert printer.line(1, "Chleb", "3", "A", "1.10") == "3.30"
    printer.close_receipt("3.30", {"cash": "5.00"}, change="1.70")
    assert not printer.status()["receiptOpen"]
    assert "RESZTA                              1.70" in paper.read_text(encoding="latin-1")


@pytest.mark.parametrize("what, call, code", [
    # the printer refuses a sale line beyond the announced number of lines
    ("printer refusal", lambda p: (p.header(1), p.line(1, "A1", "1", "A", "1.00"), p.line(2, "A2", "1", "A", "1.00")),
     -10),
    # the library refuses: nothing is sent
    ("name too long", lambda p: (p.header(1), p.line(1, "N" * 41, "1", "A", "1.00")), -21),
    ("malformed price", lambda p: (p.header(1), p.line(1, "Chleb", "1", "A", "1,00", gross="1.00")), -22),
])
def test_a_failed_call_raises_with_the_library_code_and_text(printer, what, call, code):
    with pytest.raises(dflib.PrinterError) as raised:
        call(printer)
    e = raised.value
    assert e.code == code, what
    assert e.text == dflib.error_text(code)
    assert e.operation == "dfp_LBTRSLN"
    if code == -10:
        assert e.printer_error != 0 and e.printer_error == printer.last_error
        assert "printer error %d" % e.printer_error in str(e)
    printer.cancel_receipt()
    assert not printer.status()["receiptOpen"]


@pytest.mark.parametrize("what, lines, payments, error", [
    # the printer's article database keeps one VAT letter a name
    ("a line refused", [{"name": "Woda", "quantity": "1", "vat": "A", "price": "1.00"},
                        {"name": "Woda", "quantity": "1", "vat": "B", "price": "1.00"}],
     {"cash": "2.00"}, dflib.PrinterError),
    ("payments short of the total", LINES[:1], {"cash": "5.00"}, ValueError),
    ("card above the total", LINES[:1], {"card": "8.00"}, ValueError),
])
def test_a_receipt_that_cannot_close_is_cancelled(printer, paper, what, lines, payments, error):
    with pytest.raises(error):
        printer.receipt(lines=lines, payments=payments)
    assert not printer.status()["receiptOpen"], what + ": the receipt was left open"
    text = paper.read_text(encoding="latin-1") if paper.exists() else ""
    if error is ValueError:
        assert text == "", what + ": the sums are checked before anything is printed"
    else:
        assert "PARAGON ANULOWANY" in text and "SUMA PLN" not in text, text
    # and the next one prints
    printer.receipt(lines=LINES[:1], payments={"cash": "7.00"})
    assert "SUMA PLN" in paper.read_text(encoding="latin-1")


def test_the_clock_and_the_ident(printer):
    when = datetime.datetime(2031, 5, 6, 7, 8, 9)
    printer.set_clock(when)
    assert printer.clock() == datetime.datetime(2031, 5, 6, 7, 8)
    typ, version = printer.ident()
    assert typ and version


def test_the_trace_goes_to_the_function_given(paper):
    seen = []
    with dflib.open("sim:", trace=lambda kind, text: seen.append((kind, text))) as p:
        p.clock()
    assert any(kind == 1 and "#c" in text for kind, text in seen), seen  # the clock query sent


@pytest.mark.parametrize("code, lang, text", [
    (0, "en", "the operation succeeded"),
    (-1, "pl", "brak poprawnej odpowiedzi drukarki"),
    (-40, "en", "no receipt was opened"),
    (-7, "en", "unknown return code -7"),
])
def test_error_texts(code, lang, text):
    assert dflib.error_text(code, lang).startswith(text)


def test_a_device_that_cannot_be_opened():
    with pytest.raises(OSError, match="foo:bar"):
        dflib.open("foo:bar")


def test_a_closed_printer_is_not_used(paper):
    p = dflib.open("sim:", trace=False)
    p.close()
    p.close()  # twice is harmless
    with pytest.raises(ValueError):
        p.clock()


def test_the_library_is_found_by_the_environment_first():
    # a fresh interpreter: the library is loaded once per process
    code = "import dflib; dflib.library()"
    env = dict(os.environ, DFLIB_LIBRARY="/nonexistent/libdflib-test.so")
    env["PYTHONPATH"] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=30)
    assert out.returncode != 0 and "/nonexistent/libdflib-test.so" in out.stderr, out.stderr
    env["DFLIB_LIBRARY"] = os.environ["DFLIB_LIBRARY"]
    out = subprocess.run([sys.executable, "-c", code + "; print(dflib.library()._name)"], env=env,
                         capture_output=True, text=True, timeout=30)
    assert out.stdout.strip() == os.environ["DFLIB_LIBRARY"], out.stderr
