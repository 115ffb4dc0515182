#pragma once
/* A GdkPaintable showing the latest decoded video frame at the video's own size. */
#include <gdk/gdk.h>

G_BEGIN_DECLS

#define TQ_TYPE_VIDEO_PAINTABLE (tq_video_paintable_get_type())
G_DECLARE_FINAL_TYPE(TqVideoPaintable, tq_video_paintable, TQ, VIDEO_PAINTABLE, GObject)

TqVideoPaintable* tq_video_paintable_new(void);
/* Shows `texture` (a reference is taken), a frame of a video of `width` x `height`, which is
   the paintable's intrinsic size whatever the texture's own size; a new size invalidates the
   size first. */
void tq_video_paintable_set_frame(TqVideoPaintable* self, GdkTexture* texture, int width, int height);
/* Called from each snapshot with the size the paintable is drawn at, in logical pixels. */
typedef void (*TqDrawSizeFunc)(double width, double height, gpointer data);
void tq_video_paintable_set_draw_size_func(TqVideoPaintable* self, TqDrawSizeFunc func, gpointer data);
/* The frame shown, or NULL before the first one; transfer none. */
GdkTexture* tq_video_paintable_get_texture(TqVideoPaintable* self);

G_END_DECLS
