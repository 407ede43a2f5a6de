// The window from the keyboard: where focus starts, Return and Space on buttons, Tab through the
// option groups, the slider's Home and End, the bit labels in manual mode, and visible focus.
// Also the mouse's double click on a bit label and the fixed left-to-right layout.
#include <QApplication>
#include <QTest>

#include "tests/window_fixture.h"

namespace {

const QColor kGreen(0, 255, 0);

QWidget* Focused() {
    return QApplication::focusWidget();
}

QString FocusedName() {
    return Focused() != nullptr ? Focused()->objectName() : QStringLiteral("(none)");
}

void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(Focused(), key, modifiers);
}

// Names of the focus stops Tab visits from the focused control, `count` of them.
QStringList TabStops(int count) {
    QStringList stops;
    for (int i = 0; i < count; ++i) {
        Key(Qt::Key_Tab);
        stops << FocusedName();
    }
    return stops;
}

// A double click as Qt delivers it to a widget: press, release, double-click, release.
void DoubleClick(QWidget* widget) {
    QTest::mouseClick(widget, Qt::LeftButton);
    QTest::mouseDClick(widget, Qt::LeftButton);
    QTest::mouseRelease(widget, Qt::LeftButton);
}

void Activate(const WindowOnLoggingCard& f) {
    f.window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
}

}  // namespace

class WindowKeyboardTest : public QObject {
    Q_OBJECT
  private slots:
    void focusStartsOnTest();
    void keysPressButtons_data();
    void keysPressButtons();
    void tabEntersGroupsAtTheSelectedOption();
    void sliderHomeAndEndAsDrawn_data();
    void sliderHomeAndEndAsDrawn();
    void bitLabelsFromTheKeyboard_data();
    void bitLabelsFromTheKeyboard();
    void focusIsVisible_data();
    void focusIsVisible();
    void doubleClickTogglesOnce();
    void layoutStaysLeftToRight();
    void captionsReadLeftToRightUnderReverse_data();
    void captionsReadLeftToRightUnderReverse();
};

void WindowKeyboardTest::focusStartsOnTest() {
    WindowOnLoggingCard f;
    Activate(f);
    QCOMPARE(FocusedName(), QStringLiteral("Strat_BT"));
    // Space right after start presses TEST~, not some other control.
    Key(Qt::Key_Space);
    QVERIFY(f.timer()->isActive());
    QVERIFY(f.option("Auto")->isChecked());
}

void WindowKeyboardTest::keysPressButtons_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter") << int(Qt::Key_Enter);
    QTest::newRow("Space") << int(Qt::Key_Space);
}

void WindowKeyboardTest::keysPressButtons() {
    QFETCH(int, key);
    const auto k = static_cast<Qt::Key>(key);
    const Qt::KeyboardModifiers modifiers =
        k == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    WindowOnLoggingCard f;
    Activate(f);
    Key(k, modifiers);
    QCOMPARE(f.button("Strat_BT")->text(), QStringLiteral("STOP!"));
    Key(k, modifiers);
    QCOMPARE(f.button("Strat_BT")->text(), QStringLiteral("TEST~"));
    QVERIFY(!f.timer()->isActive());
    // An option button too: Manual chosen from the keyboard.
    f.option("Manual")->setFocus();
    Key(k, modifiers);
    QVERIFY(f.option("Manual")->isChecked());
    QVERIFY(f.widget("Output")->isVisible());
}

void WindowKeyboardTest::tabEntersGroupsAtTheSelectedOption() {
    WindowOnLoggingCard f;
    Activate(f);
    // Automatic mode: one stop per group, on its selected option.
    QCOMPARE(TabStops(4), (QStringList{"End_BT", "Auto", "Speed", "Strat_BT"}));
    // The arrow keys move within the group, selecting as they go: Manual from the keyboard.
    f.option("Auto")->setFocus();
    Key(Qt::Key_Left);
    QCOMPARE(FocusedName(), QStringLiteral("Manual"));
    QVERIFY(f.option("Manual")->isChecked());
    QVERIFY(f.widget("Output")->isVisible());
    // Manual mode: the driving row's labels, left to right, then the groups and END!!!
    // (TEST~ is disabled).
    f.button("End_BT")->setFocus();
    QStringList expected;
    for (int i = kChannelLines - 1; i >= 0; --i) {
        expected << ArrayControl("Label1", i);
    }
    expected << "Manual"
             << "Ch1"
             << "End_BT";
    QCOMPARE(TabStops(kChannelLines + 3), expected);
    // Ch2 selected from the keyboard: its row takes the stops, and Tab enters the group at Ch2.
    f.option("Ch1")->setFocus();
    Key(Qt::Key_Right);
    QVERIFY(f.option("Ch2")->isChecked());
    f.option("Manual")->setFocus();
    QCOMPARE(TabStops(2), (QStringList{"Ch2", "End_BT"}));
    QCOMPARE(TabStops(1), (QStringList{ArrayControl("Label2", 23)}));
}

void WindowKeyboardTest::sliderHomeAndEndAsDrawn_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("value");
    QTest::newRow("none: 750 at start") << 0 << 750;
    QTest::newRow("Home: left end, Slow") << int(Qt::Key_Home) << 1500;
    QTest::newRow("End: right end, Fast") << int(Qt::Key_End) << 1;
    QTest::newRow("Left: toward Slow") << int(Qt::Key_Left) << 850;
    QTest::newRow("Right: toward Fast") << int(Qt::Key_Right) << 650;
}

void WindowKeyboardTest::sliderHomeAndEndAsDrawn() {
    QFETCH(int, key);
    QFETCH(int, value);
    WindowOnLoggingCard f;
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    if (key != 0) {
        QTest::keyClick(f.speed(), static_cast<Qt::Key>(key));
    }
    QCOMPARE(f.speed()->value(), value);
    // Assistive tools read it as "Speed", described by the wait it sets, as it is painted.
    QCOMPARE(f.speed()->accessibleName(), QStringLiteral("Speed"));
    QTRY_COMPARE(f.speed()->accessibleDescription(),
                 QStringLiteral("%1 ms between steps").arg(value));
    // Hidden in manual mode, it is described at once.
    f.window->manualClicked();
    f.speed()->setValue(300);
    QCOMPARE(f.speed()->accessibleDescription(), QStringLiteral("300 ms between steps"));
}

void WindowKeyboardTest::bitLabelsFromTheKeyboard_data() {
    QTest::addColumn<bool>("ch1Drives");
    QTest::newRow("channel 1 drives") << true;
    QTest::newRow("channel 2 drives") << false;
}

void WindowKeyboardTest::bitLabelsFromTheKeyboard() {
    QFETCH(bool, ch1Drives);
    WindowOnLoggingCard f;
    Activate(f);
    f.window->manualClicked();
    if (!ch1Drives) {
        f.window->ch2Clicked();
    }
    const Channel driving = ch1Drives ? Channel::One : Channel::Two;
    for (int i = 0; i < kChannelLines; ++i) {
        QCOMPARE(f.bitLabel(driving, i)->focusPolicy(), Qt::StrongFocus);
        QCOMPARE(f.bitLabel(OtherChannel(driving), i)->focusPolicy(), Qt::NoFocus);
    }
    f.bitLabel(driving, 23)->setFocus();
    f.takeLog();
    Key(Qt::Key_Space);  // sets bit 23
    const uint16_t base = ch1Drives ? 0x300 : 0x304;
    QCOMPARE(f.takeLog().at(2), Out(base + 2, 0x80));  // port C, bit 7
    // Right moves toward bit 0, Left back toward bit 23; the ends stay put.
    Key(Qt::Key_Left);
    QCOMPARE(Focused(), f.bitLabel(driving, 23));
    for (int i = 0; i < 16; ++i) {
        Key(Qt::Key_Right);  // across the port frames, from port C into port A
    }
    QCOMPARE(Focused(), f.bitLabel(driving, 7));
    Key(Qt::Key_Space);
    Key(Qt::Key_Right);
    Key(Qt::Key_Space);  // bit 6
    QCOMPARE(f.labelsOf(driving, kGreen), 0x8000C0u);
    QCOMPARE(f.readout("OutP")->text(), QStringLiteral("8000C0"));
    Key(Qt::Key_Space);  // bit 6 again: cleared
    QCOMPARE(f.labelsOf(driving, kGreen), 0x800080u);
    for (int i = 0; i < 10; ++i) {
        Key(Qt::Key_Right);
    }
    QCOMPARE(Focused(), f.bitLabel(driving, 0));
}

void WindowKeyboardTest::focusIsVisible_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("manual");
    QTest::newRow("TEST~") << "Strat_BT" << false;
    QTest::newRow("END!!!") << "End_BT" << false;
    QTest::newRow("Auto") << "Auto" << false;
    QTest::newRow("Speed") << "Speed" << false;
    QTest::newRow("Manual") << "Manual" << true;
    QTest::newRow("Ch1") << "Ch1" << true;
    QTest::newRow("Label1(5)") << "Label1(5)" << true;
}

void WindowKeyboardTest::focusIsVisible() {
    QFETCH(QString, name);
    QFETCH(bool, manual);
    WindowOnLoggingCard f;
    Activate(f);
    if (manual) {
        f.window->manualClicked();
    }
    QWidget* control = f.control<QWidget>(name);
    f.button("End_BT")->setFocus();
    if (control == f.button("End_BT")) {
        f.button("Strat_BT")->setFocus();
    }
    const QImage without = control->grab().toImage();
    control->setFocus(Qt::TabFocusReason);
    QVERIFY(control->hasFocus());
    const QImage with = control->grab().toImage();
    QVERIFY2(with != without, "the focused control looks the same as an unfocused one");
}

void WindowKeyboardTest::doubleClickTogglesOnce() {
    WindowOnLoggingCard f(PortValues{{0x304, 0x08}});
    f.window->manualClicked();
    f.takeLog();
    DoubleClick(f.bitLabel(Channel::One, 3));
    QCOMPARE(f.takeLog(), (AccessLog{Out(0x300, 0x08), Out(0x301, 0x00), Out(0x302, 0x00),
                                     In(0x304, 0x08), In(0x305, 0x00), In(0x306, 0x00)}));
    QCOMPARE(f.labelsOf(Channel::One, kGreen), 0x8u);
    QVERIFY(f.window->state().Ch1Bit[3]);
    // A second double click clears it again, once.
    DoubleClick(f.bitLabel(Channel::One, 3));
    QCOMPARE(f.takeLog().size(), size_t{6});
    QVERIFY(!f.window->state().Ch1Bit[3]);
}

void WindowKeyboardTest::layoutStaysLeftToRight() {
    // As Qt's -reverse option or a right-to-left language would set it.
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    WindowOnLoggingCard f;
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    QCOMPARE(f.window->layoutDirection(), Qt::LeftToRight);
    for (const QWidget* child : f.window->findChildren<QWidget*>()) {
        QVERIFY2(child->layoutDirection() == Qt::LeftToRight, qPrintable(child->objectName()));
    }
    // The slider keeps its slow end at the left: Left slows, a click near the left end too.
    QTest::keyClick(f.speed(), Qt::Key_Left);
    QCOMPARE(f.speed()->value(), 850);
    QTest::mouseClick(f.speed(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(2, f.speed()->height() / 2));
    QCOMPARE(f.speed()->value(), 1100);
    // Bit 0 still sits at the right end of its row.
    QCOMPARE(f.lamp(Channel::One, 0)->mapTo(f.window.get(), QPoint()), QPoint(608, 48));
}

void WindowKeyboardTest::captionsReadLeftToRightUnderReverse_data() {
    QTest::addColumn<QString>("name");
    for (const char* name :
         {"Strat_BT", "End_BT", "Label3", "Label4", "Label5", "Label6", "Label7", "Label8", "OutP",
          "InP", "Manual", "Auto", "Frame1", "Frame11", "Frame9", "Frame10", "Frame5"}) {
        QTest::newRow(name) << name;
    }
}

void WindowKeyboardTest::captionsReadLeftToRightUnderReverse() {
    QFETCH(QString, name);
    // Drawn under -reverse as without it: "END!!!", not "!!!END".
    auto shown = [&name](Qt::LayoutDirection direction) {
        QGuiApplication::setLayoutDirection(direction);
        WindowOnLoggingCard f(PortValues{{0x306, 0x80}});
        f.window->timerTicked();  // the readouts show "1" and "800000"
        QImage image = f.control<QWidget>(name)->grab().toImage();
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        return image;
    };
    const QImage leftToRight = shown(Qt::LeftToRight);
    const QImage reversed = shown(Qt::RightToLeft);
    QCOMPARE(reversed, leftToRight);
}

QTEST_MAIN(WindowKeyboardTest)
#include "tst_window_keyboard.moc"
