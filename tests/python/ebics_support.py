"""Shared pieces of the EBICS key tests: the test-only module with the
internal key types, and keys generated once per test run."""
import functools
import importlib

import pytest


@pytest.fixture(scope='session')
def ek(testing_dir):
    """The internal key types and order-data functions of kestrum.ebics."""
    return importlib.import_module('_kestrum_ebics_keys')


@functools.lru_cache(maxsize=None)
def generated(ek, version, bits=2048):
    return ek.EbicsKey.new(version, bits)
