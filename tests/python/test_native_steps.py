"""Large statements that the camt reader leaves to libxml2's tree (a document
type, nesting too deep to read, text given as str) and downloaded zip
archives of many members are read in steps: the call passes checkpoints in
proportion to the input, where a fork or the process's exit may go ahead of
it, and reads what it read in one piece."""
import io
import pathlib
import re
import zipfile

import pytest

from kestrum._xml import XMLSyntaxError
from kestrum.sepa import CAMTDocument

DATA = pathlib.Path(__file__).resolve().parents[1] / 'data' / 'sepa' / 'camt'
ENTRIES = 2000


@pytest.fixture(scope='module')
def probe(testing_dir):
    import _kestrum_stretches
    return _kestrum_stretches


def statement():
    """A statement of ENTRIES entries, and the elements in all."""
    head, entry, tail = (DATA / 'camt053.001.02.xml').read_bytes().partition(b'<Ntry>')
    entry, end, tail = tail.partition(b'</Ntry>')
    data = head + (b'<Ntry>' + entry + end) * ENTRIES + tail
    return data, len(re.findall(rb'<[A-Za-z]', data))


def read(doc):
    return [(e.amount, e.date, e.eref, [(d.name, d.iban, d.purpose) for d in e]) for e in doc]


# Each a statement as given, and how often each element is gone through:
# read by the tree builder and copied from its tree, or read once.
@pytest.mark.parametrize('variant, passes', [
    (lambda data: data.replace(b'?>', b'?>\n<!DOCTYPE Document>', 1), 2),
    (lambda data: data.decode().replace('"UTF-8"', '"ISO-8859-1"', 1), 1),
    (lambda data: data.decode().replace('?>', '?>\n<!DOCTYPE Document [<!-- rules -->]>', 1), 2),
], ids=['document type', 'text in another encoding', 'text with a document type'])
def test_a_statement_left_to_the_tree_reads_in_steps(probe, variant, passes):
    data, elements = statement()
    given = variant(data)
    docs = []
    assert probe.checkpoints(lambda: docs.append(CAMTDocument(given))) >= passes * elements
    assert read(docs[0]) == read(CAMTDocument(data))


def test_a_refused_statement_is_read_in_steps_up_to_its_fault(probe):
    data, elements = statement()
    nest = b'<N>' * 300  # deeper than libxml2 reads
    at = data.rindex(b'</Stmt>')
    broken = data[:at] + nest + data[at:]

    def refused():
        with pytest.raises(XMLSyntaxError, match='Excessive depth'):
            CAMTDocument(broken)
    # In pieces, then as one buffer for the error's words.
    assert probe.checkpoints(refused) >= 2 * elements


def test_zip_members_are_extracted_and_parsed_in_steps(probe, testing_dir):
    from _kestrum_ebics_keys import extract_zipfile
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:
        for i in range(ENTRIES):
            z.writestr('m%04d.xml' % i, b'<Doc><Id>%d</Id><Nm a="x">n</Nm></Doc>' % i)
    members = []
    passed = probe.checkpoints(lambda: members.append(extract_zipfile(buf.getvalue(), True)))
    # Each member found and read, its three elements parsed and turned into a dict.
    assert passed >= (2 + 3 + 3) * ENTRIES
    assert members[0]['m0007.xml'] == {'Doc': {'Id': '7', 'Nm': {'@a': 'x', '#text': 'n'}}}
    assert len(members[0]) == ENTRIES
