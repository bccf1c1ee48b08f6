#include "src/lib/app_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "platform/assets/asset_table.h"

#ifndef QX_APP_VERSION
#define QX_APP_VERSION "0.0.0"
#endif

namespace qx {

std::string_view app_version() { return QX_APP_VERSION; }

bool is_semantic_version(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start) return false;
    ++parts;
    if (i == text.size()) break;
    if (text[i] != '.') return false;
    ++i;
  }
  return parts == 3;
}

Result<AppContext> generate_app_context() {
  AppContext context;
  context.identity.version = std::string(app_version());
  if (!is_semantic_version(context.identity.version))
    return fail(EngineError::invalid_data("application version is not a semantic version: " +
                                          context.identity.version));
  for (const char* page : {"/index.html", "/splash.html"})
    if (!find_embedded_asset(page)) return fail(EngineError::not_found(std::string("embedded page ") + page));
  context.full_ui = embedded_assets_are_full_ui();
  return context;
}

Result<AppContext> generate_app_context_on_startup_thread() {
  struct Job {
    Result<AppContext> result = fail(EngineError::invalid_operation("start-up thread did not run"));
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        static_cast<Job*>(data)->result = generate_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace qx
