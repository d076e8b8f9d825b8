#pragma once
// `--snapshot <dir>`: draws the host's windows in fixed states into PNG files (two pixels per point) for
// documentation and for checking the look by eye, without showing anything. The states come from host
// state objects whose grants are set by hand (one shows this machine's real grants), so no listener runs.
#include <QString>
#include <QTextStream>

namespace platform {
class Desktop;
}

namespace UISnapshot {
// Call before the application object exists: the offscreen platform at scale 2.
void prepareProcess();
// Renders every entry into `folder` (created with its parents; a failure is only seen in the output),
// reporting "could not render <name>" for each view without an image and "wrote snapshots to <folder>".
// The live state and the wizard's steps are this desktop's.
void writeAll(const QString& folder, platform::Desktop& desktop, QTextStream& err);
// The argument after the first "--snapshot", or empty when there is none (also when it is the last one).
QString folderFromArguments(int argc, char** argv);
}  // namespace UISnapshot
