#!/usr/bin/env python3
"""Writes the package's type stubs from the declaration records the native module carries.

Usage: generate.py --module NATIVE_SO --records RECORDS_SO --output-dir DIR
                   [--default-module NAME] [--file MODULE=FILE ...] [--prelude-dir DIR]

It loads the built extension and the build-only module over the same declaration records,
walks the registered records (functions, classes, member blocks), checks every record against
the run-time objects the module registered (names, module paths, parameter order, defaults,
kinds, properties, methods, bases, the docstrings the records carry) and fails on any difference, so that the stubs
it writes cannot disagree with the module; then it writes one stub module per module path,
the records without one going to the default module. A module may have a hand-written prelude
(PRELUDE_DIR/FILE) for the names its Python facade defines.
"""
import argparse
import importlib.machinery
import importlib.util
import inspect
import os
import re
import sys

DEFAULT_MODULE = "re_zizavezozi._native"
DEFAULT_FILES = {
    "re_zizavezozi._native": "_native.pyi",
    "re_zizavezozi.models": "models.pyi",
    "re_zizavezozi.tools": "tools.pyi",
    "re_zizavezozi.command": "command.pyi",
}
HEADER = "# Generated from the declarations of re_zizavezozi._native by py/stubs/generate.py; do not edit.\n"


def load_extension(path, name):
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def walk_records(path):
    return load_extension(path, "_rz_stub_records").declarations()


class Declarations:
    """The records joined: classes with the members of all their blocks."""

    def __init__(self, data, default_module):
        self.default_module = default_module
        self.functions = sorted(data["functions"], key=lambda f: (f["location"], f["name"]))
        self.classes = sorted(data["classes"], key=lambda c: (c["module_path"] or default_module, c["name"]))
        blocks = {}
        for b in sorted(data["member_blocks"], key=lambda b: b["location"]):
            blocks.setdefault(b["identity"], []).append(b)
        self.problems = []
        for c in self.classes:
            mine = blocks.pop(c["identity"], [])
            c["class_attributes"] = [m for b in mine for m in b["class_attributes"]]
            c["properties"] = [m for b in mine for m in b["properties"] + b["settable_properties"]]
            c["methods"] = [m for b in mine for m in b["methods"]]
            names = [m["name"] for m in c["class_attributes"] + c["properties"] + c["methods"]]
            if len(names) != len(set(names)):
                self.problems.append(f"{c['name']}: a member is declared twice")
        if blocks:
            self.problems.append(f"{len(blocks)} member blocks belong to no declared class")

    def module_of(self, c):
        return c["module_path"] or self.default_module


# ---- agreement with the run-time module


def runtime_parameters(obj, drop_receiver):
    """[(name, default text or None, variadic)] from the run-time text signature."""
    sig = inspect.signature(obj)
    params = list(sig.parameters.values())
    if drop_receiver and params and params[0].kind in (inspect.Parameter.POSITIONAL_ONLY,
                                                       inspect.Parameter.POSITIONAL_OR_KEYWORD) \
            and params[0].name in ("self", "cls", "type"):
        params = params[1:]
    out = []
    for p in params:
        default = None if p.default is inspect.Parameter.empty else repr(p.default)
        out.append((p.name, default, p.kind == inspect.Parameter.VAR_POSITIONAL, p.kind))
    return out


def check_parameters(where, declared, obj, drop_receiver, problems):
    try:
        actual = runtime_parameters(obj, drop_receiver)
    except (ValueError, TypeError) as e:
        problems.append(f"{where}: no run-time signature ({e})")
        return
    want = [(p["name"], p["default"], p["variadic"]) for p in declared]
    got = [(n, d, v) for n, d, v, _ in actual]
    if want != got:
        problems.append(f"{where}: declared {want}, run-time {got}")
    for n, _, _, kind in actual:
        if kind not in (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.VAR_POSITIONAL):
            problems.append(f"{where}: parameter {n} is {kind.description}, which no record can declare")


def check_doc(where, declared, obj, problems, only_if_declared=False):
    # Member records carry a docstring only for the few members whose stub shows one; an
    # empty one there says nothing about the run-time docstring.
    if only_if_declared and not declared:
        return
    shown = (getattr(obj, "__doc__", None) or "") if obj is not None else ""
    if declared != shown:
        problems.append(f"{where}: declared docstring {declared!r}, run-time {shown!r}")


def is_property(obj):
    return type(obj).__name__ in ("getset_descriptor", "member_descriptor", "property")


def check_against(decl, native):
    problems = list(decl.problems)
    exported = set(native.__all__)
    declared_functions = {f["name"] for f in decl.functions}
    declared_classes = {c["name"] for c in decl.classes}
    by_name = {c["name"]: c for c in decl.classes}
    for name in sorted(exported):
        obj = getattr(native, name)
        if isinstance(obj, type):
            if issubclass(obj, BaseException):
                continue  # the exception is written by hand in the default module's prelude
            if name not in declared_classes:
                problems.append(f"class {name} has no declaration")
        elif callable(obj) and name not in declared_functions:
            problems.append(f"function {name} has no declaration")
    for f in decl.functions:
        obj = getattr(native, f["name"], None)
        if obj is None or f["name"] not in exported:
            problems.append(f"function {f['name']} is declared but the module lacks it")
            continue
        check_parameters(f["name"], f["parameters"], obj, False, problems)
        check_doc(f["name"], f["doc"], obj, problems)
    for c in decl.classes:
        cls = getattr(native, c["name"], None)
        if not isinstance(cls, type) or c["name"] not in exported:
            problems.append(f"class {c['name']} is declared but the module lacks it")
            continue
        # A class without a module path belongs to the default module, which its run-time
        # `__module__` names.
        runtime_module = cls.__dict__.get("__module__")
        if runtime_module != decl.module_of(c):
            problems.append(f"class {c['name']}: declared module {decl.module_of(c)}, run-time {runtime_module}")
        check_doc(f"class {c['name']}", c["doc"], cls, problems)
        subclassable = bool(cls.__flags__ & (1 << 10))
        if subclassable != c["subclassable"]:
            problems.append(f"class {c['name']}: subclassable {c['subclassable']}, run-time {subclassable}")
        runtime_bases = [b for b in cls.__bases__ if b is not object]
        declared_bases = [b["text"].rsplit(".", 1)[-1] for b in c["bases"]]
        if declared_bases != [b.__name__ for b in runtime_bases]:
            problems.append(f"class {c['name']}: bases {declared_bases}, run-time {[b.__name__ for b in runtime_bases]}")
        own = cls.__dict__
        for p in c["properties"]:
            check_doc(f"{c['name']}.{p['name']}", p["doc"], own.get(p["name"]), problems, True)
        runtime_properties = {n for n, v in own.items() if is_property(v) and not n.startswith("__")}
        declared_properties = {p["name"] for p in c["properties"]}
        # A property the class redefines over its base's is declared once, on the base.
        inherited = {p["name"] for b in cls.__mro__[1:] if b.__name__ in by_name
                     for p in by_name[b.__name__]["properties"]}
        runtime_properties -= inherited - declared_properties
        if runtime_properties != declared_properties:
            problems.append(f"class {c['name']}: properties declared only {sorted(declared_properties - runtime_properties)},"
                            f" run-time only {sorted(runtime_properties - declared_properties)}")
        has_match_args = "__match_args__" in own
        if has_match_args != any(a["name"] == "__match_args__" for a in c["class_attributes"]):
            problems.append(f"class {c['name']}: __match_args__ declared and run-time differ")
        runtime_methods = {n for n, v in own.items()
                           if not n.startswith("_") and not is_property(v) and callable(getattr(cls, n))}
        declared_methods = {m["name"] for m in c["methods"]}
        for n in sorted(runtime_methods - declared_methods):
            problems.append(f"class {c['name']}: method {n} has no declaration")
        for m in c["methods"]:
            where = f"{c['name']}.{m['name']}"
            # A constructor shows the class's docstring and a slot wrapper Python's own.
            if m["kind"] == "constructor" or m["name"].startswith("__"):
                if m["doc"]:
                    problems.append(f"{where}: declares a docstring the stub cannot show as its own")
            else:
                # A static method's descriptor shows the generic text of its type; Python
                # shows the function's own (help(), the class attribute).
                shown = getattr(cls, m["name"], None) if m["kind"] == "static" else own.get(m["name"])
                check_doc(where, m["doc"], shown, problems, True)
            if m["kind"] == "constructor":
                check_parameters(where, m["parameters"], cls, False, problems)
                continue
            # iter() of a class with __getitem__ alone runs on the sequence protocol.
            sequence_iter = m["name"] == "__iter__" and hasattr(cls, "__getitem__")
            if m["name"] not in own and not hasattr(cls, m["name"]) and not sequence_iter:
                problems.append(f"{where}: declared but the class lacks it")
                continue
            if m["name"].startswith("__"):
                continue  # slot wrappers carry Python's own signatures
            raw = own.get(m["name"])
            kind = {"classmethod_descriptor": "class", "staticmethod": "static"}.get(type(raw).__name__, "instance")
            if kind != m["kind"] and not (m["kind"] == "static" and type(raw).__name__ == "builtin_function_or_method"):
                problems.append(f"{where}: declared {m['kind']} method, run-time {kind}")
            check_parameters(where, m["parameters"], getattr(cls, m["name"]), m["kind"] == "instance", problems)
    return problems


# ---- writing


def short_forms(module):
    last = module.rsplit(".", 1)[-1]
    full = re.compile(r"(?<![\w.])" + re.escape(module) + r"\.(?=\w)")
    short = re.compile(r"(?<![\w.])" + re.escape(last) + r"\.(?=[A-Z])")
    return lambda text: short.sub("", full.sub("", text))


class Writer:
    def __init__(self, module, default_module):
        self.module = module
        self.default_module = default_module
        self.imports = set()
        self.short = short_forms(module)
        self.lines = []

    def type(self, expr):
        for m in expr["imports"]:
            self.imports.add(m or self.default_module)
        for m in set((expr["references"] or {}).values()) | ({expr["source_module"]} - {None}):
            self.imports.add(("short", m or self.default_module))
        return self.short(expr["text"])

    def parameters(self, params, receiver):
        out = [receiver] if receiver else []
        for p in params:
            text = ("*" if p["variadic"] else "") + p["name"] + ": " + self.type(p["type"])
            if p["default"] is not None:
                text += " = " + p["default"]
            out.append(text)
        return ", ".join(out)

    def doc(self, text, indent):
        if not text:
            return []
        body = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
        lines = body.split("\n")
        pad = " " * indent
        return [pad + '"""' + lines[0]] + [(pad + line) if line else "" for line in lines[1:]] + [pad + '"""']

    def function(self, f, doc, indent=0, receiver=None, decorator=None):
        pad = " " * indent
        if decorator:
            self.lines.append(pad + decorator)
        head = f"{pad}def {f['name']}({self.parameters(f['parameters'], receiver)}) -> {self.type(f['returns'])}:"
        body = self.doc(doc, indent + 4)
        if body:
            self.lines.append(head)
            self.lines.extend(body)
        else:
            self.lines.append(head + " ...")

    def klass(self, c, cls):
        bases = ", ".join(self.type(b) for b in c["bases"])
        if not c["subclassable"]:
            self.imports.add("typing")
            self.lines.append("@typing.final")
        elif cls.__base__ is not None and cls.__basicsize__ > cls.__base__.__basicsize__:
            # Its instances carry a native value of their own: no class can derive from it
            # and from another such base at once.
            self.imports.add("typing_extensions")
            self.lines.append("@typing_extensions.disjoint_base")
        self.lines.append(f"class {c['name']}{'(' + bases + ')' if bases else ''}:")
        start = len(self.lines)
        self.lines.extend(self.doc(inspect.cleandoc(c["doc"]), 4))
        for a in c["class_attributes"]:
            self.lines.append(f"    {a['name']}: {self.type(a['type'])}")
        for m in c["methods"]:
            doc = inspect.cleandoc(m["doc"])
            receiver = {"instance": "self", "class": "cls", "constructor": "cls", "static": None}[m["kind"]]
            decorator = {"class": "@classmethod", "static": "@staticmethod"}.get(m["kind"])
            self.function(m, doc, 4, receiver, decorator)
        for p in c["properties"]:
            self.lines.append("    @property")
            self.function({"name": p["name"], "parameters": [], "returns": p["type"]},
                          inspect.cleandoc(p["doc"]), 4, "self")
        if len(self.lines) == start:
            self.lines.append("    ...")
        self.lines.append("")

    def render(self, prelude, exports):
        out = [HEADER]
        plain = sorted(m for m in self.imports if isinstance(m, str) and m != self.module)
        for m in plain:
            out.append(f"import {m}")
        for _, m in sorted(m for m in self.imports if isinstance(m, tuple)):
            if m != self.module and "." in m:
                parent, last = m.rsplit(".", 1)
                out.append(f"from {parent} import {last} as {last}")
        out.append("")
        if prelude:
            out.append(prelude.rstrip("\n"))
            out.append("")
        out.extend(exports)
        out.extend(self.lines)
        return "\n".join(out).rstrip("\n") + "\n"


def write_stubs(decl, native, files, out_dir, prelude_dir):
    writers = {}
    for module in files:
        writers[module] = Writer(module, decl.default_module)
    for c in decl.classes:
        module = decl.module_of(c)
        if module not in writers:
            sys.exit(f"generate.py: no output file configured for module {module}")
        writers[module].klass(c, getattr(native, c["name"]))
    default = writers[decl.default_module]
    for f in decl.functions:
        default.function(f, inspect.cleandoc(f["doc"]))
        default.lines.append("")
    # The default module is the native module itself: it also offers every class declared
    # under another module path, under the same name.
    exports = []
    for c in decl.classes:
        module = decl.module_of(c)
        if module != decl.default_module:
            exports.append(f"from {module} import {c['name']} as {c['name']}")
    exports.append("")
    exports.append("__all__ = [" + ", ".join(repr(n) for n in native.__all__) + "]")
    exports.append("")
    os.makedirs(out_dir, exist_ok=True)
    for module, w in writers.items():
        prelude = ""
        path = os.path.join(prelude_dir, files[module]) if prelude_dir else None
        if path and os.path.exists(path):
            with open(path, encoding="utf-8") as fh:
                prelude = fh.read()
        text = w.render(prelude, exports if module == decl.default_module else [])
        target = os.path.join(out_dir, files[module])
        tmp = target + ".tmp"
        with open(tmp, "w", encoding="utf-8") as fh:
            fh.write(text)
        os.replace(tmp, target)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--module", required=True, help="path of the built extension module")
    ap.add_argument("--records", required=True, help="path of the built module over its stub records")
    ap.add_argument("--output-dir", required=True)
    ap.add_argument("--default-module", default=DEFAULT_MODULE)
    ap.add_argument("--file", action="append", default=[], metavar="MODULE=FILE")
    ap.add_argument("--prelude-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "prelude"))
    ap.add_argument("--check-only", action="store_true", help="check the records, write nothing")
    args = ap.parse_args(argv)
    files = dict(DEFAULT_FILES)
    for item in args.file:
        module, _, name = item.partition("=")
        if not module or not name:
            ap.error(f"--file wants MODULE=FILE, got {item!r}")
        files[module] = name
    if args.default_module not in files:
        ap.error(f"no output file configured for the default module {args.default_module}")
    native = load_extension(os.path.abspath(args.module), "re_zizavezozi._native")
    decl = Declarations(walk_records(os.path.abspath(args.records)), args.default_module)
    problems = check_against(decl, native)
    if problems:
        for p in problems:
            print(f"generate.py: {p}", file=sys.stderr)
        return 1
    if not args.check_only:
        write_stubs(decl, native, files, args.output_dir, args.prelude_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
