#pragma once
// The command line: -name or --name, with a value as the next argument or after '='; a boolean option
// alone means true.
#include <string>
#include <vector>

namespace sidecar {

struct Options {
  bool selftest = false;
  std::string addr = "127.0.0.1:50820";
  std::string file = "testpattern.h264";
  std::string mediaSocket;
  std::string castprobe;
  std::string appid = "CC1AD845";
  std::string castload;
  std::string url;
  std::string streamtype = "BUFFERED";
  std::string hlstest;
  std::string caststatus;
  std::string caststop;
};

struct ParseResult {
  enum Outcome { run, help, bad } outcome = run;
  Options options;
  std::string complaint;  // for bad
};

ParseResult parseOptions(const std::vector<std::string>& args);
// Every option with its help text and default.
std::string usage(const std::string& program);

}  // namespace sidecar
