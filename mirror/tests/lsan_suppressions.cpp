// Leaks of the libraries we use that LeakSanitizer reports at exit. Each entry names where the
// library itself allocates, never a library that calls back into our code (GLib's main loop,
// GObject's signals and class set-up, glibmm, GTK, GStreamer's streaming threads): an entry like
// that would also hide our own leaks made in those callbacks.
extern "C" const char* __lsan_default_suppressions() {
  // GLib never frees a quark table it has outgrown, so lock-free readers may still use it.
  // Whichever of these adds the quark that fills the table grows it.
  return "leak:g_intern_string\n"
         "leak:g_intern_static_string\n"
         "leak:g_quark_from_string\n"
         "leak:g_quark_from_static_string\n"
         // The first table comes from GLib's constructor, run by the loader before main: its frames
         // are named only with the C library's debug symbols, otherwise only the loader is.
         "leak:_dl_init\n"
         "leak:ld-linux\n"
         // Fontconfig keeps its patterns in caches through offsets LeakSanitizer cannot follow. It
         // never calls our code, so naming the whole library hides nothing of ours.
         "leak:libfontconfig.so\n";
}

// The allocation stacks must go through the libraries' frames, which have no frame pointers:
// without this they end at g_malloc and no entry above could match.
extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0"; }
