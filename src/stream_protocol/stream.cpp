#include "stream_protocol/stream.h"

#include <charconv>
#include <utility>

#include "core/log.h"
#include "core/timer_service.h"
#include "records/records.h"
#include "stream_protocol/records.h"

namespace qm::stream_protocol {

namespace {

constexpr size_t kMaxTokenLength = 128;

bool is_plain_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// An unsigned decimal as an ordinary unsigned parse reads it: an optional "+", then digits only,
// within the type's range.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A header value a response can carry: no control bytes but tab, nothing outside 8 bits' visible
// range (DEL included).
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace

void register_stream_scheme(shell::Builder& builder) {
  builder.register_uri_scheme(std::string(kStreamScheme), [](shell::App& app, shell::SchemeRequest request,
                                                             shell::SchemeResponder responder) {
    serve_stream_request(app, std::move(request), std::move(responder));
  });
}

void serve_stream_request(shell::App& app, shell::SchemeRequest request, shell::SchemeResponder responder) {
  StreamState* state = app.state<StreamState>();
  if (!state) {
    log::error(kLogTarget, "the streamed-media state is not managed");
    responder.respond(stream_status_response(500));
    return;
  }
  serve_stream_request(*state, request, std::move(responder), [&app](std::string json_text) {
    app.emit(kRangeEvent, std::move(json_text));
    return ok();
  });
}

void serve_stream_request(StreamState& state, const shell::SchemeRequest& request, shell::SchemeResponder responder,
                          const EmitRangeAsk& emit) {
  // The engine's preflight; the path does not matter.
  if (request.method == "OPTIONS") {
    responder.respond(stream_status_response(204));
    return;
  }
  auto token = stream_token(request.path());
  if (!token) {
    responder.respond(stream_status_response(404));
    return;
  }
  RangeAsk ask;
  ask.token = std::move(*token);
  if (auto range = shell::find_header(request.headers, "range"); range && is_plain_text(*range))
    ask.range = std::string(*range);
  ask.id = state.next.fetch_add(1, std::memory_order_relaxed);

  const std::shared_ptr<PendingStreams> pending = state.pending;
  if (auto refused = pending->insert(ask.id, std::move(responder))) {
    // The state is closing: nobody is left to answer through.
    refused->respond(stream_status_response(503));
    return;
  }

  auto emitted = emit(rec::write(ask));
  if (!emitted) {
    if (auto parked = pending->take(ask.id)) parked->respond(stream_status_response(503));
    return;
  }

  // Without its timer a request the page never answers would wait for ever.
  stream_request_timeout(pending, ask.id, state.request_timeout);
}

void stream_request_timeout(const std::shared_ptr<PendingStreams>& pending, uint64_t id,
                            std::chrono::milliseconds after) {
  // The timer holds the table weakly: once the state is gone there is nobody left to answer.
  TimerService::shared().after(after, [table = std::weak_ptr<PendingStreams>(pending), id] {
    if (auto live = table.lock())
      if (auto parked = live->take(id)) parked->respond(stream_status_response(504));
  });
}

shell::SchemeResponse stream_status_response(int status) {
  shell::SchemeResponse response;
  response.status = status;
  return response;
}

std::optional<std::string> stream_token(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty() || path.size() > kMaxTokenLength) return std::nullopt;
  for (unsigned char c : path)
    if (!is_ascii_alnum(c)) return std::nullopt;
  return std::string(path);
}

std::optional<std::string> request_header_str(const shell::Headers& headers, std::string_view name) {
  auto value = shell::find_header(headers, name);
  if (!value || value->empty() || !is_plain_text(*value)) return std::nullopt;
  return std::string(*value);
}

Result<shell::SchemeResponse> build_stream_response(int status, std::optional<std::string> content_type,
                                                    std::optional<std::string> content_range, std::string body) {
  if (status < 100 || status > 999) return fail("status out of range");
  if (content_type && !valid_header_value(*content_type)) return fail("content type cannot be sent");
  if (content_range && !valid_header_value(*content_range)) return fail("content range cannot be sent");
  shell::SchemeResponse response;
  response.status = status;
  response.headers.emplace_back("accept-ranges", "bytes");
  response.headers.emplace_back("cache-control", "no-store");
  response.headers.emplace_back("content-length", std::to_string(body.size()));
  // The content type travels as the response's MIME type: the back ends write it as the
  // "content-type" header and also hand it to the engine as the resource's type.
  if (content_type) response.mime = std::move(*content_type);
  if (content_range) response.headers.emplace_back("content-range", std::move(*content_range));
  response.body = std::move(body);
  return response;
}

Status stream_reply(StreamState& state, const shell::Headers& headers, std::string body) {
  auto id_text = request_header_str(headers, "x-stream-id");
  auto id = id_text ? parse_unsigned<uint64_t>(*id_text) : std::nullopt;
  if (!id) return fail("missing x-stream-id");

  // Answered already, timed out, or never asked: nothing to do.
  auto parked = state.pending->take(*id);
  if (!parked) return ok();

  int status = 500;
  if (auto text = request_header_str(headers, "x-stream-status"))
    if (auto parsed = parse_unsigned<uint16_t>(*text); parsed && *parsed >= 100 && *parsed <= 999) status = *parsed;

  auto response = build_stream_response(status, request_header_str(headers, "x-stream-content-type"),
                                        request_header_str(headers, "x-stream-content-range"), std::move(body));
  parked->respond(response ? std::move(*response) : stream_status_response(500));
  return ok();
}

Status stream_reply(StreamState& state, shell::Payload& payload) {
  if (auto* raw = std::get_if<shell::RawPayload>(&payload)) return stream_reply(state, raw->headers, std::move(raw->bytes));
  return stream_reply(state, shell::Headers{}, std::string());
}

}  // namespace qm::stream_protocol
