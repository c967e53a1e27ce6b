/*
 * Runs the system-tray icon: a coloured dot for the connection state, with a tooltip, and a menu
 * of status, tools and config-warning lines plus actions that call the supplied callbacks.
 * setupIcon draws and shows the icon, setupMenu builds the menu, and updateMenuItems and
 * setConfigProblem refresh them later. updateMenuItems skips its work until setupMenu has run, and
 * setConfigProblem leaves the menu alone until then. A config problem is stored in configProblem_
 * and overrides the dot colour with yellow until it is cleared. The state last passed to setupIcon
 * is kept so that a change of problem can redraw the icon without a new state.
 */
#include "app/ui/status_item.h"

#include <QCursor>
#include <QKeySequence>
#include <QPainter>
#include <QPixmap>

#include "app/core/display_text.h"
#include "app/ui/palette.h"

namespace quillor::app {

StatusItem::StatusItem(const HealthChecker* healthChecker, Callbacks callbacks, QObject* parent)
    : QObject(parent), healthChecker_(healthChecker), callbacks_(std::move(callbacks)) {
  // A plain click on the icon pops the menu up at the cursor, but only once setupMenu has created
  // it.
  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger && menu_ != nullptr) menu_->popup(QCursor::pos());
  });
}

StatusItem::~StatusItem() { tray_.hide(); }

// Connecting, and any value the switch does not return for, falls through to orange.
QColor StatusItem::dotColor(ConnectionState state) {
  switch (state) {
    case ConnectionState::connected:
      return uiColor(UiColor::green);
    case ConnectionState::disconnected:
      return uiColor(UiColor::red);
    case ConnectionState::notPaired:
    case ConnectionState::authFailed:
      return uiColor(UiColor::yellow);
    case ConnectionState::connecting:
      break;
  }
  return uiColor(UiColor::orange);
}

// Two pixmaps, 18 and 36 pixels, each with the painter scaled so the same 12-unit circle sits 3
// units in from every edge.
QIcon StatusItem::makeIcon(const QColor& color) {
  QIcon icon;
  for (int scale : {1, 2}) {
    QPixmap pixmap(18 * scale, 18 * scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.scale(scale, scale);
    painter.drawEllipse(QRectF(3, 3, 12, 12));
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

// Only the first letter is upper-cased and the rest lowered, so a name such as "connected" reads
// "Connected".
QString StatusItem::toolTip(ConnectionState state) {
  const QString name = HealthChecker::rawValue(state);
  return QStringLiteral("QUILLOR Redo — ") + name.left(1).toUpper() + name.mid(1).toLower();
}

QString StatusItem::statusLine(ConnectionState state, const ServerInfo& info,
                               const QString& quillorURL) {
  // A phone's model or address within the bound of a text from outside,
  // isolated from the words before it; updateMenuItems cuts the line to the
  // menu's width. A blank model is a missing one.
  switch (state) {
    case ConnectionState::connected:
      return QStringLiteral("Connected to ") + (isBlankText(info.deviceModel)
                                                    ? readableAddress(quillorURL)
                                                    : readableName(info.deviceModel));
    case ConnectionState::disconnected:
      return QStringLiteral("Disconnected from ") + readableAddress(quillorURL);
    case ConnectionState::notPaired:
      return QStringLiteral("Not Paired");
    case ConnectionState::authFailed:
      return QStringLiteral("Auth Failed");
    case ConnectionState::connecting:
      break;
  }
  return QStringLiteral("Connecting...");
}

QString StatusItem::toolsLine(ConnectionState state, const ServerInfo& info) {
  // A tool count of zero, or any state other than connected, shows dashes.
  if (state == ConnectionState::connected && info.toolCount >= 1) {
    return QStringLiteral("Tools: %1 registered").arg(info.toolCount);
  }
  return QStringLiteral("Tools: --");
}

QString StatusItem::configProblemTitle(const ConfigFileProblem& problem) {
  return problem.kind == ConfigFileProblem::Kind::unwritable
             ? QStringLiteral("Config file cannot be written")
             : QStringLiteral("Broken config file");
}

QStringList StatusItem::configProblemLines(const ConfigFileProblem& problem) {
  // Always two lines; setConfigProblem indexes both and uses two empty strings when there is no
  // problem.
  return {configProblemTitle(problem) + QStringLiteral(": ") + readableName(problem.path),
          QStringLiteral("Changes are not saved until it is fixed or removed")};
}

void StatusItem::setPhoneText(QAction* action, const QString& text) {
  // Needs menu_ for its font metrics, so it must not be called before setupMenu.
  const QString shown = menu_->fontMetrics().elidedText(text, Qt::ElideRight, kMenuTextWidth);
  // A "&" stays a character, not the mark of a shortcut key.
  action->setText(QString(shown).replace(QLatin1Char('&'), QStringLiteral("&&")));
  // The tooltip carries the full unescaped text only when the line was cut, and is cleared
  // otherwise.
  action->setToolTip(shown == text ? QString() : text);
}

QColor StatusItem::currentDotColor() const {
  return configProblem_ ? uiColor(UiColor::yellow) : dotColor(state_);
}

void StatusItem::setConfigProblem(const std::optional<ConfigFileProblem>& problem) {
  // Compared before assignment so that the icon is redrawn only on a real change, and only if
  // setupIcon has already shown it.
  const bool changed = problem != configProblem_;
  configProblem_ = problem;
  if (changed && iconShown_) setupIcon(state_);
  // Before setupMenu there are no lines to update; setupMenu calls this itself to apply a stored
  // problem.
  if (configFileMenuItem_ == nullptr) return;
  const QStringList lines = problem ? configProblemLines(*problem) : QStringList{{}, {}};
  configFileMenuItem_->setText(lines[0]);
  configNoticeMenuItem_->setText(lines[1]);
  configFileMenuItem_->setVisible(problem.has_value());
  configNoticeMenuItem_->setVisible(problem.has_value());
}

void StatusItem::setupIcon(ConnectionState state) {
  // Remembered so that setConfigProblem can redraw with the same state.
  state_ = state;
  iconShown_ = true;
  tray_.setIcon(makeIcon(currentDotColor()));
  tray_.setToolTip(configProblem_ ? toolTip(state) + QLatin1Char('\n') +
                                        configProblemLines(*configProblem_).join(QLatin1Char('\n'))
                                  : toolTip(state));
  tray_.show();
}

void StatusItem::setupMenu() {
  menu_ = std::make_unique<QMenu>();
  menu_->setToolTipsVisible(true);  // the whole of a cut line
  // Each callback is copied into its action when the menu is built; an empty one makes the action
  // do nothing.
  auto call = [](const std::function<void()>& f) {
    return [f] {
      if (f) f();
    };
  };
  statusMenuItem_ = menu_->addAction(QStringLiteral("Connecting..."));
  statusMenuItem_->setEnabled(false);
  toolsMenuItem_ = menu_->addAction(QStringLiteral("Tools: --"));
  toolsMenuItem_->setEnabled(false);
  // A warning to read, not greyed out: enabled lines that show the window.
  const QIcon warning = makeIcon(uiColor(UiColor::yellow));
  // Both warning lines open the main window, as Show Window does.
  configFileMenuItem_ = menu_->addAction(warning, QString(), call(callbacks_.onShowWindow));
  configNoticeMenuItem_ = menu_->addAction(QString(), call(callbacks_.onShowWindow));
  setConfigProblem(configProblem_);
  menu_->addSeparator();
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

void StatusItem::updateMenuItems(ConnectionState state, const ServerInfo& info) {
  // Skipped before setupMenu; the status line goes through setPhoneText for cutting and escaping
  // "&", while the tools line is set as it is.
  if (statusMenuItem_ == nullptr) return;
  setPhoneText(statusMenuItem_, statusLine(state, info, healthChecker_->config().quillorURL));
  toolsMenuItem_->setText(toolsLine(state, info));
}

}  // namespace quillor::app
