"""The core codecs against Python's own implementations (base64, textwrap),
through the test-only module: the lenient Base64 rules and paragraph filling
are easy to get subtly wrong."""
import base64
import binascii
import random
import textwrap

import pytest


@pytest.fixture(scope="module")
def t(testing_dir):
    import kestrum  # noqa: F401
    import _kestrum_testing

    return _kestrum_testing


def test_b64decode_agrees_with_pythons_lenient_decoder(t):
    rng = random.Random(7)
    alphabet = "ABCab012+/==  \n-_*"
    for _ in range(3000):
        data = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12))).encode()
        try:
            expected = base64.b64decode(data)
        except binascii.Error as error:
            with pytest.raises(ValueError) as info:
                t.b64decode(data)
            assert str(info.value) == str(error), data
        else:
            assert t.b64decode(data) == expected, data
    # Whole groups as writers make them, padded or not, with every byte value.
    for size in range(0, 50):
        raw = bytes(rng.randrange(256) for _ in range(size))
        assert t.b64decode(base64.b64encode(raw)) == raw


def block_format(text, blocksize, separator=" ", width=None, fill=None):
    text = text.upper()
    dev = len(text) % blocksize
    if fill and dev:
        text = fill * (blocksize - dev) + text
    text = separator.join(text[i:i + blocksize] for i in range(0, len(text), blocksize))
    return textwrap.fill(text, width) if width else text


def test_block_format_wraps_like_textwrap(t):
    rng = random.Random(11)
    pieces = ["ab", "c-d", "--", "x", "long-hyphen-word", "  ", "\t", "\n", "é", "ß", "a--b", "-", "1-2", "Straße", "a.", "!", "_", "\x1c", "\u3000"]
    for _ in range(5000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 12)))
        blocksize, width = rng.randrange(1, 6), rng.randrange(1, 20)
        separator, fill = rng.choice([" ", "", "-", "  "]), rng.choice(["", "0", "xy"])
        expected = block_format(text, blocksize, separator, width, fill)
        assert t.block_format(text, blocksize, separator, width, fill) == expected, (text, blocksize, separator, width, fill)


def test_block_format_of_a_digest(t):
    digest = "ab" * 32
    two = t.block_format(digest, 2, " ", 48, "0").split("\n")
    assert [len(line.split()) for line in two] == [16, 16] and len(two[0]) == 47
    assert [len(line.split()) for line in t.block_format(digest, 2, " ", 64, "0").split("\n")] == [21, 11]
