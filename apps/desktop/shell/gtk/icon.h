// The program's picture: the window's icon and the tray's.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace desktop::gtk {

// The mark drawn at size by size pixels, RGBA; the caller owns it.
GdkPixbuf* DrawIcon(int size);

}  // namespace desktop::gtk
