#pragma once
// Starting a test session's helper scripts: a child with its standard output (and input) on pipes, read line by
// line. Shared by the desktop sessions of the tests (gnome_session, sway_session).
#include <QString>
#include <QStringList>
#include <map>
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
// Starts a session script as a server (e.g. {"sway_session.py", "--serve"}) and reads what it prints once the
// session is up: KEY=VALUE lines, then an empty line. Those variables go into *env and into this process's
// environment; when the script ends or falls silent before the empty line, *env is left empty. The session
// lives until *toChild is closed (see endChild).
pid_t startSession(const QStringList& args, int* toChild, std::map<std::string, std::string>* env);
// Closes fd (the child's standard input, or the caller's end of its output) when it is open, then reaps pid.
void endChild(pid_t pid, int fd);

}  // namespace session_process
