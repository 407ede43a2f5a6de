// The window's faces: its own Ming-style Traditional Chinese face and Times New Roman, and
// the installed faces that stand in for them where they are missing.
#pragma once

#include <QFont>
#include <QStringList>

// Makes the window's own cut of the Ming stand-in known to the application, once; where it was
// neither built nor installed the window uses the installed faces alone.
void LoadWindowFonts();

// The families a font of the window asks for: the first of the face and its stand-ins that is
// installed, alone, so that finding it costs no search for fallbacks; all of them when none is.
QStringList MingFamilies();
QStringList TimesFamilies();

// Whether `font` asks for the Ming face, whose outlines are light: at 96 dpi its own pictures
// are drawn, which carry about twice the ink of its outlines at the same size.
bool HasLightOutlines(const QFont& font);

// Picks as above from `candidates`, given which families are installed.
QStringList FirstInstalled(const QStringList& candidates, const QStringList& installed);
