// What the application needs of a web-view shell, whichever one runs it: the
// desktop windows (GTK + WebKitGTK), the loopback server (--serve) or none
// (--exec). Written from what the application expects; every operation is
// thread-safe and returns at once (window operations are queued to the
// shell's own loop, in order).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qx::shell {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kSplashLabel = "splashscreen";

// The answer to one call of the page: a JSON value, or the error text with
// which the call is refused.
using CallResult = std::expected<nlohmann::json, std::string>;
using Responder = std::function<void(CallResult)>;

// One call that a page made on the command channel.
struct IncomingCall {
  std::string window;   // label of the calling window
  std::string command;  // as the page sent it
  nlohmann::json args;  // the object of page arguments
  Responder respond;    // answer exactly once, from any thread
};

// Handles one call; false when the name is not one of the application's
// commands (the shell then refuses the call itself).
using CallHandler = std::function<bool(IncomingCall&&)>;

// Shell-service commands that the shells leave to the application's call
// handler: its settings for the pages and the protected secret store.
inline bool is_application_plugin(std::string_view command) {
  return command == "plugin:app|settings" || command == "plugin:secrets|get" || command == "plugin:secrets|set" ||
         command == "plugin:secrets|delete";
}

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event to one window; dropped when that window does not exist.
  // Events and replies for one window keep one FIFO order.
  virtual void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) = 0;

  virtual bool window_exists(std::string_view label) = 0;
  virtual void show(std::string_view label) = 0;
  virtual void hide(std::string_view label) = 0;
  virtual void set_focus(std::string_view label) = 0;
  virtual void close(std::string_view label) = 0;
  // Absent when the question cannot be answered.
  virtual std::optional<bool> is_visible(std::string_view label) = 0;
  // Ends the application the orderly way (windows close, exit clean-up
  // runs). Shells without a loop of their own ignore it.
  virtual void exit_application() {}
};

}  // namespace qx::shell
