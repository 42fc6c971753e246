"""Private: the class of XML syntax errors. Catch it as ValueError or SyntaxError."""

from __future__ import annotations  # documentation tools run stubs as Python

__all__ = ["XMLSyntaxError"]

class XMLSyntaxError(SyntaxError, ValueError):
    """A document that is not well-formed XML."""
