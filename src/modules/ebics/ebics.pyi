"""EBICS client module of the Python Kestrum package.

This module defines functions and classes to work with EBICS.
"""

from __future__ import annotations  # documentation tools run stubs as Python

import datetime
from collections.abc import Mapping, Sequence
from types import TracebackType
from typing import Any, ClassVar, Literal, TypeAlias

from kestrum.sepa import SEPACreditTransfer, SEPADirectDebit

__all__ = [
    "EbicsKeyRing",
    "EbicsBank",
    "EbicsUser",
    "EbicsClient",
    "EbicsClientCompat",
    "EbicsVerificationError",
    "EbicsTechnicalError",
    "EbicsFunctionalError",
]

# Bytes are decoded (UTF-8, else Latin-1) where text is expected; text is
# encoded as Latin-1 where bytes are.
_Text: TypeAlias = str | bytes
_Data: TypeAlias = bytes | str
_Date: TypeAlias = datetime.date | datetime.datetime | str
_Params: TypeAlias = dict[str, Any] | list[Any] | tuple[Any, ...]
_PEM: TypeAlias = bytes | str


# The metaclass of the classes the binding library makes.
class _BindingType(type): ...

# The key ring's metaclass, which serves one live key ring per file.
class _KeyRingSingleton(_BindingType): ...

class EbicsKeyRing(metaclass=_KeyRingSingleton):
    """EBICS key ring representation

    An ``EbicsKeyRing`` instance can hold sets of private user keys
    and/or public bank keys. Private user keys are always stored AES
    encrypted by the specified passphrase (derived by PBKDF2). For each
    key file on disk or same key dictionary a singleton instance is created.
    """
    # One live key ring per key file (a path, "~" for the home folder) or
    # per dictionary: calling the class again gives the same object.
    def __init__(self, keys: _Text | dict[str, Any], passphrase: _Text | None = None) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    @property
    def keyfile(self) -> str | None:
        """The path to the key file (read-only)."""
    # Entry names begin with "#" (user keys), "@" (active bank keys) or "~"
    # (pending bank keys; reading one activates it).
    def __getitem__(self, name: _Text) -> dict[str, Any] | None:
        """Reads the key set stored under *name* (None when there is none)."""
    def __setitem__(self, name: _Text, keyset: dict[str, Any]) -> None:
        """Stores a key set under *name* and saves the key file."""
    def __delitem__(self, name: _Text) -> None:
        """Removes the key set stored under *name* and saves the key file."""
    def __contains__(self, name: _Text) -> bool:
        """Whether a key set is stored under *name*."""
    # No listing of names: iter() and list() refuse the ring.
    __iter__: ClassVar[None]
    def set_pbkdf_iterations(self, iterations: int = 10000, duration: float | None = None) -> None:
        """Sets the number of iterations which is used to derive the
        passphrase by the PBKDF2 algorithm. The optimal number depends
        on the performance of the underlying system and the use case.

        :param iterations: The minimum number of iterations to set.
        :param duration: The target run time in seconds to perform
            the derivation function. A higher value results in a
            higher number of iterations.
        :returns: The specified or calculated number of iterations,
            whatever is higher.
        """
    @property
    def pbkdf_iterations(self) -> int:
        """The number of iterations to derive the passphrase by
        the PBKDF2 algorithm. Initially it is set to a number that
        requires an approximate run time of 50 ms to perform the
        derivation function.
        """
    def save(self, path: _Text | None = None) -> None:
        """Saves all keys to the file specified by *path*. Usually it is
        not necessary to call this method, since most modifications
        are stored automatically.

        :param path: The path of the key file, if *path* is not
            specified, the path of the current key file is used.
        """
    def change_passphrase(self, passphrase: _Text) -> None:
        """Changes the passphrase by which all private keys are encrypted.
        If a passphrase is omitted, it is left unchanged. The key ring is
        automatically updated and saved.

        :param passphrase: The new passphrase.
        """

class EbicsBank(metaclass=_BindingType):
    """EBICS bank representation"""
    def __init__(self, keyring: EbicsKeyRing, hostid: _Text, url: _Text) -> None:
        """Initializes the EBICS bank instance.

        :param keyring: An :class:`EbicsKeyRing` instance.
        :param hostid: The HostID of the bank.
        :param url: The URL of the EBICS server.
        """
    @property
    def keyring(self) -> EbicsKeyRing:
        """The :class:`EbicsKeyRing` instance (read-only)."""
    @property
    def hostid(self) -> str:
        """The HostID of the bank (read-only)."""
    @property
    def url(self) -> str:
        """The URL of the EBICS server (read-only)."""
    # Protocol H003: the order id of the next order (not offered unless a
    # derived class supplies it).
    def _next_order_id(self, partnerid: str) -> str: ...
    def export_keys(self) -> dict[str, str]:
        """Exports the bank keys in PEM format.

        :returns: A dictionary with pairs of key version and PEM encoded public key.
        """
    def activate_keys(self, fail_silently: object = False) -> None:
        """Activates the bank keys downloaded via :func:`EbicsClient.HPB`.

        :param fail_silently: Flag whether to throw a RuntimeError
            if there exists no key to activate.
        """

class EbicsUser(metaclass=_BindingType):
    """EBICS user representation"""
    def __init__(
        self, keyring: EbicsKeyRing, partnerid: _Text, userid: _Text, systemid: _Text | None = None
    ) -> None:
        """Initializes the EBICS user instance.

        :param keyring: An :class:`EbicsKeyRing` instance.
        :param partnerid: The assigned PartnerID (Kunden-ID).
        :param userid: The assigned UserID (Teilnehmer-ID).
        :param systemid: The assigned SystemID (usually unused).
        """
    @property
    def keyring(self) -> EbicsKeyRing:
        """The :class:`EbicsKeyRing` instance (read-only)."""
    @property
    def partnerid(self) -> str:
        """The PartnerID of the EBICS account (read-only)."""
    @property
    def userid(self) -> str:
        """The UserID of the EBICS account (read-only)."""
    @property
    def systemid(self) -> str | None:
        """The SystemID of the EBICS account (read-only)."""
    @property
    def manual_approval(self) -> bool:
        """If uploaded orders are approved manually via accompanying
        document, this property must be set to ``True``.
        """
    @manual_approval.setter
    def manual_approval(self, value: object) -> None: ...
    def create_keys(self, keyversion: Literal["A005", "A006"] = "A006", bitlength: int = 2048) -> None:
        """Generates all missing keys that are required for a new EBICS
        user. The key ring will be automatically updated and saved.

        :param keyversion: The key version of the electronic signature.
            Supported versions are *A005* (based on RSASSA-PKCS1-v1_5)
            and *A006* (based on RSASSA-PSS).
        :param bitlength: The bit length of the generated keys. The
            value must be between 1536 and 4096 (default is 2048).
        """
    def import_keys(self, passphrase: _Text | None = None, **keys: _PEM) -> None:
        """Imports private user keys from a set of keyword arguments.
        The key ring is automatically updated and saved.

        :param passphrase: The passphrase if the keys are encrypted.
            At time only DES or 3TDES encrypted keys are supported.
        :param \\*\\*keys: Keyword arguments of private keys in PEM
            format (PKCS#1 or PKCS#8), where the key name must be
            the key version, e.g. ``A006``.
        """
    def export_keys(self, passphrase: _Text, pkcs: Literal[1, 8] = 8) -> dict[str, str]:
        """Exports the user keys in encrypted PEM format.

        :param passphrase: The passphrase by which all keys are
            encrypted. The encryption algorithm depends on the used
            cryptography library.
        :param pkcs: The PKCS version. An integer of either 1 or 8.
        :returns: A dictionary with pairs of key version and PEM
            encoded private key.
        """
    def create_certificates(self, validity_period: int = 5, **x509_dn: _Text) -> None:
        """Generates new certificates for all keys and adds them to
        the key ring. Only for EBICS accounts whose key management
        is based on certificates (eg. French banks).

        :param validity_period: The validity period in years.
        :param \\*\\*x509_dn: Keyword arguments, used as distinguished
            names to create the certificates. Possible keywords:

            * commonName [CN]
            * organizationName [O]
            * organizationalUnitName [OU]
            * countryName [C]
            * stateOrProvinceName [ST]
            * localityName [L]
            * emailAddress
        """
    def import_certificates(self, **certs: _PEM | Sequence[_PEM]) -> None:
        """Imports certificates from a set of keyword arguments. It is
        important that the order of the certificates in the chain is
        correct (own certificate first). Only for EBICS accounts whose
        key management is based on certificates (eg. French banks).
        The key ring is automatically updated and saved.

        :param \\*\\*certs: Keyword arguments of certificates in PEM or
            DER format, where the key name must be the key version,
            e.g. ``A006``. A value may also be a list of certificates
            (the certificate chain).
        """
    def export_certificates(self) -> dict[str, list[str]]:
        """Exports the user certificates in PEM format.

        :returns: A dictionary with pairs of key version and a list
            of PEM encoded certificates (the certificate chain).
        """
    # The letter as PDF bytes without path, else written to path.
    def create_ini_letter(self, bankname: _Text, path: _Text | None = None, lang: _Text | None = None) -> bytes | None:
        """Creates the initialization letter.

        :param bankname: The name of the bank which is printed
            on the initialization letter.
        :param path: The destination path of the created PDF file.
            If *path* is not specified, the PDF will not be saved.
        :param lang: ISO 639-1 language code of the INI letter
            to create. Defaults to the system locale language
            (German: 'de', English: 'en', French: 'fr').
        :returns: If *path* is not specified, the PDF file is returned.
        """

class EbicsClient(metaclass=_BindingType):
    """Main EBICS client class."""
    def __init__(self, bank: EbicsBank, user: EbicsUser | None, version: Literal["H003", "H004"] = "H004") -> None:
        """Initializes the EBICS client instance.

        :param bank: An instance of :class:`EbicsBank`.
        :param user: An instance of :class:`EbicsUser`. If you pass a list
            of users, a signature for each user is added to an upload
            request (not supported yet).
        :param version: The EBICS protocol version (H003 or H004).
            It is strongly recommended to use version H004 (2.5).
            When using version H003 (2.4) the client is responsible
            to generate the required order ids, which must be
            implemented by your application (see :meth:`EbicsBank._next_order_id`).
        """
    @property
    def version(self) -> str:
        """The EBICS protocol version (read-only)."""
    @property
    def bank(self) -> EbicsBank:
        """The EBICS bank (read-only)."""
    @property
    def user(self) -> EbicsUser | None:
        """The EBICS user (read-only)."""
    @property
    def last_trans_id(self) -> str | None:
        """This attribute stores the transaction id of the last download process (read-only)."""
    @property
    def check_ssl_certificates(self) -> bool:
        """Flag whether remote SSL certificates should be checked for validity or not. The default value is True."""
    @check_ssl_certificates.setter
    def check_ssl_certificates(self, value: object) -> None: ...
    @property
    def timeout(self) -> int:
        """The timeout in seconds for EBICS connections (default: 30)."""
    @timeout.setter
    def timeout(self, value: int) -> None: ...
    @property
    def suppress_no_data_error(self) -> bool:
        """Flag whether to suppress exceptions if no download data is available or not. The default value is False. If set to True, download methods return None in the case that no download data is available."""
    @suppress_no_data_error.setter
    def suppress_no_data_error(self, value: object) -> None: ...
    def upload(self, order_type: _Text, data: _Data, params: _Params | None = None, prehashed: bool = False) -> str:
        """Performs an arbitrary EBICS upload request.

        :param order_type: The id of the intended order type.
        :param data: The data to be uploaded.
        :param params: A list or dict of parameters which are added
            to the EBICS request.
        :param prehashed: Flag, whether *data* contains a prehashed
            value or not.
        :returns: The id of the uploaded order if applicable.
        """
    def download(self, order_type: _Text, params: _Params | None = None) -> bytes | None:
        """Performs an arbitrary EBICS download request.

        New in v7.5.0: Any pending receipts are now confirmed at the end of
        a with block or by calling :meth:`confirm_download`.

        :param order_type: The id of the intended order type.
        :param params: A list or dict of parameters which are added
            to the EBICS request.
        :returns: The downloaded data. The returned transaction
            id is stored in the attribute :attr:`last_trans_id`.
        """
    def confirm_download(self, trans_id: _Text | None = None, success: bool = True) -> None:
        """Confirms the receipt of pending downloads.

        :param trans_id: The transaction id of the download (see :attr:`last_trans_id`).
            If not specified, all pending downloads are confirmed.
        :param success: Informs the EBICS server whether the downloaded data
            was successfully processed or not.
        """
    def __enter__(self) -> EbicsClient:
        """Return self."""
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_val: BaseException | None, exc_tb: TracebackType | None
    ) -> None:
        """Confirm the pending downloads: as processed when the block ended without
        an exception, as not processed otherwise.
        """
    # Key management. HEV: the protocol versions the bank supports.
    def HEV(self) -> dict[str, str]:
        """Returns a dictionary of supported protocol versions."""
    def INI(self) -> str | None:
        """Sends the public key of the electronic signature.

        :returns: The assigned order id.
        """
    def HIA(self) -> str | None:
        """Sends the public authentication (X002) and encryption (E002) keys.

        :returns: The assigned order id.
        """
    def H3K(self) -> str | None:
        """Sends the public key of the electronic signature, the public
        authentication key and the encryption key based on certificates.
        At least the certificate for the signature key must be signed
        by a certification authority (CA) or the bank itself.

        :returns: The assigned order id.
        """
    def PUB(self, bitlength: int = 2048, keyversion: Literal["A005", "A006"] | None = None) -> str | None:
        """Creates a new electronic signature key, transfers it to the bank
        and updates the user key ring.

        :param bitlength: The bit length of the generated keys. The
            value must be between 1536 and 4096 (default is 2048).
        :param keyversion: The key version of the electronic signature.
            Supported versions are *A005* (based on RSASSA-PKCS1-v1_5)
            and *A006* (based on RSASSA-PSS). If not specified, the
            version of the current signature key is used.
        :returns: The assigned order id.
        """
    def HCA(self, bitlength: int = 2048) -> str | None:
        """Creates a new authentication and encryption key, transfers them
        to the bank and updates the user key ring.

        :param bitlength: The bit length of the generated keys. The
            value must be between 1536 and 4096 (default is 2048).
        :returns: The assigned order id.
        """
    def HCS(self, bitlength: int = 2048, keyversion: Literal["A005", "A006"] | None = None) -> str | None:
        """Creates a new signature, authentication and encryption key,
        transfers them to the bank and updates the user key ring.
        It acts like a combination of :func:`EbicsClient.PUB` and
        :func:`EbicsClient.HCA`.

        :param bitlength: The bit length of the generated keys. The
            value must be between 1536 and 4096 (default is 2048).
        :param keyversion: The key version of the electronic signature.
            Supported versions are *A005* (based on RSASSA-PKCS1-v1_5)
            and *A006* (based on RSASSA-PSS). If not specified, the
            version of the current signature key is used.
        :returns: The assigned order id.
        """
    # The bank's keys, kept as pending keys, in their text form.
    def HPB(self) -> Any:
        """Receives the public authentication (X002) and encryption (E002)
        keys from the bank.

        The keys are added to the key file and must be activated
        by calling the method :func:`EbicsBank.activate_keys`.

        :returns: The string representation of the keys.
        """
    # Downloads: the bank's bytes, or the parsed data with parsed=True;
    # None for no data when suppress_no_data_error is set.
    def STA(self, start: _Date | None = None, end: _Date | None = None, parsed: bool = False) -> Any:
        """Downloads the bank account statement in SWIFT format (MT940).

        :param start: The start date of requested transactions.
            Can be a date object or an ISO8601 formatted string.
        :param end: The end date of requested transactions.
            Can be a date object or an ISO8601 formatted string.
        :param parsed: Flag whether the received data should be parsed.
        """
    def VMK(self, start: _Date | None = None, end: _Date | None = None, parsed: bool = False) -> Any:
        """Downloads the interim transaction report in SWIFT format (MT942).

        :param start: The start date of requested transactions.
            Can be a date object or an ISO8601 formatted string.
        :param end: The end date of requested transactions.
            Can be a date object or an ISO8601 formatted string.
        :param parsed: Flag whether the received data should be parsed.
        """
    def PTK(self, start: _Date | None = None, end: _Date | None = None) -> Any:
        """Downloads the customer usage report in text format.

        :param start: The start date of requested transactions.
            Can be a date object or an ISO8601 formatted string.
        :param end: The end date of requested transactions.
            Can be a date object or an ISO8601 formatted string.
        """
    def HAC(self, start: _Date | None = None, end: _Date | None = None, parsed: bool = False) -> Any:
        """Downloads the customer usage report in XML format.

        :param start: The start date of requested transactions.
            Can be a date object or an ISO8601 formatted string.
        :param end: The end date of requested transactions.
            Can be a date object or an ISO8601 formatted string.
        :param parsed: Flag whether the received data should be parsed.
        """
    def HKD(self, parsed: bool = False) -> Any:
        """Downloads the customer properties and settings.

        :param parsed: Flag whether the received data should be parsed.
        """
    def HTD(self, parsed: bool = False) -> Any:
        """Downloads the user properties and settings.

        :param parsed: Flag whether the received data should be parsed.
        """
    def HPD(self, parsed: bool = False) -> Any:
        """Downloads the available bank parameters.

        :param parsed: Flag whether the received data should be parsed.
        """
    def HAA(self, parsed: bool = False) -> Any:
        """Downloads the available order types.

        :param parsed: Flag whether the received data should be parsed.
        """
    def C52(self, start: _Date | None = None, end: _Date | None = None, parsed: bool = False) -> Any:
        """Downloads Bank to Customer Account Reports (camt.52)

        :param start: The start date of requested transactions.
            Can be a date object or an ISO8601 formatted string.
        :param end: The end date of requested transactions.
            Can be a date object or an ISO8601 formatted string.
        :param parsed: Flag whether the received data should be parsed.
        """
    def C53(self, start: _Date | None = None, end: _Date | None = None, parsed: bool = False) -> Any:
        """Downloads Bank to Customer Statements (camt.53)

        :param start: The start date of requested transactions.
            Can be a date object or an ISO8601 formatted string.
        :param end: The end date of requested transactions.
            Can be a date object or an ISO8601 formatted string.
        :param parsed: Flag whether the received data should be parsed.
        """
    def C54(self, start: _Date | None = None, end: _Date | None = None, parsed: bool = False) -> Any:
        """Downloads Bank to Customer Debit Credit Notifications (camt.54)

        :param start: The start date of requested transactions.
            Can be a date object or an ISO8601 formatted string.
        :param end: The end date of requested transactions.
            Can be a date object or an ISO8601 formatted string.
        :param parsed: Flag whether the received data should be parsed.
        """
    def CRZ(self, parsed: bool = False) -> Any:
        """Downloads Payment Status Report for Credit Transfers.

        :param parsed: Flag whether the received data should be parsed.
        """
    def CDZ(self, parsed: bool = False) -> Any:
        """Downloads Payment Status Report for Direct Debits.

        :param parsed: Flag whether the received data should be parsed.
        """
    # Uploads return the order id.
    def CCT(self, document: SEPACreditTransfer | _Data) -> str:
        """Uploads a SEPA Credit Transfer document.

        :param document: The SEPA document to be uploaded either as
            a raw XML string or a :class:`kestrum.sepa.SEPADirectDebit` /
            :class:`kestrum.sepa.SEPACreditTransfer` object.
        :returns: The id of the uploaded order (OrderID).
        """
    def CDD(self, document: SEPADirectDebit | _Data) -> str:
        """Uploads a SEPA Direct Debit document of type CORE.

        :param document: The SEPA document to be uploaded either as
            a raw XML string or a :class:`kestrum.sepa.SEPADirectDebit` /
            :class:`kestrum.sepa.SEPACreditTransfer` object.
        :returns: The id of the uploaded order (OrderID).
        """
    def CD1(self, document: SEPADirectDebit | _Data) -> str:
        """Uploads a SEPA Direct Debit document of type COR1 (obsolete).

        :param document: The SEPA document to be uploaded either as
            a raw XML string or a :class:`kestrum.sepa.SEPADirectDebit` /
            :class:`kestrum.sepa.SEPACreditTransfer` object.
        :returns: The id of the uploaded order (OrderID).
        """
    def CDB(self, document: SEPADirectDebit | _Data) -> str:
        """Uploads a SEPA Direct Debit document of type B2B.

        :param document: The SEPA document to be uploaded either as
            a raw XML string or a :class:`kestrum.sepa.SEPADirectDebit` /
            :class:`kestrum.sepa.SEPACreditTransfer` object.
        :returns: The id of the uploaded order (OrderID).
        """
    def FUL(self, filetype: _Text, data: _Data, country: _Text | None = None, **params: _Text) -> str:
        """Uploads a file in arbitrary format.

        *Not usable with EBICS 3.0 (H005)*

        :param filetype: The file type to upload.
        :param data: The file data to upload.
        :param country: The country code (ISO-3166 ALPHA 2)
            if the specified file type is country-specific.
        :param \\*\\*params: Additional keyword arguments, collected in
            *params*, are added as custom order parameters to the request.
            Some banks in France require to upload a file in test mode
            the first time: `TEST='TRUE'`
        :returns: The order id (OrderID).
        """
    def FDL(
        self, filetype: _Text, start: _Date | None = None, end: _Date | None = None, country: _Text | None = None,
        **params: _Text,
    ) -> Any:
        """Downloads a file in arbitrary format.

        *Not usable with EBICS 3.0 (H005)*

        :param filetype: The requested file type.
        :param start: The start date of requested transactions.
            Can be a date object or an ISO8601 formatted string.
        :param end: The end date of requested transactions.
            Can be a date object or an ISO8601 formatted string.
        :param country: The country code (ISO-3166 ALPHA 2)
            if the specified file type is country-specific.
        :param \\*\\*params: Additional keyword arguments, collected in
            *params*, are added as custom order parameters to the request.
        :returns: The requested file data.
        """
    # Distributed signatures.
    def HVU(self, ordertypes: _Text | Sequence[_Text] | None = None, parsed: bool = False) -> Any:
        """Downloads the list of orders awaiting further signatures.

        :param ordertypes: A list of order types to filter.
        :param parsed: Flag whether the received XML data should be
            parsed into a dictionary or not.
        :returns: A dictionary of pending orders or the raw XML data.
        """
    def HVD(
        self, orderid: _Text, ordertype: _Text | None = None, partnerid: _Text | None = None, parsed: bool = False
    ) -> Any:
        """Downloads the signature status of a pending order.

        :param orderid: The id of the order in question.
        :param ordertype: The type of the order in question. If not specified,
            it is looked up in the overview of pending orders.
        :param partnerid: The partner id of the order. If not specified,
            the partner id of the current user is used.
        :param parsed: Flag whether the received XML data should be
            parsed into a dictionary or not.
        :returns: A dictionary of the signature status or the raw XML data.
        """
    def HVZ(self, ordertypes: _Text | Sequence[_Text] | None = None, parsed: bool = False) -> Any:
        """This order type is similar to HVU, but includes the order details.

        :param ordertypes: A list of order types to filter.
        :param parsed: Flag whether the received XML data should be
            parsed into a dictionary or not.
        :returns: A dictionary of the order details or the raw XML data.
        """
    def HVT(
        self,
        orderid: _Text,
        ordertype: _Text | None = None,
        source: bool = False,
        limit: int = 100,
        offset: int = 0,
        partnerid: _Text | None = None,
        parsed: bool = False,
    ) -> Any:
        """Downloads the transaction details of a pending order.

        :param orderid: The id of the order in question.
        :param ordertype: The type of the order in question. If not specified,
            it is looked up in the overview of pending orders.
        :param source: Boolean flag whether the original document of
            the order should be returned or just a summary of the
            corresponding transactions.
        :param limit: Constrains the number of transactions returned.
            Only applicable if *source* evaluates to ``False``.
        :param offset: Specifies the offset of the first transaction to
            return. Only applicable if *source* evaluates to ``False``.
        :param partnerid: The partner id of the order. If not specified,
            the partner id of the current user is used.
        :param parsed: Flag whether the received XML data should be
            parsed into a dictionary or not.
        :returns: A dictionary of the transaction details or the raw XML data.
        """
    def HVE(
        self, orderid: _Text, ordertype: _Text | None = None, hash: _Text | None = None, partnerid: _Text | None = None
    ) -> str | None:
        """Signs a pending order of another subscriber.

        :param orderid: The id of the order in question.
        :param ordertype: The type of the order in question. If not specified,
            it is looked up in the overview of pending orders.
        :param hash: The base64 encoded hash of the order to be signed.
            If not specified, the corresponding hash is detected by
            calling the EBICS order HVZ.
        :param partnerid: The partner id of the order. If not specified,
            the partner id of the current user is used.
        :returns: The id of the uploaded order if applicable.
        """
    def HVS(
        self, orderid: _Text, ordertype: _Text | None = None, hash: _Text | None = None, partnerid: _Text | None = None
    ) -> str | None:
        """Cancels an order awaiting further signatures.

        :param orderid: The id of the order in question.
        :param ordertype: The type of the order in question. If not specified,
            it is looked up in the overview of pending orders.
        :param hash: The base64 encoded hash of the order to be signed.
            If not specified, the corresponding hash is detected by
            calling the EBICS order HVZ.
        :param partnerid: The partner id of the order. If not specified,
            the partner id of the current user is used.
        :returns: The id of the uploaded order if applicable.
        """
    def SPR(self) -> str | None:
        """Locks the EBICS access of the current user."""

def EbicsClientCompat(
    keys: _Text | dict[str, Any],
    passphrase: _Text,
    url: _Text,
    hostid: _Text,
    partnerid: _Text,
    userid: _Text,
    systemid: _Text | None = None,
    keyversion: Literal["A005", "A006"] = "A006",
    version: Literal["H004"] = "H004",
) -> EbicsClient:
    """Ebics client class with compatibility to the previous interface.

    *This class is deprecated and should not be used for new developments!*

    :param keys: The path to a key file or a dictionary of keys.
    :param passphrase: The passphrase by which all private keys are encrypted.
    :param url: The URL of the EBICS server.
    :param hostid: The HostID of the bank.
    :param partnerid: The PartnerID (customer id).
    :param userid: The UserID (subscriber id).
    :param systemid: The SystemID (usually not used).
    :param keyversion: The key version of the electronic signature.
        Supported versions are *A005* (based on RSASSA-PKCS1-v1_5)
        and *A006* (based on RSASSA-PSS).
    :param version: The EBICS protocol version (only H004 supported).
    :returns: An :class:`EbicsClient` instance.
    """

class EbicsVerificationError(Exception):
    """The EBICS response could not be verified."""

class EbicsTechnicalError(Exception):
    """The EBICS server returned a technical error.

    The EBICS error code is available as attribute `code`.
    """
    code: Any
    message: str
    _error_codes: ClassVar[dict[int, str]]
    EBICS_OK: ClassVar[int]
    EBICS_DOWNLOAD_POSTPROCESS_DONE: ClassVar[int]
    EBICS_DOWNLOAD_POSTPROCESS_SKIPPED: ClassVar[int]
    EBICS_TX_SEGMENT_NUMBER_UNDERRUN: ClassVar[int]
    EBICS_ORDER_PARAMS_IGNORED: ClassVar[int]
    EBICS_AUTHENTICATION_FAILED: ClassVar[int]
    EBICS_INVALID_REQUEST: ClassVar[int]
    EBICS_INTERNAL_ERROR: ClassVar[int]
    EBICS_TX_RECOVERY_SYNC: ClassVar[int]
    EBICS_INVALID_USER_OR_USER_STATE: ClassVar[int]
    EBICS_USER_UNKNOWN: ClassVar[int]
    EBICS_INVALID_USER_STATE: ClassVar[int]
    EBICS_INVALID_ORDER_TYPE: ClassVar[int]
    EBICS_UNSUPPORTED_ORDER_TYPE: ClassVar[int]
    EBICS_DISTRIBUTED_SIGNATURE_AUTHORISATION_FAILED: ClassVar[int]
    EBICS_BANK_PUBKEY_UPDATE_REQUIRED: ClassVar[int]
    EBICS_SEGMENT_SIZE_EXCEEDED: ClassVar[int]
    EBICS_INVALID_XML: ClassVar[int]
    EBICS_INVALID_HOST_ID: ClassVar[int]
    EBICS_TX_UNKNOWN_TXID: ClassVar[int]
    EBICS_TX_ABORT: ClassVar[int]
    EBICS_TX_MESSAGE_REPLAY: ClassVar[int]
    EBICS_TX_SEGMENT_NUMBER_EXCEEDED: ClassVar[int]
    EBICS_INVALID_ORDER_PARAMS: ClassVar[int]
    EBICS_INVALID_REQUEST_CONTENT: ClassVar[int]
    EBICS_MAX_ORDER_DATA_SIZE_EXCEEDED: ClassVar[int]
    EBICS_MAX_SEGMENTS_EXCEEDED: ClassVar[int]
    EBICS_MAX_TRANSACTIONS_EXCEEDED: ClassVar[int]
    EBICS_PARTNER_ID_MISMATCH: ClassVar[int]
    EBICS_INCOMPATIBLE_ORDER_ATTRIBUTE: ClassVar[int]
    def __init__(self, code: Any, message: str | None = None) -> None:
        """Sets `code` and `message`."""

class EbicsFunctionalError(Exception):
    """The EBICS server returned a functional error.

    The EBICS error code is available as attribute `code`.
    """
    code: Any
    message: str
    _error_codes: ClassVar[dict[int, str]]
    EBICS_OK: ClassVar[int]
    EBICS_NO_ONLINE_CHECKS: ClassVar[int]
    EBICS_DOWNLOAD_SIGNED_ONLY: ClassVar[int]
    EBICS_DOWNLOAD_UNSIGNED_ONLY: ClassVar[int]
    EBICS_AUTHORISATION_ORDER_TYPE_FAILED: ClassVar[int]
    EBICS_INVALID_ORDER_DATA_FORMAT: ClassVar[int]
    EBICS_NO_DOWNLOAD_DATA_AVAILABLE: ClassVar[int]
    EBICS_UNSUPPORTED_REQUEST_FOR_ORDER_INSTANCE: ClassVar[int]
    EBICS_RECOVERY_NOT_SUPPORTED: ClassVar[int]
    EBICS_INVALID_SIGNATURE_FILE_FORMAT: ClassVar[int]
    EBICS_ORDERID_UNKNOWN: ClassVar[int]
    EBICS_ORDERID_ALREADY_EXISTS: ClassVar[int]
    EBICS_PROCESSING_ERROR: ClassVar[int]
    EBICS_KEYMGMT_UNSUPPORTED_VERSION_SIGNATURE: ClassVar[int]
    EBICS_KEYMGMT_UNSUPPORTED_VERSION_AUTHENTICATION: ClassVar[int]
    EBICS_KEYMGMT_UNSUPPORTED_VERSION_ENCRYPTION: ClassVar[int]
    EBICS_KEYMGMT_KEYLENGTH_ERROR_SIGNATURE: ClassVar[int]
    EBICS_KEYMGMT_KEYLENGTH_ERROR_AUTHENTICATION: ClassVar[int]
    EBICS_KEYMGMT_KEYLENGTH_ERROR_ENCRYPTION: ClassVar[int]
    EBICS_KEYMGMT_NO_X509_SUPPORT: ClassVar[int]
    EBICS_X509_CERTIFICATE_EXPIRED: ClassVar[int]
    EBICS_X509_CERTIFICATE_NOT_VALID_YET: ClassVar[int]
    EBICS_X509_WRONG_KEY_USAGE: ClassVar[int]
    EBICS_X509_WRONG_ALGORITHM: ClassVar[int]
    EBICS_X509_INVALID_THUMBPRINT: ClassVar[int]
    EBICS_X509_CTL_INVALID: ClassVar[int]
    EBICS_X509_UNKNOWN_CERTIFICATE_AUTHORITY: ClassVar[int]
    EBICS_X509_INVALID_POLICY: ClassVar[int]
    EBICS_X509_INVALID_BASIC_CONSTRAINTS: ClassVar[int]
    EBICS_ONLY_X509_SUPPORT: ClassVar[int]
    EBICS_KEYMGMT_DUPLICATE_KEY: ClassVar[int]
    EBICS_CERTIFICATES_VALIDATION_ERROR: ClassVar[int]
    EBICS_SIGNATURE_VERIFICATION_FAILED: ClassVar[int]
    EBICS_ACCOUNT_AUTHORISATION_FAILED: ClassVar[int]
    EBICS_AMOUNT_CHECK_FAILED: ClassVar[int]
    EBICS_SIGNER_UNKNOWN: ClassVar[int]
    EBICS_INVALID_SIGNER_STATE: ClassVar[int]
    EBICS_DUPLICATE_SIGNATURE: ClassVar[int]
    def __init__(self, code: Any, message: str | None = None) -> None:
        """Sets `code` and `message`."""
