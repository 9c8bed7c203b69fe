#!/usr/bin/python3
"""Prints the accessibility tree of the application with the given process id as JSON lines:
role and name of every node, as a screen reader reads them."""
import json
import sys

import pyatspi


def walk(node, depth, out, context=""):
    if node is None or depth > 40:
        return
    try:
        name = node.name or ""
        out.append({"role": node.getRoleName(), "name": name, "context": context})
        count = node.childCount
    except Exception:
        return
    # The nearest named ancestor, so an unnamed control can be found.
    inner = name or context
    for i in range(count):
        try:
            walk(node.getChildAtIndex(i), depth + 1, out, inner)
        except Exception:
            pass


pid = int(sys.argv[1])
nodes = []
for app in pyatspi.Registry.getDesktop(0):
    try:
        if app is not None and app.get_process_id() == pid:
            walk(app, 0, nodes)
    except Exception:
        pass
print(json.dumps(nodes))
