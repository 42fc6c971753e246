"""A short tour of kestrum: what the library does with the sample data in
demo/data. One function per capability; each prints a few readable lines."""
import importlib
import pathlib

DATA = pathlib.Path(__file__).resolve().parent / "data"

MODULES = ["kestrum.iban", "kestrum.sepa", "kestrum.swift", "kestrum.ebics", "kestrum.datev"]


def show_package():
    import kestrum

    print(f"kestrum {kestrum.__version__}: business banking in the SEPA area")


def show_modules():
    print("Modules:")
    for name in MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError as error:
            print(f"  {name:<14} not available ({error})")
            continue
        summary = " ".join((module.__doc__ or "").strip().split("\n\n")[-1].split())
        names = ", ".join(module.__all__) or "(nothing public yet)"
        print(f"  {name:<14} {summary}")
        print(f"  {'':<14} offers: {names}")


def main():
    show_package()
    show_modules()


if __name__ == "__main__":
    main()
