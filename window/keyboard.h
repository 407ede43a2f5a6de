// The window's keyboard conventions, beyond what Qt's controls do by themselves.
#pragma once

class QAbstractButton;
class QRadioButton;

// Return and Enter press a focused button as Space does (Qt's buttons outside a dialog take only
// Space).
void PressOnReturn(QAbstractButton* button);

// Tab enters a group of options at its selected option; the arrow keys move within the group.
void TabIntoSelectedOption(QRadioButton* first, QRadioButton* second);
