/*
 * Asks the X server directly, over Qt's own connection, who owns the tray selection. Both requests
 * wait for their reply, and a failed one counts as no tray.
 */
#include "desktop/xembed_tray.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

namespace korvane {

namespace {

// XCB allocates replies with malloc and leaves freeing them to the caller.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};

} // namespace

bool xembed_tray_present()
{
    // Null without an application object or on another platform, such as Wayland.
    const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false;
    // The tray of the first screen: the one Qt shows its icons on.
    const QByteArray name = QByteArrayLiteral("_NET_SYSTEM_TRAY_S0");
    const std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> atom(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.constData()), nullptr));
    // The 1 above asks only for an existing atom; none means no tray has claimed it.
    if (!atom || atom->atom == XCB_ATOM_NONE)
        return false;
    const std::unique_ptr<xcb_get_selection_owner_reply_t, FreeReply> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr));
    return owner && owner->owner != XCB_WINDOW_NONE;
}

} // namespace korvane
