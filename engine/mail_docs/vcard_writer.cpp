#include "engine/mail_docs/vcard_writer.h"

#include <system_error>

#include "engine/common/clock.h"
#include "engine/common/names.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"
#include "engine/mail_docs/calendar_writer.h"

namespace qx {

namespace {

constexpr std::string_view kCrlf = "\r\n";

// Unicode white space at both ends removed (UTF-8 text).
std::string trim_unicode(std::string_view text) {
  auto space_at = [&](std::size_t i, std::size_t& width) {
    const auto c = static_cast<unsigned char>(text[i]);
    width = 1;
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
    const std::string_view rest = text.substr(i);
    for (std::string_view s : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                               "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"}) {
      if (rest.starts_with(s)) {
        width = s.size();
        return true;
      }
    }
    // U+2000..U+200A
    if (rest.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(rest[1]) == 0x80 &&
        static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8A) {
      width = 3;
      return true;
    }
    return false;
  };
  std::size_t begin = 0;
  std::size_t width = 1;
  while (begin < text.size() && space_at(begin, width)) begin += width;
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    if (space_at(i, width)) {
      i += width;
    } else {
      i += width;
      end = i;
    }
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::string vcard_formatted_name(const ContactItem& c) {
  if (!trim_unicode(c.display_name).empty()) return c.display_name;
  std::string joined = trim_unicode(c.given_name + " " + c.surname);
  if (!joined.empty()) return joined;
  if (!c.subject.empty()) return c.subject;
  return "Unnamed Contact";
}

std::string write_vcard(const ContactItem& c) {
  std::string out;
  auto line = [&](std::string_view name, std::string_view value) { out.append(name).append(value).append(kCrlf); };
  line("BEGIN:VCARD", "");
  line("VERSION:3.0", "");
  line("PRODID:", kCalendarProductId);
  line("FN:", escape_ical_text(vcard_formatted_name(c)));
  line("N:", escape_ical_text(c.surname) + ";" + escape_ical_text(c.given_name) + ";" + escape_ical_text(c.middle_name) +
                 ";" + escape_ical_text(c.display_name_prefix) + ";" + escape_ical_text(c.generation));
  if (!c.nickname.empty()) line("NICKNAME:", escape_ical_text(c.nickname));
  if (!c.company.empty() || !c.department.empty())
    line("ORG:", escape_ical_text(c.company) + ";" + escape_ical_text(c.department));
  if (!c.job_title.empty()) line("TITLE:", escape_ical_text(c.job_title));
  if (c.email_1 && !c.email_1->email_address.empty())
    line("EMAIL;TYPE=INTERNET,WORK,PREF:", escape_ical_text(c.email_1->email_address));
  if (c.email_2 && !c.email_2->email_address.empty())
    line("EMAIL;TYPE=INTERNET,HOME:", escape_ical_text(c.email_2->email_address));
  // Every number the contact holds, each with the types that say what it
  // is (RFC 2426 types, X- names for the kinds it has none for).
  const std::pair<std::string_view, const std::string*> phones[] = {
      {"CELL,VOICE", &c.mobile_phone},
      {"WORK,VOICE", &c.business_phone},
      {"HOME,VOICE", &c.home_phone},
      {"VOICE,PREF", &c.primary_phone},
      {"WORK,VOICE", &c.business_phone_2},
      {"HOME,VOICE", &c.home_phone_2},
      {"WORK,VOICE,X-COMPANY", &c.company_main_phone},
      {"VOICE,X-ASSISTANT", &c.assistant_phone},
      {"VOICE", &c.other_phone},
      {"CAR,VOICE", &c.car_phone},
      {"PAGER", &c.pager},
      {"ISDN", &c.isdn},
      {"VOICE,X-RADIO", &c.radio_phone},
      {"VOICE,X-CALLBACK", &c.callback_phone},
      {"X-TTYTDD", &c.tty_tdd_phone},
      {"X-TELEX", &c.telex},
      {"WORK,FAX", c.business_fax ? &c.business_fax->email_address : nullptr},
      {"HOME,FAX", &c.home_fax},
      {"FAX", &c.primary_fax},
  };
  for (const auto& [types, number] : phones) {
    if (number != nullptr && !number->empty())
      line("TEL;TYPE=" + std::string(types) + ":", escape_ical_text(*number));
  }
  line("REV:", ical_utc_stamp(utc_now()));
  line("END:VCARD", "");
  return out;
}

bool is_contact_class(std::string_view message_class) { return message_class.starts_with("IPM.Contact"); }

Result<void> VcfFile::write_contact(const OutlookMessage& message) {
  const std::string card = write_vcard(contact_details(message));
  if (!file_ && root_ != nullptr) {
    const OutputFolder folder = TRY(root_->enter_path(dir_));
    file_ = BufferedFile::adopt(TRY(folder.create_unique_file(path_.filename().native())));
    path_ = file_->path();
  } else if (!file_) {
    if (path_.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path_.parent_path(), ec);
      if (ec) return fail(EngineError(IoError::from_errno(ec.value(), path_.parent_path().string())));
    }
    path_ = TRY(unique_output_path(path_));
    file_ = TRY(BufferedFile::open(path_, OpenMode::Truncate, 65536));
  }
  TRY(file_->write(card));
  ++count_;
  return {};
}

Result<void> VcfFile::flush() {
  if (!file_) return {};
  return file_->flush();
}

Result<std::uint64_t> VcfFile::finish() {
  if (file_) {
    auto closed = file_->close();
    file_.reset();
    TRY(closed);
  }
  return count_;
}

}  // namespace qx
