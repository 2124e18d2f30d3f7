"""A printer on a line of this machine, through the installed C library
(libdflib.so.1) and its printer handles.

    import dflib
    with dflib.open("/dev/ttyUSB0") as printer:          # or "sim:", "tcp:HOST:PORT", ...
        printer.receipt(lines=[{"name": "Chleb", "quantity": "2", "vat": "A", "price": "3.50"}],
                        payments={"cash": "10.00"}, total="7.00")
        print(printer.clock())

Each call is one call of the library (DfOpen, dfp_LBTRSHDR, dfp_LBTRSLN,
dfp_LBTRXEND, dfp_LBSENDCK, ..., DfClosePrinter); a return code other than 0
raises PrinterError with the code, the printer's error number and the
library's text for it (DfErrorText). The library is looked for in this
order: the file named by the environment variable DFLIB_LIBRARY, the
library the system's loader knows as dflib (ctypes.util.find_library), then
libdflib.so.1 on the loader's path.

A handle is one printer for one thread at a time, as in C.
"""

import ctypes
import ctypes.util
import datetime
import os
import threading
from decimal import ROUND_HALF_UP, Decimal, InvalidOperation

__all__ = ["open", "Printer", "PrinterError", "error_text", "library"]

_byte = ctypes.c_uint8
_str = ctypes.c_char_p
_P = ctypes.c_void_p

# what the service prints as the names of the payment forms
CARD_NAME, CHEQUE_NAME, VOUCHER_NAME = "Karta", "Czek", "Bon"
# the printer's texts are 8-bit: the library sends bytes as they are given
ENCODING = "latin-1"

# the line's discount kinds (aPr of dfp_LBTRSLN)
_DISCOUNT_KINDS = {("discount", "amount"): 1, ("discount", "percent"): 2,
                   ("surcharge", "amount"): 3, ("surcharge", "percent"): 4}

DLE_ON_LINE, DLE_PAPER_OUT, DLE_MALFUNCTION = 0x04, 0x02, 0x01
ENQ_CMD_OK, ENQ_TRANSACTION = 0x04, 0x02

_lib = None
_lib_lock = threading.Lock()


class _Status(ctypes.Structure):
    _fields_ = [("online", ctypes.c_int), ("receiptEnded", ctypes.c_int), ("restarts", ctypes.c_uint),
                ("receiptOpenAtSync", ctypes.c_int)]


_TRACE_SINK = ctypes.CFUNCTYPE(None, ctypes.c_int, _str, _P)


def _find():
    given = os.environ.get("DFLIB_LIBRARY")
    if given:
        return given
    return ctypes.util.find_library("dflib") or "libdflib.so.1"


def library():
    """The loaded library (ctypes.CDLL), loaded at the first call."""
    global _lib
    with _lib_lock:
        if _lib is None:
            name = _find()
            try:
                lib = ctypes.CDLL(name)
            except OSError as e:
                raise OSError("dflib: cannot load the library %s (%s); install it, or name it in "
                              "DFLIB_LIBRARY" % (name, e)) from None
            _declare(lib)
            _lib = lib
        return _lib


def _declare(lib):
    sigs = {
        "DfOpen": (ctypes.c_int, [_str, ctypes.c_uint32, _str, ctypes.POINTER(_P)]),
        "DfClosePrinter": (ctypes.c_int, [_P]),
        "DfErrorText": (_str, [ctypes.c_int, _str]),
        "dfp_GetLastError": (_byte, [_P]),
        "dfp_Online": (ctypes.c_int, [_P]),
        "dfp_Status": (ctypes.POINTER(_Status), [_P]),
        "dfp_ENQ": (_byte, [_P]),
        "dfp_DLE": (_byte, [_P]),
        "dfp_SetTimeouts": (ctypes.c_int, [_P, ctypes.c_int, ctypes.c_int]),
        "dfp_SetTrace": (ctypes.c_int, [_P, _TRACE_SINK, _P]),
        "dfp_SetTraceKinds": (ctypes.c_int, [_P, ctypes.c_uint]),
        "dfp_Cancel": (ctypes.c_int, [_P]),
        "dfp_LBTRSHDR": (ctypes.c_int, [_P, _byte]),
        "dfp_LBTRSLN": (ctypes.c_int, [_P, _byte, _byte, _str, _str, _byte, _str, _str, _str]),
        "dfp_LBTREXITCAN": (ctypes.c_int, [_P, _byte]),
        "dfp_LBTRXEND": (ctypes.c_int, [_P] + [_byte] * 11 + [_str] * 16),
        "dfp_LBSENDCK": (ctypes.c_int, [_P] + [ctypes.POINTER(_byte)] * 5),
        "dfp_LBSETCK": (ctypes.c_int, [_P] + [ctypes.c_int] * 6 + [_byte]),
        "dfp_LBIDRQ": (ctypes.c_int, [_P, ctypes.POINTER(_str), ctypes.POINTER(_str)]),
        "dfp_LBDAYREP": (ctypes.c_int, [_P, _byte]),
        "dfp_LBDSP": (ctypes.c_int, [_P, _byte, _str]),
    }
    for name, (res, args) in sigs.items():
        f = getattr(lib, name)
        f.restype = res
        f.argtypes = args


def error_text(code, lang="en"):
    """The library's one-sentence text for a return code ("en" or "pl")."""
    return library().DfErrorText(int(code), lang.encode("ascii")).decode(ENCODING)


class PrinterError(Exception):
    """A call of the library that did not return 0.

    operation: the library's function; code: its return code (-1 no valid
    answer, -10 refused by the printer, -20 .. -23 a parameter the library
    refused, nothing sent, -40 a receipt already open); printer_error: the
    printer's error number (dfp_GetLastError) for -10; text: DfErrorText."""

    def __init__(self, operation, code, printer_error=0):
        self.operation = operation
        self.code = code
        self.printer_error = printer_error
        self.text = error_text(code)
        more = " (printer error %d)" % printer_error if code == -10 else ""
        super().__init__("%s: %s%s" % (operation, self.text, more))


def _b(text):
    return None if text is None else str(text).encode(ENCODING)


def _amount(text, what):
    try:
        d = Decimal(str(text))
    except InvalidOperation:
        raise ValueError("%s: not an amount: %r" % (what, text)) from None
    return d


def _quantity(text):
    """The number a quantity starts with ("2.5kg" is 2.5)."""
    s = str(text)
    end = 0
    while end < len(s) and (s[end].isdigit() or s[end] == "."):
        end += 1
    return _amount(s[:end], "quantity") if end else _amount(s, "quantity")


def _money(d):
    return str(d.quantize(Decimal("0.01"), rounding=ROUND_HALF_UP))


def open(device, baud=9600, log=None, trace=None):
    """Opens the printer on device (a path, COM1..COM4, tcp:HOST:PORT,
    rfc2217:HOST:PORT, sim:[OPTIONS]) at baud bit/s, with the traffic log
    log (a file name) when given. trace: None leaves the library's trace on
    the standard error; False keeps none after the open; a function
    f(kind, text) gets each line after the open (the open's own lines go to
    the standard error). The open waits at most 20 s for the printer: status().online says
    whether it answered. Raises OSError when the device cannot be opened."""
    return Printer(device, baud, log, trace)


class Printer:
    """One printer handle (DfPrinter *). Use it in a with block, or close() it."""

    def __init__(self, device, baud=9600, log=None, trace=None):
        self._lib = library()
        self.device = device
        self._h = _P()
        self._sink = None
        rc = self._lib.DfOpen(_b(device), baud, _b(log), ctypes.byref(self._h))
        if rc != 0 or not self._h:
            self._h = _P()
            raise OSError("dflib: cannot open %s (DfOpen %d; the library's trace says why)" % (device, rc))
        if trace is False:
            self._lib.dfp_SetTraceKinds(self._h, 0)
        elif callable(trace):
            def sink(kind, text, _ctx, f=trace):
                f(kind, text.decode(ENCODING, "replace") if text else "")
            self._sink = _TRACE_SINK(sink)  # kept: the library calls it until closed
            self._lib.dfp_SetTrace(self._h, self._sink, None)

    # ---- life ----

    def close(self):
        """Closes the line and the log (DfClosePrinter); a second close does nothing."""
        if self._h:
            rc = self._lib.DfClosePrinter(self._h)
            if rc != 0:
                raise PrinterError("DfClosePrinter", rc)
            self._h = _P()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def _handle(self):
        if not self._h:
            raise ValueError("the printer %s is closed" % self.device)
        return self._h

    def _check(self, operation, rc):
        if rc != 0:
            raise PrinterError(operation, rc, self._lib.dfp_GetLastError(self._h) if rc == -10 else 0)

    # ---- state ----

    @property
    def last_error(self):
        """The printer's error number of the last refused command (dfp_GetLastError)."""
        return self._lib.dfp_GetLastError(self._handle())

    def status(self):
        """The printer's status bytes (a DLE and an ENQ query) and what the handle knows:
        {"online", "paperOut", "malfunction", "receiptOpen", "lastCommandOk",
         "receiptEnded", "restarts", "receiptOpenAtSync"}."""
        h = self._handle()
        dle = self._lib.dfp_DLE(h)
        enq = self._lib.dfp_ENQ(h)
        st = self._lib.dfp_Status(h).contents
        # dfp_DLE gives 0, dfp_ENQ 0xFF when the printer did not answer
        out = {
            "online": dle != 0 and bool(dle & DLE_ON_LINE),
            "paperOut": bool(dle & DLE_PAPER_OUT),
            "malfunction": bool(dle & DLE_MALFUNCTION),
            "receiptOpen": enq != 0xFF and bool(enq & ENQ_TRANSACTION),
            "lastCommandOk": enq != 0xFF and bool(enq & ENQ_CMD_OK),
            "receiptEnded": bool(st.receiptEnded),
            "restarts": st.restarts,
            "receiptOpenAtSync": bool(st.receiptOpenAtSync),
        }
        return out

    def set_timeouts(self, timeout=5, offline_polls=20):
        """Seconds an exchange step, and polls of the on-line wait (dfp_SetTimeouts)."""
        self._check("dfp_SetTimeouts", self._lib.dfp_SetTimeouts(self._handle(), timeout, offline_polls))

    def cancel_call(self):
        """Makes the call in progress (in another thread) return within 100 ms (dfp_Cancel)."""
        self._lib.dfp_Cancel(self._handle())

    # ---- the clock and what the printer is ----

    def clock(self):
        """The printer's clock, to the minute (dfp_LBSENDCK)."""
        v = [_byte() for _ in range(5)]
        self._check("dfp_LBSENDCK", self._lib.dfp_LBSENDCK(self._handle(), *[ctypes.byref(x) for x in v]))
        y, m, d, hh, mm = (x.value for x in v)
        return datetime.datetime(2000 + y, m, d, hh, mm)

    def set_clock(self, when):
        """Sets the printer's clock (dfp_LBSETCK); years 2000 to 2099."""
        self._check("dfp_LBSETCK", self._lib.dfp_LBSETCK(self._handle(), when.year % 100, when.month, when.day,
                                                         when.hour, when.minute, when.second, 0))

    def ident(self):
        """(type, version) as the printer gives them (dfp_LBIDRQ)."""
        typ, ver = _str(), _str()
        self._check("dfp_LBIDRQ", self._lib.dfp_LBIDRQ(self._handle(), ctypes.byref(typ), ctypes.byref(ver)))
        return (typ.value or b"").decode(ENCODING), (ver.value or b"").decode(ENCODING)

    def display(self, text):
        """A text on the customer display (dfp_LBDSP, mode 2)."""
        self._check("dfp_LBDSP", self._lib.dfp_LBDSP(self._handle(), 2, _b(text)))

    def daily_report(self):
        """The daily (fiscal) report (dfp_LBDAYREP)."""
        self._check("dfp_LBDAYREP", self._lib.dfp_LBDAYREP(self._handle(), 0))

    # ---- a receipt, command by command ----

    def header(self, lines=0):
        """Opens a receipt of that many sale lines (0: not announced) (dfp_LBTRSHDR)."""
        self._check("dfp_LBTRSHDR", self._lib.dfp_LBTRSHDR(self._handle(), lines))

    def line(self, number, name, quantity, vat, price, gross=None, discount=None, surcharge=None):
        """One sale line (dfp_LBTRSLN). gross: quantity x price rounded half up
        when not given; discount or surcharge: {"kind": "percent"|"amount",
        "value": "..."}. Returns the line's gross."""
        if gross is None:
            gross = _money(_quantity(quantity) * _amount(price, "price"))
        kind, value = 0, None
        for which, change in (("discount", discount), ("surcharge", surcharge)):
            if change:
                try:
                    kind = _DISCOUNT_KINDS[(which, change["kind"])]
                except KeyError:
                    raise ValueError("%s: kind is percent or amount, not %r" % (which, change.get("kind"))) from None
                value = str(change["value"])
        if len(vat) != 1:
            raise ValueError("vat: one letter A to G, not %r" % vat)
        self._check("dfp_LBTRSLN", self._lib.dfp_LBTRSLN(self._handle(), number, kind, _b(name), _b(quantity),
                                                         ord(vat), _b(price), _b(gross), _b(value)))
        return gross

    def close_receipt(self, total, payments, change="0.00", footer=(), till=""):
        """Closes the receipt with its payment forms (dfp_LBTRXEND): payments
        {"cash", "card", "cheque", "voucher"}, change the cash given back,
        up to three footer lines, till the code printed at the end."""
        unknown = set(payments) - {"cash", "card", "cheque", "voucher"}
        if unknown:
            raise ValueError("payments: unknown forms %s" % ", ".join(sorted(unknown)))
        footer = list(footer)
        if len(footer) > 3:
            raise ValueError("footer: at most 3 lines")
        foot = footer + [""] * (3 - len(footer))
        pay = {k: (str(payments[k]) if payments.get(k) is not None else None) for k in
               ("cash", "card", "cheque", "voucher")}
        on = {k: 1 if v else 0 for k, v in pay.items()}
        rc = self._lib.dfp_LBTRXEND(
            self._handle(),
            len(footer), 0, 0,                   # footer lines; two places without a meaning
            0,                                   # no discount on the whole receipt
            on["cash"], on["card"], on["cheque"], on["voucher"],
            0, 0,                                # no container deposits
            1,                                   # the change is given
            _b(till), _b(foot[0]), _b(foot[1]), _b(foot[2]),
            _b(CARD_NAME), _b(CHEQUE_NAME), _b(VOUCHER_NAME),
            _b(total), b"0",                     # the total; no discount
            *[_b(pay[k] or "0") for k in ("cash", "card", "cheque", "voucher")],
            b"0", b"0",                          # deposits taken, given back
            _b(change))
        self._check("dfp_LBTRXEND", rc)

    def cancel_receipt(self):
        """Cancels the open receipt (dfp_LBTREXITCAN)."""
        self._check("dfp_LBTREXITCAN", self._lib.dfp_LBTREXITCAN(self._handle(), 0))

    # ---- a whole receipt ----

    def receipt(self, lines, payments, total=None, footer=(), till=""):
        """Prints a whole receipt: the header, each line, the closing with
        its payment forms and the change (the cash paid beyond the total).
        The sums are checked before anything is sent (total, when given,
        against the sum of the lines; the payments against the total: only
        cash gives change), raising ValueError. A line or a closing that the
        printer refuses cancels the receipt and raises PrinterError.
        Returns {"total", "change"}."""
        if not lines:
            raise ValueError("lines: at least one")
        if len(lines) > 80:
            raise ValueError("lines: at most 80")
        grosses, sum_ = [], Decimal(0)
        for l in lines:
            gross = l.get("gross") or _money(_quantity(l["quantity"]) * _amount(l["price"], "price"))
            grosses.append(gross)
            sum_ += _line_value(gross, l)
        computed = _money(sum_)
        if total is not None and _amount(total, "total") != Decimal(computed):
            raise ValueError("total: %s is not the sum of the lines, %s" % (total, computed))
        paid = {k: _amount(v, "payments/" + k) for k, v in payments.items() if v is not None}
        if sum((v for k, v in paid.items() if k != "cash"), Decimal(0)) > Decimal(computed):
            raise ValueError("payments: card, cheque and voucher together above the total %s" % computed)
        change = sum(paid.values(), Decimal(0)) - Decimal(computed)
        if change < 0:
            raise ValueError("payments: %s do not cover the total %s" % (_money(change + Decimal(computed)),
                                                                      computed))
        self.header(len(lines))
        try:
            for i, (l, gross) in enumerate(zip(lines, grosses), 1):
                self.line(i, l["name"], l["quantity"], l["vat"], l["price"], gross, l.get("discount"),
                          l.get("surcharge"))
            self.close_receipt(computed, payments, _money(change), footer, till)
        except BaseException:
            try:
                self.cancel_receipt()
            except PrinterError:
                pass
            raise
        return {"total": computed, "change": _money(change)}


def _line_value(gross, line):
    g = Decimal(gross)
    for which, sign in (("discount", -1), ("surcharge", 1)):
        change = line.get(which)
        if change:
            v = Decimal(str(change["value"]))
            delta = v if change["kind"] == "amount" else (g * v / 100).quantize(Decimal("0.01"),
                                                                                    rounding=ROUND_HALF_UP)
            g += sign * delta
    return g
