/*
 * Replays the log's text into done keys and intents held in memory, then appends changes to the
 * same file. Replay runs top to bottom, so a later intent line for a key replaces the earlier one.
 * Recording calls update memory first and write only what is new, so lookups keep answering even
 * without a descriptor. Syncs during the run go to a helper thread that uses the same descriptor,
 * which is why finishing stops that thread before closing it.
 */
#include "src/export_commands/checkpoint_log.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <system_error>
#include <vector>

#include "engine/common/text_util.h"

namespace qx {

namespace {

// Counted in keys, not lines: one call adding 40 keys asks for a single sync, and the count
// restarts at 0, not at 8.
constexpr std::uint64_t kSyncEvery = 32;
// The line that ends the log of a run that completed.
constexpr std::string_view kCompleteMark = "c:";

// Drops one leading "+", then surplus leading zeros: sixteen zeros and a 1 read as 1, while 17
// digits starting with 1 give nothing.
std::optional<std::uint64_t> parse_hex_key(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty() || piece.size() > 16) {
    // More than 16 digits only fits when the extra ones are leading zeros.
    while (piece.size() > 16 && piece.front() == '0') piece.remove_prefix(1);
    if (piece.empty() || piece.size() > 16) return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : piece) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Four bits per digit, so 16 digits fill the value and none is shifted out; "ff" gives 15,
    // then 15 * 16 + 15 = 255.
    value = (value << 4) | digit;
  }
  return value;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // Nineteen digits stay below 2^64, so the loop cannot overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// Blank pieces never reach f: "1 , ,+2" yields "1" and "+2".
template <typename F>
void for_each_piece(std::string_view rest, F&& f) {
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trim_text(rest.substr(0, comma));
    if (!piece.empty()) f(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

struct LoadState {
  std::unordered_set<std::uint64_t>& keys;
  std::unordered_map<std::uint64_t, CheckpointLog::Intent>& intents;
};

// The prefixes are tested first because whatever is left over is hashed as a key text. A done key
// does not erase its intent here, so lookups must filter intents by the done keys.
void load_line(std::string_view line, LoadState& state) {
  line = trim_text(line);
  if (line.empty()) return;
  if (line.starts_with("h:")) {
    for_each_piece(line.substr(2), [&](std::string_view piece) {
      if (auto key = parse_hex_key(piece)) state.keys.insert(*key);
    });
    return;
  }
  if (line.starts_with("i:")) {
    // i:<key>[:<size>[:<folder key>]]; a line that does not read is dropped.
    std::string_view rest = line.substr(2);
    std::vector<std::string_view> fields;
    while (true) {
      const std::size_t colon = rest.find(':');
      fields.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (fields.size() > 3) return;
    auto key = parse_hex_key(fields[0]);
    if (!key) return;
    CheckpointLog::Intent intent;
    if (fields.size() >= 2) {
      intent.size = parse_decimal(fields[1]);
      // A size that is present but unreadable drops the line, so it cannot pass for an intent
      // recorded without a size.
      if (!intent.size) return;
    }
    if (fields.size() == 3) {
      intent.folder_key = parse_hex_key(fields[2]);
      if (!intent.folder_key) return;
    }
    state.intents[*key] = intent;
    return;
  }
  // Without this test the mark would fall through and be loaded as the hash of "c:".
  if (line == kCompleteMark) return;
  if (line.starts_with("n:")) {
    for_each_piece(line.substr(2), [&](std::string_view piece) {
      if (auto key = parse_hex_key(piece)) state.intents.erase(*key);
    });
    return;
  }
  state.keys.insert(sha1_key64(line));
}

// Goes from the top four bits down and keeps leading zeros, so 255 becomes "00000000000000ff".
void append_hex(std::string& out, std::uint64_t key) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(key >> shift) & 15]);
}

// Reads the file line by line; stops quietly at the first read error.
void load_file(const std::filesystem::path& path, LoadState& state) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  std::vector<char> buffer(8192);
  std::string line;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t lf = chunk.find('\n');
      // The line goes on in the next read, so its start waits in `line`; a line may be longer than
      // the buffer.
      if (lf == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, lf));
      load_line(line, state);
      line.clear();
      chunk.remove_prefix(lf + 1);
    }
  }
  // The last line counts even when no LF ends it.
  if (!line.empty()) load_line(line, state);
  ::close(fd);
}

}  // namespace

CheckpointLog::Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

// The log holds this through a pointer, so moving the log does not change the address its thread
// works with.
struct CheckpointLog::SyncWorker {
  explicit SyncWorker(int fd) : fd(fd), thread([this] { loop(); }) {}

  void request() {
    {
      std::lock_guard lock(mutex);
      ++requested;
    }
    wake.notify_one();
  }
  void loop() {
    std::unique_lock lock(mutex);
    while (true) {
      // Testing the counters also catches a request made before the wait began. When stop is set
      // with a request pending, one more sync runs before the return.
      wake.wait(lock, [&] { return stop || requested != served; });
      if (requested == served) return;  // stopping with nothing left
      // Taken before unlocking, because a request made during the sync may concern bytes it
      // misses. If requested goes from 1 to 3 meanwhile, served becomes 1 and one further sync
      // takes it to 3.
      const std::uint64_t upto = requested;
      lock.unlock();
      (void)::fdatasync(fd);
      lock.lock();
      served = upto;
    }
  }

  int fd;
  std::mutex mutex;
  std::condition_variable wake;
  std::uint64_t requested = 0;
  std::uint64_t served = 0;
  bool stop = false;
  // Must stay the last member: members are initialised in declaration order, and the thread uses
  // the mutex and counters as soon as it starts.
  std::thread thread;
};

// The join comes before the delete because loop() touches the worker's members until it returns.
void CheckpointLog::SyncWorkerStop::operator()(SyncWorker* worker) const {
  {
    std::lock_guard lock(worker->mutex);
    worker->stop = true;
  }
  worker->wake.notify_one();
  worker->thread.join();
  delete worker;
}

std::uint64_t sha1_key64(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  std::uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = (key << 8) | digest[i];
  return key;
}

CheckpointLog CheckpointLog::open(const std::filesystem::path& path, bool incremental) {
  CheckpointLog log;
  log.path_ = path;
  log.incremental_ = incremental;
  if (!incremental) return log;
  LoadState state{log.loaded_, log.intents_};
  load_file(path, state);
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // A file created here is open to its owner only. If this call fails, writer_ stays at -1 and the
  // log works from memory alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) log.writer_ = Fd(fd);
    else ::close(fd);
  }
  return log;
}

void CheckpointLog::write_line(const std::string& line) {
  if (writer_.fd < 0) return;
  // One write(2) per line: O_APPEND places it whole at the end. A short
  // write (a full disk) leaves a partial line, which the reader skips.
  ssize_t n;
  do {
    n = ::write(writer_.fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

void CheckpointLog::append_keys(std::span<const std::uint64_t> keys) {
  if (keys.empty() || !incremental_) return;
  std::string line;
  std::uint64_t added = 0;
  for (std::uint64_t key : keys) {
    // Also catches repeats within one call, since each key enters appended_ at once: {255, 255}
    // writes 255 once.
    if (contains(key)) continue;
    appended_.insert(key);
    intents_.erase(key);
    line.append(added == 0 ? "h:" : ",");
    append_hex(line, key);
    ++added;
  }
  if (added == 0 || writer_.fd < 0) return;
  line.push_back('\n');
  write_line(line);
  unflushed_ += added;
  if (unflushed_ >= kSyncEvery) {
    // The thread starts with the first sync that is due, so a run with fewer than 32 new keys
    // never has one.
    if (!syncer_) syncer_.reset(new SyncWorker(writer_.fd));
    syncer_->request();
    unflushed_ = 0;
  }
}



void CheckpointLog::record_intent(std::uint64_t key, const Intent& intent) {
  const std::uint64_t keys[] = {key};
  record_intents(keys, intent);
}

// All lines go out in one write. Unlike done keys, they do not count towards the next sync.
void CheckpointLog::record_intents(std::span<const std::uint64_t> keys, const Intent& intent) {
  if (!incremental_) return;
  std::string text;
  for (std::uint64_t key : keys) {
    if (contains(key)) continue;
    intents_[key] = intent;
    text.append("i:");
    append_hex(text, key);
    if (intent.size) {
      text += ":" + std::to_string(*intent.size);
      // Fields are read by position, so the folder key is written only behind a size.
      if (intent.folder_key) {
        text.push_back(':');
        append_hex(text, *intent.folder_key);
      }
    }
    text.push_back('\n');
  }
  if (!text.empty()) write_line(text);
}

void CheckpointLog::clear_intents(std::span<const std::uint64_t> keys) {
  if (!incremental_) return;
  std::string line;
  for (std::uint64_t key : keys) {
    // Only keys with a known intent are written, and a repeated key only once.
    if (intents_.erase(key) == 0) continue;
    line.append(line.empty() ? "n:" : ",");
    append_hex(line, key);
  }
  if (line.empty()) return;
  line.push_back('\n');
  write_line(line);
}

std::optional<CheckpointLog::Intent> CheckpointLog::open_intent(std::uint64_t key) const {
  // Needed because loading keeps the intent of a key that an "h:" line also lists.
  if (contains(key)) return std::nullopt;
  auto it = intents_.find(key);
  if (it == intents_.end()) return std::nullopt;
  return it->second;
}

std::unordered_map<std::uint64_t, CheckpointLog::Intent> CheckpointLog::open_intents() const {
  std::unordered_map<std::uint64_t, Intent> out;
  for (const auto& [key, intent] : intents_)
    if (!contains(key)) out.emplace(key, intent);
  return out;
}

void CheckpointLog::close(bool completed) {
  // Written before finish(), which syncs the mark and then gives up the descriptor; passing false
  // there keeps the file.
  if (completed && incremental_) write_line(std::string(kCompleteMark) + "\n");
  finish(false);
}

bool checkpoint_log_complete(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool complete = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    char tail[16];
    // The tail is enough for the mark and the line end before it. A 39-byte file with two keys and
    // the mark is read from offset 23: twelve digits, LF, "c:", LF.
    const off_t at = st.st_size > static_cast<off_t>(sizeof tail) ? st.st_size - static_cast<off_t>(sizeof tail) : 0;
    const ssize_t n = ::pread(fd, tail, sizeof tail, at);
    if (n > 0) {
      std::string_view text = trim_text(std::string_view(tail, static_cast<std::size_t>(n)));
      // The trim above has removed the final LF, so this finds the one before the last line.
      const std::size_t lf = text.rfind('\n');
      if (lf != std::string_view::npos) text.remove_prefix(lf + 1);
      complete = trim_text(text) == kCompleteMark;
    }
  }
  ::close(fd);
  return complete;
}

void CheckpointLog::finish(bool completed) {
  // Joins the helper first, since closing would free a descriptor number it may still be syncing.
  syncer_.reset();
  if (writer_.fd >= 0) {
    (void)::fdatasync(writer_.fd);
    // The assignment swaps, so the temporary closes the descriptor and writer_ is left at -1; a
    // second finish() then skips this block.
    writer_ = Fd();
  }
  unflushed_ = 0;
  // With the log off, a file already at the path is left alone.
  if (completed && incremental_) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

}  // namespace qx
