/*
 * Picks the wording the windows show about input and screen grants. The texts depend on the
 * GrantWay passed in, except the menu tip, which depends on whether a tray is shown. No state is
 * kept, so the caller asks again if the way changes.
 */
#include "app/grant_texts.h"

using platform::GrantWay;

namespace GrantTexts {

QString intro(GrantWay way) {
  // There is no default label, so a compiler that warns about unhandled enum values can point at
  // this switch when GrantWay gains one. The xtest case breaks out to the return at the end, which
  // also gives any value outside the enum a text.
  switch (way) {
    case GrantWay::portalConsent:
      return QStringLiteral(
          "Your desktop grants these in its own “Remote desktop” dialog, not Quillora — the host only checks "
          "that they work. We'll walk you through both, one at a time.");
    case GrantWay::compositorGlobals:
      return QStringLiteral(
          "Your compositor offers these to the programs of your session, not Quillora — the host only checks "
          "that they work. We'll walk you through both, one at a time.");
    // The one text here that promises no walk-through, because there is nothing to grant; it says
    // what still works instead, which is connecting.
    case GrantWay::none:
      return QStringLiteral(
          "This desktop offers neither: its portal has no remote desktop. Your phone can connect, but it cannot "
          "type or show this screen here.");
    case GrantWay::xtest: break;
  }
  return QStringLiteral(
      "Your X session grants these, not Quillora — the host only checks that they work. We'll walk you through "
      "both, one at a time.");
}

QString note(GrantWay way) {
  // Built like the switch in intro. The welcome window shows both texts together, so a new way
  // needs a matching entry in each.
  switch (way) {
    case GrantWay::portalConsent:
      return QStringLiteral(
          "One “Remote desktop” consent covers both. A desktop that can remember it asks once and not again at "
          "later starts; one that cannot asks at each start of Quillora Host.");
    case GrantWay::compositorGlobals:
      return QStringLiteral(
          "On this compositor any program of your session may post input and copy the screen: there is no "
          "switch to turn off, and Quillora Host only checks that both work.");
    // Here the note lists the kinds of desktop that would work, as there is no consent or open
    // access to describe.
    case GrantWay::none:
      return QStringLiteral(
          "Input and the screen need a desktop portal with remote desktop (GNOME and KDE have one), a wlroots "
          "compositor such as sway, or an X session.");
    case GrantWay::xtest: break;
  }
  return QStringLiteral(
      "On X11 any program may post input and read the screen: there is no switch to turn off, and Quillora Host "
      "only checks that both work.");
}

QString resetHint(GrantWay way) {
  // Only the portal way has a remembered consent to forget, so its text announces a new question
  // from the desktop. The other ways, none included, share the text below, which promises just a
  // relaunch.
  if (way == GrantWay::portalConsent)
    return QStringLiteral(
        "The fix when a grant looks enabled but input still doesn't work. It forgets the “Remote desktop” "
        "consent your desktop remembers for the host and relaunches it, so the desktop asks again at the next "
        "phone session.");
  return QStringLiteral(
      "The fix when a grant looks enabled but input still doesn't work. This desktop keeps no per-app grant "
      "entries to clear, so it relaunches the host — the old answer is cached for the life of the process, so a "
      "restart is what makes the reset take.");
}

QString menuTip(bool trayShown) {
  // Without a tray the menu is an ordinary window, so the tip has to send the user to the screen's
  // corner and not to the panel.
  return trayShown ? QStringLiteral(
                         "Quillora Host lives in the tray, at the edge of your panel. Open it any time for status, "
                         "pairing, and settings.")
                   : QStringLiteral(
                         "No tray runs on this desktop: the “Quillora Host” window at the top-left of your screen "
                         "is the menu. Use it any time for status, pairing, and settings.");
}

}  // namespace GrantTexts
