#include "app/permission_wizard_model.h"
#include "server/server.h"

WizardServer WizardServer::of(Server& server) {
  HostPermissions& p = server.permissions();
  return {&server.state(),
          [&p] { p.refreshAccessibility(); },
          [&p] { p.refreshScreenRecording(); },
          [&p] { p.refreshFreshGrants(); },
          [&p] { p.requestAccessibility(); },
          [&p] { p.requestScreenRecording(); },
          [&p] { p.relaunch(); }};
}
