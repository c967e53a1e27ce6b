#include "bridge/jobs/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/jobs/journal_format.h"
#include "tests/support/crash_file_ops.h"
#include "tests/support/log_capture.h"
#include "tests/support/sanitized_build.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using testing::CrashFileOps;
using testing::LogCapture;
using testing::TempDir;

// A small checkpoint size: a run of a few dozen changes goes through
// several checkpoints.
constexpr uint64_t kSmallCheckpoint = 1500;

// A fresh jobs folder, removed with the test.
struct Folder {
  TempDir tmp;
  std::string dir = [this] {
    std::string d = tmp.file("jobs");
    std::filesystem::create_directory(d);
    return d;
  }();
};

std::shared_ptr<const std::string> text(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// What a run of changes did to each key, and what a journal opened after it
// may hold: one of the states it was given (none: absent), no older than
// the last one reported written, nor than any appended before a change that
// was reported written (a change on disk has everything appended before it
// on disk: after a failed sync too). Nothing older replaces something newer,
// nothing reported written is lost, nothing never written appears.
class History {
 public:
  /// A state of `key` whose change was appended; returns its place.
  size_t tried(const std::string& key, std::optional<std::string> state) {
    Key& k = keys_[key];
    k.states.push_back(std::move(state));
    k.order.push_back(++appended_);
    return k.states.size() - 1;
  }
  /// The change of that state was reported written.
  void written(const std::string& key, size_t at) {
    Key& k = keys_[key];
    k.ok = std::max(k.ok, at);
    lastWritten_ = std::max(lastWritten_, k.order[at]);
  }

  /// Why `j` does not hold what it may; empty when it does.
  std::string check(const Journal& j) const {
    std::string out;
    for (const auto& [key, k] : keys_) {
      auto now = j.read(key, 1 << 20);
      std::optional<std::string> held;
      if (now) held = *now;
      if (!now && !now.error().is(kNotFound)) {
        out += key + ": " + now.error().message() + "\n";
        continue;
      }
      size_t from = k.ok;
      while (from + 1 < k.states.size() && k.order[from + 1] <= lastWritten_) ++from;
      bool fine = false;
      for (size_t i = from; i < k.states.size() && !fine; ++i) fine = k.states[i] == held;
      if (!fine) {
        out += key + " holds " + held.value_or("nothing").substr(0, 12) + ", at least " +
               k.states[from].value_or("nothing").substr(0, 12) + " is on disk\n";
      }
    }
    return out;
  }

 private:
  struct Key {
    std::vector<std::optional<std::string>> states{std::nullopt};  // [0]: before the run
    std::vector<uint64_t> order{0};  // when each was appended, among all keys
    size_t ok = 0;
  };
  std::map<std::string, Key> keys_;
  uint64_t appended_ = 0;
  uint64_t lastWritten_ = 0;
};

// Changes to four keys, a removal now and then; each waits for its sync,
// and for a checkpoint it began (so that the calls of a run come in the
// same order every time). The last key changes only at first: later, its
// newest state is in its file alone, and older ones in journals that have
// gone.
void runChanges(Journal& j, History& h, int changes = 36) {
  for (int i = 0; i < changes; ++i) {
    const std::string key = "k" + std::to_string(i < 12 ? i % 4 : i % 3);
    std::optional<std::string> state;
    if (i % 7 != 6) state = key + ":" + std::to_string(i) + ":" + std::string(150, 'x');
    auto n = j.append(key, state ? text(*state) : nullptr);
    if (!n) continue;
    const size_t at = h.tried(key, state);
    if (j.commit(*n, *n)) h.written(key, at);
    j.waitCheckpoint();
  }
}

// The step of the durability order a call belongs to.
std::string stepOf(const CrashFileOps::Call& c) {
  using Op = CrashFileOps::Op;
  const bool journal = c.path.find("/journal.") != std::string::npos;
  switch (c.op) {
    case Op::kWrite:
      return journal ? "1 append" : "";
    case Op::kSync:
      return journal ? "2 sync" : "";
    case Op::kRename:
      if (c.path.ends_with(".json")) return "3 job file";
      if (c.path.ends_with("/live.mark")) return "5 live mark";
      return "";
    case Op::kSyncFile:
      return "4 checkpoint: a job file";
    case Op::kSyncDir:
      return "4 checkpoint: the folder (or a new journal's name)";
    case Op::kRemove:
      return journal ? "6 old journal removed" : "";
    default:
      return "";
  }
}

// The steps of the durability order, as the crash test strikes them.
const std::vector<std::string> kSteps = {"1 append",
                                         "2 sync",
                                         "3 job file",
                                         "4 checkpoint: a job file",
                                         "4 checkpoint: the folder (or a new journal's name)",
                                         "5 live mark",
                                         "6 old journal removed"};

// How the crash test strikes a call.
enum class Strike {
  kKilled,              // the process dies right after it
  kPowerCut,            // the process dies right after it, then the power goes
  kFailedThenPowerCut,  // it fails; the process dies at the end of the run, then the power goes
};

class JournalCrash : public ::testing::TestWithParam<Strike> {};

// One call of a run is struck (every other call of each step of the
// durability order in turn, the first included; and every sixth call of any
// kind), and the folder is
// reopened as a kill -9 leaves it, or as a power cut does (unsynced bytes
// and names lost, a failed sync's pages lost for good). Every time, each key
// holds a state no older than the last one reported written (nor than any
// appended before it), and the same after a second reopening. The sanitized
// build, tens of times slower, strikes every third of those.
TEST_P(JournalCrash, NothingOlderReplacesNewerWhereverTheProcessDies) {
  const Strike mode = GetParam();
  const uint64_t stride = testing::kSanitizedBuild ? 6 : 2;
  LogCapture quiet;
  // How many calls a whole run makes, of each step and in all.
  std::map<std::string, uint64_t> count;
  {
    Folder folder;
    CrashFileOps ops(folder.dir);
    ops.fault = [&](const CrashFileOps::Call& c) {
      ++count[stepOf(c)];
      return CrashFileOps::Fault{};
    };
    History h;
    auto j = Journal::open(folder.dir, ops, kSmallCheckpoint).value();
    runChanges(*j, h);
    ops.kill();
  }
  uint64_t total = 0;
  for (const auto& [step, n] : count) total += n;
  ASSERT_GT(total, 200u);
  for (const std::string& step : kSteps) ASSERT_GT(count[step], 0u) << step;

  struct Call {
    std::string step;  // "": any call
    uint64_t nth;
  };
  std::vector<Call> calls;
  for (const std::string& step : kSteps) {
    for (uint64_t n = 1; n <= count[step]; n += stride) calls.push_back(Call{step, n});
  }
  for (uint64_t n = 1; n <= total; n += 3 * stride) calls.push_back(Call{"", n});

  {
    std::map<std::string, int> struck;
    for (const Call& strike : calls) {
      Folder folder;
      const std::string& dir = folder.dir;
      CrashFileOps ops(dir);
      std::map<std::string, uint64_t> seen;
      ops.fault = [&](const CrashFileOps::Call& c) {
        const std::string step = stepOf(c);
        const uint64_t nth = strike.step.empty() ? c.index : ++seen[step];
        if ((!strike.step.empty() && step != strike.step) || nth != strike.nth) {
          return CrashFileOps::Fault{};
        }
        ++struck[step];
        if (mode == Strike::kFailedThenPowerCut) return CrashFileOps::Fault{.err = EIO};
        return CrashFileOps::Fault{.dieAfter = true};
      };
      History h;
      {
        auto j = Journal::open(dir, ops, kSmallCheckpoint);
        ASSERT_TRUE(j) << j.error().message();
        runChanges(**j, h);
        ops.kill();
      }
      if (mode != Strike::kKilled) ops.powerCut();
      ops.fault = nullptr;
      for (int reopen = 0; reopen < 2; ++reopen) {
        auto j = Journal::open(dir, ops, kSmallCheckpoint);
        ASSERT_TRUE(j) << j.error().message();
        const std::string wrong = h.check(**j);
        ASSERT_EQ(wrong, "") << "call " << strike.nth << " of "
                             << (strike.step.empty() ? "all" : strike.step) << ", reopen " << reopen
                             << "\n"
                             << quiet.text().substr(
                                    quiet.text().size() > 4000 ? quiet.text().size() - 4000 : 0);
      }
      quiet.clear();
    }
    for (const std::string& step : kSteps) {
      EXPECT_GT(struck[step], 0) << step << " was never struck";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Strikes, JournalCrash,
                         ::testing::Values(Strike::kKilled, Strike::kPowerCut,
                                           Strike::kFailedThenPowerCut),
                         [](const ::testing::TestParamInfo<Strike>& i) {
                           switch (i.param) {
                             case Strike::kKilled:
                               return "Killed";
                             case Strike::kPowerCut:
                               return "PowerCut";
                             default:
                               return "FailedThenPowerCut";
                           }
                         });

// Changes appended while a sync is under way wait for it; when it fails,
// every one of them gets the error (never a later sync of the same file),
// the journal is begun again at once with what readers see, and a power
// cut then loses nothing reported written: the changes told failed are
// there whole or not at all.
TEST(JournalTest, AFailedSyncFailsEveryChangeWaitingOnItAndIsNeverTriedAgain) {
  Folder folder;
  const std::string& dir = folder.dir;
  CrashFileOps ops(dir);
  LogCapture logs;
  History h;
  auto j = Journal::open(dir, ops).value();
  const uint64_t gen = j->generation();
  auto change = [&](const std::string& key, const std::string& state) {
    auto n = j->append(key, text(state));
    EXPECT_TRUE(n) << n.error().message();
    return std::make_pair(n.value_or(0), h.tried(key, state));
  };
  auto [n0, s0] = change("k0", "k0 first");
  ASSERT_TRUE(j->commit(n0, n0));
  h.written("k0", s0);

  ops.holdSyncs();
  auto [n1, s1] = change("k1", "k1 first");
  Status first;
  std::thread a([&, n = n1] { first = j->commit(n, n); });
  ASSERT_TRUE(ops.waitSyncHeld());
  // Two more come while the sync is held, and wait for it.
  auto [n2, s2] = change("k2", "k2 first");
  auto [n3, s3] = change("k3", "k3 first");
  Status second, third;
  std::thread b([&, n = n2] { second = j->commit(n, n); });
  std::thread c([&, n = n3] { third = j->commit(n, n); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ops.releaseSyncs(EIO);
  a.join();
  b.join();
  c.join();
  for (const Status* st : {&first, &second, &third}) {
    ASSERT_FALSE(st->has_value());
    EXPECT_TRUE(st->error().is(kTransient)) << st->error().message();
    EXPECT_EQ(st->error().message(), "journal not synced: input/output error");
  }
  // Begun again at once, in a new journal that holds what readers see.
  EXPECT_FALSE(j->broken());
  EXPECT_GT(j->generation(), gen);
  EXPECT_EQ(j->read("k2", 100).value(), "k2 first");
  EXPECT_EQ(logs.count("no change is taken until a new journal is begun"), 1) << logs.text();
  EXPECT_EQ(logs.count("after a failed sync: changes are taken again"), 1) << logs.text();
  // A change that failed stays failed, also after the new journal's sync.
  EXPECT_FALSE(j->commit(n1, n3));
  auto [n4, s4] = change("k0", "k0 second");
  ASSERT_TRUE(j->commit(n4, n4));
  h.written("k0", s4);

  j.reset();
  ops.kill();
  ops.powerCut();
  auto back = Journal::open(dir, ops).value();
  EXPECT_EQ(h.check(*back), "");
  EXPECT_EQ(back->read("k0", 100).value(), "k0 second");
}

// While no new journal can be begun after a failed sync, no change is taken
// (a passing shortage: the caller may try again); the store's retry thread
// calls repair() until one can, and changes are taken again.
TEST(JournalTest, ABrokenJournalTakesNoChangeUntilANewOneIsBegun) {
  Folder folder;
  const std::string& dir = folder.dir;
  CrashFileOps ops(dir);
  LogCapture logs;
  auto j = Journal::open(dir, ops).value();
  bool full = true;
  ops.fault = [&](const CrashFileOps::Call& c) {
    if (c.op == CrashFileOps::Op::kSync) return CrashFileOps::Fault{.err = EIO};
    if (full && c.op == CrashFileOps::Op::kCreate) return CrashFileOps::Fault{.err = ENOSPC};
    return CrashFileOps::Fault{};
  };
  auto n = j->append("k0", text("one")).value();
  EXPECT_FALSE(j->commit(n, n));
  ASSERT_TRUE(j->broken());
  auto refused = j->append("k1", text("two"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kTransient));
  EXPECT_FALSE(j->repair());
  EXPECT_FALSE(j->repair());
  EXPECT_EQ(logs.count("begin a new journal after a failed sync"), 1) << "logged once";
  EXPECT_EQ(j->read("k0", 100).value(), "one") << "readers still see it";
  full = false;
  ops.fault = nullptr;
  ASSERT_TRUE(j->repair());
  EXPECT_FALSE(j->broken());
  auto m = j->append("k1", text("two"));
  ASSERT_TRUE(m);
  EXPECT_TRUE(j->commit(*m, *m));
  j.reset();
  ops.powerCut();
  auto back = Journal::open(dir, ops).value();
  EXPECT_EQ(back->read("k0", 100).value(), "one");
  EXPECT_EQ(back->read("k1", 100).value(), "two");
}

// A journal closed leaves none live: the next opening replays nothing, and
// a kill after it loses nothing.
TEST(JournalTest, ACloseLeavesNoJournalToReplay) {
  Folder folder;
  const std::string& dir = folder.dir;
  CrashFileOps ops(dir);
  LogCapture logs;
  {
    auto j = Journal::open(dir, ops).value();
    for (int i = 0; i < 5; ++i) {
      auto n = j->append("k" + std::to_string(i), text("v" + std::to_string(i))).value();
      ASSERT_TRUE(j->commit(n, n));
    }
    j->close();
    // A change after the close begins a journal of its own.
    auto n = j->append("k0", text("after")).value();
    ASSERT_TRUE(j->commit(n, n));
  }
  std::vector<std::string> journals;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("journal.")) journals.push_back(e.path());
  }
  EXPECT_TRUE(journals.empty());
  // A power cut may bring back a journal removed since the folder's last
  // sync: it lies below the live mark.
  ops.powerCut();
  logs.clear();
  auto j = Journal::open(dir, ops).value();
  EXPECT_EQ(logs.count("wrote"), 0) << logs.text();
  EXPECT_EQ(logs.count("passing over"), 0) << logs.text();
  EXPECT_EQ(j->read("k0", 100).value(), "after");
  EXPECT_EQ(j->read("k4", 100).value(), "v4");
}

}  // namespace
}  // namespace quillor
