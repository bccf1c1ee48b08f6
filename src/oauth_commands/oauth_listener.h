// The loopback listener of a browser sign-in: waits on 127.0.0.1 for the
// identity provider's redirect and hands back the authorization code it
// carries. One connection at a time; anything that is not a GET of a
// redirect with a code and the expected state gets "400 Bad Request" and the
// wait goes on. A silent connection is dropped after a few seconds, the whole
// wait ends after its time-out, and a new wait on a port that this process
// holds ends the old one first.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

inline constexpr std::size_t kOAuthRequestBuffer = 2048;
inline constexpr std::string_view kOAuthRefusal = "HTTP/1.1 400 Bad Request\r\n\r\n";
inline constexpr std::string_view kOAuthTimeoutText = "OAuth timeout: browser login took too long. Please try again.";
inline constexpr std::string_view kOAuthReplacedText = "OAuth sign-in replaced by a newer attempt.";

struct OAuthWaitOptions {
  std::string state;  // checked against the redirect's `state` when not empty
  std::chrono::milliseconds timeout{180'000};
  std::chrono::milliseconds read_timeout{5'000};
  std::string font_css_url;      // imported by the success page when not empty
  std::string product_page_url;  // where the success page sends the browser
};

// The code of a redirect request, or nothing when it must be refused. The
// request line must end inside `request` (a longer one is refused), begin
// with "GET ", and its target must carry a `code` parameter (possibly empty)
// and, when `state` is not empty, a `state` parameter equal to it. The code
// is handed back as it came, percent escapes included.
std::optional<std::string> redirect_code(std::string_view request, std::string_view state);

// The whole HTTP answer of a redirect that carried a code.
std::string oauth_success_reply(const OAuthWaitOptions& options);

class OAuthListeners {
 public:
  OAuthListeners();
  ~OAuthListeners();
  OAuthListeners(const OAuthListeners&) = delete;
  OAuthListeners& operator=(const OAuthListeners&) = delete;

  // Blocks until a redirect with a code arrives (the code), or the bind or
  // accept fails, the time-out passes or a newer wait on the port ends this
  // one (the error text). Port 0 takes any free port; `bound` (when given)
  // is told the port once it listens.
  std::expected<std::string, std::string> wait_for_code(std::uint16_t port, const OAuthWaitOptions& options,
                                                        const std::function<void(std::uint16_t)>& bound = {});

  // Ends every wait (the application is going away).
  void stop_all();

 private:
  struct Waiter;
  std::mutex mutex_;
  std::map<std::uint16_t, std::shared_ptr<Waiter>> waiting_;  // guarded by mutex_
};

}  // namespace qx
