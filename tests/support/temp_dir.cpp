/*
 * Makes a uniquely named folder with mkdtemp; path_ stays empty if that fails.
 */
#include "support/temp_dir.h"

#include <QDir>
#include <cstdlib>

TempDir::TempDir() {
  QByteArray tmpl = QDir::tempPath().toLocal8Bit() + "/quillora-test-XXXXXX";
  char* p = mkdtemp(tmpl.data());
  path_ = p ? QString::fromLocal8Bit(p) : QString();
}

TempDir::~TempDir() {
  // QDir takes an empty path as the current directory, which must not be removed.
  if (!path_.isEmpty()) QDir(path_).removeRecursively();
}
