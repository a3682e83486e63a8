#pragma once
// The pictures of the monitor, drawn at start: the tile background, the
// small state icons, the state lamps, the meter background and its lit bar.
#include <QPixmap>

namespace tw {

// 210 x 130: the tile behind a channel's meter, caption and lamps.
QPixmap MonitorTileBase();
// The small state icons: 0 stopped, 1 active, 2 waiting, 3 error or silence.
QPixmap MonitorSmallIcon(int index);
inline constexpr int kMonitorSmallIconCount = 4;
// The 88 x 22 state lamps: 0 stopped, 1 running, 2 waiting, 3 error,
// 4 spare, 5 running but silent.
QPixmap MonitorStateLamp(int index);
inline constexpr int kMonitorStateLampCount = 6;
// The meter background and the lit bar (11 pixels wide, as high as the background).
QPixmap MonitorMeterBackground();
QPixmap MonitorMeterBar();

}  // namespace tw
