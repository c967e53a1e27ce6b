#include "app/core/health_checker.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMetaEnum>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QVariant>
#include <chrono>

#include "app/core/app_log.h"
#include "app/core/tailscale.h"
#include "base/text_format.h"

namespace quillor::app {

/// One exchange with the daemon as the checker reads it.
struct HealthChecker::Answer {
  // True only when the reply had an HTTP status and our limit had not fired. The body is read only
  // in that case.
  bool answered = false;  // an HTTP answer came (any status)
  int status = -1;
  QByteArray body;
  QString error;             // the transport failure's description
  // Set by the limit timer just before it aborts the reply, so the finished handler can tell our
  // timeout from any other transport failure.
  bool timedOut = false;     // our limit ended the request
  // Together with timedOut, this lets doBridgeStatusCheck tell a daemon that is slow to answer
  // from one that could not be reached at all.
  bool requestSent = false;  // the daemon had taken the whole request
};

/// What a health cycle gathers before it publishes.
struct HealthChecker::Cycle {
  // Copied from round_ when the cycle starts. publishCycle drops the cycle if round_ has moved on
  // since.
  quint64 round = 0;
  StatusOutcome status;
  QList<TaskInfo> tasks;
  QList<TodoItem> todos;
  QString tailscaleIP;
};

namespace {

// Reports whether the field really changed, so each property signal fires only on a real change
// and not on every cycle.
template <class T>
bool assign(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

// The first list holds the non-terminal tasks (the active ones), the second the terminal ones (the
// history). Each keeps the input order.
std::pair<QList<TaskInfo>, QList<TaskInfo>> splitTasks(const QList<TaskInfo>& tasks) {
  std::pair<QList<TaskInfo>, QList<TaskInfo>> split;
  for (const TaskInfo& t : tasks) (t.isTerminal() ? split.second : split.first).append(t);
  return split;
}

QByteArray compactJson(const QJsonObject& o) {
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// An integer member: a JSON number without fraction.
qint64 integerOr(const QJsonObject& o, const char* key) {
  // A missing member, a string, or a number with a fraction all give 0.
  const QVariant v = o.value(QLatin1String(key)).toVariant();
  return v.typeId() == QMetaType::LongLong ? v.toLongLong() : 0;
}

// All or nothing: a non-array, or an array with any non-string element, gives an empty list rather
// than a partial one.
QStringList textListOr(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isArray()) return {};
  QStringList out;
  for (const QJsonValue& e : v.toArray()) {
    if (!e.isString()) return {};
    out << e.toString();
  }
  return out;
}

}  // namespace

// Fills in every option left unset, so later code calls now, notifier, tailscaleLookup and
// hasPairedPhone without null checks. The default pairing check captures whether config_ had
// paired phones at construction time.
HealthChecker::HealthChecker(Config config, HealthCheckerOptions options, QObject* parent)
    : QObject(parent),
      config_(std::move(config)),
      options_(std::move(options)),
      lifetime_(Context::withCancel(Context::background())) {
  if (!options_.now) options_.now = [] { return QDateTime::currentDateTimeUtc(); };
  if (!options_.notifier) options_.notifier = std::make_shared<DesktopNotifier>();
  if (!options_.tailscaleLookup) options_.tailscaleLookup = detectLocalTailscaleIP;
  if (options_.desktopDir.isEmpty()) options_.desktopDir = QDir::homePath() + "/Desktop";
  if (!options_.hasPairedPhone) {
    options_.hasPairedPhone = [paired = !config_.pairedPhones.empty()] { return paired; };
  }
  // The daemon is on loopback: no proxy between, and no redirect to follow.
  session_.setProxy(QNetworkProxy::NoProxy);
  // One thread, so Tailscale lookups run one at a time, in the order their cycles asked for them.
  workers_.setMaxThreadCount(1);
  followTimer_.setSingleShot(true);
  // Drives the extra checks that follow a daemon restart until publishCycle sees the state settle.
  connect(&followTimer_, &QTimer::timeout, this, &HealthChecker::check);
}

// Stops the timers first so no new cycle starts. It then cancels the lifetime context, so a lookup
// still running sees done() and queues no publish, and waits for the worker before members go
// away.
HealthChecker::~HealthChecker() {
  for (QTimer* t : {timer_, taskPollTimer_, todoCheckTimer_}) {
    if (t) t->stop();
  }
  lifetime_->cancel();
  workers_.waitForDone();
}

// Takes the enum key's name from Qt's meta-object, for the state-change log line.
QString HealthChecker::rawValue(ConnectionState state) {
  return QString::fromLatin1(QMetaEnum::fromType<ConnectionState>().valueToKey(int(state)));
}

QString HealthChecker::rawValue(ConnectionPath path) {
  return QString::fromLatin1(QMetaEnum::fromType<ConnectionPath>().valueToKey(int(path)));
}

QDateTime HealthChecker::now() const { return options_.now(); }

QUrl HealthChecker::apiURL(const QString& route) const {
  return QUrl(
      QStringLiteral("http://127.0.0.1:%1/api/v1/%2").arg(config_.bridgeAPIPort).arg(route));
}

// Every daemon request is a JSON POST. done runs from the reply's finished signal with whatever
// the shared Answer gathered by then.
void HealthChecker::post(const QString& route, const QByteArray& body,
                         std::function<void(Answer)> done) {
  QNetworkRequest req(apiURL(route));
  req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  // A 3xx comes back as an answer with that status and is not followed.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = session_.post(req, body);
  auto answer = std::make_shared<Answer>();
  connect(reply, &QNetworkReply::requestSent, this, [answer] { answer->requestSent = true; });
  // Parented to the reply, so the timer goes away with it.
  auto* limit = new QTimer(reply);
  limit->setSingleShot(true);
  // timedOut must be set before abort(), because abort emits finished and the handler reads the
  // flag.
  connect(limit, &QTimer::timeout, reply, [answer, reply] {
    answer->timedOut = true;
    reply->abort();
  });
  limit->start(options_.requestTimeoutMs);
  connect(reply, &QNetworkReply::finished, this, [answer, reply, done = std::move(done)] {
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // After our timeout the reply counts as unanswered even if a status arrived. The fixed error
    // text keeps repeated timeouts equal for noteUnreachable's comparison.
    if (status.isValid() && !answer->timedOut) {
      answer->answered = true;
      answer->status = status.toInt();
      answer->body = reply->readAll();
    } else {
      answer->error =
          answer->timedOut ? QStringLiteral("The request timed out.") : reply->errorString();
    }
    done(std::move(*answer));
  });
}

// ---- the health cycle ------------------------------------------------------------

void HealthChecker::start() {
  // Runs one check at once, then every healthCheckIntervalSeconds, at least 1 s, so a configured 0
  // gives 1 s. The timer_ guard and startTodoChecking's own guard keep a second start() from
  // adding timers.
  check();
  if (!timer_) {
    timer_ = new QTimer(this);
    const qint64 period = std::max<qint64>(config_.healthCheckIntervalSeconds, 1);
    timer_->setInterval(std::chrono::seconds(period));
    connect(timer_, &QTimer::timeout, this, &HealthChecker::check);
    timer_->start();
  }
  startTodoChecking();
}

// At most one cycle is in flight: isChecking_ is cleared only in publishCycle. While a restart is
// pending, no cycle starts.
void HealthChecker::check() {
  if (isChecking_ || restarting_) return;
  isChecking_ = true;
  emit isCheckingChanged();
  auto cycle = std::make_shared<Cycle>();
  cycle->round = round_;
  doBridgeStatusCheck([this, cycle](StatusOutcome status) {
    cycle->status = std::move(status);
    if (cycle->status.busy || cycle->status.state != ConnectionState::connected) {
      lookUpTailscale(cycle);
      return;
    }
    doFetchTasks([this, cycle](QList<TaskInfo> tasks) {
      cycle->tasks = std::move(tasks);
      doFetchTodos([this, cycle](QList<TodoItem> todos) {
        cycle->todos = std::move(todos);
        lookUpTailscale(cycle);
      });
    });
  });
}

// The lookup gets the lifetime context so the destructor's cancel can end it. The result is handed
// back with a queued call, so publishCycle and every field it writes run on the checker's own
// thread.
void HealthChecker::lookUpTailscale(std::shared_ptr<Cycle> cycle) {
  const Context::Ptr ctx = lifetime_;
  auto lookup = options_.tailscaleLookup;
  workers_.start([this, cycle, ctx, lookup] {
    cycle->tailscaleIP = lookup(ctx);
    // Skipping the queued publish here means a destroyed checker is never invoked.
    if (ctx->done()) return;  // the checker is going away
    QMetaObject::invokeMethod(
        this, [this, cycle] { publishCycle(*cycle); }, Qt::QueuedConnection);
  });
}

// The round bump turns every cycle still in flight into a stale one. The busy window is cleared so
// the old daemon's slowness does not count against the new one.
void HealthChecker::daemonRestarting() {
  ++round_;
  restarting_ = true;
  following_ = false;
  followTimer_.stop();
  busySince_.invalidate();
  // What the old daemon says from now on is not published; the bridge is
  // down until the new one answers.
  Cycle down;
  // A default StatusOutcome, the same one readStatusAnswer returns for a non-200 answer, published
  // in the new round. The known Tailscale address is kept so it does not flicker.
  down.round = round_;
  down.tailscaleIP = localTailscaleIP_;
  publishCycle(down);
}

// Follow mode: publishCycle schedules a check every followPollMs until the state settles or
// followLimitMs has passed.
void HealthChecker::daemonRestarted() {
  restarting_ = false;
  following_ = true;
  followingSince_.start();
  check();
}

void HealthChecker::publishCycle(const Cycle& cycle) {
  // Leaves isChecking_ untouched. A restart's own down cycle, published in the new round, has
  // already cleared it.
  if (cycle.round != round_) return;  // learnt from a daemon that was replaced
  const ConnectionState old = state_;
  const StatusOutcome& s = cycle.status;
  bool stateC = false, infoC = false, tsC = false, wsC = false, runC = false, pathC = false;
  bool jobsC = false;
  bool activeC = false, historyC = false, todosC = false;
  // A busy cycle changes only bridgeRunning and the Tailscale address. State, info and the lists
  // stay as the last real answer left them.
  if (s.busy) {
    // The daemon is alive but slow to answer: keep the last state and lists.
    runC = assign(bridgeRunning_, true);
    tsC = assign(localTailscaleIP_, cycle.tailscaleIP);
  } else {
    stateC = assign(state_, s.state);
    infoC = assign(info_, s.info);
    tsC = assign(localTailscaleIP_, cycle.tailscaleIP);
    wsC = assign(wsConnected_, s.wsConnected);
    jobsC = assign(jobChannelError_, s.jobChannelError);
    runC = assign(bridgeRunning_, s.bridgeRunning);
    pathC = assign(connectionPath_, s.path);
    auto [active, history] = splitTasks(cycle.tasks);
    activeC = assign(activeTasks_, std::move(active));
    historyC = assign(historyTasks_, std::move(history));
    todosC = assign(todos_, cycle.todos);
  }
  // Signals fire only after every field is assigned, so a slot reading any property already sees
  // the whole cycle.
  if (stateC) emit stateChanged();
  if (infoC) emit infoChanged();
  if (tsC) emit localTailscaleIPChanged();
  if (wsC) emit wsConnectedChanged();
  if (jobsC) emit jobChannelErrorChanged();
  if (runC) emit bridgeRunningChanged();
  if (pathC) emit connectionPathChanged();
  if (activeC) emit activeTasksChanged();
  if (historyC) emit historyTasksChanged();
  if (todosC) emit todosChanged();
  // This only starts rapid polling. Polling stops itself once a poll finds no active task.
  if (!activeTasks_.isEmpty()) startActiveTaskPolling();
  // Sent for every published cycle, even when nothing changed.
  emit cycleFinished(state_, info_);
  // Cleared before the follow timer is armed, so the check it fires is not turned away.
  isChecking_ = false;
  emit isCheckingChanged();
  if (state_ != old) {
    // Logged only on a transition, not on every cycle.
    appLog(QStringLiteral("[link] State: %1 -> %2").arg(rawValue(old), rawValue(state_)));
    if (state_ == ConnectionState::authFailed) {
      appLog(QStringLiteral(
          "[link] The phone refuses this Mac's pairing: remove the phone and pair it again"));
    }
  }
  // For example, with followLimitMs 30000, a phone still disconnected 30 s after daemonRestarted
  // ends follow mode, and only the regular timer goes on.
  if (following_ && !restarting_) {
    // Settled: the new daemon has the phone, or there is no pairing to wait for.
    if (state_ == ConnectionState::connected || state_ == ConnectionState::notPaired ||
        followingSince_.elapsed() >= options_.followLimitMs) {
      following_ = false;
    } else {
      followTimer_.start(options_.followPollMs);
    }
  }
}

void HealthChecker::doBridgeStatusCheck(StatusResult done) {
  post(QStringLiteral("status"), QByteArrayLiteral("{}"), [this, done = std::move(done)](Answer a) {
    StatusOutcome out;
    if (!a.answered) {
      // Request taken, no answer yet: a loaded daemon may be late. Only a
      // daemon that stays silent beyond the busy limit is unreachable.
      const bool slow = a.timedOut && a.requestSent;
      // The busy window starts at the first slow answer of a run. With busyLimitMs 10000, slow
      // answers within 10 s of it count as busy and later ones as unreachable. Only an HTTP answer
      // or a restart resets it.
      if (slow && !busySince_.isValid()) busySince_.start();
      if (slow && busySince_.elapsed() <= options_.busyLimitMs) {
        appLog(QStringLiteral("[link] Bridge busy: no status answer within %1 ms")
                   .arg(options_.requestTimeoutMs));
        out.busy = true;
        out.bridgeRunning = true;
      } else {
        noteUnreachable(a.error);
      }
      done(out);
      return;
    }
    // Any HTTP answer, whatever its status, ends a busy run.
    busySince_.invalidate();
    // The "answers again" line appears only when the daemon had answered before. The first answer
    // after start-up is the daemon coming up, not a recovery.
    if (unreachableChecks_ > 0) {
      // A daemon that has not answered yet since the app started was only
      // starting: the state line says when it is up.
      if (bridgeAnswered_) {
        appLog(QStringLiteral("[link] Bridge answers again after %1 unanswered status checks")
                   .arg(unreachableChecks_));
      }
      unreachableChecks_ = 0;
      unreachableReason_.clear();
    }
    bridgeAnswered_ = true;
    // authorised() is evaluated at answer time, so a pairing made since the last cycle takes
    // effect here.
    done(readStatusAnswer(a.status, a.body, authorised()));
  });
}

// A daemon that stops answering (a restart, a crash) is logged when it
// stops and, when the reason changes, again; each quick check while it is
// down is not. The check that reaches it again says how many did not,
// unless it was the daemon's first answer.
void HealthChecker::noteUnreachable(const QString& reason) {
  // Every unreachable check is counted, but a line is logged only when the reason text changes.
  // For example, three "Connection refused" followed by a timeout log two lines and leave a count
  // of 4.
  ++unreachableChecks_;
  if (reason == unreachableReason_) return;
  unreachableReason_ = reason;
  appLog(QStringLiteral("[link] Bridge unreachable: %1").arg(reason));
}

// Either a paired phone or a non-empty API key counts as having something to present to the phone.
bool HealthChecker::authorised() const {
  return options_.hasPairedPhone() || !config_.apiKey.isEmpty();
}

// Works from its arguments alone. A non-200 status gives the default outcome, while any 200 marks
// the bridge running even if the body turns out to be unusable.
HealthChecker::StatusOutcome HealthChecker::readStatusAnswer(int httpStatus, const QByteArray& body,
                                                             bool authorised) {
  StatusOutcome out;
  if (httpStatus != 200) return out;
  out.bridgeRunning = true;
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  const QJsonObject root = doc.object();
  const QJsonValue ok = root.value(QLatin1String("ok"));
  const QJsonValue result = root.value(QLatin1String("result"));
  // The envelope must be {"ok": true, "result": {...}}. Anything else leaves the bridge running
  // with every other field at its default.
  if (!doc.isObject() || !ok.isBool() || !ok.toBool() || !result.isObject()) return out;
  const QJsonObject r = result.toObject();
  // The daemon counts a phone that answers at all as connected, even one
  // that refuses every request; connected here means a phone that takes the
  // Mac's authorised requests. Without an authorisation there is nothing to
  // present to the phone. A daemon still making its first attempt to reach
  // the phone has not found it missing yet: still connecting.
  const auto isTrue = [&r](const char* key) {
    const QJsonValue v = r.value(QLatin1String(key));
    return v.isBool() && v.toBool();
  };
  // The order is the precedence. For example, an authorised answer with both connected and
  // phone_auth_failed true reads as authFailed, and a missing authorisation reads as notPaired
  // whatever the daemon says.
  out.state = !authorised                     ? ConnectionState::notPaired
              : isTrue("phone_auth_failed")   ? ConnectionState::authFailed
              : isTrue("connected")           ? ConnectionState::connected
              : isTrue("phone_link_starting") ? ConnectionState::connecting
                                              : ConnectionState::disconnected;
  // A missing or non-boolean member reads as false, and a missing or non-string text member reads
  // as empty.
  out.wsConnected = r.value(QLatin1String("ws_connected")).toBool(false);
  out.jobChannelError = r.value(QLatin1String("job_channel_error")).toString();
  out.info.targetURL = r.value(QLatin1String("target_url")).toString();
  const QString path = r.value(QLatin1String("connection_path")).toString();
  // Any other value, a missing member included, reads as unknown.
  out.path = path == u"websocket"   ? ConnectionPath::websocket
             : path == u"wifi"      ? ConnectionPath::wifi
             : path == u"tailscale" ? ConnectionPath::tailscale
             : path == u"localhost" ? ConnectionPath::localhost
                                    : ConnectionPath::unknown;
  out.info.toolCount = integerOr(r, "tool_count");
  out.info.namespaces = textListOr(r, "namespaces");
  out.info.deviceModel = r.value(QLatin1String("device_model")).toString();
  out.info.deviceOS = r.value(QLatin1String("device_os")).toString();
  out.info.uptimeSeconds = integerOr(r, "uptime_seconds");
  return out;
}

// ---- tool calls and the task list ----------------------------------------------------

void HealthChecker::callTool(const QString& method, const QJsonObject& params, ToolResult done) {
  // Sends {"params":{"tool":method,"args":params}}, with params passed through as given.
  const QJsonObject body{{"params", QJsonObject{{"tool", method}, {"args", params}}}};
  sendToolCall(compactJson(body), true, std::move(done));
}

// Only the first attempt may retry, once: after no answer or a 5xx it waits 200 ms, after
// "rate_limited" 300 ms. Success yields the compact JSON of a result object or array; everything
// else yields nullopt.
void HealthChecker::sendToolCall(const QByteArray& body, bool first, ToolResult done) {
  post(QStringLiteral("tools/call"), body, [this, body, first, done = std::move(done)](Answer a) {
    // The timer's context is the checker, so a pending retry is dropped if the checker goes away.
    // body and done are copied into it.
    auto again = [&](int waitMs) {
      QTimer::singleShot(waitMs, this, [this, body, done] { sendToolCall(body, false, done); });
    };
    if (!a.answered) {
      if (first) return again(200);
      return done(std::nullopt);
    }
    if (first && a.status >= 500) return again(200);
    const QJsonObject reply = QJsonDocument::fromJson(a.body).object();
    const QJsonValue ok = reply.value(QLatin1String("ok"));
    // A body that is not JSON, or has no boolean "ok", fails without a retry.
    if (!ok.isBool()) return done(std::nullopt);
    const auto result = reply.constFind(QLatin1String("result"));
    if (ok.toBool() && result != reply.constEnd()) {
      if (result->isObject()) return done(compactJson(result->toObject()));
      if (result->isArray())
        return done(QJsonDocument(result->toArray()).toJson(QJsonDocument::Compact));
      return done(std::nullopt);
    }
    const QJsonValue code =
        reply.value(QLatin1String("error")).toObject().value(QLatin1String("code"));
    if (first && code.isString() && code.toString() == u"rate_limited") return again(300);
    done(std::nullopt);
  });
}

// A failed call gives an empty list, which callers publish as it is.
void HealthChecker::doFetchTasks(TasksResult done) {
  callTool(QStringLiteral("control.task_list"), {{"status", "all"}},
           [done = std::move(done)](std::optional<QByteArray> result) {
             done(result ? parseTaskListResult(*result) : QList<TaskInfo>{});
           });
}

// Touches only the two task lists and their signals, leaving connection state alone.
void HealthChecker::publishTasks(const QList<TaskInfo>& tasks) {
  auto [active, history] = splitTasks(tasks);
  const bool activeC = assign(activeTasks_, std::move(active));
  const bool historyC = assign(historyTasks_, std::move(history));
  if (activeC) emit activeTasksChanged();
  if (historyC) emit historyTasksChanged();
}

void HealthChecker::fetchTasks() {
  doFetchTasks([this](QList<TaskInfo> tasks) { publishTasks(tasks); });
}

// Does nothing while polling is already on. The poll stops itself when a fetch leaves no active
// task.
void HealthChecker::startActiveTaskPolling() {
  if (taskPollTimer_) return;
  taskPollTimer_ = new QTimer(this);
  taskPollTimer_->setInterval(options_.taskPollIntervalMs);
  connect(taskPollTimer_, &QTimer::timeout, this, [this] {
    doFetchTasks([this](QList<TaskInfo> tasks) {
      publishTasks(tasks);
      if (activeTasks_.isEmpty()) stopActiveTaskPolling();
    });
  });
  taskPollTimer_->start();
  appLog(QStringLiteral("[link] Started rapid task polling (3s)"));
}

// Clearing the pointer lets a later startActiveTaskPolling create a fresh timer.
void HealthChecker::stopActiveTaskPolling() {
  if (taskPollTimer_) {
    taskPollTimer_->stop();
    taskPollTimer_->deleteLater();
    taskPollTimer_ = nullptr;
  }
  appLog(QStringLiteral("[link] Stopped rapid task polling"));
}

void HealthChecker::cancelTask(const QString& taskId) {
  // The list is refetched whether or not the cancel succeeded.
  callTool(QStringLiteral("control.task_update"), {{"task_id", taskId}, {"status", "cancelled"}},
           [this](std::optional<QByteArray>) { fetchTasks(); });
}

// Tries task_retry first and falls back to setting the status to "pending". Either way, 500 ms
// later it refetches and turns rapid polling on.
void HealthChecker::retryTask(const QString& taskId) {
  auto finish = [this, taskId](bool queued) {
    if (queued) {
      appLog(QStringLiteral("[link] Retried task: %1").arg(taskId));
      // Shown as queued again until the next fetch tells otherwise.
      for (qsizetype i = 0; i < historyTasks_.size(); ++i) {
        if (historyTasks_[i].id != taskId) continue;
        TaskInfo moved = historyTasks_.takeAt(i);
        moved.status = QStringLiteral("pending");
        moved.progressStep = QStringLiteral("Re-queuing...");
        activeTasks_.append(std::move(moved));
        emit historyTasksChanged();
        emit activeTasksChanged();
        break;
      }
    } else {
      appLog(QStringLiteral("[link] Retry of task %1 failed").arg(taskId));
    }
    QTimer::singleShot(500, this, [this] {
      fetchTasks();
      startActiveTaskPolling();
    });
  };
  callTool(QStringLiteral("control.task_retry"), {{"task_id", taskId}},
           [this, taskId, finish](std::optional<QByteArray> result) {
             if (result) return finish(true);
             callTool(QStringLiteral("control.task_update"),
                      {{"task_id", taskId}, {"status", "pending"}},
                      [finish](std::optional<QByteArray> r) { finish(r.has_value()); });
           });
}

void HealthChecker::clearHistory() {
  // Works on a copy, so publishes that change historyTasks_ during the deletions do not disturb
  // the walk.
  clearNext(std::make_shared<QList<TaskInfo>>(historyTasks_), 0, 0);
}

// Deletes the copied history one task after the other, then refreshes.
void HealthChecker::clearNext(std::shared_ptr<QList<TaskInfo>> tasks, int index, int cleared) {
  // One task at a time: delete, or failing that set the status to "deleted". For example, 5 tasks
  // with 4 removed log "Cleared 4" and "Could not clear 1 of 5".
  if (index >= tasks->size()) {
    fetchTasks();
    appLog(QStringLiteral("[link] Cleared %1 history tasks").arg(cleared));
    if (cleared < tasks->size()) {
      appLog(QStringLiteral("[link] Could not clear %1 of %2 history tasks")
                 .arg(tasks->size() - cleared)
                 .arg(tasks->size()));
    }
    return;
  }
  const QString id = (*tasks)[index].id;
  callTool(QStringLiteral("control.task_delete"), {{"task_id", id}},
           [this, tasks, index, cleared, id](std::optional<QByteArray> result) {
             if (result) return clearNext(tasks, index + 1, cleared + 1);
             callTool(QStringLiteral("control.task_update"),
                      {{"task_id", id}, {"status", "deleted"}},
                      [this, tasks, index, cleared](std::optional<QByteArray> r) {
                        clearNext(tasks, index + 1, cleared + (r ? 1 : 0));
                      });
           });
}

void HealthChecker::takePhoneScreenshot() {
  // Reports the outcome through phoneScreenshotTaken: the saved path on success, the error text
  // otherwise.
  takePhoneScreenshot([this](bool ok, QString text) { emit phoneScreenshotTaken(ok, text); });
}

void HealthChecker::takePhoneScreenshot(ScreenshotResult done) {
  callTool(QStringLiteral("ui_capture_screenshot"), {},
           [this, done = std::move(done)](std::optional<QByteArray> result) {
             if (!result) return done(false, QStringLiteral("Failed to call screenshot tool"));
             const QJsonValue image =
                 QJsonDocument::fromJson(*result).object().value(QLatin1String("_image_base64"));
             const auto decoding = QByteArray::fromBase64Encoding(
                 image.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
             const QByteArray& decoded = decoding.decoded;
             // The data must be a string of valid base64 whose length is a multiple of 4, which
             // rejects unpadded data, and it must decode to at least one byte.
             if (!image.isString() || !decoding || decoded.isEmpty() ||
                 image.toString().size() % 4 != 0) {
               return done(false, QStringLiteral("No image data in response"));
             }
             // "QUILLOR-Screenshot-2026-03-05T14-07-09Z.png"; a name already
             // taken gets "-2", "-3", ... so no earlier screenshot is lost.
             const auto secs = std::chrono::seconds(now().toSecsSinceEpoch());
             const QString stamp =
                 QString::fromStdString(formatRFC3339(std::chrono::system_clock::time_point(secs)))
                     .replace(QLatin1Char(':'), QLatin1Char('-'));
             const QString base = options_.desktopDir + "/QUILLOR-Screenshot-" + stamp;
             QDir().mkpath(options_.desktopDir);
             // NewOnly fails on an existing file, so the name is claimed in one step. The names
             // tried are base.png, base-2.png, up to base-1000.png. An open failure for any other
             // reason ends the loop with that error.
             for (int n = 1; n <= 1000; ++n) {
               const QString path =
                   n == 1 ? base + ".png" : QStringLiteral("%1-%2.png").arg(base).arg(n);
               QFile file(path);
               if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
                 if (QFile::exists(path)) continue;
                 return done(false, "Failed to save: " + file.errorString());
               }
               // A short write or failed flush removes the partial file, so no broken image is
               // left behind.
               if (file.write(decoded) != decoded.size() || !file.flush()) {
                 const QString why = file.errorString();
                 file.remove();
                 return done(false, "Failed to save: " + why);
               }
               file.close();
               return done(true, path);
             }
             done(false, QStringLiteral("Failed to save: no free file name for ") + base + ".png");
           });
}

// ---- the todo mirror ---------------------------------------------------------------------

void HealthChecker::startTodoChecking() {
  if (todoCheckTimer_) return;
  fetchTodos();
  todoCheckTimer_ = new QTimer(this);
  todoCheckTimer_->setInterval(options_.todoCheckIntervalMs);
  connect(todoCheckTimer_, &QTimer::timeout, this, [this] {
    fetchTodos();
    QTimer::singleShot(options_.dueCheckDelayMs, this, &HealthChecker::checkDueTodos);
  });
  todoCheckTimer_->start();
}

void HealthChecker::doFetchTodos(TodosResult done) {
  post(QStringLiteral("todos"), QByteArrayLiteral("{}"),
       [this, zone = options_.timeZone, done = std::move(done)](Answer a) {
         if (!a.answered) {
           // Whether the bridge counts as down is read from bridgeRunning_ at answer time, as set
           // by the last published cycle.
           noteTodoFailure(QStringLiteral("[link] fetchTodos error: %1").arg(a.error),
                           !bridgeRunning_);
           return done({});
         }
         if (a.status != 200) {
           noteTodoFailure(QStringLiteral("[link] fetchTodos: HTTP %1").arg(a.status), false);
           return done({});
         }
         // The recovery line appears only if some failure in the run happened while the bridge was
         // up.
         if (todoFailures_ > 0) {
           // A bridge that was still starting needs no word when it answers:
           // the received line says so.
           if (!todoFailuresWhileStarting_) {
             appLog(QStringLiteral("[link] fetchTodos: the todos come through again after %1 "
                                   "failed fetches")
                        .arg(todoFailures_));
           }
           todoFailures_ = 0;
           todoFailure_.clear();
         }
         appLog(QStringLiteral("[link] fetchTodos: received %1 bytes").arg(a.body.size()));
         done(parseTodosReply(a.body, zone));
       });
}

// A run of failed todo fetches (the bridge not up yet, the phone refusing
// the Mac while it is not paired) is logged when it starts and when its kind
// changes, not at every fetch, each time in one line that says why; the fetch
// that succeeds again says how many failed.
void HealthChecker::noteTodoFailure(const QString& line, bool bridgeDown) {
  // The run counts as "while starting" only if every failure in it had the bridge down. For
  // example, two such failures followed by an HTTP 401 make it false, so the recovery gets logged.
  if (todoFailures_++ == 0) todoFailuresWhileStarting_ = bridgeDown;
  todoFailuresWhileStarting_ = todoFailuresWhileStarting_ && bridgeDown;
  // Compared by exact text, so a different HTTP status logs a new line.
  if (line == todoFailure_) return;
  todoFailure_ = line;
  appLog(line + (bridgeDown ? QStringLiteral(" (the bridge is not answering yet; the todos come "
                                             "with the first health check that reaches the phone)")
                            : QStringLiteral(" (the same failure again is not logged until the "
                                             "todos come through)")));
}

void HealthChecker::setTodos(QList<TodoItem> todos) {
  if (assign(todos_, std::move(todos))) emit todosChanged();
}

void HealthChecker::fetchTodos() {
  doFetchTodos([this](QList<TodoItem> todos) { setTodos(std::move(todos)); });
}

void HealthChecker::checkDueTodos() {
  // The keys already notified are passed in, and each sent notice adds its key to them.
  for (const TodoNotice& n : dueTodoNotices(todos_, now(), options_.timeZone, notifiedTodoKeys_)) {
    sendTodoNotification(n.title, n.body, n.id);
    notifiedTodoKeys_.insert(n.key);
  }
}

void HealthChecker::sendTodoNotification(const QString& title, const QString& body,
                                         const QString& id) {
  // Without a notifier the notice is only logged, and its key is still recorded by the caller.
  if (!options_.notifier->available()) {
    appLog(QStringLiteral("[link] Todo due: %1 — %2 (notifications unavailable without bundle)")
               .arg(title, body));
    return;
  }
  const QString identifier = QStringLiteral("todo-%1-%2").arg(id).arg(now().toSecsSinceEpoch());
  options_.notifier->show(title, body, identifier, [](const QString& error) {
    if (!error.isEmpty()) appLog(QStringLiteral("[link] Todo notification error: %1").arg(error));
  });
}

}  // namespace quillor::app
