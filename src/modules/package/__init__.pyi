# Type stubs of the package root: the version alone. The modules are
# kestrum.iban, kestrum.sepa, kestrum.swift, kestrum.ebics and kestrum.datev.

"""The Python Kestrum package"""

from __future__ import annotations  # documentation tools run stubs as Python

__all__: list[str]
__version__: str
__version_info__: tuple[int, int, int]
