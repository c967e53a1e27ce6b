/*
 * Finds the machine's Tailscale address in two steps. The interface addresses are listed as
 * numeric text and one is picked by its prefix. Only when that finds nothing are the tailscale
 * tools at a fixed list of paths run. Listing and picking are separate functions, so the picker
 * works on any list it is given.
 */
#include "app/core/tailscale.h"

#include <ifaddrs.h>
#include <netdb.h>

#include <memory>

#include "base/process.h"
#include "base/text_format.h"

namespace quillor::app {

std::optional<std::vector<InterfaceAddressText>> interfaceAddressTexts() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0 || list == nullptr) return std::nullopt;
  // Frees the interface list with freeifaddrs once the function returns.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::vector<InterfaceAddressText> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // getnameinfo needs the socket address length that matches the family.
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // 1025 bytes is the traditional NI_MAXHOST size, enough for any numeric host text with its
    // zone.
    char host[1025];
    if (::getnameinfo(a->ifa_addr, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    out.push_back({family, QString::fromLatin1(host)});
  }
  return out;
}

QString pickTailscaleAddress(const std::vector<InterfaceAddressText>& addresses) {
  QString v6;
  for (const InterfaceAddressText& a : addresses) {
    if (a.family == AF_INET) {
      const QStringList parts = a.text.split(QLatin1Char('.'), Qt::SkipEmptyParts);
      if (parts.size() != 4) continue;
      bool ok1 = false;
      bool ok2 = false;
      const int first = parts[0].toInt(&ok1);
      const int second = parts[1].toInt(&ok2);
      if (ok1 && ok2 && first == 100 && second >= 64 && second <= 127) return a.text;
    } else if (a.family == AF_INET6) {
      // The zone after '%' is dropped and the text lower-cased before the prefix test. Each match
      // overwrites v6, so the last one wins, and any IPv4 match anywhere in the list beats it.
      const QString host = a.text.section(QLatin1Char('%'), 0, 0).toLower();
      if (host.startsWith(QLatin1String("fd7a:115c:a1e0:"))) v6 = host;
    }
  }
  return v6;
}

const QStringList& tailscaleToolPaths() {
  static const QStringList paths{QStringLiteral("/usr/local/bin/tailscale"),
                                 QStringLiteral("/opt/homebrew/bin/tailscale")};
  return paths;
}

QString tailscaleIPViaCLI(const Context::Ptr& ctx, const QStringList& paths,
                          std::chrono::milliseconds limit) {
  for (const QString& path : paths) {
    if (!isExecutable(path.toStdString())) continue;
    ProcessSpec spec;
    spec.program = path.toStdString();
    spec.args = {"ip", "-4"};
    spec.env = currentEnvironment();
    RunOptions options;
    options.timeout = limit;
    options.maxStdoutBytes = 64 * 1024;
    options.maxStderrBytes = 64 * 1024;
    const auto run = runProcess(ctx, spec, options);
    // A run that fails, times out or cannot be started moves on to the next path, even when it
    // printed an address.
    if (!run || !run->success() || run->timedOut) continue;
    if (!isValidUtf8(run->out)) continue;
    const QString text = QString::fromStdString(std::string(trimSpace(run->out)));
    // Output that is blank after trimming also moves on; non-blank text is returned as printed,
    // without checking that it is an address.
    if (!text.isEmpty()) return text;
  }
  return {};
}

QString detectLocalTailscaleIP(const Context::Ptr& ctx) {
  if (const auto list = interfaceAddressTexts()) {
    const QString found = pickTailscaleAddress(*list);
    if (!found.isEmpty()) return found;
  }
  return tailscaleIPViaCLI(ctx);
}

}  // namespace quillor::app
