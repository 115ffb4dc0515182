#include "mirror/video_paintable.h"

struct _TqVideoPaintable {
  GObject parent_instance;
  GdkTexture* texture;
};

static void tq_video_paintable_iface_init(GdkPaintableInterface* iface);

G_DEFINE_FINAL_TYPE_WITH_CODE(TqVideoPaintable, tq_video_paintable, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(GDK_TYPE_PAINTABLE, tq_video_paintable_iface_init))

static void tq_video_paintable_snapshot(GdkPaintable* paintable, GdkSnapshot* snapshot, double width,
                                        double height) {
  TqVideoPaintable* self = TQ_VIDEO_PAINTABLE(paintable);
  if (self->texture) gdk_paintable_snapshot(GDK_PAINTABLE(self->texture), snapshot, width, height);
}

static int tq_video_paintable_get_intrinsic_width(GdkPaintable* paintable) {
  TqVideoPaintable* self = TQ_VIDEO_PAINTABLE(paintable);
  return self->texture ? gdk_texture_get_width(self->texture) : 0;
}

static int tq_video_paintable_get_intrinsic_height(GdkPaintable* paintable) {
  TqVideoPaintable* self = TQ_VIDEO_PAINTABLE(paintable);
  return self->texture ? gdk_texture_get_height(self->texture) : 0;
}

static double tq_video_paintable_get_intrinsic_aspect_ratio(GdkPaintable* paintable) {
  TqVideoPaintable* self = TQ_VIDEO_PAINTABLE(paintable);
  if (!self->texture) return 0.0;
  return (double)gdk_texture_get_width(self->texture) / gdk_texture_get_height(self->texture);
}

static void tq_video_paintable_iface_init(GdkPaintableInterface* iface) {
  iface->snapshot = tq_video_paintable_snapshot;
  iface->get_intrinsic_width = tq_video_paintable_get_intrinsic_width;
  iface->get_intrinsic_height = tq_video_paintable_get_intrinsic_height;
  iface->get_intrinsic_aspect_ratio = tq_video_paintable_get_intrinsic_aspect_ratio;
}

static void tq_video_paintable_dispose(GObject* object) {
  TqVideoPaintable* self = TQ_VIDEO_PAINTABLE(object);
  g_clear_object(&self->texture);
  G_OBJECT_CLASS(tq_video_paintable_parent_class)->dispose(object);
}

static void tq_video_paintable_class_init(TqVideoPaintableClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = tq_video_paintable_dispose;
}

static void tq_video_paintable_init(TqVideoPaintable* self) { self->texture = NULL; }

TqVideoPaintable* tq_video_paintable_new(void) { return g_object_new(TQ_TYPE_VIDEO_PAINTABLE, NULL); }

void tq_video_paintable_set_texture(TqVideoPaintable* self, GdkTexture* texture) {
  const gboolean resized = !self->texture || !texture ||
                           gdk_texture_get_width(self->texture) != gdk_texture_get_width(texture) ||
                           gdk_texture_get_height(self->texture) != gdk_texture_get_height(texture);
  if (texture) g_object_ref(texture);
  g_clear_object(&self->texture);
  self->texture = texture;
  if (resized) gdk_paintable_invalidate_size(GDK_PAINTABLE(self));
  gdk_paintable_invalidate_contents(GDK_PAINTABLE(self));
}

GdkTexture* tq_video_paintable_get_texture(TqVideoPaintable* self) { return self->texture; }
