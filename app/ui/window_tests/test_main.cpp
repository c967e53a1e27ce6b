// gtest entry of the main window's tests: a QApplication on a virtual
// display of its own (Xvfb), else on the offscreen platform; Qt Quick draws
// in software.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <csignal>

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= QByteArray(argv[i]).startsWith("--gtest_list_tests");
  QProcess xvfb;
  // A platform chosen by the caller (QT_QPA_PLATFORM) is kept.
  if (!listing && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
      !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
    xvfb.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    xvfb.start(QStringLiteral("Xvfb"),
               {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    if (xvfb.waitForReadyRead(10000)) {
      qputenv("DISPLAY", ":" + xvfb.readAll().trimmed());
      qputenv("QT_QPA_PLATFORM", "xcb");
    }
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt Quick's software renderer: the same pixels on every machine, and no
  // GL driver in the process.
  qputenv("QT_QUICK_BACKEND", "software");
  int rc = 0;
  {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    testing::InitGoogleTest(&argc, argv);
    rc = RUN_ALL_TESTS();
  }
  xvfb.terminate();
  xvfb.waitForFinished(3000);
  return rc;
}
