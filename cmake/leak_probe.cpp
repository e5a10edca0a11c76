// A program of the sanitizer tree that does one faulty thing, chosen by its argument, so the tests can check
// that the tree's default options and leak suppressions still report the program's own faults.

#include <QImage>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// A Qt image that the program allocates and loses: its pixels are in Qt's suppressed allocation, the image
// object is the program's own and must be reported.
[[gnu::noinline]] void lose_an_image() {
  auto* image = new QImage(64, 64, QImage::Format_RGB32);
  image->fill(0);
  image = nullptr;
}

// Signed overflow: the tree stops at the first undefined behaviour.
[[gnu::noinline]] int overflow(int by) {
  int total = INT_MAX;
  total += by;
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "image") == 0) {
    lose_an_image();
  } else if (argc == 2 && std::strcmp(argv[1], "overflow") == 0) {
    std::printf("%d\n", overflow(argc));
    std::printf("continued after undefined behaviour\n");
  } else if (argc == 2 && std::strcmp(argv[1], "clean") == 0) {
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(0);
  } else {
    std::fprintf(stderr, "usage: qv_leak_probe image|overflow|clean\n");
    return 2;
  }
  return 0;
}
