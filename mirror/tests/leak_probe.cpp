// Leaks on purpose from code of ours that GLib calls back, linked with the suppressions the
// sanitizer builds use: LeakSanitizer must still report these leaks.
#include <giomm.h>
#include <glib-object.h>

#include <cstring>
#include <iostream>

namespace {

char* volatile kept = nullptr;

void leak() {
  kept = g_strdup("leaked on purpose");
  kept = nullptr;
}

void leak_on_activate() { leak(); }

struct LeakyThing {
  GObject parent;
};
struct LeakyThingClass {
  GObjectClass parent_class;
};

G_DEFINE_TYPE(LeakyThing, leaky_thing, G_TYPE_OBJECT)

void leaky_thing_class_init(LeakyThingClass*) { leak(); }
void leaky_thing_init(LeakyThing*) {}

}  // namespace

// probe activate|class-init|none: where to leak; none runs the application without leaking.
int main(int argc, char** argv) {
  const std::string where = argc > 1 ? argv[1] : "";
  if (where != "activate" && where != "class-init" && where != "none") {
    std::cerr << "usage: leak_probe activate|class-init|none\n";
    return 2;
  }
  if (where == "class-init") g_object_unref(g_object_new(leaky_thing_get_type(), nullptr));
  Gio::init();
  auto app = Gio::Application::create("org.tarnquill.LeakProbe", Gio::Application::Flags::NON_UNIQUE);
  app->signal_activate().connect([&] {
    if (where == "activate") leak_on_activate();
  });
  char* no_args[] = {argv[0], nullptr};
  return app->run(1, no_args);
}
