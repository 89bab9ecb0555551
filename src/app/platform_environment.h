#pragma once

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

} // namespace korvane
