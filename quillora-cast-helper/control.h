#pragma once
// Control lines: the JSON objects the host writes to the sidecar's standard input, one per line.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sidecar {

// One control line. Every key but `t` may be absent and then reads as empty, 0 or false.
struct CtrlMsg {
  std::string t;
  std::string token;
  int64_t fps = 0;
  bool legacy = false;
  std::string lanIP;
  bool audio = false;
  std::string computer;
  double level = 0;
  std::string castHost;
  int64_t castPort = 0;
  std::string appID;
  bool hls = false;
  // The value of `data` as JSON text, for the WebRTC parts to decode; empty when the key is absent.
  std::string data;
};

// Decodes one line into a fresh record. A value of the wrong type is an error, as an absent key is not;
// null counts as absent. On failure err holds the decoder's message.
std::optional<CtrlMsg> parseControl(std::string_view line, std::string& err);

// Splits standard input at line feeds (a carriage return before one is dropped). A line together with its
// line feed must fit in kMaxLine bytes; a longer one ends the input.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 4'194'304;
  using OnLine = std::function<void(std::string_view)>;
  // Feeds bytes; calls onLine for each complete line. False once a line does not fit (nothing more is read).
  bool feed(const char* p, size_t n, const OnLine& onLine);
  // At the end of input: the last line, when it had no line feed.
  void finish(const OnLine& onLine);

 private:
  std::string buf_;
  size_t scanned_ = 0;
  bool overflow_ = false;
};

}  // namespace sidecar
