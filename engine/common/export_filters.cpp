/*
 * Reads a JSON options text into an ExportFilters record and works out the volume size from that
 * record. from_query trims the text and hands it to the nlohmann SAX parser, which calls
 * FiltersReader event by event: key() notes the field, and the value event after it consumes the
 * note and writes the member. A handler returning false stops the parse, and from_query then
 * returns defaults() in place of the half-filled record. The index into kFields ties the key table
 * to the case labels of the four accessors, so the two must change together.
 */
#include "engine/common/export_filters.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/common/text_util.h"

namespace qx {

namespace {

enum class FieldType { Flag, Text, OptionalText, OptionalList };

struct FieldSpec {
  std::string_view key;
  FieldType type;
};

// In the record's order; the index is the field number used below.
constexpr std::array<FieldSpec, 18> kFields = {{
    {"pstPaths", FieldType::OptionalList},
    {"excludeDuplicates", FieldType::Flag},
    {"emptyFolders", FieldType::Flag},
    {"excludeAttachments", FieldType::Flag},
    {"preserveFolderStructure", FieldType::Flag},
    {"splitPstMbox", FieldType::Flag},
    {"incrementalBackup", FieldType::Flag},
    {"skipTrash", FieldType::Flag},
    {"specificFolders", FieldType::OptionalList},
    {"detailedLogging", FieldType::Flag},
    {"singlePdf", FieldType::Flag},
    {"timezone", FieldType::Text},
    {"startDate", FieldType::OptionalText},
    {"endDate", FieldType::OptionalText},
    {"splitSize", FieldType::OptionalText},
    {"splitUnit", FieldType::OptionalText},
    {"exportOnlyAttachments", FieldType::Flag},
    {"dateFormat", FieldType::Text},
}};

// The outer object counts as level 1, so an unknown key holding 127 nested arrays just reaches 128
// and passes, while 128 arrays would make 129 and fail the parse.
constexpr int kMaxDepth = 128;

// Gives null when the field is not a flag, which the caller turns into a failed parse: a boolean
// under "timezone" asks for index 11 and ends there.
bool* flag_field(ExportFilters& f, int index) {
  switch (index) {
    case 1: return &f.exclude_duplicates;
    case 2: return &f.empty_folders;
    case 3: return &f.exclude_attachments;
    case 4: return &f.preserve_folder_structure;
    case 5: return &f.split_pst_mbox;
    case 6: return &f.incremental_backup;
    case 7: return &f.skip_trash;
    case 9: return &f.detailed_logging;
    case 10: return &f.single_pdf;
    case 16: return &f.export_only_attachments;
    default: return nullptr;
  }
}

std::string* text_field(ExportFilters& f, int index) {
  switch (index) {
    case 11: return &f.timezone;
    case 17: return &f.date_format;
    default: return nullptr;
  }
}

// Points at the optional itself, not at its text, so that null() can reset it and string() can
// fill it.
std::optional<std::string>* optional_text_field(ExportFilters& f, int index) {
  switch (index) {
    case 12: return &f.start_date;
    case 13: return &f.end_date;
    case 14: return &f.split_size;
    case 15: return &f.split_unit;
    default: return nullptr;
  }
}

std::optional<std::vector<std::string>>* list_field(ExportFilters& f, int index) {
  switch (index) {
    case 0: return &f.pst_paths;
    case 8: return &f.specific_folders;
    default: return nullptr;
  }
}

// Builds the record straight from the parser's events, so that a duplicate
// key or a value of the wrong type stops the parse at once.
class FiltersReader {
 public:
  using json = nlohmann::json;

  ExportFilters result;

  // Accepts null for optional texts and lists, which become absent. Flags, "timezone" and
  // "dateFormat" have no absent state, so null there fails the parse.
  bool null() {
    if (skipping()) return true;
    if (in_list_) return false;
    const int field = take_field();
    // This test must come before the one for negative numbers: kUnknown is negative too, but means
    // an ignored value, whereas kDuplicate and kNoValue mean failure.
    if (field == kUnknown) return true;
    if (field < 0) return false;
    if (auto* text = optional_text_field(result, field)) {
      text->reset();
      return true;
    }
    if (auto* list = list_field(result, field)) {
      list->reset();
      return true;
    }
    return false;
  }

  bool boolean(bool value) {
    if (skipping()) return true;
    if (in_list_) return false;
    const int field = take_field();
    if (field == kUnknown) return true;
    if (field < 0) return false;
    bool* flag = flag_field(result, field);
    if (flag == nullptr) return false;
    *flag = value;
    return true;
  }

  bool number_integer(json::number_integer_t) { return scalar_of_other_type(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar_of_other_type(); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar_of_other_type(); }
  bool binary(json::binary_t&) { return scalar_of_other_type(); }

  bool string(json::string_t& value) {
    if (skipping()) return true;
    if (in_list_) {
      // in_list_ is set just after start_array has emplaced the list and stored its index, so both
      // the pointer and value() are valid here.
      list_field(result, list_index_)->value().push_back(std::move(value));
      return true;
    }
    const int field = take_field();
    if (field == kUnknown) return true;
    if (field < 0) return false;
    if (auto* text = text_field(result, field)) {
      *text = std::move(value);
      return true;
    }
    if (auto* text = optional_text_field(result, field)) {
      *text = std::move(value);
      return true;
    }
    return false;
  }

  bool start_object(std::size_t) {
    if (depth_ == 0) return ++depth_, true;  // the options object itself
    // Tested before skipping(), so the depth limit holds inside ignored values as well.
    if (depth_ + 1 > kMaxDepth) return false;
    if (skipping()) return ++depth_, true;
    if (in_list_) return false;
    if (take_field() != kUnknown) return false;
    // Remembers the level at which ignoring began. In {"extra": {"a": [1]}} the inner object sets
    // 2, the array goes to 3 and back without a match, and the object's own end at 2 clears it.
    skip_from_depth_ = ++depth_;
    return true;
  }

  bool end_object() {
    // Compare before lowering depth_; afterwards the level would be that of the parent and the
    // skip would not end.
    if (skip_from_depth_ == depth_) skip_from_depth_ = 0;
    --depth_;
    return true;
  }

  bool start_array(std::size_t) {
    if (depth_ == 0) return false;  // the query must be an object
    if (depth_ + 1 > kMaxDepth) return false;
    if (skipping()) return ++depth_, true;
    if (in_list_) return false;
    const int field = take_field();
    if (field == kUnknown) {
      skip_from_depth_ = ++depth_;
      return true;
    }
    if (field < 0) return false;
    auto* list = list_field(result, field);
    if (list == nullptr) return false;
    // Makes the list present even if no element follows, so [] stays distinct from null or a
    // missing key.
    list->emplace();
    in_list_ = true;
    list_index_ = field;
    ++depth_;
    return true;
  }

  bool end_array() {
    if (skip_from_depth_ == depth_) skip_from_depth_ = 0;
    in_list_ = false;
    --depth_;
    return true;
  }

  bool key(json::string_t& name) {
    // Keys inside an ignored value neither match fields nor mark them as seen, so a nested
    // "skipTrash" does not clash with the real one.
    if (skipping() || depth_ != 1) return true;
    pending_ = kUnknown;
    for (int i = 0; i < static_cast<int>(kFields.size()); ++i) {
      if (kFields[static_cast<std::size_t>(i)].key == name) {
        if (seen_[static_cast<std::size_t>(i)]) {
          // The repeat is only noted here; the value event that follows takes the negative number
          // and fails. Unknown keys are not tracked and may repeat.
          pending_ = kDuplicate;
        } else {
          seen_[static_cast<std::size_t>(i)] = true;
          pending_ = i;
        }
        break;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  static constexpr int kUnknown = -1;
  static constexpr int kDuplicate = -2;
  static constexpr int kNoValue = -3;

  bool skipping() const { return skip_from_depth_ != 0; }

  // The field the current value belongs to, consumed.
  int take_field() {
    if (depth_ != 1) return kNoValue;  // a bare scalar instead of an object
    const int field = pending_;
    pending_ = kNoValue;
    return field;
  }

  // No field holds a number or binary value, so these pass just under an unknown key; "splitSize":
  // 500 fails the whole parse.
  bool scalar_of_other_type() {
    if (skipping()) return true;
    if (in_list_) return false;
    return take_field() == kUnknown;
  }

  int depth_ = 0;
  int pending_ = kNoValue;
  int skip_from_depth_ = 0;
  bool in_list_ = false;
  int list_index_ = 0;
  std::array<bool, kFields.size()> seen_{};
};

}  // namespace

ExportFilters ExportFilters::from_query(std::string_view query) {
  const std::string_view text = trim_text(query);
  if (text.empty()) return defaults();
  FiltersReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (...) {
    ok = false;
  }
  if (!ok) return defaults();
  // The explicit move is needed because result is a member, not a local variable, and would
  // otherwise be copied.
  return std::move(reader.result);
}

std::uint64_t ExportFilters::split_size_bytes() const {
  if (!split_pst_mbox || !split_size) return 0;
  std::string_view digits = trim_text(*split_size);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap. With value 1844674407370955161, digit 5
    // gives exactly the 64-bit maximum and passes, while digit 6 returns 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  if (value == 0) return 0;
  const std::string unit = ascii_uppercase(split_unit.value_or("MB"));
  const unsigned shift = unit == "TB" ? 40 : unit == "GB" ? 30 : 20;
  // Tests before shifting, which would lose high bits. For "TB" the limit is 16777215, so 16777216
  // saturates.
  if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::numeric_limits<std::uint64_t>::max();
  return value << shift;
}

}  // namespace qx
