#pragma once
// The cast log that receives the sidecar's standard error. Its path is fixed and lies in a shared
// directory, so it is opened without following links and used only when it is a private file of ours.
#include <string>

namespace cast_log {

inline constexpr char kPath[] = "/tmp/quillora-cast.log";

// A close-on-exec, append-only descriptor of the log at path (made with mode 0600 when missing), or -1
// when what is there is not a regular file of this user closed to group and others.
int open(const std::string& path);

// The log at path when open() takes it; else, so that the sidecar's output is not lost, the file of that name
// in the user's own state folder (private_folder.h). `where` is set to the file opened. -1 when neither opens.
int openOrMove(const std::string& path, std::string& where);

// The line that opens each cast's part of the log: an empty line, then "===== cast session <mode> @ <UTC
// time> =====".
std::string header(bool hls, long long unixSeconds);

}  // namespace cast_log
