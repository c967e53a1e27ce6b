// Callers "on the network" for tests that run in a network namespace of
// their own (enterLoopbackNetns): addresses added to its loopback, so that
// a server sees connections from them as from peers on the network, plain
// connections from those addresses, and a crowd of connections that an
// attacker (or a client leaking sockets) holds open and reopens.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillor::testing {

/// Raises this process's limit of open files to at least `files` (the hard
/// limit too, as root; else as far as the hard limit goes): a flood holds
/// more connections than a shell hands down descriptors.
void raiseOpenFiles(uint64_t files);

/// Adds each of `addresses` (IPv4, as a /32, or a network "a.b.c.d/n", all of
/// whose addresses a socket may then take) to loopback with `ip addr add`;
/// false when one could not be added. Only in a namespace of the test's own.
bool addLoopbackAddresses(const std::vector<std::string>& addresses);

/// A TCP connection from `source` to `dest`:`port`; -1 when it cannot be
/// made. Non-blocking when `nonblocking`.
int dialFrom(const std::string& source, const std::string& dest, int port, bool nonblocking);

/// True while the other side has neither closed nor reset `fd` (bytes
/// waiting to be read are left there).
bool stillOpen(int fd);

/// Sends `request` on a new connection from `source` to `dest`:`port` and
/// reads until the server closes it (or `limit` passes): what it read (""
/// when it could not connect).
std::string exchangeFrom(const std::string& source, const std::string& dest, int port,
                         const std::string& request,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

/// As exchangeFrom, with `request` sent in two pieces `gap` apart, cut in
/// the middle of its head, as a slow link may deliver it; `afterFirst`, if
/// any, is called once the first piece is sent.
std::string exchangeInPieces(const std::string& source, const std::string& dest, int port,
                             const std::string& request, std::chrono::milliseconds gap,
                             const std::function<void()>& afterFirst = {});

/// The HTTP status of a reply that exchangeFrom read; 0 when there was none.
int httpStatusOf(const std::string& reply);

/// What a caller got asking one request after another: the HTTP status of
/// each (0: no answer) and the longest wait.
struct Answers {
  std::vector<int> statuses;
  double worstMs = 0;
  int count(int status) const;
};
/// Calls `ask` (a request; its HTTP status) `times` times, one after
/// another, and prints how many got `want` and the longest wait, `who`
/// telling by whom and when.
Answers askInTurn(int times, const std::function<int()>& ask, std::string_view who, int want = 200);

/// What an API server's log `text` tells of the callers it refused: the
/// lines about those whose (IPv4) address `counts` (refused requests,
/// connections refused or given way), and what the summary lines of the
/// network's budget tell of: refusals and connections closed to make room
/// together, and the latter alone.
struct RefusalLog {
  int lines = 0;
  int64_t summarized = 0;
  int64_t closed = 0;
};
RefusalLog readRefusalLog(std::string_view text,
                          const std::function<bool(std::string_view address)>& counts);

/// Keeps `count` connections to `dest`:`port` open, from `sources` in turn,
/// each sending `start` (nothing when it is empty) and then nothing more,
/// and opens a new one in place of each that the server closes or refuses;
/// until it is destroyed, or for ten minutes at most. With `reopenAfter`, it
/// closes each itself that long after opening it and opens another; with
/// `rotate`, each new connection comes from the next of `sources`, rather
/// than each place's from an address of its own.
///
/// With `keepAnswered`, it reads what the server sends, and a connection
/// whose reply has come and whose sending side the server has closed is
/// given a new one in its place at once, while this side stays open for a
/// few seconds more (at most `count` such at once, the oldest closed
/// first): a stranger who takes its answer and leaves the server lingering
/// over the close.
class HeldConnections {
 public:
  struct Options {
    std::vector<std::string> sources{};
    std::string dest{};
    int port = 0;
    int count = 0;
    std::string start{};
    bool keepAnswered = false;
    std::chrono::milliseconds reopenAfter{0};
    bool rotate = false;
  };
  explicit HeldConnections(Options options);
  HeldConnections(std::vector<std::string> sources, std::string dest, int port, int count,
                  std::string start)
      : HeldConnections(
            Options{std::move(sources), std::move(dest), port, count, std::move(start)}) {}
  ~HeldConnections();
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

  /// Connections opened so far, the reopened ones included.
  int64_t dialled() const { return dialled_.load(); }
  /// With `keepAnswered`: connections whose sending side the server has
  /// closed so far.
  int64_t answered() const { return answered_.load(); }

 private:
  void run(const Options& options);

  std::atomic<bool> stop_{false};
  std::atomic<int64_t> dialled_{0}, answered_{0};
  std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace quillor::testing
