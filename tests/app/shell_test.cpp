// The app shell: launch checks off the main queue, the first-appearance check, the renderer choice, the
// task-bar rule, the tray's fallback window, and the About and Activity windows as they render.
#include <QAction>
#include <QClipboard>
#include <QTest>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QSettings>
#include <QThread>
#include <atomic>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <memory>
#include <mutex>
#include <thread>

#include "app/about_window.h"
#include "app/activity_window.h"
#include "app/dock_presence.h"
#include "app/host_build.h"
#include "app/host_deck.h"
#include "app/launch_steps.h"
#include "app/menu_view_model.h"
#include "app/pairing_window.h"
#include "app/render_choice.h"
#include "app/tray_shell.h"
#include "gui_app.h"
#include "protocol/host_log.h"
#include "protocol/identity.h"
#include "protocol/pairing_code.h"
#include "server/host_state.h"
#include "support/host_log_text.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

// The checks run on a worker while the completion is posted back to the main queue. The manual
// clock holds that queue still, which lets the test look at the moment between the two.
TEST(LaunchChecksTest, RunInOrderOffTheMainQueueThenReport) {
  base::ScopedManualClock clock;
  const std::thread::id main = std::this_thread::get_id();
  std::mutex mu;
  std::vector<QString> ran;
  bool offMain = true;
  // Builds a check that records its name and its thread. `name` is captured by value because the
  // parameter is gone when the check runs; the shared results are captured by reference and
  // written under the mutex.
  auto check = [&](const char* name) {
    return LaunchChecks::Check{QString::fromLatin1(name), [&, name] {
                                 std::lock_guard lk(mu);
                                 ran.push_back(QString::fromLatin1(name));
                                 offMain = offMain && std::this_thread::get_id() != main;
                               }};
  };
  int done = 0;
  {
    // The inner scope is the synchronisation: leaving it destroys LaunchChecks, which waits for
    // the worker. After that `ran` and `offMain` can be read without the lock.
    LaunchChecks checks({check("self-test"), check("stale grants"), check("other copies")});
    checks.start([&] {
      EXPECT_EQ(std::this_thread::get_id(), main);
      ++done;
    });
  }  // joins the queue: every check has run
  EXPECT_EQ(ran, (std::vector<QString>{"self-test", "stale grants", "other copies"}));
  EXPECT_TRUE(offMain);
  EXPECT_EQ(done, 0) << "reported on the main queue, not from the worker";
  // Only now does the posted completion run, on this thread, as the check inside the callback
  // confirms.
  clock.clock.runPending();
  EXPECT_EQ(done, 1);
}

// The check the tray's first appearance makes, on a private settings file and the manual clock.
TEST(FirstAppearanceTest, OffersWelcomeOnceThenTheWizardWhenNeeded) {
  // The first three flags are what the check finds at launch; `welcome` and `wizard` are how often
  // each window is then offered.
  struct Case {
    const char* name;
    bool didShowWelcome, resume, trusted;
    int welcome, wizard;
  };
  // The first run wins over everything else: the second row has both reasons for the wizard and
  // still gets only the welcome. On later runs either a missing grant or the resume flag is enough
  // for the wizard.
  const Case cases[] = {
      {"first run", false, false, true, 1, 0},
      {"first run, no Accessibility, resume flag", false, true, false, 1, 0},
      {"later run, all granted", true, false, true, 0, 0},
      {"later run, no Accessibility", true, false, false, 0, 1},
      {"later run with the resume flag", true, true, true, 0, 1},
  };
  for (const Case& c : cases) {
    // Clock, directory and settings are new for each case, so neither a pending timer nor a stored
    // flag reaches the next row.
    base::ScopedManualClock clock;
    TempDir dir;
    QSettings settings(dir.file("host.conf"), QSettings::IniFormat);
    if (c.didShowWelcome) settings.setValue(FirstAppearance::kDidShowWelcome, true);
    if (c.resume) settings.setValue(FirstAppearance::kResumeWizard, true);
    int welcome = 0, wizard = 0;
    FirstAppearance check({[&] { ++welcome; }, [&] { ++wizard; }});
    check.run(settings, c.trusted);

    // Checked before the clock moves: both settings change inside run(), not when the window is
    // offered 0.8 s later. A host that quits in between has still used up its first run and its
    // resume flag.
    EXPECT_TRUE(settings.value(FirstAppearance::kDidShowWelcome).toBool()) << c.name << ": set at once";
    EXPECT_FALSE(settings.contains(FirstAppearance::kResumeWizard)) << c.name << ": the flag is removed";
    QSettings reread(dir.file("host.conf"), QSettings::IniFormat);
    EXPECT_TRUE(reread.value(FirstAppearance::kDidShowWelcome).toBool()) << c.name << ": on disk";
    // 0.79 s and then 0.81 s bracket the 0.8 s delay from both sides.
    clock.clock.advanceSeconds(0.79);
    EXPECT_EQ(welcome + wizard, 0) << c.name;
    clock.clock.advanceSeconds(0.02);
    EXPECT_EQ(welcome, c.welcome) << c.name;
    EXPECT_EQ(wizard, c.wizard) << c.name;
    // Ten more seconds would reveal a timer that repeats or a second offer.
    clock.clock.advanceSeconds(10);
    EXPECT_EQ(welcome + wizard, c.welcome + c.wizard) << c.name << ": once";
  }
}

TEST(RenderChoiceTest, SoftwareWithoutAGpuUnlessTheUserChose) {
  struct Case {
    RenderChoice::Facts facts;
    bool software;
  };
  // The facts are the platform, whether the user chose a renderer, whether software GL is forced,
  // and whether a GPU device exists. The user's choice is the strongest: in the fifth row there is
  // no GPU and the answer is still no.
  const Case cases[] = {
      {{"xcb", false, false, false}, true},  // Xvfb, a VM without DRM: Mesa would rasterise in software
      {{"xcb", false, false, true}, false},  // a real GPU
      {{"xcb", false, true, true}, true},    // LIBGL_ALWAYS_SOFTWARE
      {{"offscreen", false, false, true}, true},
      {{"xcb", true, false, false}, false},  // QT_QUICK_BACKEND / QSG_RHI_BACKEND set
      {{"wayland", false, false, false}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderChoice::wantsSoftware(c.facts), c.software)
        << c.facts.platform.toStdString() << c.facts.userChose << c.facts.softwareGlForced << c.facts.gpuDevice;
  }
}

class WindowsTest : public GuiWindowTest {};

TEST_F(WindowsTest, OwnedIdentifiers) {
  // An owned id is one of the known names, alone or followed by a hyphen and more. "about-2"
  // counts while "aboutx" does not, so a plain prefix test would be wrong.
  const std::pair<const char*, bool> ids[] = {
      {"about", true},    {"activity", true}, {"welcome", true}, {"about-2", true}, {"welcome-x", true},
      {"pairing", false}, {"menu", false},    {"aboutx", false}, {"", false},       {"wizard", false},
  };
  for (const auto& [id, owned] : ids) EXPECT_EQ(DockPresence::isOwnedID(QString::fromLatin1(id)), owned) << id;
}

// With About and Activity open, closing About keeps the host in the task bar and closing Activity too
// takes it out, although the pairing window stays open.
TEST_F(WindowsTest, TaskBarOnlyWhileAnOwnedWindowIsOpen) {
  AboutWindow::show();
  ActivityWindow::show();
  PairingWindow::present();
  QQuickWindow* about = AboutWindow::window();
  QQuickWindow* activity = ActivityWindow::window();
  QQuickWindow* pairing = PairingWindow::window();
  ASSERT_TRUE(about && activity && pairing);
  EXPECT_TRUE(DockPresence::inTaskBar());
  // Qt's window types share bits, Tool being Popup and Dialog together, so the whole type field is
  // compared and not just one flag.
  EXPECT_FALSE(pairing->flags().testFlag(Qt::Tool) && (pairing->flags() & Qt::WindowType_Mask) == Qt::Tool);

  AboutWindow::show();  // brought forward, not made again
  // A second show() must return the same window. A new one would leave the first open behind it,
  // and closing one About would no longer be enough.
  EXPECT_EQ(AboutWindow::window(), about);

  about->close();
  // Lets whatever the close has queued run before the task-bar state is read.
  clock.clock.runPending();
  EXPECT_TRUE(DockPresence::inTaskBar());
  activity->close();
  clock.clock.runPending();
  EXPECT_FALSE(DockPresence::inTaskBar());
  EXPECT_TRUE(pairing->isVisible());
  // With no owned window left, the pairing window itself becomes a Tool window, since an ordinary
  // one would keep its own task-bar entry. Opening About again turns it back into an ordinary
  // Window.
  EXPECT_EQ(pairing->flags() & Qt::WindowType_Mask, Qt::Tool) << "out of the task bar";
  EXPECT_EQ(about->flags() & Qt::WindowType_Mask, Qt::Window) << "owned windows stay ordinary";

  AboutWindow::show();
  EXPECT_TRUE(DockPresence::inTaskBar());
  EXPECT_EQ(pairing->flags() & Qt::WindowType_Mask, Qt::Window);
}

TEST_F(WindowsTest, AboutShowsTheBuildAndFollowsTheAppearance) {
  AboutWindow::show();
  QQuickWindow* w = AboutWindow::window();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title(), "About Quillora Host");
  EXPECT_EQ(w->size(), QSize(340, 320));
  // Equal minimum and maximum sizes make the window a fixed 340 by 320.
  EXPECT_EQ(w->minimumSize(), w->maximumSize());
  for (const char* name : {"versionText", "releasedText", "architectureText", "makerText", "mailLink", "productLink"})
    ASSERT_TRUE(child(w, name)) << name;
  EXPECT_EQ(child(w, "versionText")->property("text").toString(), "Version " + HostBuild::version);
  EXPECT_EQ(child(w, "releasedText")->property("text").toString(), "Released October 2026");
  EXPECT_EQ(child(w, "architectureText")->property("text").toString(), HostBuild::architecture);
  EXPECT_FALSE(HostBuild::architecture.isEmpty());
  // No wordmark among the resources: the maker's name in serif.
  EXPECT_EQ(child(w, "makerText")->property("text").toString(), HostBuild::makerName);
  EXPECT_TRUE(child(w, "makerText")->isVisible());
  EXPECT_EQ(child(w, "mailLink")->property("text").toString(), HostBuild::supportEmail);
  EXPECT_EQ(child(w, "productLink")->property("url").toString(), HostBuild::productUrl);
  // Strict mode accepts only a well-formed address, where Qt's default tolerant mode would quietly
  // repair some mistakes.
  EXPECT_TRUE(QUrl(HostBuild::productUrl, QUrl::StrictMode).isValid());

  // An empty version still gives a full line, with 1.0.0 in its place.
  const std::pair<QString, QString> versions[] = {{"2.3", "Version 2.3"}, {"", "Version 1.0.0"}};
  for (const auto& [v, line] : versions) EXPECT_EQ(AboutInfo::versionLine(v), line);
  // A mark that is not among the resources gives an empty name instead of a path that leads
  // nowhere; the maker's name in text takes its place.
  EXPECT_EQ(AboutInfo::wordmarkResource(QStringLiteral("no-such-mark"), true), QString());

  auto* info = w->findChild<AboutInfo*>();
  ASSERT_TRUE(info);
  struct Look {
    bool dark;
    QRgb background, text;
  };
  for (const Look& look :
       {Look{false, qRgb(237, 237, 233), qRgb(23, 28, 26)}, Look{true, qRgb(19, 18, 14), qRgb(232, 230, 222)}}) {
    // Switches the appearance on the open window, so the same items must take on the new colours
    // without being made again.
    info->setDark(look.dark);
    const QImage image = w->grabWindow();
    const QColor bg = pixelAt(image, w->contentItem(), QPointF(2, 2));
    EXPECT_NEAR(bg.red(), qRed(look.background), 1) << look.dark;
    EXPECT_NEAR(bg.green(), qGreen(look.background), 1) << look.dark;
    EXPECT_NEAR(bg.blue(), qBlue(look.background), 1) << look.dark;
    // The text colour is read from the item and not from the image, because antialiased letters
    // blend with the background and may hold no pixel of the pure colour.
    const QColor ink = child(w, "makerText")->property("color").value<QColor>();
    EXPECT_NEAR(ink.red(), qRed(look.text), 1) << look.dark;
    EXPECT_NEAR(ink.blue(), qBlue(look.text), 1) << look.dark;
  }
}

// The newest row lies wholly inside the visible part of the list.
bool newestInView(QQuickItem* list) {
  // An empty list counts as not in view. So does a newest row the list has not created, for which
  // itemAtIndex gives null; that happens when the list is scrolled far away from it.
  const int n = list->property("count").toInt();
  QQuickItem* row = nullptr;
  if (n == 0 || !QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, n - 1)) ||
      !row)
    return false;
  // contentY and the row's y are both in the list's content coordinates, so they compare directly.
  // With contentY 1000 and height 300, a row from 1280 to 1300 is in view; the half pixel allows
  // for fractional scrolling.
  const qreal top = list->property("contentY").toReal();
  return row->y() >= top - 0.5 && row->y() + row->height() <= top + list->height() + 0.5;
}

// The window says where the log file is, and follows it when the log moves to the user's state folder.
TEST_F(WindowsTest, ActivityShowsWhereTheLogIs) {
  ::setenv("XDG_STATE_HOME", dir.file("state").toLocal8Bit().constData(), 1);
  // XDG_STATE_HOME already points into the test's directory here, so the place the log moves to
  // later lies there too and not in the user's home.
  ActivityWindow::show();
  QQuickWindow* w = ActivityWindow::window();
  ASSERT_TRUE(w);
  QObject* path = child(w, "logPath");
  ASSERT_TRUE(path);
  clock.clock.runPending();
  EXPECT_EQ(path->property("text").toString(), "Log file: " + dir.file("host.log"));

  QFile::remove(dir.file("host.log"));
  // A FIFO now stands where the regular log file was. The next write is expected to end up in the
  // state folder, and the window to name the new path.
  ASSERT_EQ(::mkfifo(dir.file("host.log").toLocal8Bit().constData(), 0600), 0);
  HostLog::write(QStringLiteral("after the plant"));
  // The write has to be through before the queue runs, because it is the write that makes the log
  // move and the queue that brings the new path to the window.
  HostLog::flush();
  clock.clock.runPending();
  w->grabWindow();
  EXPECT_EQ(path->property("text").toString(), "Log file: " + dir.file("state/quillora-host/host.log"));
  ::unsetenv("XDG_STATE_HOME");
}

// The tail keeps the newest line in view on every append, also once it holds its 200 lines and its
// length no longer grows.
TEST_F(WindowsTest, ActivityFollowsEveryNewLine) {
  ActivityWindow::show();
  QQuickWindow* w = ActivityWindow::window();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title(), "Quillora — Activity");
  EXPECT_EQ(w->minimumSize(), QSize(460, 300));
  EXPECT_EQ(child(w, "headline")->property("text").toString(), "Quillora — by " + HostBuild::makerName);
  auto* list = child(w, "logList");
  ASSERT_TRUE(list);
  HostLogLive& live = HostLog::live();
  // Thirty lines past the limit: for those the count stays the same while the content changes, so
  // a view that follows only the count would stop scrolling.
  for (int i = 0; i < HostLogLive::kMaxLines + 30; ++i) {
    live.append(QStringLiteral("line %1").arg(i));
    // A frame after each append makes the list lay out its rows; without it newestInView() would
    // judge old positions.
    w->grabWindow();
    ASSERT_TRUE(newestInView(list)) << "after line " << i;
  }
  EXPECT_EQ(list->property("count").toInt(), HostLogLive::kMaxLines);

  // Scrolls to the very top. originY is not always 0, because a ListView may shift its origin as
  // rows come and go, so the top is taken from it and the margin.
  list->setProperty("contentY", list->property("originY").toReal() - list->property("topMargin").toReal());
  w->grabWindow();
  // Makes sure the newest line really was out of sight; otherwise the check after the append would
  // prove nothing.
  ASSERT_FALSE(newestInView(list));
  live.append(QStringLiteral("one more"));
  w->grabWindow();
  EXPECT_TRUE(newestInView(list));
  EXPECT_EQ(list->property("count").toInt(), HostLogLive::kMaxLines);
}

// New lines are added as rows of their own: a row that holds a selection is the same row afterwards, with
// its selection, also while the oldest rows go; a long line wraps within the window; Control+C copies.
TEST_F(WindowsTest, ActivityKeepsASelectionWrapsAndCopies) {
  HostLogLive& live = HostLog::live();
  // The log is full before the window opens, so each line added below also removes the oldest one.
  for (int i = 0; i < HostLogLive::kMaxLines; ++i) live.append(QStringLiteral("filler %1").arg(i));
  ActivityWindow::show();
  QQuickWindow* w = ActivityWindow::window();
  ASSERT_TRUE(w);
  auto* list = child(w, "logList");
  ASSERT_TRUE(list);
  live.append(QStringLiteral("pick me ") + QString(300, QLatin1Char('x')));
  w->grabWindow();
  QQuickItem* row = nullptr;
  // The rows are children of the list's content item. The wanted one is found by its text, since
  // neither its index nor its place among the children is fixed.
  const QList<QQuickItem*> rows = list->property("contentItem").value<QQuickItem*>()->childItems();
  for (QQuickItem* r : rows) {
    if (r->property("text").toString().contains(QStringLiteral("pick me"))) row = r;
  }
  ASSERT_TRUE(row);
  EXPECT_GT(row->property("lineCount").toInt(), 1) << "a long line wraps";
  EXPECT_LE(row->width(), list->width());
  // The row's text may have something in front of the message, so the offset is searched for;
  // "pick me" is 7 characters long, hence at to at + 7.
  const int at = int(row->property("text").toString().indexOf(QStringLiteral("pick me")));
  QMetaObject::invokeMethod(row, "select", Q_ARG(int, at), Q_ARG(int, at + 7));
  // Control+C is sent to the window, which passes it to the item with focus, so the row needs the
  // focus as well as the selection.
  row->forceActiveFocus();
  // A QPointer becomes null when its object is deleted. It tells a row that was kept from one that
  // was made again, and guards the use of `row` below.
  const QPointer<QQuickItem> held(row);

  for (int i = 0; i < 5; ++i) live.append(QStringLiteral("later %1").arg(i));
  w->grabWindow();
  EXPECT_EQ(list->property("count").toInt(), HostLogLive::kMaxLines);
  ASSERT_TRUE(held) << "the row was not made again";
  EXPECT_EQ(row->property("selectedText").toString(), "pick me");

  // The clipboard is emptied first, so that text from elsewhere cannot pass for the copy.
  QGuiApplication::clipboard()->clear();
  QTest::keyClick(w, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "pick me");
}

TEST_F(WindowsTest, FallbackMenuWindowOffersTheTrayMenu) {
  int pair = 0, activity = 0, about = 0, quit = 0;
  HostState state;
  Identity identity(dir.file("store"));
  PairedDevices paired;
  MenuViewModel::Hooks hooks;
  hooks.pair = [&] { ++pair; };
  hooks.showActivity = [&] { ++activity; };
  hooks.showAbout = [&] { ++about; };
  hooks.quit = [&] { ++quit; };
  MenuViewModel menu(state, identity, paired, hooks);
  // The shell's own callbacks do nothing here: the buttons of the fallback window go through the
  // menu model's hooks. The tray menu test below turns this round, with empty hooks and counting
  // callbacks.
  TrayShell shell({[] {}, [] {}, [] {}, [] {}}, menu);
  int appeared = 0;
  QObject::connect(&shell, &TrayShell::appeared, [&] { ++appeared; });
  shell.start(false);
  // The second start() must change nothing: `appeared` is counted once, so the first-appearance
  // check cannot be set off twice.
  shell.start(false);
  clock.clock.runPending();
  EXPECT_EQ(appeared, 1);
  EXPECT_FALSE(shell.tray());
  QQuickWindow* w = shell.menuWindow();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->title(), "Quillora Host");
  EXPECT_EQ(w->width(), 340);
  EXPECT_TRUE(hostLogText(dir.file("host.log")).contains("tray: no system tray here, showing the menu window instead"));

  const QImage image = w->grabWindow();
  // The deck with its glows: dark, and never lighter than the glow's 16 % of the accent allows.
  for (QPointF at : {QPointF(1, 1), QPointF(w->width() - 2, w->height() - 2)}) {
    // Two opposite corners are sampled. The blue channel may rise by up to 40 over the plain deck
    // colour and the red by up to 10, which allows the glow but not a lighter background.
    const QColor c = pixelAt(image, w->contentItem(), at);
    EXPECT_GE(c.blue(), qBlue(HostDeck::deck));
    EXPECT_LE(c.blue(), qBlue(HostDeck::deck) + 40);
    EXPECT_LE(c.red(), qRed(HostDeck::deck) + 10);
  }
  auto* pairButton = child(w, "pairButton");
  ASSERT_TRUE(pairButton);
  EXPECT_EQ(pairButton->property("text").toString(), "Pair a phone…");
  // The point lies near the button's left edge, beside the label, so it shows the plain fill.
  EXPECT_EQ(pixelAt(image, pairButton, QPointF(4, 14)).rgb(), HostDeck::accentFill);
  const std::pair<const char*, int*> buttons[] = {
      {"pairButton", &pair}, {"activityButton", &activity}, {"aboutButton", &about}, {"quitButton", &quit}};
  for (const auto& [name, count] : buttons) {
    QQuickItem* b = child(w, name);
    ASSERT_TRUE(b) << name;
    // Each button is clicked once and its own counter must be exactly 1, which catches a button
    // wired to another one's action.
    QMetaObject::invokeMethod(b, "clicked");
    EXPECT_EQ(*count, 1) << name;
  }
  EXPECT_EQ(pixelAt(image, child(w, "aboutButton"), QPointF(4, 13)).rgb(), HostDeck::surface);
}

TEST_F(WindowsTest, TrayMenuOffersTheSameActions) {
  int pair = 0, activity = 0, about = 0, quit = 0;
  HostState state;
  Identity identity(dir.file("store"));
  PairedDevices paired;
  MenuViewModel menu(state, identity, paired, {});
  TrayShell shell({[&] { ++pair; }, [&] { ++activity; }, [&] { ++about; }, [&] { ++quit; }}, menu);
  // Passing true asks for the tray icon whatever the desktop offers, so the test needs no real
  // system tray.
  shell.start(true);
  ASSERT_TRUE(shell.tray());
  EXPECT_FALSE(shell.menuWindow());
  EXPECT_EQ(shell.tray()->toolTip(), TrayShell::tooltip());
  EXPECT_FALSE(shell.tray()->icon().isNull());
  QStringList titles;
  for (QAction* a : shell.menu()->actions()) {
    if (a->isSeparator()) continue;
    titles << a->text();
    // Triggers every entry as it is listed, Quit included; that is harmless because Quit only
    // raises a counter here.
    a->trigger();
  }
  EXPECT_EQ(titles, (QStringList{"Pair a phone…", "Show activity", "About", "Quit"}));
  EXPECT_EQ(pair + activity + about + quit, 4);
}

// The permission probe answers before anything else exists: no log line, no window, no listener.
TEST(EntryTest, ProbeExitsBeforeAnythingElse) {
  TempDir home;
  const QString host = QStringLiteral(QUILLORA_BINARY_DIR "/QuilloraHost/QuilloraHost");
  // The second set of arguments puts the probe flag last, behind another option with a value, so
  // it must be found anywhere on the command line and before that option is acted on.
  for (const QStringList& args : {QStringList{"--tcc-probe"}, QStringList{"--snapshot", home.path(), "--tcc-probe"}}) {
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    // Without a DISPLAY the probe must still answer, so it cannot depend on a connection to an X
    // server.
    env.remove(QStringLiteral("DISPLAY"));
    p.setProcessEnvironment(env);
    // The length of the shared log before the start, 0 if there is no file; only what comes after
    // it is searched below.
    const qint64 logBefore = QFileInfo(QStringLiteral("/tmp/quillorahost.log")).size();
    p.start(host, args);
    ASSERT_TRUE(p.waitForStarted());
    // The process id is taken while the probe runs, since QProcess reports 0 once it has finished.
    const QString pid = QString::number(p.processId());
    ASSERT_TRUE(p.waitForFinished(20000)) << args.join(' ').toStdString();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_GE(p.exitCode(), 0);
    EXPECT_LE(p.exitCode(), 7);
    HostLog::flush();
    // Only what was written while it ran: the shared log holds older hosts that had the same pid.
    QFile log(QStringLiteral("/tmp/quillorahost.log"));
    QString since;
    if (log.open(QIODevice::ReadOnly) && log.seek(logBefore)) since = QString::fromUtf8(log.readAll());
    EXPECT_FALSE(since.contains("(pid " + pid + ")"));
    EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
    EXPECT_FALSE(QFile::exists(home.file(".config/Quillora/Quillora Host.conf"))) << "no settings touched";
  }
}

// A bare X server resets whenever its last client leaves (as a test rig's or a lone server does). Probes
// that run several at once on such a server, with every core busy, must all give the same answer: no probe
// may see the server between its own connections, or half-way through a reset.
TEST(EntryTest, ProbeGivesOneAnswerOnAResettingServer) {
  TempDir home;
  XvfbServer x(QStringLiteral("320x240x24"), {}, {}, /*resets=*/true);
  ASSERT_TRUE(x.ok());
  const QString host = QStringLiteral(QUILLORA_BINARY_DIR "/QuilloraHost/QuilloraHost");
  // DISPLAY is not set here, so the probes take it from this process's environment, copied once
  // the server is up. The Wayland and authority variables are removed below, so that the probes do
  // not turn to another session.
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), home.path());
  for (const char* k : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XAUTHORITY"}) env.remove(QString::fromLatin1(k));

  // The load ends with the probes, which are bounded in count and each in time.
  std::atomic<bool> stop{false};
  // From here to the joins the test uses EXPECT only. A failing ASSERT would return early and
  // destroy threads that can still be joined, which ends the whole program.
  std::vector<std::thread> load;
  // hardware_concurrency() may return 0 when the number is unknown; the minimum of 2 keeps some
  // load in that case.
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    load.emplace_back([&stop] {
      // An empty loop on purpose: it keeps a core busy so that the probes are interrupted at
      // awkward moments. Relaxed order is enough, as the flag guards no other data.
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  constexpr int kProbes = 160, kAtOnce = 8;
  std::map<int, int> answers;
  std::deque<std::unique_ptr<QProcess>> running;
  int started = 0;
  // Tops the queue up to 8 probes, then waits for the oldest. A later probe that is already done
  // stays in the queue until its turn, so its exit code is still counted.
  while (started < kProbes || !running.empty()) {
    while (started < kProbes && running.size() < kAtOnce) {
      auto p = std::make_unique<QProcess>();
      p->setProcessEnvironment(env);
      p->start(host, {QStringLiteral("--tcc-probe")});
      running.push_back(std::move(p));
      ++started;
    }
    QProcess& p = *running.front();
    const bool finished = p.waitForFinished(20000);
    // A probe that times out or crashes is counted under -1, which cannot be mistaken for a normal
    // answer.
    ++answers[finished && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1];
    running.pop_front();
  }
  stop = true;
  for (auto& t : load) t.join();
  // The whole map is compared: a single probe with another answer would add a second key and lower
  // the count of 160.
  EXPECT_EQ(answers, (std::map<int, int>{{7, kProbes}}));
}

}  // namespace

namespace {

// The About window has no fallback for a malformed address, so a build with one must not configure.
TEST(BuildSettingsTest, MalformedAddressesStopTheConfigure) {
  // The setting and its value go to cmake as one -D option; `message` is the text the configure
  // must stop with.
  struct Case {
    QString setting, value, message;
  };
  const Case cases[] = {
      {"QUILLORA_PRODUCT_URL", "quillora.example", "QUILLORA_PRODUCT_URL is not an absolute web address"},
      {"QUILLORA_PRODUCT_URL", "https://exa mple/", "QUILLORA_PRODUCT_URL is not an absolute web address"},
      {"QUILLORA_SUPPORT_EMAIL", "support.quillora.example", "QUILLORA_SUPPORT_EMAIL is not an e-mail address"},
  };
  TempDir dir;
  // Declared after `dir`, so the processes are destroyed before the directory they build in is
  // removed.
  std::vector<std::unique_ptr<QProcess>> runs;
  for (const Case& c : cases) {
    auto p = std::make_unique<QProcess>();
    // CMake prints its errors on standard error; merging the channels puts them into the output
    // that is searched below.
    p->setProcessChannelMode(QProcess::MergedChannels);
    // All configures are started before any is waited for. Each gets its own build directory,
    // named 0, 1 and 2 after the runs so far, so they share no cache.
    p->start(QStringLiteral("cmake"),
             {"-S", QStringLiteral(QUILLORA_SOURCE_DIR), "-B", dir.file(QString::number(runs.size())), "-G", "Ninja",
              "-DQUILLORA_TESTS=OFF", "-DQUILLORA_BENCH=OFF", "-D" + c.setting + "=" + c.value});
    runs.push_back(std::move(p));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    ASSERT_TRUE(runs[i]->waitForFinished(120000)) << cases[i].value.toStdString();
    const QString out = QString::fromUtf8(runs[i]->readAll());
    // A failed exit alone is not enough, because a missing generator would fail too; the message
    // shows that it was the address that stopped it.
    EXPECT_NE(runs[i]->exitCode(), 0) << cases[i].value.toStdString();
    EXPECT_TRUE(out.contains(cases[i].message)) << out.right(2000).toStdString();
  }
}

}  // namespace
