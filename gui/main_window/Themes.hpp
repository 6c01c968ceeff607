#pragma once
// The program's colour themes: five named palettes of fifteen colours, the
// application palette made from one, and the application style sheet, one
// template whose colour placeholders ("%BG%", "%PANEL%", ...) a palette
// fills in. GUI thread only.

#include <QColor>
#include <QPalette>
#include <QStyle>
#include <QString>
#include <QStringList>

#include "ColourMeasures.hpp"

namespace qarn::zandrel::gui {

struct ThemePalette {
    QString name;  // also the colour scheme name the charts receive
    QString bg;
    QString panel;
    QString text;
    QString muted;
    QString border;
    QString accent;
    QString field;
    QString sel;
    QString tabBg;
    QString tabSel;
    QString btn;
    QString btnHover;
    QString btnText;
    QString btnDisabledBg;
    QString btnDisabledText;
};

// The theme names of View > Theme, in menu order.
QStringList themeNames();
// The palette of a theme name, compared exactly; any other name, the empty
// one included, gives the "Qarn" palette.
ThemePalette paletteFor(const QString& themeName);
// The application palette of a theme (all colour groups).
QPalette applicationPalette(const ThemePalette& palette);
// The application style sheet with every placeholder replaced.
QString themeStyleSheet(const ThemePalette& palette);

// The program's style, for QApplication::setStyle (which takes it): Fusion,
// drawing each palette the style sheet hands it under one lasting copy of
// that palette. The style sheet gives a combo box's frame a palette copy of
// its own at every paint, and Fusion files what it renders in the pixmap
// cache under the palette's identity: without the lasting copies each paint
// left an entry no later paint finds, and the program grew by kilobytes at
// every repaint of a combo box for as long as it ran.
QStyle* programStyle();

}  // namespace qarn::zandrel::gui
