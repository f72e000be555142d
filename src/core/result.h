// A value or an error text: the way every fallible operation of the agent reports its outcome.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvane {

// The display text is what reaches the user or the cloud. `os_error` keeps the errno of a failed
// system call where one exists, so callers can tell "not found" from other failures.
struct Error {
  std::string text;
  int os_error = 0;
};

inline Error make_error(std::string text, int os_error = 0) {
  return Error{std::move(text), os_error};
}

template <class T>
class [[nodiscard]] Result {
 public:
  // An error without text. Exists so that Result can cross co_spawn, which default-constructs the
  // value it passes along with an exception.
  Result() : v_(std::in_place_index<1>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error)
      : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }
  const std::string& error_text() const { return error().text; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }
  const std::string& error_text() const { return error_->text; }

 private:
  std::optional<Error> error_;
};

}  // namespace orvane
