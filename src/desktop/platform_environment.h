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

// Keeps Qt's platform layer from asking the session bus while the
// application object is made: the desktop portal (its settings, the colour
// scheme) is left out. For a session bus that does not answer, before the
// application object exists; the program then goes without the portal for
// this run. A value the user has set stands.
void keep_platform_off_the_session_bus();

// Makes Qt's accessibility bridge now, on an address of its own that leads
// nowhere, so that it does not ask the session bus (and wait for it) when
// the first widget is made. For a session bus that does not answer: the
// program then goes without the bridge for this run. An address the user
// has set for the bridge stands.
void keep_accessibility_off_the_session_bus();

} // namespace korvane
