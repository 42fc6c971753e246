# Private: the class of XML syntax errors. Catch it as ValueError or SyntaxError.
__all__ = ["XMLSyntaxError"]

class XMLSyntaxError(SyntaxError, ValueError): ...
