#pragma once
// Runs a function each time the application's palette changes (the desktop switched between light and
// dark), for as long as `context` lives. Main thread only.
#include <functional>

class QObject;

namespace PaletteWatch {
void onChange(QObject* context, std::function<void()> changed);
}  // namespace PaletteWatch
