/*
 * Sends HTTP requests through one libcurl multi handle driven by Asio, and builds the headers and
 * bodies those requests carry. HttpClient::send wraps a request in a Transfer and hands it to
 * Impl::start on the strand, which configures an easy handle and adds it to the multi handle.
 * libcurl then names the sockets and time-out it wants through on_socket and on_timer; their waits
 * come back through socket_action, which drives libcurl and lets collect_done answer finished
 * transfers. The multi handle, the watches and the transfer map are shared without a lock, so work
 * on them belongs on the strand.
 */
#include "engine/clients/http/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "engine/clients/http/trust_store.h"
#include "engine/common/base64.h"
#include "engine/common/charset.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"

namespace qx {
namespace {

// A failed TLS set-up or handshake also names a missing CA bundle, the
// cause of every such failure while it lasts.
std::string curl_description(CURLcode code, const char* error_buffer) {
  // The error buffer usually says more than the generic text for the code, but libcurl may leave
  // it empty, so the generic text is the fallback.
  std::string text = error_buffer != nullptr && error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CONNECT_ERROR || code == CURLE_SSL_CACERT_BADFILE)
    text += missing_ca_bundle_suffix();
  return text;
}

// Whether libcurl talks TLS through OpenSSL, so that its connections can
// share one parsed trust store.
bool curl_uses_openssl() {
  static const bool yes = [] {
    // The version text looks like "OpenSSL/" and a number, and is null in a build without TLS.
    // Libraries with another prefix, such as "LibreSSL/", count as not OpenSSL and take the PEM
    // text route in init and start.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr && std::string_view(info->ssl_version).starts_with("OpenSSL");
  }();
  return yes;
}

bool global_init_ok() {
  // The static makes the global set-up run once per process, even when several threads create
  // clients at the same time. A failure is remembered too: later calls report it again without a
  // new attempt.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// The result is a view into the argument and lives no longer than it. Line ends are cut at the
// back only, because libcurl hands over header lines with their CR LF; a blank line therefore
// becomes empty, which on_header takes as the end of a header block.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

// A value outside the enumeration falls through the switch and is named "GET".
std::string_view http_method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Patch: return "PATCH";
    case HttpMethod::Delete: return "DELETE";
    case HttpMethod::Head: return "HEAD";
  }
  return "GET";
}

// Appends without looking for the name, so repeated headers stay separate entries in order of
// arrival.
void HttpHeaders::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

// Names compare without regard to ASCII case and the first match wins. The view points into the
// stored entry, so it must not be used after the headers are cleared or added to.
std::optional<std::string_view> HttpHeaders::find(std::string_view name) const {
  for (const auto& [key, value] : entries_)
    if (ascii_iequals(key, name)) return trim_ows(value);
  return std::nullopt;
}

// For headers that may be repeated, such as Set-Cookie, where find would show the first alone. The
// views have the same limited life as those of find.
std::vector<std::string_view> HttpHeaders::find_all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : entries_)
    if (ascii_iequals(key, name)) values.push_back(trim_ows(value));
  return values;
}

// Decodes the body by the charset of Content-Type. With text/html; charset="ISO-8859-1", the
// search stops at "charset", steps over "=" and the opening quote, and takes ISO-8859-1 up to the
// closing quote. When no decoding results, the body is treated as UTF-8 and sanitised.
std::string HttpResponse::text() const {
  std::optional<TextDecoding> decoding;
  if (auto content_type = headers.find("Content-Type")) {
    // Find a charset parameter: ...; charset="name"
    std::string lower = ascii_lowercase(*content_type);
    std::size_t pos = 0;
    while ((pos = lower.find("charset", pos)) != std::string::npos) {
      std::size_t at = pos + 7;
      while (at < lower.size() && (lower[at] == ' ' || lower[at] == '\t')) ++at;
      if (at < lower.size() && lower[at] == '=') {
        ++at;
        while (at < lower.size() && (lower[at] == ' ' || lower[at] == '\t')) ++at;
        std::size_t end = at;
        bool quoted = at < lower.size() && lower[at] == '"';
        if (quoted) end = ++at;
        while (end < lower.size() && (quoted ? lower[end] != '"' : (lower[end] != ';' && lower[end] != ' ')))
          ++end;
        // The label is cut from the header as received; the lowercase copy serves for searching,
        // and its offsets fit both texts.
        decoding = decoding_for_label(std::string_view(*content_type).substr(at, end - at));
        break;
      }
      // "charset" without a following "=" is not the parameter. The search goes on behind it, and
      // since at is at least pos + 7 the loop moves forward each time.
      pos = at;
    }
  }
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  if (!decoding) return utf8_sanitize(body);
  return decode_with_encoding(*decoding, bytes);
}

// The three names count as sensitive even when the header was added without the flag, so a caller
// who forgets it does not expose credentials in describe_headers.
bool is_sensitive_header(const HttpHeader& header) {
  return header.sensitive || ascii_iequals(header.name, "Authorization") ||
         ascii_iequals(header.name, "Proxy-Authorization") || ascii_iequals(header.name, "Cookie");
}

std::string describe_headers(const HttpRequest& request) {
  std::string out;
  for (const auto& header : request.headers) {
    if (!out.empty()) out += "; ";
    out += header.name;
    out += ": ";
    out += is_sensitive_header(header) ? std::string("<redacted>") : header.value;
  }
  return out;
}

// Appends and never replaces: setting two bodies or two credentials on one request leaves both
// headers in the list, and start passes on both.
void add_header(HttpRequest& request, std::string name, std::string value, bool sensitive) {
  request.headers.push_back({std::move(name), std::move(value), sensitive});
}

void add_bearer(HttpRequest& request, std::string_view token) {
  add_header(request, "Authorization", "Bearer " + std::string(token), true);
}

// User "a" with password "b" gives "a:b" and so "Basic YTpi". The receiver splits at the first
// colon, so the user name must not contain one, while the password may.
void add_basic_auth(HttpRequest& request, std::string_view user, std::string_view password) {
  std::string pair = std::string(user) + ":" + std::string(password);
  auto encoded = base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
  add_header(request, "Authorization", "Basic " + encoded, true);
}

// Fields keep their order and duplicates. The pair "a b" and "x&y" becomes "a+b=x%26y"; the
// escaped "&" cannot be mistaken for the separator between fields.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
  // URL Standard, application/x-www-form-urlencoded serializer: the
  // urlencoded byte serializer keeps *-._ and alphanumerics, turns a space
  // into "+", and percent-encodes every other byte.
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    // The bytes must be unsigned: 0xE9 gives the digits 14 and 9, hence "%E9", whereas a negative
    // char would index outside kHex.
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    // An empty out reliably means the first field, because even a field with empty name and value
    // has written "=".
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

// For URL parts rather than form bodies. Unlike form_urlencode it keeps "~", escapes "*" and
// writes a space as "%20": "a b*" becomes "a%20b%2A". "/" is escaped as well, so pass single
// segments or values, not a whole path.
std::string percent_encode_unreserved(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

void set_form_body(HttpRequest& request, const std::vector<std::pair<std::string, std::string>>& fields) {
  request.body = form_urlencode(fields);
  add_header(request, "Content-Type", "application/x-www-form-urlencoded");
}

// The dump is compact and keeps non-ASCII text as UTF-8. The replace handler puts U+FFFD in place
// of invalid UTF-8, where the default handler would throw out of this function.
void set_json_body(HttpRequest& request, const nlohmann::json& body) {
  // nlohmann's default object keeps its members in a std::map: ascending byte
  // order of their names.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  add_header(request, "Content-Type", "application/json");
}

// The phrases come from this table, not from the server's status line. A code without an entry,
// such as 299, gives the placeholder text, so the result is never empty.
std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string http_status_text(int status) { return std::to_string(status) + " " + std::string(http_reason_phrase(status)); }

// ---------------------------------------------------------------------------
// The multi handle on its strand.

namespace {

struct Transfer;

// The Asio side of one libcurl socket. wanted holds the directions libcurl last asked for, while
// reading and writing tell which waits are outstanding, so that arm does not start a second wait
// for the same direction.
struct Watch {
  explicit Watch(asio::strand<asio::any_io_executor>& strand, curl_socket_t fd) : descriptor(strand, fd), fd(fd) {}
  // The descriptor would close the socket when destroyed, but the socket belongs to libcurl.
  // Wherever a Watch is dropped, release must therefore come first.
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
  bool reading = false;
  bool writing = false;
};

}  // namespace

// Must be owned by a shared_ptr, since the asynchronous handlers get at it through weak_from_this.
// They hold weak references, so a pending wait does not keep the client alive and does nothing
// once it is gone.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  Impl(asio::any_io_executor executor, HttpClientOptions opts)
      : options(std::move(opts)), strand(asio::make_strand(executor)), timer(strand) {}
  ~Impl();

  HttpClientOptions options;
  asio::strand<asio::any_io_executor> strand;
  // One timer is enough for all transfers: libcurl asks for a single time-out per multi handle,
  // and a new request replaces the old one.
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  // The trust anchors (system store + extra file), parsed once and handed to
  // every new connection: loading the system bundle costs milliseconds per
  // handshake otherwise.
  TrustStore ca_store;
  std::string ca_bundle;  // the same as text, for a libcurl built on another TLS library
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  // Owns each transfer while libcurl works with raw pointers into it. An entry is removed before
  // its transfer is finished, so collect_done and abort cannot both answer the same request.
  std::map<CURL*, std::shared_ptr<Transfer>> transfers;

  Result<void> init();
  void start(std::shared_ptr<Transfer> transfer);  // on the strand
  void abort(const std::shared_ptr<Transfer>& transfer);  // on the strand
  void socket_action(curl_socket_t fd, int events);
  void collect_done();
  void arm(const std::shared_ptr<Watch>& watch);

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* socket_user);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);
  static CURLcode on_ssl_context(CURL* easy, void* ssl_context, void* user);
};

namespace {

// One request with all the memory libcurl refers to without copying: the request body, the header
// list and the error buffer. It must stay at its address and outlive the use of its easy handle.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpRequest request;
  HttpResponse response;
  // Marks the dividing line for errors: before it a failure makes the whole result an error, after
  // it the caller gets the response with body_error set.
  bool headers_done = false;
  bool body_dropped = false;
  // The true cause when on_write stops a transfer; libcurl itself would report no more than a
  // failed write.
  std::optional<EngineError> write_error;
  // Starts at a value that no received size will equal, so the first piece is always reported.
  std::uint64_t last_progress = UINT64_MAX;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::function<void(Result<HttpResponse>)> complete;
  AbortSignal::Registration abort_registration;

  ~Transfer() {
    // The easy handle goes first because it still refers to the header list.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  void finish(Result<HttpResponse> result) {
    // The callback is moved out before it is called, so a second finish finds nothing to call. The
    // abort registration is dropped first, as there is nothing left to cancel.
    auto done = std::move(complete);
    complete = nullptr;
    abort_registration.reset();
    if (done) done(std::move(result));
  }

  // Tells whether a header block is the answer or a step towards it. 100 is interim; 302 with a
  // Location is interim when redirects are followed and final otherwise; 304 without a Location is
  // final in both cases.
  bool final_status(long status) const {
    if (status < 200) return false;
    if (request.redirects == RedirectPolicy::FollowHttpsOnly && status >= 300 && status <= 399 &&
        response.headers.find("Location"))
      return false;
    return true;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      // A status line opens a new block, so headers of an interim answer or a followed redirect
      // are dropped. After 100 and then 200, the caller sees the headers of the 200 alone.
      self->response.headers.clear();
      return length;
    }
    std::string_view trimmed = trim_ows(line);
    if (trimmed.empty()) {
      long status = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
      if (!self->final_status(status)) return length;
      self->headers_done = true;
      self->response.status = static_cast<int>(status);
      // Asked once the final status and headers are known and before any body is stored. Refusing
      // sets body_dropped, by which collect_done tells this deliberate stop from a failed
      // transfer.
      if (self->request.want_body && !self->request.want_body(self->response.status, self->response.headers)) {
        self->body_dropped = true;
        return 0;  // ends the transfer
      }
      return length;
    }
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return length;
    self->response.headers.add(std::string(trim_ows(trimmed.substr(0, colon))),
                               std::string(trim_ows(trimmed.substr(colon + 1))));
    return length;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    if (!self->headers_done) {
      // A body without a final status line cannot happen with HTTP/1.x or 2;
      // be safe and treat it as the final answer.
      long status = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
      self->headers_done = true;
      self->response.status = static_cast<int>(status);
    }
    // Counts the bytes given to a sink too, where response.body stays empty.
    self->response.body_size += length;
    if (self->request.sink) {
      auto written = self->request.sink(std::span(reinterpret_cast<const std::byte*>(data), length));
      if (!written) {
        // Returning a count other than length makes libcurl end the transfer; the stored error
        // then reaches the caller as body_error.
        self->write_error = std::move(written).error();
        return 0;
      }
    } else {
      // The limit is tested before appending: with max_body 10 and 8 bytes held, a piece of 3 is
      // refused whole and the 8 bytes stay in the response. It does not apply to bodies that go to
      // a sink.
      if (self->response.body.size() + length > self->request.max_body) {
        self->write_error =
            EngineError::protocol("answer body is larger than " + std::to_string(self->request.max_body) + " bytes");
        return 0;
      }
      self->response.body.append(data, length);
    }
    if (self->request.progress && self->response.body_size != self->last_progress) {
      self->last_progress = self->response.body_size;
      HttpProgress progress{.received = self->response.body_size};
      curl_off_t total = -1;
      // libcurl gives -1 when the server named no length; total then stays unset.
      if (curl_easy_getinfo(self->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK && total >= 0)
        progress.total = static_cast<std::uint64_t>(total);
      self->request.progress(progress);
    }
    return length;
  }
};

}  // namespace

HttpClient::Impl::~Impl() {
  // Cleaning up the multi handle closes its cached connections, which calls
  // on_socket to remove their watches.
  if (multi != nullptr) {
    // Each easy handle has to leave the multi handle before it is cleaned up, and clearing the map
    // can do that clean-up through ~Transfer. The multi handle goes last.
    for (auto& [easy, transfer] : transfers) curl_multi_remove_handle(multi, easy);
    transfers.clear();
    curl_multi_cleanup(multi);
  }
  for (auto& [fd, watch] : watches) {
    boost::system::error_code ignored;
    watch->descriptor.cancel(ignored);
    // Hands the socket back without closing it, for watches that libcurl did not remove itself.
    watch->descriptor.release();
  }
}

// Must succeed before the first start. On an early failure multi is still null, which the
// destructor allows for.
Result<void> HttpClient::Impl::init() {
  if (!global_init_ok()) return fail(EngineError::protocol("HTTP client init failed: libcurl could not be initialised"));
  if (!options.extra_ca_file.empty()) {
    auto read_all = [](const std::filesystem::path& path) -> std::optional<std::string> {
      std::FILE* file = std::fopen(path.c_str(), "rb");
      if (file == nullptr) return std::nullopt;
      std::string text;
      char buffer[65536];
      std::size_t got;
      while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
      std::fclose(file);
      return text;
    };
    auto extra = read_all(options.extra_ca_file);
    if (!extra)
      return fail(EngineError::protocol("HTTP client init failed: cannot read the CA file " +
                                        options.extra_ca_file.string() + ": " + std::strerror(errno)));
    // Catches a file of the wrong kind, such as a DER certificate, when the client is created
    // instead of at the first handshake.
    if (extra->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return fail(EngineError::protocol("HTTP client init failed: the CA file " + options.extra_ca_file.string() +
                                        " holds no PEM certificate"));
    if (!curl_uses_openssl()) {
      // The extra certificates are added to the system's, not used in their place. An unreadable
      // system bundle counts as empty, and the added line end keeps the next BEGIN line on a line
      // of its own.
      ca_bundle = read_all(system_ca_bundle_path()).value_or(std::string());
      if (!ca_bundle.empty() && ca_bundle.back() != '\n') ca_bundle += '\n';
      ca_bundle += *extra;
    }
  }
  if (curl_uses_openssl()) {
    auto store = trust_store_with_pem_file(options.extra_ca_file);
    if (!store) return fail(EngineError::protocol("HTTP client init failed: " + store.error().detail()));
    ca_store = std::move(*store);
  }
  multi = curl_multi_init();
  if (multi == nullptr) return fail(EngineError::protocol("HTTP client init failed: curl_multi_init failed"));
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  // libcurl keeps a bare pointer to this object. That holds because the destructor cleans up the
  // multi handle while the members are still alive.
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  return {};
}

int HttpClient::Impl::on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* self = static_cast<Impl*>(user);
  auto found = self->watches.find(fd);
  // libcurl is done with this socket. Erasing the Watch also disarms handlers already queued:
  // their weak pointers no longer lock, so they cannot act on a new socket that got the same
  // number.
  if (what == CURL_POLL_REMOVE) {
    if (found != self->watches.end()) {
      boost::system::error_code ignored;
      found->second->descriptor.cancel(ignored);
      found->second->descriptor.release();
      self->watches.erase(found);
    }
    return 0;
  }
  std::shared_ptr<Watch> watch;
  if (found == self->watches.end()) {
    watch = std::make_shared<Watch>(self->strand, fd);
    self->watches.emplace(fd, watch);
  } else {
    watch = found->second;
  }
  // what replaces the earlier wish as a whole. A wait already running for a direction no longer
  // wanted is left to end by itself.
  watch->wanted = what;
  self->arm(watch);
  return 0;
}

// Each wait fires once, so socket_action calls this again after an event. With CURL_POLL_INOUT and
// a read wait still pending, just the write wait is started.
void HttpClient::Impl::arm(const std::shared_ptr<Watch>& watch) {
  std::weak_ptr<Impl> weak_self = weak_from_this();
  std::weak_ptr<Watch> weak_watch = watch;
  if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(
        asio::posix::stream_descriptor::wait_read,
        asio::bind_executor(strand, [weak_self, weak_watch](const boost::system::error_code& error) {
          auto self = weak_self.lock();
          auto watch = weak_watch.lock();
          if (!self || !watch) return;
          // Cleared before socket_action runs, since both on_socket and the re-arming there may
          // need to start the next wait.
          watch->reading = false;
          if (error == asio::error::operation_aborted) return;
          self->socket_action(watch->fd, error ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
        }));
  }
  if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(
        asio::posix::stream_descriptor::wait_write,
        asio::bind_executor(strand, [weak_self, weak_watch](const boost::system::error_code& error) {
          auto self = weak_self.lock();
          auto watch = weak_watch.lock();
          if (!self || !watch) return;
          watch->writing = false;
          if (error == asio::error::operation_aborted) return;
          self->socket_action(watch->fd, error ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
        }));
  }
}

CURLcode HttpClient::Impl::on_ssl_context(CURL*, void* ssl_context, void* user) {
  auto* self = static_cast<Impl*>(user);
  auto* context = static_cast<SSL_CTX*>(ssl_context);
  // The set1 form takes its own reference on the store, so many TLS contexts can share it while
  // ca_store keeps the client's.
  SSL_CTX_set1_cert_store(context, self->ca_store.get());
  // As libcurl sets up its own stores: an intermediate in the store may
  // anchor a chain.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context), X509_V_FLAG_PARTIAL_CHAIN);
  return CURLE_OK;
}

// Replaces the pending time-out; a negative value means that libcurl wants none. Even 0 goes
// through the timer, because libcurl must not be called back into from within its own callback.
int HttpClient::Impl::on_timer(CURLM*, long timeout_ms, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->timer.cancel();
  if (timeout_ms < 0) return 0;
  self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
  std::weak_ptr<Impl> weak_self = self->weak_from_this();
  self->timer.async_wait(asio::bind_executor(self->strand, [weak_self](const boost::system::error_code& error) {
    if (error) return;
    if (auto self = weak_self.lock()) self->socket_action(CURL_SOCKET_TIMEOUT, 0);
  }));
  return 0;
}

void HttpClient::Impl::socket_action(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi, fd, events, &running);
  collect_done();
  // The socket may still be wanted for the same direction: wait again.
  if (fd != CURL_SOCKET_TIMEOUT) {
    // Looked up again by number, because libcurl may have removed or replaced the watch during the
    // call above.
    auto found = watches.find(fd);
    if (found != watches.end()) arm(found->second);
  }
}

void HttpClient::Impl::collect_done() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // Handle and result are copied out first: removing the easy handle invalidates the message.
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    auto found = transfers.find(easy);
    curl_multi_remove_handle(multi, easy);
    if (found == transfers.end()) continue;
    // This reference keeps the transfer, and with it the easy handle queried below, alive after
    // the map entry is gone.
    auto transfer = found->second;
    transfers.erase(found);
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
      transfer->response.effective_url = url;
    // Three outcomes: a complete or deliberately dropped body is a plain success; a failure after
    // the final headers gives the response with body_error set; an earlier one gives an error. A
    // caller that gets a response must still look at body_error before relying on the body.
    if (code == CURLE_OK || (transfer->body_dropped && transfer->headers_done)) {
      if (transfer->body_dropped) transfer->response.body.clear();
      transfer->finish(std::move(transfer->response));
    } else if (transfer->headers_done) {
      transfer->response.body_error =
          transfer->write_error ? *transfer->write_error
                                : EngineError::protocol(curl_description(code, transfer->error_buffer));
      transfer->finish(std::move(transfer->response));
    } else {
      transfer->finish(fail(EngineError::protocol(curl_description(code, transfer->error_buffer))));
    }
  }
}

// A cancellation can arrive after the answer. The transfer is then no longer in the map and
// nothing happens.
void HttpClient::Impl::abort(const std::shared_ptr<Transfer>& transfer) {
  auto found = transfers.find(transfer->easy);
  if (found == transfers.end()) return;
  transfers.erase(found);
  curl_multi_remove_handle(multi, transfer->easy);
  transfer->finish(fail(EngineError::invalid_operation("HTTP request cancelled")));
}

void HttpClient::Impl::start(std::shared_ptr<Transfer> transfer) {
  auto& request = transfer->request;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    transfer->finish(fail(EngineError::protocol("curl_easy_init failed")));
    return;
  }
  transfer->easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  auto connect_ms = request.connect_timeout.value_or(options.connect_timeout).count();
  auto total_ms = request.total_timeout.value_or(options.total_timeout).count();
  // libcurl reads 0 as "no limit" or "use the default", so smaller values are raised to 1: a
  // configured 0 ms expires after 1 ms instead of waiting on.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(connect_ms, 1)));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(total_ms, 1)));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (ca_store) {
    // No file or blob for libcurl to parse: the shared store replaces the
    // context's own when the connection's TLS context is made.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_context);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  } else if (ca_bundle.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, system_ca_bundle_path().c_str());
  } else {
    // NOCOPY leaves libcurl reading ca_bundle in place, so that string must not change while
    // transfers run.
    curl_blob blob{ca_bundle.data(), ca_bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // whatever libcurl can decode
  // Streamed bodies (large downloads) are read in bigger pieces: with
  // libcurl's 16 KiB default a loopback TLS download runs at half speed.
  if (request.sink) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (request.redirects == RedirectPolicy::FollowHttpsOnly) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // The first URL may be plain http, but no redirect may lead to it. A refused redirect, or one
    // beyond the ten allowed, ends as an error, because final_status did not accept the 3xx
    // answer.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }

  switch (request.method) {
    case HttpMethod::Get: curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
    case HttpMethod::Head: curl_easy_setopt(easy, CURLOPT_NOBODY, 1L); break;
    case HttpMethod::Post: curl_easy_setopt(easy, CURLOPT_POST, 1L); break;
    case HttpMethod::Put:
    case HttpMethod::Patch:
    case HttpMethod::Delete:
      // Sets the method word alone. The body comes from the POST options below, which a DELETE
      // without a body skips.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(http_method_name(request.method)).c_str());
      break;
  }
  if (request.method != HttpMethod::Get && request.method != HttpMethod::Head &&
      (request.method != HttpMethod::Delete || !request.body.empty())) {
    // The pointer is not copied, so request.body must stay unchanged until the transfer ends. The
    // size is given explicitly, so zero bytes in the body do not cut it short.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // A large body goes out in few socket rounds (each round is a wait on
    // the strand), e.g. the 3 MiB chunks of an upload session.
    if (request.body.size() > (64 << 10))
      curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE,
                       static_cast<long>(std::min<std::size_t>(request.body.size(), 2 << 20)));
  }

  bool has_user_agent = false;
  for (const auto& header : request.headers) {
    if (ascii_iequals(header.name, "User-Agent")) has_user_agent = true;
    // In libcurl's list "Name:" removes a header, while "Name;" sends it with an empty value. An
    // empty value therefore becomes "Name;" so that it is still sent.
    std::string line = header.name + (header.value.empty() ? ";" : ": " + header.value);
    transfer->header_list = curl_slist_append(transfer->header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip for large bodies.
  transfer->header_list = curl_slist_append(transfer->header_list, "Expect:");
  if (!has_user_agent && !options.user_agent.empty())
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    transfer->finish(fail(EngineError::protocol("curl_multi_add_handle failed")));
    return;
  }
  // Has to come before the first socket_action, whose collect_done may already find this transfer
  // finished and looks it up here.
  transfers.emplace(easy, transfer);
  if (request.abort) {
    std::weak_ptr<Impl> weak_self = weak_from_this();
    std::weak_ptr<Transfer> weak_transfer = transfer;
    transfer->abort_registration = request.abort->on_abort([weak_self, weak_transfer] {
      auto self = weak_self.lock();
      if (!self) return;
      // The abort may be signalled from another thread, so the work is posted to the strand. Weak
      // references keep a long-lived signal from holding on to the client or the finished
      // transfer.
      asio::post(self->strand, [weak_self, weak_transfer] {
        auto self = weak_self.lock();
        auto transfer = weak_transfer.lock();
        if (self && transfer) self->abort(transfer);
      });
    });
  }
  // The transfer's first step now (resolve, connect, or the request written
  // on a kept-alive connection) rather than from curl's zero time-out, which
  // would come back through the reactor.
  socket_action(CURL_SOCKET_TIMEOUT, 0);
}

HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(asio::any_io_executor executor, HttpClientOptions options) {
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(options));
  TRY(impl->init());
  return HttpClient(std::move(impl));
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  // A request cancelled beforehand is answered here without touching the strand or opening a
  // connection.
  if (request.abort && request.abort->aborted())
    co_return fail(EngineError::invalid_operation("HTTP request cancelled"));
  // This copy lives in the coroutine, so the engine stays alive until the answer even if the
  // HttpClient object goes first.
  auto impl = impl_;
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);
  auto initiation = [impl, transfer](auto handler) {
    using Handler = decltype(handler);
    auto executor = asio::get_associated_executor(handler);
    // std::function needs a copyable target and the completion handler can be moved only, so it is
    // held through a shared_ptr. It is moved out when called and can be used once.
    auto shared = std::make_shared<Handler>(std::move(handler));
    transfer->complete = [shared, executor](Result<HttpResponse> result) mutable {
      // Deferred: when the strand runs on one of the caller's threads, the
      // caller resumes there as soon as the strand's handler returns, with
      // no other thread woken for it.
      asio::defer(executor, [shared, result = std::move(result)]() mutable { std::move(*shared)(std::move(result)); });
    };
    // Run at once on this thread when the strand is free: each hop to
    // another thread is a wake-up on the request's path.
    asio::dispatch(impl->strand, [impl, transfer] { impl->start(transfer); });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<HttpResponse>)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace qx
