#!/usr/bin/python3
"""Reads and answers the program's native GTK dialogs over the accessibility bus, as a screen
reader and a keyboard user would. Prints JSON; exits 3 while no such dialog is shown.

  dialogs.py list                      every window: {title, role, texts, buttons}
  dialogs.py press WINDOW LABEL        presses the button LABEL of the window whose title holds WINDOW
  dialogs.py fill WINDOW TEXT          puts TEXT in the text field of the window whose title holds WINDOW
  dialogs.py choose WINDOW PATH [ACCEPT]  answers the file chooser (open, save or folder) with PATH;
                                       ACCEPT is the label of its accept button (a folder chooser's)
  dialogs.py close WINDOW              closes the window whose title holds WINDOW with Ctrl+W, as its menu does
  dialogs.py tree WINDOW               the window's nodes as [depth, role, name, states], to see why
"""
import json
import subprocess
import sys
import time

import pyatspi

NOT_SHOWN = 3


def children(node):
    try:
        count = node.childCount
    except Exception:
        return []
    out = []
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None:
            out.append(child)
    return out


def walk(node, depth=0):
    if depth > 60:
        return
    yield node
    for child in children(node):
        yield from walk(child, depth + 1)


def role(node):
    try:
        return node.getRoleName()
    except Exception:
        return ""


def name(node):
    try:
        return node.name or ""
    except Exception:
        return ""


def showing(node):
    # GTK 4.8 sets "visible" but never "showing".
    try:
        state = node.getState()
        return state.contains(pyatspi.STATE_SHOWING) or state.contains(pyatspi.STATE_VISIBLE)
    except Exception:
        return False


def focused(node):
    try:
        return node.getState().contains(pyatspi.STATE_FOCUSED)
    except Exception:
        return False


def label_of(node):
    # A button's own text: GTK 4.8 names some buttons twice ("Add Add"); their label child holds it once.
    for child in children(node):
        if role(child) == "label" and name(child):
            return name(child)
    return name(node)


def windows():
    for app in children(pyatspi.Registry.getDesktop(0)):
        for window in children(app):
            # GTK 4.8 gives a file chooser's dialog the role "filler".
            if role(window) in ("frame", "dialog", "alert", "file chooser", "window", "filler"):
                yield window


def describe(window):
    texts, buttons = [], []
    for node in walk(window):
        if node is window or not showing(node):
            continue
        r = role(node)
        if r == "label" and name(node):
            texts.append(name(node))
        elif r in ("push button", "toggle button") and label_of(node):
            buttons.append(label_of(node))
    try:
        description = window.description or ""
    except Exception:
        description = ""
    return {"title": name(window), "role": role(window), "description": description, "texts": texts,
            "buttons": buttons}


def find_window(part, dialogs_only=False):
    # Dialogs first: an empty part names the dialog shown, not the window under it.
    found = [w for w in windows() if part in name(w) and showing(w) and not (dialogs_only and role(w) == "frame")]
    found.sort(key=lambda w: role(w) == "frame")
    return found[0] if found else None


def button(window, label):
    for node in walk(window):
        if role(node) in ("push button", "toggle button") and label in (name(node), label_of(node)) and showing(node):
            return node
    return None


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate"):
            return action.doAction(i)
    return action.doAction(0)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=15)


def focus(title):
    # The dialog's X window, found by its exact title, raised and given the keyboard.
    if not title:
        return False
    pattern = "^" + "".join("\\" + c if not c.isalnum() and c != " " else c for c in title) + "$"
    found = xdotool("search", "--onlyvisible", "--name", pattern).stdout.split()
    if not found:
        return False
    xdotool("windowactivate", found[-1])
    time.sleep(0.3)
    return True


TEXT_ROLES = ("text", "entry", "password text")


def text_fields(window):
    return [n for n in walk(window) if role(n) in TEXT_ROLES and showing(n)]


def focused_field(window):
    for node in walk(window):
        if role(node) in TEXT_ROLES and focused(node):
            return node
    return None


def choose(window, path, accept):
    title = name(window)
    # A save panel's name field has the focus and takes a whole path; open and folder panels show
    # their location field on Ctrl+L.
    field = focused_field(window)
    if field is None:
        if not focus(title):
            return False
        xdotool("key", "--clearmodifiers", "ctrl+l")
        for _ in range(20):
            time.sleep(0.2)
            field = focused_field(window)
            if field is not None:
                break
    if field is None:
        return False
    try:
        field.queryEditableText().setTextContents(path)
    except Exception:
        if not focus(title):
            return False
        xdotool("key", "--clearmodifiers", "ctrl+a")
        xdotool("type", "--delay", "5", path)
    time.sleep(0.3)
    target = button(window, accept) if accept else None
    if target is not None:
        press(target)
    elif focus(title):
        xdotool("key", "--clearmodifiers", "Return")
    else:
        return False
    if gone(window):
        return True
    # A folder chooser may go into the folder first; its accept button then picks it.
    target = button(window, accept) if accept else None
    if target is not None:
        press(target)
    return gone(window)


def gone(window, seconds=5):
    for _ in range(int(seconds / 0.25)):
        time.sleep(0.25)
        if not any(w == window for w in windows()) or not showing(window):
            return True
    return False


def states(node):
    try:
        return [s.value_nick for s in node.getState().getStates()]
    except Exception:
        return []


def main(argv):
    if len(argv) >= 1 and argv[0] == "list":
        print(json.dumps([describe(w) for w in windows()]))
        return 0
    if len(argv) == 3 and argv[0] == "press":
        window = find_window(argv[1])
        target = window and button(window, argv[2])
        if not target:
            return NOT_SHOWN
        press(target)
        print(json.dumps({"pressed": argv[2], "window": name(window)}))
        return 0
    if len(argv) == 2 and argv[0] == "tree":
        window = find_window(argv[1])
        if window is None:
            return NOT_SHOWN
        out = []

        def add(node, depth):
            out.append([depth, role(node), name(node), states(node)])
            for child in children(node):
                add(child, depth + 1)

        add(window, 0)
        print(json.dumps(out))
        return 0
    if len(argv) == 2 and argv[0] == "close":
        window = find_window(argv[1])
        if window is None or not focus(name(window)):
            return NOT_SHOWN
        xdotool("key", "--clearmodifiers", "ctrl+w")
        if not gone(window):
            return 1
        print(json.dumps({"closed": name(window)}))
        return 0
    if len(argv) == 3 and argv[0] == "fill":
        window = find_window(argv[1])
        fields = text_fields(window) if window is not None else []
        if not fields:
            return NOT_SHOWN
        editable = fields[0].queryEditableText()
        editable.setTextContents(argv[2])
        text = fields[0].queryText()
        if text.getText(0, text.characterCount) != argv[2]:
            return 1
        print(json.dumps({"filled": argv[2], "window": name(window)}))
        return 0
    if len(argv) in (3, 4) and argv[0] == "choose":
        window = find_window(argv[1], dialogs_only=True)
        if window is None:
            return NOT_SHOWN
        if not choose(window, argv[2], argv[3] if len(argv) == 4 else None):
            return 1
        print(json.dumps({"chosen": argv[2], "window": name(window)}))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
