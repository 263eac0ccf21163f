// The launcher's icon files show their drawing (the scalable icon) at every size desktops draw
// application icons at, and the window's embedded icon shows the same picture.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "shell/assets.h"

namespace marrowby_lib::shell {
extern const EmbeddedPageData kMarrowbyPage;
}

namespace {

const std::string kIconDir = MARROWBY_ICON_DIR;
const std::string kDrawing = kIconDir + "/scalable/com.marrowby.app.svg";

struct Unref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, Unref>;

Pixbuf load(const std::string& path, int size = -1) {
  GError* error = nullptr;
  GdkPixbuf* p = size > 0 ? gdk_pixbuf_new_from_file_at_size(path.c_str(), size, size, &error)
                          : gdk_pixbuf_new_from_file(path.c_str(), &error);
  EXPECT_NE(p, nullptr) << path << ": " << (error != nullptr ? error->message : "no error text");
  if (error != nullptr) g_error_free(error);
  return Pixbuf(p);
}

// One pixel as RGBA, from a pixbuf with or without an alpha channel.
struct Rgba {
  int c[4];
};
Rgba pixel(GdkPixbuf* p, int x, int y) {
  const int n = gdk_pixbuf_get_n_channels(p);
  const guchar* px = gdk_pixbuf_read_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * n;
  return {{px[0], px[1], px[2], n == 4 ? px[3] : 255}};
}

TEST(LauncherIcon, EverySizeIsTheDrawingRenderedAtThatSize) {
  for (int size : {MARROWBY_ICON_SIZES}) {
    SCOPED_TRACE(size);
    const std::string name = std::to_string(size) + "x" + std::to_string(size);
    Pixbuf png = load(kIconDir + "/" + name + "/com.marrowby.app.png");
    Pixbuf drawn = load(kDrawing, size);
    if (!png || !drawn) continue;
    ASSERT_EQ(gdk_pixbuf_get_width(png.get()), size);
    ASSERT_EQ(gdk_pixbuf_get_height(png.get()), size);
    EXPECT_EQ(gdk_pixbuf_get_n_channels(png.get()), 4);
    EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(png.get()), 8);
    // The renderer may round a little differently from one version to the next; a file left over
    // from another drawing differs by far more.
    int worst = 0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const Rgba a = pixel(png.get(), x, y), b = pixel(drawn.get(), x, y);
        for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(a.c[c] - b.c[c]));
      }
    EXPECT_LE(worst, 8) << name << " is not the drawing: run marrowby_render_icons";
    // Transparent corners, an opaque middle.
    EXPECT_EQ(pixel(png.get(), 0, 0).c[3], 0);
    EXPECT_EQ(pixel(png.get(), size - 1, size - 1).c[3], 0);
    EXPECT_EQ(pixel(png.get(), size / 2, size / 2).c[3], 255);
  }
}

// The window's icon is drawn by the build, with every pixel opaque or transparent: where the
// drawing at 32 pixels is wholly one or the other, so is the window's icon, and its colours are the
// drawing's (the edges of the shapes on the square may differ by their smoothing).
TEST(LauncherIcon, TheWindowIconShowsTheDrawing) {
  Pixbuf drawn = load(kDrawing, marrowby_lib::shell::kIconSize);
  ASSERT_TRUE(drawn);
  const int size = marrowby_lib::shell::kIconSize;
  const unsigned char* icon = marrowby_lib::shell::kMarrowbyPage.icon_rgba;
  long total = 0;
  int opaque = 0, worst = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const Rgba d = pixel(drawn.get(), x, y);
      const unsigned char* w = icon + (y * size + x) * 4;
      if (d.c[3] == 0 || d.c[3] == 255) EXPECT_EQ(w[3], d.c[3]) << "pixel " << x << "," << y;
      if (d.c[3] != 255 || w[3] != 255) continue;
      ++opaque;
      for (int c = 0; c < 3; ++c) {
        total += std::abs(w[c] - d.c[c]);
        worst = std::max(worst, std::abs(w[c] - d.c[c]));
      }
    }
  }
  ASSERT_GT(opaque, size * size * 3 / 4);
  EXPECT_LE(total / (opaque * 3.0), 3.0);
  EXPECT_LE(worst, 96);
}

}  // namespace
