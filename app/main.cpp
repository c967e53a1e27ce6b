// QUILLOR Redo, the desktop app: a status item in the system tray that starts
// the bridge daemon, pairs phones and shows their state. It keeps running
// without a window; Quit in its menu, SIGTERM or SIGINT end it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "app/ui/app_delegate.h"
#include "app/ui/ui_view.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char c = 1;
  (void)!::write(signalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("QUILLOR-Redo"));
  QApplication::setQuitOnLastWindowClosed(false);
  // The status menu shows phone names too.
  quillor::app::preferColourEmoji();

  // SIGTERM and SIGINT take the same way out as Quit, so the daemon goes too.
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
  }
  QSocketNotifier stopSignals(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&stopSignals, &QSocketNotifier::activated, &app,
                   [] { QCoreApplication::quit(); });

  quillor::app::AppDelegate delegate;
  if (!delegate.applicationDidFinishLaunching()) return 0;
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                   [&delegate] { delegate.applicationWillTerminate(); });
  return QApplication::exec();
}
