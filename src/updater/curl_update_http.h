// The update commands' HTTP on the application's one HTTP client.
#pragma once

#include <memory>

#include "engine/clients/http/http_client.h"
#include "src/updater/update_http.h"
#include "src/updater/update_settings.h"

namespace qx::updater {

// A client with the updater's User-Agent, time-outs and trust anchors: the
// update CA file, else the services' extra CA file (`fallback_ca_file`).
Outcome<std::shared_ptr<UpdateHttp>> make_update_http(asio::any_io_executor executor, const UpdateSettings& settings,
                                                      const UpdateTimeouts& timeouts,
                                                      const std::filesystem::path& fallback_ca_file);

}  // namespace qx::updater
