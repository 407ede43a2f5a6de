#!/usr/bin/python3
"""The window as assistive tools see it over AT-SPI: the window a frame named by its title, its
frames named by their captions, lamps named by their line and described "on" or "off", the
driving channel's bit labels as check boxes that can be toggled and the reading channel's
described by what they read, the readouts named after their captions with the hex they show as
their text and description, the slider named "Speed" and described by the wait it sets. Drives
the program through AT-SPI alone.

usage: atspi_window.py PATH/TO/dio-loopback
Runs inside a session bus of its own and an X display of its own (atspi_window.sh sets both up).
"""
import os
import subprocess
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# The bindings' older names for action calls are the ones every version has.
warnings.simplefilter("ignore", DeprecationWarning)
PROGRAM = sys.argv[1]
CAPTIONS = ["[ Channel 1 ]", "[ Channel 2 ]", "[Signal Display (HEX)]", "[Test Mode]", "[Speed]",
            "[Output CH]"] + [f"Port {c}{p}" for c in "12" for p in "CBA"]
WINDOW_TITLE = "Vornel(loopback) - simulated card"
LINES = [f"{c}{p}.{b}" for c in "12" for p in "ABC" for b in range(8)]


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def pump():
    """Lets the AT-SPI library take in what the program has announced."""
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def wait_for(what, check, seconds=10.0):
    deadline = time.monotonic() + seconds
    while True:
        pump()
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            fail(f"{what} (waited {seconds:.0f} s)")
        time.sleep(0.05)


def children(node):
    return [node.get_child_at_index(i) for i in range(node.get_child_count())]


def walk(node):
    yield node
    for child in children(node):
        if child is not None:
            yield from walk(child)


def fresh(node):
    node.clear_cache()
    return node


def role(node):
    return fresh(node).get_role_name()


def states(node):
    state_set = fresh(node).get_state_set()
    return {Atspi.StateType(s).value_nick for s in state_set.get_states()}


def find_application():
    desktop = Atspi.get_desktop(0)
    for app in children(desktop):
        if app is not None and app.get_name() == os.path.basename(PROGRAM):
            return app
    return None


def by_name(app):
    found = {}
    for node in walk(app):
        found.setdefault(fresh(node).get_name(), []).append(node)
    return found


def description(node):
    return fresh(node).get_description()


def text_of(node):
    """The node's text through its Text interface."""
    text = fresh(node).get_text_iface()
    if text is None:
        fail(f"{node.get_name()!r} has no text interface")
    return text.get_text(0, -1)


def labelled_by(node):
    names = []
    for relation in fresh(node).get_relation_set():
        if relation.get_relation_type() == Atspi.RelationType.LABELLED_BY:
            names += [relation.get_target(i).get_name() for i in range(relation.get_n_targets())]
    return names


def act(node, *actions):
    """Does the first of `actions` that the control offers."""
    names = [node.get_action_name(i) for i in range(node.get_n_actions())]
    for action in actions:
        if action in names:
            node.do_action(names.index(action))
            return
    fail(f"{node.get_name()!r} offers {names}, none of {actions}")


def main():
    Atspi.init()
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", KIVLIB_CARD="sim",
               QT_QPA_PLATFORM="xcb")
    for variable in ("QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI", "KIVLIB_TRACE"):
        env.pop(variable, None)
    program = subprocess.Popen([PROGRAM], env=env)
    try:
        run(program)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()


def run(program):
    app = wait_for("the program on the accessibility bus", find_application, 30)
    nodes = wait_for("the window's controls", lambda: (lambda n: n if "1A.0" in n else None)(
        by_name(app)))

    windows = children(app)
    if [(role(w), fresh(w).get_name()) for w in windows] != [("frame", WINDOW_TITLE)]:
        fail(f"the application's windows: {[(role(w), w.get_name()) for w in windows]}, not "
             f"one frame named {WINDOW_TITLE!r}")
    print(f"-- the window: a frame named {WINDOW_TITLE!r}")

    for caption in CAPTIONS:
        frames = [n for n in nodes.get(caption, []) if role(n) == "panel"]
        if len(frames) != 1:
            fail(f"frame {caption!r}: {len(frames)} panels of that name")
    lamps = {}
    for line in LINES:
        images = [n for n in nodes.get(line, []) if role(n) == "image"]
        if len(images) != 1:
            fail(f"lamp {line}: {len(images)} pictures of that name")
        lamps[line] = images[0]
    print(f"-- {len(CAPTIONS)} frames and {len(lamps)} lamps named")

    def lit():
        return sorted(line for line, lamp in lamps.items()
                      if fresh(lamp).get_description() == "on")

    for line, lamp in lamps.items():
        if fresh(lamp).get_description() != "off":
            fail(f"lamp {line} is described {lamp.get_description()!r} at start, not 'off'")

    # The readouts: named after their captions, which label them; empty at start.
    readouts = {}
    for name, caption in (("Output", "Output："), ("Input", "Input：")):
        found = [n for n in nodes.get(name, []) if role(n) == "label"]
        if len(found) != 1:
            fail(f"readout {name!r}: {len(found)} labels of that name")
        readouts[name] = found[0]
        if labelled_by(found[0]) != [caption]:
            fail(f"readout {name!r} is labelled by {labelled_by(found[0])}, not [{caption!r}]")
        if text_of(found[0]) != "" or description(found[0]) != "":
            fail(f"readout {name!r} shows {text_of(found[0])!r} at start")
    print("-- readouts named Output and Input, labelled by their captions, empty")

    # The slider: named "Speed", its value the wait in ms, described in words, also as it moves.
    sliders = [n for n in nodes.get("Speed", []) if role(n) == "slider"]
    if len(sliders) != 1:
        fail(f"{len(sliders)} sliders named 'Speed'")
    slider = sliders[0]
    value = fresh(slider).get_value_iface()
    if value.get_current_value() != 750 or description(slider) != "750 ms between steps":
        fail(f"the slider at start: {value.get_current_value()}, {description(slider)!r}")
    value.set_current_value(1000)
    wait_for("the slider described '1000 ms between steps'",
             lambda: description(slider) == "1000 ms between steps")
    value.set_current_value(1)
    wait_for("the slider described '1 ms between steps'",
             lambda: description(slider) == "1 ms between steps")
    value.set_current_value(750)
    wait_for("the slider back at 750", lambda: description(slider) == "750 ms between steps")
    print("-- slider 'Speed': 750, described '750 ms between steps', and as it moved")

    # The automatic test, started and stopped through the button's action.
    test = nodes["TEST~"][0]
    act(test, "Press")
    wait_for("lamps 1A.0 and 2A.0 described 'on' after the first step",
             lambda: lit() == ["1A.0", "2A.0"], 10)
    print("-- first step: 1A.0 and 2A.0 on")
    wait_for("the walk moving on", lambda: lit() not in ([], ["1A.0", "2A.0"]), 10)
    act(test, "Press")
    wait_for("TEST~ again after STOP!", lambda: fresh(test).get_name() == "TEST~")
    time.sleep(1.0)
    shown = wait_for("one lamp on in each row", lambda: (lambda l: l if len(l) == 2 else None)(
        lit()))
    if shown[0][1:] != shown[1][1:] or shown[0][0] != "1" or shown[1][0] != "2":
        fail(f"the rows show different lines after stopping: {shown}")
    time.sleep(0.5)
    if lit() != shown:
        fail("the lamps change after STOP!")
    # The readouts show the last step's words: its bit, in hex, on a good cable both.
    word = format(1 << (("ABC".index(shown[0][1]) * 8) + int(shown[0][3])), "X")
    for name, readout in readouts.items():
        if text_of(readout) != word or description(readout) != word:
            fail(f"readout {name} shows {text_of(readout)!r}, {description(readout)!r} after "
                 f"stopping at {shown}, not {word!r}")
    print(f"-- stopped with {shown} on, both readouts showing {word}")

    # At the slider's 1 ms the readouts change a thousand times a second: assistive tools are
    # told of what the screen shows, at most once a frame.
    told = {"Output": 0, "Input": 0}

    def heard(event):
        name = event.source.get_name() if event.source is not None else None
        if name in told:
            told[name] += 1

    listener = Atspi.EventListener.new(heard)
    listener.register("object:property-change:accessible-description")
    value.set_current_value(1)
    wait_for("the slider at 1 ms", lambda: description(slider) == "1 ms between steps")
    act(test, "Press")
    started = time.monotonic()
    while time.monotonic() - started < 2.0:
        pump()
        time.sleep(0.01)
    act(test, "Press")
    wait_for("TEST~ again after STOP!", lambda: fresh(test).get_name() == "TEST~")
    seconds = time.monotonic() - started
    time.sleep(0.2)
    pump()
    listener.deregister("object:property-change:accessible-description")
    for name, count in told.items():
        if not 10 <= count <= 75 * seconds:
            fail(f"readout {name} described anew {count} times in {seconds:.1f} s at 1 ms")
    value.set_current_value(750)
    wait_for("the slider back at 750", lambda: description(slider) == "750 ms between steps")
    print(f"-- at 1 ms for {seconds:.1f} s: the readouts described anew {told['Output']} and "
          f"{told['Input']} times")

    # Manual mode: the driving row's labels are check boxes.
    act(nodes["Manual"][0], "Press", "Toggle")
    labels = {}
    for line in LINES:
        candidates = [n for n in nodes.get(line, []) if role(n) != "image"]
        if len(candidates) != 1:
            fail(f"bit label {line}: {len(candidates)} of that name")
        labels[line] = candidates[0]

    def check_boxes():
        return sorted({line[0] for line, label in labels.items()
                       if role(label) == "check box" and "showing" in states(label)})

    driving = wait_for("one channel's bit labels as check boxes",
                       lambda: (lambda c: c[0] if len(c) == 1 else None)(check_boxes()))
    for line, label in labels.items():
        want = "check box" if line[0] == driving else "label"
        if role(label) != want:
            fail(f"bit label {line} is a {role(label)!r}, expected {want!r}")
        # A check box is checkable by its role (Qt's bridge passes on no separate state for it).
        if line[0] == driving and "checked" in states(label):
            fail(f"bit label {line} is checked on entering manual mode")
    print(f"-- manual mode, channel {driving} drives: its labels are unchecked check boxes")

    other = "2" if driving == "1" else "1"

    def described(channel):
        return {line: description(label) for line, label in labels.items() if line[0] == channel}

    def reads_one(channel):
        return sorted(line for line, d in described(channel).items() if d == "reads 1")

    # The reading channel's labels tell what their marks show; the driving ones only their check.
    if set(described(other).values()) != {"reads 0"}:
        fail(f"channel {other}'s labels on entering manual mode: {described(other)}")
    if set(described(driving).values()) != {""}:
        fail(f"the driving channel's labels are described: {described(driving)}")
    out_p, in_p = readouts["Output"], readouts["Input"]
    wait_for("both readouts cleared", lambda: text_of(out_p) == "" and text_of(in_p) == "")
    target = labels[f"{driving}A.3"]
    act(target, "Toggle")
    wait_for(f"{driving}A.3 checked", lambda: "checked" in states(target))
    wait_for("OutP and InP showing 8",
             lambda: all(text_of(r) == "8" and description(r) == "8" for r in (out_p, in_p)))
    wait_for(f"{other}A.3 alone described 'reads 1'",
             lambda: reads_one(other) == [f"{other}A.3"])
    if set(described(driving).values()) != {""}:
        fail(f"the driving channel's labels are described: {described(driving)}")
    act(target, "Toggle")
    wait_for(f"{driving}A.3 unchecked", lambda: "checked" not in states(target))
    wait_for("OutP showing 0", lambda: text_of(out_p) == "0" and description(out_p) == "0")
    wait_for(f"channel {other}'s labels all 'reads 0'", lambda: reads_one(other) == [])
    reading = labels[f"{other}A.3"]
    if reading.get_n_actions() != 0:
        fail(f"the reading channel's label {other}A.3 offers actions")
    print(f"-- {driving}A.3 toggled on and off through its action; the readouts and "
          f"{other}A.3's 'reads 1' followed")

    # The other channel chosen through its option: its labels become the check boxes.
    act(nodes[f"Ch{other}"][0], "Press", "Toggle")
    wait_for(f"channel {other}'s labels as check boxes", lambda: check_boxes() == [other])
    wait_for(f"channel {driving}'s labels described 'reads 0', channel {other}'s not described",
             lambda: set(described(driving).values()) == {"reads 0"}
             and set(described(other).values()) == {""})
    act(labels[f"{other}C.7"], "Toggle")
    wait_for(f"{driving}C.7 alone described 'reads 1'",
             lambda: reads_one(driving) == [f"{driving}C.7"])
    wait_for("OutP and InP showing 800000",
             lambda: all(text_of(r) == "800000" for r in (out_p, in_p)))
    print(f"-- Ch{other} chosen: its labels are the check boxes; {other}C.7 set, "
          f"{driving}C.7 reads 1")

    act(nodes["END!!!"][0], "Press")
    try:
        status = program.wait(10)
    except subprocess.TimeoutExpired:
        fail("the program still runs 10 s after END!!!")
    if status != 0:
        fail(f"END!!! ended the program with status {status}")
    print("PASS")


main()
