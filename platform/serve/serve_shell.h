// --serve: the shell over loopback HTTP + WebSocket, so the page runs in any
// browser and in end-to-end tests.
//
// - Listens on 127.0.0.1 only.
// - A random per-run token is required on every request: as ?token= (the
//   printed address carries it; the reply then sets an HttpOnly, SameSite
//   cookie named for our port) or as that cookie.
// - The Host header must name the loopback address and our port (no DNS
//   rebinding); a WebSocket must also come from our own origin.
// - The pages' command channel is the WebSocket /ipc?window=<label>: JSON
//   messages {"kind":"invoke","id":n,"cmd":...,"args":{...}} answered by
//   {"kind":"reply","id":n,"ok":true,"value":...} or {..."ok":false,
//   "error":text}; events arrive as {"kind":"event","event":...,"payload":...}.
//   Replies and events for one window keep one order.
// - The two windows are virtual: one browser tab shows the splash page, and
//   is sent to the main page when `main` is shown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/error.h"
#include "platform/shell/shell.h"

namespace qx::shell {

struct ServeOptions {
  std::uint16_t port = 0;         // 0: any free port
  std::string token;              // empty: a random one
  bool scripted_dialogs = false;  // dialogs answered from a script the page sets
  std::string app_version;        // what plugin:app|version answers
};

class ServeShell : public Shell {
 public:
  explicit ServeShell(ServeOptions options);
  ~ServeShell() override;

  // Install before listen().
  void set_call_handler(CallHandler handler);

  // Binds the listener. Fails with the system's text.
  Result<void> listen();

  std::uint16_t port() const;
  const std::string& token() const;
  // The address to open: http://127.0.0.1:<port>/?token=<token>
  std::string url() const;

  // Serves until stop() (from any thread), SIGINT or SIGTERM. Runs on the
  // calling thread.
  void run();
  void stop();

  void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) override;
  bool window_exists(std::string_view label) override;
  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  void set_focus(std::string_view label) override;
  void close(std::string_view label) override;
  std::optional<bool> is_visible(std::string_view label) override;
  void exit_application() override { stop(); }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qx::shell
