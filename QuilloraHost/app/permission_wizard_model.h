#pragma once
// What the permission wizard shows and does, worked out from the host's published grants: one page per
// grant (input, then the screen), then a summary. It never checks a grant itself: it reads the host state
// and calls the permission operations it is given. A watch every 0.6 s refreshes the grants and moves a
// page on 0.9 s after its grant is live; a page that is moved on to fades in over 0.18 s while the dots blend
// into their new colours, on the main queue's clock. The QML only lays it out. Main thread only.
#include <QColor>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <functional>
#include <optional>
#include <vector>

#include "app/eased_value.h"
#include "app/settings_toggle_animation.h"
#include "base/scheduler.h"
#include "platform/permissions.h"

class HostState;
class Server;

// The operations the wizard calls; HostPermissions provides them in the host.
struct WizardServer {
  HostState* state = nullptr;
  std::function<void()> refreshAccessibility, refreshScreenRecording, refreshFreshGrants, requestAccessibility,
      requestScreenRecording, relaunch;
  // The watch stopped: what its refreshes keep open between ticks is let go.
  std::function<void()> endWatch;
  // How the desktop grants input and the screen, asked when a wizard is made (a portal may turn out to have
  // no remote desktop); none given: X11's way.
  std::function<platform::GrantWay()> grantWay;
  // Whether the tray shows the menu; none given: it does.
  std::function<bool()> trayShown;
  platform::GrantWay way() const { return grantWay ? grantWay() : platform::GrantWay::xtest; }
  static WizardServer of(Server& server);
};

struct PermissionStep {
  enum class Grant { input, screen };
  QString id, title, why, detail, paneName;
  bool required;
  QString restartLine;
  // What to do on this desktop when the grant is missing; shown once the user asks for the grant.
  QString howTo;
  Grant grant;

  QString paneTitle() const;
  bool isGranted(const HostState& s) const;
  bool isLive(const HostState& s) const;
  void request(const WizardServer& server) const;

  // The steps as this desktop grants: XTest on an X11 one, the desktop portal's consent, nothing where the
  // portal has no remote desktop, or a wlroots compositor's globals offered to every program.
  static const std::vector<PermissionStep>& all(platform::GrantWay way);
};

class PermissionWizardModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int index READ index NOTIFY changed)
  Q_PROPERTY(bool onSummary READ onSummary NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QVariantList dotColors READ dotColors NOTIFY pageFrame)
  // The page and the header texts: 1 at rest, from 0 back to 1 while a page change plays.
  Q_PROPERTY(double pageOpacity READ pageOpacity NOTIFY pageFrame)
  Q_PROPERTY(QString why READ why NOTIFY changed)
  Q_PROPERTY(QString detail READ detail NOTIFY changed)
  Q_PROPERTY(QString paneName READ paneName NOTIFY changed)
  Q_PROPERTY(QString paneTitle READ paneTitle NOTIFY changed)
  Q_PROPERTY(bool stepGranted READ stepGranted NOTIFY changed)
  Q_PROPERTY(QString primaryText READ primaryText NOTIFY changed)
  Q_PROPERTY(bool showSkip READ showSkip NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(bool showRestartLink READ showRestartLink NOTIFY changed)
  Q_PROPERTY(QString howTo READ howTo NOTIFY changed)
  // Under each page's detail: who may post input and read the screen on this desktop.
  Q_PROPERTY(QString note READ note CONSTANT)
  // The summary's pointer to the menu.
  Q_PROPERTY(QString menuTip READ menuTip NOTIFY changed)
  // One map per step: title, line, granted, setUp (the row offers "Set up").
  Q_PROPERTY(QVariantList summaryRows READ summaryRows NOTIFY changed)
  Q_PROPERTY(QString summaryButton READ summaryButton NOTIFY changed)
  Q_PROPERTY(QObject* illustration READ illustration CONSTANT)

 public:
  static constexpr double kWatch = 0.6;
  static constexpr double kAdvanceDelay = 0.9;
  static constexpr double kPageChange = 0.18;

  // startAt: the opening page; none: the first step not granted, else the summary.
  PermissionWizardModel(WizardServer server, std::optional<int> startAt, QObject* parent = nullptr);

  // When first shown: one watch tick now, then every 0.6 s; the picture starts too.
  void start();
  // The window closed or was hidden, by any means: the watch, the picture and the page fade stop, so a
  // wizard out of sight costs nothing. start() resumes on the page it was on.
  void stop();

  Q_INVOKABLE void primary();
  Q_INVOKABLE void skip();
  Q_INVOKABLE void setUp(const QString& id);
  // The restart link and the summary's "Restart and finish": store the resume flag and relaunch, whatever
  // the grants are.
  Q_INVOKABLE void restartNow();
  Q_INVOKABLE void summaryPrimary();
  Q_INVOKABLE void close() { emit closeRequested(); }

  int index() const { return index_; }
  bool onSummary() const { return index_ >= int(steps_.size()); }
  const PermissionStep& current() const;
  bool readyToUse() const;
  bool restartPending() const;
  bool relaunchNeeded() const;
  const QSet<QString>& skipped() const { return skipped_; }
  QColor dotColor(int offset) const;
  QString summaryLine(const PermissionStep& step) const;

  QString title() const;
  QString subtitle() const;
  QVariantList dotColors() const;
  double pageOpacity() const;
  QString why() const { return current().why; }
  QString detail() const { return current().detail; }
  QString paneName() const { return current().paneName; }
  QString paneTitle() const { return current().paneTitle(); }
  bool stepGranted() const { return granted(current()); }
  QString primaryText() const;
  bool showSkip() const;
  QString statusText() const;
  bool showRestartLink() const { return !onSummary() && !stepGranted(); }
  QString howTo() const { return asked_.contains(current().id) && !stepGranted() ? current().howTo : QString(); }
  QVariantList summaryRows() const;
  QString note() const { return note_; }
  QString menuTip() const;
  QString summaryButton() const {
    return restartPending() ? QStringLiteral("Restart and finish") : QStringLiteral("Done");
  }
  QObject* illustration() { return &illustration_; }

 signals:
  void changed();
  void closeRequested();
  // Also on every change; while a page change plays, once a frame.
  void pageFrame();

 private:
  bool granted(const PermissionStep& s) const { return s.isGranted(*server_.state); }
  bool live(const PermissionStep& s) const { return s.isLive(*server_.state); }
  void tick();
  void advance();
  void setIndex(int index, bool animated);
  std::vector<QColor> settledDots() const;
  void republish();

  WizardServer server_;
  std::vector<PermissionStep> steps_;
  QString note_;
  int index_ = 0;
  QSet<QString> skipped_;
  QSet<QString> asked_;
  base::Timer watch_;
  std::vector<base::Timer> advances_;
  SettingsToggleAnimation illustration_;
  EasedValue page_{1.0};
  std::vector<QColor> dotsBefore_;
  base::Timer pageTick_;
};
