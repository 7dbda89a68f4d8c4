// Reading and writing config.json.
#include "config/config.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace harlune::config {

namespace {

namespace bj = boost::json;

// A configuration file is a few hundred bytes; anything this large is a
// mistaken path (a device, a log) that must not be read into memory.
constexpr std::size_t kMaxFileSize = 1 << 20;
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;
constexpr std::string_view kTempPrefix = ".config-";

// "json: cannot read number into "token" (want string)"
Error typeError(const bj::value& got, std::string_view key, std::string_view suffix, std::string_view want) {
  return Error::make("json: cannot read " + std::string(json::kind_name(got)) + " into \"" + std::string(key) + "\"" +
                     std::string(suffix) + " (want " + std::string(want) + ")");
}

// A text field; null leaves it as it is.
Error readText(const bj::value& v, std::string_view key, std::string& field) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, key, "", "string");
  field = v.get_string();
  return {};
}

// A list of texts; a null element reads as the empty text.
Error readList(const bj::value& v, std::string_view key, std::vector<std::string>& field) {
  if (v.is_null()) return {};
  if (!v.is_array()) return typeError(v, key, "", "array of strings");
  field.clear();
  for (const bj::value& e : v.get_array()) {
    if (e.is_null()) {
      field.emplace_back();
    } else if (e.is_string()) {
      field.emplace_back(e.get_string());
    } else {
      return typeError(e, key, " element", "string");
    }
  }
  return {};
}

// Members are applied in the order they appear, each to the field whose key
// matches ignoring case, so a later spelling of a key overrides an earlier
// one; unknown keys are skipped.
Error readFile(const bj::object& object, File& file) {
  for (const auto& member : object) {
    const std::string_view key = member.key();
    const bj::value& v = member.value();
    Error err;
    if (text::equal_fold(key, "token")) err = readText(v, "token", file.Token);
    else if (text::equal_fold(key, "machineId")) err = readText(v, "machineId", file.MachineID);
    else if (text::equal_fold(key, "name")) err = readText(v, "name", file.Name);
    else if (text::equal_fold(key, "server")) err = readText(v, "server", file.Server);
    else if (text::equal_fold(key, "endpoint")) err = readText(v, "endpoint", file.Endpoint);
    else if (text::equal_fold(key, "appUrl")) err = readText(v, "appUrl", file.AppURL);
    else if (text::equal_fold(key, "providers")) err = readList(v, "providers", file.Providers);
    else if (text::equal_fold(key, "dialect")) err = readText(v, "dialect", file.Dialect);
    if (err) return err;
  }
  return {};
}

}  // namespace

Result<File> Decode(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  File file;
  if (value->is_null()) return file;  // "null" holds no settings
  if (!value->is_object()) {
    return fail(Error::make("json: cannot read " + std::string(json::kind_name(*value)) +
                            " into the configuration (want object)"));
  }
  if (Error err = readFile(value->get_object(), file)) return fail(err);
  return file;
}

void MigrateLegacy(File& file) {
  if (!LooksLikeURL(file.Endpoint)) return;
  if (file.Server.empty()) file.Server = file.Endpoint;
  file.Endpoint.clear();
}

Result<File> Load(const std::string& path) {
  auto text = files::read_file(path, kMaxFileSize);
  if (!text) {
    if (files::is_not_exist(text.error())) return File{};
    return fail(text.error());
  }
  auto file = Decode(*text);
  if (!file) return fail(wrap(file.error(), "parse " + path));
  MigrateLegacy(*file);
  return file;
}

std::string Encode(const File& file) {
  bj::object o;
  auto text = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) o.emplace(key, value);
  };
  text("token", file.Token);
  text("machineId", file.MachineID);
  text("name", file.Name);
  text("server", file.Server);
  text("endpoint", file.Endpoint);
  text("appUrl", file.AppURL);
  if (!file.Providers.empty()) {
    bj::array list;
    for (const std::string& p : file.Providers) list.emplace_back(p);
    o.emplace("providers", std::move(list));
  }
  text("dialect", file.Dialect);
  return json::write(o, {.indent = 2});
}

Error Save(const std::string& path, const File& file) {
  if (Error err = files::make_dirs(path::dir(path), kDirMode)) return err;
  return files::replace_file(path, Encode(file), kFileMode, kTempPrefix);
}

}  // namespace harlune::config
