"""IBAN module of the Python Kestrum package.

This module defines functions to check and create IBANs.
"""

from __future__ import annotations  # documentation tools run stubs as Python

from typing import TYPE_CHECKING, Literal, TypeAlias, overload

__all__ = ["check_iban", "create_iban", "check_bic", "get_bic", "parse_iban", "get_bankname"]

# Bytes are decoded (UTF-8, else Latin-1) where text is expected.
_Text: TypeAlias = str | bytes

# The version text of the optional package kontocheck; None without it.
kontocheck_version: str | None

def check_iban(iban: _Text, bic: _Text | None = None, country: _Text | None = None, sepa: bool = False) -> bool:
    """Checks if an IBAN is valid.

    The IBAN is upper-cased; blanks or other separators make it invalid.
    It must have the format of its country and valid check digits.

    :param iban: The IBAN to be checked.
    :param bic: If given, the IBAN must be consistent with this BIC,
        which also gives the country when *country* is not given.
    :param country: If given, the IBAN must belong to this country,
        an ISO 3166 alpha-2 code (a territory of France, Great Britain
        or Finland counts for the IBANs of that country).
    :param sepa: If true, the country must be part of the Single Euro
        Payments Area; *bic* or *country* is then required.
    :returns: True if valid, False otherwise.
    """
if TYPE_CHECKING:
    @overload
    def create_iban(bankcode: _Text, account: _Text, bic: Literal[False] = False) -> str: ...
    @overload
    def create_iban(bankcode: _Text, account: _Text, bic: Literal[True]) -> tuple[str, str]: ...
    @overload
    def create_iban(bankcode: _Text, account: _Text, bic: bool) -> str | tuple[str, str]: ...
else:
    # Run as Python (by documentation tools), an overloaded name would be
    # typing's placeholder: one function with the docstring instead.
    def create_iban(bankcode: _Text, account: _Text, bic: bool = False) -> str | tuple[str, str]:
        """Creates a German IBAN from a bank code and an account number.

        Requires the optional package ``kontocheck``.

        :param bankcode: The German bank code (BLZ).
        :param account: The account number.
        :param bic: Flag whether to return the BIC along with the IBAN.
        :returns: The IBAN, or the tuple (IBAN, BIC) if *bic* is true.
        """
def check_bic(
    bic: _Text, country: _Text | None = None, scl: bool | Literal["SCT", "SDD", "COR1", "B2B"] = False
) -> bool:
    """Checks if a BIC is valid.

    :param bic: The BIC to be checked (8 or 11 characters).
    :param country: If given, the BIC must belong to this country,
        an ISO 3166 alpha-2 code.
    :param scl: If true, the bank must be listed in the SEPA Clearing
        Directory of the Deutsche Bundesbank; one of the schemes
        ``SCT``, ``SDD``, ``COR1`` or ``B2B`` asks in addition whether
        the bank is reachable for that scheme. Requires the optional
        package ``kontocheck``.
    :returns: True if valid, False otherwise.
    """
def get_bic(iban: _Text) -> str:
    """Returns the BIC of a German IBAN.

    Requires the optional package ``kontocheck``.

    :param iban: The German IBAN.
    :returns: The BIC.
    """
def parse_iban(iban: _Text) -> tuple[str, str, str, str]:
    """Splits an IBAN into its parts.

    The check digits are not verified.

    :param iban: The IBAN to be split.
    :returns: The tuple (country code, check digits, bank code,
        account number).
    """
def get_bankname(iban_or_bic: _Text) -> str:
    """Returns the name of a German bank.

    Requires the optional package ``kontocheck``.

    :param iban_or_bic: A German IBAN, or a BIC listed in the SEPA
        Clearing Directory of the Deutsche Bundesbank.
    :returns: The name of the bank.
    """
