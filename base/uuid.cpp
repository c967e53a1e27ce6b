/*
 * Fills 16 bytes from a random source, forces the version and variant bits, and spells the bytes
 * as hex in 8-4-4-4-12 groups using the digit alphabet the caller passes.
 */
#include "base/uuid.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quillor {
namespace {

void randomBytes(unsigned char* buf, std::size_t n) {
  // getrandom is used only when OpenSSL fails; a short read or EINTR loops until all n bytes are
  // filled.
  if (RAND_bytes(buf, static_cast<int>(n)) == 1) return;
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      // Without a random source no id can be unique; going on would hand
      // out colliding ids.
      std::fputs("quillor: no random source for UUIDs\n", stderr);
      std::abort();
    }
  }
}

std::string format(const char* digits) {
  std::array<unsigned char, 16> b{};
  randomBytes(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10 (RFC 4122)
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give 32 digits plus 4 dashes, the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string newUUID() { return format("0123456789abcdef"); }

std::string newUUIDUpper() { return format("0123456789ABCDEF"); }

}  // namespace quillor
