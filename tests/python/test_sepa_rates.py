"""Euro reference rates: download, cache and conversion, against a loopback
server that serves hand-written rate files."""
import datetime
import decimal
import http.server
import pathlib
import subprocess
import sys
import os
import shutil
import threading
import time
import urllib.error

import pytest

from kestrum.sepa import Amount

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "sepa" / "rates"


class FeedServer:
    """Serves `body` (or `status`) on loopback and counts the requests."""

    def __init__(self):
        self.body = (DATA / "eurofxref-daily.xml").read_bytes()
        self.status = 200
        self.redirects = {}  # path -> Location of a 302
        self.requests = 0
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                feed.requests += 1
                if self.path in feed.redirects:
                    self.send_response(302)
                    self.send_header("Location", feed.redirects[self.path])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(feed.status)
                self.send_header("Content-Length", str(len(feed.body)))
                self.end_headers()
                self.wfile.write(feed.body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/stats/eurofxref/eurofxref-daily.xml" % self.httpd.server_port
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def serve(self, name):
        self.body = (DATA / name).read_bytes()


@pytest.fixture
def feed(monkeypatch):
    server = FeedServer()
    monkeypatch.setattr(Amount, "_url", server.url)
    Amount.exchange_rates.clear()
    monkeypatch.setattr(Amount, "effective_date", None)
    monkeypatch.setattr(Amount, "_last_update", None)
    yield server
    Amount.exchange_rates.clear()
    server.httpd.shutdown()


def test_default_feed_is_https():
    assert Amount._url == "https://www.ecb.europa.eu/stats/eurofxref/eurofxref-daily.xml"


def test_conversion_to_own_currency_downloads_nothing(feed):
    amount = Amount("10", "EUR")
    assert amount.convert("eur") is amount
    assert feed.requests == 0


@pytest.mark.parametrize(
    "value, source, target, expected",
    [
        ("10.00", "EUR", "USD", "10.80"),  # multiplied by the rate
        ("10.80", "USD", "EUR", "10.00"),  # divided by the rate
        ("100.00", "USD", "jpy", "15683.21"),  # divided, multiplied, rounded once
    ],
)
def test_convert(feed, value, source, target, expected):
    result = Amount(value, source).convert(target)
    assert (result.value, result.currency) == (decimal.Decimal(expected), target.upper())
    assert Amount.effective_date == datetime.date(2024, 6, 7)
    assert Amount.exchange_rates["USD"] == decimal.Decimal("1.0802")
    assert feed.requests == 1


def test_unchanged_feed_is_no_change_but_counts_as_download(feed):
    assert Amount.update_exchange_rates() is True
    first = Amount._last_update
    time.sleep(0.01)
    assert Amount.update_exchange_rates() is False
    assert Amount._last_update > first


def test_dropped_currency_leaves_the_cache(feed):
    Amount.update_exchange_rates()
    feed.serve("without-gbp.xml")
    assert Amount.update_exchange_rates() is True
    assert "GBP" not in Amount.exchange_rates
    Amount._last_update = time.time()  # no refresh on the next conversion
    with pytest.raises(ValueError, match="^exchange rate for currency 'GBP' not available$"):
        Amount("1", "GBP").convert("EUR")
    with pytest.raises(ValueError, match="^exchange rate for currency 'XYZ' not available$"):
        Amount("1", "EUR").convert("XYZ")


@pytest.mark.parametrize(
    "name, status, error",
    [
        ("bad-rate.xml", 200, decimal.InvalidOperation),
        ("no-dated-block.xml", 200, RuntimeError),
        ("eurofxref-daily.xml", 404, urllib.error.HTTPError),
    ],
)
def test_failed_update_leaves_the_cache_untouched(feed, name, status, error):
    Amount.update_exchange_rates()
    before = (dict(Amount.exchange_rates), Amount.effective_date, Amount._last_update)
    feed.serve(name)
    feed.status = status
    with pytest.raises(error):
        Amount.update_exchange_rates()
    assert (dict(Amount.exchange_rates), Amount.effective_date, Amount._last_update) == before


def test_broken_and_oversized_documents_are_refused(feed):
    feed.body = b"<gesmes:Envelope"
    with pytest.raises(ValueError):
        Amount.update_exchange_rates()
    feed.body = b"<a>" + b" " * (2 << 20) + b"</a>"
    with pytest.raises(urllib.error.URLError, match="exceeds"):
        Amount.update_exchange_rates()
    assert Amount.exchange_rates == {} and Amount._last_update is None


# Failures reach the caller as urlopen reports them.
def test_http_error_carries_status_headers_and_body(feed):
    feed.status, feed.body = 503, b"try later"
    with pytest.raises(urllib.error.HTTPError) as caught:
        Amount("1").convert("USD")
    e = caught.value
    assert (e.code, e.reason, e.url, str(e)) == (503, "Service Unavailable", feed.url, "HTTP Error 503: Service Unavailable")
    assert e.headers["Content-Length"] == "9" and e.read() == b"try later"


def test_network_failure_is_a_url_error(monkeypatch):
    server = FeedServer()
    server.httpd.shutdown()
    server.httpd.server_close()  # nothing listens on the port any more
    monkeypatch.setattr(Amount, "_url", server.url)
    with pytest.raises(urllib.error.URLError) as caught:
        Amount.update_exchange_rates()
    assert not isinstance(caught.value, urllib.error.HTTPError)


def test_redirects(feed):
    base = feed.url.rsplit("/", 1)[0]
    feed.redirects = {"/stats/eurofxref/eurofxref-daily.xml": base + "/moved.xml"}
    assert Amount.update_exchange_rates() is True  # followed within plain HTTP
    feed.redirects = {"/stats/eurofxref/eurofxref-daily.xml": "ftp://127.0.0.1/rates.xml"}
    with pytest.raises(urllib.error.HTTPError, match="Redirection to url 'ftp://127.0.0.1/rates.xml' is not allowed"):
        Amount.update_exchange_rates()
    feed.redirects = {"/stats/eurofxref/eurofxref-daily.xml": feed.url}  # to itself
    feed.requests = 0
    with pytest.raises(urllib.error.HTTPError, match="infinite loop") as caught:
        Amount.update_exchange_rates()
    assert caught.value.code == 302 and feed.requests == 11


def test_implicit_conversion_in_arithmetic(feed, monkeypatch):
    with pytest.raises(TypeError, match=r"^currency mismatch for \+: 'EUR' and 'USD'$"):
        Amount("10.00") + Amount("5.40", "USD")
    monkeypatch.setattr(Amount, "implicit_conversion", True)
    assert Amount("10.00") + Amount("5.40", "USD") == Amount("15.00")
    # Equality never converts.
    assert Amount("1.00") != Amount("1.00", "USD")


def test_hand_filled_rates_need_date_and_download_time(feed):
    Amount.exchange_rates["USD"] = decimal.Decimal("2")
    with pytest.raises(TypeError):
        Amount("1").convert("USD")


REFRESH = """
import time, datetime
from kestrum.sepa import Amount
Amount._url = %(url)r
Amount.exchange_rates['USD'] = __import__('decimal').Decimal('1.0802')
Amount.effective_date = datetime.date(2024, 6, 6)
Amount._last_update = time.time() - %(age)d
Amount('1').convert('USD')
print(Amount.effective_date)
"""


@pytest.mark.skipif(shutil.which("faketime") is None, reason="faketime not installed")
@pytest.mark.parametrize(
    "now, age, downloads",
    [
        ("2024-06-08 15:00:00", 3600, 0),  # Saturday
        ("2024-06-07 13:59:00", 3600, 0),  # weekday before 14:00
        ("2024-06-07 14:00:00", 3600, 1),
        ("2024-06-07 14:00:00", 500, 0),  # downloaded less than 600 s ago
    ],
)
def test_refresh_rule_at_local_time(feed, now, age, downloads):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TZ="UTC")
    run = subprocess.run(
        ["faketime", "-f", "@" + now, sys.executable, "-c", REFRESH % {"url": feed.url, "age": age}],
        capture_output=True, text=True, env=env, timeout=60,
    )
    assert run.returncode == 0, run.stderr
    assert feed.requests == downloads
    assert run.stdout.strip() == ("2024-06-07" if downloads else "2024-06-06")


def test_update_logs_progress_and_the_response(feed, caplog):
    feed.body = (DATA / "eurofxref-daily.xml").read_bytes().replace(b"Reference", b"R\xe9ference")
    with caplog.at_level("DEBUG", logger="kestrum.sepa"), pytest.raises(ValueError):
        Amount.update_exchange_rates()  # logged first, then refused as not UTF-8
    messages = [(r.levelname, r.msg) for r in caplog.records if r.name == "kestrum.sepa"]
    assert messages == [("INFO", "updating exchange rates"), ("DEBUG", "XML response:\n%s\n")]
