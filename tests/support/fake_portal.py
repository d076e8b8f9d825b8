"""python3-dbusmock template: a desktop portal with RemoteDesktop, ScreenCast, Session and the host Registry,
enough for the host's session lifecycle. Start answers at once; a session that shows no restorable token
counts as one consent dialog (answered "allow").

Parameters (JSON, -p): version (RemoteDesktop version, default 2), screen_fails (a Start with a screen source
ends with code 2), stale_token_fails (a Start given an unknown token ends with code 2, not a dialog),
malformed_token_fails (SelectDevices refuses, with a D-Bus error, a token not of the portal's form),
remote_desktop (false: the portal has no RemoteDesktop interface at all, as sway's has none; ScreenCast stays),
create_session ("fails": CreateSession ends with code 2, as a GNOME backend with no mutter to drive does;
"error": its call is refused with a D-Bus error; "silent": it never answers).
Control methods on the main object (interface org.freedesktop.DBus.Mock): Log() -> the calls seen, one
string each; Dialogs() -> how many dialogs showed; CloseSessions() -> the desktop ends every session;
Sessions() -> the sessions made and still open (neither closed by their client nor ended by the desktop).
"""
import dbus
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
MAIN_OBJ = "/org/freedesktop/portal/desktop"
MAIN_IFACE = "org.freedesktop.portal.RemoteDesktop"
SYSTEM_BUS = False

SC = "org.freedesktop.portal.ScreenCast"
REG = "org.freedesktop.host.portal.Registry"
MOCK = "org.freedesktop.DBus.Mock"
REQ = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"

STATE = {}


def load(mock, parameters):
    STATE.update(version=int(parameters.get("version", 2)), screen_fails=bool(parameters.get("screen_fails")),
                 stale_token_fails=bool(parameters.get("stale_token_fails")),
                 malformed_token_fails=bool(parameters.get("malformed_token_fails")),
                 create_session=parameters.get("create_session", "answers"), log=[], dialogs=0, tokens=set(),
                 next_token=1, sessions={}, senders_seen=set(), open_sessions=[])
    mock.AddProperties(SC, {"version": dbus.UInt32(5)})
    if not parameters.get("remote_desktop", True):
        # Neither its methods nor its properties are there, nor in the introspection data.
        mock.methods.pop(MAIN_IFACE, None)
        mock.props.pop(MAIN_IFACE, None)
        return
    mock.AddProperties(MAIN_IFACE, {"version": dbus.UInt32(STATE["version"]),
                                    "AvailableDeviceTypes": dbus.UInt32(7)})


def note(sender, text):
    first = sender not in STATE["senders_seen"]
    STATE["senders_seen"].add(sender)
    STATE["log"].append(("first " if first else "") + text)


def sender_part(sender):
    return sender[1:].replace(".", "_")


def respond(mock, sender, options, code, results):
    path = "%s/request/%s/%s" % (MAIN_OBJ, sender_part(sender), options["handle_token"])
    mock.AddObject(path, REQ, {}, [])

    def emit():
        import dbusmock.mockobject as mo
        mo.objects[path].EmitSignal(REQ, "Response", "ua{sv}", [dbus.UInt32(code), results])
        mock.RemoveObject(path)  # a request ends with its response
        return False
    GLib.idle_add(emit)
    return dbus.ObjectPath(path)


@dbus.service.method(REG, in_signature="sa{sv}", out_signature="", sender_keyword="sender")
def Register(self, app_id, options, sender):
    note(sender, "Register " + app_id)


@dbus.service.method(MAIN_IFACE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
def CreateSession(self, options, sender):
    note(sender, "CreateSession")
    how = STATE["create_session"]
    if how == "error":
        raise dbus.exceptions.DBusException("Remote desktop sessions are not available here",
                                            name="org.freedesktop.DBus.Error.Failed")
    if how == "silent":
        return dbus.ObjectPath("%s/request/%s/%s" % (MAIN_OBJ, sender_part(sender), options["handle_token"]))
    if how == "fails":
        return respond(self, sender, options, 2, {})
    path = "%s/session/%s/%s" % (MAIN_OBJ, sender_part(sender), options["session_handle_token"])

    def close(obj):
        if path in STATE["open_sessions"]:
            STATE["open_sessions"].remove(path)
    self.AddObject(path, SESSION, {}, [("Close", "", "", close)])
    STATE["sessions"][path] = {"sources": False, "token": None, "persist": 0}
    STATE["open_sessions"].append(path)
    return respond(self, sender, options, 0, {"session_handle": path})


@dbus.service.method(MAIN_IFACE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
def SelectDevices(self, session, options, sender):
    s = STATE["sessions"][str(session)]
    s["persist"] = int(options.get("persist_mode", 0))
    s["token"] = options.get("restore_token")
    note(sender, "SelectDevices persist=%d token=%s" % (s["persist"], s["token"] or "-"))
    if s["token"] and not s["token"].startswith("tok-") and STATE["malformed_token_fails"]:
        raise dbus.exceptions.DBusException("Restore token is not a valid UUID string",
                                            name="org.freedesktop.portal.Error.InvalidArgument")
    return respond(self, sender, options, 0, {})


@dbus.service.method(SC, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
def SelectSources(self, session, options, sender):
    STATE["sessions"][str(session)]["sources"] = True
    note(sender, "SelectSources")
    return respond(self, sender, options, 0, {})


@dbus.service.method(MAIN_IFACE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
def Start(self, session, parent, options, sender):
    s = STATE["sessions"][str(session)]
    token = s["token"]
    restored = token is not None and token in STATE["tokens"]
    STATE["tokens"].discard(token)  # single-use
    note(sender, "Start " + ("restored" if restored else "dialog"))
    if token is not None and not restored and STATE["stale_token_fails"]:
        return respond(self, sender, options, 2, {})
    if not restored:
        STATE["dialogs"] += 1
    if s["sources"] and STATE["screen_fails"]:
        # As KDE's portal does: the failed session is closed too, its Closed right after the Response.
        request = respond(self, sender, options, 2, {})

        def closed():
            import dbusmock.mockobject as mo
            if str(session) in mo.objects:
                mo.objects[str(session)].EmitSignal(SESSION, "Closed", "a{sv}", [dbus.Dictionary({}, signature="sv")])
                self.RemoveObject(str(session))  # as the portal does with a session that ended
            return False
        GLib.idle_add(closed)
        return request
    results = {"devices": dbus.UInt32(3)}
    if s["sources"]:
        results["streams"] = dbus.Array([dbus.Struct((dbus.UInt32(40), dbus.Dictionary(
            {"position": dbus.Struct((dbus.Int32(0), dbus.Int32(0)), signature=None),
             "size": dbus.Struct((dbus.Int32(1280), dbus.Int32(720)), signature=None)}, signature="sv")),
            signature=None)], signature="(ua{sv})")
    if s["persist"] == 2 and STATE["version"] >= 2:
        t = "tok-%d" % STATE["next_token"]
        STATE["next_token"] += 1
        STATE["tokens"].add(t)
        results["restore_token"] = t
    return respond(self, sender, options, 0, results)


@dbus.service.method(MOCK, in_signature="", out_signature="as")
def Log(self):
    return STATE["log"]


@dbus.service.method(MOCK, in_signature="", out_signature="u")
def Dialogs(self):
    return STATE["dialogs"]


@dbus.service.method(MOCK, in_signature="", out_signature="as")
def Sessions(self):
    import dbusmock.mockobject as mo
    return dbus.Array([p for p in STATE["open_sessions"] if p in mo.objects], signature="s")


@dbus.service.method(MOCK, in_signature="", out_signature="")
def CloseSessions(self):
    import dbusmock.mockobject as mo
    for path in list(STATE["sessions"]):
        if path in mo.objects:
            mo.objects[path].EmitSignal(SESSION, "Closed", "a{sv}", [dbus.Dictionary({}, signature="sv")])
            self.RemoveObject(path)
    STATE["sessions"].clear()
