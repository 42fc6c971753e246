from __future__ import annotations  # documentation tools run stubs as Python

from typing import Any

__all__ = ["parse_mt940", "SWIFTParserError"]

# A list of statements, each a dictionary of the statement's fields with the
# list of its bookings under "transactions".
def parse_mt940(data: str | bytes) -> list[dict[str, Any]]: ...

class SWIFTParserError(Exception): ...
