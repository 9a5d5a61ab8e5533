// Result<T>: a value or a user message (one short lower-case sentence).
//
// Commands, loaders and helpers return Result so that failures travel as data up to the command
// boundary, where the message becomes the reply the page shows. Read it like Ladybird's ErrorOr:
//   QM_TRY(auto file, open_model(path));     // returns the failure to our caller
//   if (!r) return r.error();                 // same, spelled out
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qm {

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

// Builds a failure for any Result<T>: `return qm::fail("model file not found");`
inline Error fail(std::string message) { return Error{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  const std::string& message() const { return error().message; }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }
  const std::string& message() const { return error_.message; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace qm

// Evaluates a Result; on failure returns its error from the enclosing function, otherwise binds the
// value: QM_TRY(auto x, f()); or QM_TRY_VOID(g());
#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)
#define QM_TRY(decl, expr) QM_TRY_IMPL(QM_CONCAT(qm_try_, __LINE__), decl, expr)
#define QM_TRY_IMPL(tmp, decl, expr)             \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return std::move(tmp).error();  \
  decl = std::move(tmp).value()
#define QM_TRY_VOID(expr)                                                   \
  do {                                                                      \
    auto qm_try_status = (expr);                                            \
    if (!qm_try_status.ok()) return std::move(qm_try_status).error();       \
  } while (0)
