// Records of on-device text generation and of the decision model: the generation request with its
// chat messages, the generation and download events sent on a command's channel, and the decision
// request and result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/records.h"

namespace qm::local_ai {

struct ChatMessage {
  std::string role;     // as the chat template names roles
  std::string content;  // the message text

  bool operator==(const ChatMessage&) const = default;
  static auto describe() {
    return rec::record<ChatMessage>("ChatMessage", rec::field("role", &ChatMessage::role),
                                    rec::field("content", &ChatMessage::content));
  }
};

// The `request` argument of "local_ai_generate", and the `request` of the pool's generate line.
struct GenerateRequest {
  std::string model_file;
  std::optional<std::vector<ChatMessage>> messages;
  std::string prompt;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> seed;
  std::vector<std::string> stop;
  // Kept in the order it was read: a schema's property order is the order the output follows.
  std::optional<nlohmann::ordered_json> json_schema;
  std::optional<std::uint32_t> n_ctx;

  bool operator==(const GenerateRequest&) const = default;
  static auto describe() {
    using R = GenerateRequest;
    return rec::record<R>("GenerateRequest", rec::field("modelFile", &R::model_file),
                          rec::defaulted("messages", &R::messages), rec::defaulted("prompt", &R::prompt),
                          rec::field("maxTokens", &R::max_tokens), rec::field("temperature", &R::temperature),
                          rec::field("topP", &R::top_p), rec::field("seed", &R::seed),
                          rec::defaulted("stop", &R::stop), rec::field("jsonSchema", &R::json_schema),
                          rec::field("nCtx", &R::n_ctx));
  }
};

// Why a generation ended.
enum class GenFinish { stop, length, cancel };
inline auto describe(GenFinish) { return rec::names<GenFinish>("stop", "length", "cancel"); }

// What a generation waits for or works on.
enum class GenStage { queued, loading, prompt };
inline auto describe(GenStage) { return rec::names<GenStage>("queued", "loading", "prompt"); }

// The events of one generation, on the `onEvent` channel of "local_ai_generate" (written only).
struct GenEvent {
  struct Token {
    std::string text;
    bool operator==(const Token&) const = default;
    static auto describe() { return rec::record<Token>("Token", rec::field("text", &Token::text)); }
  };
  struct Done {
    GenFinish finish = GenFinish::stop;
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
    std::string message;  // a user message
    bool operator==(const Error&) const = default;
    static auto describe() { return rec::record<Error>("Error", rec::field("message", &Error::message)); }
  };
  struct Progress {
    GenStage stage = GenStage::queued;
    std::uint32_t done = 0;
    std::uint32_t total = 0;
    bool operator==(const Progress&) const = default;
    static auto describe() {
      return rec::record<Progress>("Progress", rec::field("stage", &Progress::stage),
                                   rec::field("done", &Progress::done), rec::field("total", &Progress::total));
    }
  };

  rec::Variant<Token, Done, Error, Progress> kind;

  bool operator==(const GenEvent&) const = default;
  static auto describe() {
    return rec::tagged(&GenEvent::kind, "GenEvent", "type", {"token", "done", "error", "progress"});
  }
};

// The events of one model-file download or import, on the command's `onEvent` channel (written only).
struct DlEvent {
  struct Checking {  // hashing the file
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    bool operator==(const Checking&) const = default;
    static auto describe() {
      return rec::record<Checking>("Checking", rec::field("received", &Checking::received),
                                   rec::field("total", &Checking::total));
    }
  };
  struct Progress {  // the transfer itself
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    bool operator==(const Progress&) const = default;
    static auto describe() {
      return rec::record<Progress>("Progress", rec::field("received", &Progress::received),
                                   rec::field("total", &Progress::total));
    }
  };
  struct Done {
    std::string file;
    bool operator==(const Done&) const = default;
    static auto describe() { return rec::record<Done>("Done", rec::field("file", &Done::file)); }
  };
  struct Cancelled {
    std::string file;
    bool operator==(const Cancelled&) const = default;
    static auto describe() { return rec::record<Cancelled>("Cancelled", rec::field("file", &Cancelled::file)); }
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
    static auto describe() { return rec::record<Error>("Error", rec::field("message", &Error::message)); }
  };

  rec::Variant<Checking, Progress, Done, Cancelled, Error> kind;

  bool operator==(const DlEvent&) const = default;
  static auto describe() {
    return rec::tagged(&DlEvent::kind, "DlEvent", "type", {"checking", "progress", "done", "cancelled", "error"});
  }
};

struct TavikQuestion {
  std::string instr;
  std::vector<std::string> options;

  bool operator==(const TavikQuestion&) const = default;
  static auto describe() {
    return rec::record<TavikQuestion>("TavikQuestion", rec::field("instr", &TavikQuestion::instr),
                                      rec::field("options", &TavikQuestion::options));
  }
};

struct TavikRecord {
  std::string state;
  std::vector<TavikQuestion> questions;

  bool operator==(const TavikRecord&) const = default;
  static auto describe() {
    return rec::record<TavikRecord>("TavikRecord", rec::field("state", &TavikRecord::state),
                                    rec::field("questions", &TavikRecord::questions));
  }
};

// The `request` argument of "local_ai_decide".
struct DecideRequest {
  std::string model_file;
  std::string head_file;
  TavikRecord record;

  bool operator==(const DecideRequest&) const = default;
  static auto describe() {
    return rec::record<DecideRequest>("DecideRequest", rec::field("modelFile", &DecideRequest::model_file),
                                      rec::field("headFile", &DecideRequest::head_file),
                                      rec::field("record", &DecideRequest::record));
  }
};

// The reply of "local_ai_decide" (written only); a non-finite score is written as null.
struct DecideResult {
  std::vector<std::vector<float>> probs;
  std::uint64_t state_tokens = 0;

  bool operator==(const DecideResult&) const = default;
  static auto describe() {
    return rec::record<DecideResult>("DecideResult", rec::field("probs", &DecideResult::probs),
                                     rec::field("stateTokens", &DecideResult::state_tokens));
  }
};

}  // namespace qm::local_ai
