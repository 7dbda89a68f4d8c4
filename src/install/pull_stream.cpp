/*
 * Cuts a streamed body into lines, decodes each one as a JSON record and passes it to the progress
 * display. Feed handles every complete line in a piece and keeps the unfinished tail in pending_
 * for the next call; End hands over whatever is left. Both go through handle, which drops lines
 * that don't decode, turns a server error into the returned Error and remembers a "success"
 * status.
 */
#include "install/pull_stream.hpp"

#include <boost/json/value.hpp>

#include <limits>
#include <optional>

#include "base/json.hpp"
#include "install/outside_urls.hpp"

namespace harlune::install {

namespace {

// One line of the pull stream.
struct PullRecord {
  std::string Status, Digest, Error;
  std::int64_t Total = 0, Completed = 0;
};

// Decodes one stream line; nullopt when it is not a record (not JSON, not an
// object, or a known field of the wrong type). Unknown keys are ignored.
std::optional<PullRecord> decodeRecord(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& obj = parsed->get_object();
  PullRecord rec;
  // A missing or null key leaves the default and still counts as success; only a value of another
  // type rejects the record.
  auto text = [&](std::string_view key, std::string& into) {
    const auto* v = json::find(obj, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    into = std::string(v->get_string());
    return true;
  };
  // Fractions and integers beyond the int64 range are refused, which drops the whole record rather
  // than showing a wrong size.
  auto number = [&](std::string_view key, std::int64_t& into) {
    const auto* v = json::find(obj, key);
    if (!v || v->is_null()) return true;
    if (v->is_int64()) {
      into = v->get_int64();
      return true;
    }
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      into = static_cast<std::int64_t>(v->get_uint64());
      return true;
    }
    return false;
  };
  if (!text("status", rec.Status) || !text("digest", rec.Digest) || !text("error", rec.Error) ||
      !number("total", rec.Total) || !number("completed", rec.Completed)) {
    return std::nullopt;
  }
  return rec;
}

}  // namespace

Error PullStream::tooLong() const {
  return Error::with(PullBrokenKind{}, "a progress line is longer than " +
                                           (maxLine_ == kMaxPullLine ? std::string("1 MiB")
                                                                     : std::to_string(maxLine_) + " bytes"));
}

Error PullStream::handle(std::string_view line) {
  if (line.size() > maxLine_) return tooLong();
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto rec = decodeRecord(line);
  if (!rec) return {};
  if (!rec->Error.empty()) {
    // Closes an open bar first, so that the caller's error message does not land on the same line.
    progress_.Finish();
    return Error::make("model download failed: " + rec->Error + " (check the model name at " +
                       std::string(urls::OllamaLibrary) + ")");
  }
  if (rec->Status == "success") succeeded_ = true;
  progress_.Update(rec->Status, rec->Digest, rec->Total, rec->Completed);
  return {};
}

Error PullStream::Feed(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      // The limit holds wherever the body was cut: a line is refused as soon
      // as what arrived of it is over the limit.
      if (pending_.size() + piece.size() > maxLine_) return tooLong();
      pending_.append(piece);
      return {};
    }
    Error e;
    if (pending_.empty()) {
      e = handle(piece.substr(0, nl));
    } else {
      // Checked before appending, so pending_ never grows past maxLine_, however the pieces are
      // cut.
      if (pending_.size() + nl > maxLine_) return tooLong();
      pending_.append(piece.substr(0, nl));
      // handle gets a view into pending_, so the buffer may be cleared only after it returns.
      e = handle(pending_);
      pending_.clear();
    }
    if (e) return e;
    piece.remove_prefix(nl + 1);
  }
  return {};
}

Error PullStream::End() {
  if (pending_.empty()) return {};
  // Moving the tail into a local empties the member before handling, so a second End finds nothing
  // to repeat.
  std::string last = std::move(pending_);
  pending_.clear();
  return handle(last);
}

}  // namespace harlune::install
