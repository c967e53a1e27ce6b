/*
 * Asks the phone for its context resource and returns the summary nested inside it.
 * firstContentText takes the first content text out of the resources/read reply.
 * fetchContextSummary then decodes that text as a second JSON object and returns its "summary"
 * member. Every failed step returns empty text; only a failed send is logged, and a summary that
 * is returned logs its length.
 */
#include "bridge/agents/context_summary.h"

#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"

namespace quillor {

namespace {

constexpr std::string_view kContextRequestBody = R"({"uri":"quillor://context"})";

// The first content text of a resources/read reply whose `ok` is true;
// empty when there is none or the body does not decode.
std::string firstContentText(std::string_view body) {
  auto v = parseJson(body);
  if (!v) return "";
  bool ok = false;
  std::vector<std::string> texts;
  JsonDecoder d(*v);
  d.field("ok", ok).object("result", [&](JsonDecoder& result) {
    result.records("contents", texts,
                   [](JsonDecoder& content, std::string& text) { content.field("text", text); });
  });
  if (!d.ok() || !ok || texts.empty()) return "";
  return texts.front();
}

}  // namespace

std::string fetchContextSummary(const Context::Ptr& ctx, bridge& b) {
  // Derived from the caller's context, so the send ends at whichever deadline comes first: the
  // caller's or 15 s.
  Context::Ptr reqCtx = Context::withTimeout(ctx, kContextSummaryTimeout);

  HttpRequest req;
  req.method = "POST";
  req.url = b.targetURL() + "/mcp/v1/resources/read";
  req.body = std::string(kContextRequestBody);
  req.headers.emplace_back("Content-Type", "application/json");
  // The header is added only when the bridge gives a non-empty name; the test's key "key" arrives
  // as "Bearer key".
  if (auto [name, value] = b.authHeaderForPhone(); !name.empty()) {
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  limitResponseBody(req);

  auto resp = b.httpClient.send(reqCtx, req);
  reqCtx->cancel();
  if (!resp) {
    QLOG("[link] Could not fetch context from phone: {}", resp.error());
    return "";
  }
  // A non-200 status is dropped before the body is read, and nothing is logged.
  if (resp->status != 200) return "";
  auto body = limitedReadAll(*resp);
  if (!body) return "";

  const std::string text = firstContentText(*body);
  if (text.empty()) return "";
  // The content text is itself JSON, e.g. {"summary":"café notes"}, so it is parsed a second time.
  auto inner = parseJson(text);
  if (!inner) return "";
  std::string summary;
  JsonDecoder sd(*inner);
  sd.field("summary", summary);
  // A summary that is not a string (5) fails the decoder, and an empty one is treated like a
  // missing one.
  if (!sd.ok() || summary.empty()) return "";

  QLOG("[link] Injecting context summary into instructions ({} chars)", summary.size());
  return summary;
}

}  // namespace quillor
