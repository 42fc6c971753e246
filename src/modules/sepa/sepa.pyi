"""SEPA module of the Python Kestrum package.

This module defines functions and classes to work with SEPA.
"""

from __future__ import annotations  # documentation tools run stubs as Python

import datetime
from collections.abc import Iterator, Mapping
from decimal import Decimal
from typing import Any, ClassVar, Literal, NoReturn, TypeAlias

__all__ = [
    "Account",
    "Amount",
    "SEPATransaction",
    "SEPACreditTransfer",
    "SEPADirectDebit",
    "CAMTDocument",
    "Mandate",
    "MandateManager",
]

# Bytes are decoded (UTF-8, else Latin-1) where text is expected.
_Text: TypeAlias = str | bytes
_Date: TypeAlias = datetime.date | datetime.datetime

# The code tables: code -> description (MANDATE_TEMPLATES: scheme ->
# language -> form text).
RETURN_CODES: dict[str, str]
CATEGORY_PURPOSE_CODES: dict[str, str]
EXTERNAL_PURPOSE_CODES: dict[str, str]
MANDATE_TEMPLATES: dict[str, dict[str, str]]


# The metaclass of the classes the binding library makes.
class _BindingType(type): ...

class Account(metaclass=_BindingType):
    """An account holder: IBAN and BIC, name and address, and the
    creditor id or mandate of direct debits.
    """
    def __init__(
        self,
        iban: _Text | tuple[_Text, ...] | list[_Text],
        name: _Text,
        country: _Text | None = None,
        city: _Text | None = None,
        postcode: _Text | None = None,
        street: _Text | None = None,
    ) -> None:
        """Initializes the account instance."""
    def set_ultimate_name(self, name: _Text | None) -> None:
        """Sets the ultimate name used for SEPA transactions."""
    def set_creditor_id(self, cid: _Text | None) -> None:
        """Sets the creditor id of the account holder."""
    def set_mandate(self, mref: _Text, signed: _Text | _Date, recurrent: bool = False) -> Mandate:
        """Sets the SEPA mandate of the account holder and returns the new mandate."""
    @property
    def iban(self) -> str:
        """The IBAN of this account (read-only)."""
    @property
    def bic(self) -> str | None:
        """The BIC of this account (read-only)."""
    @property
    def name(self) -> str:
        """The name of the account holder (read-only)."""
    @property
    def country(self) -> str | None:
        """The country of the account holder (read-only)."""
    @property
    def city(self) -> str | None:
        """The city of the account holder (read-only)."""
    @property
    def postcode(self) -> str | None:
        """The postcode of the account holder (read-only)."""
    @property
    def street(self) -> str | None:
        """The street of the account holder (read-only)."""
    @property
    def ultimate_name(self) -> str | None:
        """The ultimate name used for SEPA transactions."""
    @ultimate_name.setter
    def ultimate_name(self, name: _Text | None) -> None: ...
    @property
    def cid(self) -> str | None:
        """The creditor id of the account holder."""
    @cid.setter
    def cid(self, cid: _Text | None) -> None: ...
    @property
    def mandate(self) -> Mandate | None:
        """The assigned mandate (read-only)."""

class Amount:
    """The Amount class with an integrated currency converter.

    Arithmetic operations can be performed directly on this object.
    """
    default_currency: ClassVar[str]
    exchange_rates: ClassVar[dict[str, Decimal]]
    effective_date: ClassVar[datetime.date | None]
    decimal_places: ClassVar[int]
    implicit_conversion: ClassVar[bool]
    def __init__(self, value: float | _Text | Decimal, currency: _Text | None = None) -> None:
        """Initializes the Amount instance.

        :param value: The amount value.
        :param currency: An ISO-4217 currency code. If not defined,
            it is set to the `default_currency` class attribute,
            which is initially set to EUR.
        """
    @property
    def value(self) -> Decimal:
        """The amount value of type ``decimal.Decimal``."""
    @property
    def currency(self) -> str:
        """The ISO-4217 currency code."""
    @classmethod
    def update_exchange_rates(cls) -> None:
        """Updates the exchange rates from the European Central Bank.

        The conversion updates the rates automatically about once a day and keeps them in memory, so a direct call is usually not needed.
        """
    def convert(self, currency: _Text) -> Amount:
        """Converts the amount to another currency with the euro reference rates of the European Central Bank.

        The rates are updated automatically about once a day and kept in memory.
        """
    def __lt__(self, value: Amount | Decimal | float, /) -> bool:
        """Return self<value."""
    def __le__(self, value: Amount | Decimal | float, /) -> bool:
        """Return self<=value."""
    def __eq__(self, value: object, /) -> bool:
        """Return self==value."""
    def __ne__(self, value: object, /) -> bool:
        """Return self!=value."""
    def __gt__(self, value: Amount | Decimal | float, /) -> bool:
        """Return self>value."""
    def __ge__(self, value: Amount | Decimal | float, /) -> bool:
        """Return self>=value."""
    def __bool__(self) -> bool:
        """True if self else False"""
    def __add__(self, value: Amount | Decimal | int, /) -> Amount:
        """Return self+value."""
    def __radd__(self, value: Decimal | int, /) -> Amount:
        """Return value+self."""
    def __sub__(self, value: Amount | Decimal | int, /) -> Amount:
        """Return self-value."""
    def __rsub__(self, value: Decimal | int, /) -> Amount:
        """Return value-self."""
    def __mul__(self, value: Decimal | int, /) -> Amount:
        """Return self*value."""
    def __rmul__(self, value: Decimal | int, /) -> Amount:
        """Return value*self."""
    def __truediv__(self, value: Amount | Decimal | int, /) -> Any:
        """Return self/value."""
    def __floordiv__(self, value: Amount | Decimal | int, /) -> Any:
        """Return self//value."""
    def __mod__(self, value: Amount | Decimal | int, /) -> Any:
        """Return self%value."""
    def __divmod__(self, value: Amount | Decimal | int, /) -> tuple[Any, Any]:
        """Return divmod(self, value)."""
    def __neg__(self) -> Amount:
        """-self"""
    def __pos__(self) -> Amount:
        """+self"""
    def __abs__(self) -> Amount:
        """abs(self)"""
    def __int__(self) -> int:
        """int(self)"""
    def __float__(self) -> float:
        """float(self)"""
    def __round__(self, ndigits: int = 0) -> Amount:
        """The amount rounded to ndigits decimal places, in its currency."""

class SEPATransaction(metaclass=_BindingType):
    """SEPATransaction class

    This class cannot be instantiated directly. An instance is returned
    by the method :func:`add_transaction` of a SEPA document instance
    or by the iterator of a :class:`CAMTDocument` instance.

    If it is a batch of other transactions, the instance can be treated
    as an iterable over all underlying transactions.
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        """Refused: instances are made by the library only."""
    @property
    def bank_reference(self) -> str | None:
        """The bank reference, used to uniquely identify a transaction."""
    @property
    def iban(self) -> str | None:
        """The IBAN of the remote account (IBAN)."""
    @property
    def bic(self) -> str | None:
        """The BIC of the remote account (BIC)."""
    @property
    def name(self) -> str | None:
        """The name of the remote account holder."""
    @property
    def country(self) -> str | None:
        """The country of the remote account holder."""
    @property
    def address(self) -> tuple[str, ...]:
        """A tuple which holds the address of the remote account holder."""
    @property
    def ultimate_name(self) -> str | None:
        """The ultimate name of the remote account (ABWA/ABWE)."""
    @property
    def originator_id(self) -> str | None:
        """The creditor or debtor id of the remote account (CRED/DEBT)."""
    @property
    def amount(self) -> Amount:
        """The transaction amount of type :class:`Amount`. Debits are always signed negative."""
    @property
    def purpose(self) -> tuple[str, ...]:
        """A tuple of the transaction purpose (SVWZ)."""
    @property
    def date(self) -> datetime.date | None:
        """The booking date or appointed due date."""
    @property
    def valuta(self) -> datetime.date | None:
        """The value date."""
    @property
    def msgid(self) -> str | None:
        """The message id of the physical PAIN file."""
    @property
    def kref(self) -> str | None:
        """The id of the logical PAIN file (KREF)."""
    @property
    def eref(self) -> str | None:
        """The end-to-end reference (EREF)."""
    @property
    def mref(self) -> str | None:
        """The mandate reference (MREF)."""
    @property
    def purpose_code(self) -> str | None:
        """The external purpose code (PURP)."""
    @property
    def cheque(self) -> str | None:
        """The cheque number."""
    @property
    def status(self) -> str | None:
        """The transaction status. A value of INFO, PDNG or BOOK."""
    @property
    def reversal(self) -> bool | None:
        """The reversal indicator."""
    @property
    def info(self) -> str | None:
        """The transaction information (BOOKINGTEXT)."""
    @property
    def classification(self) -> str | tuple[str | None, ...] | None:
        """The transaction classification. For German banks it is a tuple in the form of (SWIFTCODE, GVC, PRIMANOTA, TEXTKEY), otherwise a plain string."""
    @property
    def return_info(self) -> tuple[str | None, str | None] | None:
        """A tuple of return code and reason."""
    @property
    def camt_reference(self) -> tuple[str, str] | None:
        """The reference to a CAMT file."""
    @property
    def batch(self) -> bool:
        """Flag which indicates a batch transaction."""
    def get_account(self) -> Account:
        """Returns an :class:`Account` instance of the remote account."""
    def __iter__(self) -> Iterator[SEPATransaction]:
        """Implement iter(self)."""
    def __len__(self) -> int:
        """Return len(self)."""
    def __bool__(self) -> bool:
        """True if self else False"""

# The base of the two payment documents (not a name of the module).
class _SEPADocument(metaclass=_BindingType):
    @property
    def pain_scheme(self) -> str:
        """The PAIN scheme version (read-only)."""
    @property
    def message_id(self) -> str:
        """The message id of this document (read-only)."""
    @property
    def account(self) -> Account:
        """The local account (read-only)."""
    @property
    def cutoff(self) -> int:
        """The cut-off time of the local bank (read-only)."""
    @property
    def batch(self) -> bool:
        """Flag if batch mode is enabled (read-only)."""
    @property
    def cat_purpose(self) -> str | None:
        """The category purpose (read-only)."""
    @property
    def currency(self) -> str:
        """The ISO-4217 currency code (read-only)."""
    @property
    def scl_check(self) -> bool:
        """Flag whether remote accounts should be verified against the SEPA
        Clearing Directory. The initial value is set to ``True`` if the
        *kontocheck* library is available and the local account is originated
        in Germany, otherwise it is set to ``False``.
        """
    @scl_check.setter
    def scl_check(self, value: bool) -> None: ...
    def __len__(self) -> int:
        """Return len(self)."""
    def __bool__(self) -> bool:
        """True if self else False"""
    def __iter__(self) -> Iterator[Any]:
        """Implement iter(self)."""
    # The order id the bank assigned.
    def send(self, ebics_client: Any, use_ful: bool | None = None) -> str:
        """Sends the SEPA document using the passed EBICS instance.

        :param ebics_client: The :class:`kestrum.ebics.EbicsClient` instance.
        :param use_ful: Flag, whether to use the order type FUL for uploading
            the document or otherwise one of the suitable order types CCT, CDD
            or CDB. If not specified, *use_ful* is set to ``False`` if the local
            account is originated in Germany, otherwise to ``True``.
        :returns: The EBICS order id.
        """

class SEPACreditTransfer(_SEPADocument):
    """SEPACreditTransfer class"""
    def __init__(
        self,
        account: Account,
        type: Literal["NORM", "HIGH"] = "NORM",
        cutoff: int = 14,
        batch: bool = True,
        cat_purpose: _Text | None = None,
        scheme: _Text | None = None,
        currency: _Text | None = None,
    ) -> None:
        """Initializes the SEPA document."""
    @property
    def type(self) -> str:
        """The credit transfer priority type (read-only)."""
    def add_transaction(
        self,
        account: Account,
        amount: float | Amount,
        purpose: _Text | tuple[_Text, ...] | list[_Text],
        eref: _Text | None = None,
        ext_purpose: _Text | None = None,
        due_date: int | _Text | _Date | None = None,
    ) -> SEPATransaction:
        """Adds a SEPA transaction to the SEPACreditTransfer object."""
    def render(self) -> bytes:
        """Renders the SEPACreditTransfer document and returns it as XML."""

class SEPADirectDebit(_SEPADocument):
    """SEPADirectDebit class"""
    def __init__(
        self,
        account: Account,
        type: Literal["CORE", "B2B"] = "CORE",
        cutoff: int = 36,
        batch: bool = True,
        cat_purpose: _Text | None = None,
        scheme: _Text | None = None,
        currency: _Text | None = None,
    ) -> None:
        """Initializes the SEPA document."""
    @property
    def type(self) -> str:
        """The direct debit type (read-only)."""
    def add_transaction(
        self,
        account: Account,
        amount: float | Amount,
        purpose: _Text | tuple[_Text, ...] | list[_Text],
        eref: _Text | None = None,
        ext_purpose: _Text | None = None,
        due_date: int | _Text | _Date | None = None,
    ) -> SEPATransaction:
        """Adds a SEPA transaction to the SEPADirectDebit object."""
    def render(self) -> bytes:
        """Renders the SEPADirectDebit document and returns it as XML."""

class CAMTDocument(metaclass=_BindingType):
    """CAMTDocument class

    Parses a camt.052, camt.053 or camt.054 document. An instance can be
    treated as an iterable over its transactions, each represented as an
    instance of type :class:`SEPATransaction`.

    Note: If orders were submitted in batch mode, there are three
    methods to resolve the underlying transactions. Use (A) and (C)
    conjointly with (B) when the bank uses them:

    (A) directly within the camt.052 or camt.053 document,
    (B) within a separate camt.054 document (the way most banks use),
    (C) by a reference to the originally transferred PAIN message.
    """
    def __init__(
        self,
        xml: _Text,
        camt54: _Text | list[_Text] | tuple[_Text, ...] | Mapping[Any, _Text] | None = None,
    ) -> None:
        """Initializes the CAMTDocument.

        :param xml: The XML string of a camt document to be parsed
            (either camt.052, camt.053 or camt.054).
        :param camt54: In case of a camt.052 or camt.053 document an
            additional camt.054 document or a sequence of such documents
            can be passed, which are automatically merged with the
            corresponding batch transactions.
        """
    @property
    def type(self) -> str | None:
        """The CAMT type, eg. *camt.053.001.02* (read-only)."""
    @property
    def message_id(self) -> str | None:
        """The message id (read-only)."""
    @property
    def created(self) -> _Date | None:
        """The date of creation (read-only)."""
    @property
    def reference_id(self) -> str | None:
        """A unique reference number (read-only)."""
    @property
    def sequence_id(self) -> str | None:
        """The statement sequence number (read-only)."""
    @property
    def info(self) -> str | None:
        """Some info text about the document (read-only)."""
    @property
    def iban(self) -> str | None:
        """The local IBAN (read-only)."""
    @property
    def bic(self) -> str | None:
        """The local BIC (read-only)."""
    @property
    def name(self) -> str | None:
        """The name of the account holder (read-only)."""
    @property
    def currency(self) -> str | None:
        """The currency of the account (read-only)."""
    @property
    def date_from(self) -> _Date | None:
        """The start date (read-only)."""
    @property
    def date_to(self) -> _Date | None:
        """The end date (read-only)."""
    @property
    def balance_open(self) -> Amount | None:
        """The opening balance of type :class:`Amount` (read-only)."""
    @property
    def balance_close(self) -> Amount | None:
        """The closing balance of type :class:`Amount` (read-only)."""
    def __len__(self) -> int:
        """Return len(self)."""
    def __bool__(self) -> bool:
        """True if self else False"""
    def __iter__(self, **_txbase: Any) -> Iterator[SEPATransaction]:
        """Iterates over the entries of the document, each a :class:`SEPATransaction`."""

class Mandate(metaclass=_BindingType):
    """SEPA mandate class."""
    def __init__(self, path: _Text | dict[str, Any]) -> None:
        """Initializes the SEPA mandate instance.

        :param path: The path to a SEPA PDF file.
        """
    @property
    def mref(self) -> str | None:
        """The mandate reference (read-only)."""
    @property
    def signed(self) -> _Date | str | None:
        """The date of signature (read-only)."""
    @property
    def b2b(self) -> bool | None:
        """Flag if it is a B2B mandate (read-only)."""
    @property
    def cid(self) -> str | None:
        """The creditor id (read-only)."""
    @property
    def created(self) -> _Date | str | None:
        """The creation date (read-only)."""
    @property
    def modified(self) -> _Date | str | None:
        """The last modification date (read-only)."""
    @property
    def executed(self) -> _Date | str | None:
        """The last execution date (read-only)."""
    @property
    def closed(self) -> bool | None:
        """Flag if the mandate is closed (read-only)."""
    @property
    def debtor(self) -> Account | None:
        """The debtor account (read-only)."""
    @property
    def creditor(self) -> Account | None:
        """The creditor account (read-only)."""
    @property
    def pdf_path(self) -> str | None:
        """The path to the PDF file (read-only)."""
    @property
    def recurrent(self) -> bool:
        """Flag whether this mandate is recurrent or not."""
    @recurrent.setter
    def recurrent(self, value: object) -> None: ...
    def is_valid(self) -> bool:
        """Checks if this SEPA mandate is still valid."""

class MandateManager(metaclass=_BindingType):
    """The MandateManager manages all SEPA mandates that are required
    for SEPA direct debit transactions.

    It stores all mandates as PDF files in a given directory.

    .. warning::

        The MandateManager is still BETA. Don't use for production!
    """
    def __init__(self, path: _Text, account: Account) -> None:
        """Initializes the mandate manager instance.

        :param path: The path where all mandates are stored. If it does not
            exist it will be created.
        :param account: The creditor account with the full address and an
            appointed creditor id.
        """
    @property
    def path(self) -> str:
        """The path where all mandates are stored (read-only)."""
    @property
    def account(self) -> Account:
        """The creditor account (read-only)."""
    @property
    def scl_check(self) -> bool:
        """Flag whether remote accounts should be verified against the SEPA Clearing Directory."""
    @scl_check.setter
    def scl_check(self, value: object) -> None: ...
    def get_mandate(self, mref: _Text) -> Mandate:
        """Get a stored SEPA mandate.

        :param mref: The mandate reference.
        :returns: A :class:`Mandate` instance.
        """
    def get_account(self, mref: _Text) -> Account | None:
        """Get the debtor account of a SEPA mandate.

        :param mref: The mandate reference.
        :returns: A :class:`Account` instance.
        """
    def get_pdf(self, mref: _Text, save_as: _Text | None = None) -> bytes:
        """Get the PDF document of a SEPA mandate.

        All SEPA meta data is removed from the PDF.

        :param mref: The mandate reference.
        :param save_as: If given, it must be the destination path where the
            PDF file is saved.
        :returns: The raw PDF data.
        """
    def add_mandate(
        self,
        account: Account,
        mref: _Text | None = None,
        signature: _Text | None = None,
        recurrent: bool = True,
        b2b: bool = False,
        lang: _Text | None = None,
    ) -> str:
        """Adds a new SEPA mandate and creates the corresponding PDF file.
        If :attr:`scl_check` is set to ``True``, it is verified that a direct
        debit transaction can be routed to the target bank.

        :param account: The debtor account with the full address.
        :param mref: The mandate reference. If not specified, a new reference
            number will be created.
        :param signature: The signature which must be the full name of the account
            holder. If given, the mandate is marked as signed. Otherwise you
            have to add a signed version of the mandate afterwards by calling
            :func:`sign_mandate`.
        :param recurrent: Flag whether this is a recurrent mandate or not.
        :param b2b: Flag whether this is a B2B mandate or not.
        :param lang: ISO 639-1 language code of the mandate to create. Defaults to
            the language of the account holder's bank.
        :returns: The created or passed mandate reference.
        """
    # The reference of the mandate signed.
    def sign_mandate(self, document: _Text, mref: _Text | None = None, signed: _Text | _Date | None = None) -> str:
        """Updates a SEPA mandate with a signed document.

        :param document: The path to the signed document. It can either be an
            image or a PDF file.
        :param mref: The mandate reference. If not specified and document is an
            image, the image is scanned for a Code39 barcode which
            represents the mandate reference.
        :param signed: The date of signature. If not specified, the current date
            is used.
        :returns: The mandate reference.
        """
    def update_mandate(
        self, mref: _Text, executed: _Text | _Date | None = None, closed: bool | None = None
    ) -> None:
        """Updates the SEPA mandate.

        :param mref: The mandate reference.
        :param executed: The last execution date of the mandate.
        :param closed: Flag whether this mandate is closed or not.
        """
    def archive_mandates(self, zipfile: _Text) -> NoReturn:
        """Archives all closed SEPA mandates.

        Currently not implemented!

        :param zipfile: The path to a zip file.
        """
