// Test support: an IMAP server kept in memory behind the ImapLink of the
// IMAP road, with the failures the road must survive (a connection limit, a
// refused CREATE, a connection lost right after a literal, a NO instead of
// the continuation).
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/text_util.h"
#include "src/migrate_commands/imap_road.h"

namespace qx::testing {

// Answers IMAP commands from memory, so the road can be tested without sockets. The server struct
// holds the mailboxes, limits and failure switches shared by its links, guarded by its mutex; each
// link is one connection with its own queue of reply lines. write_line() passes a command to
// handle(), which queues the replies at once, and the read functions take them off again. APPEND
// spans several calls: handle() queues the continuation, the literal is gathered, and
// finish_literal() stores the message and queues the result.
struct FakeImapServer {
  struct Stored {
    std::string message_id;
    std::size_t size = 0;
    std::string flags;
    std::uint32_t uid = 0;
  };
  std::mutex mutex;
  std::string delimiter = ".";
  std::size_t max_connections = 8;
  std::size_t open_connections = 0;
  bool refuse_create = false;
  int drop_after_literal = 0;  // this many APPENDs store the message, then lose the connection
  std::map<std::string, std::vector<Stored>> mailboxes{{"INBOX", {}}};
  std::vector<std::string> commands;
  std::uint32_t next_uid = 1;

  std::size_t count(const std::string& wire, const std::string& id) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const Stored& s : mailboxes[wire]) n += s.message_id == id;
    return n;
  }
  std::size_t total() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto& [k, v] : mailboxes) n += v.size();
    return n;
  }
};

class FakeImapLink final : public ImapLink {
 public:
  explicit FakeImapLink(FakeImapServer& server) : server_(server) {}
  ~FakeImapLink() override { close(); }

  bool connected() const override { return connected_; }
  // close() comes before the lock because it takes the same non-recursive mutex; it also gives
  // back this link's own slot before the limit is checked. With the limit of 8, a ninth link is
  // refused.
  asio::awaitable<Result<void>> connect() override {
    close();
    std::lock_guard lock(server_.mutex);
    if (server_.open_connections >= server_.max_connections)
      co_return std::unexpected(EngineError::protocol("Too many connections"));
    ++server_.open_connections;
    connected_ = true;
    co_return Result<void>{};
  }
  std::string next_tag() override {
    char buf[16];
    std::snprintf(buf, sizeof buf, "A%04u", ++tag_);
    return buf;
  }
  asio::awaitable<Result<void>> write_line(std::string_view line) override {
    if (!connected_) co_return std::unexpected(EngineError::protocol("Transport is not initialized."));
    // While a literal is open, the next line is only the line end that closes the APPEND, so its
    // text is not read as a command.
    if (literal_) {
      finish_literal();
      co_return Result<void>{};
    }
    handle(std::string(line));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> write_bytes(std::string_view bytes) override {
    if (!connected_) co_return std::unexpected(EngineError::protocol("Transport is not initialized."));
    literal_text_ += bytes;
    // The literal may come in pieces. With {100} announced, it ends here at 102 bytes closed by
    // CRLF, and the CRLF is cut off again; with just the 100 bytes, the following write_line()
    // ends it.
    if (literal_ && literal_text_.size() >= literal_size_ + 2 && literal_text_.ends_with("\r\n")) {
      literal_text_.resize(literal_text_.size() - 2);
      finish_literal();
    }
    co_return Result<void>{};
  }
  // A tagged line in place of "+" means the command was refused before the literal; its status is
  // handed back with ready = false, and the caller must not send the message.
  asio::awaitable<Result<ImapContinuation>> read_continuation(std::string_view tag) override {
    while (true) {
      auto line = co_await read_line();
      if (!line) co_return std::unexpected(line.error());
      if (line->starts_with("+")) co_return ImapContinuation{.ready = true};
      if (line->starts_with(std::string(tag) + " "))
        co_return ImapContinuation{.ready = false, .status = line->substr(tag.size() + 1)};
    }
  }
  asio::awaitable<Result<std::string>> read_line() {
    // Replies are queued during the write, so an empty queue means nothing more will come; it is
    // reported as a lost connection instead of waiting.
    if (!connected_ || out_.empty())
      co_return std::unexpected(EngineError::protocol("Server closed the connection unexpectedly."));
    std::string line = out_.front();
    out_.pop_front();
    if (line == "<drop>") {
      close();
      co_return std::unexpected(EngineError::protocol("Server closed the connection unexpectedly."));
    }
    co_return line;
  }
  asio::awaitable<Result<ImapResponse>> read_response(std::string_view tag) override {
    ImapResponse response;
    while (true) {
      auto line = co_await read_line();
      if (!line) co_return std::unexpected(line.error());
      if (line->starts_with(std::string(tag) + " ")) {
        response.status = line->substr(tag.size() + 1);
        co_return response;
      }
      response.untagged.push_back(*line);
    }
  }
  asio::awaitable<void> logout() override {
    close();
    co_return;
  }

 private:
  void close() {
    // Makes a second close harmless: the destructor, connect() and logout() may each call it, and
    // the unsigned connection count must drop once per connection.
    if (!connected_) return;
    connected_ = false;
    out_.clear();
    literal_ = false;
    std::lock_guard lock(server_.mutex);
    --server_.open_connections;
  }
  // Takes a quoted string and the blanks after it off the front of rest, resolving backslashes.
  // From "a\"b" (\Seen) it returns a"b and leaves (\Seen). Text without an opening quote gives an
  // empty result and stays in place.
  static std::string unquote(std::string_view& rest) {
    std::string out;
    if (rest.empty() || rest.front() != '"') return out;
    std::size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      out.push_back(rest[i]);
    }
    rest.remove_prefix(std::min(rest.size(), i + 1));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return out;
  }
  void handle(const std::string& line) {
    const std::size_t space = line.find(' ');
    const std::string tag = line.substr(0, space);
    std::string_view rest = std::string_view(line).substr(space + 1);
    std::lock_guard lock(server_.mutex);
    server_.commands.push_back(std::string(rest));
    // Removes the word only when it matches, so each branch of the chain starts right at its
    // arguments.
    auto word = [&](std::string_view w) {
      if (!rest.starts_with(w)) return false;
      rest.remove_prefix(w.size());
      return true;
    };
    if (word("LIST \"\" ")) {
      const std::string name = unquote(rest);
      if (name.empty()) out_.push_back("* LIST (\\Noselect) \"" + server_.delimiter + "\" \"\"");
      else if (server_.mailboxes.contains(name)) out_.push_back("* LIST () \"" + server_.delimiter + "\" " + name);
      // The tagged reply is OK even for an unknown mailbox; the missing untagged LIST line is what
      // tells the client.
      out_.push_back(tag + " OK LIST completed");
    } else if (word("CREATE ")) {
      const std::string name = unquote(rest);
      if (server_.refuse_create) {
        out_.push_back(tag + " NO [CANNOT] refused");
      } else {
        // Creates the entry if needed; an existing mailbox keeps its messages and the reply is
        // still OK.
        server_.mailboxes[name];
        out_.push_back(tag + " OK CREATE completed");
      }
    } else if (word("APPEND ")) {
      const std::string name = unquote(rest);
      // Refused before literal_ is set, so the next line is read as a command again.
      if (!server_.mailboxes.contains(name)) {
        out_.push_back(tag + " NO [TRYCREATE] Mailbox doesn't exist: " + name);
        return;
      }
      literal_ = true;
      literal_tag_ = tag;
      literal_mailbox_ = name;
      literal_flags_ = std::string(rest.substr(0, rest.find(')') + 1));
      literal_text_.clear();
      // stoul stops at the closing brace: "{1234}" gives 1234.
      literal_size_ = std::stoul(std::string(rest.substr(rest.find('{') + 1)));
      out_.push_back("+ OK");
    } else if (word("EXAMINE ")) {
      selected_ = unquote(rest);
      out_.push_back(server_.mailboxes.contains(selected_) ? tag + " OK [READ-ONLY] done" : tag + " NO no such");
    } else if (word("UID SEARCH HEADER Message-ID ")) {
      const std::string id = unquote(rest);
      std::string hits = "* SEARCH";
      for (const auto& s : server_.mailboxes[selected_])
        if (s.message_id == id) hits += " " + std::to_string(s.uid);
      out_.push_back(hits);
      out_.push_back(tag + " OK SEARCH done");
    } else if (word("UID FETCH ")) {
      const std::string set(rest.substr(0, rest.find(' ')));
      std::uint32_t seq = 0;
      for (const auto& s : server_.mailboxes[selected_]) {
        // Sequence numbers count all messages of the mailbox from 1, including those not asked
        // for.
        ++seq;
        // The added commas make a UID match as a whole, so 1 is not found in "11,12". Ranges such
        // as 1:5 are not expanded.
        if (("," + set + ",").find("," + std::to_string(s.uid) + ",") != std::string::npos)
          out_.push_back("* " + std::to_string(seq) + " FETCH (UID " + std::to_string(s.uid) + " RFC822.SIZE " +
                         std::to_string(s.size) + ")");
      }
      out_.push_back(tag + " OK FETCH done");
    } else {
      out_.push_back(tag + " BAD unknown");
    }
  }
  void finish_literal() {
    literal_ = false;
    std::lock_guard lock(server_.mutex);
    FakeImapServer::Stored stored;
    stored.size = literal_text_.size();
    stored.flags = literal_flags_;
    stored.uid = server_.next_uid++;
    const std::size_t at = literal_text_.find("Message-ID: ");
    if (at != std::string::npos)
      stored.message_id = literal_text_.substr(at + 12, literal_text_.find("\r\n", at) - at - 12);
    // A message of the wrong length is answered BAD and not stored, though its UID is used up.
    const bool whole = literal_text_.size() == literal_size_;
    if (whole) server_.mailboxes[literal_mailbox_].push_back(stored);
    if (whole && server_.drop_after_literal > 0) {
      --server_.drop_after_literal;
      // The message is already stored, but the client never sees an OK. The marker is queued, so
      // the loss shows at the next read and not during the write.
      out_.push_back("<drop>");
      return;
    }
    out_.push_back(literal_tag_ + (whole ? " OK [APPENDUID 1 " + std::to_string(stored.uid) + "] done" : " BAD size"));
  }

  // Must outlive the link, whose destructor still locks the server's mutex to return its slot.
  FakeImapServer& server_;
  bool connected_ = false;
  unsigned tag_ = 0;
  std::deque<std::string> out_;
  std::string selected_;
  bool literal_ = false;
  std::string literal_tag_, literal_mailbox_, literal_flags_, literal_text_;
  std::size_t literal_size_ = 0;
};

}  // namespace qx::testing
