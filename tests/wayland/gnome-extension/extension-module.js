// Tests only, on a private headless shell (GNOME Shell 45 and later, whose
// extensions are modules): never install it on a desktop.
import Clutter from 'gi://Clutter';
import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

export default class KorvaneTestExtension extends Extension {
    enable() {
        // Eval, which the test reads the window list through and closes,
        // focuses and clicks with.
        global.context.unsafe_mode = true;
        // A headless shell has no input devices: its seat would offer no
        // keyboard, so no window could get the keyboard focus and no
        // activation token could be valid. The pointer clicks the tray icon.
        const seat = Clutter.get_default_backend().get_default_seat();
        global._korvaneKeyboard = seat.create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE);
        global._korvanePointer = seat.create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
        // The shell starts in the overview, where a new window is not focused.
        if (Main.layoutManager._startingUp)
            Main.layoutManager.connect('startup-complete', () => Main.overview.hide());
        else
            Main.overview.hide();
    }

    disable() {
        global.context.unsafe_mode = false;
        delete global._korvaneKeyboard;
        delete global._korvanePointer;
    }
}
