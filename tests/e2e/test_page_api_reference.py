"""The page API reference (docs/page-api.md) run as written, from a local page (the application's
own app:// content) and from a remote loopback page, so that the reference cannot drift from what
pages really get.

What is drawn from the reference, at test time:

- Every ```js block is an example. It runs as the body of an async function in the page and
  passes when it does not throw. A trailing comment after code on the same line that begins with
  `→`, a quote, a digit, `[`, `true`, `false`, `null`, `undefined` or a class name before `[`
  (`// "dark"`, `// → 5`, `// Uint8Array [1, 2, 3]`) is the answer of that line: of the name
  that the line declares (`const x = ...`), else of its awaited expression; it must match. Other
  comments are prose.
- An HTML comment right before a block marks how it runs: `<!-- example: runs alone -->` runs it
  in a host of its own (it ends or restarts the application: it passes when it answers, or when
  the application ends with status 0 before it can); `<!-- example: not run: <reason> -->` does
  not run it, and the reason must be given.
- Every table row with a `Call` column is run: the call is a code span of JavaScript (statements
  separated by "; ", the last one the answer) with the page API's services and classes in scope by
  name (`path`, `fs`, `Store`, `Window`, `getCurrentWindow`, ...) and the functions of the
  section's own service (`basename` in the paths section). Its answer is the row's `Answer` (a
  value), or the rejection that its `Rejection text` / `Refusal text` / `Text` names: the failure
  must be a text (a string) equal to one of the code spans of that cell. Such a table without a
  `Call` column fails the test; a row whose call cell says `not run: <reason>` is not run, and
  one that begins `from a local page:` (or `remote`) runs from that page only.
- An `Example` cell of the form `` `call(...)` is `value` `` is a call too.

Matching: in an expected text, `<...>` and `{name}` stand for any text, and so does `...` (or `…`);
`/home/ann` is the home of the run and `/w/d` the application's working folder. A failure text in a
service's table may omit the operation (`fs.read_text_file: `) that the real text begins with, as
the reference says. The reference's addresses on `example.com` are the loopback site of the run.

Cases that wait for another change in flight are listed in KNOWN_FAILURES: each must still fail,
so that the list empties as those changes land."""

import json
import os
import re
import shutil
import signal
import unittest

from harness import HOST, FIXTURES, process_gone, listening_socket_owner, wait_for
from test_tray import PanelTest

REFERENCE = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "page-api.md")
RUNNER = os.path.join(FIXTURES, "docs")

# (page, case id) -> what the case waits for. Page is "local" or "remote".
KNOWN_FAILURES = {}

FAILURE_COLUMNS = ("Rejection text", "Refusal text", "Text")
ANSWER_LINE = re.compile(r"^(?P<code>.*?\S.*?)\s+//\s*(?P<answer>.+)$")
CHECKED_ANSWER = re.compile(r'^(→|"|-?\d|\[|true\b|false\b|null\b|undefined\b|[A-Z]\w* \[)')


def code_spans(cell):
    """The code spans of a table cell or text, `a` and `` a `` alike."""
    return [m.group(2).strip() if m.group(1) == "``" else m.group(2)
            for m in re.finditer(r"(`+)(.+?)\1(?!`)", cell)]


def table_cells(line):
    cells = re.split(r"(?<!\\)\|", line.strip())[1:-1]
    return [c.strip().replace("\\|", "|") for c in cells]


def parse_answer(text):
    """An answer written in the reference as a JSON-like value: ("value", v)."""
    text = text.strip()
    if text.startswith("→"):
        text = text[1:].strip()
    if text == "undefined":
        return {"$undefined": True}
    m = re.match(r"^([A-Z]\w*) (\[.*\])$", text)
    if m:
        return {"$type": m.group(1), "items": json.loads(m.group(2))}
    return json.loads(text)


class Case:
    def __init__(self, kind, ident, line, code, section, expect=None, alone=False, pages=("local", "remote")):
        self.kind, self.id, self.line, self.code, self.section = kind, ident, line, code, section
        self.expect, self.alone, self.pages = expect, alone, pages
        self.answers = {}  # line in the code -> expected answer
        self.faults = []

    def page_case(self, site_base):
        code = self.code.replace("https://api.example.com", site_base).replace("https://example.com", site_base)
        # Examples run as written, with the page's globals only; calls get the names in scope.
        if self.kind == "example":
            return {"id": self.id, "code": code, "scope": [], "members": None}
        return {"id": self.id, "code": code, "scope": ["*"], "members": self.section}


def as_body(call):
    """A call cell as the body of an async function: its last statement is answered."""
    parts = call.split("; ")
    return "; ".join(parts[:-1] + ["return await (" + parts[-1] + ");"])


def with_answer_checks(case, code_lines, first_line):
    """The example's code with each answered line wrapped in a check."""
    out = []
    for n, line in enumerate(code_lines):
        m = ANSWER_LINE.match(line)
        if not m or line.lstrip().startswith("//") or not CHECKED_ANSWER.match(m.group("answer")):
            out.append(line)
            continue
        code, at = m.group("code").rstrip().rstrip(";"), first_line + n
        try:
            case.answers[at] = parse_answer(m.group("answer"))
        except ValueError:
            case.faults.append(f"line {at}: the answer {m.group('answer')!r} does not read as a value")
            out.append(line)
            continue
        declared = re.match(r"^(\s*)(const|let|var)\s+([A-Za-z_$][\w$]*)\s*=", code)
        if declared:
            out.append(f"{code}; __check({at}, {declared.group(3)});")
        else:
            out.append(f"__check({at}, {code});")
    return "\n".join(out)


# Names that examples use without declaring them, as the page would have them.
PRELUDE = {
    "prefs": 'const prefs = await __SHELL__.store.Store.load("prefs.json");',
    "Store": "const { Store } = __SHELL__.store;",
}


def with_prelude(code):
    lines = []
    for name, declaration in PRELUDE.items():
        used = re.search(r"(?<![\w$.])" + re.escape(name) + r"\b", code)
        declared = re.search(r"(const|let|var)\s+(\{[^}]*\b" + re.escape(name) + r"\b[^}]*\}|" + re.escape(name) + r"\b)", code)
        if used and not declared:
            lines.append(declaration)
    return "\n".join(lines + [code])


def read_reference(text):
    """The cases of the reference, and the faults of its form (a failure table without calls,
    a marker without a reason)."""
    cases, faults = [], []
    section, marker, block, block_line = "", None, None, 0
    header, numbers = None, {}
    lines = text.split("\n")
    for i, line in enumerate(lines, 1):
        if block is not None:
            if line.startswith("```"):
                ident = f"example {numbers.setdefault(section, 0) + 1} of {section or 'the introduction'}"
                numbers[section] += 1
                case = Case("example", ident, block_line, None, section)
                case.code = with_prelude(with_answer_checks(case, block, block_line + 1))
                faults += case.faults
                if marker == "runs alone":
                    case.alone = True
                if marker and marker.startswith("not run"):
                    reason = marker[len("not run"):].lstrip(":").strip()
                    if not reason:
                        faults.append(f"line {block_line}: a 'not run' marker without its reason")
                    case.kind = "not run"
                    case.expect = reason
                cases.append(case)
                block, marker = None, None
            else:
                block.append(line)
            continue
        if line.startswith("```js"):
            block, block_line = [], i
            continue
        m = re.match(r"^<!-- example: (.*?) -->$", line)
        if m:
            marker = m.group(1).strip()
            if marker != "runs alone" and not marker.startswith("not run"):
                faults.append(f"line {i}: unknown example marker {marker!r}")
            continue
        if line.strip():
            marker = None if not line.startswith("<!--") else marker
        m = re.match(r"^#+ .*`__SHELL__\.(\w+)`", line)
        if m:
            section = m.group(1)
        elif line.startswith("## "):
            section = ""
        if not line.startswith("|"):
            header = None
            continue
        if header is None:
            header = table_cells(line)
            if i < len(lines) and re.match(r"^\|[-| ]+\|$", lines[i]):
                failure_column = next((c for c in header if c in FAILURE_COLUMNS), None)
                if failure_column and "Call" not in header:
                    faults.append(f"line {i}: a table of failure texts without a Call column")
            continue
        if re.match(r"^\|[-| ]+\|$", line):
            continue
        row = dict(zip(header, table_cells(line)))
        if "Call" in row:
            call = row["Call"]
            pages = ("local", "remote")
            m = re.match(r"^from an? (local|remote) page: (.*)$", call)
            if m:
                pages, call = (m.group(1),), m.group(2)
            spans = code_spans(call)
            failure_column = next((c for c in header if c in FAILURE_COLUMNS), None)
            if call.startswith("not run:"):
                if not call[len("not run:"):].strip():
                    faults.append(f"line {i}: a 'not run' call without its reason")
                cases.append(Case("not run", f"line {i}", i, None, section, call[len("not run:"):].strip()))
                continue
            if len(spans) != 1:
                faults.append(f"line {i}: the Call cell holds no single code span: {call!r}")
                continue
            ident = f"{section}: {spans[0]}"
            if failure_column:
                texts = code_spans(row[failure_column])
                if not texts:
                    faults.append(f"line {i}: no failure text in a code span: {row[failure_column]!r}")
                    continue
                cases.append(Case("failure", ident, i, as_body(spans[0]), section, texts, pages=pages))
            else:
                answer = code_spans(row.get("Answer", row.get("Answer or rejection", "")))
                if not answer:
                    faults.append(f"line {i}: no single answer for {spans[0]!r}")
                    continue
                cases.append(Case("call", ident, i, as_body(spans[0]), section, answer[0], pages=pages))
        elif "Example" in row:
            m = re.fullmatch(r"`([^`]+)` is `([^`]+)`", row["Example"])
            if m:
                cases.append(Case("call", f"{section}: {m.group(1)}", i, as_body(m.group(1)), section, m.group(2)))
    return cases, faults


class Matcher:
    """Compares an answer that a page got with what the reference says."""

    def __init__(self, home, workdir):
        self.home, self.workdir = home, workdir

    def pattern(self, text, operation_optional=False):
        out = ""
        for piece in re.split(r"(<[^<>]+>|\{\w+\}|\.\.\.|…|/home/ann|/w/d)", text):
            if piece in ("...", "…") or re.fullmatch(r"<[^<>]+>|\{\w+\}", piece or "x"):
                out += ".*?" if piece not in ("...", "…") else ".*"
            elif piece == "/home/ann":
                out += re.escape(self.home)
            elif piece == "/w/d":
                out += re.escape(self.workdir)
            else:
                out += re.escape(piece)
        if operation_optional and not re.match(r"^[a-z_]+\.[a-z_<>]+: ", text):
            out = r"(?:[a-z_]+\.[a-z_]+: )?" + out
        return re.compile(out + r"\Z", re.S)

    def value(self, expected, actual):
        if isinstance(expected, str):
            return isinstance(actual, str) and bool(self.pattern(expected).match(actual))
        if isinstance(expected, list):
            return isinstance(actual, list) and len(actual) == len(expected) and all(
                self.value(e, a) for e, a in zip(expected, actual))
        if isinstance(expected, dict):
            return isinstance(actual, dict) and actual.keys() == expected.keys() and all(
                self.value(expected[k], actual[k]) for k in expected)
        return type(expected) is type(actual) and expected == actual

    def failure(self, texts, actual):
        """Why the rejection `actual` is not one of the texts, or None."""
        if not isinstance(actual, str):
            return f"rejected with {json.dumps(actual)}, not a failure text"
        if any(self.pattern(t, operation_optional=True).match(actual) for t in texts):
            return None
        return f"rejected with {actual!r}; the reference says {' or '.join(repr(t) for t in texts)}"

    def verdict(self, case, result):
        """What is wrong with a case's result, or None when it is as the reference says."""
        if result is None:
            return "gave no answer"
        ok, value = result["ok"], result["value"]
        if case.kind == "failure":
            return f"answered {json.dumps(value)}; the reference says it fails" if ok else self.failure(case.expect, value)
        if case.kind == "call":
            text = case.expect
            if text.startswith(('"', "[", "{")) or text in ("true", "false", "null", "undefined") or re.match(r"-?\d", text):
                expected = parse_answer(text)
                if not ok:
                    return f"rejected with {json.dumps(value)}; the reference says {text}"
                return None if self.value(expected, value) else f"answered {json.dumps(value)}; the reference says {text}"
            return f"answered {json.dumps(value)}; the reference says it fails" if ok else self.failure([text], value)
        if not ok:
            return f"threw {json.dumps(value)}"
        got = {c["line"]: c["value"] for c in result["checks"]}
        for line, expected in case.answers.items():
            if line not in got:
                return f"line {line} was not reached"
            if not self.value(expected, got[line]):
                return f"line {line} answered {json.dumps(got[line])}; the reference says {json.dumps(expected)}"
        return None


def site_routes():
    """The answers of the reference's example addresses on the loopback site."""
    def items(h):
        length = int(h.headers.get("Content-Length") or 0)
        body = json.dumps({"received": json.loads(h.rfile.read(length) or b"null")}).encode()
        h.send_response(200 if h.command == "POST" else 405)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)

    def big(h):
        body = bytes(range(256)) * 64
        h.send_response(200)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)
    return {"/items": items, "/big.iso": big}


class PageApiReferenceTest(PanelTest):
    def setUp(self):
        super().setUp()
        with open(REFERENCE, encoding="utf-8") as f:
            self.cases, self.faults = read_reference(f.read())
        self.folder = os.path.join(self.home.root, "runner")
        shutil.copytree(RUNNER, self.folder)
        self.remote = self.site(self.folder, site_routes())
        self.matcher = Matcher(self.home.root, os.getcwd())

    def host_env(self, page):
        # The folders where the reference says they are: ~/.local/share, ~/.config, ~/.cache.
        root = self.home.root
        env = dict(DBUS_SESSION_BUS_ADDRESS=self.bus, XDG_DATA_HOME=os.path.join(root, ".local", "share"),
                   XDG_CONFIG_HOME=os.path.join(root, ".config"), XDG_CACHE_HOME=os.path.join(root, ".cache"))
        if page == "local":
            env.update(DOVRIN_TEST_SITE="app://localhost/runner.html", DOVRIN_TEST_ASSETS=self.folder)
        else:
            env.update(DOVRIN_TEST_SITE=f"{self.remote.base}/runner.html")
        return env

    def write_cases(self, cases, once=None):
        with open(os.path.join(self.folder, "cases.js"), "w", encoding="utf-8") as f:
            f.write("window.referenceRunOnce = " + json.dumps(once) + ";\n")
            f.write("window.referenceCases = " + json.dumps([c.page_case(self.remote.base) for c in cases]) + ";\n")

    def run_group(self, page, cases):
        """Runs the cases in one page; their results by id."""
        self.write_cases(cases)
        app = self.start(HOST, **self.host_env(page))
        app.wait_line(r"doc-done ", timeout=60 + 25 * len(cases) // 10)
        results = {}
        for line in app.all_lines:
            if "doc-result " in line:
                r = json.loads(line.split("doc-result ", 1)[1])
                results[r["id"]] = r
        app.stop()
        return results

    def run_alone(self, page, case):
        """Runs one case in a host of its own; a result, or a pass when the application ended
        with status 0 before it could answer."""
        self.write_cases([case], once=f"{page} {case.id}")
        app = self.start(HOST, **self.host_env(page))
        old_pid = app.proc.pid
        try:
            line = app.wait_line(r"doc-(result|done) ")
            if "doc-result " in line:
                return json.loads(line.split("doc-result ", 1)[1])
            code = app.wait(30)
            return {"ok": code == 0, "value": f"the application ended with status {code}", "checks": []}
        finally:
            if app.proc.poll() is None:
                app.proc.terminate()
                app.wait(30)
            # Its output ends when no process holds it; an instance that it restarted holds it
            # and takes the single-instance socket: end that instance.
            def new_instance():
                owner = listening_socket_owner(self.home.socket_path())
                return owner if owner not in (None, old_pid) else None
            wait_for(lambda: app.streams_ended == 2 or new_instance(), what="the output's end or a new instance")
            owner = new_instance()
            if owner:
                os.kill(owner, signal.SIGTERM)
                wait_for(lambda: process_gone(owner), 30, what="the restarted instance to end")
            app.stop()

    def test_every_example_and_failure_text_is_what_pages_get(self):
        self.assertGreater(len([c for c in self.cases if c.kind == "failure"]), 50)
        mismatches, unexpected_passes = [], []
        for page in ("local", "remote"):
            run = [c for c in self.cases if c.kind != "not run" and page in c.pages]
            shared = [c for c in run if not c.alone]
            examples = [c for c in shared if c.kind == "example"]
            others = [c for c in shared if c.kind != "example"]
            results = {}
            for group in (examples, others):
                results.update(self.run_group(page, group))
            for case in (c for c in run if c.alone):
                results[case.id] = self.run_alone(page, case)
            for case in run:
                problem = self.matcher.verdict(case, results.get(case.id))
                known = KNOWN_FAILURES.get((page, case.id))
                if problem and not known:
                    mismatches.append(f"{page} page, line {case.line}, {case.id}: {problem}")
                elif known and not problem:
                    unexpected_passes.append(f"{page} page, line {case.line}, {case.id} passes: take it off the list ({known})")
        problems = self.faults + mismatches + unexpected_passes
        if problems:
            self.fail("the reference and the pages disagree:\n" + "\n".join(problems))


if __name__ == "__main__":
    unittest.main()
