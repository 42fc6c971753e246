"""Documentation tools on the public modules: a small Sphinx project with
autodoc of every module, built in a child process. Sphinx reads an extension
module from its type stub, which it runs in the module's place; with the
stubs left out it reads the module's own objects, as inspect and help() do.
Both ways, every method is documented as a method with its signature."""
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest
import signature_support

MODULES = ["kestrum.iban", "kestrum.sepa", "kestrum.swift", "kestrum.datev", "kestrum.ebics"]

# Where Sphinx reads the modules from, set by the environment of its
# process: the stubs (its default), or the modules with the stubs left out.
SOURCES = {
    "stub": {},
    "module": {"SPHINX_AUTODOC_IGNORE_NATIVE_MODULE_TYPE_STUBS": "1"},
}

CONF = 'extensions = ["sphinx.ext.autodoc"]\n'

# A bound that only a hung build reaches: on a busy machine, and under the
# sanitizers, the builds took over 200 s. The tests that wait for them get
# pytest's limit above it.
BUILD_SECONDS = 900
pytestmark = pytest.mark.timeout(BUILD_SECONDS + 300)

# Every module, its classes with their members, inherited ones (a payment
# document's methods) and one special method among them.
INDEX = "Modules\n=======\n" + "".join(
    "\n.. automodule:: %s\n   :members:\n   :undoc-members:\n   :inherited-members:\n   :special-members: __add__\n"
    % module
    for module in MODULES
)


class Build:
    """A Sphinx build in a child process, with its warnings kept in a file."""

    def __init__(self, root, environ):
        root.mkdir()
        (root / "conf.py").write_text(CONF)
        (root / "index.rst").write_text(INDEX)
        env = dict(os.environ, **environ)
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
        self.out, self.warnings_file = root / "_build", root / "warnings.txt"
        # -N: no colour codes in what it prints, whatever the environment
        # (FORCE_COLOR) asks, so that its lines compare as text.
        self.process = subprocess.Popen(
            [sys.executable, "-m", "sphinx", "-b", "xml", "-E", "-N", "-w", str(self.warnings_file), str(root),
             str(self.out)],
            cwd=root, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def wait(self):
        try:
            self.output, _ = self.process.communicate(timeout=BUILD_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            pytest.fail("the Sphinx build took longer than %d s" % BUILD_SECONDS, pytrace=False)
        self.warnings = self.warnings_file.read_text() if self.warnings_file.exists() else ""
        index = self.out / "index.xml"
        self.tree = ET.parse(index) if index.exists() else None
        return self

    def report(self):
        failed = "" if self.process.returncode == 0 else "\n--- output:\n" + self.output[-4000:]
        return "exit status %s\n--- warnings:\n%s%s" % (self.process.returncode, self.warnings, failed)


@pytest.fixture(scope="module")
def builds(tmp_path_factory):
    """One build for each source, run side by side."""
    base = tmp_path_factory.mktemp("sphinx")
    started = {name: Build(base / name, environ) for name, environ in SOURCES.items()}
    try:
        return {name: build.wait() for name, build in started.items()}
    finally:
        for build in started.values():
            if build.process.poll() is None:
                build.process.kill()
                build.process.communicate()


def descriptions(build):
    """The id of every object the build documents -> (its kind, its desc)."""
    found = {}
    for desc in build.tree.iter("desc"):
        for signature in desc.iter("desc_signature"):
            found[signature.get("ids")] = (desc.get("desctype"), signature)
    return found


def docstring_warnings(build):
    """What the build says of the package's docstrings' own text, wherever
    it read them from."""
    return {line[line.index("docstring of "):] for line in build.warnings.splitlines() if "docstring of " in line}


def test_sphinx_runs_every_stub(builds):
    build = builds["stub"]
    assert build.process.returncode == 0, build.report()
    # The docstrings' own markup is read alike from the modules.
    docstrings = docstring_warnings(builds["module"])
    stub_errors = [line for line in (build.warnings + build.output).splitlines()
                   if ("failed to import" in line or ".pyi" in line or "Traceback" in line)
                   and not ("docstring of " in line and line[line.index("docstring of "):] in docstrings)]
    assert not stub_errors, build.report()
    documented = descriptions(build)
    for name in ["kestrum.iban.check_iban", "kestrum.sepa.Account", "kestrum.sepa.Mandate",
                 "kestrum.swift.parse_mt940", "kestrum.datev.DatevKNE", "kestrum.ebics.EbicsClient"]:
        assert name in documented, "%s is not documented\n%s" % (name, build.report())


# Sphinx warns of nothing, from either source: a build that takes warnings
# for errors (-W) passes. Markup of a docstring that docutils reads otherwise
# than meant ("**params" begins bold text) is such a warning.
@pytest.mark.parametrize("source", SOURCES)
def test_sphinx_warns_of_nothing(builds, source):
    warnings = builds[source].warnings.splitlines()
    if signature_support.INIT_BOUND_TO_CLASS and source == "module":
        warnings = [line for line in warnings if not signature_support.NO_CONSTRUCTOR_SIGNATURE.fullmatch(line)]
    assert warnings == [], builds[source].report()


def signature_text(signature):
    """name(parameters) as written in Python, annotations left out; the name
    alone where no signature is shown."""
    name = signature.findtext("desc_name")
    if signature.find("desc_parameterlist") is None:
        return name
    parameters = []
    for parameter in signature.iter("desc_parameter"):
        text, annotation = "", False
        for part in parameter:
            if part.tag == "desc_sig_punctuation" and part.text == ":":
                annotation = True
            elif part.tag == "desc_sig_operator" and part.text == "=":
                annotation = False
            if not annotation and part.tag != "desc_sig_space":
                text += "".join(part.itertext())
        parameters.append(text)
    return "%s(%s)" % (name, ", ".join(parameters))


METHODS = [
    ("kestrum.sepa.Account.set_mandate", "set_mandate(mref, signed, recurrent=False)"),
    ("kestrum.sepa.Account.set_ultimate_name", "set_ultimate_name(name)"),
    ("kestrum.sepa.Amount.convert", "convert(currency)"),
    ("kestrum.sepa.Amount.__add__", "__add__(value, /)"),
    ("kestrum.sepa.SEPACreditTransfer.add_transaction",
     "add_transaction(account, amount, purpose, eref=None, ext_purpose=None, due_date=None)"),
    ("kestrum.datev.DatevKNE.add", "add(inputinfo='', accountingno=None, **data)"),
]


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("name, expected", METHODS, ids=[name.split(".", 2)[2] for name, _ in METHODS])
def test_methods_are_documented_as_methods(builds, source, name, expected):
    build = builds[source]
    assert build.tree is not None, build.report()
    documented = descriptions(build)
    assert name in documented, "%s is not documented\n%s" % (name, build.report())
    kind, signature = documented[name]
    shown = signature_text(signature)
    assert (kind, shown) == ("method", expected), "%s, read from the %s: documented as %s %s" % (
        name, source, kind, shown if "(" in shown else shown + " without a signature")


def described(build):
    """The id of every object the build documents -> (its kind, the text of
    its description: its docstring as the build shows it)."""
    found = {}
    for desc in build.tree.iter("desc"):
        content = desc.find("desc_content")
        own = [part for part in (content if content is not None else []) if part.tag != "desc"]  # not the members'
        text = " ".join("".join(text for part in own for text in part.itertext()).split())
        for signature in desc.findall("desc_signature"):
            if signature.get("ids"):
                found[signature.get("ids")] = (desc.get("desctype"), text)
    return found


# Read from the stubs, each object has the description it has read from the
# modules: the stubs carry the package's docstrings.
def test_the_stubs_describe_every_object_as_the_modules_do(builds):
    assert builds["stub"].tree is not None and builds["module"].tree is not None
    stub, module = described(builds["stub"]), described(builds["module"])
    both = stub.keys() & module.keys()
    assert {name for name, _ in METHODS} | {"kestrum.sepa.Account.iban", "kestrum.iban.create_iban"} <= both
    differing = sorted(name for name in both if stub[name] != module[name])
    assert differing == []
    # Data (constants, class attributes) has no docstring of its own.
    undescribed = sorted(name for name in both if stub[name][0] not in ("data", "attribute") and not stub[name][1])
    assert undescribed == []
