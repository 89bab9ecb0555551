#pragma once

#include <QByteArray>

#include <vector>

namespace korvane {

// Settings of Qt's platform layer that suit this program, given to it
// through the environment before the application object exists. A value the
// user has set stands.
//
// QT_XCB_NO_MITSHM: on X11 the window is repainted one small status line
// at a time, once a second while a device is heard. Over shared memory each
// repaint also waits for the X server to release the buffer, which costs
// more than sending the few pixels over the socket.
void set_platform_defaults();

// Keeps Qt's platform layer from asking the session bus while the
// application object is made, for as long as it lives. For a session bus
// that does not answer: made before the application object and ended once
// it exists, so that programs started later (the lock's commands) get the
// environment as it was.
//
// Qt 6.8 waits for the session bus, without an end, in the desktop portal
// and in the GNOME and GTK platform themes (as a desktop's own theme plugin,
// KDE's among them, may): the portal is left out, and the generic theme
// stands in for whatever theme was chosen, the user's too, for this run. The
// window keeps its own colours and fonts; only the desktop's icon and font
// defaults are left out.
class PlatformOffTheSessionBus {
public:
    PlatformOffTheSessionBus();
    ~PlatformOffTheSessionBus();
    PlatformOffTheSessionBus(const PlatformOffTheSessionBus&) = delete;
    PlatformOffTheSessionBus& operator=(const PlatformOffTheSessionBus&) = delete;

private:
    struct Saved {
        const char* name;
        bool was_set;
        QByteArray value;
    };
    std::vector<Saved> saved_;
};

// Makes Qt's accessibility bridge now, on an address of its own that leads
// nowhere, so that it does not ask the session bus (and wait for it) when
// the first widget is made. For a session bus that does not answer: the
// program then goes without the bridge for this run. An address the user
// has set for the bridge stands.
void keep_accessibility_off_the_session_bus();

} // namespace korvane
