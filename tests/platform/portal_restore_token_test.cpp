// The restore token's file: only a private regular file of this user counts, and a save replaces it whole.
#include "platform/linux/portal_restore_token.h"

#include <gtest/gtest.h>

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace {

using platform::portal::RestoreTokenStore;

void writeRaw(const QString& path, const QByteArray& data, mode_t mode) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.constData(), size_t(data.size())), data.size());
  ::fchmod(fd, mode);
  ::close(fd);
}

TEST(RestoreTokenStore, OnlyAPrivateFileOfOursIsRead) {
  TempDir dir;
  const QString path = dir.file(QStringLiteral("token"));
  RestoreTokenStore store(path);
  EXPECT_EQ(store.load(), QString());  // none yet

  struct Case {
    const char* what;
    mode_t mode;
    bool symlink;
    const char* expect;
  };
  const Case cases[] = {
      {"private file", 0600, false, "abc-123"},
      {"readable by others", 0644, false, ""},
      {"writable by the group", 0620, false, ""},
      {"a link to a private file", 0600, true, ""},
  };
  for (const Case& c : cases) {
    ::unlink(QFile::encodeName(path).constData());
    const QString target = c.symlink ? dir.file(QStringLiteral("elsewhere")) : path;
    writeRaw(target, "abc-123\n", c.mode);
    if (c.symlink) {
      ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0);
    }
    EXPECT_EQ(store.load(), QString::fromLatin1(c.expect)) << c.what;
  }
}

TEST(RestoreTokenStore, SaveReplacesWholeAndPrivatelyAndRemoveForgets) {
  TempDir dir;
  const QString path = dir.file(QStringLiteral("sub/token"));
  RestoreTokenStore store(path);
  ASSERT_TRUE(store.save(QStringLiteral("first")));
  ASSERT_TRUE(store.save(QStringLiteral("second")));
  EXPECT_EQ(store.load(), QStringLiteral("second"));
  EXPECT_FALSE(store.inputOnly());
  // A token of input alone says so on a line of its own; a plain token after it is plain again.
  ASSERT_TRUE(store.save(QStringLiteral("alone"), true));
  EXPECT_EQ(store.load(), QStringLiteral("alone"));
  EXPECT_TRUE(store.inputOnly());
  ASSERT_TRUE(store.save(QStringLiteral("second")));
  EXPECT_FALSE(store.inputOnly());
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(QFile::exists(path + QStringLiteral(".new")));

  // A folder that cannot be written keeps the earlier token.
  ::chmod(QFile::encodeName(dir.file(QStringLiteral("sub"))).constData(), 0500);
  if (::geteuid() != 0) {
    EXPECT_FALSE(store.save(QStringLiteral("third")));
    EXPECT_EQ(store.load(), QStringLiteral("second"));
  }
  ::chmod(QFile::encodeName(dir.file(QStringLiteral("sub"))).constData(), 0700);

  EXPECT_TRUE(store.remove());
  EXPECT_EQ(store.load(), QString());
  EXPECT_TRUE(store.remove());  // nothing left is fine
}

}  // namespace
