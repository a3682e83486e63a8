#pragma once
// The pictures of the classic player, drawn at start: the channel tree's
// level images, the tool bar's images, the tile of the window area behind
// the player windows, the player's meter pictures in its three colour
// schemes, and the pictures of the about and credits boxes.
#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace tw {

// The warm grey of the player and extraction windows' panels.
inline const QColor kPanelColour(249, 245, 237);

// The tree's image of a level: 0 channel, 1 year, 2 month, 3 week, 4 day.
QPixmap TreeLevelImage(int Level);
inline constexpr int kTreeLevelImages = 5;

enum class TToolImage { Connect, Refresh, NewPlayer, ZoomIn, ZoomOut, Track, Play, Stop, Replay, Monitor,
                        SetIn, SetOut, GoIn, GoOut, PreviewIn, PreviewOut, Extract, VolumeUp, VolumeDown, Markers };
QIcon ToolImage(TToolImage Image);

// The tile repeated over the window area.
QPixmap BackgroundTile();

// The meter's colour schemes: live (blue), archive (green), idle (grey).
enum class TMeterScheme { Live, Archive, Idle };
inline constexpr int kMeterWidth = 36;
inline constexpr int kMeterHeight = 96;
// The meter's background and its lit bars (the same size).
QPixmap MeterBackground(TMeterScheme Scheme);
// One bar of the meter, as high as the background.
inline constexpr int kMeterBarWidth = 10;
QPixmap MeterLevel(TMeterScheme Scheme);

// The about box's picture (the texts are written over it).
QPixmap AboutPicture();
// The credits box's background tile.
QPixmap CreditsTile();

}  // namespace tw
