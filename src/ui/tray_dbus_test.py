#!/usr/bin/env python3
"""The Linux tray on a desktop of its own.

Runs under dbus-run-session with the paths of tray_testapp and of velloquin,
and starts an Xvfb of its own (the server picks a free display number
itself, so parallel tests never race for one):

  dbus-run-session -- /usr/bin/python3 tray_dbus_test.py build/.../tray_testapp build/velloquin

1. Without a session bus, or without any notification area, the program
   gets no tray.
2. With only an XEmbed tray (this script owns _NET_SYSTEM_TRAY_S<n>) it gets one.
3. With a StatusNotifierWatcher (this script, started before the program and
   owning org.kde.StatusNotifierWatcher) the script reads the menu over
   D-Bus (labels, the disabled status line, the check mark, the title that
   hosts show as the tooltip), follows engine changes, clicks the check item
   twice (the mark and the settings file follow each click), clicks "Fenster
   öffnen" and "Beenden" (the program saves and ends with status 0).
4. The window mode itself (velloquin gui) with that watcher and the openbox
   window manager: the window opens, closing it leaves the program and its
   tray running, "Fenster öffnen" brings a new window, the check item saves
   through the window mode, and "Beenden" saves and ends with status 0.
Every wait has a deadline; a failure prints the program's output.
"""

import json
import os
import queue
import select
import subprocess
import sys
import tempfile
import threading
import time

import gi

# GTK here and in the program would start the accessibility bus, which costs
# seconds and is not needed.
os.environ["NO_AT_BRIDGE"] = "1"
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

REGISTER_WAIT = 60  # the first registration can take seconds, more on a loaded machine
STEP_WAIT = 30


class Failure(Exception):
    pass


def pump_until(cond, timeout, what):
    """Runs this process's GLib loop until cond() holds."""
    ctx = GLib.MainContext.default()
    end = time.monotonic() + timeout
    while True:
        while ctx.pending():
            ctx.iteration(False)
        result = cond()
        if result:
            return result
        if time.monotonic() > end:
            raise Failure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.02)


class App:
    """tray_testapp with its output collected by reader threads."""

    def __init__(self, binary, env, args=()):
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True)
        self.lines = queue.Queue()
        self.out = []
        self.err = []
        self.readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.out, True), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.err, False), daemon=True),
        ]
        for r in self.readers:
            r.start()

    def _read(self, stream, keep, queued):
        for line in stream:
            keep.append(line)
            if queued:
                self.lines.put(line.rstrip("\n"))

    def wait_line(self, text, timeout=STEP_WAIT):
        def seen():
            while not self.lines.empty():
                if self.lines.get() == text:
                    return True
            return False
        pump_until(seen, timeout, f"the line {text!r} from the program")

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait_exit(self, timeout=STEP_WAIT):
        """Waits for the end and for all of the program's output."""
        pump_until(lambda: self.proc.poll() is not None and not any(r.is_alive() for r in self.readers),
                   timeout, "the program's end")
        return self.proc.returncode

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)

    def report(self):
        return "program stdout:\n" + "".join(self.out) + "program stderr:\n" + "".join(self.err)


class Watcher:
    """A StatusNotifierWatcher that records the items that register."""

    def __init__(self, bus):
        self.bus = bus
        self.items = []  # (bus name, object path)
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.reg = bus.register_object("/StatusNotifierWatcher", node.interfaces[0], self._call,
                                       self._get, None)
        self.owned = None
        self.owner = Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE,
                                                    lambda *a: self._set_owned(True),
                                                    lambda *a: self._set_owned(False))

    def _set_owned(self, owned):
        self.owned = owned

    def _call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            if service.startswith("/"):
                item = (sender, service)
            else:
                item = (service, "/StatusNotifierItem")
            self.items.append(item)
            conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (item[0] + item[1],)))
        invocation.return_value(None)

    def _get(self, conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [b + p for b, p in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)


def call(bus, name, path, iface, method, args, reply):
    return bus.call_sync(name, path, iface, method, args, GLib.VariantType.new(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def menu_layout(bus, name, path):
    """The menu's items as dicts: id, label, enabled, type, toggle-type, toggle-state."""
    _, (_, _, children) = call(bus, name, path, MENU, "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    items = []
    for child in children:
        cid, props, _ = child
        items.append({"id": cid, "label": props.get("label", ""), "enabled": props.get("enabled", True),
                      "type": props.get("type", "standard"), "toggle-type": props.get("toggle-type", ""),
                      "toggle-state": props.get("toggle-state", -1), "visible": props.get("visible", True)})
    return [i for i in items if i["visible"]]


def item_property(bus, name, path, prop):
    return call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", (ITEM, prop)), "(v)")[0]


def click(bus, name, path, item_id):
    call(bus, name, path, MENU, "Event", GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)),
         None)


def click_quit(bus, name, path, item_id):
    """Clicks an item that ends the program: it may end before it has answered the click (the
    bus then says the recipient disconnected without replying); its exit status tells."""
    try:
        click(bus, name, path, item_id)
    except GLib.Error as e:
        if "NoReply" not in str(e):
            raise


def saved_offer(config_home):
    path = os.path.join(config_home, "velloquin", "settings.json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f).get("offer")
    except (OSError, ValueError):
        return None


def scratch_env(root):
    """An environment whose settings and icon go to fresh folders under root."""
    env = dict(os.environ)
    home = os.path.join(root, "home")
    config = os.path.join(root, "config")
    run = os.path.join(root, "run")
    for d in (home, config, run):
        os.makedirs(d, mode=0o700)
    env.update(HOME=home, XDG_CONFIG_HOME=config, XDG_RUNTIME_DIR=run, VELLOQUIN_TRAY_ICON="light")
    return env, config, run


def start_xvfb():
    """An Xvfb on a display number of its choosing; sets DISPLAY."""
    r, w = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1000x900x24", "-nolisten", "tcp"],
                              pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    end = time.monotonic() + STEP_WAIT
    while not number.endswith(b"\n"):
        left = end - time.monotonic()
        if left <= 0 or not select.select([r], [], [], left)[0]:
            server.kill()
            raise Failure("Xvfb did not start")
        chunk = os.read(r, 16)
        if not chunk:
            server.kill()
            raise Failure(f"Xvfb ended with status {server.wait(10)}")
        number += chunk
    os.close(r)
    os.environ["DISPLAY"] = ":" + number.decode().strip()
    return server


def no_tray(binary, root, name, bus, why):
    env, _, _ = scratch_env(os.path.join(root, name))
    if bus is not None:
        env["DBUS_SESSION_BUS_ADDRESS"] = bus
    app = App(binary, env)
    try:
        app.wait_line("no tray", REGISTER_WAIT)
        if app.wait_exit() != 3:
            raise Failure(f"exit status {app.proc.returncode}, want 3")
        if not any(why in line for line in app.err):
            raise Failure(f"no log line with {why!r}")
    except Failure as e:
        raise Failure(f"{name}: {e}\n{app.report()}")
    finally:
        app.stop()


def no_session_bus(binary, root):
    no_tray(binary, root, "no session bus", "unix:path=" + os.path.join(root, "nobus"), "tray: no session bus")


def no_notification_area(binary, root):
    no_tray(binary, root, "no notification area", None, "tray: no notification area")


def xembed_only(binary, root):
    Gtk.init([])
    display = Gdk.Display.get_default()
    # The screen of ":99" or ":99.1" as the program's Xlib sees it.
    host_display = os.environ["DISPLAY"].rsplit(":", 1)[1]
    screen = host_display.split(".")[1] if "." in host_display else "0"
    selection = Gdk.Atom.intern(f"_NET_SYSTEM_TRAY_S{screen}", False)
    owner = Gtk.Invisible()
    if not Gtk.selection_owner_set(owner, selection, Gdk.CURRENT_TIME):
        raise Failure("could not take the XEmbed tray selection")
    display.sync()
    env, _, _ = scratch_env(os.path.join(root, "xembed"))
    app = App(binary, env)
    try:
        app.wait_line("tray up", REGISTER_WAIT)
        app.proc.stdin.close()
        if app.wait_exit() != 0:
            raise Failure(f"exit status {app.proc.returncode}")
    except Failure as e:
        raise Failure(f"with an XEmbed tray only: {e}\n{app.report()}")
    finally:
        app.stop()
        Gtk.selection_owner_set(None, selection, Gdk.CURRENT_TIME)
        display.sync()


def start_watcher():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = Watcher(bus)
    pump_until(lambda: watcher.owned is not None, STEP_WAIT, "the watcher's name")
    if not watcher.owned:
        raise Failure(f"could not own {WATCHER}")
    return bus, watcher


def status_notifier(binary, root, bus, watcher):

    env, config, run = scratch_env(os.path.join(root, "sni"))
    os.makedirs(os.path.join(config, "velloquin"))
    with open(os.path.join(config, "velloquin", "settings.json"), "w", encoding="utf-8") as f:
        json.dump({"relay": "localhost:7112", "channel": "public", "offer": False}, f)

    app = App(binary, env)
    try:
        app.wait_line("tray up", REGISTER_WAIT)
        name, path = pump_until(lambda: watcher.items and watcher.items[0], REGISTER_WAIT,
                                "the item's registration")
        menu = item_property(bus, name, path, "Menu")
        icon = item_property(bus, name, path, "IconName")
        if not icon.startswith(os.path.join(run, "velloquin") + "/"):
            raise Failure(f"icon {icon!r} is not in the runtime folder")
        with open(icon, "rb") as f:
            if f.read(8) != b"\x89PNG\r\n\x1a\n":
                raise Failure(f"icon {icon!r} is no PNG")

        def shows(status, offer):
            items = menu_layout(bus, name, menu)
            got = [(i["label"] if i["type"] != "separator" else "--") for i in items]
            want = ["Fenster öffnen", status, "--", "Eigenes Spiel anbieten", "--", "Beenden"]
            if got != want:
                return None
            st, of = items[1], items[3]
            if st["enabled"] or not items[0]["enabled"] or not of["enabled"]:
                return None
            if of["toggle-type"] != "checkmark" or of["toggle-state"] != (1 if offer else 0):
                return None
            if item_property(bus, name, path, "Title") != "Velloquin: " + status:
                return None
            return {i["label"]: i["id"] for i in items if i["type"] != "separator"}

        def expect(status, offer, what):
            last = []

            def check():
                r = shows(status, offer)
                if r is None:
                    last[:] = [menu_layout(bus, name, menu), item_property(bus, name, path, "Title")]
                return r
            try:
                return pump_until(check, STEP_WAIT, what)
            except Failure as e:
                raise Failure(f"{e}; last seen {last}")

        ids = expect("Relay getrennt", False, "the first menu")
        app.send('state Verbunden mit localhost:7112, Kanal "public"')
        expect("Relay verbunden", False, "the connected status line")
        app.send("state Getrennt: EOF")
        expect("Relay getrennt", False, "the disconnected status line")

        for offer in (True, False):
            click(bus, name, menu, ids["Eigenes Spiel anbieten"])
            expect("Relay getrennt", offer, f"the check mark {offer}")
            pump_until(lambda: saved_offer(config) is offer, STEP_WAIT, f"offer {offer} in the file")

        click(bus, name, menu, ids["Fenster öffnen"])
        app.wait_line("open")

        # Beenden saves even though the file holds the same values already.
        os.remove(os.path.join(config, "velloquin", "settings.json"))
        click_quit(bus, name, menu, ids["Beenden"])
        app.wait_line("quit")
        if app.wait_exit() != 0:
            raise Failure(f"Beenden: exit status {app.proc.returncode}")
        if saved_offer(config) is not False:
            raise Failure("Beenden did not write the settings")
    except Failure as e:
        raise Failure(f"with a StatusNotifierWatcher: {e}\n{app.report()}")
    finally:
        app.stop()


def tool(*argv, timeout=STEP_WAIT):
    """Runs an X tool to its end; its standard output."""
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
    if r.returncode != 0:
        raise Failure(f"{argv[0]} {argv[1] if len(argv) > 1 else ''}: status {r.returncode}: {r.stderr}")
    return r.stdout


def start_openbox(home):
    """The openbox window manager on the display, once it manages the screen.
    Its log goes under home: the user's cache folder is shared with every
    other display of a parallel test run."""
    env = dict(os.environ, XDG_CACHE_HOME=os.path.join(home, ".cache"))
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)

    def ready():
        r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True, timeout=STEP_WAIT)
        return "window id" in r.stdout
    try:
        pump_until(ready, STEP_WAIT, "openbox")
    except Failure:
        wm.kill()
        wm.wait(10)
        raise
    return wm


def visible_window(title):
    """The id of the visible top-level window with the exact title, or None."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True, timeout=STEP_WAIT)
    ids = r.stdout.split()
    return ids[0] if ids else None


def window_mode(velloquin, root, bus, watcher):
    env, config, _ = scratch_env(os.path.join(root, "gui"))
    os.makedirs(os.path.join(config, "velloquin"))
    settings = os.path.join(config, "velloquin", "settings.json")
    # A relay on a port of this machine that nobody listens on.
    with open(settings, "w", encoding="utf-8") as f:
        json.dump({"relay": "127.0.0.1:1", "channel": "public", "offer": True}, f)

    registered = len(watcher.items)
    wm = start_openbox(env["HOME"])
    app = App(velloquin, env, ["gui"])
    try:
        pump_until(lambda: len(watcher.items) > registered, REGISTER_WAIT, "the item's registration")
        name, path = watcher.items[-1]
        menu = item_property(bus, name, path, "Menu")
        ids = pump_until(lambda: {i["label"]: i["id"] for i in menu_layout(bus, name, menu)
                                  if i["type"] != "separator" and i["label"]} or None,
                         STEP_WAIT, "the menu")
        win = pump_until(lambda: visible_window("Velloquin"), REGISTER_WAIT, "the window")

        # Closing the window leaves the program, its engine and its tray.
        # A key that comes before the window manager has made the window
        # active is lost: it is sent again while the window stays.
        def closed():
            subprocess.run(["xdotool", "windowactivate", "--sync", win, "key", "--clearmodifiers", "alt+F4"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=STEP_WAIT)
            try:
                return pump_until(lambda: visible_window("Velloquin") is None, 3, "the window to close")
            except Failure:
                return False
        pump_until(closed, STEP_WAIT, "the window to close")
        if app.proc.poll() is not None:
            raise Failure(f"closing the window ended the program with status {app.proc.returncode}")
        if "Beenden" not in {i["label"] for i in menu_layout(bus, name, menu)}:
            raise Failure("the menu is gone after the window closed")

        click(bus, name, menu, ids["Fenster öffnen"])
        pump_until(lambda: visible_window("Velloquin"), STEP_WAIT, "a new window from the menu")

        click(bus, name, menu, ids["Eigenes Spiel anbieten"])
        pump_until(lambda: saved_offer(config) is False, STEP_WAIT, "offer false in the file")

        # Beenden saves even though the file holds the same values already.
        os.remove(settings)
        click_quit(bus, name, menu, ids["Beenden"])
        if app.wait_exit() != 0:
            raise Failure(f"Beenden: exit status {app.proc.returncode}")
        if saved_offer(config) is not False:
            raise Failure("Beenden did not write the settings")
    except (Failure, subprocess.TimeoutExpired, GLib.Error) as e:
        raise Failure(f"the window mode: {e}\n{app.report()}")
    finally:
        app.stop()
        wm.kill()
        wm.wait(10)


def main():
    if len(sys.argv) != 3:
        print("usage: tray_dbus_test.py TRAY_TESTAPP VELLOQUIN", file=sys.stderr)
        return 2
    binary, velloquin = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="vq-tray-") as root:
        xvfb = None
        try:
            xvfb = start_xvfb()
            for name, step in (("no session bus", no_session_bus),
                               ("no notification area", no_notification_area),
                               ("XEmbed tray only", xembed_only)):
                start = time.monotonic()
                step(binary, root)
                print(f"ok   {name} ({time.monotonic() - start:.1f} s)")
            bus, watcher = start_watcher()
            for name, step in (("StatusNotifierWatcher", lambda: status_notifier(binary, root, bus, watcher)),
                               ("the window mode", lambda: window_mode(velloquin, root, bus, watcher))):
                start = time.monotonic()
                step()
                print(f"ok   {name} ({time.monotonic() - start:.1f} s)")
        except Failure as e:
            print(f"FAIL {e}", file=sys.stderr)
            return 1
        finally:
            if xvfb is not None:
                xvfb.kill()
                xvfb.wait(10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
