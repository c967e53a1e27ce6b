/*
 * Checks readJournal against frames built with encodeFrameHead. One test runs a table of damaged
 * and cut inputs, each compared as a single line from summary(). The other cuts a four-frame
 * journal at every length.
 */
#include "bridge/jobs/journal_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillor {
namespace {

std::string frame(const std::string& key, std::optional<std::string> text) {
  // The head holds no text, so the text is appended here; a nullopt text appends nothing and
  // encodes a removal.
  return encodeFrameHead(key, text ? &*text : nullptr) + text.value_or("");
}

// What a read gives, as one line: the frames ("key=text", "key removed"),
// the skipped stretches ("skip off+len") and the tail ("tail n").
std::string summary(const JournalRead& r) {
  std::string out;
  for (const JournalFrame& f : r.frames) {
    // A present but empty text prints as "key=", which keeps it apart from a removal.
    out += f.text ? f.key + "=" + *f.text : f.key + " removed";
    out += "; ";
  }
  for (const auto& [at, length] : r.skipped) {
    out += "skip " + std::to_string(at) + "+" + std::to_string(length) + "; ";
  }
  // A zero tail is left out, so a case with a clean end stops at the last "; ".
  if (r.tail > 0) out += "tail " + std::to_string(r.tail);
  return out;
}

TEST(JournalFormat, WholeFramesTornTailsAndDamageInBetween) {
  const std::string a = frame("j-a", std::string(R"({"v":1})"));
  const std::string b = frame("j-b", std::string(R"({"v":"QRJ1 inside a text"})"));
  const std::string gone = frame("j-a", std::nullopt);
  std::string flipped = a;
  // a's text ends at its last byte, so this byte is inside the text; the CRC no longer matches,
  // all of a is skipped, and b is found by the scan.
  flipped[flipped.size() - 2] ^= 0x01;  // a byte of its text
  std::string badLength = a;
  // Byte 8 is the lowest byte of the text length; 127 is more than the bytes left after a's
  // header, even with b behind it, so frameAt refuses a.
  badLength[8] = '\x7f';  // the text's length, far past the end
  // a's size in decimal, used for the expected skip offsets and lengths.
  const std::string as = std::to_string(a.size());
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  } cases[] = {
      {"nothing", "", ""},
      {"two frames and a removal", a + b + gone,
       R"(j-a={"v":1}; j-b={"v":"QRJ1 inside a text"}; j-a removed; )"},
      {"a frame cut short in its header", a + b.substr(0, 7), R"(j-a={"v":1}; tail 7)"},
      {"a frame cut short in its text", a + b.substr(0, b.size() - 1),
       "j-a={\"v\":1}; tail " + std::to_string(b.size() - 1)},
      {"zeros where a write-back was lost, at the end", a + std::string(4096, '\0'),
       R"(j-a={"v":1}; tail 4096)"},
      {"garbage at the end, with a magic in it", a + std::string("QRJ1\x05\0\0\0garbage", 15),
       R"(j-a={"v":1}; tail 15)"},
      {"zeros between two frames: the frame after them is kept", a + std::string(100, '\0') + b,
       R"(j-a={"v":1}; j-b={"v":"QRJ1 inside a text"}; skip )" + as + "+100; "},
      {"a frame whose text was flipped: the next one is kept", flipped + b,
       R"(j-b={"v":"QRJ1 inside a text"}; skip 0+)" + as + "; "},
      {"a length past the end: the next one is kept", badLength + b,
       R"(j-b={"v":"QRJ1 inside a text"}; skip 0+)" + as + "; "},
      {"garbage before the first frame", "xyz" + a, R"(j-a={"v":1}; skip 0+3; )"},
  };
  for (const Case& c : cases) {
    // The case's name is printed with a failure, to show which input failed.
    EXPECT_EQ(summary(readJournal(c.data)), c.want) << c.name;
  }
}

// Every cut of a journal keeps exactly the frames that are whole.
TEST(JournalFormat, EveryCutKeepsTheWholeFramesBeforeIt) {
  std::string data;
  std::vector<size_t> ends;
  // Frame 0 has an empty text and frame 2 is a removal; frames 1 and 3 hold 7 and 21 x's. ends[i]
  // is the offset where frame i stops.
  for (int i = 0; i < 4; ++i) {
    data +=
        frame("j-" + std::to_string(i),
              i == 2 ? std::nullopt
                     : std::optional<std::string>(std::string(static_cast<size_t>(i) * 7, 'x')));
    ends.push_back(data.size());
  }
  // cut runs up to data.size() inclusive; at that cut all four frames are whole and the tail is 0.
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    const JournalRead r = readJournal(std::string_view(data).substr(0, cut));
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    ASSERT_EQ(r.frames.size(), whole) << "cut at " << cut;
    // A cut inside a frame leaves no whole frame after it, so nothing is skipped and the partial
    // frame is all tail.
    EXPECT_TRUE(r.skipped.empty()) << "cut at " << cut;
    // For example, a cut 5 bytes into frame 1 gives one frame and a tail of 5.
    EXPECT_EQ(r.tail, cut - (whole == 0 ? 0 : ends[whole - 1])) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace quillor
