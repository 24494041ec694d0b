#!/usr/bin/env python3
"""Fails when a source file includes a header it may not see.

    check_layers.py <project root> <layers.txt> <link graph>
    check_layers.py --self-test

A file may include headers of its own component, and of components of lower layers that its
target links (directly or through what it links); no other project header. Only the platform
backend's own files include its headers and the GTK, GLib, WebKitGTK and X11 headers. The
layers are in cmake/layers.txt; the link graph is written by cmake/layers.cmake at configure
time.
"""
import os
import re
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
        elif theirs.backend and not me.backend:
            problems.append(f"{rel}: \"{header}\" is the platform backend's; go through shell/core's interfaces")
        elif theirs.layer >= me.layer:
            problems.append(f"{rel}: \"{header}\" is of layer {theirs.layer} ({theirs.folder}), "
                            f"not below this file's layer {me.layer} ({me.folder})")
        elif theirs.target not in reachable:
            problems.append(f"{rel}: \"{header}\" is of {theirs.target}, which {me.target} does not link")
    return problems


def self_test():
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
    }
    layers = [Component(1, "low", "low_t", False), Component(2, "mid", "mid_t", False),
              Component(2, "side", "side_t", False), Component(3, "top", "top_t", False),
              Component(4, "back", "back_t", True)]
    graph = {"mid_t": ["low_t"], "top_t": ["mid_t"], "back_t": ["mid_t"], "side_t": []}
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        found = check(root, layers, graph)
    expected = [
        "mid/up.cpp: \"top/t.hpp\" is of layer 3",
        "mid/test_only.cpp: \"tests/helper.hpp\" belongs to no component",
        "side/s.hpp: \"low/a.hpp\" is of low_t, which side_t does not link",
        "side/peer.cpp: \"mid/c.hpp\" is of layer 2",
        "top/gui.cpp: <gtk/gtk.h> is a platform header",
        "top/gui.cpp: \"back/g.hpp\" is the platform backend's",
    ]
    missing = [e for e in expected if not any(p.startswith(e) for p in found)]
    if missing or len(found) != len(expected):
        print("self-test failed; found:", *found, "missing:", *missing, sep="\n  ")
        return 1
    print(f"self-test: the check found all {len(expected)} planted faults and nothing else")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root, layers_path, graph_path = argv[1:4]
    problems = check(root, read_layers(layers_path), read_link_graph(graph_path))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the layering of cmake/layers.txt")
        return 1
    print("every include respects the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
