/*
 * Encodes frame headers and reads journal bytes back into frames. encodeFrameHead writes the
 * magic, the two lengths, their CRC and the key; the caller appends the text. readJournal walks
 * the bytes with frameAt, which accepts a spot only when its magic, capped lengths, whole body and
 * CRC all check out. Where frameAt refuses, readJournal scans ahead for the next magic that starts
 * a whole frame and reports the gap as skipped. Bytes with no whole frame after them are the tail.
 */
#include "bridge/jobs/journal_format.h"

#include <boost/crc.hpp>

namespace quillor {

namespace {

void putLE(std::string& out, uint64_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t getLE(const char* p, size_t bytes) {
  uint64_t v = 0;
  // The byte is cast to unsigned char first, so a byte of 0x80 or more is not sign-extended into
  // the high bits.
  for (size_t i = 0; i < bytes; ++i) v |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

uint32_t frameCRC(std::string_view lengths, std::string_view key, std::string_view text) {
  boost::crc_32_type crc;
  crc.process_bytes(lengths.data(), lengths.size());
  crc.process_bytes(key.data(), key.size());
  crc.process_bytes(text.data(), text.size());
  return crc.checksum();
}

// The whole frame at `at`, and its length; none when there is no whole
// frame there.
std::optional<JournalFrame> frameAt(std::string_view data, size_t at, size_t& length) {
  // Callers pass at no greater than data.size(), so this subtraction cannot wrap.
  if (data.size() - at < kFrameHeaderBytes) return std::nullopt;
  const char* p = data.data() + at;
  if (getLE(p, 4) != kFrameMagic) return std::nullopt;
  const uint64_t keyLen = getLE(p + 4, 4);
  const uint64_t textLen = getLE(p + 8, 8);
  const bool removed = textLen == kRemovedText;
  // Capping both lengths keeps bodyLen far from overflow, so the sum and the bounds check below
  // are exact.
  if (keyLen > kMaxFrameKeyBytes || (!removed && textLen > kMaxFrameTextBytes)) {
    return std::nullopt;
  }
  const uint64_t bodyLen = keyLen + (removed ? 0 : textLen);
  if (bodyLen > data.size() - at - kFrameHeaderBytes) return std::nullopt;
  const std::string_view key = data.substr(at + kFrameHeaderBytes, keyLen);
  const std::string_view text =
      removed ? std::string_view() : data.substr(at + kFrameHeaderBytes + keyLen, textLen);
  // The CRC covers the 12 length bytes as stored, so a damaged length fails here even when it
  // still fits the data.
  if (getLE(p + 16, 4) != frameCRC(std::string_view(p + 4, 12), key, text)) return std::nullopt;
  length = kFrameHeaderBytes + bodyLen;
  return JournalFrame{std::string(key), removed ? std::nullopt : std::optional<std::string>(text)};
}

}  // namespace

std::string encodeFrameHead(std::string_view key, const std::string* text) {
  std::string lengths;
  putLE(lengths, key.size(), 4);
  // A null text is a removal: its length is written as kRemovedText, and the CRC covers no text.
  putLE(lengths, text != nullptr ? text->size() : kRemovedText, 8);
  std::string head;
  head.reserve(kFrameHeaderBytes + key.size());
  putLE(head, kFrameMagic, 4);
  head += lengths;
  // The CRC is taken over the same 12 length bytes, key and text that frameAt checks; the text
  // itself is not in head and must follow it.
  putLE(head, frameCRC(lengths, key, text != nullptr ? *text : std::string_view()), 4);
  head += key;
  return head;
}

JournalRead readJournal(std::string_view data) {
  // Built once: the magic's four bytes in file order, for the scan below.
  static const std::string magic = [] {
    std::string m;
    putLE(m, kFrameMagic, 4);
    return m;
  }();
  JournalRead out;
  size_t at = 0;
  while (at < data.size()) {
    size_t length = 0;
    if (auto f = frameAt(data, at, length)) {
      out.frames.push_back(std::move(*f));
      at += length;
      continue;
    }
    // No whole frame here: the next one that is whole, if any.
    size_t next = at;
    std::optional<JournalFrame> found;
    // The search starts one byte past the refused spot, so that spot is not tried again; a magic
    // whose frame fails frameAt is passed over.
    while ((next = data.find(magic, next + 1)) != std::string_view::npos) {
      if ((found = frameAt(data, next, length))) break;
    }
    if (!found) {
      // With no whole frame later on, everything from the refused spot onward counts as tail, not
      // as skipped.
      out.tail = data.size() - at;
      break;
    }
    out.skipped.emplace_back(at, next - at);
    out.frames.push_back(std::move(*found));
    at = next + length;
  }
  return out;
}

}  // namespace quillor
