/*
 * Splits an SDP text into a session part and m-sections, which editOffer writes back with the
 * audio and video sections changed and the lookups search by index or mid. The lines are views
 * into the caller's text, so that text must outlive the Sections; results are returned as strings
 * of their own. Each call splits the text afresh and keeps nothing.
 */
#include "webrtc/sdp_edit.h"

#include <vector>

namespace sidecar::sdp {
namespace {

std::vector<std::string_view> splitLines(std::string_view sdp) {
  std::vector<std::string_view> out;
  while (!sdp.empty()) {
    size_t lf = sdp.find('\n');
    std::string_view line = sdp.substr(0, lf);
    // Lines may end in CRLF or a bare LF; the writers below put CRLF after each.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    sdp.remove_prefix(lf + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The session part and each m-section, as lines.
struct Sections {
  std::vector<std::string_view> session;
  std::vector<std::vector<std::string_view>> media;
};

Sections sections(std::string_view sdp) {
  Sections s;
  for (std::string_view line : splitLines(sdp)) {
    // The m= line itself becomes the first line of its section, so no media section is empty and
    // editMedia may call in.front().
    if (startsWith(line, "m=")) s.media.emplace_back();
    (s.media.empty() ? s.session : s.media.back()).push_back(line);
  }
  return s;
}

std::optional<std::string> attribute(const std::vector<std::string_view>& lines, std::string_view name) {
  // The closing colon makes the name match whole, and the first matching line wins: for "mid",
  // "a=mid:0" gives "0".
  const std::string prefix = "a=" + std::string(name) + ":";
  for (std::string_view l : lines)
    if (startsWith(l, prefix)) return std::string(l.substr(prefix.size()));
  return std::nullopt;
}

void editMedia(const std::vector<std::string_view>& in, std::string& out) {
  const bool video = startsWith(in.front(), "m=video");
  const bool audio = startsWith(in.front(), "m=audio");
  if (!video && !audio) {
    for (std::string_view l : in) (out += l) += "\r\n";
    return;
  }
  const int pt = video ? kVideoPayloadType : kAudioPayloadType;
  const std::string rtpmap = "a=rtpmap:" + std::to_string(pt) + " ";
  const std::string fmtp = "a=fmtp:" + std::to_string(pt) + " " + (video ? kVideoFmtp : kAudioFmtp);
  const std::string fb = "a=rtcp-fb:" + std::to_string(pt) + " ";
  const std::string track = video ? kVideoTrackId : kAudioTrackId;
  const std::string msid = std::string(kStreamId) + " " + track;
  const std::string twcc = "a=extmap:" + std::to_string(kTwccExtensionId) + " " + kTwccUri;
  std::vector<std::string> feedback = {fb + "transport-cc"};
  if (video) feedback.insert(feedback.begin(), {fb + "nack", fb + "nack pli"});
  bool haveTwcc = false;
  // A first pass strikes out the feedback lines the section already has, so the second adds just
  // the missing ones. If "a=rtcp-fb:102 nack" is present, "nack pli" and "transport-cc" remain to
  // be added. The extension counts as present under whatever id it has.
  for (std::string_view l : in) {
    if (startsWith(l, "a=extmap:") && l.find(kTwccUri) != std::string_view::npos) haveTwcc = true;
    for (auto it = feedback.begin(); it != feedback.end();) it = l == *it ? feedback.erase(it) : it + 1;
  }
  for (std::string_view l : in) {
    // Dropped because fresh ones are written after the rtpmap and a=mid lines below; otherwise old
    // and new values would stand side by side.
    if (startsWith(l, "a=msid:") || startsWith(l, "a=fmtp:" + std::to_string(pt) + " ")) continue;
    // Keeps the ssrc and replaces the ids: "a=ssrc:7 msid:x y" becomes "a=ssrc:7 msid:quillora
    // video" in the video section. Other ssrc lines, such as cname, pass through.
    if (startsWith(l, "a=ssrc:") && l.find(" msid:") != std::string_view::npos) {
      (out += l.substr(0, l.find(" msid:"))) += " msid:" + msid + "\r\n";
      continue;
    }
    (out += l) += "\r\n";
    // The space that ends the prefix ties this to one payload type, so other rtpmap lines in the
    // section get nothing added.
    if (startsWith(l, rtpmap)) {
      out += fmtp + "\r\n";
      for (const std::string& f : feedback) out += f + "\r\n";
      if (!haveTwcc) out += twcc + "\r\n";
    } else if (startsWith(l, "a=mid:")) {
      out += "a=msid:" + msid + "\r\n";
    }
  }
}

}  // namespace

std::string editOffer(std::string_view sdp) {
  const Sections s = sections(sdp);
  std::string out;
  out.reserve(sdp.size() + 256);
  for (std::string_view l : s.session) (out += l) += "\r\n";
  for (const auto& m : s.media) editMedia(m, out);
  return out;
}

int mLineCount(std::string_view sdp) { return int(sections(sdp).media.size()); }

std::optional<int> mLineIndexOfMid(std::string_view sdp, std::string_view mid) {
  const Sections s = sections(sdp);
  // A section without a=mid yields an empty optional, which equals no string, so even an empty mid
  // does not match it.
  for (size_t i = 0; i < s.media.size(); ++i)
    if (attribute(s.media[i], "mid") == std::string(mid)) return int(i);
  return std::nullopt;
}

std::optional<std::string> midAt(std::string_view sdp, int index) {
  const Sections s = sections(sdp);
  if (index < 0 || size_t(index) >= s.media.size()) return std::nullopt;
  return attribute(s.media[size_t(index)], "mid");
}

std::optional<std::string> ufragAt(std::string_view sdp, int index) {
  const Sections s = sections(sdp);
  if (index < 0 || size_t(index) >= s.media.size()) return std::nullopt;
  // The section's own ufrag takes precedence over one at session level.
  if (auto u = attribute(s.media[size_t(index)], "ice-ufrag")) return u;
  return attribute(s.session, "ice-ufrag");
}

}  // namespace sidecar::sdp
