/*
 * Hands the grant id from the phone's request to HostPermissions::fixPermission.
 */
#include "server/handlers/permissions_handler.h"

#include "server/permissions.h"

void PermissionsHandler::handle(const InputEvent& ev) { permissions_.fixPermission(ev.as<InputEvent::PermFix>().id); }
