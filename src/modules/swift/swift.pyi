"""SWIFT module of the Python Kestrum package.

This module defines functions to parse SWIFT messages.
"""

from __future__ import annotations  # documentation tools run stubs as Python

from typing import Any

__all__ = ["parse_mt940", "SWIFTParserError"]

# A list of statements, each a dictionary of the statement's fields with the
# list of its bookings under "transactions".
def parse_mt940(data: str | bytes) -> list[dict[str, Any]]:
    """Parses a SWIFT message of type MT940 or MT942.

    It returns a list of bank account statements which are represented
    as usual dictionaries. Also all SEPA fields are extracted. All
    dictionary keys are listed below:

    - order_reference (str): Auftragssreferenz
    - reference (str): Bezugsreferenz
    - bankcode (str): Bankleitzahl
    - account (str): Kontonummer
    - number (str): Auszugsnummer
    - balance_open (dict): Anfangssaldo
    - balance_close (dict): Endsaldo
    - balance_booked (dict): Valutensaldo gebucht
    - balance_noted (dict): Valutensaldo vorgemerkt
    - sum_credits (dict): Summe Gutschriften
    - sum_debits (dict): Summe Belastungen
    - transactions (list): Auszugsposten

    The balances are dictionaries with these keys:

    - amount (Decimal): Betrag
    - currency (str): Währung
    - date (date): Buchungsdatum

    The sums are dictionaries with these keys:

    - count (int): Anzahl Buchungen
    - currency (str): Währung
    - amount (Decimal): Betrag

    The transactions are dictionaries with these keys:

    - description (str): Beschreibung
    - valuta (date): Wertstellungsdatum
    - date (date): Buchungsdatum
    - amount (Decimal): Betrag
    - reversal (bool): Rückbuchung
    - booking_key (str): Buchungsschlüssel
    - booking_text (str): Buchungstext
    - reference (str): Kundenreferenz
    - bank_reference (str): Bankreferenz
    - gvcode (str): Geschäftsvorfallcode
    - primanota (str): Primanoten-Nr.
    - bankcode (str): Bankleitzahl
    - account (str): Kontonummer
    - iban (str): IBAN
    - amount_original (dict): Originalbetrag in Fremdwährung
    - charges (dict): Gebühren
    - textkey (int): Textschlüssel
    - name (list): Name
    - purpose (list): Verwendungszweck
    - sepa (dict): SEPA-Felder (EREF, MREF, SVWZ, ...)

    :param data: The SWIFT message.
    :returns: A list of dictionaries.
    """

class SWIFTParserError(Exception):
    """SWIFT parser returned an error."""
