#!/usr/bin/env python3
"""Fails when a source file includes a header it may not see, or a component calls one it may not.

    check_layers.py <project root> <layers.txt> <link graph> [<library files> <nm>]
    check_layers.py --self-test <c++ compiler> <ar> <nm>

A file may include headers of its own component, and of components of lower layers that its
target links (directly or through what it links); no other project header. Only the platform
backend's own files include its headers and the GTK, GLib, WebKitGTK and X11 headers. The
layers are in cmake/layers.txt; the link graph is written by cmake/layers.cmake at configure
time, and the list of the components' built libraries beside it.

Calls follow the same rule as includes: a component's library may use only what its own
objects or the libraries of lower layers that it links define. A function declared in a low
header but defined in a higher component (a call up the layers that no include shows) breaks it.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
# Headers of the platform libraries that only a backend may use.
PLATFORM_HEADERS = re.compile(r"^(gtk/|gdk/|gdk-pixbuf/|glib|gio/|gobject/|webkit2/|jsc/|JavaScriptCore/|X11/|libsoup)")


class Component:
    def __init__(self, layer, folder, target, backend):
        self.layer, self.folder, self.target, self.backend = layer, folder, target, backend


def read_layers(path):
    components = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if not fields or not fields[0].isdigit():
                continue
            components.append(Component(int(fields[0]), fields[1], fields[2], "backend" in fields[3:]))
    return components


def read_link_graph(path):
    graph = {}
    with open(path) as f:
        for line in f:
            if ":" not in line:
                continue
            target, libs = line.split(":", 1)
            graph[target.strip()] = [lib for lib in libs.strip().split(";") if lib]
    return graph


def closure(graph, target):
    seen, todo = set(), list(graph.get(target, []))
    while todo:
        lib = todo.pop()
        if lib not in seen:
            seen.add(lib)
            todo.extend(graph.get(lib, []))
    return seen


def owner(components, relpath):
    best = None
    for c in components:
        if relpath == c.folder or relpath.startswith(c.folder + "/"):
            if best is None or len(c.folder) > len(best.folder):
                best = c
    return best


def check(root, components, graph):
    problems = []
    for c in components:
        folder = os.path.join(root, c.folder)
        for dirpath, _, files in os.walk(folder):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                me = owner(components, rel)
                if me is not c:
                    continue  # a sub-folder that is a component of its own
                problems += check_file(root, path, rel, me, components, graph)
    return problems


def check_file(root, path, rel, me, components, graph):
    problems = []
    reachable = closure(graph, me.target)
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for kind, header in INCLUDE.findall(text):
        if kind == "<":
            if PLATFORM_HEADERS.match(header) and not me.backend:
                problems.append(f"{rel}: <{header}> is a platform header; only the backend may include it")
            continue
        target_path = os.path.normpath(os.path.join(root, header))
        if not os.path.exists(target_path):
            target_path = os.path.normpath(os.path.join(os.path.dirname(path), header))
        hrel = os.path.relpath(target_path, root)
        theirs = owner(components, hrel)
        if theirs is me:
            continue
        if theirs is None:
            problems.append(f"{rel}: \"{header}\" belongs to no component of the layers")
        elif why := why_not(me, theirs, reachable, "this file's"):
            problems.append(f"{rel}: \"{header}\" {why}")
    return problems


def why_not(me, theirs, reachable, mine):
    """Why what `me` holds may not use what `theirs` holds, or None when it may."""
    if theirs.backend and not me.backend:
        return "is the platform backend's; go through shell/core's interfaces"
    if theirs.layer == me.layer:
        return (f"is of {theirs.folder}, a peer of {mine} {me.folder} at layer {me.layer}: peers never use "
                "each other; move what both need to a component below them")
    if theirs.layer > me.layer:
        return f"is of layer {theirs.layer} ({theirs.folder}), not below {mine} layer {me.layer} ({me.folder})"
    if theirs.target not in reachable:
        return f"is of {theirs.target}, which {me.target} does not link"
    return None


def read_symbols(nm, path):
    """The global symbols that a static library defines, and those that it uses without defining."""
    out = subprocess.run([nm, "-P", "-g", path], capture_output=True, text=True, check=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2 or line.rstrip().endswith(":"):
            continue  # an archive member's heading
        name, kind = fields[0], fields[1]
        if kind == "U":
            undefined.add(name)
        elif kind in "TDBRGSCWViu":
            defined.add(name)
    return defined, undefined - defined


def read_library_files(path):
    files = {}
    with open(path) as f:
        for line in f:
            if ":" in line:
                target, file = line.split(":", 1)
                files[target.strip()] = file.strip()
    return files


def demangle(names, nm):
    filt = os.path.join(os.path.dirname(nm), "c++filt")
    filt = filt if os.path.exists(filt) else shutil.which("c++filt")
    if not filt or not names:
        return dict(zip(names, names))
    out = subprocess.run([filt], input="\n".join(names), capture_output=True, text=True).stdout.splitlines()
    return dict(zip(names, out)) if len(out) == len(names) else dict(zip(names, names))


def check_calls(components, graph, libraries, nm):
    """Each symbol that a component's library uses and another component's library defines must
    be defined by one that the component may see."""
    by_target = {c.target: c for c in components}
    problems, symbols = [], {}
    for c in components:
        path = libraries.get(c.target)
        if path is None:
            continue  # a component of headers alone
        if not os.path.exists(path):
            problems.append(f"{c.folder}: its library {path} is not built; build it so that its calls can be checked")
            continue
        symbols[c.target] = read_symbols(nm, path)
    found = []
    for c in components:
        if c.target not in symbols:
            continue
        reachable = closure(graph, c.target)
        for name in sorted(symbols[c.target][1]):
            owners = [by_target[t] for t, (defined, _) in symbols.items() if t != c.target and name in defined]
            if not owners:
                continue  # a system library's
            if any(why_not(c, o, reachable, "") is None for o in owners):
                continue
            found.append((c, name, why_not(c, owners[0], reachable, "its")))
    names = demangle([name for _, name, _ in found], nm)
    for c, name, why in found:
        problems.append(f"{c.folder}: calls {names[name]}, whose definition {why}")
    return problems


# The components of the self-tests' planted trees.
PLANTED_LAYERS = [Component(1, "low", "low_t", False), Component(2, "mid", "mid_t", False),
                  Component(2, "side", "side_t", False), Component(3, "top", "top_t", False),
                  Component(4, "back", "back_t", True),
                  # Peers inside the folder of a component above them, as the page services are.
                  Component(3, "set/one", "one_t", False), Component(3, "set/two", "two_t", False),
                  Component(4, "set", "set_t", False)]
PLANTED_GRAPH = {"mid_t": ["low_t"], "top_t": ["mid_t"], "back_t": ["mid_t"], "side_t": [],
                 "one_t": ["mid_t"], "two_t": ["mid_t"], "set_t": ["one_t", "two_t"]}


def self_test(cxx, ar, nm):
    """The check finds each kind of fault in small trees made for the purpose."""
    return self_test_includes() + self_test_calls(cxx, ar, nm)


def self_test_calls(cxx, ar, nm):
    """Libraries built from planted sources: calls up the layers, to a peer, to a library not
    linked and into the backend are found; calls down the links and into the C++ library are not."""
    sources = {
        "low/a.cpp": "int up();\nint low() { return up(); }\n",
        "mid/m.cpp": "int low();\nint mid() { return low(); }\n",
        "side/s.cpp": "int mid();\nint side() { return mid(); }\n",
        "top/t.cpp": '#include <string>\nint low(); int mid(); int side(); int back();\n'
                     'int up() { return std::to_string(low() + mid()).size(); }\n'
                     'int top() { return side() + back(); }\n',
        "back/g.cpp": "int mid();\nint back() { return mid(); }\n",
    }
    with tempfile.TemporaryDirectory() as root:
        libraries = {}
        for rel, text in sources.items():
            folder, name = rel.split("/")
            os.makedirs(os.path.join(root, folder), exist_ok=True)
            source = os.path.join(root, rel)
            with open(source, "w") as f:
                f.write(text)
            obj = source + ".o"
            lib = os.path.join(root, folder, f"lib{folder}.a")
            subprocess.run([cxx, "-std=c++20", "-O0", "-c", source, "-o", obj], check=True)
            subprocess.run([ar, "rcs", lib, obj], check=True)
            libraries[folder + "_t"] = lib
        libraries["absent_t"] = os.path.join(root, "absent", "libabsent.a")
        absent = Component(1, "absent", "absent_t", False)
        found = check_calls(PLANTED_LAYERS + [absent], PLANTED_GRAPH, libraries, nm)
    expected = [
        "low: calls up(), whose definition is of layer 3 (top), not below its layer 1 (low)",
        "side: calls mid(), whose definition is of mid, a peer of its side at layer 2",
        "top: calls side(), whose definition is of side_t, which top_t does not link",
        "top: calls back(), whose definition is the platform backend's",
        "absent: its library",
    ]
    return report_self_test("calls", found, expected)


def report_self_test(what, found, expected):
    missing = [e for e in expected if not any(p.startswith(e) for p in found)]
    if missing or len(found) != len(expected):
        print(f"self-test of {what} failed; found:", *found, "missing:", *missing, sep="\n  ")
        return 1
    print(f"self-test: the check of {what} found all {len(expected)} planted faults and nothing else")
    return 0


def self_test_includes():
    """The check finds each kind of fault in a small tree made for the purpose."""
    files = {
        "low/a.hpp": "#pragma once\n",
        "mid/b.hpp": '#include "low/a.hpp"\n#include "mid/c.hpp"\n',
        "mid/c.hpp": "#pragma once\n",
        "mid/up.cpp": '#include "top/t.hpp"\n',            # a higher layer
        "side/s.hpp": '#include "low/a.hpp"\n',            # not linked
        "side/peer.cpp": '#include "mid/c.hpp"\n',         # same layer
        "top/t.hpp": '#include "mid/b.hpp"\n#include "low/a.hpp"\n',
        "top/gui.cpp": "#include <gtk/gtk.h>\n#include \"back/g.hpp\"\n",
        "back/g.hpp": "#include <gtk/gtk.h>\n#include \"mid/b.hpp\"\n",
        "mid/test_only.cpp": '#include "tests/helper.hpp"\n',
        "tests/helper.hpp": "#pragma once\n",
        "set/one/a.hpp": '#include "mid/c.hpp"\n',
        "set/two/b.cpp": '#include "set/one/a.hpp"\n',   # a peer inside the same folder
        "set/two/up.cpp": '#include "set/all.hpp"\n',    # the folder that holds it, a layer up
        "set/all.hpp": '#include "set/one/a.hpp"\n#include "set/two/b.hpp"\n',
        "set/two/b.hpp": "#pragma once\n",
    }
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        found = check(root, PLANTED_LAYERS, PLANTED_GRAPH)
    expected = [
        "mid/up.cpp: \"top/t.hpp\" is of layer 3",
        "mid/test_only.cpp: \"tests/helper.hpp\" belongs to no component",
        "side/s.hpp: \"low/a.hpp\" is of low_t, which side_t does not link",
        "side/peer.cpp: \"mid/c.hpp\" is of mid, a peer of this file's side at layer 2",
        "set/two/b.cpp: \"set/one/a.hpp\" is of set/one, a peer of this file's set/two at layer 3",
        "set/two/up.cpp: \"set/all.hpp\" is of layer 4 (set)",
        "top/gui.cpp: <gtk/gtk.h> is a platform header",
        "top/gui.cpp: \"back/g.hpp\" is the platform backend's",
    ]
    return report_self_test("includes", found, expected)


def main(argv):
    if argv[1:2] == ["--self-test"]:
        return self_test(*argv[2:5])
    root, layers_path, graph_path = argv[1:4]
    components, graph = read_layers(layers_path), read_link_graph(graph_path)
    problems = check(root, components, graph)
    calls = len(argv) > 5
    if calls:
        problems += check_calls(components, graph, read_library_files(argv[4]), argv[5])
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) or call(s) break the layering of cmake/layers.txt")
        return 1
    print("every include" + (" and every call" if calls else "") + " respects the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
