#include "dialect/responses.hpp"

#include "base/json.hpp"
#include "modelapi/dialect_names.hpp"

namespace harlune::dialect {

namespace {

namespace bj = boost::json;

// The helpers below read a body the way a typed record is decoded: a missing
// or null member leaves the field empty, a member of the wrong type makes the
// whole body unreadable (they then return false).

bool readText(const bj::object& object, std::string_view key, std::string& out) {
  const bj::value* v = json::find(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out.assign(v->get_string().begin(), v->get_string().end());
  return true;
}

// Points `out` at the array under `key`, or leaves it null when the member is
// missing or null.
bool readArray(const bj::object& object, std::string_view key, const bj::array*& out) {
  out = nullptr;
  const bj::value* v = json::find(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  out = &v->get_array();
  return true;
}

// Present and not null: enough for the keys that only count by presence.
bool present(const bj::object& object, std::string_view key) {
  const bj::value* v = json::find(object, key);
  return v && !v->is_null();
}

// Runs `entry` on each element of `array` that is an object; null elements
// are empty records, anything else fails.
template <class Fn>
bool eachEntry(const bj::array& array, Fn entry) {
  static const bj::object empty;
  for (const bj::value& element : array) {
    if (element.is_null()) {
      if (!entry(empty)) return false;
    } else if (!element.is_object() || !entry(element.get_object())) {
      return false;
    }
  }
  return true;
}

const bj::object* parseObject(std::string_view body, bj::value& holder) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return nullptr;
  holder = std::move(*parsed);
  return &holder.get_object();
}

}  // namespace

std::optional<std::vector<std::string>> parseOllamaModels(std::string_view body) {
  bj::value holder;
  const bj::object* root = parseObject(body, holder);
  const bj::array* models = nullptr;
  if (!root || !readArray(*root, "models", models) || !models) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(models->size());
  bool ok = eachEntry(*models, [&](const bj::object& entry) {
    std::string name, model;
    if (!readText(entry, "name", name) || !readText(entry, "model", model)) return false;
    names.push_back(name.empty() ? std::move(model) : std::move(name));
    return true;
  });
  if (!ok) return std::nullopt;
  return names;
}

std::string parseOllamaVersion(std::string_view body) {
  bj::value holder;
  const bj::object* root = parseObject(body, holder);
  std::string version;
  if (!root || !readText(*root, "version", version)) return {};
  return version;
}

V1Models classifyV1Models(std::string_view body) {
  bj::value holder;
  const bj::object* root = parseObject(body, holder);
  const bj::array* data = nullptr;
  std::string object, firstID;
  if (!root || !readArray(*root, "data", data) || !data || !readText(*root, "object", object) ||
      !readText(*root, "first_id", firstID)) {
    return {};
  }
  const bj::value* hasMore = json::find(*root, "has_more");
  if (hasMore && !hasMore->is_null() && !hasMore->is_bool()) return {};

  V1Models out;
  bool anthropicSign = present(*root, "has_more") || present(*root, "first_id");
  out.ids.reserve(data->size());
  bool ok = eachEntry(*data, [&](const bj::object& entry) {
    std::string id, type;
    if (!readText(entry, "id", id) || !readText(entry, "type", type)) return false;
    if (type == "model") anthropicSign = true;
    out.ids.push_back(std::move(id));
    return true;
  });
  if (!ok) return {};
  if (anthropicSign) {
    out.kind = Anthropic;
  } else if (object == "list") {
    out.kind = OpenAI;
  } else {
    out.ids.clear();
  }
  return out;
}

std::optional<std::vector<std::string>> parseGeminiModels(std::string_view body) {
  bj::value holder;
  const bj::object* root = parseObject(body, holder);
  const bj::array* models = nullptr;
  if (!root || !readArray(*root, "models", models) || !models) return std::nullopt;
  constexpr std::string_view prefix = "models/";
  std::vector<std::string> names;
  names.reserve(models->size());
  bool ok = eachEntry(*models, [&](const bj::object& entry) {
    std::string name;
    if (!readText(entry, "name", name)) return false;
    if (name.starts_with(prefix)) name.erase(0, prefix.size());
    names.push_back(std::move(name));
    return true;
  });
  if (!ok) return std::nullopt;
  return names;
}

}  // namespace harlune::dialect
