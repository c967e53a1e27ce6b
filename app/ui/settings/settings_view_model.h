// The settings window's view-model: its copy of the shared configuration,
// the Models section (backend order, keys, model fields), the AI-client rows,
// the optional-tool and Docker rows, the Advanced lines and the one alert.
// SettingsView.qml draws what this publishes and calls its invokables; all
// decisions are made here.
//
// Lives on the main thread, where every change of its state and every save
// of its copy happens. Child processes and the readiness check run on its own
// thread pool and hand their results back through queued calls. Destroying
// the view-model ends its children (through its Context) and waits for its
// tasks, so no result arrives at a dead object.
//
// Saves go through Config::save, which writes only the members this copy
// changed, so a pairing made meanwhile survives. A save refused because
// config.json cannot be used is shown in the form (saveError) until a save
// goes through. API keys are never logged.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <map>
#include <optional>

#include "app/core/config.h"
#include "app/core/optional_tools.h"
#include "base/context.h"

namespace quillor::app {

/// The state of one optional tool in the window.
struct MCPStatus {
  bool installing = false;
  QString error;
  bool ready = false;
};

/// One agent backend of the Models section.
struct BackendOption {
  QString id;
  QString label;
  bool requiresKey = false;
  std::optional<QString> providerID;
  bool hasModel = false;
  bool hasBaseURL = false;
};

/// The fixed table of the seven backends.
const std::vector<BackendOption>& backendOptions();

class SettingsViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the main window")
  Q_PROPERTY(QVariantList backendRows READ backendRows NOTIFY changed)
  Q_PROPERTY(QVariantList clientRows READ clientRows NOTIFY changed)
  Q_PROPERTY(QVariantList extensionRows READ extensionRows NOTIFY changed)
  Q_PROPERTY(QVariantMap dockerRuntime READ dockerRuntime NOTIFY changed)
  Q_PROPERTY(QVariantMap dockerServices READ dockerServices NOTIFY changed)
  Q_PROPERTY(QString bridgePort READ bridgePort NOTIFY changed)
  Q_PROPERTY(QString logPath READ shownLogPath NOTIFY changed)
  Q_PROPERTY(QString editingKey READ editingKey WRITE setEditingKey NOTIFY editingKeyChanged)
  Q_PROPERTY(bool showAlert READ showAlert NOTIFY alertChanged)
  Q_PROPERTY(QString alertTitle READ alertTitle NOTIFY alertChanged)
  Q_PROPERTY(QString alertMessage READ alertMessage NOTIFY alertChanged)
  Q_PROPERTY(QString saveError READ saveError NOTIFY changed)

 public:
  /// `openFile` opens a file with the application the desktop assigns to it
  /// (default: QDesktopServices).
  SettingsViewModel(Config config, SetupTools tools, QObject* parent = nullptr,
                    std::function<void(const QString&)> openFile = {});
  ~SettingsViewModel() override;
  SettingsViewModel(const SettingsViewModel&) = delete;
  SettingsViewModel& operator=(const SettingsViewModel&) = delete;

  // ---- each time the view is shown ----
  Q_INVOKABLE void appear();

  // ---- Models ----
  Q_INVOKABLE void moveBackend(const QString& id, int delta);
  Q_INVOKABLE void toggleExpanded(const QString& id);
  Q_INVOKABLE void saveBackendSettings(const QString& id);
  Q_INVOKABLE void removeKey(const QString& id);
  /// The model, chat-model and base-URL fields: stored and saved per edit.
  Q_INVOKABLE void setModelField(const QString& id, const QString& text);
  Q_INVOKABLE void setBaseURLField(const QString& id, const QString& text);
  Q_INVOKABLE void setChatModel(const QString& text);

  // ---- Integrations ----
  Q_INVOKABLE void setupClient(const QString& id);
  Q_INVOKABLE void copyChatGPTConfig();
  Q_INVOKABLE void setupTool(const QString& id);
  Q_INVOKABLE void disableMcpServer(const QString& id);
  Q_INVOKABLE void setDockerServicesEnabled(bool enabled);

  // ---- Advanced ----
  Q_INVOKABLE void openLog();

  Q_INVOKABLE void dismissAlert();

  QVariantList backendRows() const;
  QVariantList clientRows() const;
  QVariantList extensionRows() const;
  QVariantMap dockerRuntime() const;
  QVariantMap dockerServices() const;
  QString bridgePort() const { return QString::number(config_.bridgeAPIPort); }
  /// The log file: config.json's, else the default.
  QString logPath() const;
  /// The log file's path as the form shows it (readableName).
  QString shownLogPath() const;
  QString editingKey() const { return editingKey_; }
  void setEditingKey(const QString& key);
  bool showAlert() const { return showAlert_; }
  QString alertTitle() const { return alertTitle_; }
  QString alertMessage() const { return alertMessage_; }
  /// Why the last save did not reach the file; empty when it did.
  const QString& saveError() const { return saveError_; }

  // ---- for the window's owner and tests ----
  const Config& config() const { return config_; }
  MCPStatus mcpStatus(const QString& id) const;
  const QSet<QString>& clientConfigured() const { return clientConfigured_; }
  std::optional<QString> expandedBackend() const { return expandedBackend_; }
  QString backendStatusText(const QString& id) const;
  bool backendIsAvailable(const QString& id) const;
  bool cliDetected(const QString& id) const;
  QString existingKey(const QString& provider) const;
  bool hasProviderKey(const QString& provider) const;
  /// Background tasks still running (tests wait for 0).
  int pendingTasks() const { return pending_; }

 signals:
  void changed();
  void editingKeyChanged();
  void alertChanged();
  /// A background task has handed its result to the main thread.
  void taskFinished();

 private:
  void save();
  void ensureBackendPriority();
  void refreshSetupStatus();
  void refreshClientStatus();
  void showInfo(const QString& title, const QString& message);
  bool toolEnabled(const QString& id) const;
  void setServerEnabled(const QString& id, bool enabled);
  void finishSetupSuccess(const QString& id, const QString& logLine);
  /// Runs `work` on the pool; `done` gets its result on the main thread.
  template <class Work, class Done>
  void runInBackground(Work work, Done done);

  Config config_;
  SetupTools tools_;
  std::function<void(const QString&)> openFile_;
  QString home_;
  std::map<QString, MCPStatus> mcpStatus_;
  QSet<QString> clientConfigured_;
  std::optional<QString> expandedBackend_;
  QString editingKey_;
  bool showAlert_ = false;
  QString alertTitle_;
  QString alertMessage_;
  QString saveError_;
  int pending_ = 0;

  Context::Ptr ctx_;
  QThreadPool pool_;
};

}  // namespace quillor::app
