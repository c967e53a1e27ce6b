// The QR code of the pairing offer: libqrencode at error-correction level M,
// drawn as a black-on-white bitmap with 10 × 10 pixels per module and a quiet
// zone of 4 modules around the symbol.
#pragma once

#include <QImage>
#include <QString>
#include <optional>

namespace quillor::app {

inline constexpr int kQRPixelsPerModule = 10;
inline constexpr int kQRQuietZoneModules = 4;

/// The code of the UTF-8 bytes of `text`; none when it cannot be encoded
/// (too long, out of memory).
std::optional<QImage> generateQRImage(const QString& text);

/// Modules across the image, quiet zone included.
inline int qrModulesAcross(const QImage& image) { return image.width() / kQRPixelsPerModule; }

}  // namespace quillor::app
