"""dflib for Python: the print service dfserve (Client) and the library's
printer handles on a line of this machine (open).

    import dflib
    job = dflib.Client("http://127.0.0.1:8631").print_receipt(
        lines=[{"name": "Chleb", "quantity": "2", "vat": "A", "price": "3.50"}],
        payments={"cash": "10.00"}, total="7.00")

    with dflib.open("sim:") as printer:
        printer.receipt(lines=[...], payments={"cash": "10.00"})
"""

from .device import Printer, PrinterError, error_text, library, open
from .service import Client, Problem, ServiceUnreachable

__all__ = ["Client", "Problem", "ServiceUnreachable", "open", "Printer", "PrinterError", "error_text", "library"]
__version__ = "1.0.0"
