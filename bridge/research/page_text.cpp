#include "bridge/research/page_text.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <memory>
#include <utility>

#include "base/http_url.h"
#include "base/json.h"
#include "base/text_format.h"
#include "common/crypto.h"

namespace quillor {

namespace {

namespace json = boost::json;

std::unique_ptr<RE2> compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return std::make_unique<RE2>(pattern, opts);
}

// The compiled patterns, built once.
struct Patterns {
  std::unique_ptr<RE2> refMarker = compile(R"(\s*\[(?:ref=\w+|active|cursor=\w+)\]:?\s*)");
  std::unique_ptr<RE2> urlLine = compile(R"((?m)^\s*-\s*/url:\s*((?:https?:)?//\S+))");
  std::unique_ptr<RE2> markdownLink = compile(R"(\[([^\]]+)\]\((https?://[^\s)]+)\))");
  // The whole match is captured.
  std::unique_ptr<RE2> bareURL = compile(R"((https?://[^\s"'<>\])+,]+))");
  std::unique_ptr<RE2> searchRedirect = compile(R"(//duckduckgo\.com/l/\?uddg=([^&\s]+))");
  std::unique_ptr<RE2> clickRedirect =
      compile(R"(https?://www\.bing\.com/ck/a\?[^&]*(?:&[^&]*)*&u=a1([^&\s"'<>\]]+))");
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns();  // never destroyed
  return *p;
}

// Accessibility roles that only give structure; the order matters for the
// prefix stripping.
constexpr std::array<std::string_view, 19> kStructuralRoles = {
    "generic", "main",     "navigation", "banner", "contentinfo", "complementary", "region",
    "article", "section",  "dialog",     "alert",  "form",        "search",        "group",
    "list",    "listitem", "separator",  "figure", "img"};

// Lines of these roles are reduced to the quoted name they carry.
constexpr std::array<std::string_view, 5> kNamedRoles = {"link ", "redo ", "heading ", "button ",
                                                         "paragraph "};

// Lines holding any of these (in lower case) are consent, sign-in or ad
// noise.
constexpr std::array<std::string_view, 7> kNoiseWords = {
    "cookie", "accept all", "privacy policy", "sign in", "log in", "subscribe", "advertisement"};

// Paths of advertising and tracking links.
constexpr std::array<std::string_view, 4> kAdPathParts = {"/ads/", "/pixel", "doubleclick",
                                                          "googlesyndication"};

// Trailing characters that belong to the text around an address.
constexpr std::string_view kURLTrailers = ".,;:!?)";

std::string_view trimURL(std::string_view url) {
  while (!url.empty() && kURLTrailers.find(url.back()) != std::string_view::npos) {
    url.remove_suffix(1);
  }
  return url;
}

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// One line of a snapshot as cleanAccessibilityTree keeps it; none when the
// line is dropped.
std::optional<std::string> cleanLine(std::string_view raw) {
  std::string line(trimSpace(raw));
  if (line.empty() || line.starts_with("- /url:")) return std::nullopt;
  RE2::GlobalReplace(&line, *patterns().refMarker, " ");
  line = std::string(trimSpace(line));
  if (line.starts_with("- ")) line.erase(0, 2);

  std::string lower = asciiLower(line);
  for (std::string_view role : kStructuralRoles) {
    if (lower == role ||
        (lower.size() == role.size() + 1 && lower.starts_with(role) && lower.back() == ':')) {
      return std::nullopt;
    }
  }
  for (std::string_view prefix : kNamedRoles) {
    if (!lower.starts_with(prefix)) continue;
    size_t first = line.find('"');
    size_t last = line.rfind('"');
    if (first != std::string::npos && first < last) line = line.substr(first + 1, last - first - 1);
    break;
  }
  if (line.starts_with("text:")) line = std::string(trimSpace(std::string_view(line).substr(5)));
  for (std::string_view role : kStructuralRoles) {
    lower = asciiLower(line);
    if (lower.size() > role.size() && lower.starts_with(role) && lower[role.size()] == ' ') {
      line = std::string(trimSpace(std::string_view(line).substr(role.size() + 1)));
    }
  }
  if (size_t pos = line.find("[level="); pos != std::string::npos) {
    line = std::string(trimSpace(std::string_view(line).substr(0, pos)));
  }
  line = std::string(trimSpace(trimQuotes(line)));
  if (line.size() < 2) return std::nullopt;
  lower = asciiLower(line);
  for (std::string_view noise : kNoiseWords) {
    if (lower.find(noise) != std::string::npos) return std::nullopt;
  }
  return line;
}

// The list that extractURLs builds: addresses in order, without repeats.
class URLList {
 public:
  explicit URLList(const HostSet* moreSkip) : moreSkip_(moreSkip) {}

  void add(std::string_view url) {
    url = trimURL(url);
    if (shouldSkipURL(url, moreSkip_) || seen_.contains(url)) return;
    seen_.emplace(url);
    list_.emplace_back(url);
  }

  std::vector<std::string> take() { return std::move(list_); }

 private:
  const HostSet* moreSkip_;
  HostSet seen_;
  std::vector<std::string> list_;
};

// Adds the target of `url` when it is a redirect of either engine; false
// when it is none.
bool addRedirectTarget(URLList& list, std::string_view url) {
  if (std::string target = decodeBingRedirect(url); !target.empty()) {
    list.add(target);
    return true;
  }
  std::string encoded;
  if (RE2::PartialMatch(url, *patterns().searchRedirect, &encoded)) {
    if (auto target = queryUnescape(encoded)) {
      list.add(*target);
      return true;
    }
  }
  return false;
}

// Calls `fn` with the groups (0: the whole match) of every match of `re` in
// `text`, left to right. The text before each start stays context, so "^"
// and "\b" see what precedes it.
template <class Fn>
void forEachMatch(const RE2& re, std::string_view text, Fn&& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(n);
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    fn(groups.data());
    const size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = groups[0].empty() ? end + 1 : end;
  }
}

bool hasHttpScheme(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

}  // namespace

const HostSet& skipHosts() {
  static const HostSet* hosts = new HostSet{
      // Bing
      "bing.com", "www.bing.com", "cc.bingj.com",
      // DuckDuckGo
      "duckduckgo.com", "html.duckduckgo.com", "lite.duckduckgo.com", "links.duckduckgo.com",
      "improving.duckduckgo.com", "external-content.duckduckgo.com", "help.duckduckgo.com",
      "api.duckduckgo.com", "duck.com", "duck.co", "spreadprivacy.com", "duckduckgo.com/y.js",
      // Google
      "google.com", "www.google.com", "accounts.google.com", "maps.google.com",
      "support.google.com", "policies.google.com", "translate.google.com",
      // Advertising
      "doubleclick.net", "googleadservices.com",
      // Social networks and a link shortener
      "facebook.com", "twitter.com", "instagram.com", "linkedin.com", "t.co",
      // Script links
      "javascript"};
  return *hosts;
}

std::string_view snapshotPageText(std::string_view reply) {
  constexpr std::string_view kHeading = "### Snapshot\n";
  constexpr std::string_view kFence = "```yaml\n";
  size_t at = reply.find(kHeading);
  if (at == std::string_view::npos) return reply;
  at = reply.find(kFence, at + kHeading.size());
  if (at == std::string_view::npos) return reply;
  std::string_view page = reply.substr(at + kFence.size());
  if (size_t end = page.find("\n```"); end != std::string_view::npos)
    page = page.substr(0, end + 1);
  return page;
}

std::string cleanAccessibilityTree(std::string_view snapshot) {
  std::string out;
  std::string previous;
  bool any = false;
  size_t start = 0;
  while (start <= snapshot.size()) {
    size_t end = snapshot.find('\n', start);
    if (end == std::string_view::npos) end = snapshot.size();
    std::optional<std::string> line = cleanLine(snapshot.substr(start, end - start));
    start = end + 1;
    if (!line || (any && *line == previous)) continue;
    if (any) out += '\n';
    out += *line;
    previous = std::move(*line);
    any = true;
  }
  return out;
}

std::vector<std::string> extractURLs(std::string_view snapshot, const HostSet* moreSkip) {
  const Patterns& p = patterns();
  URLList list(moreSkip);

  forEachMatch(*p.urlLine, snapshot, [&](const re2::StringPiece* groups) {
    const std::string_view url(groups[1].data(), groups[1].size());
    if (addRedirectTarget(list, url)) return;
    if (hasHttpScheme(url)) list.add(url);  // "//host/..." without a scheme is dropped
  });
  forEachMatch(*p.markdownLink, snapshot, [&](const re2::StringPiece* groups) {
    const std::string_view url(groups[2].data(), groups[2].size());
    std::string target = decodeBingRedirect(url);
    list.add(target.empty() ? url : std::string_view(target));
  });
  forEachMatch(*p.bareURL, snapshot, [&](const re2::StringPiece* groups) {
    const std::string_view url(groups[1].data(), groups[1].size());
    if (!addRedirectTarget(list, url)) list.add(url);
  });
  return list.take();
}

bool shouldSkipURL(std::string_view url, const HostSet* moreSkip) {
  Result<HttpUrl> parsed = parseHttpUrl(url);
  if (!parsed) return true;
  const std::string& host = parsed->host;
  const std::string_view bare =
      std::string_view(host).starts_with("www.") ? std::string_view(host).substr(4) : host;
  for (const HostSet* set : {&skipHosts(), moreSkip}) {
    if (set != nullptr && (set->contains(host) || set->contains(bare))) return true;
  }
  // The path, without the query.
  std::string_view target = parsed->target;
  if (size_t q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  const std::string path = asciiLower(target);
  for (std::string_view part : kAdPathParts) {
    if (path.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string decodeBingRedirect(std::string_view url) {
  std::string encoded;
  if (!RE2::PartialMatch(url, *patterns().clickRedirect, &encoded)) return {};
  std::optional<std::string> decoded = base64Decode(encoded, Base64::RawUrl);
  if (!decoded) decoded = base64Decode(encoded, Base64::Url);
  // Only an address the HTTP client would open: not just any text that
  // begins with a scheme.
  if (!decoded || !hasHttpScheme(*decoded) || !parseHttpUrl(*decoded)) return {};
  return *decoded;
}

std::string extractTextContent(std::string_view toolResult) {
  Result<json::value> v = parseJson(toolResult);
  if (!v) return std::string(toolResult);
  if (const json::object* obj = v->if_object()) {
    const json::value* content = obj->if_contains("content");
    if (content != nullptr && content->is_array()) {
      std::string joined;
      bool any = false;
      for (const json::value& item : content->get_array()) {
        const json::object* o = item.if_object();
        if (o == nullptr) continue;
        const json::value* type = o->if_contains("type");
        const json::value* text = o->if_contains("text");
        if (type == nullptr || !type->is_string() || type->get_string() != "text") continue;
        if (text == nullptr || !text->is_string() || text->get_string().empty()) continue;
        if (any) joined += '\n';
        joined += text->get_string();
        any = true;
      }
      if (any) return joined;
    }
  }
  if (v->is_string()) return std::string(v->get_string());
  return std::string(toolResult);
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string blanks(s);
  std::replace(blanks.begin(), blanks.end(), '+', ' ');
  return percentDecode(blanks, PercentEscapes::kStrict);
}

}  // namespace quillor
