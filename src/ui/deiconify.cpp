#include "ui/deiconify.h"

#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace korvane {

namespace {

constexpr int keep_on_top_ms = 100;
// A window hidden and shown again at once is not mapped anew.
constexpr int remap_gap_ms = 200;

void bring_forward(QWidget& window)
{
    window.showNormal();
    window.raise();
    window.activateWindow();
}

void deiconify_on_wayland(QWidget& window, const QByteArray& activation_token)
{
    if (!activation_token.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", activation_token);
    if (qEnvironmentVariableIsSet("XDG_ACTIVATION_TOKEN")) {
        // Qt sends the token with the activation and removes it; one it did
        // not send would be stale at the next request, and must not reach
        // the lock commands either.
        bring_forward(window);
        qunsetenv("XDG_ACTIVATION_TOKEN");
        return;
    }
    if (!window.isVisible()) {
        bring_forward(window);
        return;
    }
    // In front with the focus already: mapping it anew would only flicker.
    if (window.isActiveWindow())
        return;
    window.hide();
    QTimer::singleShot(remap_gap_ms, &window, [&window] { bring_forward(window); });
}

} // namespace

void deiconify(QWidget& window, const QByteArray& activation_token)
{
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        deiconify_on_wayland(window, activation_token);
        return;
    }
    window.showNormal();
    window.raise();
    window.activateWindow();
    // The hint goes to the native window only. Changing the widget's own
    // flags would destroy and re-create its native window: the window would
    // vanish for a moment right after coming back, and lose the focus.
    const auto keep_on_top = [](QWidget& target, bool on) {
        if (QWindow* native = target.windowHandle())
            native->setFlag(Qt::WindowStaysOnTopHint, on);
    };
    keep_on_top(window, true);
    QTimer::singleShot(keep_on_top_ms, &window, [&window, keep_on_top] { keep_on_top(window, false); });
}

} // namespace korvane
