/*
 * Turns platform error codes into engine errors and renders them as text. A code is reduced to a
 * coarse kind and its message gets the caller's context in front. The resulting IoError converts
 * into an EngineError, whose display form is a prefix chosen by kind plus the stored detail.
 */
#include "engine/common/error.h"

#include <cerrno>
#include <cstring>

namespace qx {

namespace {

// Codes without a case become Other; the message built beside the kind still tells them apart.
IoErrorKind kind_from_errno(int error_number) {
  switch (error_number) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    default: return IoErrorKind::Other;
  }
}

std::string with_context(std::string_view context, std::string message) {
  if (context.empty()) return message;
  std::string out(context);
  out += ": ";
  out += message;
  return out;
}

}  // namespace

IoError IoError::from_errno(int error_number, std::string_view context) {
  // strerror may reuse its buffer, so the text is copied into a string at once by the call.
  return IoError{kind_from_errno(error_number), with_context(context, std::strerror(error_number))};
}

IoError IoError::from_error_code(const std::error_code& code, std::string_view context) {
  // Only values of these two categories are read as errno numbers; in another category the same
  // number could mean something else.
  IoErrorKind kind = code.category() == std::generic_category() || code.category() == std::system_category()
                         ? kind_from_errno(code.value())
                         : IoErrorKind::Other;
  return IoError{kind, with_context(context, code.message())};
}

// Leaves io_kind_ at Other, even when the kind passed in is Io.
EngineError::EngineError(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

EngineError::EngineError(IoError io) : kind_(ErrorKind::Io), io_kind_(io.kind), detail_(std::move(io.message)) {}

std::string_view EngineError::prefix(ErrorKind kind) {
  // Without a default case, compilers can warn when a new kind has no prefix; the return after the
  // switch covers values outside the enum.
  switch (kind) {
    case ErrorKind::InvalidArgument: return "argument cannot be null or empty: ";
    case ErrorKind::NotFound: return "file or resource not found: ";
    case ErrorKind::InvalidData: return "invalid data or format: ";
    case ErrorKind::InvalidOperation: return "invalid operation: ";
    case ErrorKind::Unsupported: return "unsupported operation or format: ";
    case ErrorKind::AuthenticationFailed: return "authentication failed: ";
    case ErrorKind::Crypto: return "cryptographic operation failed: ";
    case ErrorKind::Protocol: return "protocol or network error: ";
    case ErrorKind::Io: return "I/O error: ";
  }
  return "";
}

std::string EngineError::render() const {
  std::string out(prefix(kind_));
  out += detail_;
  return out;
}

}  // namespace qx
