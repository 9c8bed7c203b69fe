#!/usr/bin/python3
"""Prints the accessibility tree of the application with the given process id as JSON lines:
role and name of every node, as a screen reader reads them."""
import json
import sys

import pyatspi


def walk(node, depth, out):
    if node is None or depth > 40:
        return
    try:
        out.append({"role": node.getRoleName(), "name": node.name or ""})
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            walk(node.getChildAtIndex(i), depth + 1, out)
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
