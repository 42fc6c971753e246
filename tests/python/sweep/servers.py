"""Loopback servers the sweep's calls reach: the rate feed (a feed, a
missing one, one whose connection closes without an answer) and the local
EBICS bank's subscriber."""
import http.server
import pathlib
import threading

DATA = pathlib.Path(__file__).resolve().parents[2] / "data"


class Servers:
    def __init__(self):
        feed = (DATA / "sepa" / "rates" / "eurofxref-daily.xml").read_bytes()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.startswith("/closed"):
                    self.close_connection = True
                    return
                status, body = (200, feed) if self.path.startswith("/feed") else (404, b"<html>missing</html>")
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.httpd.server_port
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def setup(self, request, group):
        """What a sweep process of `group` needs of the servers."""
        out = {"feed": self.base + "/feed.xml", "missing": self.base + "/missing.xml",
               "closed": self.base + "/closed.xml"}
        if group.split("_")[0] == "ebics":
            out["ebics"] = ebics_subscriber(request)
        return out

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(10)


# Bank objects a call uses up (a subscriber's state or keys, a pending
# order's signatures), made per kind; rows_ebics.claim hands out each once.
POOL = 60

# The file formats the bank has order data for (FDL): a statement, an archive.
FILE_FORMATS = ("camt.053.001.02", "camt.xxx.zip")

# Order types of no real order, each answered with one fault: the rows that
# reach the bank's failures use them, and no other row does.
FAULTS = {
    "ZHS": dict(http_status=500),
    "ZDR": dict(drop=True),
    "ZHC": dict(header_code="061099"),
    "ZBC": dict(body_code="090003"),
    "ZUD": dict(phase="Transfer", drop=True),
    "ZRC": dict(phase="Receipt", http_status=500),
}


def ebics_subscriber(request):
    """A subscriber the local test bank knows as ready, and its keys; spare
    subscribers (new and ready ones), pending orders, order data for every
    download and the bank's faults."""
    import base64
    import io
    import zipfile

    from ebics_bank import Fault
    from ebics_client_support import PARTNER, PASSPHRASE, USER, ready_client
    bank = request.getfixturevalue("ebics_bank")
    camt = (DATA / "sepa" / "camt" / "camt053.001.02.xml").read_bytes()
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w") as folder:
        folder.writestr("statement.xml", camt)
        folder.writestr("notice.xml", (DATA / "sepa" / "camt" / "camt054.001.02.xml").read_bytes())
    overview = b'<?xml version="1.0" encoding="UTF-8"?><Orders><Order id="D000">1.00</Order></Orders>'
    for order_type, data in [("STA", (DATA / "swift" / "envelope_crlf.sta").read_bytes()),
                             ("VMK", (DATA / "swift" / "mt942.sta").read_bytes()),
                             ("PTK", "Protokoll \u00fcber Auftr\u00e4ge\n".encode("latin-1")),
                             ("HAC", overview), ("HKD", overview), ("HTD", overview), ("HPD", overview),
                             ("HAA", overview), ("HVT", overview), ("C52", archive.getvalue()),
                             ("C53", archive.getvalue()), ("C54", archive.getvalue()), ("CRZ", archive.getvalue()),
                             ("ZRC", overview)]:
        bank.set_download(order_type, data)
    bank.set_download("FDL", camt, file_format=FILE_FORMATS[0])
    bank.set_download("FDL", archive.getvalue(), file_format=FILE_FORMATS[1])
    for order_type, effect in FAULTS.items():
        bank.inject(Fault(order_type=order_type, times=None, **effect))
    keys = cheap_keys(ready_client(bank)[1], PASSPHRASE)
    ready = bank.subscriber(PARTNER, USER).keys
    orders = {}
    for n in range(POOL):
        bank.add_subscriber(PARTNER, "NEW%03d" % n)
        bank.add_subscriber(PARTNER, "RDY%03d" % n).set_keys(*(ready[letter].public_key for letter in "AXE"))
        for kind in "ES":
            order = bank.add_pending_order("CCT", b"order %s%03d" % (kind.encode(), n), (PARTNER, "USER0002"),
                                           order_id="%s%03d" % (kind, n), num_sig_required=3)
            orders[order.order_id] = base64.b64encode(order.digest).decode("ascii")
    bank.add_pending_order("CCT", b"order D000", (PARTNER, "USER0002"), order_id="D000")
    return {"url": bank.url, "other_host_url": bank.other_host_url, "untrusted_url": bank.untrusted_url,
            "host_id": bank.host_id, "keys": keys, "passphrase": PASSPHRASE, "partner": PARTNER, "user": USER,
            "pool": POOL, "orders": orders, "file_formats": FILE_FORMATS}


def cheap_keys(keys, passphrase):
    """The key ring's table with the user's keys stored again under the
    fewest derivation iterations: every call's client reads them anew."""
    import copy

    import kestrum.ebics as ebics
    table = copy.deepcopy(keys)
    ring = ebics.EbicsKeyRing(table, passphrase)
    ring.set_pbkdf_iterations(1000)
    ring["#USER"] = ring["#USER"]
    return table
