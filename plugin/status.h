// The result of a step that can fail: success, or the reason it failed,
// written for the operator. Both types must be looked at ([[nodiscard]]):
// a step that fails can never be taken for one that succeeded.
#ifndef TARVEX_PLUGIN_STATUS_H_
#define TARVEX_PLUGIN_STATUS_H_

#include <optional>
#include <string>
#include <utility>

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  // A failure; `reason` says what failed, with what, and what to do.
  static Status Error(std::string reason) { return Status(std::move(reason)); }

  bool ok() const { return !reason_.has_value(); }
  // The failure's reason; "" on success.
  const std::string& reason() const {
    static const std::string kNone;
    return reason_ ? *reason_ : kNone;
  }

 private:
  explicit Status(std::string reason) : reason_(std::move(reason)) {}
  std::optional<std::string> reason_;
};

// A value, or the reason there is none.
template <typename T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}  // NOLINT: implicit
  StatusOr(Status failure) : failure_(std::move(failure)) {}  // NOLINT
  // REQUIRES: !failure.ok() for the Status form (a success has a value).

  bool ok() const { return value_.has_value(); }
  Status status() const { return ok() ? Status() : failure_; }
  const std::string& reason() const { return failure_.reason(); }

  // REQUIRES: ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status failure_;
};

#endif  // TARVEX_PLUGIN_STATUS_H_
