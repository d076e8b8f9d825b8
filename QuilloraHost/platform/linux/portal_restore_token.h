#pragma once
// The desktop portal's restore token: what lets a later remote-desktop session start without the consent
// dialog. It is as good as the grant itself, so it lives in a file of its own in the host's data folder,
// readable by this user alone, replaced whole (never half written) and never logged.
#include <QString>
#include <QStringList>

namespace platform::portal {

class RestoreTokenStore {
 public:
  // The store at `path`; the default one is "portal-restore-token" in the host's data folder.
  explicit RestoreTokenStore(QString path = defaultPath());
  static QString defaultPath();

  // The kept token, empty when there is none (or the file is not a private file of this user).
  QString load() const;
  // Whether the kept token is of a session of input alone (the desktop could not share its screen): the
  // next session asks for what the token names, input alone too.
  bool inputOnly() const;
  // Replaces the kept token (0600, written to a temporary file beside it and renamed over it). False when
  // it could not be written; the earlier token is then left as it was.
  bool save(const QString& token, bool inputOnly = false) const;
  // Forgets the token; true when none is left.
  bool remove() const;
  const QString& path() const { return path_; }

 private:
  // The file's lines: the token, then "input-only" for a token of input alone.
  QStringList read() const;
  QString path_;
};

// Forgets the default store's token, so the next session asks again. True when there was one.
bool forgetRememberedConsent();

}  // namespace platform::portal
