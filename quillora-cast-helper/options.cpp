/*
 * Reads the command line and builds the help text from the same table, kSpecs. parseOptions looks
 * each name up with find and stores the value through the entry's member pointer; usage walks the
 * entries in order. Parsing stops at the first error or help request.
 */
#include "options.h"

#include <cstddef>

#include "sidecar_wire.h"

namespace sidecar {
namespace {

// isBool decides which member pointer is followed: flag when true, text when false. That one must
// be set, as parseOptions does not check it; the other is null.
struct Spec {
  const char* name;
  bool isBool;
  const char* help;
  std::string Options::*text;
  bool Options::*flag;
};

const Spec kSpecs[] = {
    {"selftest", true, "run the browser loopback harness", nullptr, &Options::selftest},
    {"addr", false, "selftest HTTP address", &Options::addr, nullptr},
    {"file", false, "H.264 Annex-B file for selftest", &Options::file, nullptr},
    {sidecar_wire::kMediaSocketOption, false, "Unix socket path the host connects to for media frames",
     &Options::mediaSocket, nullptr},
    {"castprobe", false, "live CASTv2 check: <ip> (LAUNCHes -appid, prints status)", &Options::castprobe, nullptr},
    {"appid", false, "Cast receiver App ID for --castprobe", &Options::appid, nullptr},
    {"castload", false, "Tier-3 de-risk: <ip> \xe2\x80\x94 LOAD -url on the Default Media Receiver", &Options::castload,
     nullptr},
    {"url", false, "media URL for --castload", &Options::url, nullptr},
    {"streamtype", false, "LIVE|BUFFERED for --castload", &Options::streamtype, nullptr},
    {"hlstest", false, "Tier-3 muxer test: <ip> \xe2\x80\x94 serve -file as live HLS + LOAD it", &Options::hlstest,
     nullptr},
    {"caststatus", false, "print which app the sink <ip> is running", &Options::caststatus, nullptr},
    {"caststop", false, "STOP whatever app the sink <ip> is running", &Options::caststop, nullptr},
};

const Spec* find(const std::string& name) {
  for (const Spec& s : kSpecs)
    if (name == s.name) return &s;
  return nullptr;
}

}  // namespace

ParseResult parseOptions(const std::vector<std::string>& args) {
  ParseResult r;
  auto bad = [&](std::string why) {
    r.outcome = ParseResult::bad;
    r.complaint = std::move(why);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;  // the options end at the first plain argument
    // One dash or two mean the same. A third stays in body and is refused below.
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return bad("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    if (const size_t eq = body.find('='); eq != std::string::npos) {
      // Splits at the first equals sign, so a URL value may contain more of them.
      value = body.substr(eq + 1);
      body.resize(eq);
      hasValue = true;
    }
    if (body == "h" || body == "help") {
      r.outcome = ParseResult::help;
      return r;
    }
    const Spec* s = find(body);
    if (!s) return bad("flag provided but not defined: -" + body);
    if (s->isBool) {
      // A boolean never takes the next argument: "--selftest false" turns it on, and "false" then
      // ends the options.
      if (!hasValue || value == "true" || value == "1") {
        r.options.*(s->flag) = true;
      } else if (value == "false" || value == "0") {
        r.options.*(s->flag) = false;
      } else {
        return bad("invalid boolean value \"" + value + "\" for -" + body);
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + body);
      // The next argument is taken whatever it looks like: "--addr --file" sets addr to "--file".
      // The increment keeps it from being parsed again.
      value = args[++i];
    }
    r.options.*(s->text) = value;
  }
  return r;
}

std::string usage(const std::string& program) {
  std::string u = "Usage of " + program + ":\n";
  // Defaults are read from a fresh Options, so the table needs no copy of them.
  const Options defaults;
  for (const Spec& s : kSpecs) {
    u += "  -" + std::string(s.name) + (s.isBool ? "" : " string") + "\n    \t" + s.help;
    // Boolean entries have a null text pointer, so it is tested before use.
    if (s.text && !(defaults.*(s.text)).empty()) u += " (default \"" + defaults.*(s.text) + "\")";
    u += "\n";
  }
  return u;
}

}  // namespace sidecar
