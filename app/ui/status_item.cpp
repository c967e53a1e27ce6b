#include "app/ui/status_item.h"

#include <QCursor>
#include <QKeySequence>
#include <QPainter>
#include <QPixmap>

namespace quillor::app {

StatusItem::StatusItem(QString quillorURL, Callbacks callbacks, QObject* parent)
    : QObject(parent), quillorURL_(std::move(quillorURL)), callbacks_(std::move(callbacks)) {
  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger && menu_ != nullptr) menu_->popup(QCursor::pos());
  });
}

StatusItem::~StatusItem() { tray_.hide(); }

QColor StatusItem::dotColor(const QString& state) {
  if (state == QLatin1String("connected")) return QColor(52, 199, 89);
  if (state == QLatin1String("disconnected")) return QColor(255, 59, 48);
  if (state == QLatin1String("notPaired") || state == QLatin1String("authFailed")) {
    return QColor(255, 204, 0);
  }
  return QColor(255, 149, 0);  // connecting
}

QIcon StatusItem::makeIcon(const QString& state) {
  QIcon icon;
  for (int scale : {1, 2}) {
    QPixmap pixmap(18 * scale, 18 * scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(dotColor(state));
    painter.scale(scale, scale);
    painter.drawEllipse(QRectF(3, 3, 12, 12));
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

QString StatusItem::toolTip(const QString& state) {
  const QString name = state.isEmpty() ? state : state.left(1).toUpper() + state.mid(1).toLower();
  return QStringLiteral("QUILLOR Redo — ") + name;
}

QString StatusItem::statusLine(const QString& state, const QString& deviceModel,
                               const QString& quillorURL) {
  if (state == QLatin1String("connected")) {
    return QStringLiteral("Connected to ") + (deviceModel.isEmpty() ? quillorURL : deviceModel);
  }
  if (state == QLatin1String("disconnected")) {
    return QStringLiteral("Disconnected from ") + quillorURL;
  }
  if (state == QLatin1String("notPaired")) return QStringLiteral("Not Paired");
  if (state == QLatin1String("authFailed")) return QStringLiteral("Auth Failed");
  return QStringLiteral("Connecting...");
}

QString StatusItem::toolsLine(const QString& state, qint64 toolCount) {
  if (state == QLatin1String("connected") && toolCount >= 1) {
    return QStringLiteral("Tools: %1 registered").arg(toolCount);
  }
  return QStringLiteral("Tools: --");
}

void StatusItem::setupIcon(const QString& state) {
  tray_.setIcon(makeIcon(state));
  tray_.setToolTip(toolTip(state));
  tray_.show();
}

void StatusItem::setupMenu() {
  menu_ = std::make_unique<QMenu>();
  statusMenuItem_ = menu_->addAction(QStringLiteral("Connecting..."));
  statusMenuItem_->setEnabled(false);
  toolsMenuItem_ = menu_->addAction(QStringLiteral("Tools: --"));
  toolsMenuItem_->setEnabled(false);
  menu_->addSeparator();
  auto call = [](const std::function<void()>& f) {
    return [f] {
      if (f) f();
    };
  };
  pairMenuItem_ = menu_->addAction(QStringLiteral("Pair Phone"), call(callbacks_.onPairPhone));
  menu_->addSeparator();
  menu_->addAction(QStringLiteral("Show Window"), QKeySequence(Qt::CTRL | Qt::Key_W),
                   call(callbacks_.onShowWindow));
  menu_->addAction(QStringLiteral("Settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma),
                   call(callbacks_.onShowSettings));
  menu_->addSeparator();
  menu_->addAction(QStringLiteral("Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q),
                   call(callbacks_.onQuit));
  tray_.setContextMenu(menu_.get());
}

void StatusItem::updateMenuItems(const QString& state, const QString& deviceModel,
                                 qint64 toolCount) {
  if (statusMenuItem_ == nullptr) return;
  statusMenuItem_->setText(statusLine(state, deviceModel, quillorURL_));
  toolsMenuItem_->setText(toolsLine(state, toolCount));
}

}  // namespace quillor::app
