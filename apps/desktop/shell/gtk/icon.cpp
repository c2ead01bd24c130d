/*
 * Paints the mark pixel by pixel from each pixel's distance to the centre, giving every pixel one
 * colour and letting alpha alone make the shape.
 */
#include "apps/desktop/shell/gtk/icon.h"

#include <cmath>

namespace desktop::gtk {

GdkPixbuf* DrawIcon(int size) {
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  const int stride = gdk_pixbuf_get_rowstride(pix);
  guchar* px = gdk_pixbuf_get_pixels(pix);
  // At size 32 the centre is 15.5, the ring spans 10.88 to 14.72 and the dot's radius is 4.608.
  const double c = (size - 1) / 2.0, outer = size * 0.46, inner = size * 0.24;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      guchar* p = px + y * stride + x * 4;
      const double d = std::hypot(x - c, y - c);
      // A ring with a dot in its middle, in the product's violet.
      const bool ink = (d <= outer && d >= outer - size * 0.12) || d <= inner * 0.6;
      p[0] = 0x6d;
      p[1] = 0x4a;
      p[2] = 0xff;
      p[3] = ink ? 0xff : 0x00;
    }
  }
  return pix;
}

}  // namespace desktop::gtk
