// The desktop app's single view of the daemon and, through it, of the phone.
//
// At a fixed period HealthChecker asks the daemon's local API (127.0.0.1,
// the configured API port) for its status. The phone counts as connected
// only while it takes the Mac's authorised requests: without a paired phone
// the state is notPaired, and while the daemon reports that the phone
// refuses its authorisation, authFailed; while a daemon just started is
// still making its first attempt to reach the phone, a phone not connected
// yet reads connecting, not disconnected. While the phone is connected it
// also fetches the phone's task list and todos; it looks up the Mac's own
// Tailscale address; then it publishes all of it in one step. It also holds
// the operations built on the daemon's "tools/call" route (task actions, the
// phone screenshot) and the todo mirror with its due-date notifications.
//
// Threading: a HealthChecker lives on the app's main thread. Every method is
// called there, and every published property is written there: the HTTP
// exchanges run asynchronously through Qt's network stack on that thread, and
// only the Tailscale look-up (which may start a child process) runs on a
// worker of the checker's own pool, handing its result back to the main
// thread. A publish sets all the fields it changes first and then emits their
// change signals, so an observer never sees half a cycle. One health cycle
// runs at a time; a check() while one runs is dropped, not queued.
//
// When the app replaces the daemon (after a pairing or a removal), the
// checker drops what a cycle under way learns from the old daemon, reads
// "connecting" while none answers, and then checks often until the new
// daemon has the phone (or a limit passes), so that the views follow the new
// daemon at once and never show the old one's word as the new one's.
//
// Lifetime: the destructor stops the timers, ends a running Tailscale
// look-up and waits for its worker; replies still in flight are dropped.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimeZone>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/config.h"
#include "app/core/notifications.h"
#include "app/core/task_list.h"
#include "app/core/todo_mirror.h"
#include "base/context.h"

class QNetworkReply;

namespace quillor::app {

/// The daemon's last status as the app shows it.
struct ServerInfo {
  Q_GADGET
  Q_PROPERTY(qint64 toolCount MEMBER toolCount)
  Q_PROPERTY(QStringList namespaces MEMBER namespaces)
  Q_PROPERTY(QString deviceModel MEMBER deviceModel)
  Q_PROPERTY(QString deviceOS MEMBER deviceOS)
  Q_PROPERTY(QString tailscaleIP MEMBER tailscaleIP)
  Q_PROPERTY(qint64 uptimeSeconds MEMBER uptimeSeconds)
  Q_PROPERTY(QString targetURL MEMBER targetURL)

 public:
  qint64 toolCount = 0;
  QStringList namespaces;
  QString deviceModel;
  QString deviceOS;
  QString tailscaleIP;  // always empty; the Mac's own is localTailscaleIP
  qint64 uptimeSeconds = 0;
  QString targetURL;

  bool operator==(const ServerInfo&) const = default;
};

/// Seams and timings; the defaults are the app's.
struct HealthCheckerOptions {
  /// Limit of each request to the daemon.
  int requestTimeoutMs = 5000;
  /// How long a daemon that takes status requests but answers none counts as
  /// busy (a loaded machine; its status waits at most about a second for
  /// the phone); after that it is unreachable.
  int busyLimitMs = 15000;
  /// Period of the rapid task poll while tasks are active.
  int taskPollIntervalMs = 3000;
  /// Period of the todo refresh, and the delay of the due-date check after it.
  int todoCheckIntervalMs = 300000;
  int dueCheckDelayMs = 3000;
  /// Wall clock and time zone of the due-date rule and the screenshot name.
  std::function<QDateTime()> now;  // default: the current time
  QTimeZone timeZone = QTimeZone::systemTimeZone();
  /// Shows the due-date notifications; default: the desktop service on the
  /// session bus.
  std::shared_ptr<TodoNotifier> notifier;
  /// The Mac's Tailscale address (runs on a worker); default:
  /// detectLocalTailscaleIP.
  std::function<QString(const Context::Ptr&)> tailscaleLookup;
  /// Where screenshots go; default: the Desktop folder in the home folder.
  QString desktopDir;
  /// After a daemon restart: the pause between checks, and how long they
  /// come that often when the new daemon does not report the phone.
  int followPollMs = 500;
  int followLimitMs = 30000;
  /// Whether config.json lists a paired phone now; default: whether the
  /// launch-time configuration does. The app asks its pairing manager, which
  /// follows every pairing and removal.
  std::function<bool()> hasPairedPhone;
};

class HealthChecker : public QObject {
  Q_OBJECT

 public:
  enum class ConnectionState { connecting, connected, disconnected, notPaired, authFailed };
  Q_ENUM(ConnectionState)
  enum class ConnectionPath { wifi, tailscale, websocket, localhost, unknown };
  Q_ENUM(ConnectionPath)

  Q_PROPERTY(ConnectionState state READ state NOTIFY stateChanged)
  Q_PROPERTY(QString stateName READ stateName NOTIFY stateChanged)
  Q_PROPERTY(quillor::app::ServerInfo info READ info NOTIFY infoChanged)
  Q_PROPERTY(QList<quillor::app::TaskInfo> activeTasks READ activeTasks NOTIFY activeTasksChanged)
  Q_PROPERTY(
      QList<quillor::app::TaskInfo> historyTasks READ historyTasks NOTIFY historyTasksChanged)
  Q_PROPERTY(QList<quillor::app::TodoItem> todos READ todos NOTIFY todosChanged)
  Q_PROPERTY(QString localTailscaleIP READ localTailscaleIP NOTIFY localTailscaleIPChanged)
  Q_PROPERTY(bool wsConnected READ wsConnected NOTIFY wsConnectedChanged)
  Q_PROPERTY(QString jobChannelError READ jobChannelError NOTIFY jobChannelErrorChanged)
  Q_PROPERTY(bool bridgeRunning READ bridgeRunning NOTIFY bridgeRunningChanged)
  Q_PROPERTY(ConnectionPath connectionPath READ connectionPath NOTIFY connectionPathChanged)
  Q_PROPERTY(bool isChecking READ isChecking NOTIFY isCheckingChanged)

  /// What one status request gave.
  struct StatusOutcome {
    ConnectionState state = ConnectionState::connecting;
    ServerInfo info;
    bool wsConnected = false;
    /// Why the daemon's job channel is down when that is the daemon's own
    /// fault ("job_channel_error"); empty otherwise.
    QString jobChannelError;
    bool bridgeRunning = false;
    ConnectionPath path = ConnectionPath::unknown;
    /// The daemon took the request but did not answer within the limit (a
    /// loaded daemon): the last published state still holds.
    bool busy = false;
  };

  using ToolResult = std::function<void(std::optional<QByteArray>)>;
  using TasksResult = std::function<void(QList<TaskInfo>)>;
  using TodosResult = std::function<void(QList<TodoItem>)>;
  using StatusResult = std::function<void(StatusOutcome)>;
  using ScreenshotResult = std::function<void(bool ok, QString text)>;

  /// Starts nothing; `config` is the launch-time copy.
  explicit HealthChecker(Config config, HealthCheckerOptions options = {},
                         QObject* parent = nullptr);
  ~HealthChecker() override;
  HealthChecker(const HealthChecker&) = delete;
  HealthChecker& operator=(const HealthChecker&) = delete;

  /// "connecting", "connected", ... (the states' raw values).
  static QString rawValue(ConnectionState state);
  static QString rawValue(ConnectionPath path);
  /// What a status answer from the daemon (its HTTP status and body) says.
  /// `authorised`: this Mac holds a pairing (or a legacy API key) that the
  /// daemon presents to the phone. Without one the state is notPaired; with
  /// one, authFailed while the daemon reports "phone_auth_failed", else
  /// connected or disconnected as the daemon reports the phone, except that
  /// a phone not connected while the daemon reports "phone_link_starting"
  /// (its first attempt to reach the phone is under way) is connecting.
  static StatusOutcome readStatusAnswer(int httpStatus, const QByteArray& body, bool authorised);

  ConnectionState state() const { return state_; }
  QString stateName() const { return rawValue(state_); }
  const ServerInfo& info() const { return info_; }
  const QList<TaskInfo>& activeTasks() const { return activeTasks_; }
  const QList<TaskInfo>& historyTasks() const { return historyTasks_; }
  const QList<TodoItem>& todos() const { return todos_; }
  const QString& localTailscaleIP() const { return localTailscaleIP_; }
  bool wsConnected() const { return wsConnected_; }
  const QString& jobChannelError() const { return jobChannelError_; }
  bool bridgeRunning() const { return bridgeRunning_; }
  ConnectionPath connectionPath() const { return connectionPath_; }
  bool isChecking() const { return isChecking_; }
  bool isTaskPolling() const { return taskPollTimer_ != nullptr; }
  const QSet<QString>& notifiedTodoKeys() const { return notifiedTodoKeys_; }

  /// The launch-time configuration (the API port and the check period are
  /// read from it); the dashboard may change and save it.
  Config& config() { return config_; }
  const Config& config() const { return config_; }

  /// "http://127.0.0.1:<port>/api/v1/<route>".
  QUrl apiURL(const QString& route) const;
  /// The limit of requests sent from now on (HealthCheckerOptions).
  void setRequestTimeoutMs(int ms) { options_.requestTimeoutMs = ms; }

  /// Begins monitoring: one check now, the health timer, the todo mirror.
  Q_INVOKABLE void start();
  /// One health cycle, unless one is under way.
  Q_INVOKABLE void check();
  /// One status request.
  void doBridgeStatusCheck(StatusResult done);

  /// The daemon is going to be replaced: a cycle under way publishes
  /// nothing, the state reads connecting with the bridge down, and checks
  /// wait for daemonRestarted().
  void daemonRestarting();
  /// The new daemon was started (or its start failed): checks resume at once
  /// and repeat every followPollMs until it reports the phone connected or
  /// followLimitMs has passed.
  void daemonRestarted();
  bool isFollowingRestart() const { return following_; }

  // Tool calls and the task list.

  /// The JSON of the tool's result (an object or a list), or none on any
  /// failure; one more send after a transport failure, an HTTP status of
  /// 500 or more, or "rate_limited".
  void callTool(const QString& method, const QJsonObject& params, ToolResult done);
  /// The phone's tasks; empty on any failure.
  void doFetchTasks(TasksResult done);
  /// Fetches the tasks and publishes both lists.
  Q_INVOKABLE void fetchTasks();
  Q_INVOKABLE void startActiveTaskPolling();
  Q_INVOKABLE void stopActiveTaskPolling();
  Q_INVOKABLE void cancelTask(const QString& taskId);
  Q_INVOKABLE void retryTask(const QString& taskId);
  Q_INVOKABLE void clearHistory();
  /// Saves the phone's screen as a PNG on the Desktop: (true, its path) or
  /// (false, a message for the user).
  void takePhoneScreenshot(ScreenshotResult done);
  /// The same, told through phoneScreenshotTaken.
  Q_INVOKABLE void takePhoneScreenshot();

  // The todo mirror.

  /// The 300 s refresh with its due-date check (once).
  void startTodoChecking();
  /// The phone's todos; empty on any failure.
  void doFetchTodos(TodosResult done);
  /// Fetches the todos and publishes them.
  Q_INVOKABLE void fetchTodos();
  /// Notifies of the todos that are overdue or due within 30 minutes, once
  /// per todo and local day.
  Q_INVOKABLE void checkDueTodos();
  void sendTodoNotification(const QString& title, const QString& body, const QString& id);

 signals:
  void stateChanged();
  void infoChanged();
  void activeTasksChanged();
  void historyTasksChanged();
  void todosChanged();
  void localTailscaleIPChanged();
  void wsConnectedChanged();
  void jobChannelErrorChanged();
  void bridgeRunningChanged();
  void connectionPathChanged();
  void isCheckingChanged();
  /// Every finished health cycle, whether or not anything changed.
  void cycleFinished(quillor::app::HealthChecker::ConnectionState state,
                     const quillor::app::ServerInfo& info);
  void phoneScreenshotTaken(bool ok, const QString& text);

 private:
  struct Answer;
  struct Cycle;

  QDateTime now() const;
  /// This Mac holds a pairing or a legacy API key for the phone.
  bool authorised() const;
  /// POSTs `body` to `route`; `done` gets the answer, on this thread.
  void post(const QString& route, const QByteArray& body, std::function<void(Answer)> done);
  void sendToolCall(const QByteArray& body, bool first, ToolResult done);
  void lookUpTailscale(std::shared_ptr<Cycle> cycle);
  void publishCycle(const Cycle& cycle);
  void publishTasks(const QList<TaskInfo>& tasks);
  void setTodos(QList<TodoItem> todos);
  void noteTodoFailure(const QString& line, bool bridgeDown);
  void noteUnreachable(const QString& reason);
  void clearNext(std::shared_ptr<QList<TaskInfo>> tasks, int index, int cleared);

  Config config_;
  HealthCheckerOptions options_;

  ConnectionState state_ = ConnectionState::connecting;
  ServerInfo info_;
  QList<TaskInfo> activeTasks_;
  QList<TaskInfo> historyTasks_;
  QList<TodoItem> todos_;
  QString localTailscaleIP_;
  bool wsConnected_ = false;
  QString jobChannelError_;
  bool bridgeRunning_ = false;
  ConnectionPath connectionPath_ = ConnectionPath::unknown;

  QTimer* timer_ = nullptr;
  QTimer* taskPollTimer_ = nullptr;
  QTimer* todoCheckTimer_ = nullptr;
  QSet<QString> notifiedTodoKeys_;
  bool isChecking_ = false;
  QElapsedTimer busySince_;  // running while status requests go unanswered
  // The todo fetches that failed in a row, and the failure last logged: a
  // run is logged when it starts, when its kind changes and when it ends.
  int todoFailures_ = 0;
  QString todoFailure_;
  // Whether every failure of the run found the bridge not answering yet.
  bool todoFailuresWhileStarting_ = false;
  // The status checks in a row that found no daemon, and the reason last
  // logged (see noteUnreachable).
  int unreachableChecks_ = 0;
  QString unreachableReason_;
  bool bridgeAnswered_ = false;  // a status check has been answered since the start
  // Bumped when the daemon is replaced: a cycle of an older round publishes
  // nothing.
  quint64 round_ = 0;
  bool restarting_ = false;  // between daemonRestarting() and daemonRestarted()
  bool following_ = false;   // quick checks after a restart
  QElapsedTimer followingSince_;
  QTimer followTimer_;

  QNetworkAccessManager session_;
  Context::Ptr lifetime_;  // ends the Tailscale tool when the checker goes
  QThreadPool workers_;
};

}  // namespace quillor::app
