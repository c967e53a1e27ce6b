// QUILLOR Redo, the desktop app. For now it loads the shared configuration
// and the device identity and reports what it found; the status item and the
// windows arrive on top of this core.
#include <QCoreApplication>
#include <cstdio>

#include "app/core/app_log.h"
#include "app/core/config.h"
#include "app/core/device_identity.h"
#include "app/core/pairing_manager.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("QUILLOR-Redo"));

  const quillor::app::Config config = quillor::app::Config::load();
  if (!config.loadError().isEmpty()) {
    // The file is kept as it is: it may hold a paired phone's secret.
    std::fprintf(stderr, "quillor_redo: %s (the file is left unchanged; fix or remove %s)\n",
                 qPrintable(config.loadError()), qPrintable(quillor::app::Config::configPath()));
  }
  quillor::app::PairingManager pairing(quillor::app::DeviceIdentity::loadOrCreate());
  pairing.loadPairedPhones();
  quillor::app::appLog(QStringLiteral("[link] Device %1, %2 paired phone(s), daemon port %3")
                           .arg(pairing.identity().deviceId)
                           .arg(pairing.pairedPhones().size())
                           .arg(config.bridgeAPIPort));
  return config.loadError().isEmpty() ? 0 : 1;
}
