// Not a test of its own: the archives the tests of this folder share. (The
// file name puts it into the test executable, not the library.)
#include "src/pst_commands/test_archives.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/pst_writer/pst_stream_writer.h"
#include "engine/mail_api/outlook_message.h"

namespace qx::testing_archives {

const std::filesystem::path& big_archive() {
  static const std::filesystem::path path = [] {
    std::filesystem::path out =
        std::filesystem::temp_directory_path() / ("qx_listing_big_" + std::to_string(::getpid()) + ".pst");
    auto session = PstStreamSession::create(out);
    EXPECT_TRUE(session) << session.error().render();
    EXPECT_TRUE(session->add_folder("Big", "IPF.Note"));
    for (int i = 0; i < 450; ++i) {
      OutlookMessage m =
          OutlookMessage::new_simple("a@example.test", "b@example.test", "Message " + std::to_string(i), "body");
      EXPECT_TRUE(session->add_message(m));
    }
    EXPECT_TRUE(session->close_folder());
    for (int i = 0; i < 249; ++i) {
      EXPECT_TRUE(session->add_folder("Empty " + std::to_string(i), "IPF.Note"));
      EXPECT_TRUE(session->close_folder());
    }
    EXPECT_TRUE(PstStreamSession::finish(std::move(*session)));
    std::atexit([] { std::filesystem::remove(std::filesystem::temp_directory_path() /
                                             ("qx_listing_big_" + std::to_string(::getpid()) + ".pst")); });
    return out;
  }();
  return path;
}

}  // namespace qx::testing_archives
