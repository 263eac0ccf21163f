// The launcher's icon file shows the picture that the window carries as its embedded icon.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>

#include "shell/assets.h"

namespace marrowby_lib::shell {
extern const EmbeddedPageData kMarrowbyPage;
}

namespace {

TEST(LauncherIcon, IsTheWindowIconPixelForPixel) {
  GError* error = nullptr;
  GdkPixbuf* png = gdk_pixbuf_new_from_file(MARROWBY_LAUNCHER_ICON, &error);
  ASSERT_NE(png, nullptr) << (error != nullptr ? error->message : "no error text");
  const int size = marrowby_lib::shell::kIconSize;
  EXPECT_EQ(gdk_pixbuf_get_width(png), size);
  EXPECT_EQ(gdk_pixbuf_get_height(png), size);
  EXPECT_EQ(gdk_pixbuf_get_n_channels(png), 4);
  EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(png), 8);
  if (gdk_pixbuf_get_width(png) == size && gdk_pixbuf_get_height(png) == size &&
      gdk_pixbuf_get_n_channels(png) == 4) {
    const guchar* pixels = gdk_pixbuf_read_pixels(png);
    const int stride = gdk_pixbuf_get_rowstride(png);
    const unsigned char* icon = marrowby_lib::shell::kMarrowbyPage.icon_rgba;
    for (int y = 0; y < size; ++y) {
      EXPECT_EQ(std::memcmp(pixels + y * stride, icon + y * size * 4, size * 4), 0) << "row " << y;
    }
  }
  g_object_unref(png);
}

}  // namespace
