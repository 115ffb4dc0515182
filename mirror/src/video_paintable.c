/*
 * Shows the latest texture it was given, under a width and height that the caller sets apart from
 * the texture's own. Each new frame replaces the held reference and invalidates the paintable, so
 * GTK takes a fresh snapshot, and the snapshot hands the drawing on to the texture. Nothing here
 * locks, so setting frames, changing the callback and drawing have to stay on one thread.
 */
#include "mirror/video_paintable.h"

struct _TqVideoPaintable {
  GObject parent_instance;
  GdkTexture* texture;
  int width;
  int height;
  TqDrawSizeFunc draw_size_func;
  /* Borrowed: dispose does not free it, so the setter of the callback has to clear it before the
     data dies. */
  gpointer draw_size_data;
};

static void tq_video_paintable_iface_init(GdkPaintableInterface* iface);

G_DEFINE_FINAL_TYPE_WITH_CODE(TqVideoPaintable, tq_video_paintable, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(GDK_TYPE_PAINTABLE, tq_video_paintable_iface_init))

static void tq_video_paintable_snapshot(GdkPaintable* paintable, GdkSnapshot* snapshot, double width,
                                        double height) {
  TqVideoPaintable* self = TQ_VIDEO_PAINTABLE(paintable);
  /* Comes before the texture check, so the draw size is reported even while there is no frame. */
  if (self->draw_size_func) self->draw_size_func(width, height, self->draw_size_data);
  if (self->texture) gdk_paintable_snapshot(GDK_PAINTABLE(self->texture), snapshot, width, height);
}

static int tq_video_paintable_get_intrinsic_width(GdkPaintable* paintable) {
  return TQ_VIDEO_PAINTABLE(paintable)->width;
}

static int tq_video_paintable_get_intrinsic_height(GdkPaintable* paintable) {
  return TQ_VIDEO_PAINTABLE(paintable)->height;
}

static double tq_video_paintable_get_intrinsic_aspect_ratio(GdkPaintable* paintable) {
  TqVideoPaintable* self = TQ_VIDEO_PAINTABLE(paintable);
  /* GDK reads 0.0 as no intrinsic ratio. With a size of 1080 x 2400 the result is 0.45. */
  if (self->width <= 0 || self->height <= 0) return 0.0;
  return (double)self->width / self->height;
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

static void tq_video_paintable_init(TqVideoPaintable* self) {
  self->texture = NULL;
  self->width = 0;
  self->height = 0;
  self->draw_size_func = NULL;
  self->draw_size_data = NULL;
}

TqVideoPaintable* tq_video_paintable_new(void) { return g_object_new(TQ_TYPE_VIDEO_PAINTABLE, NULL); }

void tq_video_paintable_set_frame(TqVideoPaintable* self, GdkTexture* texture, int width, int height) {
  /* The first frame counts as a resize even if the numbers match. */
  const gboolean resized = !self->texture || width != self->width || height != self->height;
  /* Taken before the old reference is dropped, since both may be the same texture. */
  g_object_ref(texture);
  g_clear_object(&self->texture);
  self->texture = texture;
  self->width = width;
  self->height = height;
  if (resized) gdk_paintable_invalidate_size(GDK_PAINTABLE(self));
  gdk_paintable_invalidate_contents(GDK_PAINTABLE(self));
}

void tq_video_paintable_set_draw_size_func(TqVideoPaintable* self, TqDrawSizeFunc func, gpointer data) {
  self->draw_size_func = func;
  self->draw_size_data = data;
}

GdkTexture* tq_video_paintable_get_texture(TqVideoPaintable* self) { return self->texture; }
