#pragma once

// Errors are values: a function that can fail returns Result<T> (or Status when there is no
// value). It sits below every library, the logger included.

#include <string>
#include <utility>
#include <variant>

namespace k3 {

// What kind of failure an error is, for callers that act on it rather than only report it.
enum class ErrorKind {
  kOther,
  // The thing read is not there (a missing file; a process that has ended).
  kNotFound,
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}        // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}    // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const std::string& error() const { return std::get<1>(v_).message; }
  ErrorKind kind() const { return ok() ? ErrorKind::kOther : std::get<1>(v_).kind; }
  // The error as it stands, kind included, to hand on unchanged.
  const Error& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error)  // NOLINT(google-explicit-constructor)
      : failed_(true), message_(std::move(error.message)), kind_(error.kind) {}

  static Status Ok() { return Status(); }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return message_; }
  ErrorKind kind() const { return kind_; }
  Error failure() const { return Error{message_, kind_}; }

 private:
  bool failed_ = false;
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
};

}  // namespace k3
