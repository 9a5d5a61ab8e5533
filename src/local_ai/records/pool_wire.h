// Records of the pool protocol between the application and its coordinator child, one record per
// line: `ToChild` on the child's standard input, `FromChild` on its standard output, and the
// generation event `WireEvent` carried inside a `FromChild` event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "local_ai/records/generation.h"
#include "records/records.h"

namespace qm::local_ai::pool {

// Application to coordinator, tagged by "op".
struct ToChild {
  struct Load {
    std::string file;                  // the model file's name
    std::string path;                  // the model file's path
    std::vector<std::string> workers;  // worker endpoints to add to the pool
    bool include_local = true;         // whether this machine's own devices join
    std::optional<std::uint32_t> n_ctx;

    bool operator==(const Load&) const = default;
    static auto describe() {
      return rec::record<Load>("Load", rec::field("file", &Load::file), rec::field("path", &Load::path),
                               rec::field("workers", &Load::workers),
                               rec::defaulted("includeLocal", &Load::include_local, true),
                               rec::field("nCtx", &Load::n_ctx));
    }
  };
  struct Generate {
    std::uint32_t id = 0;  // chosen by the application
    GenerateRequest request;

    bool operator==(const Generate&) const = default;
    static auto describe() {
      return rec::record<Generate>("Generate", rec::field("id", &Generate::id),
                                   rec::field("request", &Generate::request));
    }
  };
  struct Cancel {
    std::uint32_t id = 0;

    bool operator==(const Cancel&) const = default;
    static auto describe() { return rec::record<Cancel>("Cancel", rec::field("id", &Cancel::id)); }
  };
  struct Shutdown {
    bool operator==(const Shutdown&) const = default;
    static auto describe() { return rec::record<Shutdown>("Shutdown"); }
  };

  rec::Variant<Load, Generate, Cancel, Shutdown> kind;

  bool operator==(const ToChild&) const = default;
  static auto describe() {
    return rec::tagged(&ToChild::kind, "ToChild", "op", {"load", "generate", "cancel", "shutdown"});
  }
};

// One generation event on the wire, tagged by "type": `GenEvent` with `finish` and `stage` as free
// texts. Inside a buffered line its tag may also be the kind's index (0 token, 1 done, 2 error,
// 3 progress).
struct WireEvent {
  struct Token {
    std::string text;
    bool operator==(const Token&) const = default;
    static auto describe() { return rec::record<Token>("Token", rec::field("text", &Token::text)); }
  };
  struct Done {
    std::string finish;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    bool operator==(const Done&) const = default;
    static auto describe() {
      return rec::record<Done>("Done", rec::field("finish", &Done::finish),
                               rec::field("promptTokens", &Done::prompt_tokens),
                               rec::field("completionTokens", &Done::completion_tokens));
    }
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
    static auto describe() { return rec::record<Error>("Error", rec::field("message", &Error::message)); }
  };
  struct Progress {
    std::string stage;
    std::uint32_t done = 0;
    std::uint32_t total = 0;
    bool operator==(const Progress&) const = default;
    static auto describe() {
      return rec::record<Progress>("Progress", rec::field("stage", &Progress::stage),
                                   rec::field("done", &Progress::done), rec::field("total", &Progress::total));
    }
  };

  rec::Variant<Token, Done, Error, Progress> kind;

  bool operator==(const WireEvent&) const = default;
  static auto describe() {
    return rec::tagged(&WireEvent::kind, "WireEvent", "type", {"token", "done", "error", "progress"});
  }
};

// Coordinator to application, tagged by "type".
struct FromChild {
  struct Ready {
    std::uint64_t load_ms = 0;
    std::vector<std::string> devices;  // one label per device, in the order they joined
    bool operator==(const Ready&) const = default;
    static auto describe() {
      return rec::record<Ready>("Ready", rec::field("loadMs", &Ready::load_ms), rec::field("devices", &Ready::devices));
    }
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
    static auto describe() { return rec::record<Failed>("Failed", rec::field("message", &Failed::message)); }
  };
  struct Event {
    std::uint32_t id = 0;
    WireEvent event;
    bool operator==(const Event&) const = default;
    static auto describe() {
      return rec::record<Event>("Event", rec::field("id", &Event::id), rec::field("event", &Event::event));
    }
  };

  rec::Variant<Ready, Failed, Event> kind;

  bool operator==(const FromChild&) const = default;
  static auto describe() {
    return rec::tagged(&FromChild::kind, "FromChild", "type", {"ready", "failed", "event"});
  }
};

// --- Lines ---

// The record as one line: compact JSON and a line feed.
std::string child_message_line(const ToChild& message);
std::string parent_message_line(const FromChild& message);

// True for a line the coordinator skips: empty or white space only.
bool is_blank_line(std::string_view line);

// Reads one line of the coordinator's input (a carriage return before the line feed and white space
// around the record are allowed). Faults in the line's text carry " at line 1 column C"; faults in a
// kind's members carry no position.
Result<ToChild> read_child_message(std::string_view line);

// Reads one line of the coordinator's output: the record is the text from the line's first "{" to
// its end, so other output may come before it. Nothing when the line has no "{" or that text is not
// a `FromChild` (text after the record included).
std::optional<FromChild> parse_child_line(std::string_view line);

// --- Events ---

// The wire form of a generation event: the same kind and members, fixed texts copied.
WireEvent wire_event_from(const GenEvent& event);
// Back to the page's event: finish "length" and "cancel" stay, any other text is "stop"; stage
// "queued" and "loading" stay, any other text is "prompt".
GenEvent gen_event_from_wire(const WireEvent& event);

}  // namespace qm::local_ai::pool
