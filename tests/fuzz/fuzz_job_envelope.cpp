// A job channel frame: the envelope and every payload it may carry. The
// link's reading of a frame that is no ping gives the same envelope. A frame
// that decodes must encode to a frame that decodes to the same envelope
// (an absent payload becomes null), and each payload that decodes must
// survive its own encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "bridge/jobs/job_protocol.h"

using namespace quillor;

namespace {

// The payload as a JSON value; absent counts as null.
boost::json::value payloadValue(const JobEnvelope& e) {
  if (e.payload.empty()) return nullptr;
  auto v = e.payload.parse();
  if (!v) __builtin_trap();  // a decoded payload is always JSON
  return *v;
}

// P decodes from the envelope: then encoding it and decoding that gives the
// same encoding again.
template <class P>
void payloadRoundTrip(const JobEnvelope& e) {
  P first;
  if (!e.DecodePayload(first)) return;
  const std::string once = encodePayload(first);
  auto parsed = parseJson(once);
  if (!parsed) __builtin_trap();
  P second;
  if (!decodePayload(*parsed, second)) __builtin_trap();
  if (encodePayload(second) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto first = decodeEnvelope(std::string(frame));
  // The link's reading of the frame agrees: a ping, or the same envelope.
  ReceivedFrame received = decodeFrame(std::string(frame));
  if (!received.ping) {
    if (received.envelope.has_value() != first.has_value()) __builtin_trap();
    if (first && (received.envelope->payload != first->payload ||
                  received.envelope->type != first->type || received.envelope->seq != first->seq)) {
      __builtin_trap();
    }
  }
  if (!first) return 0;

  const std::string encoded = encodeEnvelope(*first);
  auto second = decodeEnvelope(encoded);
  if (!second) __builtin_trap();
  if (second->v != first->v || second->type != first->type || second->seq != first->seq ||
      second->trace_id != first->trace_id || second->request_id != first->request_id ||
      second->timestamp != first->timestamp) {
    __builtin_trap();
  }
  if (payloadValue(*second) != payloadValue(*first)) __builtin_trap();
  if (encodeEnvelope(*second) != encoded) __builtin_trap();

  payloadRoundTrip<JobSubmitPayload>(*first);
  payloadRoundTrip<JobAcceptedPayload>(*first);
  payloadRoundTrip<JobProgressPayload>(*first);
  payloadRoundTrip<JobResultPayload>(*first);
  payloadRoundTrip<JobErrorPayload>(*first);
  payloadRoundTrip<JobAckPayload>(*first);
  payloadRoundTrip<JobCancelPayload>(*first);
  payloadRoundTrip<WSWelcomePayload>(*first);
  payloadRoundTrip<WSResumePayload>(*first);
  return 0;
}
