"""Parsing of received documents and their validation against the EBICS
schemas, chosen by the namespace of the document element."""
import threading

from lxml import etree

H000 = "http://www.ebics.org/H000"
H003 = "http://www.ebics.org/H003"
H004 = "urn:org:ebics:H004"
S001 = "http://www.ebics.org/S001"
PROTOCOLS = {"H003": H003, "H004": H004}
VERSIONS = {H003: "H003", H004: "H004"}

_FILES = {
    H000: ("ebics-H004", "ebics_hev.xsd"),
    H003: ("ebics-H003", "ebics.xsd"),
    H004: ("ebics-H004", "ebics_H004.xsd"),
    S001: ("ebics-H004", "ebics_signature.xsd"),
}


def _parser():
    # no network, no DTD, no entity expansion; segments of order data are
    # long single text nodes, hence huge_tree
    return etree.XMLParser(no_network=True, load_dtd=False, resolve_entities=False, huge_tree=True,
                           remove_comments=False)


def parse(data):
    """Parses received bytes; returns (root, errors). A document type
    declaration is refused: nothing the bank receives needs one."""
    try:
        tree = etree.fromstring(data, _parser()).getroottree()
    except etree.XMLSyntaxError as error:
        return None, ["not well-formed: %s" % error]
    if tree.docinfo.doctype:
        return None, ["document type declarations are not accepted"]
    return tree.getroot(), []


class Schemas:
    """The compiled schemas of one schema folder (tests/schemas)."""

    def __init__(self, folder):
        self.folder = folder
        self._compiled = {}
        self._lock = threading.Lock()

    def missing(self):
        """The top-level schema files that are not in the folder."""
        return sorted({str(self.folder / sub / name) for sub, name in _FILES.values()
                       if not (self.folder / sub / name).is_file()})

    def schema(self, namespace):
        with self._lock:
            if namespace not in self._compiled:
                sub, name = _FILES[namespace]
                document = etree.parse(str(self.folder / sub / name), _parser())
                self._compiled[namespace] = etree.XMLSchema(document)
            return self._compiled[namespace]

    def validate(self, root):
        """Errors of `root` against the schema of its namespace; a namespace
        without a schema is an error itself."""
        namespace = etree.QName(root).namespace
        if namespace not in _FILES:
            return ["no EBICS schema for namespace %r" % namespace]
        schema = self.schema(namespace)
        # lxml's validator is not safe for concurrent use of one schema
        with self._lock:
            if schema.validate(root):
                return []
            return ["line %d: %s" % (e.line, e.message) for e in schema.error_log]
