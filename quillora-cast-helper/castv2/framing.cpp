/*
 * Converts between the link's raw bytes and decoded messages, keeping state only for the incoming
 * side. The reader pushes whatever arrived, then calls next() until it gives none, and hands each
 * body to decodeMessage(). Unread bytes stay buffered between calls, so a frame may span several
 * pushes. Outgoing client text passes through escapeMarkup() before encodeFrame() puts the length
 * in front.
 */
#include "castv2/framing.h"

#include <nlohmann/json.hpp>

namespace sidecar::castv2 {

void FrameParser::push(const char* data, size_t n) {
  if (failed_) return;
  // Drop what was consumed before growing, so the buffer stays about one frame long.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > kMaxFrameBytes) {
    // Erasing shifts the unread tail down, so it waits until more than kMaxFrameBytes have been
    // consumed.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data, n);
}

std::optional<std::string> FrameParser::next() {
  while (!failed_) {
    const size_t avail = buf_.size() - pos_;
    if (avail < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
    // Unsigned bytes keep values above 127 from sign-extending: 00 00 01 02 gives 258.
    const uint32_t len = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
    if (len > kMaxFrameBytes) {
      failed_ = true;
      badLength_ = len;
      return std::nullopt;
    }
    // pos_ has not moved yet, so the next call reads the same length again.
    if (avail - 4 < len) return std::nullopt;
    pos_ += 4;
    if (len == 0) continue;
    std::string body = buf_.substr(pos_, len);
    pos_ += len;
    return body;
  }
  return std::nullopt;
}

std::optional<Incoming> decodeMessage(std::string_view body) {
  Incoming in;
  if (!in.msg.ParseFromArray(body.data(), int(body.size())) || !in.msg.has_payload_utf8()) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which fails the is_object() test.
  const auto j = nlohmann::json::parse(in.msg.payload_utf8(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // A missing `type` reads as empty: the receiver application's own messages carry `kind` instead.
  if (const auto type = j.find("type"); type != j.end() && !type->is_null()) {
    if (!type->is_string()) return std::nullopt;
    in.type = type->get<std::string>();
  }
  if (const auto id = j.find("requestId"); id != j.end() && !id->is_null()) {
    if (id->is_number_integer()) {
      in.requestId = id->get<int64_t>();
    } else if (id->is_number_unsigned() && id->get<uint64_t>() <= uint64_t(INT64_MAX)) {
      in.requestId = int64_t(id->get<uint64_t>());
    } else {
      return std::nullopt;
    }
  }
  return in;
}

std::string encodeFrame(const std::string& sourceId, const std::string& destinationId, const std::string& ns,
                        const std::string& payloadUtf8, std::string& err) {
  CastMessage m;
  m.set_protocol_version(CastMessage::CASTV2_1_0);
  m.set_source_id(sourceId);
  m.set_destination_id(destinationId);
  m.set_namespace_(ns);
  m.set_payload_type(CastMessage::STRING);
  m.set_payload_utf8(payloadUtf8);
  std::string body;
  if (!m.SerializeToString(&body)) {
    err = "unable to marshal proto payload: serialisation failed";
    return {};
  }
  // The limit covers the body alone, as in next(); the frame may be four bytes longer.
  if (body.size() > kMaxFrameBytes) {
    err = "unable to marshal proto payload: message of " + std::to_string(body.size()) + " bytes exceeds " +
          std::to_string(kMaxFrameBytes);
    return {};
  }
  const auto n = uint32_t(body.size());
  std::string frame{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  frame += body;
  return frame;
}

// Each replaced byte becomes six, and encodeFrame() measures the escaped text.
std::string escapeMarkup(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace sidecar::castv2
