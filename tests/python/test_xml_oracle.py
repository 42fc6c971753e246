"""The XML layer against lxml as an independent implementation.

A small C++ driver (tests/xml_oracle_driver.cpp, built with the tests) runs
one operation per request; lxml produces what the bytes must be.
"""
import json
import subprocess

import pytest

etree = pytest.importorskip("lxml.etree")
from lxml import builder  # noqa: E402

from paths import BUILD_DIR  # noqa: E402

DRIVER = BUILD_DIR / "xml_oracle_driver" if BUILD_DIR else None
pytestmark = pytest.mark.skipif(DRIVER is None or not DRIVER.exists(),
                                reason="xml_oracle_driver not built (KESTRUM_BUILD_TESTS)")

PARSER = etree.XMLParser(remove_comments=True)


def drive(**request):
    done = subprocess.run([str(DRIVER)], input=json.dumps(request).encode(), capture_output=True, timeout=30)
    assert done.returncode == 0, done.stdout
    return done.stdout


def prepare(path):
    return "/".join("./" if s == "*" else s if s in ("", ".") or ":" in s or s.startswith("{") else "{*}" + s
                    for s in path.split("/"))


def lxml_element(xml, path=None):
    root = etree.fromstring(xml.encode(), PARSER)
    return root if path is None else root.find(prepare(path))


DOCS = {
    "ebics": """<ebicsRequest xmlns="urn:org:ebics:H004" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" Version="H004">
  <header authenticate="true"><static><HostID>HOST</HostID><Nonce>AB</Nonce></static>
    <mutable/></header>
  <AuthSignature><ds:SignedInfo><ds:Reference URI="#xpointer(//*[@authenticate='true'])"/></ds:SignedInfo></AuthSignature>
  <body><!-- dropped --><DataTransfer><OrderData>x &amp; &lt; y</OrderData></DataTransfer></body>
</ebicsRequest>""",
    "unqualified": """<a:root xmlns:a="urn:a" xmlns:b="urn:b" xmlns="urn:d"><a:x b:at="1" z="2"><plain xmlns=""><in/></plain></a:x>
<y>\u00e4\u00f6\u00fc &#13; "q"</y><?pi data?></a:root>""",
    "shadow": """<r xmlns:p="urn:1"><s xmlns:p="urn:2"><p:t p:a="v"/></s><p:u/></r>""",
}

C14N_CASES = [
    ("ebics", None, False),
    ("ebics", "header", False),
    ("ebics", "*/SignedInfo", False),
    ("ebics", "*/SignedInfo", True),
    ("ebics", "body", True),
    ("unqualified", None, False),
    ("unqualified", "*/plain", False),
    ("unqualified", "*/plain", True),
    ("shadow", "s", False),
    ("shadow", "*/t", False),
    ("shadow", "*/t", True),
]


@pytest.mark.parametrize("doc,path,exclusive", C14N_CASES)
def test_c14n_matches_lxml(doc, path, exclusive):
    expected = etree.tostring(lxml_element(DOCS[doc], path), method="c14n", exclusive=exclusive, with_comments=False)
    expected = expected.replace(b' xmlns=""', b"")
    assert drive(op="c14n", xml=DOCS[doc], path=path or ".", exclusive=exclusive) == expected


@pytest.mark.parametrize("doc,path", [(d, p) for d, p, _ in C14N_CASES])
def test_render_matches_lxml(doc, path):
    expected = etree.tostring(lxml_element(DOCS[doc], path), encoding="utf-8", xml_declaration=True)
    assert drive(op="render", xml=DOCS[doc], path=path or ".") == expected


# A reference builder with the documented behaviour, on lxml's own builder:
# prefixes resolved against the full map and declared from first use.
class RefMaker(builder.ElementMaker):
    def __init__(self, nsmap_all, *selected):
        self._nsmap_all = nsmap_all
        if isinstance(nsmap_all, str):
            self._nsmap_all = {None: nsmap_all}
            super().__init__(namespace=nsmap_all, nsmap={None: nsmap_all})
            return
        nsmap = {None: nsmap_all[selected[0]]}
        for p in selected[1:]:
            nsmap[p] = nsmap_all[p]
        self._default = nsmap_all[selected[0]]
        super().__init__(namespace=self._default, nsmap=nsmap)

    def norm(self, name):
        name = name.replace(":", "__")
        if "__" not in name:
            return name
        prefix, local = name.split("__", 1)
        if prefix in self._nsmap:
            uri = self._nsmap[prefix]
        elif prefix not in self._nsmap_all:
            raise ValueError('Unknown namespace "%s"' % prefix)
        else:
            uri = self._nsmap_all[prefix]
            if uri != self._nsmap.get(None):
                self._nsmap[prefix] = uri
        return "{%s}%s" % (uri, local)

    def dicts(self, seq):
        out = []
        for item in seq:
            if not isinstance(item, dict):
                out.append(item)
                continue
            keys = [k for k in item if k not in ("End", "Value")] + [k for k in item if k in ("End", "Value")]
            for k in keys:
                v = item[k]
                if k.startswith("@"):
                    out.append({k[1:]: str(v)})
                elif k == "#text":
                    out.append(str(v))
                else:
                    out.append(self(k, v))
        return out

    def __call__(self, tag, *children, **attrib):
        flat = []

        def flatten(seq):
            for c in seq:
                if isinstance(c, (list, tuple)):
                    flatten(c)
                elif c is not None and c is not False and not (isinstance(c, (int, float)) and c == 0):
                    flat.append(c)

        tag = self.norm(tag)
        flatten(children)
        items = self.dicts(flat)
        return super().__call__(tag, *items, **{self.norm(k): v for k, v in attrib.items()})


def ref_build(maker, tree):
    kids, attrib = [], {}
    for c in tree.get("children", []):
        if isinstance(c, str):
            kids.append(c)
        elif "dict" in c:
            kids.append(c["dict"])
        elif "attr" in c:
            attrib[c["attr"][0]] = c["attr"][1]
        else:
            kids.append(ref_build(maker, c))
    return maker(tree["tag"], *kids, **attrib)


NS = {"H004": "urn:org:ebics:H004", "ds": "http://www.w3.org/2000/09/xmldsig#", "S001": "http://www.ebics.org/S001",
      "alias": "urn:org:ebics:H004", "xsi": "http://www.w3.org/2001/XMLSchema-instance"}

BUILD_CASES = {
    "payment text namespace": dict(default="urn:iso:std:iso:20022:tech:xsd:pain.001.001.03", tree={
        "tag": "Document", "children": [{"tag": "CstmrCdtTrfInitn", "children": [
            {"tag": "GrpHdr", "children": [{"tag": "MsgId", "children": ["M1 & <2>"]}]},
            {"tag": "Amt", "children": [{"attr": ["Ccy", "EUR"]}, "1.00"]}, {"tag": "Empty", "children": [""]}]}]}),
    "selected prefix declared unused": dict(nsmap=NS, selected=["H004", "ds"], tree={"tag": "ebicsRequest"}),
    "prefix first used deep inside": dict(nsmap=NS, selected=["H004"], tree={"tag": "Root", "children": [
        {"tag": "A", "children": [{"tag": "ds:X509Data", "children": [{"tag": "ds__X509Certificate", "children": ["Q"]}]}]},
        {"tag": "B"}]}),
    "prefix aliasing the default": dict(nsmap=NS, selected=["H004", "S001"], tree={"tag": "alias:Root", "children": [
        {"tag": "S001:X"}, {"tag": "xsi:Y", "children": [{"attr": ["xsi:type", "t"]}]}]}),
    "element dicts": dict(nsmap=NS, selected=["H004"], tree={"tag": "Params", "children": [
        {"dict": {"DateRange": {"End": "2024-01-31", "Start": "2024-01-01"}}},
        {"dict": {"Parameter": {"Value": {"@Type": "string", "#text": "v"}, "Name": "n"}}},
        {"dict": {"List": ["a", {"B": None}, 0, "c"], "Zero": 0, "Text": "", "ds:Sig": {"@Algorithm": 5}}}]}),
    "text and tails": dict(default="urn:x", tree={"tag": "R", "children": ["a", {"tag": "C"}, "b", "c"]}),
}


@pytest.mark.parametrize("case", list(BUILD_CASES), ids=list(BUILD_CASES))
@pytest.mark.parametrize("prettify", [False, True])
def test_builder_namespace_placement_matches_lxml(case, prettify):
    spec = BUILD_CASES[case]
    if "default" in spec:
        maker = RefMaker(spec["default"])
    else:
        maker = RefMaker(spec["nsmap"], *spec["selected"])
    root = ref_build(maker, spec["tree"])
    if prettify:
        ref_prettify(root)
    expected = etree.tostring(root, encoding="utf-8", xml_declaration=True)
    request = dict(op="build", tree=spec["tree"], prettify=prettify)
    if "default" in spec:
        request["default"] = spec["default"]
    else:
        request["nsmap"] = [[k, v] for k, v in spec["nsmap"].items()]
        request["selected"] = spec["selected"]
    assert drive(**request) == expected


def ref_prettify(elem, level=0):
    i = "\n" + level * "  "
    if len(elem):
        if not elem.text or not elem.text.strip():
            elem.text = i + "  "
        if not elem.tail or not elem.tail.strip():
            elem.tail = i
        for child in elem:
            ref_prettify(child, level + 1)
        if not child.tail or not child.tail.strip():
            child.tail = i
    elif level and (not elem.tail or not elem.tail.strip()):
        elem.tail = i


def test_prettify_of_parsed_tree_keeps_non_blank_text():
    xml = "<r><a>keep <b/> tail</a>\n\n<c>  </c><d><e/></d></r>"
    root = etree.fromstring(xml.encode(), PARSER)
    ref_prettify(root)
    assert drive(op="prettify", xml=xml) == etree.tostring(root, encoding="utf-8", xml_declaration=True)
