// Streamed listings over the real --serve transport: the batch lines of a
// listing arrive in order, in batches of 100 folders or 200 messages, all
// before the reply that closes the command.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "src/pst_commands/test_archives.h"

extern char** environ;

namespace qx {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

fs::path binary_path() {
  if (const char* given = std::getenv("QX_BINARY")) return given;
  // Built in the folder above this test's own: build/<preset>/src.
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "qx-vantrel";
}

// One `qx-vantrel --serve` child process on a free loopback port.
class ServeProcess {
 public:
  ServeProcess() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string program = binary_path().string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--serve"), const_cast<char*>("--port"),
                    const_cast<char*>("0"), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string printed;
    char buffer[256];
    const std::regex address(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");
    std::smatch match;
    while (pid_ > 0) {
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      printed.append(buffer, static_cast<std::size_t>(n));
      if (std::regex_search(printed, match, address)) {
        port_ = match[1].str();
        token_ = match[2].str();
        break;
      }
    }
    ::close(out[0]);
  }
  ~ServeProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool ready() const { return !port_.empty(); }
  const std::string& port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
  std::string token_;
};

class Channel {
 public:
  explicit Channel(const ServeProcess& server) : socket_(io_) {
    tcp::resolver resolver(io_);
    boost::asio::connect(socket_.next_layer(), resolver.resolve("127.0.0.1", server.port()));
    const std::string host = "127.0.0.1:" + server.port();
    socket_.set_option(beast::websocket::stream_base::decorator([host](beast::websocket::request_type& request) {
      request.set(beast::http::field::origin, "http://" + host);
    }));
    socket_.handshake(host, "/ipc?window=main&token=" + server.token());
  }

  // Sends one execute_command and collects the engine-log lines that arrive
  // before its reply.
  std::pair<json, std::vector<std::string>> execute(const json& request) {
    const int id = ++next_id_;
    socket_.write(boost::asio::buffer(
        json{{"kind", "invoke"}, {"id", id}, {"cmd", "execute_command"}, {"args", {{"request", request}}}}.dump()));
    std::vector<std::string> lines;
    while (true) {
      beast::flat_buffer buffer;
      socket_.read(buffer);
      json message = json::parse(beast::buffers_to_string(buffer.data()));
      if (message["kind"] == "event" && message["event"] == "engine-log") {
        lines.push_back(message["payload"].get<std::string>());
      } else if (message["kind"] == "reply" && message["id"] == id) {
        return {message["value"], lines};
      }
    }
  }

 private:
  boost::asio::io_context io_;
  beast::websocket::stream<tcp::socket> socket_;
  int next_id_ = 0;
};

std::vector<json> batches(const std::vector<std::string>& lines, std::string_view type) {
  std::vector<json> out;
  for (const auto& line : lines) {
    if (!line.starts_with("PROGRESS_JSON:")) continue;
    json payload = json::parse(line.substr(14));
    if (payload["type"] == type) out.push_back(std::move(payload));
  }
  return out;
}

TEST(ServeListing, BatchesArriveInOrderBeforeTheClosingReply) {
  const fs::path& archive = testing_archives::big_archive();
  ServeProcess server;
  ASSERT_TRUE(server.ready()) << "no address from " << binary_path();
  Channel channel(server);

  auto [folders_reply, folder_lines] =
      channel.execute({{"Command", "list-folders-streaming"}, {"PstPath", archive.string()}, {"Id", "f1"}});
  EXPECT_EQ(folders_reply, (json{{"id", "f1"}, {"pstPath", archive.string()}, {"success", true}}));
  auto folder_batches = batches(folder_lines, "folders_batch");
  ASSERT_EQ(folder_batches.size(), 3u);
  std::vector<std::string> names;
  for (const auto& batch : folder_batches) {
    for (const auto& folder : batch["folders"]) names.push_back(folder["name"]);
  }
  EXPECT_EQ(folder_batches[0]["folders"].size(), 100u);
  EXPECT_EQ(folder_batches[1]["folders"].size(), 100u);
  EXPECT_EQ(folder_batches[2]["folders"].size(), 51u);
  ASSERT_EQ(names.size(), 251u);
  EXPECT_EQ(names[1], "Big");
  for (int i = 0; i < 249; ++i) EXPECT_EQ(names[2 + i], "Empty " + std::to_string(i));

  const std::string big = folder_batches[0]["folders"][1]["entry_id"];
  auto [messages_reply, message_lines] = channel.execute(
      {{"Command", "list-messages"}, {"PstPath", archive.string()}, {"EntryId", big}, {"Skip", 0}, {"Take", 0}});
  EXPECT_EQ(messages_reply, (json{{"count", 450}, {"success", true}, {"total_count", 450}}));
  auto message_batches = batches(message_lines, "messages_batch");
  ASSERT_EQ(message_batches.size(), 3u);
  EXPECT_EQ(message_batches[0]["messages"].size(), 200u);
  EXPECT_EQ(message_batches[1]["messages"].size(), 200u);
  EXPECT_EQ(message_batches[2]["messages"].size(), 50u);
  int expected = 0;
  for (const auto& batch : message_batches) {
    for (const auto& message : batch["messages"]) {
      EXPECT_EQ(message["subject"], "Message " + std::to_string(expected++));
    }
  }
}

}  // namespace
}  // namespace qx
