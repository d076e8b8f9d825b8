// Loaded (LD_PRELOAD) into the desktop portal's GNOME backend of a test session only. Mutter takes a
// remote-desktop session's Stop only from the bus connection that made it, the backend's, so a test ends the
// desktop's sessions as the desktop's own "stop sharing" does by asking the backend itself: it writes the
// session paths to $XDG_RUNTIME_DIR/quillora-stop-sessions and sends SIGUSR1; the backend calls Stop on each
// from its own connection and answers, one "stopped PATH" or "refused PATH" line each, in
// $XDG_RUNTIME_DIR/quillora-stop-sessions.done.
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <signal.h>

static gboolean stop_sessions(gpointer unused) {
  (void)unused;
  const char *run = g_getenv("XDG_RUNTIME_DIR");
  if (!run) return G_SOURCE_CONTINUE;
  g_autofree char *request = g_build_filename(run, "quillora-stop-sessions", NULL);
  g_autofree char *done = g_build_filename(run, "quillora-stop-sessions.done", NULL);
  g_autofree char *partial = g_strconcat(done, ".part", NULL);
  g_autofree char *paths = NULL;
  if (!g_file_get_contents(request, &paths, NULL, NULL)) return G_SOURCE_CONTINUE;
  g_unlink(request);
  // The connection the backend made its sessions on: the process's shared session bus.
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
  GString *answer = g_string_new(NULL);
  g_auto(GStrv) lines = g_strsplit(paths, "\n", -1);
  for (char **p = lines; *p; ++p) {
    if (!**p) continue;
    gboolean ok = FALSE;
    if (bus && g_variant_is_object_path(*p)) {
      GVariant *r = g_dbus_connection_call_sync(bus, "org.gnome.Mutter.RemoteDesktop", *p,
                                                "org.gnome.Mutter.RemoteDesktop.Session", "Stop", NULL, NULL,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, NULL, NULL);
      ok = r != NULL;
      if (r) g_variant_unref(r);
    }
    g_string_append_printf(answer, "%s %s\n", ok ? "stopped" : "refused", *p);
  }
  if (g_file_set_contents(partial, answer->str, -1, NULL)) g_rename(partial, done);
  g_string_free(answer, TRUE);
  return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) static void install(void) { g_unix_signal_add(SIGUSR1, stop_sessions, NULL); }
