// GLib, GTK, GStreamer and fontconfig keep process-lifetime caches that LeakSanitizer
// reports at exit; leaks of our own code still fail the tests.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-4.so\n"
         "leak:libgstreamer-1.0.so\n"
         "leak:libgstbase-1.0.so\n"
         "leak:libfontconfig.so\n"
         "leak:libpango\n"
         "leak:libharfbuzz.so\n"
         "leak:libcairo.so\n"
         "leak:libX11.so\n"
         "leak:libEGL\n"
         "leak:libGLX\n"
         "leak:libgallium\n"
         "leak:swrast\n"
         "leak:libgtkmm\n"
         "leak:libglibmm\n"
         "leak:libgiomm\n"
         "leak:libsrt\n"
         "leak:/usr/lib/x86_64-linux-gnu/gstreamer-1.0/\n";
}
