// What assistive tools (a screen reader, a test station's GUI tester over AT-SPI) see of the
// window's own controls: frames are groups named by their caption, lamps are indicators named
// by their line and described "on" or "off", and a driving channel's bit label is a check box,
// checked while its line is set, that can be toggled. An option's action is a click on it.
#pragma once

// Installs the accessibility factory for the window's own control classes, once.
void InstallWindowAccessibility();
