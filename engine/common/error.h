// The one error type of the engine, and the Result alias every fallible
// operation returns.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace qx {

// What went wrong in a platform I/O call. Reader-made I/O errors ("unexpected
// end of PST file", "offset overflow") use UnexpectedEof or InvalidInput.
enum class IoErrorKind : std::uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  UnexpectedEof,
  InvalidInput,
  Interrupted,
  StorageFull,
  TimedOut,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  // Builds an error from an errno value; the message is strerror's text,
  // prefixed with `context` and ": " when context is not empty.
  static IoError from_errno(int error_number, std::string_view context = {});
  static IoError from_error_code(const std::error_code& code, std::string_view context = {});
};

// Order is fixed: it is the order in which the kinds are documented and
// rendered. Do not reorder.
enum class ErrorKind : std::uint8_t {
  InvalidArgument = 0,
  NotFound = 1,
  InvalidData = 2,
  InvalidOperation = 3,
  Unsupported = 4,
  AuthenticationFailed = 5,
  Crypto = 6,
  Protocol = 7,
  Io = 8,
};

class EngineError {
 public:
  EngineError(ErrorKind kind, std::string detail);
  // Any platform I/O error converts into an Io error without further text.
  EngineError(IoError io);  // NOLINT(google-explicit-constructor)

  static EngineError invalid_argument(std::string detail) { return {ErrorKind::InvalidArgument, std::move(detail)}; }
  static EngineError not_found(std::string detail) { return {ErrorKind::NotFound, std::move(detail)}; }
  static EngineError invalid_data(std::string detail) { return {ErrorKind::InvalidData, std::move(detail)}; }
  static EngineError invalid_operation(std::string detail) { return {ErrorKind::InvalidOperation, std::move(detail)}; }
  static EngineError unsupported(std::string detail) { return {ErrorKind::Unsupported, std::move(detail)}; }
  static EngineError authentication_failed(std::string detail) { return {ErrorKind::AuthenticationFailed, std::move(detail)}; }
  static EngineError crypto(std::string detail) { return {ErrorKind::Crypto, std::move(detail)}; }
  static EngineError protocol(std::string detail) { return {ErrorKind::Protocol, std::move(detail)}; }
  static EngineError io(IoErrorKind kind, std::string message) { return EngineError(IoError{kind, std::move(message)}); }

  ErrorKind kind() const { return kind_; }
  // The detail text (kinds 0-7) or the platform message (Io).
  const std::string& detail() const { return detail_; }
  // Meaningful only when kind() is Io.
  IoErrorKind io_kind() const { return io_kind_; }

  // The display form: the kind's fixed prefix directly followed by the
  // detail. Nothing is added after it.
  std::string render() const;

  static std::string_view prefix(ErrorKind kind);

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  ErrorKind kind_;
  IoErrorKind io_kind_ = IoErrorKind::Other;
  std::string detail_;
};

template <typename T>
using Result = std::expected<T, EngineError>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<EngineError> fail(EngineError error) { return std::unexpected(std::move(error)); }

}  // namespace qx
