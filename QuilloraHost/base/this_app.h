#pragma once
// Facts about this application that several layers need, kept in one place.
#include <QString>

namespace base {

// The application's identifier: the stem of thread names, the desktop entry and the single-instance lock.
inline constexpr const char kAppId[] = "org.quillora.QuilloraHost";

// The absolute path of the running executable (from /proc/self/exe); empty when it cannot be read.
QString ownExecutablePath();

}  // namespace base
