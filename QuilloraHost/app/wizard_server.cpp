#include "app/permission_wizard_model.h"
#include "platform/desktop.h"
#include "server/server.h"

WizardServer WizardServer::of(Server& server) {
  HostPermissions& p = server.permissions();
  WizardServer s{&server.state(),
                 // The watch asks every 0.6 s: one check of both on a worker, published on the main queue.
                 [&p] { p.refreshInBackground(); },
                 [&p] { p.refreshInBackground(); },
                 [&p] { p.refreshFreshGrants(); },
                 [&p] { p.requestAccessibility(); },
                 [&p] { p.requestScreenRecording(); },
                 [&p] { p.relaunch(); },
                 [&p] { p.endBackgroundChecks(); },
                 [&server] { return server.desktop().grants().grantWay(); },
                 {}};
  return s;
}
