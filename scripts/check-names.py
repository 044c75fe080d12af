#!/usr/bin/env python3
"""Fails when a function declared in a header under src/ breaks the naming rule.

The rule (CONTRIBUTING.md, "Names"): a function a caller outside the file uses
(a free function at namespace scope in a header, a public or protected member
function) is UpperCamel; a private member function, or one in a header's
`detail` or anonymous namespace, is lowerCamel. Constructors, destructors,
operators and overrides (named by their base) are left alone, and so are the
names a library's protocol fixes: `begin`/`end` for range-for and the like
(PROTOCOL_NAMES), and the members of a class named in a library's form (a
lower-case name such as Beast's body `reader`).

This is a reader of declarations, not a compiler: it strips comments, strings
and preprocessor lines, then walks the braces, tracking namespaces, classes
and their access sections, and skipping function bodies, enum bodies and
brace initializers. Each statement at namespace or class scope that reads
"<type> name(...)" is a function declaration.

Usage: check-names.py [file.hpp...]   (default: every src/**/*.hpp)
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Names a language or library protocol requires, allowed in any scope.
PROTOCOL_NAMES = {"begin", "end", "size", "empty", "swap", "get", "data", "what"}

UPPER = re.compile(r"^[A-Z][A-Za-z0-9]*$")
LOWER = re.compile(r"^[a-z][A-Za-z0-9]*$")
IDENT = re.compile(r"[A-Za-z_~][A-Za-z0-9_]*")

# Words that can stand right before "(" without being a function's name.
NOT_NAMES = {
    "alignas", "alignof", "decltype", "noexcept", "sizeof", "static_assert", "requires", "explicit",
    "void", "bool", "char", "int", "long", "short", "unsigned", "signed", "float", "double", "auto",
    "return", "if", "while", "for", "switch", "catch", "throw", "__attribute__", "__declspec",
    "operator", "typeid", "co_await", "co_return", "co_yield",
}
# Leading words that make a statement something other than a function declaration.
SKIP_START = {"using", "typedef", "friend", "static_assert", "return", "namespace", "template", "extern"}


def strip(text: str) -> str:
    """Blanks comments, string and character literals and preprocessor lines, keeping line breaks."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        m = re.match(r'R"([^(\s]*)\(', text[i:i + 20]) if c == "R" and (i == 0 or not text[i - 1].isalnum()) else None
        if m:
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
            continue
        if c in "\"'":
            k = i
            while k > 0 and (text[k - 1].isalnum() or text[k - 1] == "_"):
                k -= 1
            if c == "'" and k < i and text[k].isdigit():
                out.append(" ")  # a digit separator: 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
            continue
        if c == "\n":
            line_start = True
        out.append(c)
        i += 1
    return "".join(out)


def skip_angles(s: str, i: int) -> int:
    """From a '<' at i, the index after its matching '>' (parentheses nest inside)."""
    depth = 0
    paren = 0
    while i < len(s):
        c = s[i]
        if c == "(":
            paren += 1
        elif c == ")":
            paren -= 1
        elif paren == 0 and c == "<":
            depth += 1
        elif paren == 0 and c == ">":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def drop_prefixes(stmt: str) -> str:
    """Removes template heads and attributes from the front of a statement."""
    while True:
        s = stmt.lstrip()
        if s.startswith("template") and s[8:].lstrip().startswith("<"):
            s = s[8:].lstrip()
            s = s[skip_angles(s, 0):]
            # A requires-clause after the template head.
            m = re.match(r"\s*requires\b", s)
            if m:
                s = s[m.end():]
                s = re.sub(r"^\s*[\w:]+(<[^;{]*?>)?(\s*(&&|\|\|)\s*[\w:]+(<[^;{]*?>)?)*", "", s, count=1)
            stmt = s
            continue
        if s.startswith("[["):
            j = s.find("]]")
            stmt = s[j + 2:] if j >= 0 else ""
            continue
        return s


def function_name(stmt: str):
    """The declared function's name (last component) if stmt declares a function, else None.

    Returns (name, qualified) where qualified tells "A::b(" (an out-of-class member definition)."""
    s = drop_prefixes(stmt)
    words = s.split()
    if not words or words[0] in SKIP_START:
        return None
    # Find the first "(" outside template arguments.
    i = 0
    while i < len(s):
        c = s[i]
        if c == "<":
            # Template arguments follow an identifier; "operator<" is filtered below.
            if i > 0 and (s[i - 1].isalnum() or s[i - 1] in "_ >"):
                i = skip_angles(s, i)
                continue
        if c in "={":
            return None  # an initialized variable or alias
        if c == "(":
            break
        i += 1
    else:
        return None
    head = s[:i].rstrip()
    if re.search(r"\boperator\b", head) or head.endswith("operator"):
        return None
    if s[i + 1:].lstrip().startswith(("*", "&", "^")):
        return None  # a pointer or reference to a function
    m = re.search(r"((?:[A-Za-z_][A-Za-z0-9_]*\s*(?:<[^()]*>)?\s*::\s*)*)(~?[A-Za-z_][A-Za-z0-9_]*)$", head)
    if not m:
        return None
    name = m.group(2)
    before = head[: m.start()].strip()
    if name in NOT_NAMES or name.startswith("~"):
        return None
    if not before or before in {"explicit", "constexpr", "inline", "virtual", "static", "consteval"}:
        return None  # a constructor, or a macro call such as ZARN_SOMETHING(x);
    if re.fullmatch(r"[A-Z][A-Z0-9_]*", name):
        return None  # a macro
    return name, bool(m.group(1))


def top_level_assignment(head: str) -> bool:
    """Whether head has an "=" outside parentheses and template arguments before its first "(" ."""
    i = 0
    while i < len(head):
        c = head[i]
        if c == "<" and i > 0 and (head[i - 1].isalnum() or head[i - 1] in "_ >"):
            i = skip_angles(head, i)
            continue
        if c == "(":
            return False
        if c == "=":
            if re.search(r"\boperator\s*[^\w\s]*$", head[:i]):
                i += 1  # operator=, operator==, operator<= ...
                continue
            return True
        i += 1
    return False


# After a function's parameter list: qualifiers, then the body's "{".
AFTER_PARAMS = re.compile(
    r"\)\s*(?:(?:const|volatile|noexcept|override|final|mutable|&&|&)\s*|noexcept\s*\([^)]*\)\s*"
    r"|->\s*[\w:<>,\s*&]+?\s*)*$")
# A constructor's initializer list begins after its parameters.
INIT_LIST = re.compile(r"\)\s*(?:noexcept\s*)?:(?!:)")


def is_body(head: str, prev: str) -> bool:
    """Whether the "{" after head opens a function's body (else it is an initializer)."""
    if top_level_assignment(head):
        return False
    if INIT_LIST.search(head):
        # "{" right after an initializer ("a_(x) {" or "a_{x} {") is the body;
        # after a member's name ("a_{") it initializes that member.
        return prev in (")", "}")
    return bool(AFTER_PARAMS.search(head))


class Scope:
    def __init__(self, kind, name="", access="public"):
        self.kind = kind  # "namespace", "detail", "class"
        self.name = name
        self.access = access


def check_file(path: pathlib.Path, rel: str):
    text = strip(path.read_text(encoding="utf-8"))
    problems = []
    scopes = [Scope("namespace")]
    stmt_start = 0
    i, n = 0, len(text)

    def line_of(pos):
        return text.count("\n", 0, pos) + 1

    def judge(stmt_text, pos):
        found = function_name(stmt_text)
        if not found:
            return
        name, qualified = found
        scope = scopes[-1]
        if scope.kind == "class" and name == scope.name:
            return
        if name in PROTOCOL_NAMES:
            return
        if scope.kind == "class" and scope.name and not UPPER.match(scope.name):
            return  # a type a library's protocol names (Beast's body `reader`): its members follow it
        if re.search(r"\)[^()]*\boverride\b", stmt_text):
            return  # an override is named by its base, which is checked where it is declared
        if scope.kind == "class":
            public = scope.access in ("public", "protected")
            where = f"{scope.access} member function of {scope.name}"
        elif scope.kind == "detail":
            public = False
            where = "function in an internal namespace"
        else:
            if qualified:
                return  # the member's own declaration is where it is checked
            public = True
            where = "free function in a header"
        want, form = (UPPER, "UpperCamel") if public else (LOWER, "lowerCamel")
        if not want.match(name):
            # Point at the name itself, not at the statement's first line.
            at = stmt_text.find(name + "(")
            if at < 0:
                at = stmt_text.find(name)
            problems.append(f"{rel}:{line_of(pos + max(at, 0))}: {name}: a {where} is {form}")

    def skip_braces(j):
        depth = 0
        while j < n:
            if text[j] == "{":
                depth += 1
            elif text[j] == "}":
                depth -= 1
                if depth == 0:
                    return j + 1
            j += 1
        return n

    while i < n:
        c = text[i]
        if c == ";":
            judge(text[stmt_start:i], stmt_start)
            stmt_start = i + 1
        elif c == "}":
            if len(scopes) > 1:
                scopes.pop()
            stmt_start = i + 1
        elif c == ":" and scopes[-1].kind == "class":
            m = re.fullmatch(r"\s*(public|private|protected)\s*", text[stmt_start:i])
            if m and text[i + 1:i + 2] != ":":
                scopes[-1].access = m.group(1)
                stmt_start = i + 1
        elif c == "{":
            stmt = text[stmt_start:i]
            head = drop_prefixes(stmt)
            prev = stmt.rstrip()[-1:]
            m_ns = re.match(r"\s*(inline\s+)?namespace\b\s*([\w:]*)", head)
            m_cls = re.match(r"\s*(class|struct|union)\b\s*(?:\[\[[^\]]*\]\]\s*)?(\w*)", head)
            if m_ns:
                inner = m_ns.group(2).split("::")[-1]
                kind = "detail" if inner in ("", "detail") or scopes[-1].kind == "detail" else "namespace"
                scopes.append(Scope(kind, inner))
                stmt_start = i + 1
            elif re.match(r'\s*extern\s+""\s*$', head):
                scopes.append(Scope(scopes[-1].kind, scopes[-1].name))
                stmt_start = i + 1
            elif m_cls and "(" not in head:
                access = "private" if m_cls.group(1) == "class" else "public"
                scopes.append(Scope("class", m_cls.group(2), access))
                stmt_start = i + 1
            elif re.match(r"\s*enum\b", head):
                i = skip_braces(i)
                continue
            elif is_body(head, prev):
                # A function defined in place: judge its head, skip its body.
                judge(stmt, stmt_start)
                i = skip_braces(i)
                stmt_start = i
                continue
            else:
                # A brace initializer (of a variable, or of a member in a
                # constructor's initializer list) or a lambda's body: part of
                # the statement.
                i = skip_braces(i)
                continue
        i += 1
    return problems


# The reader's own cases: a header's text and the names it must report. Each
# case is a construct that once misled a reader like this one.
SELF_TEST = [
    ("free function", "namespace a {\nint badName(int x);\nint Good(int x);\n}", ["badName"]),
    ("member access", "class C {\n public:\n  void bad();\n  void Good();\n private:\n  void Bad();\n"
     "  void good();\n};", ["bad", "Bad"]),
    ("struct is public", "struct S { void lower(); };", ["lower"]),
    ("protected counts as public", "class C {\n protected:\n  virtual void hook() = 0;\n};", ["hook"]),
    ("detail and anonymous namespaces", "namespace detail { inline int Helper() { return 1; } }\n"
     "namespace { void Other(); }", ["Helper", "Other"]),
    ("inline body skipped", "inline int Outer() {\n  int innerCall(3);\n  return innerCall;\n}", []),
    ("constructor initializer list", "class C {\n public:\n  explicit C(int x) : a_{x}, b_(x) {}\n"
     "  int bad() const { return a_; }\n private:\n  int a_, b_;\n};", ["bad"]),
    ("operators, constructors, destructors", "class C {\n public:\n  C();\n  ~C();\n"
     "  bool operator<(const C&) const;\n  C& operator=(const C&) noexcept { return *this; }\n"
     "  void stillChecked();\n};", ["stillChecked"]),
    ("variables and initializers", "namespace a {\nstd::function<void(int)> onEvent;\n"
     "inline const auto kF = [](int v) { return lower(v); };\nstd::chrono::milliseconds wait{std::chrono::seconds(1)};\n"
     "int (*pointer)(int);\n}", []),
    ("templates", "template <typename T, typename U = std::pair<int, int>>\nT convert(U u);\n"
     "template <class T>\nrequires std::integral<T>\nT Fine(T t);", ["convert"]),
    ("literals do not hide code", "inline std::wstring W() { return std::wstring(1, L'{'); }\n"
     "inline const char* P() { return \"{ (\"; }\nconstexpr int kN = 1'000;\nvoid after();", ["after"]),
    ("comments and preprocessor", "// void commented();\n/* void block(); */\n#define MACRO(x) \\\n  lower(x)\n"
     "void Real();", []),
    ("macro calls and protocol names", "class C {\n public:\n  ZARN_DECLARE(thing);\n  auto begin() const;\n"
     "  auto end() const;\n};", []),
    ("friend and out-of-class definitions", "class C {\n public:\n  friend void swapThem(C&, C&);\n"
     "  void Do();\n};\ninline void C::Do() {}", []),
    ("library protocols", "struct Body {\n  class reader {\n   public:\n    void init(int& ec) { ec = 0; }\n"
     "    std::size_t put(int n);\n  };\n};\nclass P : public Base {\n private:\n"
     "  void on_field_impl(int f) override;\n  void Bad();\n};", ["Bad"]),
    ("enum bodies", "enum class E { a = f(1), b };\nvoid lower();", ["lower"]),
]


def self_test() -> int:
    import tempfile
    failed = 0
    with tempfile.TemporaryDirectory() as d:
        for label, text, want in SELF_TEST:
            f = pathlib.Path(d) / "case.hpp"
            f.write_text(text, encoding="utf-8")
            got = [p.split(": ")[1] for p in check_file(f, "case.hpp")]
            if got != want:
                print(f"check-names self-test: {label}: reported {got}, expected {want}", file=sys.stderr)
                failed += 1
    return failed


def main(argv):
    if self_test():
        return 2
    if argv:
        files = [pathlib.Path(a).resolve() for a in argv]
    else:
        files = sorted((ROOT / "src").rglob("*.hpp"))
    problems = []
    for f in files:
        try:
            rel = str(f.relative_to(ROOT))
        except ValueError:
            rel = str(f)
        problems += check_file(f, rel)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check-names: {len(problems)} name(s) break the rule in CONTRIBUTING.md (\"Names\")", file=sys.stderr)
        return 1
    print(f"check-names: the functions declared in {len(files)} headers follow the naming rule")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
