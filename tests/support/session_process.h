#pragma once
// Starting a test session's helper scripts: a child with its standard output (and input) on pipes, read line by
// line. Shared by the desktop sessions of the tests (gnome_session, sway_session).
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include <sys/types.h>

namespace session_process {

// Spawns argv with stdout on a pipe (returned in *outFd) and, when inFd is given, stdin on another.
pid_t spawnPiped(const std::vector<std::string>& args, int* outFd, int* inFd);
// Reads one line (without its newline); false at the end of the stream or after timeoutMs.
bool readLine(int fd, std::string& line, int timeoutMs);

// Starts tests/e2e/<args[0]> with Debian's python3 and the other args (see spawnPiped).
pid_t startScript(const QStringList& args, int* stdoutFd, int* stdinFd);
// Runs it to its end; its exit status (-1 when it did not exit) and its stdout.
int runScript(const QStringList& args, QString* out, int timeoutMs);

}  // namespace session_process
