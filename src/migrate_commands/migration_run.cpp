#include "src/migrate_commands/migration_run.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

#include "engine/ndb/source.h"
#include "engine/mail_api/item_details.h"
#include "src/engine_dispatch/blocking_pool.h"
#include "src/engine_dispatch/engine_state.h"
#include "src/engine_dispatch/run_hold.h"
#include "src/export_commands/archive_source.h"
#include "src/export_commands/checkpoint_log.h"
#include "src/migrate_commands/folder_selection.h"
#include "src/migrate_commands/migration_keys.h"
#include "src/recovery/open_archive.h"

namespace qx {

using json = nlohmann::json;

namespace {

constexpr std::size_t kDecodeBatch = 24;

json error_reply(std::string text) { return json{{"error", std::move(text)}}; }

struct Decoded {
  Nid nid = 0;
  std::optional<OutlookMessage> message;
  std::string error;
};

struct Finished {
  UploadOutcome outcome;
  std::uint64_t checkpoint_key = 0;
  std::optional<std::uint64_t> duplicate_key;
  std::optional<std::string> panic;  // the task threw
};

// What the upload tasks hand back to the run: finished outcomes, and a
// timer on the run's strand that a finishing task cancels to wake the run.
struct TaskBoard : std::enable_shared_from_this<TaskBoard> {
  explicit TaskBoard(asio::strand<asio::any_io_executor> strand) : strand(strand), wake(strand) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer wake;
  std::mutex mutex;
  std::deque<Finished> finished;
  std::size_t running = 0;  // touched on the strand only

  // The wake-up holds the board: a task that finishes as the run ends may
  // post it after the run has let the board go.
  void post_wake() {
    asio::post(strand, [self = shared_from_this()] { self->wake.cancel(); });
  }
  std::optional<Finished> take() {
    std::lock_guard lock(mutex);
    if (finished.empty()) return std::nullopt;
    Finished f = std::move(finished.front());
    finished.pop_front();
    return f;
  }
  // On the strand: until a task finished or the token is cancelled.
  asio::awaitable<std::optional<Finished>> wait_one(const CancellationToken& token) {
    while (true) {
      if (auto f = take()) co_return f;
      if (token.is_cancelled() || running == 0) co_return std::nullopt;
      wake.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

asio::awaitable<void> upload_task(MigrationRoad& road, MigrationItem item, CancellationToken token,
                                  std::shared_ptr<TaskBoard> board) {
  Finished done;
  done.checkpoint_key = item.checkpoint_key;
  done.duplicate_key = item.duplicate_key;
  try {
    done.outcome = co_await road.upload(item, token);
  } catch (const std::exception& e) {
    done.panic = e.what();
  } catch (...) {
    done.panic = "unknown failure";
  }
  {
    std::lock_guard lock(board->mutex);
    board->finished.push_back(std::move(done));
  }
  board->post_wake();
}

struct UploadStage {
  const MigrationRunSpec& spec;
  const ProgressReporter& reporter;
  const CancellationToken& token;
  MigrationRoad& road;
  BlockingPool& pool;
  CheckpointLog& log;
  std::vector<MigrationFolderJob>& jobs;
  std::uint64_t total = 0;
  std::size_t bound = 1;

  ExportFilters item_options;
  bool with_attachments = true;
  std::unordered_set<std::uint64_t> duplicates;
  std::vector<std::uint64_t> pending;
  std::map<std::string, SharedPstSource> readers;
  MigrationCounters counters;
  std::uint64_t resent_without_id = 0;
  RunHold hold = RunHold::take_armed();  // where a test stops the run part-way

  void warn(std::string_view text) const { emit_migration_warning(reporter, spec.warning_label, text); }

  void fold(Finished f) {
    if (f.panic) {
      ++counters.failed;
      warn("Upload worker failed: " + *f.panic);
      return;
    }
    for (const std::string& note : f.outcome.notes) warn(note);
    switch (f.outcome.kind) {
      case UploadOutcome::Kind::Aborted: return;
      case UploadOutcome::Kind::Error:
        ++counters.failed;
        if (counters.first_failure.empty()) counters.first_failure = f.outcome.error;
        if (spec.options.exclude_duplicates && f.duplicate_key) duplicates.erase(*f.duplicate_key);
        warn("Skipped item: " + f.outcome.error);
        return;
      case UploadOutcome::Kind::Success:
        if (f.outcome.elsewhere) ++counters.elsewhere;
        pending.push_back(f.checkpoint_key);
        if (f.duplicate_key && spec.options.exclude_duplicates) pending.push_back(*f.duplicate_key);
        ++counters.migrated;
        reporter.report(counters.migrated, total);
        return;
    }
  }

  // Folds every task that has finished; writes the pending keys when none
  // is left to fold.
  void fold_ready(TaskBoard& board) {
    while (auto f = board.take()) {
      --board.running;
      fold(std::move(*f));
    }
    log.append_keys(pending);
    pending.clear();
  }

  // Whether the stage goes on: not cancelled, and the road can still send.
  bool going() const { return !token.is_cancelled() && !road.lost(); }

  void fail_many(std::uint64_t n, const std::string& text) {
    counters.failed += n;
    if (counters.first_failure.empty()) counters.first_failure = text;
    warn(text);
  }

  asio::awaitable<void> run(std::shared_ptr<TaskBoard> board) {
    for (MigrationFolderJob& job : jobs) {
      if (!going()) break;
      std::vector<Nid> remaining;
      for (Nid nid : job.nids)
        if (!log.contains(checkpoint_key(job.source_identity, nid))) remaining.push_back(nid);
      counters.skipped += job.nids.size() - remaining.size();
      if (remaining.empty()) continue;
      auto reader = readers.find(job.source_identity);
      if (reader == readers.end()) {
        auto opened = open_shared_pst_source(job.archive->input);
        if (!opened) {
          fail_many(remaining.size(), "Reader open failed: " + opened.error().render());
          continue;
        }
        reader = readers.emplace(job.source_identity, std::move(*opened)).first;
      }
      for (std::size_t at = 0; at < remaining.size(); at += kDecodeBatch) {
        if (!going()) co_return;
        std::vector<Nid> batch(remaining.begin() + static_cast<std::ptrdiff_t>(at),
                               remaining.begin() + static_cast<std::ptrdiff_t>(std::min(remaining.size(), at + kDecodeBatch)));
        auto decode = [source = reader->second, store = job.archive, batch, cls = job.container_class,
                       attachments = with_attachments] {
          std::vector<Decoded> out(batch.size());
          tbb::parallel_for(std::size_t{0}, batch.size(), [&](std::size_t i) {
            auto [nid, message] = load_message_by_nid(source, *store, batch[i], cls, attachments);
            out[i].nid = nid;
            if (message) out[i].message = std::move(*message);
            else out[i].error = message.error().render();
          });
          return out;
        };
        auto decoded = co_await run_blocking(pool, decode);
        if (!decoded) {
          fail_many(batch.size(), "Decode batch worker error: " + decoded.error());
          continue;
        }
        for (Decoded& entry : *decoded) {
          if (!going()) co_return;
          fold_ready(*board);
          if (hold.engage(counters.migrated, total, reporter)) {
            auto wait = [this] { hold.wait(token); };
            co_await run_blocking(pool, wait);
            if (token.is_cancelled()) co_return;
          }
          if (!entry.message) {
            fail_many(1, "Extract failed: " + entry.error);
            continue;
          }
          auto keys = prepare_message_keys(*entry.message, item_options, spec.options.exclude_duplicates,
                                           job.source_identity, entry.nid, log, duplicates, with_attachments);
          if (!keys) {
            ++counters.skipped;
            continue;
          }
          if (spec.options.exclude_attachments) entry.message->attachments.clear();
          render_item_details_text(*entry.message);
          // Sessions the road gave up lower the bound.
          while (board->running >= std::min(bound, road.capacity())) {
            auto f = co_await board->wait_one(token);
            if (!f) break;
            --board->running;
            fold(std::move(*f));
          }
          if (!going()) co_return;
          MigrationItem item;
          item.uncertain = log.open_intent(keys->checkpoint).has_value();
          if (item.uncertain && !internet_message_id(*entry.message)) ++resent_without_id;
          item.message = std::move(*entry.message);
          item.target = job.target;
          item.checkpoint_key = keys->checkpoint;
          item.duplicate_key = keys->duplicate;
          log.record_intent(item.checkpoint_key);
          ++board->running;
          asio::co_spawn(board->strand.get_inner_executor(), upload_task(road, std::move(item), token, board),
                         asio::detached);
        }
      }
    }
  }

  // The end of the stage: the running tasks end (cancelled ones abort on
  // their own), and every outcome is folded.
  asio::awaitable<void> drain(std::shared_ptr<TaskBoard> board) {
    while (board->running > 0) {
      if (auto f = board->take()) {
        --board->running;
        fold(std::move(*f));
        continue;
      }
      board->wake.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await board->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    log.append_keys(pending);
    pending.clear();
  }
};

// Runs on the board's strand: the run's own steps and the wake-ups of the
// tasks never overlap.
asio::awaitable<void> run_stage(UploadStage& stage, std::shared_ptr<TaskBoard> board) {
  // A cancellation wakes the run while it waits for a free upload slot.
  auto registration = stage.token.on_cancel([board] { board->post_wake(); });
  co_await stage.run(board);
  co_await stage.drain(board);
}

}  // namespace

json migration_outcome_reply(const MigrationRunSpec& spec, const MigrationCounters& c, std::uint64_t total,
                             const std::optional<std::string>& lost) {
  const std::string failures =
      c.failed == 0 ? std::string() : "; " + std::to_string(c.failed) + " failed: " + c.first_failure;
  const std::string elsewhere =
      c.elsewhere == 0 ? std::string()
                       : " " + std::to_string(c.elsewhere) +
                             " of them were stored by the server in another folder than asked (see the warnings).";
  if (lost) {
    const std::uint64_t asked = total > c.skipped ? total - c.skipped : c.migrated + c.failed;
    return error_reply(spec.label + " migration stopped: " + *lost + ". " + std::to_string(c.migrated) + " of " +
                       std::to_string(std::max(asked, c.migrated + c.failed)) + " messages delivered" + failures +
                       (c.migrated + c.failed < asked ? "; the rest were not sent." : "."));
  }
  const std::string tried = std::to_string(c.migrated + c.failed);
  if (c.failed > 0 && c.migrated == 0)
    return error_reply(spec.label + " migration failed: 0 of " + tried + " messages delivered" + failures);
  if (c.failed == 0) return json{{"success", true}, {"message", spec.success_message(c.migrated) + elsewhere}};
  const std::string counts = std::to_string(c.migrated) + " of " + tried + " messages";
  const std::string text = spec.destination_name.empty()
                               ? "Migration completed: " + counts + failures
                               : "Migrated " + counts + " to " + spec.destination_name + failures;
  return json{{"success", true}, {"message", text + elsewhere}};
}

void emit_migration_warning(const ProgressReporter& reporter, std::string_view label, std::string_view text) {
  emit_status(reporter.app(), "[" + std::string(label) + " Warning] " + std::string(text));
}

asio::awaitable<json> run_migration(EngineState& engine, const ProgressReporter& reporter,
                                    std::optional<CancellationToken> job_token, MigrationRunSpec spec,
                                    MigrationRoad& road) {
  const CancellationToken token = job_token.value_or(CancellationToken());
  const AppHandle& app = reporter.app();
  emit_status(app, spec.connecting_status.empty() ? "Connecting to " + spec.label + "..." : spec.connecting_status);
  auto logged = co_await road.login();
  if (!logged) co_return error_reply(logged.error());

  std::vector<std::shared_ptr<IndexedStore>> stores;
  for (const std::string& path : spec.archive_paths) {
    if (token.is_cancelled()) {
      co_await road.logout();
      co_return error_reply(spec.cancel_reply);
    }
    OpenStoreResult opened = co_await open_pst_or_recover(path, job_token, engine, reporter, std::nullopt,
                                                          spec.is_corrupt);
    if (!opened) {
      co_await road.logout();
      // A recovery the user's cancel stopped answers the user's cancel, not
      // the recovery's own text.
      co_return error_reply(token.is_cancelled() ? spec.cancel_reply : opened.error());
    }
    stores.push_back(std::move(*opened));
  }

  const std::uint64_t total = count_items_to_migrate(stores, spec.options);
  CheckpointLog log = CheckpointLog::open(spec.checkpoint_path, spec.options.incremental_backup);
  emit_status(app, "Preparing " + spec.label + " folder hierarchy...");

  bool cancelled_early = false;
  std::vector<MigrationFolderJob> jobs;
  for (const auto& store : stores) {
    if (token.is_cancelled()) {
      cancelled_early = true;
      break;
    }
    const std::string identity = source_identity(*store);
    std::unordered_set<std::string> visited;
    // Named first: g++ 12 destroys an aggregate temporary inside co_await twice.
    ArchivePreparation prep{*store, store, identity, spec.options, visited, jobs, token};
    co_await road.prepare_archive(prep);
  }
  if (cancelled_early || token.is_cancelled()) {
    co_await road.logout();
    log.close(false);
    co_return error_reply(spec.cancel_reply);
  }

  const std::size_t bound = std::max<std::size_t>(1, co_await road.open_upload_sessions(token));
  emit_status(app, spec.uploading_status(bound));

  UploadStage stage{spec, reporter, token, road, *engine.blocking_pool, log, jobs, total, bound};
  stage.item_options = item_filter_options(spec.options);
  stage.with_attachments = attachments_wanted(spec.options);
  {
    asio::strand<asio::any_io_executor> strand(co_await asio::this_coro::executor);
    auto board = std::make_shared<TaskBoard>(strand);
    co_await asio::co_spawn(strand, run_stage(stage, board), asio::use_awaitable);
  }

  if (stage.resent_without_id > 0) {
    stage.warn(std::to_string(stage.resent_without_id) +
               " interrupted item(s) had no Message-ID to look for at the target and were sent again.");
  }
  const std::optional<std::string> lost = road.lost();
  co_await road.logout();
  log.close(!token.is_cancelled() && !lost && stage.counters.failed == 0);
  if (token.is_cancelled()) co_return error_reply(spec.cancel_reply);
  if (lost) co_return migration_outcome_reply(spec, stage.counters, total, lost);
  reporter.report(std::max(stage.counters.migrated, total), total == 0 ? 1 : total);
  if (spec.final_reply) co_return spec.final_reply(stage.counters, total);
  co_return migration_outcome_reply(spec, stage.counters, total, std::nullopt);
}

}  // namespace qx
