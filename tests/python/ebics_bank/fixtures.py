"""pytest fixtures of the test bank; the suite's conftest imports them.

Importing this module also makes `certifi.where()` name a bundle of certifi's
CAs plus the test CA, before any test module imports `kestrum.ebics` (which
asks certifi once). The CA itself is only made when certifi is asked."""
import pytest

from paths import SCHEMAS_DIR

from .pki import get_pki, install_certifi_hook
from .server import EbicsServer

DEFAULT_HOST = "KESTRUMT"

install_certifi_hook()


@pytest.fixture(scope="session")
def ebics_server():
    """The HTTPS server of the test bank, started once per test session."""
    server = EbicsServer(SCHEMAS_DIR)
    yield server
    server.close()


@pytest.fixture
def ebics_bank(ebics_server):
    """A fresh bank (host id KESTRUMT, H003 and H004) on the session's
    server. The test fails afterwards if a request it sent failed the schemas
    (unless it called `expect_invalid_requests()`), or an answer did."""
    ebics_server.reset()
    bank = ebics_server.add_bank(DEFAULT_HOST)
    yield bank
    problems = ebics_server.problems()
    ebics_server.reset()
    if problems:
        pytest.fail("EBICS test bank:\n" + "\n".join(problems), pytrace=False)


@pytest.fixture(scope="session")
def ebics_ca():
    """The test PKI (`ca_pem`, `ca_file`) that the bank's certificates chain to."""
    return get_pki()
