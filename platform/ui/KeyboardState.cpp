/*
 * Asks X11's keyboard extension for the indicator lights, and answers false on builds and
 * platforms without it.
 */
#include "platform/ui/KeyboardState.h"

#include <QGuiApplication>

#ifdef TW_HAVE_XLIB
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#endif

namespace tw {

bool CapsLockIsOn() {
#ifdef TW_HAVE_XLIB
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app || QGuiApplication::platformName() != QLatin1String("xcb")) return false;
  // The application and the display can each be missing, so both are tested before the X call,
  // which needs a display.
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  Display* display = x11 ? x11->display() : nullptr;
  if (!display) return false;
  unsigned int state = 0;
  if (XkbGetIndicatorState(display, XkbUseCoreKbd, &state) != Success) return false;
  return (state & 1u) != 0;  // the first indicator is Caps Lock
#else
  return false;
#endif
}

}  // namespace tw
