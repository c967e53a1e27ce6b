// gtest entry of the main window's tests: a QApplication on a virtual
// display of the program's own (Xvfb); Qt Quick draws in software. Without
// a display the tests do not run: the program fails and says why.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>

#include "tests/support/app/app_test_support.h"

int main(int argc, char** argv) {
  auto display = quillor::testing::startQtTestDisplay(argc, argv, {.screen = "1024x768x24"});
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().message().c_str());
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
