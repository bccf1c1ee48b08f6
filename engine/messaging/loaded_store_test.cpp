#include "engine/messaging/loaded_store.h"

#include <gtest/gtest.h>

#include "engine/common/entry_id.h"
#include "tests/samples.h"

namespace qx {
namespace {

MailFolder folder(std::string name, Nid nid) {
  MailFolder f;
  f.name = std::move(name);
  f.nid = nid;
  return f;
}

OutlookMessage message(std::string subject) {
  OutlookMessage m;
  m.set_subject(std::move(subject));
  return m;
}

std::vector<std::string> names(const std::vector<MailFolder>& folders) {
  std::vector<std::string> out;
  for (const MailFolder& f : folders) out.push_back(f.name);
  return out;
}

std::vector<std::string> subjects(const std::vector<OutlookMessage>& messages) {
  std::vector<std::string> out;
  for (const OutlookMessage& m : messages) out.push_back(m.subject());
  return out;
}

// A real root (0x122) holding the top of the hierarchy and a search root;
// strays whose parents are gone land on the real root.
MailFolder real_root() {
  MailFolder root = folder("", 0x122);
  MailFolder top = folder("Top of Personal Folders", 0x8022);
  top.subfolders.push_back(folder("Inbox", 0x8082));
  root.subfolders.push_back(folder("Search Root", 0x8062));
  root.subfolders.push_back(std::move(top));
  return root;
}

TEST(LoadedStoreStrays, PromotionKeepsWhatTheStraysPutOnTheFormerRoot) {
  MailFolder root = real_root();
  LoadedStrays strays;
  strays.folders.emplace_back(0x9999, folder("Orphaned folder", 0x8102));
  strays.folders.emplace_back(0x8082, folder("Under inbox", 0x8122));
  strays.messages[0x7777].push_back(message("orphan 1"));
  strays.messages[0x8082].push_back(message("inbox stray"));
  strays.messages[0x122].push_back(message("on the real root"));
  attach_strays_and_promote(root, std::move(strays));

  EXPECT_EQ(root.name, "Top of Personal Folders");
  // The search root stays behind; the orphaned folder comes along.
  EXPECT_EQ(names(root.subfolders), (std::vector<std::string>{"Inbox", "Orphaned folder"}));
  EXPECT_EQ(names(root.subfolders[0].subfolders), std::vector<std::string>{"Under inbox"});
  // Messages whose parent is in the tree join it; those whose parents are
  // gone (or were the former root) follow, in ascending parent order, in
  // the promoted root's Inbox.
  EXPECT_EQ(subjects(root.subfolders[0].messages),
            (std::vector<std::string>{"inbox stray", "on the real root", "orphan 1"}));
}

TEST(LoadedStoreStrays, WithoutPromotionStraysStayOnTheRoot) {
  MailFolder root = folder("My archive", 0x8022);
  root.subfolders.push_back(folder("Top of Personal Folders", 0x8042));  // a named root keeps its place
  LoadedStrays strays;
  strays.folders.emplace_back(0x8022, folder("Child of root", 0x8102));
  strays.messages[0x8022].push_back(message("root message"));
  strays.messages[0x5555].push_back(message("no parent"));
  attach_strays_and_promote(root, std::move(strays));
  EXPECT_EQ(root.name, "My archive");
  EXPECT_EQ(names(root.subfolders), (std::vector<std::string>{"Top of Personal Folders", "Child of root"}));
  // Groups in ascending parent order; with no Inbox below the root, on the
  // root itself.
  EXPECT_EQ(subjects(root.messages), (std::vector<std::string>{"no parent", "root message"}));
}

TEST(LoadedStore, FileErrorsAreReturned) {
  EXPECT_EQ(open_pst_as_mail_store("/nonexistent/file.pst").error().kind(), ErrorKind::NotFound);
  const auto sample = std::filesystem::path(QX_SAMPLES_DIR) /
                      "hughbe-PstReader/Tests/PstReaderTests/Resources/jashmenn/pst.rb/albert_meyers_000.pst";
  QX_SKIP_WITHOUT_SAMPLE(sample);
  auto html = open_pst_as_mail_store(sample);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().kind(), ErrorKind::InvalidData);
}

}  // namespace
}  // namespace qx
