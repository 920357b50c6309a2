// Result<T>: a value or an Error (a kind plus the exact user-facing text).
//
// Core modules never throw across their boundary; they return a Result whose
// error string is shown to the user (or the UI layer) unchanged. The kind is
// for callers that decide what to do next (retry, report a missing file, ...);
// it never changes the text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane {

enum class ErrorKind {
  kOther,            // a failure with no better class; the text says what happened
  kNotFound,         // a named file, device, row or command does not exist
  kIo,               // reading or writing a file, socket or device failed
  kInvalidArgument,  // the caller's input is malformed or out of range
  kBusy,             // a resource is held or overloaded; the same call may succeed later
  kExternal,         // a peer (server, child process, library) refused or failed
  kConflict,         // a row with the same unique key is already stored
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
};

inline Error err(std::string message) { return Error{std::move(message), ErrorKind::kOther}; }
inline Error err(ErrorKind kind, std::string message) { return Error{std::move(message), kind}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  ErrorKind error_kind() const { return std::get<1>(v_).kind; }
  // Lets `if (!r) return r.take_error();` forward an error into another Result type.
  Error take_error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return e_->message; }
  ErrorKind error_kind() const { return e_->kind; }
  Error take_error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

}  // namespace corvane
