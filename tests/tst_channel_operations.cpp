// The channel operations' exact port accesses, in order, against a logging card.
#include <QTest>
#include <functional>

#include "card/card_io.h"
#include "card/port_library.h"
#include "tests/access_log_printing.h"

// Runs the channel operations on a card that records its port accesses and compares the complete
// log, so port, value, order and number of accesses count. A row carries the operation as a
// callable; the test installs the logging card, gets the base back from the library and passes it
// on. Reads are tested the other way round as well: the ports are given bytes and the joined word
// is compared. The installed card is state the operations work on, so InstallPortLibrary must come
// first.
Q_DECLARE_METATYPE(AccessLog)
using Operation = std::function<void(int32_t base)>;
// Qt has to know a type before a test column can hold it, and the macro can only follow the alias
// it names.
Q_DECLARE_METATYPE(Operation)

class ChannelOperations : public QObject {
    Q_OBJECT
  private slots:
    void accessSequences_data();
    void accessSequences();
    void readJoinsBytes_data();
    void readJoinsBytes();
};

void ChannelOperations::accessSequences_data() {
    QTest::addColumn<int>("base");
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<AccessLog>("expected");

    // 0x80 makes a chip's three ports outputs and 0x9B makes them inputs. The output word goes out
    // first in both directions, to base + 3 here and to base + 7 in the next row.
    QTest::newRow("SetDirection(true)")
        << 0x300 << Operation([](int32_t b) { SetDirection(b, true); })
        << AccessLog{Out(0x303, 0x80), Out(0x307, 0x9B)};
    QTest::newRow("SetDirection(false)")
        << 0x300 << Operation([](int32_t b) { SetDirection(b, false); })
        << AccessLog{Out(0x307, 0x80), Out(0x303, 0x9B)};
    QTest::newRow("SetDirection twice writes both words both times")
        << 0x300 << Operation([](int32_t b) {
               SetDirection(b, true);
               SetDirection(b, true);
           })
        << AccessLog{Out(0x303, 0x80), Out(0x307, 0x9B), Out(0x303, 0x80), Out(0x307, 0x9B)};
    QTest::newRow("write channel 2 0x800001")
        << 0x300 << Operation([](int32_t b) { WriteChannelWord(b, Channel::Two, 0x800001); })
        << AccessLog{Out(0x304, 0x01), Out(0x305, 0x00), Out(0x306, 0x80)};
    QTest::newRow("write channel 1 0xABCDEF")
        << 0x300 << Operation([](int32_t b) { WriteChannelWord(b, Channel::One, 0xABCDEF); })
        << AccessLog{Out(0x300, 0xEF), Out(0x301, 0xCD), Out(0x302, 0xAB)};
    // The top byte 0xFF is dropped; the rest, 0x000100, goes out low byte first as 0x00, 0x01,
    // 0x00.
    QTest::newRow("write ignores bits above 23")
        << 0x300 << Operation([](int32_t b) { WriteChannelWord(b, Channel::One, 0xFF000100); })
        << AccessLog{Out(0x300, 0x00), Out(0x301, 0x01), Out(0x302, 0x00)};
    QTest::newRow("write zero still writes three ports")
        << 0x300 << Operation([](int32_t b) { WriteChannelWord(b, Channel::Two, 0); })
        << AccessLog{Out(0x304, 0), Out(0x305, 0), Out(0x306, 0)};
    QTest::newRow("read channel 1 reads A, B, C")
        << 0x300 << Operation([](int32_t b) { ReadChannelWord(b, Channel::One); })
        << AccessLog{In(0x300, 0), In(0x301, 0), In(0x302, 0)};
    QTest::newRow("read channel 2 reads A, B, C")
        << 0x300 << Operation([](int32_t b) { ReadChannelWord(b, Channel::Two); })
        << AccessLog{In(0x304, 0), In(0x305, 0), In(0x306, 0)};
    QTest::newRow("another base") << 0x2A8 << Operation([](int32_t b) { SetDirection(b, false); })
                                  << AccessLog{Out(0x2AF, 0x80), Out(0x2AB, 0x9B)};
}

void ChannelOperations::accessSequences() {
    QFETCH(int, base);
    QFETCH(Operation, operation);
    QFETCH(AccessLog, expected);
    auto log = std::make_shared<AccessLog>();
    InstallPortLibrary(LoggingCard(log, base));
    int32_t found = 0;
    QVERIFY(GetDevicePortAddress(kCardDeviceSelector, found) != 0);
    QCOMPARE(found, base);
    operation(found);
    // The log also covers installing the card and looking up its base, so those two must not touch
    // a port.
    QCOMPARE(*log, expected);
}

void ChannelOperations::readJoinsBytes_data() {
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<int>("c");
    QTest::addColumn<int>("word");
    QTest::newRow("channel 1 0xAB1234") << 1 << 0x34 << 0x12 << 0xAB << 0xAB1234;
    QTest::newRow("channel 2 all ones") << 2 << 0xFF << 0xFF << 0xFF << 0xFFFFFF;
    // 0x80 from port C lands in bits 16 to 23 and gives 8388608, not a negative number.
    QTest::newRow("channel 2 only C") << 2 << 0 << 0 << 0x80 << 0x800000;
    QTest::newRow("channel 1 zero") << 1 << 0 << 0 << 0 << 0;
}

void ChannelOperations::readJoinsBytes() {
    QFETCH(int, channel);
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(int, c);
    QFETCH(int, word);
    auto log = std::make_shared<AccessLog>();
    uint16_t first = channel == 1 ? 0x300 : 0x304;
    // Ports A, B and C follow each other from the channel's first port. The casts are needed
    // because first + 1 is an int, which braces will not narrow to uint16_t.
    InstallPortLibrary(LoggingCard(log, 0x300,
                                   {{first, static_cast<uint8_t>(a)},
                                    {static_cast<uint16_t>(first + 1), static_cast<uint8_t>(b)},
                                    {static_cast<uint16_t>(first + 2), static_cast<uint8_t>(c)}}));
    int32_t base = 0;
    QVERIFY(GetDevicePortAddress(kCardDeviceSelector, base) != 0);
    int32_t read = ReadChannelWord(base, channel == 1 ? Channel::One : Channel::Two);
    QCOMPARE(read, word);
    QVERIFY(read >= 0 && read < (1 << 24));
}

QTEST_GUILESS_MAIN(ChannelOperations)
#include "tst_channel_operations.moc"
