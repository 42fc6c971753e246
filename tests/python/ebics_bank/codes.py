"""EBICS return codes as the test bank answers them: six digits, the
symbolic name and the report text ("[NAME] text") it writes beside them."""

CODES = {
    # technical (header) codes
    "000000": ("EBICS_OK", "OK"),
    "011000": ("EBICS_DOWNLOAD_POSTPROCESS_DONE", "Positive acknowledgement received"),
    "011001": ("EBICS_DOWNLOAD_POSTPROCESS_SKIPPED", "Negative acknowledgement received"),
    "011101": ("EBICS_TX_SEGMENT_NUMBER_UNDERRUN", "Segment number not reached"),
    "031001": ("EBICS_ORDER_PARAMS_IGNORED", "Unknown order parameters are ignored"),
    "061001": ("EBICS_AUTHENTICATION_FAILED", "Authentication signature error"),
    "061002": ("EBICS_INVALID_REQUEST", "Message not EBICS-conformant"),
    "061099": ("EBICS_INTERNAL_ERROR", "Internal EBICS error"),
    "061101": ("EBICS_TX_RECOVERY_SYNC", "Synchronisation necessary"),
    "091002": ("EBICS_INVALID_USER_OR_USER_STATE", "Subscriber unknown or subscriber state inadmissible"),
    "091003": ("EBICS_USER_UNKNOWN", "Subscriber unknown"),
    "091004": ("EBICS_INVALID_USER_STATE", "Subscriber state unknown"),
    "091005": ("EBICS_INVALID_ORDER_TYPE", "Order type inadmissible"),
    "091006": ("EBICS_UNSUPPORTED_ORDER_TYPE", "Order type not supported"),
    "091008": ("EBICS_BANK_PUBKEY_UPDATE_REQUIRED", "Bank key invalid"),
    "091009": ("EBICS_SEGMENT_SIZE_EXCEEDED", "Segment size exceeded"),
    "091010": ("EBICS_INVALID_XML", "XML invalid according to schema"),
    "091011": ("EBICS_INVALID_HOST_ID", "Invalid host ID"),
    "091101": ("EBICS_TX_UNKNOWN_TXID", "Transaction ID invalid"),
    "091102": ("EBICS_TX_ABORT", "Transaction cancelled"),
    "091103": ("EBICS_TX_MESSAGE_REPLAY", "Suspected message replay (wrong time/time zone or nonce error)"),
    "091104": ("EBICS_TX_SEGMENT_NUMBER_EXCEEDED", "Segment number exceeded"),
    "091112": ("EBICS_INVALID_ORDER_PARAMS", "Invalid order parameters"),
    "091113": ("EBICS_INVALID_REQUEST_CONTENT", "Message content semantically not compliant to EBICS"),
    "091117": ("EBICS_MAX_ORDER_DATA_SIZE_EXCEEDED", "Maximum order data size exceeded"),
    "091118": ("EBICS_MAX_SEGMENTS_EXCEEDED", "Maximum number of segments exceeded"),
    "091119": ("EBICS_MAX_TRANSACTIONS_EXCEEDED", "Maximum number of parallel transactions exceeded"),
    "091120": ("EBICS_PARTNER_ID_MISMATCH", "Partner ID of the ES file differs from the submitter's"),
    "091121": ("EBICS_INCOMPATIBLE_ORDER_ATTRIBUTE", "Incompatible order attribute"),
    # business (body) codes
    "011301": ("EBICS_NO_ONLINE_CHECKS", "Optional preliminary verification is not supported by the bank system"),
    "091001": ("EBICS_DOWNLOAD_SIGNED_ONLY", "Only signed download order data are supported"),
    "090003": ("EBICS_AUTHORISATION_ORDER_TYPE_FAILED", "Subscriber possesses no authorisation for the order type"),
    "090004": ("EBICS_INVALID_ORDER_DATA_FORMAT", "Invalid order data format"),
    "090005": ("EBICS_NO_DOWNLOAD_DATA_AVAILABLE", "No data are available at present for this order type"),
    "090006": ("EBICS_UNSUPPORTED_REQUEST_FOR_ORDER_INSTANCE", "Request not supported for this order instance"),
    "091105": ("EBICS_RECOVERY_NOT_SUPPORTED", "Recovery not supported"),
    "091111": ("EBICS_INVALID_SIGNATURE_FILE_FORMAT", "Submitted signature file not compliant with the defined format"),
    "091114": ("EBICS_ORDERID_UNKNOWN", "Order ID unknown"),
    "091115": ("EBICS_ORDERID_ALREADY_EXISTS", "Order ID already exists"),
    "091116": ("EBICS_PROCESSING_ERROR", "Processing error"),
    "091201": ("EBICS_KEYMGMT_UNSUPPORTED_VERSION_SIGNATURE", "Unsupported version of the signature key"),
    "091202": ("EBICS_KEYMGMT_UNSUPPORTED_VERSION_AUTHENTICATION", "Unsupported version of the authentication key"),
    "091203": ("EBICS_KEYMGMT_UNSUPPORTED_VERSION_ENCRYPTION", "Unsupported version of the encryption key"),
    "091204": ("EBICS_KEYMGMT_KEYLENGTH_ERROR_SIGNATURE", "Invalid length of the signature key"),
    "091205": ("EBICS_KEYMGMT_KEYLENGTH_ERROR_AUTHENTICATION", "Invalid length of the authentication key"),
    "091206": ("EBICS_KEYMGMT_KEYLENGTH_ERROR_ENCRYPTION", "Invalid length of the encryption key"),
    "091219": ("EBICS_CERTIFICATES_VALIDATION_ERROR", "The certificates could not be validated"),
    "091301": ("EBICS_SIGNATURE_VERIFICATION_FAILED", "Verification of the electronic signature has failed"),
    "091302": ("EBICS_ACCOUNT_AUTHORISATION_FAILED", "Preliminary check of the account authorisation failed"),
    "091303": ("EBICS_AMOUNT_CHECK_FAILED", "Preliminary verification of the account amount limit has failed"),
    "091304": ("EBICS_SIGNER_UNKNOWN", "Signatory of the order is not a valid subscriber"),
    "091305": ("EBICS_INVALID_SIGNER_STATE", "The state of the signatory is not admissible"),
    "091306": ("EBICS_DUPLICATE_SIGNATURE", "The signatory has already signed the order"),
}

NAMES = {name: code for code, (name, _text) in CODES.items()}


def code_text(code):
    """The six-digit form of a code given as int, digits or symbolic name."""
    if isinstance(code, int):
        return "%06d" % code
    if code in NAMES:
        return NAMES[code]
    if len(code) != 6 or not code.isdigit():
        raise ValueError("not an EBICS return code: %r" % (code,))
    return code


def report_text(code):
    """The bank's report text for a code ("[EBICS_OK] OK")."""
    name, text = CODES.get(code, ("EBICS_UNKNOWN", "Unknown return code"))
    return "[%s] %s" % (name, text)
