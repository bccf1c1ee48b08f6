#include "platform/shell/fs_plugin.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qx::shell {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The dialogs answer absolute paths; compare in one lexical form.
std::string normal_form(const std::string& path) { return fs::path(path).lexically_normal().string(); }

}  // namespace

void FsPlugin::admit_dialog_answer(const json& answer) {
  std::lock_guard lock(mutex_);
  if (answer.is_string()) {
    paths_.insert(normal_form(answer.get<std::string>()));
  } else if (answer.is_array()) {
    for (const auto& item : answer)
      if (item.is_string()) paths_.insert(normal_form(item.get<std::string>()));
  }
}

bool FsPlugin::admitted(const std::string& path) {
  if (path.empty() || !fs::path(path).is_absolute()) return false;
  std::lock_guard lock(mutex_);
  return paths_.contains(normal_form(path));
}

std::optional<CallResult> FsPlugin::handle(std::string_view command, const json& args) {
  static constexpr std::string_view kPrefix = "plugin:fs|";
  if (!command.starts_with(kPrefix)) return std::nullopt;
  std::string_view op = command.substr(kPrefix.size());
  if (op != "exists" && op != "read_text_file" && op != "read_file" && op != "write_text_file" && op != "read_dir" &&
      op != "mkdir")
    return std::nullopt;

  std::string path = args.is_object() && args.contains("path") && args["path"].is_string() ? args["path"].get<std::string>()
                                                                                           : std::string();
  if (!admitted(path)) return std::unexpected("forbidden path: " + path);

  std::error_code ec;
  if (op == "exists") return json(fs::exists(path, ec));
  if (op == "mkdir") {
    bool recursive = args.value("recursive", false);
    if (recursive)
      fs::create_directories(path, ec);
    else
      fs::create_directory(path, ec);
    if (ec) return std::unexpected(ec.message());
    return json(nullptr);
  }
  if (op == "read_dir") {
    json entries = json::array();
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      entries.push_back({{"name", it->path().filename().string()},
                         {"isDirectory", it->is_directory(type_ec)},
                         {"isFile", it->is_regular_file(type_ec)},
                         {"isSymlink", it->is_symlink(type_ec)}});
    }
    if (ec) return std::unexpected(ec.message());
    return entries;
  }
  if (op == "write_text_file") {
    if (!args.contains("contents") || !args["contents"].is_string())
      return std::unexpected(std::string("invalid args `contents` for command `write_text_file`: expected a string"));
    std::ofstream out(path, std::ios::binary | (args.value("append", false) ? std::ios::app : std::ios::trunc));
    const std::string& contents = args["contents"].get_ref<const std::string&>();
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.close();
    if (!out) return std::unexpected("cannot write " + path);
    return json(nullptr);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path);
  std::ostringstream content;
  content << in.rdbuf();
  std::string bytes = content.str();
  if (op == "read_text_file") return json(bytes);
  json array = json::array();
  for (unsigned char c : bytes) array.push_back(c);
  return array;
}

}  // namespace qx::shell
