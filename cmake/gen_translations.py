#!/usr/bin/env python3
"""Turns the translation catalogue (one JSON file per locale) into C++.

The English file (en.json) defines every key, its kind and its parameters. Every other file is a
translated locale: each of its entries must name an English key and have the same kind, the same
parameters and the same references to other entries (in its own order); a key it leaves to English
is written as null. The build stops on a key that is missing, extra or of the wrong kind, and on a
placeholder that differs from English's.

Entry forms in the JSON files (placeholders are written in braces; "{{" and "}}" are braces):
  "text"                                   plain text, taken as it stands; it holds no brace
  {"$composed": "... {@other.key} ..."}    text joined with another entry of the same root
  {"$params": "Delay: {delay}ms"}          text with named parameters
  {"$plural": {"one": "{n} day", "other": "{n} days"}}   forms chosen by the language's rule
  {"$rich": "... {tos:Terms of service} ... {tap:@other.key}"}   runs with link builders

Usage:
  gen_translations.py --catalog DIR --out DIR
      English root and groups, every translated locale in DIR, and the registry of locales.
  gen_translations.py --catalog DIR --out DIR --only NAME=FILE --allow-missing
      One extra locale (a test's partial locale) against the English catalogue in DIR.
"""

import argparse
import json
import os
import re
import sys

KINDS = ("$composed", "$params", "$plural", "$rich")
PLURAL_FORMS = ("zero", "one", "two", "few", "many", "other")
IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
LOCALE_NAME = re.compile(r"^[a-z]{2,3}([A-Z][a-z]+)?$")
CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export extern
false float for friend goto if inline int long mutable namespace new noexcept not not_eq nullptr
operator or or_eq private protected public register reinterpret_cast requires return short signed
sizeof static static_assert static_cast struct switch template this thread_local throw true try
typedef typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq
import module final override
""".split())


class CatalogError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# Reading


def load_json(path):
    def no_duplicates(pairs):
        seen = {}
        for key, value in pairs:
            if key in seen:
                raise CatalogError(f"{path}: duplicate member {key!r}")
            seen[key] = value
        return seen

    try:
        with open(path, encoding="utf-8") as handle:
            return json.load(handle, object_pairs_hook=no_duplicates)
    except json.JSONDecodeError as error:
        raise CatalogError(f"{path}: {error}") from None


def parse_runs(text, where):
    """Splits a structured text into ("text", s), ("param", name), ("ref", key) and
    ("link", builder, ("text", label) | ("ref", key)) runs."""
    runs = []
    literal = []
    i = 0
    while i < len(text):
        c = text[i]
        if text.startswith("{{", i) or text.startswith("}}", i):
            literal.append(c)
            i += 2
            continue
        if c == "}":
            raise CatalogError(f"{where}: lone '}}' in {text!r}")
        if c != "{":
            literal.append(c)
            i += 1
            continue
        end = text.find("}", i)
        if end < 0:
            raise CatalogError(f"{where}: unclosed placeholder in {text!r}")
        body = text[i + 1:end]
        if literal:
            runs.append(("text", "".join(literal)))
            literal = []
        if body.startswith("@"):
            runs.append(("ref", body[1:]))
        elif ":" in body:
            builder, label = body.split(":", 1)
            if not IDENTIFIER.match(builder):
                raise CatalogError(f"{where}: bad link builder name {builder!r}")
            if label.startswith("@"):
                runs.append(("link", builder, ("ref", label[1:])))
            elif label:
                runs.append(("link", builder, ("text", label)))
            else:
                raise CatalogError(f"{where}: link {builder!r} has no label")
        elif IDENTIFIER.match(body):
            runs.append(("param", body))
        else:
            raise CatalogError(f"{where}: bad placeholder {{{body}}}")
        i = end + 1
    if literal:
        runs.append(("text", "".join(literal)))
    return runs


def names_in_order(runs, kind):
    names = []
    for run in runs:
        if run[0] == kind and run[1] not in names:
            names.append(run[1])
    return names


class Entry:
    """One leaf of the catalogue with its kind and parsed content."""

    def __init__(self, key, raw, where):
        self.key = key
        if isinstance(raw, str):
            self.kind = "plain"
            self.text = raw
            self.params = []
            return
        if not (isinstance(raw, dict) and len(raw) == 1 and next(iter(raw)) in KINDS):
            raise CatalogError(f"{where}: an entry is a text or one of {', '.join(KINDS)}")
        tag, body = next(iter(raw.items()))
        self.kind = tag[1:]
        if self.kind == "plural":
            self._read_plural(body, where)
            return
        if not isinstance(body, str):
            raise CatalogError(f"{where}: {tag} takes a text")
        self.runs = parse_runs(body, where)
        allowed = {"composed": {"text", "ref"}, "params": {"text", "param"},
                   "rich": {"text", "link"}}[self.kind]
        used = {run[0] for run in self.runs}
        if not used <= allowed:
            raise CatalogError(f"{where}: {tag} cannot hold {', '.join(sorted(used - allowed))}")
        needed = {"composed": "ref", "params": "param", "rich": "link"}[self.kind]
        if needed not in used:
            raise CatalogError(f"{where}: {tag} without any {needed}")
        self.params = names_in_order(self.runs, "param" if self.kind == "params" else "link")
        # Parameters become C++ parameters beside the generated code's own names.
        clashing = [p for p in self.params if p in ("root", "number", "forms", "n")]
        if clashing:
            raise CatalogError(f"{where}: parameter names {clashing} are reserved")

    def _read_plural(self, body, where):
        if not isinstance(body, dict) or "other" not in body:
            raise CatalogError(f"{where}: $plural takes forms with at least 'other'")
        self.forms = {}
        for form, text in body.items():
            if form not in PLURAL_FORMS or not isinstance(text, str):
                raise CatalogError(f"{where}: bad plural form {form!r}")
            runs = parse_runs(text, f"{where}.{form}")
            if any(run[0] != "text" and run != ("param", "n") for run in runs):
                raise CatalogError(f"{where}: plural forms may only hold {{n}}")
            self.forms[form] = runs
        self.params = ["n"]

    def reference_signature(self):
        """What a locale must keep of English's references: a composed entry's targets, a rich
        entry's label per builder (the target key, or None for a label the locale words itself)."""
        runs = getattr(self, "runs", [])
        if self.kind == "composed":
            return sorted(run[1] for run in runs if run[0] == "ref")
        if self.kind == "rich":
            return sorted((run[1], run[2][1] if run[2][0] == "ref" else "")
                          for run in runs if run[0] == "link")
        return []

    def references(self):
        for run in getattr(self, "runs", []):
            if run[0] == "ref":
                yield run[1]
            elif run[0] == "link" and run[2][0] == "ref":
                yield run[2][1]


class Group:
    def __init__(self, path):
        self.path = path  # list of segments, [] for the root
        self.children = {}  # segment -> Group | Entry, in file order


def read_tree(node, path, where, entries):
    group = Group(path)
    if not isinstance(node, dict) or not node:
        raise CatalogError(f"{where}: a group is a non-empty object")
    for segment, value in node.items():
        key = ".".join(path + [segment])
        if segment and not IDENTIFIER.match(segment):
            raise CatalogError(f"{where}: bad key segment {segment!r}")
        if isinstance(value, dict) and not any(name.startswith("$") for name in value):
            if segment == "":
                raise CatalogError(f"{where}: an empty segment can only name an entry")
            group.children[segment] = read_tree(value, path + [segment], f"{where}:{key}", entries)
        elif value is None:
            group.children[segment] = None
            entries[key] = None
        else:
            entry = Entry(key, value, f"{where}:{key}")
            group.children[segment] = entry
            entries[key] = entry
    return group


def brace_errors(entries, path):
    # A plain text is shown as it stands, so a placeholder in it would reach the user.
    return [f"{path}:{key}: a plain text cannot hold a brace: {entry.text!r}"
            for key, entry in entries.items()
            if entry is not None and entry.kind == "plain" and ("{" in entry.text or "}" in entry.text)]


def check_base(root, entries, path):
    if any(entry is None for entry in entries.values()):
        raise CatalogError(f"{path}: the English catalogue gives every text")
    errors = brace_errors(entries, path)
    if errors:
        raise CatalogError("\n".join(errors))
    for entry in entries.values():
        for ref in entry.references():
            target = entries.get(ref)
            if target is None or target.kind != "plain":
                raise CatalogError(f"{path}:{entry.key}: {{@{ref}}} is not a plain entry")
    check_members(root, path)


def check_locale(base_root, base, entries, path, allow_missing):
    errors = brace_errors(entries, path)
    for key, entry in entries.items():
        english = base.get(key)
        if english is None:
            errors.append(f"{path}:{key}: not an English key")
        elif entry is not None and (entry.kind != english.kind or
                                    sorted(entry.params) != sorted(english.params)):
            errors.append(f"{path}:{key}: {entry.kind} {entry.params}, English has "
                          f"{english.kind} {english.params}")
        elif entry is not None and entry.reference_signature() != english.reference_signature():
            errors.append(f"{path}:{key}: references {entry.reference_signature()}, English has "
                          f"{english.reference_signature()}")
        elif entry is not None:
            # The typed signature is English's; a locale only places the parameters in its text.
            entry.params = list(english.params)
            for ref in entry.references():
                target = base.get(ref)
                if target is None or target.kind != "plain":
                    errors.append(f"{path}:{key}: {{@{ref}}} is not a plain entry")
    if not allow_missing:
        errors += [f"{path}:{key}: missing (write null to keep the English text)"
                   for key in base if key not in entries]
    if errors:
        raise CatalogError("\n".join(errors))


# ---------------------------------------------------------------------------------------------
# Naming


def upper_camel(segment):
    return "".join(part[:1].upper() + part[1:] for part in segment.split("_"))


def member_name(segment):
    return "empty" if segment == "" else cpp_identifier(segment)


def factory_name(segment):
    return "make" + upper_camel(segment) + "Group"


def storage_name(segment):
    return "m_" + segment


def class_name(path, suffix):
    """The English root is plain "Translations"; every other class carries its locale's suffix."""
    if not path and suffix == "En":
        return "Translations"
    return "Translations" + "".join(upper_camel(s) for s in path) + suffix


def locale_suffix(name):
    return name[:1].upper() + name[1:]


def check_members(group, path):
    names = {}
    for segment, child in group.children.items():
        own = [member_name(segment)]
        if isinstance(child, Group):
            own.append(factory_name(segment))
            check_members(child, path)
        for name in own:
            if name in names or name in ("m_root", "root"):
                raise CatalogError(f"{path}:{'.'.join(group.path)}: member {name} is taken twice")
            names[name] = segment


def accessor_path(key):
    return "".join(f".{member_name(s)}()" for s in key.split("."))


def walk_groups(group):
    yield group
    for child in group.children.values():
        if isinstance(child, Group):
            yield from walk_groups(child)


# ---------------------------------------------------------------------------------------------
# C++ text


def cpp_string(text):
    out = []
    for c in text:
        code = ord(c)
        if c == "\\":
            out.append("\\\\")
        elif c == '"':
            out.append('\\"')
        elif c == "\n":
            out.append("\\n")
        elif code < 0x20 or code == 0x7F:
            out.append(f"\\{code:03o}")
        elif code < 0x80:
            out.append(c)
        elif 0xD800 <= code <= 0xDFFF:
            raise CatalogError(f"lone surrogate U+{code:04X} in {text!r}")
        elif code < 0x10000:
            out.append(f"\\u{code:04X}")
        else:
            out.append(f"\\U{code:08X}")
    return 'QStringLiteral("' + "".join(out) + '")'


def cpp_identifier(name):
    return name + "_" if name in CPP_KEYWORDS else name


def entry_signature(entry):
    if entry.kind in ("plain", "composed"):
        return "QString", ""
    if entry.kind == "params":
        return "QString", ", ".join(f"const TextArg& {cpp_identifier(p)}" for p in entry.params)
    if entry.kind == "plural":
        return "QString", "PluralNumber n"
    return "std::vector<TextRun>", ", ".join(
        f"const LinkBuilder& {cpp_identifier(p)}" for p in entry.params)


def run_expression(run, root):
    if run[0] == "text":
        return cpp_string(run[1])
    if run[0] == "param":
        return f"{cpp_identifier(run[1])}.text()"
    return f"{root}{accessor_path(run[1])}"


def concatenation(parts):
    if not parts:
        return "QString()"
    return f"QString({parts[0]})" if len(parts) == 1 else " + ".join(parts)


def entry_body(entry, root, language):
    if entry.kind == "plain":
        return f"return {cpp_string(entry.text)};"
    if entry.kind in ("composed", "params"):
        return f"return {concatenation([run_expression(run, root) for run in entry.runs])};"
    if entry.kind == "plural":
        lines = ["const QString number = n.toString();", "PluralForms forms;"]
        for form, runs in entry.forms.items():
            parts = ["number" if run == ("param", "n") else run_expression(run, root) for run in runs]
            lines.append(f"forms.{form} = {concatenation(parts)};")
        lines.append(f"return PluralRule::select({cpp_string(language)}, n, forms);")
        return "\n    ".join(lines)
    parts = []
    for run in entry.runs:
        if run[0] == "text":
            parts.append(f"TextRun{{{cpp_string(run[1])}, {{}}}}")
        else:
            parts.append(f"{cpp_identifier(run[1])}({run_expression(run[2], root)})")
    return "return {" + ", ".join(parts) + "};"


HEADER_NOTE = "// Generated by cmake/gen_translations.py from the translation catalogue. Do not edit.\n"


def group_declaration(group, suffix, base_suffix):
    """English classes (no base_suffix) declare every member; a locale's class overrides its own
    entries and the makers of every nested group."""
    name = class_name(group.path, suffix)
    english = base_suffix is None
    is_root = not group.path
    groups = [s for s, child in group.children.items() if isinstance(child, Group)]
    entries = [child for child in group.children.values() if isinstance(child, Entry)]
    virtual, override = ("virtual ", "") if english else ("", " override")

    lines = []
    if english and is_root:
        lines.append("// The English translation root and base of every locale's root. Groups are made on\n"
                     "// first access and kept; composed and rich entries read through this root, so a\n"
                     "// locale's root composes with its own texts. For the app's event loop only.\n"
                     f"class {name} {{\npublic:\n    {name}();\n    virtual ~{name}();")
    elif english:
        lines.append(f"// Texts under \"{'.'.join(group.path)}\". Holds the root without owning it.\n"
                     f"class {name} {{\npublic:\n    explicit {name}(const Translations& root);\n"
                     f"    virtual ~{name}();")
    elif is_root:
        lines.append(f"// The root of the locale {suffix}; keys it lacks keep their English text.\n"
                     f"class {name} : public {class_name([], base_suffix)} {{\npublic:\n"
                     f"    {name}();\n    ~{name}() override;")
    else:
        base = class_name(group.path, base_suffix)
        lines.append(f"class {name} : public {base} {{\npublic:\n    using {base}::{base};")
    if english:
        lines.append(f"    {name}(const {name}&) = delete;\n    {name}& operator=(const {name}&) = delete;\n")
        for segment in groups:
            lines.append(f"    const {class_name(group.path + [segment], 'En')}& {member_name(segment)}() const;")
    for entry in entries:
        result, params = entry_signature(entry)
        lines.append(f"    {virtual}{result} {member_name(entry.key.split('.')[-1])}({params}) const{override};")
    if english and is_root:
        lines.append("\n    // The entry under a whole dotted key, compared exactly; absent for any other text,\n"
                     "    // group prefixes included. Callables returned read this root: valid while it lives.\n"
                     "    std::optional<TranslationEntry> operator[](const QString& key) const;")
    if groups or (english and not is_root):
        lines.append("\nprotected:")
    for segment in groups:
        child_class = class_name(group.path + [segment], "En")
        lines.append(f"    {virtual}std::unique_ptr<{child_class}> {factory_name(segment)}() const{override};")
    if english and not is_root:
        lines.append("    const Translations& root() const { return m_root; }")
    if english:
        lines.append("\nprivate:")
        if not is_root:
            lines.append("    const Translations& m_root;")
        for segment in groups:
            child_class = class_name(group.path + [segment], "En")
            lines.append(f"    mutable std::unique_ptr<{child_class}> {storage_name(segment)};")
    lines.append("};\n")
    return "\n".join(lines)


def group_definitions(group, suffix, base_suffix, language):
    name = class_name(group.path, suffix)
    english = base_suffix is None
    is_root = not group.path
    root = "(*this)" if is_root else "root()"
    out = []
    if is_root:
        out.append(f"{name}::{name}() = default;\n{name}::~{name}() = default;\n")
    elif english:
        out.append(f"{name}::{name}(const Translations& root) : m_root(root) {{}}\n"
                   f"{name}::~{name}() = default;\n")
    for segment, child in group.children.items():
        if isinstance(child, Group):
            child_base = class_name(group.path + [segment], "En")
            child_own = class_name(group.path + [segment], suffix)
            storage = storage_name(segment)
            if english:
                out.append(f"const {child_base}& {name}::{member_name(segment)}() const {{\n"
                           f"    if (!{storage}) {{\n        {storage} = {factory_name(segment)}();\n    }}\n"
                           f"    return *{storage};\n}}\n")
            out.append(f"std::unique_ptr<{child_base}> {name}::{factory_name(segment)}() const {{\n"
                       f"    return std::make_unique<{child_own}>({'*this' if is_root else 'root()'});\n}}\n")
        elif child is not None:
            result, params = entry_signature(child)
            out.append(f"{result} {name}::{member_name(segment)}({params}) const {{\n"
                       f"    {entry_body(child, root, language)}\n}}\n")
    return "\n".join(out)


def lookup_table(entries):
    rows = []
    for key, entry in entries.items():
        access = "t" + accessor_path(key)
        if entry.kind in ("plain", "composed"):
            value = access
        elif entry.kind == "params":
            args = ", ".join(f"requiredArg(a, {cpp_string(p)})" for p in entry.params)
            value = f"ParamText([&t](const TextArgs& a) {{ return {access[:-2]}({args}); }})"
        elif entry.kind == "plural":
            value = f"PluralText([&t](PluralNumber n) {{ return {access[:-2]}(n); }})"
        else:
            args = ", ".join(f"requiredLink(b, {cpp_string(p)})" for p in entry.params)
            value = f"RichText([&t](const LinkBuilders& b) {{ return {access[:-2]}({args}); }})"
        rows.append(f"        {{{cpp_string(key)},\n"
                    f"         [](const Translations& t) -> TranslationEntry {{ return {value}; }}}},")
    return "\n".join(rows)


def base_header(root):
    groups = list(walk_groups(root))
    out = [HEADER_NOTE, "#pragma once\n",
           '#include "app/core/localization/plural_number.h"',
           '#include "app/core/localization/translation_entry.h"\n',
           "#include <QString>\n", "#include <memory>\n#include <optional>\n#include <vector>\n",
           "namespace quil {\n"]
    for group in groups:
        out.append(f"class {class_name(group.path, 'En')};")
    out.append("")
    for group in reversed(groups):
        out.append(group_declaration(group, "En", None))
    out.append("// The translated root of a locale by its name (\"ru\", \"ptBr\", …), or null when the\n"
               "// catalogue has no table for it.\n"
               "std::unique_ptr<Translations> createTranslatedRoot(const QString& localeName);\n")
    out.append("}  // namespace quil\n")
    return "\n".join(out)


def base_source(root, entries):
    out = [HEADER_NOTE, '#include "app/gen/translations.h"\n',
           '#include "app/core/localization/plural_rule.h"\n', "#include <QHash>\n",
           "namespace quil {\n"]
    for group in walk_groups(root):
        out.append(group_definitions(group, "En", None, "en"))
    out.append("namespace {\n\nusing Reader = TranslationEntry (*)(const Translations&);\n\n"
               "// One table serves every locale: each reader goes through the asked root's typed\n"
               "// access, which gives the locale's own entry where it has one and English otherwise.\n"
               "const QHash<QString, Reader>& readers() {\n"
               "    static const QHash<QString, Reader> table{\n" + lookup_table(entries) +
               "\n    };\n    return table;\n}\n\n}  // namespace\n")
    out.append("std::optional<TranslationEntry> Translations::operator[](const QString& key) const {\n"
               "    const auto found = readers().constFind(key);\n"
               "    if (found == readers().constEnd()) {\n        return std::nullopt;\n    }\n"
               "    return (*found)(*this);\n}\n")
    out.append("}  // namespace quil\n")
    return "\n".join(out)


def locale_header(root, name):
    suffix = locale_suffix(name)
    out = [HEADER_NOTE, "#pragma once\n", '#include "app/gen/translations.h"\n',
           "namespace quil {\n"]
    for group in reversed(list(walk_groups(root))):
        out.append(group_declaration(group, suffix, "En"))
    out.append("}  // namespace quil\n")
    return "\n".join(out)


def locale_source(root, name):
    suffix = locale_suffix(name)
    language = re.match(r"[a-z]+", name).group(0)
    out = [HEADER_NOTE, f'#include "app/gen/translations_{name}.h"\n',
           '#include "app/core/localization/plural_rule.h"\n', "namespace quil {\n"]
    for group in walk_groups(root):
        out.append(group_definitions(group, suffix, "En", language))
    out.append("}  // namespace quil\n")
    return "\n".join(out)


def merge_locale(base_root, locale_entries):
    """The English tree holding the locale's own entries (None where English stands)."""

    def copy(group):
        clone = Group(group.path)
        for segment, child in group.children.items():
            if isinstance(child, Group):
                clone.children[segment] = copy(child)
            else:
                clone.children[segment] = locale_entries.get(".".join(group.path + [segment]))
        return clone

    return copy(base_root)


def registry_source(names):
    out = [HEADER_NOTE, '#include "app/gen/translations.h"\n']
    out += [f'#include "app/gen/translations_{name}.h"' for name in names]
    out.append("\nnamespace quil {\n")
    out.append("std::unique_ptr<Translations> createTranslatedRoot(\n"
               "    [[maybe_unused]] const QString& localeName) {")
    for name in names:
        out.append(f"    if (localeName == u\"{name}\") {{\n"
                   f"        return std::make_unique<Translations{locale_suffix(name)}>();\n    }}")
    out.append("    return nullptr;\n}\n\n}  // namespace quil\n")
    return "\n".join(out)


def write(path, text):
    # Leave unchanged outputs alone so their dependants are not rebuilt.
    if os.path.exists(path):
        with open(path, encoding="utf-8") as handle:
            if handle.read() == text:
                return
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)


def read_locale(path, name, base_root, base, allow_missing):
    if not LOCALE_NAME.match(name) or name == "en":
        raise CatalogError(f"{path}: {name!r} is not a locale name such as ru or ptBr")
    entries = {}
    read_tree(load_json(path), [], path, entries)
    check_locale(base_root, base, entries, path, allow_missing)
    return merge_locale(base_root, {k: v for k, v in entries.items() if v is not None})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--catalog", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--only", help="NAME=FILE: generate only this extra locale")
    parser.add_argument("--allow-missing", action="store_true")
    args = parser.parse_args()

    base_path = os.path.join(args.catalog, "en.json")
    base = {}
    base_root = read_tree(load_json(base_path), [], base_path, base)
    check_base(base_root, base, base_path)
    out = os.path.join(args.out, "app", "gen")
    os.makedirs(out, exist_ok=True)

    if args.only:
        name, path = args.only.split("=", 1)
        tree = read_locale(path, name, base_root, base, args.allow_missing)
        write(os.path.join(out, f"translations_{name}.h"), locale_header(tree, name))
        write(os.path.join(out, f"translations_{name}.cpp"), locale_source(tree, name))
        return

    names = sorted(os.path.splitext(f)[0] for f in os.listdir(args.catalog)
                   if f.endswith(".json") and f != "en.json")
    write(os.path.join(out, "translations.h"), base_header(base_root))
    write(os.path.join(out, "translations_en.cpp"), base_source(base_root, base))
    for name in names:
        tree = read_locale(os.path.join(args.catalog, name + ".json"), name, base_root, base,
                           args.allow_missing)
        write(os.path.join(out, f"translations_{name}.h"), locale_header(tree, name))
        write(os.path.join(out, f"translations_{name}.cpp"), locale_source(tree, name))
    write(os.path.join(out, "translated_locales.cpp"), registry_source(names))


if __name__ == "__main__":
    try:
        main()
    except CatalogError as error:
        print(f"translation catalogue: {error}", file=sys.stderr)
        sys.exit(1)
