/**
 * A native window handle as the desktop shell hands it out: on X11 a Buffer whose first four
 * bytes are the window id, little-endian. Longer buffers are fine; shorter ones name no window.
 */
export type NativeWindowHandle = Buffer;

/**
 * Marks the window so that clicking it does not move the keyboard focus to it: its WM_HINTS
 * input field becomes False (its other hints are kept) and WM_TAKE_FOCUS leaves its
 * WM_PROTOCOLS. There is no way back for the life of the window.
 *
 * @returns true when the window was marked; false for anything but exactly one handle Buffer of
 * at least four bytes, when no X server can be reached, or when the window does not exist.
 * Never throws.
 */
export function preventActivation(handle: NativeWindowHandle): boolean;

/**
 * @returns whether the window's input hint is present and False; false when it cannot be read
 * (same argument rules as {@link preventActivation}). Never throws.
 */
export function preventsActivation(handle: NativeWindowHandle): boolean;
