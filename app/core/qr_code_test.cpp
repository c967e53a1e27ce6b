// The QR code bitmap: whole 10-pixel modules on a white quiet zone, and the
// text read back by zbarimg from a PNG of it.
#include "app/core/qr_code.h"

#include <gtest/gtest.h>

#include <QProcess>

#include "tests/support/app/app_test_support.h"
#include "tests/support/temp_dir.h"

namespace quillor::app {
namespace {

TEST(QRCode, WholeModulesAndReadBack) {
  const QString text = QString::fromUtf8(
      R"({"d":"A7","k":"x\/y+z=","n":"N","name":"Mac – Büro","s":"sig","t":1,"v":1,"x":"X"})");
  const auto image = generateQRImage(text);
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->width(), image->height());
  ASSERT_EQ(image->width() % kQRPixelsPerModule, 0);
  const int modules = qrModulesAcross(*image);
  // Versions grow by 4 modules from 21; plus the quiet zone on both sides.
  EXPECT_EQ((modules - 2 * kQRQuietZoneModules - 21) % 4, 0);
  // Every module is one colour throughout, and only black and white occur.
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      const int v = qGray(image->pixel(mx * kQRPixelsPerModule, my * kQRPixelsPerModule));
      ASSERT_TRUE(v == 0 || v == 255);
      for (int d = 1; d < kQRPixelsPerModule; ++d) {
        ASSERT_EQ(qGray(image->pixel(mx * kQRPixelsPerModule + d, my * kQRPixelsPerModule + d)), v);
      }
    }
  }
  // The quiet zone is white.
  for (int i = 0; i < image->width(); ++i) ASSERT_EQ(qGray(image->pixel(i, 5)), 255);

  quillor::testing::TempDir dir;
  const QString png = QString::fromStdString(dir.file("code.png"));
  ASSERT_TRUE(image->save(png));
  QProcess zbar;
  zbar.start("zbarimg", {"--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", png});
  ASSERT_TRUE(zbar.waitForFinished(quillor::testing::kPeerWaitMs));
  EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), text);
}

TEST(QRCode, TooLongForAnyVersionGivesNothing) {
  EXPECT_FALSE(generateQRImage(QString(8000, 'a')).has_value());
}

}  // namespace
}  // namespace quillor::app
