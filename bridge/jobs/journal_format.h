// The journal's frames: how one change of the job store is laid out in a
// journal file, and how a journal's bytes are read back (LevelDB keeps its
// log's format, writer and reader apart in the same way; the writer is
// journal.h's).
//
// A frame: the magic "QRJ1" (4 bytes), the length of the key (4), the length
// of the text (8; kRemovedText for a removal), the CRC-32 of those two
// lengths, the key and the text (4); then the key and the text. Numbers are
// little-endian. A key holds no byte 0 and a text is JSON, which holds no
// byte below 0x20 outside its escapes, while every header holds a 0 in its
// key length: no header can be read inside a frame's body.
//
// Reading takes the whole frames in order. A stretch between two whole
// frames that holds none (a hole a failed write-back left, bytes flipped)
// is skipped up to the next whole frame and reported: the frames after it
// are kept. Bytes after the last whole frame are the tail: a frame a kill
// cut short, never reported written.
//
// Pure functions, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillor {

inline constexpr uint32_t kFrameMagic = 0x314a5251;  // "QRJ1"
/// The text length of a removal.
inline constexpr uint64_t kRemovedText = ~uint64_t{0};
inline constexpr size_t kFrameHeaderBytes = 4 + 4 + 8 + 4;
/// Longest key a frame may hold.
inline constexpr size_t kMaxFrameKeyBytes = 4096;
/// Longest text a frame may hold.
inline constexpr uint64_t kMaxFrameTextBytes = uint64_t{1} << 30;

/// The header and the key of the frame of `key` with `text` (none: the
/// key's removal); the text follows them in the journal.
std::string encodeFrameHead(std::string_view key, const std::string* text);

/// One frame read back.
struct JournalFrame {
  std::string key;
  /// None: the key was removed.
  std::optional<std::string> text;
};

/// What a journal's bytes hold.
struct JournalRead {
  std::vector<JournalFrame> frames;
  /// Stretches between whole frames that held none: offset and length.
  std::vector<std::pair<uint64_t, uint64_t>> skipped;
  /// How many bytes after the last whole frame hold none.
  uint64_t tail = 0;
};

/// Reads every whole frame of `data`, in order.
JournalRead readJournal(std::string_view data);

}  // namespace quillor
