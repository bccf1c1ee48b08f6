// Links planted inside the target folder, at the names the export is about
// to make: every road either writes beside them or stops with an error that
// names them, and never writes through them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "engine/mail_api/items.h"
#include "src/export_commands/export_test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ExportTest;
using testing::MemoryArchive;

std::shared_ptr<MemoryArchive> small_archive() {
  auto archive = std::make_shared<MemoryArchive>();
  archive->add_folder("Inbox");
  archive->add_message("Inbox", testing::mail("Report", 1709647629));
  OutlookMessage event = testing::mail("Standup", 1709647629);
  event.set_prop(tags::kMessageClass, std::string("IPM.Appointment"));
  event.set_prop(item_tags::kAppointmentStart, DateTime{1709733629, 0});
  event.set_prop(item_tags::kAppointmentEnd, DateTime{1709737229, 0});
  archive->add_message("Inbox", std::move(event));
  OutlookMessage card = testing::mail("Ann Lee", 1709647629);
  card.set_prop(tags::kMessageClass, std::string("IPM.Contact"));
  card.set_prop(tags::kDisplayName, std::string("Ann Lee"));
  card.set_prop(item_tags::kEmail1, std::string("ann@example.com"));
  archive->add_message("Inbox", std::move(card));
  return archive;
}

enum class Plant {
  FolderLink,          // the first folder the export makes is a link to a folder
  DeepFolderLink,      // the second one is
  DanglingFolderLink,  // the first folder's name is a link to nothing
  FileLink,            // the first file's name is a link to a file of the user's
  DanglingFileLink,    // the first file's name is a link to nothing
};

const char* plant_name(Plant p) {
  switch (p) {
    case Plant::FolderLink: return "folder link";
    case Plant::DeepFolderLink: return "deep folder link";
    case Plant::DanglingFolderLink: return "dangling folder link";
    case Plant::FileLink: return "file link";
    case Plant::DanglingFileLink: return "dangling file link";
  }
  return "";
}

bool is_folder_plant(Plant p) {
  return p == Plant::FolderLink || p == Plant::DeepFolderLink || p == Plant::DanglingFolderLink;
}

struct Road {
  std::string format;
  std::string query;
  // Where the road's first file goes, relative to the target folder.
  fs::path first_file;
};

const fs::path kTop = "Top of Personal Folders";
const std::string kTree = R"({"preserveFolderStructure": true})";

class PlantedLinks : public ExportTest {
 protected:
  // A fresh target and a fresh folder outside it holding one file of the
  // user's.
  void reset() {
    outside_ = dir_ / "outside";
    for (const fs::path& p : {out_, outside_}) {
      fs::remove_all(p);
      fs::create_directories(p);
    }
    std::ofstream(outside_ / "keep.txt") << "the user's file";
  }

  // Plants the link and gives the path where it stands.
  fs::path plant(Plant p, const Road& road) {
    fs::path at;
    fs::path to;
    switch (p) {
      case Plant::FolderLink:
      case Plant::DanglingFolderLink:
        at = out_ / kTop;
        break;
      case Plant::DeepFolderLink:
        at = out_ / kTop / "Inbox";
        break;
      case Plant::FileLink:
      case Plant::DanglingFileLink:
        at = out_ / road.first_file;
        break;
    }
    to = p == Plant::FolderLink || p == Plant::DeepFolderLink ? outside_
         : p == Plant::FileLink                               ? outside_ / "keep.txt"
                                                              : outside_ / "missing";
    fs::create_directories(at.parent_path());
    fs::create_symlink(to, at);
    return at;
  }

  // Only the user's file is outside, unchanged, and the link still stands.
  void expect_outside_untouched(const fs::path& link, const std::string& label) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"keep.txt"}) << label;
    EXPECT_EQ(testing::slurp(outside_ / "keep.txt"), "the user's file") << label;
    EXPECT_TRUE(fs::is_symlink(link)) << label;
  }

  fs::path outside_;
};

TEST_F(PlantedLinks, NoRoadWritesThroughALinkInTheTarget) {
  const std::vector<Road> tree_roads = {
      {"EML", kTree, kTop / "Inbox" / "Report.eml"},
      {"MSG", kTree, kTop / "Inbox" / "Report.msg"},
      {"TXT", kTree, kTop / "Inbox" / "Report.txt"},
      {"HTML", kTree, kTop / "Inbox" / "Report.html"},
      {"EMLX", kTree, kTop / "Inbox" / "Report.emlx"},
      {"PDF", kTree, kTop / "Inbox" / "Report.pdf"},
      {"PNG", kTree, kTop / "Inbox" / "Report.png"},
      {"ICS", kTree, kTop / "Inbox" / "Inbox.ics"},
      {"VCF", kTree, kTop / "Inbox" / "Inbox.vcf"},
  };
  const std::vector<Road> single_file_roads = {
      {"EML", "{}", "Report.eml"},          {"MBOX", "{}", "Mail.mbox"},
      {"PST", "{}", "Mail.pst"},            {"CSV", "{}", "Mail.csv"},
      {"OLM", "{}", "Mail.olm"},            {"TGZ", "{}", "Mail.tgz"},
      {"NSF", "{}", "Mail.nsf"},            {"ICS", "{}", "Mail_Calendar.ics"},
      {"VCF", "{}", "Mail_Contacts.vcf"},   {"PDF", R"({"singlePdf": true})", "Mail.pdf"},
  };
  struct Row {
    Road road;
    Plant plant;
  };
  std::vector<Row> rows;
  for (const Road& road : tree_roads) {
    for (Plant p : {Plant::FolderLink, Plant::DeepFolderLink, Plant::DanglingFolderLink, Plant::FileLink,
                    Plant::DanglingFileLink}) {
      rows.push_back({road, p});
    }
  }
  for (const Road& road : single_file_roads) {
    for (Plant p : {Plant::FileLink, Plant::DanglingFileLink}) rows.push_back({road, p});
  }

  for (const Row& row : rows) {
    const std::string label = row.road.format + " " + row.road.query + ", " + plant_name(row.plant);
    reset();
    const fs::path link = plant(row.plant, row.road);

    const json reply = run_export({small_archive()}, row.road.format, row.road.query);
    expect_outside_untouched(link, label);
    if (is_folder_plant(row.plant)) {
      // The folder the road needs is not there to write into: it says which.
      EXPECT_NE(reply.value("error", "").find(link.string() + " is a symbolic link"), std::string::npos)
          << label << ": " << reply.dump();
    } else {
      // A taken file name is passed over for the next free one.
      EXPECT_EQ(reply["success"], true) << label << ": " << reply.dump();
      const fs::path first = out_ / row.road.first_file;
      fs::path beside = first.parent_path() / (first.stem().string() + " (1)" + first.extension().string());
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(beside))) << label << ": no " << beside;
    }
  }
}

// Below the target folder, a per-folder card file is reached from the
// folder's descriptor: the target's path turned into a link to elsewhere
// while the first card is read does not move the file there.
TEST_F(PlantedLinks, VcfFolderFileIsMadeInTheFolderEntered) {
  reset();
  auto archive = small_archive();
  const fs::path moved = dir_ / "moved";
  bool swapped = false;
  archive->on_read = [&](Nid) {
    if (std::exchange(swapped, true)) return;
    fs::rename(out_, moved);
    fs::create_symlink(outside_, out_);
  };
  const json reply = run_export({archive}, "VCF", kTree);
  ASSERT_TRUE(swapped);
  expect_outside_untouched(out_, "VCF after the swap");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(moved / kTop / "Inbox" / "Inbox.vcf"))) << reply.dump();
}

}  // namespace
}  // namespace qx
