"""A short tour of kestrum: what the library does with the sample data in
demo/data. One function per capability; each prints a few readable lines.
Files the tour writes go to demo/out/."""
import importlib
import logging
import pathlib
import shutil

DATA = pathlib.Path(__file__).resolve().parent / "data"
OUT = pathlib.Path(__file__).resolve().parent / "out"
CHECKOUT = OUT.parent.parent

MODULES = ["kestrum.iban", "kestrum.sepa", "kestrum.swift", "kestrum.ebics", "kestrum.datev"]


def where(path):
    """Where a file the tour wrote is, from the checkout's root (demo/out/...)."""
    return pathlib.Path(path).resolve().relative_to(CHECKOUT)


def heading(text):
    print()
    print(text)
    print("-" * len(text))


def show_package():
    import kestrum

    print(f"kestrum {kestrum.__version__}: business banking in the SEPA area")
    for name in MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError as error:
            print(f"  {name:<14} not available ({error})")
            continue
        names = ", ".join(module.__all__) or "(nothing public yet)"
        print(f"  {name:<14} {names}")


def show_iban_checks():
    from kestrum.iban import check_bic, check_iban, parse_iban

    heading("Checking account identifiers")
    for iban in ["DE02120300000000202051", "DE02120300000000202052",
                 "GB29NWBK60161331926819", "FR1420041010050500013M02606"]:
        verdict = "valid" if check_iban(iban) else "INVALID"
        print(f"  IBAN {iban:<30} {verdict}")
    print(f"  parts of DE02120300000000202051: {parse_iban('DE02120300000000202051')}")
    for bic in ["BYLADEM1001", "BYLADEM1", "BYLAD3M1"]:
        print(f"  BIC  {bic:<30} {'valid' if check_bic(bic) else 'INVALID'}")


def show_amounts():
    from kestrum.sepa import Account, Amount

    heading("Accounts and amounts")
    account = Account("DE02120300000000202051", "Müller + Söhne, Köln")
    print(f"  account holder as SEPA text: {account.name!r}, BIC {account.bic}")
    total = Amount("19.99") * 3 + Amount(0.035)
    print(f"  3 x 19.99 EUR + 0.035 EUR = {total}")


def show_mt940():
    from kestrum.swift import parse_mt940

    heading("Reading an MT940 statement")
    for statement in parse_mt940((DATA / "statement.sta").read_bytes()):
        opening, closing = statement["balance_open"], statement["balance_close"]
        print(f"  account {statement['bankcode']}/{statement['account']}, statement {statement['number']}")
        print(f"  opening balance {opening['amount']} {opening['currency']} on {opening['date']}")
        for booking in statement["transactions"]:
            name = " ".join(booking["name"] or [])
            print(f"    {booking['date']}  {booking['amount']:>10}  {name:<22} {booking['sepa'].get('SVWZ', '')}")
        print(f"  closing balance {closing['amount']} {closing['currency']} on {closing['date']}")


def show_credit_transfer():
    from kestrum.sepa import Account, Amount, SEPACreditTransfer

    heading("Writing a SEPA credit transfer (pain.001)")
    ordering = Account("DE89370400440532013000", "Beispiel Handels GmbH")
    sct = SEPACreditTransfer(ordering)
    payees = [
        ("DE02120300000000202051", "Max Mustermann", "120.50", "Rechnung 4711"),
        ("FR1420041010050500013M02606", "Société Générale Client", "1999.99", "Facture 2025-17"),
        ("AT611904300234573201", "Huber KG", "42.00", "Gutschrift"),
    ]
    for iban, name, amount, purpose in payees:
        sct.add_transaction(Account(iban, name), Amount(amount), purpose, eref=purpose.replace(" ", "-"))
    document = sct.render()
    target = OUT / "credit_transfer.xml"
    target.write_bytes(document)
    blocks = list(sct)
    print(f"  {sum(len(b) for b in blocks)} transfers in {len(blocks)} payment block(s),"
          f" {len(document)} bytes ({sct.pain_scheme}) saved to {where(target)}")


def show_direct_debit():
    import datetime

    from kestrum.sepa import Account, Amount, SEPADirectDebit

    heading("Writing a SEPA direct debit (pain.008)")
    creditor = Account("DE89370400440532013000", "Beispiel Handels GmbH")
    creditor.set_creditor_id("DE98ZZZ09999999999")
    sdd = SEPADirectDebit(creditor, "CORE")
    signed = datetime.date.today() - datetime.timedelta(days=30)
    for iban, name, mref, amount in [("DE02120300000000202051", "Max Mustermann", "M-2025-001", "49.90"),
                                     ("AT611904300234573201", "Huber KG", "M-2025-002", "120.00")]:
        debtor = Account(iban, name)
        debtor.set_mandate(mref, signed, recurrent=True)
        sdd.add_transaction(debtor, Amount(amount), "Abo Januar", eref=mref + "-01")
    document = sdd.render()
    target = OUT / "direct_debit.xml"
    target.write_bytes(document)
    blocks = list(sdd)
    print(f"  {sum(len(b) for b in blocks)} debits in {len(blocks)} payment block(s), {len(document)} bytes ({sdd.pain_scheme})"
          f" saved to {where(target)}")


def show_camt():
    from kestrum.sepa import CAMTDocument

    heading("Reading a camt.053 statement")
    statement = CAMTDocument((DATA / "statement_camt053.xml").read_bytes())
    print(f"  {statement.type} for {statement.iban} ({statement.name})")
    print(f"  opening {statement.balance_open}, closing {statement.balance_close}")
    for entry in statement:
        # An entry with transaction details is a batch: its records are the details.
        for booking in (entry if entry.batch else [entry]):
            purpose = " ".join(booking.purpose)
            print(f"    {booking.date}  {str(booking.amount):>14}  {(booking.name or ''):<16} {purpose[:36]}")


def show_mandates():
    from kestrum.sepa import Account, MandateManager

    heading("Issuing a direct-debit mandate")
    creditor = Account("DE89370400440532013000", "Beispiel Handels GmbH", "DE", "Berlin", "10115",
                       "Hauptstr. 1")
    creditor.set_creditor_id("DE98ZZZ09999999999")
    store = MandateManager(str(OUT / "mandates"), creditor)
    debtor = Account("DE02120300000000202051", "Max Mustermann", "DE", "Hamburg", "20095",
                     "Ringstr. 5")
    mref = store.add_mandate(debtor, lang="DE")
    mandate = store.get_mandate(mref)
    stored = pathlib.Path(mandate.pdf_path).stat().st_size
    print(f"  mandate {mref} for {mandate.debtor.name}: PDF form with the bar code, {stored} bytes stored")
    print(f"  signed: {mandate.signed or 'not yet'}; valid: {mandate.is_valid()}")
    print(f"  stored as {where(mandate.pdf_path)}")


def show_datev():
    from kestrum.datev import DatevKNE

    heading("Writing a DATEV KNE file set")
    kne = DatevKNE(1234567, "Adviser", 12345, dfv="AB", password="demo")
    kne.add(amount=119.0, debitaccount=1200, creditaccount=8400, date="2025-01-02",
            postingtext="Rechnung 4711", voucherfield1="4711")
    kne.add(amount=-25.5, debitaccount=1200, creditaccount=4930, date="2025-01-03",
            postingtext="Bürobedarf")
    target = OUT / "datev.zip"
    kne.save(str(target))
    files = kne.as_dict()
    print(f"  {len(files)} files ({', '.join(sorted(files))}) saved to {where(target)}")


def main():
    logging.getLogger("kestrum").setLevel(logging.ERROR)
    shutil.rmtree(OUT, ignore_errors=True)
    OUT.mkdir()
    show_package()
    show_iban_checks()
    show_amounts()
    show_credit_transfer()
    show_direct_debit()
    show_camt()
    show_mt940()
    show_mandates()
    show_datev()


if __name__ == "__main__":
    main()
