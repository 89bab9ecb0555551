#pragma once

#include <QByteArray>

class QWidget;

namespace korvane {

// Brings a window back: shown, raised, and kept on top for a moment. On
// Wayland, where a window may take the focus only with a token from the
// launcher or the tray, `activation_token` (or the one the tray left in the
// environment) is used; without any, the window is mapped anew, which the
// compositors focus, where they ignore a raise.
void deiconify(QWidget& window, const QByteArray& activation_token = {});

} // namespace korvane
