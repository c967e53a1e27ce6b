// quillor-bridge: entry point and run modes.
//
// The program first answers --help, --version and options it does not know,
// then settles its mode and holds the singleton lock: a daemon (with an API
// port) runs until SIGINT or SIGTERM; a stdio server (no port, lock free)
// serves MCP until its input ends or one of those signals comes; an
// instance that finds the lock held by another becomes a stdio proxy to the
// daemon's local API and ends with its input or on those signals.

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/env.h"
#include "base/fd_limit.h"
#include "base/log.h"
#include "base/malloc_tuning.h"
#include "base/text_format.h"
#include "bridge/agents/agent_config.h"
#include "bridge/agents/backend_factory.h"
#include "bridge/agents/cli_agents.h"
#include "bridge/agents/engines.h"
#include "bridge/agents/outbox_poller.h"
#include "bridge/agents/task_router.h"
#include "bridge/agents/tool_loop.h"
#include "bridge/api/api_server.h"
#include "bridge/api/desktop_tools.h"
#include "bridge/apps/app_builder.h"
#include "bridge/jobs/job_link_startup.h"
#include "bridge/jobs/job_startup.h"
#include "bridge/jobs/job_store.h"
#include "bridge/link/bridge.h"
#include "bridge/link/discovery.h"
#include "bridge/link/pairing_config.h"
#include "bridge/link/singleton.h"
#include "bridge/mcp/ext_config.h"
#include "bridge/mcp/instructions.h"
#include "bridge/mcp/mcp_server.h"
#include "bridge/mcp/proxy_router.h"
#include "bridge/mcp/stdio_client.h"
#include "bridge/mcp/stdio_proxy.h"
#include "bridge/mcp/version.h"
#include "bridge/research/image_analysis.h"
#include "bridge/research/web_researcher.h"
#include "bridge/services/service_manager.h"
#include "bridge/services/service_routes.h"
#include "common/paths.h"

namespace quillor {
namespace {

// The port of the daemon's local API that a proxy talks to when it has none.
constexpr int64_t kDefaultProxyPort = 8436;

constexpr std::string_view kUsage =
    R"(Usage: quillor-bridge [--api-port PORT] [--agent-mode]

Offers the phone's tools to AI clients over MCP on standard input and
output, and runs the phone's agent tasks and jobs.

Run modes:
  no port            MCP stdio server for the AI client that started it,
                     until its input ends; a stdio proxy to the running
                     daemon's local API when a daemon already runs
  --api-port PORT    daemon: also serves the local HTTP API on PORT and runs
                     until SIGINT or SIGTERM, replacing an older daemon

Options:
  --api-port PORT, --api-port=PORT
                     the daemon's API port (else QUILLOR_API_PORT)
  --agent-mode       leave the phone's outbox alone (for the AI command-line
                     agents that start the bridge as their MCP server)
  -h, --help         show this help and exit
  --version          show the version and exit
)";

// Answers what the command line asks before anything starts: --help and
// --version print and end the program; an option it does not know ends it
// with the usage on standard error. Returns the exit status when the
// program ends here. Words that are not options are ignored.
std::optional<int> answerCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--api-port") {
      ++i;  // its value, whatever it holds
    } else if (arg.starts_with("--api-port=") || arg == "--agent-mode") {
      continue;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    } else if (arg == "--version") {
      fmt::print("quillor-bridge {}\n", kBridgeVersion);
      return 0;
    } else if (arg.size() > 1 && arg.front() == '-') {
      fmt::print(stderr, "quillor-bridge: unknown option {}\n\n{}", logSafe(arg), kUsage);
      return 2;
    }
  }
  return std::nullopt;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", sig);
  }
}

// SignalWatcher: a thread that waits with sigwait for the first of `signals`,
// logs it and cancels the root context. The signals must already be blocked
// in every thread. Later signals stay pending and have no effect.
class SignalWatcher {
 public:
  SignalWatcher(Context::Ptr root, const sigset_t& signals) : signals_(signals) {
    thread_ = std::thread([this, root = std::move(root)] {
      int sig = 0;
      if (::sigwait(&signals_, &sig) != 0 || stopping_.load()) return;
      QLOG("[link] Received signal {}, shutting down", signalName(sig));
      root->cancel();
    });
  }

  // Wakes the thread if it still waits (with a signal aimed at it alone) and
  // joins it.
  ~SignalWatcher() {
    stopping_.store(true);
    ::pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  sigset_t signals_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// MCP on standard input and output until the input ends or a signal ends
// the root context. At the end of input a stdio server stops; a daemon
// waits for a signal. Returns the exit status.
int serveStdin(const std::shared_ptr<bridge>& b, std::shared_ptr<ProxyRouter> router,
               const Context::Ptr& root, int64_t port) {
  McpServer server(b, &bridgeTools, std::move(router));
  ReadLoopEnd end = server.runReadLoop(root, STDIN_FILENO);
  if (end.reason == ReadLoopEnd::Reason::kCancelled) return 0;
  if (end.reason == ReadLoopEnd::Reason::kReadError && end.error) {
    QLOG("[link] stdin scanner error: {}", *end.error);
  }
  if (port <= 0) {
    QLOG("[link] stdin closed, exiting");
    return 0;
  }
  QLOG("[link] stdin closed, running in daemon mode (api-port={})", port);
  root->wait();
  QLOG("[link] Context cancelled, shutting down");
  return 0;
}

// The phone's address: the environment first, then the configuration's URL,
// then the active phone's first address, then UDP discovery, else loopback.
// `apiKey` may be filled from the discovery reply when the environment gave
// none.
std::string resolvePhoneURL(const Context::Ptr& ctx, const std::optional<PairingConfig>& cfg,
                            std::string& apiKey) {
  std::string url = firstNonEmptyEnv({"QUILLOR_URL", "TOLVA_URL", "KESTRUNE_URL"});
  if (url.empty() && cfg) {
    if (!cfg->QuillorURL.empty()) {
      url = cfg->QuillorURL;
      QLOG("[link] Using quillor_url from config: {}", url);
    } else {
      const PairedPhone* phone = cfg->ActivePhone();
      if (phone != nullptr && !phone->Addresses.empty() && phone->Port > 0) {
        url = fmt::format("http://{}:{}", phone->Addresses.front(), phone->Port);
        QLOG("[link] Auto-discovered phone URL from pairing config: {}", url);
      }
    }
  }
  if (url.empty()) {
    QLOG("[link] No QUILLOR_URL set — discovering phone on network...");
    auto found = discoverPhone(ctx);
    if (!found) {
      QLOG("[link] Discovery failed ({}), falling back to localhost", found.error());
      url = "http://127.0.0.1:8435";
    } else {
      url = found->url;
      if (apiKey.empty()) apiKey = found->apiKey;
      QLOG("[link] Discovered phone at {}", url);
    }
  }
  return url;
}

// The model-API backends get the instructions text and the external servers
// from here: the agents layer sits below the MCP layer.
void registerModelApiBackendsForStartup(std::shared_ptr<ProxyRouter> router) {
  ModelApiHooks hooks;
  hooks.instructions = std::string(mcpInstructions());
  hooks.externalClients = [router = std::move(router)] { return router->Clients(); };
  if (std::string url = envOrEmpty(kAnthropicBaseURLEnv); !url.empty()) {
    hooks.anthropicBaseURL = std::move(url);
  }
  registerModelApiBackends(std::move(hooks));
}

// The connection bring-up task: waits up to 120 s for the phone, then opens
// the connection-ready latch whatever the outcome.
void bringUpConnection(std::shared_ptr<bridge> b, Context::Ptr root, std::string resolvedURL) {
  auto window = Context::withTimeout(root, std::chrono::seconds(120));
  auto ready = b->waitForServer(window);
  if (!ready) {
    QLOG("[link] Phone NOT reachable at {} — polling will retry", resolvedURL);
  } else {
    QLOG("[link] Phone connected at {}", resolvedURL);
    b->setConnected(true);
  }
  window->cancel();
  b->connReady.close();
}

int run(int argc, char** argv) {
  // Nothing may start (no log folder, no lock, no network) before the
  // command line is understood.
  if (std::optional<int> status = answerCommandLine(argc, argv)) return *status;

  // SIGINT and SIGTERM are taken by the signal watcher alone: block them
  // before any thread exists so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // The log file first, so that everything after it is recorded; then the
  // singleton lock, which decides who owns the job store and the phone link.
  const int64_t port = parseAPIPort(argc, argv);
  setupLogFile();
  std::optional<ReleaseFunc> release = acquirePIDFile(port > 0);

  if (!release) {
    // Another instance keeps the lock: relay MCP to the daemon's API (ours
    // when we were given a port, else the default one). The proxy ends the
    // process when its input ends.
    const int64_t proxyPort = port > 0 ? port : kDefaultProxyPort;
    QLOG("[link] Entering stdio proxy mode (daemon on port {})", proxyPort);
    // No signal watcher runs here: SIGINT and SIGTERM end the proxy.
    ::pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    runStdioProxy(proxyPort);
  }

  // This instance holds the lock and runs the job store, the phone link,
  // the external servers and (as the daemon) the API: the soft descriptor
  // limit a shell hands down is far below what those may need at once.
  const DescriptorLimit before = descriptorLimit();
  const DescriptorLimit files = raiseDescriptorLimit();
  if (files.soft != before.soft) {
    QLOG("[link] Open file limit raised from {} to {}", before.soft, files.soft);
  }

  // Where the phone is and how to authenticate to it: the environment, then
  // the pairing configuration the desktop app writes, then discovery.
  std::string apiKey = firstNonEmptyEnv({"QUILLOR_API_KEY", "TOLVA_API_KEY", "KESTRUNE_API_KEY"});
  std::optional<PairingConfig> cfg = loadPairingConfig();
  auto root = Context::withCancel(Context::background());
  std::string url = resolvePhoneURL(root, cfg, apiKey);

  // Agent mode leaves the phone's outbox to another instance: this one does
  // not poll it.
  AgentConfig agentCfg = loadAgentConfig(std::vector<std::string>(argv + 1, argv + argc));
  const bool agentMode = agentCfg.AgentMode;
  if (agentMode) {
    QLOG("[link] Starting in --agent-mode (target: {}) — outbox polling DISABLED", url);
  } else {
    QLOG("[link] Starting QUILLOR Redo (target: {})", url);
  }

  // The phone link, with the paired phone's credentials when there is one.
  auto b = newBridge(url, apiKey);
  b->pairingConfig = cfg;
  b->apiPort = port;
  const PairedPhone* active = cfg ? cfg->ActivePhone() : nullptr;
  if (active != nullptr && !active->AuthToken.empty()) {
    QLOG("[link] Using paired auth for {} (device={})", quote(active->DisplayName),
         active->DeviceId);
  } else if (!apiKey.empty()) {
    QLOG(
        "[link] Using legacy Bearer auth (deprecated). Pair your phone using QUILLOR Redo for "
        "better security.");
  }

  int status = 0;
  // The external servers and the job storage outlive the block below: the
  // stop sequence ends them.
  std::shared_ptr<ProxyRouter> router;
  JobStorage jobs;
  {
    // From here SIGINT and SIGTERM end the run through the root context.
    // The phone may have moved since the configuration was written: take the
    // first of its addresses that answers.
    SignalWatcher watcher(root, stopSignals);
    b->probeAndSelectURL(root);

    // The external MCP servers the user configured.
    router = NewProxyRouter();
    Result<std::optional<ExternalServersFile>> extConfig = loadExternalConfig();
    if (!extConfig) QLOG("[link] External servers config error: {}", extConfig.error());
    if (extConfig && *extConfig) {
      bool added = false;
      for (const ExternalServerConfig& server : (*extConfig)->servers) {
        if (!server.Enabled) {
          QLOG("[link] External server {} disabled, skipping", quote(server.ID));
          continue;
        }
        Status st = router->AddClient(server.Namespace, std::make_shared<StdioMCPClient>(server));
        if (!st) {
          QLOG("[link] Skipping {}: {}", server.ID, st.error());
          continue;
        }
        added = true;
      }
      if (added) {
        router->StartAll(root);
        QLOG("[link] External server proxy started");
        std::thread(registerExternalServers, b, root, router).detach();
      }
    } else {
      QLOG("[link] No external servers configured");
    }

    // The built-in servers that the app's settings switch on, unless the
    // user configured a server of the same name.
    if (cfg) {
      struct Builtin {
        std::string_view name;
        bool enabled;
        std::string (*detect)();
        std::string_view program;   // for the "not found" line
        std::string_view label;     // "Playwright", "Mac Shell", "Docker MCP"
        std::string_view longName;  // as the "auto-configured" line names it
      };
      const Builtin builtins[] = {
          {"playwright", cfg->PlaywrightEnabled, detectNpx, "npx", "Playwright", "Playwright"},
          {"mac-shell", cfg->MacShellEnabled, detectNpx, "npx", "Mac Shell", "Mac Shell MCP"},
          {"docker-mcp", cfg->DockerMCPEnabled, detectDocker, "docker", "Docker MCP", "Docker MCP"},
      };
      for (const Builtin& s : builtins) {
        if (!s.enabled || router->Client(s.name)) continue;
        const std::string program = s.detect();
        if (program.empty()) {
          QLOG("[link] {} enabled in config but {} not found", s.label, s.program);
          continue;
        }
        Result<ExternalServerConfig> def =
            builtinServerConfig(s.name, program, homeDir().value_or(""), systemBrowser());
        if (!def) {
          QLOG("[link] {} auto-config failed: {}", s.label, def.error());
          continue;
        }
        auto client = std::make_shared<StdioMCPClient>(*def);
        if (Status st = router->AddClient(def->Namespace, client); !st) {
          QLOG("[link] {} auto-config failed: {}", s.label, st.error());
          continue;
        }
        if (Status st = client->Start(root); !st) {
          QLOG("[link] {} auto-start failed: {}", s.label, st.error());
          continue;
        }
        router->rebuildRoutes(def->Namespace);
        QLOG("[link] Auto-configured {} from shared config", s.longName);
        if (s.name == "mac-shell") {
          if (auto r = client->CallTool(root, "update_security_level", R"({"level":"moderate"})")) {
            QLOG("[link] Mac Shell security level set to moderate");
          } else {
            QLOG("[link] Mac Shell set security level failed: {}", r.error());
          }
        }
        std::thread(registerExternalServers, b, root, router).detach();
      }
    }

    // The Docker services (a database and its HTTP front), when the app's
    // settings enable them; a failure leaves the daemon running without them.
    auto services = std::make_shared<DockerServices>();
    if (cfg && cfg->DockerServicesEnabled) {
      std::string compose = cfg->DockerComposePath;
      if (compose.empty()) compose = DefaultComposePath();
      std::string docker = detectDocker();
      if (docker.empty()) docker = "docker";
      if (compose.empty()) {
        QLOG("[link] Docker services enabled but docker-compose.yml not found");
      } else {
        auto registry = newServiceRegistry();
        auto manager = NewServiceManager(registry, compose, docker);
        if (Status st = manager->EnsureRunning(root); !st) {
          QLOG("[link] Docker services startup failed (non-fatal): {}", st.error());
        } else {
          services->registry = registry;
          services->manager = manager;
          QLOG("[link] Docker services ready (PostgreSQL + PostgREST)");
        }
      }
    }

    // From here on every end of run() stops the external servers first
    // (see the stop sequence below).

    // The agent backend that answers phone tasks: the configured one, or the
    // first that is available here.
    registerCliBackends();
    registerModelApiBackendsForStartup(router);
    ChosenBackend chosen = newAgentBackend(*b, agentCfg);
    Engines engines;
    engines.externalTools = router;
    if (chosen.backend) {
      engines.agent = chosen.backend;
      agentCfg.Backend = chosen.id;
      QLOG("[link] Agent backend: {}", chosen.backend->Name());
    }

    // The engines that phone work is handed to, built once and shared by
    // the outbox and the job protocol.
    auto researcher =
        std::make_shared<WebResearcher>(*b, router, agentCfg, researchSettingsFromEnv());
    engines.researcher = researcher;
    engines.taskRouter = NewTaskRouter(*b, agentCfg, [router](const CapabilityCategory& c) {
      return router->ToolsForCapability(c);
    });
    // Image and app-build work, for the jobs and the outbox alike.
    engines.imageAnalyzer = std::make_shared<ImageAnalyzer>(agentCfg);
    engines.appBuilder = std::make_shared<AppBuilder>(*b, engines.agent);

    // The job store and its trace log; without them the daemon runs without
    // the job protocol.
    jobs = openJobStorage();

    // The job protocol: the WebSocket link, the executor and its retry loop.
    const JobProtocol jobProtocol = startJobProtocol(b, root, jobs, engines);

    // The local API, daemon mode only. It lives for the whole process:
    // its shutdown may still run when the process ends.
    if (port > 0) {
      APISubsystems subsystems;
      subsystems.router = router;
      subsystems.agent = engines.agent;
      subsystems.jobStore = jobs.store;
      subsystems.jobLogger = jobs.logger;
      subsystems.jobExecutor = jobProtocol.executor;
      subsystems.researcher = researcher;
      APIServer* api = newAPIServer(b, port, std::move(subsystems)).release();
      api->registerBuiltinRoutes(serviceRoutes(services));
      std::thread([api, root] { api->start(root); }).detach();
    }

    // Wait for the phone in the background; the outbox poller and the
    // external servers' registration wait for this to finish.
    std::thread(bringUpConnection, b, root, url).detach();

    // The phone's outbox, unless agent mode leaves it to another instance.
    if (agentMode) {
      QLOG("[link] Outbox polling skipped (--agent-mode)");
    } else {
      // Detached: after the root context ends the poller waits for its
      // running tasks, which the process does not wait for.
      std::thread([b, root, engines] { pollOutbox(root, b, engines); }).detach();
    }

    // MCP on standard input and output, until the input ends (or, for the
    // daemon, until a signal).
    QLOG("[link] Ready, reading from stdin");
    status = serveStdin(b, router, root, port);
  }

  // The stop sequence: the external servers first. The job index is written
  // whole before the lock goes (the next holder may open the store at once).
  router->StopAll();
  root->cancel();
  if (jobs.store) jobs.store->Close();
  (*release)();
  return status;
}

}  // namespace
}  // namespace quillor

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  quillor::keepLargeBuffers();
  int status = quillor::run(argc, argv);
  // Tasks still running (probes, the bring-up task, write-backs) end with the
  // process; nothing waits for them.
  std::fflush(nullptr);
  std::_Exit(status);
}
