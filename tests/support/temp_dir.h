#pragma once
#include <QString>

// A private temporary directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const QString& path() const { return path_; }
  QString file(const QString& name) const { return path_ + '/' + name; }

 private:
  QString path_;
};
