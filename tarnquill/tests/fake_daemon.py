"""Stands in for a running TarnQuill daemon on the session bus: a GApplication with the
"mirror" action that prints each activation's serial."""
from gi.repository import Gio, GLib

app = Gio.Application(application_id="space.orvel.TarnQuill", flags=Gio.ApplicationFlags.IS_SERVICE)
action = Gio.SimpleAction.new("mirror", GLib.VariantType.new("s"))
action.connect("activate", lambda _a, serial: print("mirror", repr(serial.get_string()), flush=True))
app.add_action(action)
app.connect("startup", lambda _app: print("ready", flush=True))
app.hold()
app.run(None)
