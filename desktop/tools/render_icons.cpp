// Writes the launcher's icon files from its drawing: desktop/icons/scalable/com.marrowby.app.svg
// rendered at each size desktops draw application icons at, as DIR/NxN/com.marrowby.app.png. Run
// after a change of the drawing (the launcher's tests compare the files with it):
//   cmake --build --preset release --target marrowby_render_icons
//   build/release/marrowby_render_icons desktop/icons
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: marrowby_render_icons ICON_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string svg = (dir / "scalable" / "com.marrowby.app.svg").string();
  for (int size : {MARROWBY_ICON_SIZES}) {
    GError* error = nullptr;
    GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(svg.c_str(), size, size, &error);
    const std::filesystem::path folder = dir / (std::to_string(size) + "x" + std::to_string(size));
    std::filesystem::create_directories(folder);
    const std::string png = (folder / "com.marrowby.app.png").string();
    if (icon == nullptr || !gdk_pixbuf_save(icon, png.c_str(), "png", &error, nullptr)) {
      std::fprintf(stderr, "%s: %s\n", png.c_str(),
                   error != nullptr ? error->message : "no error text");
      return 1;
    }
    g_object_unref(icon);
    std::printf("%s\n", png.c_str());
  }
  return 0;
}
