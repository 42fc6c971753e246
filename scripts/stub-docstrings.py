"""Writes the docstrings of the built package into its type stubs.

    PYTHONPATH=build/dev-NAME .venv/bin/python scripts/stub-docstrings.py [--check]

Documentation tools read an extension module's stub in its place, so each
stub carries the docstring of every public module, class, function, method
and property as the runtime object has it (as inspect.cleandoc shows it:
without the text signature Python reads off a builtin's docstring). The
stubs under src/modules/*/ are rewritten in place; run this after a
docstring changes and rebuild (tests/python/test_stubs.py fails until
then). With --check nothing is written: the exit status is 1 when a stub
is not up to date.

A private stub class (the payment documents' `_SEPADocument`) stands for
the class of its public subclass's bases whose name it carries without the
underscore. Overloads get no docstring: run as Python, the name is the one
definition outside them (iban.pyi)."""
import ast
import importlib
import inspect
import pathlib
import sys
import tokenize

REPO = pathlib.Path(__file__).resolve().parents[1]
STUBS = sorted((REPO / "src" / "modules").glob("*/*.pyi"))


def module_name(stub):
    return "kestrum" if stub.stem == "__init__" else "kestrum." + stub.stem


def doc_of(obj):
    """The docstring as documentation tools show it, or None."""
    if isinstance(obj, (staticmethod, classmethod)):
        obj = obj.__func__
    doc = getattr(obj, "__doc__", None)
    return inspect.cleandoc(doc) if isinstance(doc, str) and doc.strip() else None


def literal(doc, indent):
    """The lines of `doc` as a docstring at `indent`."""
    text = doc.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if text.endswith('"'):
        text = text[:-1] + '\\"'
    lines = text.split("\n")
    if len(lines) == 1:
        return [f'{indent}"""{text}"""']
    return [f'{indent}"""{lines[0]}'] + [indent + line if line else "" for line in lines[1:]] + [f'{indent}"""']


def decorators(node):
    return {ast.unparse(d) for d in node.decorator_list}


def public(name):
    return not name.startswith("_") or name.startswith("__") and name.endswith("__")


def definitions(body):
    """The classes and functions of a body, also those in the branches of
    an `if` (TYPE_CHECKING)."""
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            yield node
        elif isinstance(node, ast.If):
            yield from definitions(node.body)
            yield from definitions(node.orelse)


class Stub:
    def __init__(self, path):
        self.path = path
        self.text = path.read_text(encoding="utf-8")
        self.tree = ast.parse(self.text)
        self.module = importlib.import_module(module_name(path))
        self.classes = {node.name: node for node in definitions(self.tree.body) if isinstance(node, ast.ClassDef)}

    def runtime_class(self, name):
        """The class of the package that the stub's class `name` stands for."""
        if public(name):
            return getattr(self.module, name)
        for node in self.classes.values():
            if public(node.name) and name in {ast.unparse(base) for base in node.bases}:
                for cls in self.runtime_class(node.name).__mro__:
                    if cls.__name__ == name.lstrip("_"):
                        return cls
        return None

    def wanted(self):
        """(node, docstring or None) for each definition the stub documents;
        node None for the module."""
        yield None, doc_of(self.module)
        for node in definitions(self.tree.body):
            if isinstance(node, ast.FunctionDef):
                if public(node.name) and "overload" not in decorators(node):
                    yield node, doc_of(getattr(self.module, node.name))
                continue
            cls = self.runtime_class(node.name)
            if public(node.name):
                yield node, doc_of(cls)
            for member in definitions(node.body):
                if not isinstance(member, ast.FunctionDef) or not public(member.name):
                    continue
                if any(d.endswith((".setter", ".deleter")) for d in decorators(member)):
                    continue
                if cls is None:
                    raise SystemExit(f"{self.path.name}: no class of the package for {node.name}")
                yield member, doc_of(inspect.getattr_static(cls, member.name))

    def written(self):
        """The stub's text with the docstrings in place."""
        lines = self.text.split("\n")
        edits = []  # (first line, last line, replacement), 0-based, inclusive
        for node, doc in self.wanted():
            body = self.tree.body if node is None else node.body
            first = body[0]
            has_doc = (isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant)
                       and isinstance(first.value.value, str))
            indent = "" if node is None else " " * (node.col_offset + 4)
            new = literal(doc, indent) if doc else []
            if has_doc:
                start, end = first.lineno - 1, first.end_lineno - 1
                if not new:
                    new = [indent + "..."] if len(body) == 1 else []
                edits.append((start, end, new))
            elif not new:
                continue
            elif node is None:
                edits.append((first.lineno - 1, first.lineno - 2, new + [""]))
            elif first.lineno == self.header_end(node):
                # "def f(...) -> T: ..." on one line: the docstring becomes the body.
                line = lines[first.lineno - 1]
                head, tail = line[:first.col_offset].rstrip(), line[first.end_col_offset:]
                edits.append((first.lineno - 1, first.lineno - 1, [head + tail.rstrip()] + new))
            else:
                at = self.header_end(node)
                edits.append((at, at - 1, new))
        # From the end, a line replaced before a line inserted at its place.
        for start, end, new in sorted(edits, key=lambda e: (e[0], e[1] >= e[0]), reverse=True):
            lines[start:end + 1] = new
        return "\n".join(lines)

    def header_end(self, node):
        """The line (1-based) of the colon that ends the header of a class or
        function."""
        lines = iter(self.text.split("\n")[node.lineno - 1:])
        depth = 0
        for token in tokenize.generate_tokens(lambda: next(lines) + "\n"):
            if token.type == tokenize.OP and token.string in "([{":
                depth += 1
            elif token.type == tokenize.OP and token.string in ")]}":
                depth -= 1
            elif token.type == tokenize.OP and token.string == ":" and depth == 0:
                return node.lineno + token.start[0] - 1
        raise ValueError(f"{self.path.name}: no end of the header of {node.name}")


def main(argv):
    check = "--check" in argv
    stale = []
    for path in STUBS:
        stub = Stub(path)
        text = stub.written()
        if text != stub.text:
            stale.append(path.relative_to(REPO).as_posix())
            if not check:
                path.write_text(text, encoding="utf-8")
    for name in stale:
        print(("not up to date: " if check else "written: ") + name)
    return 1 if check and stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
