// quillor-screencapture: the Linux stand-in for macOS `screencapture`.
//
// Usage: quillor-screencapture [-x] FILE
//
// Captures the whole root window of the X display named by DISPLAY and
// writes it to FILE as an 8-bit RGB PNG (mode 0600, replacing a regular file
// of that name; a symlink is not followed). "-x" (no capture sound) is
// accepted and has nothing to do here. Exit status 0 on success; on failure
// one line on standard error and status 1 (2 for a usage error), and no
// partial FILE is left behind.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage = "usage: quillor-screencapture [-x] FILE";

// The last X protocol error, filled by the handler below instead of letting
// Xlib end the program.
std::string gXError;

int recordXError(Display* dpy, XErrorEvent* ev) {
  char text[256] = {};
  XGetErrorText(dpy, ev->error_code, text, sizeof text);
  gXError = text;
  return 0;
}

int failWith(const std::string& message, int status = 1) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return status;
}

// One colour channel of a TrueColor/DirectColor pixel, scaled to 8 bits.
struct Channel {
  unsigned long mask = 0;
  int shift = 0;
  unsigned long max = 0;

  explicit Channel(unsigned long m) : mask(m) {
    if (mask == 0) return;
    shift = std::countr_zero(mask);
    max = mask >> shift;
  }
  uint8_t operator()(unsigned long pixel) const {
    unsigned long v = (pixel & mask) >> shift;
    if (max == 255) return static_cast<uint8_t>(v);
    return static_cast<uint8_t>((v * 255 + max / 2) / max);
  }
};

// The image as tightly packed RGB rows, or an error text.
std::string toRgb(XImage* img, std::vector<uint8_t>& rgb) {
  if (img->red_mask == 0 || img->green_mask == 0 || img->blue_mask == 0) {
    return "could not capture the screen: unsupported visual (not TrueColor)";
  }
  Channel red(img->red_mask), green(img->green_mask), blue(img->blue_mask);
  const size_t width = static_cast<size_t>(img->width);
  const size_t height = static_cast<size_t>(img->height);
  rgb.resize(width * height * 3);
  const bool fast32 =
      img->bits_per_pixel == 32 &&
      img->byte_order == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
  uint8_t* out = rgb.data();
  for (size_t y = 0; y < height; ++y) {
    const char* row = img->data + y * static_cast<size_t>(img->bytes_per_line);
    for (size_t x = 0; x < width; ++x) {
      unsigned long pixel;
      if (fast32) {
        uint32_t p;
        std::memcpy(&p, row + x * 4, sizeof p);
        pixel = p;
      } else {
        pixel = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
      }
      *out++ = red(pixel);
      *out++ = green(pixel);
      *out++ = blue(pixel);
    }
  }
  return {};
}

// Grabs the root window of `displayName` as RGB.
std::string grabScreen(const char* displayName, int& width, int& height,
                       std::vector<uint8_t>& rgb) {
  Display* dpy = XOpenDisplay(displayName);
  if (dpy == nullptr) return std::string("could not open display ") + displayName;
  XSetErrorHandler(recordXError);
  Window root = DefaultRootWindow(dpy);
  XWindowAttributes attrs{};
  std::string err;
  if (XGetWindowAttributes(dpy, root, &attrs) == 0) {
    err = "could not capture the screen: cannot read the root window";
  } else {
    XImage* img = XGetImage(dpy, root, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    if (img == nullptr) {
      err =
          "could not capture the screen: " + (gXError.empty() ? "no image" : "X error: " + gXError);
    } else {
      width = img->width;
      height = img->height;
      err = toRgb(img, rgb);
      XDestroyImage(img);
    }
  }
  XCloseDisplay(dpy);
  return err;
}

// Writes the PNG to `path` (see the contract above).
std::string writePng(const std::string& path, int width, int height,
                     const std::vector<uint8_t>& rgb) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "could not create " + path + ": " + std::strerror(errno);
  FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    std::string err = "could not create " + path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  std::string err;
  if (png_image_write_to_stdio(&image, f, 0, rgb.data(), 0, nullptr) == 0) {
    err = std::string("could not write ") + path + ": " + image.message;
  }
  png_image_free(&image);
  if (std::fclose(f) != 0 && err.empty()) {
    err = "could not write " + path + ": " + std::strerror(errno);
  }
  if (!err.empty()) ::unlink(path.c_str());
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!endOfOptions && arg == "--") {
      endOfOptions = true;
    } else if (!endOfOptions && arg == "-x") {
      // No capture sound: there is none to begin with.
    } else if (!endOfOptions && arg.size() > 1 && arg[0] == '-') {
      return failWith("unknown option " + arg + "\n" + kUsage, 2);
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 1 || files[0].empty()) return failWith(kUsage, 2);
  const std::string& path = files[0];

  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return failWith("could not open display: DISPLAY is not set");
  }
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  if (std::string err = grabScreen(display, width, height, rgb); !err.empty()) {
    return failWith(err);
  }
  if (std::string err = writePng(path, width, height, rgb); !err.empty()) return failWith(err);
  return 0;
}
