#pragma once
#include <QCoreApplication>

// A QCoreApplication for tests that need an event loop; nullptr when one already exists (the caller then
// owns nothing). The returned object belongs to the caller.
inline QCoreApplication* makeCoreApplicationIfNone() {
  if (QCoreApplication::instance()) return nullptr;
  static int argc = 1;
  static char arg0[] = "test";
  static char* argv[] = {arg0, nullptr};
  return new QCoreApplication(argc, argv);
}
