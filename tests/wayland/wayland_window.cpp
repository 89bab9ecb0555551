// A plain Wayland window for the desktop tests: another application that
// covers Korvane and takes the focus, and that asks the compositor for
// xdg-activation tokens as a launcher or a panel would.
//
//   wayland_window --title TITLE --app-id ID
//
// Prints one line per event on stdout: "MAPPED" once its first frame is
// committed, "FOCUS <serial>" and "UNFOCUS" as the keyboard focus comes and
// goes. Reads commands on stdin, one a line:
//   token APP_ID   asks for a token with its surface and the serial of its
//                  last keyboard focus; prints "TOKEN <token>"
// Ends when stdin closes or the display goes away.
#include "xdg-activation-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

#include <wayland-client.h>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// State shared by the listeners, which get its address as their data pointer, and main, which
// waits on configured and token_done. It lives on main's stack and must outlast each dispatch. No
// locking is needed because callbacks run only inside the roundtrips and dispatch, on the one
// thread.
struct Window {
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wm_base = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;
    xdg_activation_v1* activation = nullptr;
    wl_surface* surface = nullptr;
    bool configured = false;
    // Serial of the latest keyboard enter on this surface; it is kept after the focus leaves. 0
    // means no focus has come yet, and then a token request carries no serial.
    uint32_t focus_serial = 0;
    std::string token;
    bool token_done = false;
};

// Flushes after each line because stdout is block-buffered when it is a pipe, and a reader waiting
// for an event would otherwise not see it.
void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The keymap arrives as a descriptor this process owns, so it is closed even though the keymap
// goes unused.
void ignore_keymap(void*, wl_keyboard*, uint32_t, int32_t fd, uint32_t)
{
    ::close(fd);
}
void on_enter(void* data, wl_keyboard*, uint32_t serial, wl_surface* surface, wl_array*)
{
    auto* window = static_cast<Window*>(data);
    if (surface != window->surface)
        return;
    window->focus_serial = serial;
    say("FOCUS " + std::to_string(serial));
}
void on_leave(void* data, wl_keyboard*, uint32_t, wl_surface* surface)
{
    if (surface == static_cast<Window*>(data)->surface)
        say("UNFOCUS");
}
void ignore_key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void ignore_modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void ignore_repeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener keyboard_listener = {ignore_keymap, on_enter,         on_leave,
                                                ignore_key,    ignore_modifiers, ignore_repeat};

// May be called again whenever the seat changes, so the check on keyboard prevents a second object
// and doubled FOCUS lines.
void on_capabilities(void* data, wl_seat* seat, uint32_t capabilities)
{
    auto* window = static_cast<Window*>(data);
    if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !window->keyboard) {
        window->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(window->keyboard, &keyboard_listener, window);
    }
}
void ignore_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener seat_listener = {on_capabilities, ignore_seat_name};

void on_ping(void*, xdg_wm_base* base, uint32_t serial)
{
    xdg_wm_base_pong(base, serial);
}
const xdg_wm_base_listener wm_base_listener = {on_ping};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version)
{
    auto* window = static_cast<Window*>(data);
    // Binding above the advertised version is a protocol error, and binding above the listed one
    // could bring events the listeners have no slot for. With a highest of 4, a global offered at
    // version 6 is bound at 4 and one offered at 3 is bound at 3.
    const auto bind = [&](const wl_interface& kind, uint32_t highest) {
        return wl_registry_bind(registry, name, &kind, version < highest ? version : highest);
    };
    if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
        window->compositor = static_cast<wl_compositor*>(bind(wl_compositor_interface, 4));
    } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
        window->shm = static_cast<wl_shm*>(bind(wl_shm_interface, 1));
    } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
        window->wm_base = static_cast<xdg_wm_base*>(bind(xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(window->wm_base, &wm_base_listener, window);
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !window->seat) {
        window->seat = static_cast<wl_seat*>(bind(wl_seat_interface, 5));
        wl_seat_add_listener(window->seat, &seat_listener, window);
    } else if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0) {
        window->activation = static_cast<xdg_activation_v1*>(bind(xdg_activation_v1_interface, 1));
    }
}
void ignore_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {on_global, ignore_global_remove};

// The acknowledgement has to precede the commit that attaches the first buffer; main holds that
// commit back until configured is set.
void on_surface_configure(void* data, xdg_surface* surface, uint32_t serial)
{
    xdg_surface_ack_configure(surface, serial);
    static_cast<Window*>(data)->configured = true;
}
const xdg_surface_listener surface_listener = {on_surface_configure};

void ignore_configure(void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {}
// Closing is the test's business: the window stays until stdin closes.
void ignore_close(void*, xdg_toplevel*) {}
void ignore_bounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void ignore_capabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener toplevel_listener = {ignore_configure, ignore_close, ignore_bounds, ignore_capabilities};

void on_token(void* data, xdg_activation_token_v1*, const char* token)
{
    auto* window = static_cast<Window*>(data);
    window->token = token;
    window->token_done = true;
}
const xdg_activation_token_v1_listener token_listener = {on_token};

// Fills an anonymous memory file with one colour and shares it with the compositor as a buffer. At
// 320 by 200 the stride is 1280 bytes and the size 256000. Returns null if the file cannot be
// created, sized or mapped.
wl_buffer* make_buffer(wl_shm* shm, int width, int height)
{
    const int stride = width * 4;
    const int size = stride * height;
    const int fd = ::memfd_create("wayland_window", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, size) != 0)
        return nullptr;
    void* pixels = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    auto* words = static_cast<uint32_t*>(pixels);
    for (int i = 0; i < width * height; ++i)
        words[i] = 0xff336699;
    ::munmap(pixels, static_cast<size_t>(size));
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the pool's memory alive, and the descriptor was duplicated when the request
    // was queued, so both can go before the buffer is shown.
    wl_shm_pool_destroy(pool);
    ::close(fd);
    return buffer;
}

// Dispatches the display's events and waits for either fd; false once the
// display has gone.
bool dispatch(wl_display* display, pollfd* fds, nfds_t count, int timeout_ms)
{
    // Preparing to read fails while events are still queued, so these are dispatched first;
    // polling with them queued could sleep on work already received. Once it succeeds, every path
    // must either read or cancel.
    while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0)
            return false;
    }
    // Requests must leave before the wait, or the compositor has nothing to answer. EAGAIN only
    // means the socket is full, and the rest goes out on a later flush.
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        return false;
    }
    // Slot 0 belongs to this function; a caller that passes a count of 2 fills slot 1 itself and
    // reads its revents afterwards.
    fds[0] = {wl_display_get_fd(display), POLLIN, 0};
    if (::poll(fds, count, timeout_ms) < 0 && errno != EINTR) {
        wl_display_cancel_read(display);
        return false;
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) {
        wl_display_cancel_read(display);
        return false;
    }
    if (fds[0].revents & POLLIN) {
        if (wl_display_read_events(display) < 0)
            return false;
    } else {
        wl_display_cancel_read(display);
    }
    return wl_display_dispatch_pending(display) >= 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string title = "wayland_window";
    std::string app_id = "io.github.korvane.TestWindow";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--title") == 0)
            title = argv[i + 1];
        else if (std::strcmp(argv[i], "--app-id") == 0)
            app_id = argv[i + 1];
    }
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        say("ERROR cannot connect to the Wayland display");
        return 2;
    }
    Window window;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &window);
    wl_display_roundtrip(display);
    // The first roundtrip delivers the globals, which on_global binds; the second brings the
    // events of those new objects, such as the seat's capabilities that lead to the keyboard.
    wl_display_roundtrip(display);
    if (!window.compositor || !window.shm || !window.wm_base) {
        say("ERROR the compositor lacks wl_compositor, wl_shm or xdg_wm_base");
        return 3;
    }

    window.surface = wl_compositor_create_surface(window.compositor);
    xdg_surface* shell_surface = xdg_wm_base_get_xdg_surface(window.wm_base, window.surface);
    xdg_surface_add_listener(shell_surface, &surface_listener, &window);
    xdg_toplevel* toplevel = xdg_surface_get_toplevel(shell_surface);
    xdg_toplevel_add_listener(toplevel, &toplevel_listener, &window);
    xdg_toplevel_set_title(toplevel, title.c_str());
    xdg_toplevel_set_app_id(toplevel, app_id.c_str());
    // The xdg-shell protocol wants a first commit without a buffer; it prompts the configure event
    // awaited below, and attaching a buffer earlier is a protocol error.
    wl_surface_commit(window.surface);
    pollfd fds[2];
    while (!window.configured) {
        if (!dispatch(display, fds, 1, -1))
            return 4;
    }
    wl_buffer* buffer = make_buffer(window.shm, 320, 200);
    if (!buffer) {
        say("ERROR no shared memory buffer");
        return 5;
    }
    wl_surface_attach(window.surface, buffer, 0, 0);
    wl_surface_damage(window.surface, 0, 0, 320, 200);
    wl_surface_commit(window.surface);
    wl_display_flush(display);
    say("MAPPED");

    std::string input;
    for (;;) {
        // Setting revents to zero here keeps the result of an earlier poll from being taken for
        // new input when the wait is interrupted.
        fds[1] = {STDIN_FILENO, POLLIN, 0};
        if (!dispatch(display, fds, 2, -1))
            return 0;
        if (!(fds[1].revents & (POLLIN | POLLHUP)))
            continue;
        char bytes[512];
        // A hangup is read too, so bytes still in the pipe are handled before read returns 0 and
        // ends the loop.
        const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
        if (got <= 0)
            break;
        input.append(bytes, static_cast<size_t>(got));
        // One read may hold several commands or part of one. With "token a\ntok" the first line is
        // handled and "tok" stays in input until its newline comes.
        for (size_t end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
            const std::string line = input.substr(0, end);
            input.erase(0, end + 1);
            if (line.rfind("token ", 0) != 0)
                continue;
            if (!window.activation) {
                say("ERROR the compositor has no xdg_activation_v1");
                continue;
            }
            xdg_activation_token_v1* request = xdg_activation_v1_get_activation_token(window.activation);
            xdg_activation_token_v1_add_listener(request, &token_listener, &window);
            if (window.focus_serial != 0 && window.seat)
                xdg_activation_token_v1_set_serial(request, window.focus_serial, window.seat);
            xdg_activation_token_v1_set_surface(request, window.surface);
            xdg_activation_token_v1_set_app_id(request, line.substr(6).c_str());
            xdg_activation_token_v1_commit(request);
            // Clearing the flag after the commit loses nothing, since on_token can run only from
            // the dispatch below. Stdin is left out of that wait, so one request is outstanding at
            // a time and the token printed belongs to it.
            window.token_done = false;
            while (!window.token_done) {
                if (!dispatch(display, fds, 1, -1))
                    return 0;
            }
            xdg_activation_token_v1_destroy(request);
            say("TOKEN " + window.token);
        }
    }
    wl_display_disconnect(display);
    return 0;
}
