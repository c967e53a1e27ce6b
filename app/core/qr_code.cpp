/*
 * Encodes the UTF-8 bytes of the text with libqrencode and paints each dark module as a solid
 * square on a white grayscale image with a quiet-zone border. A unique_ptr with QRcode_free owns
 * the encoder's result, so it is released on every return.
 */
#include "app/core/qr_code.h"

#include <qrencode.h>

#include <memory>

namespace quillor::app {

std::optional<QImage> generateQRImage(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(int(bytes.size()),
                        reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M),
      QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;
  const int modules = code->width + 2 * kQRQuietZoneModules;
  // A version-1 symbol is 21 modules wide, so this gives 21 + 8 = 29 modules and 290 pixels per
  // side.
  const int side = modules * kQRPixelsPerModule;
  QImage image(side, side, QImage::Format_Grayscale8);
  if (image.isNull()) return std::nullopt;
  image.fill(255);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // libqrencode sets bit 0 for a dark module; the higher bits describe the module's role and
      // are ignored.
      if (!(code->data[y * code->width + x] & 1)) continue;
      const int px = (x + kQRQuietZoneModules) * kQRPixelsPerModule;
      const int py = (y + kQRQuietZoneModules) * kQRPixelsPerModule;
      for (int dy = 0; dy < kQRPixelsPerModule; ++dy) {
        std::fill_n(image.scanLine(py + dy) + px, kQRPixelsPerModule, uchar(0));
      }
    }
  }
  return image;
}

}  // namespace quillor::app
