// The "quillstream" scheme: media elements of the page ask for byte ranges of media that only the
// page can reach. Each request is parked under a fresh number, the page is asked for the bytes with
// the event "quillstream-range", and its answer through the command "stream_reply" becomes the
// response. Nothing of the media is kept here; a request the page does not answer in time gets 504.
//
// At start-up, after the state is managed:
//   builder.manage(std::make_shared<StreamState>());
//   stream_protocol::register_stream_scheme(builder);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/app.h"
#include "stream_protocol/stream_state.h"

namespace qm::stream_protocol {

inline constexpr std::string_view kStreamScheme = "quillstream";
inline constexpr std::string_view kRangeEvent = "quillstream-range";
inline constexpr std::string_view kLogTarget = "quill_moor_lib::stream_protocol";

// Registers the scheme's handler on the builder (the state is found through the application).
void register_stream_scheme(shell::Builder& builder);

// The scheme handler: main thread, every request of the scheme.
void serve_stream_request(shell::App& app, shell::SchemeRequest request, shell::SchemeResponder responder);

// Sends one "quillstream-range" payload (JSON text) to the page.
using EmitRangeAsk = std::function<Status(std::string json_text)>;
// The handler's work against a given state and event sender.
void serve_stream_request(StreamState& state, const shell::SchemeRequest& request, shell::SchemeResponder responder,
                          const EmitRangeAsk& emit);

// A parked request's timer: answers 504 after `after` if the request is still parked. Every
// request's timer is one entry of the process's timer service (one thread however many wait), and
// holds the table only weakly.
void stream_request_timeout(const std::shared_ptr<PendingStreams>& pending, uint64_t id,
                            std::chrono::milliseconds after);

// A bodiless response of `status`. (The shell answers only the application's own pages and lets
// only them read what the scheme answers.)
shell::SchemeResponse stream_status_response(int status);

// The token of a request path: the path without its leading slashes, when that is 1 to 128 ASCII
// letters and digits.
std::optional<std::string> stream_token(std::string_view path);

// The named header as text: nothing when it is absent, empty, or holds a byte other than tab and
// 0x20-0x7E.
std::optional<std::string> request_header_str(const shell::Headers& headers, std::string_view name);

// The response to a page's answer: its status and bytes with the scheme's headers. Fails when a
// header value could not stand in a response.
Result<shell::SchemeResponse> build_stream_response(int status, std::optional<std::string> content_type,
                                                    std::optional<std::string> content_range, std::string body);

// "stream_reply": the page's answer to a parked request. Fails only with "missing x-stream-id";
// every other problem is settled in the response the web view gets.
Status stream_reply(StreamState& state, const shell::Headers& headers, std::string body);
// The command as called: raw bytes with their headers, or keyed JSON arguments (which carry no
// headers in this shell, and give an empty body).
Status stream_reply(StreamState& state, shell::Payload& payload);

}  // namespace qm::stream_protocol
