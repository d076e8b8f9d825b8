/*
 * Cuts a byte stream into lines and decodes a line of JSON into a typed record. The splitter keeps
 * state between calls: feed() buffers whatever follows the last line feed, and finish() hands that
 * rest over once input ends. Its overflow flag is final, so after it is set neither method
 * delivers another line. parseControl keeps nothing between lines and reports a failure through
 * its err argument.
 */
#include "control.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "sidecar_wire.h"

namespace sidecar {
namespace {

using nlohmann::json;

// nlohmann's messages open with "[json.exception.<kind>.<id>] "; the rest is what the host needs to read.
std::string bareMessage(const char* what) {
  std::string s = what;
  if (s.rfind("[json.exception.", 0) == 0) {
    const size_t end = s.find("] ");
    if (end != std::string::npos) s.erase(0, end + 2);
  }
  return s;
}

// Each typed reader leaves out untouched when the key is absent or null, so the record's defaults
// stand, and returns false only for a value it refuses.
struct Reader {
  const json& obj;
  std::string& err;
  const json* find(const char* key) const {
    const auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  }
  bool fail(const char* key, const char* want) {
    err = std::string(key) + ": expected " + want;
    return false;
  }
  bool text(const char* key, std::string& out) {
    const json* v = find(key);
    if (!v) return true;
    if (!v->is_string()) return fail(key, "a string");
    out = v->get<std::string>();
    return true;
  }
  bool boolean(const char* key, bool& out) {
    const json* v = find(key);
    if (!v) return true;
    if (!v->is_boolean()) return fail(key, "a boolean");
    out = v->get<bool>();
    return true;
  }
  bool integer(const char* key, int64_t& out) {
    const json* v = find(key);
    if (!v) return true;
    // Tested first because is_number_integer() also holds for unsigned values; 9223372036854775808
    // would turn negative in the cast.
    if (v->is_number_unsigned()) {
      if (v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return fail(key, "an integer in range");
      out = int64_t(v->get<uint64_t>());
      return true;
    }
    // A number written as 30.0 is stored as floating point and refused here.
    if (!v->is_number_integer()) return fail(key, "an integer");
    out = v->get<int64_t>();
    return true;
  }
  bool number(const char* key, double& out) {
    const json* v = find(key);
    if (!v) return true;
    if (!v->is_number()) return fail(key, "a number");
    out = v->get<double>();
    return true;
  }
};

}  // namespace

std::optional<CtrlMsg> parseControl(std::string_view line, std::string& err) {
  json j;
  try {
    j = json::parse(line.begin(), line.end());
  } catch (const json::exception& e) {
    err = bareMessage(e.what());
    return std::nullopt;
  }
  if (!j.is_object()) {
    err = std::string("expected an object, got ") + j.type_name();
    return std::nullopt;
  }
  CtrlMsg m;
  Reader r{j, err};
  namespace k = sidecar_wire::key;
  // The chain stops at the first refused key, so err names that one.
  if (!r.text(sidecar_wire::kKind, m.t) || !r.text(k::kToken, m.token) || !r.integer(k::kFps, m.fps) ||
      !r.boolean(k::kLegacy, m.legacy) || !r.text(k::kLanIP, m.lanIP) || !r.boolean(k::kAudio, m.audio) ||
      !r.text(k::kComputer, m.computer) || !r.number(k::kLevel, m.level) || !r.text(k::kCastHost, m.castHost) ||
      !r.integer(k::kCastPort, m.castPort) || !r.text(k::kAppID, m.appID) || !r.boolean(k::kHls, m.hls))
    return std::nullopt;
  // Serialised again from the parsed value, so spacing and key order can differ from the line
  // received.
  if (const auto it = j.find(sidecar_wire::key::kData); it != j.end()) m.data = it->dump();
  return m;
}

bool LineSplitter::feed(const char* p, size_t n, const OnLine& onLine) {
  if (overflow_) return false;
  buf_.append(p, n);
  size_t start = 0;
  for (;;) {
    // Resumes where the last search ended, so a long line arriving in pieces isn't rescanned from
    // its start.
    const size_t lf = buf_.find('\n', scanned_);
    if (lf == std::string::npos) break;
    // With its line feed counted, a line of 4194303 bytes just fits; one byte more ends the input.
    if (lf - start + 1 > kMaxLine) {
      overflow_ = true;
      return false;
    }
    size_t end = lf;
    if (end > start && buf_[end - 1] == '\r') --end;
    // The view points into buf_ and is valid only during the callback, as the erase below shifts
    // the bytes.
    onLine(std::string_view(buf_).substr(start, end - start));
    start = lf + 1;
    scanned_ = start;
  }
  buf_.erase(0, start);
  scanned_ = buf_.size();
  // A partial line that already fills the buffer can never be followed by its line feed in time.
  if (buf_.size() >= kMaxLine) {
    overflow_ = true;
    return false;
  }
  return true;
}

void LineSplitter::finish(const OnLine& onLine) {
  if (overflow_ || buf_.empty()) return;
  std::string_view last(buf_);
  // A lone carriage return is still delivered, as an empty line.
  if (last.back() == '\r') last.remove_suffix(1);
  onLine(last);
  buf_.clear();
  scanned_ = 0;
}

}  // namespace sidecar
