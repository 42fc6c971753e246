"""DATEV module of the Python Kestrum package.

This module defines functions and classes to create DATEV data exchange
files (Postversanddateien).
"""

from __future__ import annotations  # documentation tools run stubs as Python

from typing import Any, Literal

__all__ = ["DatevKNE"]


# The metaclass of the classes the binding library makes.
class _BindingType(type): ...

class DatevKNE(metaclass=_BindingType):
    """The DatevKNE class (Postversanddateien)"""
    def __init__(
        self,
        adviserid: int | str | bytes,
        advisername: str | bytes,
        clientid: int | str | bytes,
        dfv: str | bytes = "",
        kne: Literal[4, 5, 6, 7, 8] = 4,
        mediumid: int | str | bytes = 1,
        password: str | bytes = "",
    ) -> None:
        """Creates the DATEV file set of one adviser and one client."""
    @property
    def adviserid(self) -> str:
        """Datev adviser number (read-only)"""
    @property
    def advisername(self) -> str:
        """Datev adviser name (read-only)"""
    @property
    def clientid(self) -> str:
        """Datev client number (read-only)"""
    @property
    def dfv(self) -> str:
        """Datev DFV label (read-only)"""
    @property
    def kne(self) -> int:
        """Length of accounting numbers (read-only)"""
    @property
    def mediumid(self) -> str:
        """Data medium id (read-only)"""
    @property
    def password(self) -> str:
        """Datev password (read-only)"""
    def add(self, inputinfo: str | bytes = "", accountingno: int | None = None, **data: Any) -> None:
        """Adds a data record: a booking (it has the keyword amount) or the master data
        of a debtor or creditor (it has the keyword account).

        :param inputinfo: Free information on the record, at most 16 characters
            are written; each value gets data files of its own.
        :param accountingno: The accounting number: 1 to 69 for bookings
            (default 1), 189 for master data (default 189).

        Booking keywords:
            date: booking date
            amount: posting amount
            creditaccount: credit (contra) account
            debitaccount: debit account
            accountingkey: DATEV accounting key (adjustment key and tax key)
            voucherfield1: voucher field 1, usually the invoice number
            voucherfield2: voucher field 2, due date or payment term id
            costcenter1: cost centre 1
            costcenter2: cost centre 2
            discount: discount for early payment
            postingtext: posting text
            vatid: VAT id
            eutaxrate: EU tax rate
            currency: currency
            exchangerate: currency exchange rate

        Master-data keywords:
            account: account number
            name1: name 1
            customerid: customer id
            postcode: postal code
            city: city
            street: street
            title: salutation code
            bankname: bank name
            bankaccount: bank account number
            bankcode: bank code
            name2: name 2
            vatid: VAT id
            postbox: post office box
            country: country code
            phone: phone
            fax: fax
            email: e-mail address
            iban: IBAN
            bic: BIC
        """
    def as_dict(self) -> dict[str, bytes]:
        """Generates the DATEV files and returns them as a dictionary.

        :returns: A dictionary with the file names as keys and the
            file data as values (bytes).
        """
    def save(self, path: str | bytes) -> None:
        """Generates and saves all DATEV files.

        :param path: If the path ends with the extension *.zip*, all files are
            stored in a zip archive. Otherwise the files are saved in a folder.
        """
