#pragma once
// The user's own state folder of the host, for what must not lie in a shared folder such as /tmp when a
// path there is taken by someone else: $XDG_STATE_HOME/quillora-host, else ~/.local/state/quillora-host.
#include <QString>

namespace private_folder {

// Where the folder is; nothing is made.
QString path();

// The folder, made (mode 0700) when missing and closed to group and others when it is not; empty when what
// is there is not a real folder (a link, a file) of this user.
QString ensure();

// A close-on-exec, append-only descriptor of the regular file at path, made with mode 0600 when missing;
// never follows a link, never blocks on a FIFO. -1 when what is there is not a regular file of this user
// (and, with `closed`, one open to group or others). `foreign` tells why it failed: true when the path is
// taken by something that is not such a file, false when it merely could not be opened or made.
int openOwnFile(const QString& path, bool closed, bool* foreign = nullptr);

}  // namespace private_folder
