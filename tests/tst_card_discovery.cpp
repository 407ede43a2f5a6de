// Finding the card with KIVLIB_CARD unset, over a fake /proc/comedi, Comedi nodes, sysfs and
// card list: which cards are found, which one a run with no setting uses, what a user who may
// not reach one is told, and that nothing is opened or touched while looking.
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <map>

#include "card/card_access.h"
#include "card/comedi/comedi_card.h"
#include "card/linux/finding/card_discovery.h"
#include "card/linux/rights/card_allow_list.h"
#include "card/linux/start/real_card.h"
#include "diagnose/card_listing.h"
#include "tests/fake_comedi.h"
#include "tests/fake_machine.h"
#include "tests/stderr_capture.h"
#include "tests/sysfs_fixture.h"

namespace {

// The sysfs folder made by PciComediCard and the checks of pciSlot use this constant, but the card
// list row, the told texts of found_data and the human listing spell the address out, so a change
// here has to be made there too.
constexpr const char* kSlot = "0000:03:00.0";

// /proc/comedi as the kernel writes it, with these device lines.
std::string ProcComedi(const std::string& devices) {
    // The device lines stand between a header and the driver list, so every test that uses this
    // text also checks that neither is taken for a device. The trailing lines name 8255 and
    // 8255_pci without a minor, driver, board and count. The percent signs are plain text here,
    // because the string is joined and not formatted.
    return "comedi version 0.7.76\nformat string: \"%2d: %-20s %-20s %4d\", i, driver_name, "
           "board_name, n_subdevices\n" +
           devices + "8255:\n 8255\n8255_pci:\n 8255_pci\n";
}

// The nodes: "0" a node this user may open, "0-" one it may not (root:iocard 0660), "0=tty" a
// serial port's node (character device major 4) in its place.
std::map<std::string, NodeInfo> Nodes(const QStringList& nodes) {
    // The result is keyed by the full path, so "0-" becomes the entry /dev/comedi0 with mayOpen
    // false, and a path left out of the list is answered with ENOENT by Machine's inspectNode.
    std::map<std::string, NodeInfo> info;
    // Taken by value because chop and remove change the string in place while the caller's list
    // stays as it was.
    for (QString node : nodes) {
        NodeInfo one{true, COMEDI_MAJOR, 0660, "root", "iocard"};
        if (node.endsWith("=tty")) {
            node.chop(4);
            one.major = 4;
        }
        // The trailing mark is read before the next line strips it from the name. The other order
        // would make every node one this user may open.
        one.mayOpen = !node.endsWith('-');
        info["/dev/comedi" + node.remove('-').toStdString()] = one;
    }
    return info;
}

// A fake PC with its Comedi nodes and a log of the calls made on them. The host it hands out
// points back into this object, so a Machine must outlive its host and must not be moved or copied
// while that host is in use.
struct Machine {
    FakeMachine fake;
    std::map<std::string, NodeInfo> nodes;
    std::vector<std::string> comediCalls;
    ComediCalls seam;  // the Comedi calls the host is given

    // The lambdas hold this and read nodes at the time of each call, so a test may replace nodes
    // after taking the host and the next search sees the new ones, as listing() does. Tests that
    // need a device that opens point host.comedi at a FakeComedi instead.
    CardHost Host() {
        CardHost host = fake.Host();
        seam.inspectNode = [this](const std::string& path) -> Result<NodeInfo> {
            comediCalls.push_back("stat " + path);
            auto found = nodes.find(path);
            if (found == nodes.end()) {
                // The text and the number both come from ENOENT, so a path without an entry looks
                // like a node that does not exist.
                return Failure{std::strerror(ENOENT), ENOENT};
            }
            return found->second;
        };
        // Null is how comedi_open reports failure, so no device opens through this seam. The
        // attempt is still logged, which lets found() check which nodes were tried. Rows with an
        // openable node expect a usable card all the same.
        seam.open = [this](const char* path) -> comedi_t* {
            comediCalls.push_back(std::string("open ") + path);
            return nullptr;
        };
        host.comedi = &seam;
        return host;
    }

    // The folder of the cards' locks as the package makes it (root:iocard 1770), and whether
    // this user is in iocard.
    void LockFolderOfTheGroup(bool member) {
        // Only equality matters: the same number is given to the folder's group, to the locks'
        // group and, for a member, to the user's groups. The mode is set on the real folder, while
        // the group is faked, since an ordinary user cannot give a folder to a group he is not in.
        constexpr gid_t kIocard = 1234;
        ::chmod(fake.Path("lock").c_str(), 01770);
        fake.folderGroup = fake.lockGroupId = kIocard;
        fake.groups = member ? std::vector<gid_t>{kIocard} : std::vector<gid_t>{};
    }

    // The name is relative to the fake machine's folder and may hold subfolders, as run/attached
    // does. The parents are made first, and mkpath also succeeds where they already exist.
    void Write(const char* name, const std::string& text) {
        QDir().mkpath(QFileInfo(fake.dir.filePath(name)).path());
        fake.WriteFile(name, text);
    }

    // A PCI device bound to 8255_pci, which made /dev/comediN for it.
    bool PciComediCard(int minor) {
        // Two things tie the card to its node: the device folder named by the slot, and the device
        // link in class/comediN that leads to it. With minor 0 the link is class/comedi0/device.
        // The result is false as soon as one step fails, so callers check it before they search.
        const QString devices = fake.dir.filePath("devices");
        const QString comedi = fake.dir.filePath("class/comedi" + QString::number(minor));
        return MakePciDevice(devices, kSlot, ResourceFile({{0xE000, 0xE01F, kIoBarFlags}}),
                             "8255_pci") &&
               QDir().mkpath(comedi) && QFile::link(devices + "/" + kSlot, comedi + "/device");
    }
};

// A machine to look for cards on, and what is found there.
struct DiscoveryCase {
    // Rows name fields in the order of declaration, as designated initializers demand, and found()
    // unpacks them in that same order, so a field added or moved here must be followed there. The
    // "-" mark keeps a file that does not exist apart from one that exists and is empty.
    QString proc = "-";      // device lines of /proc/comedi; "-": Comedi not loaded
    QStringList nodes{};     // the Comedi nodes that exist
    QString list = "-";      // the card list; "-": none
    QString attached = "-";  // the record of attached cards; "-": none
    bool pci = false;        // a PCI card bound to 8255_pci, as /dev/comedi0
    uint uid = 1000;
    bool rawIo = false;
    QString lockdown = "none";
    // Written as Cards() prints it, for example "comedi:/dev/comedi0 unusable,
    // comedi:/dev/comedi1". The order counts, because the whole string is compared.
    QString cards{};   // each card's setting, and whether it is usable
    QString chosen{};  // empty: none
    // Each piece must occur in the reason for the choice or among the cards passed over. With no
    // pieces the wording is left unchecked, apart from found()'s rule on printable characters.
    QStringList told{};
};

// A call that reaches a port, takes a lock or opens a device (the files read are opened
// through openFile, which the calls list shows with the path under the test's folder).
std::string Touching(const std::vector<std::string>& calls) {
    // Gives back the first offending call, so that a failed comparison with the empty string shows
    // what was touched. The names are compared with the start of a call only, which is what rfind
    // from position 0 does, while the fake port file is looked for anywhere in the text.
    for (const auto& call : calls) {
        for (const char* touching : {"ioperm", "inb", "outb", "pwrite", "flock", "lock: "}) {
            if (call.rfind(touching, 0) == 0) {
                return call;
            }
        }
        if (call.rfind("open /", 0) == 0 || call.find("{dir}/port") != std::string::npos) {
            return call;
        }
    }
    return {};
}

// A card without a setting is shown as "(none)", which keeps it visible: an ISA card that is
// listed for attaching but not attached yet comes out as "(none) unusable".
QString Cards(const CardSearch& search) {
    QStringList cards;
    for (const FoundCard& card : search.cards) {
        cards << QString::fromStdString(card.setting.empty() ? "(none)" : card.setting) +
                     (card.unusable ? " unusable" : "");
    }
    return cards.join(", ");
}

}  // namespace

// Qt needs this before DiscoveryCase can be a test data column and be fetched from one. It
// specializes a Qt template, so it has to stand outside the unnamed namespace and after the full
// definition of the type.
Q_DECLARE_METATYPE(DiscoveryCase)

class CardDiscoveryTest : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test pairs each function ending in _data with the slot of the same name and runs that
    // slot once for each row. A slot without such a partner runs once.
    void found_data();
    void found();
    void cannotLook_data();
    void cannotLook();
    void rawCardNeedsItsLock_data();
    void rawCardNeedsItsLock();
    void rawCardHeldByADriver_data();
    void rawCardHeldByADriver();
    void runWithNoSetting();
    void foundRawCardWarnsOnce();
    void factsOfTheCardFound();
    void nodeVanishesBeforeOpening();
    void listing();
    void listingWithNoCard();
    void chipWithoutItsPorts();
    void attachedRecord();
};

// Each row sets up one machine and states the cards expected on it, the setting a run would choose
// and pieces of the explanation. In the texts {dir} stands for the test's temporary folder, which
// found() puts in before comparing.
void CardDiscoveryTest::found_data() {
    QTest::addColumn<DiscoveryCase>("row");

    // Laid out by the format string in the header of ProcComedi: minor, driver, board, then the
    // number of subdevices, here two.
    const QString card0 = " 0: 8255                 8255                    2\n";
    const QString card1 = " 1: 8255                 8255                    2\n";
    // With no files and no nodes the explanation has to name each place looked at and the ways to
    // set a card up.
    QTest::newRow("nothing at all")
        << DiscoveryCase{.told = {"no card found by itself (KIVLIB_CARD is unset)",
                                  "Comedi is not loaded (there is no {dir}/proc-comedi)",
                                  "the card list: there is none ({dir}/etc/cards)", "attach BASE",
                                  "sudo dio-loopback-attach", "dio-loopback-diagnose --list"}};
    // A single card is chosen without any setting, and its setting is the one a user would have
    // written for it.
    QTest::newRow("one Comedi card") << DiscoveryCase{.proc = card0,
                                                      .nodes = {"0"},
                                                      .cards = "comedi:/dev/comedi0",
                                                      .chosen = "comedi:/dev/comedi0"};
    // Two equal candidates give no choice. The explanation offers a ready setting for each, and
    // the second piece stops at the bracket because the first already checks the description.
    QTest::newRow("two Comedi cards") << DiscoveryCase{
        .proc = card0 + card1,
        .nodes = {"0", "1"},
        .cards = "comedi:/dev/comedi0, comedi:/dev/comedi1",
        .told = {"2 cards found and KIVLIB_CARD is unset, so none is chosen",
                 "KIVLIB_CARD=comedi:/dev/comedi0 (Comedi device /dev/comedi0 (driver "
                 "8255, board 8255), 2 digital I/O subdevices of 24 lines)",
                 "KIVLIB_CARD=comedi:/dev/comedi1 ("}};
    // Root is enough here: rawIo stays false in this row, and the card is still usable.
    QTest::newRow("a listed card, root")
        << DiscoveryCase{.list = "0x300\n", .uid = 0, .cards = "0x300", .chosen = "0x300"};
    // The base may be written in decimal: 768 is 3 times 256, and the setting comes out as 0x300
    // whichever way the list spells it.
    QTest::newRow("a listed card, capability holder")
        << DiscoveryCase{.list = "768\n", .rawIo = true, .cards = "0x300", .chosen = "0x300"};
    // A lone card is chosen even when this user cannot use it, so chosen does not imply usable and
    // a caller has to look at both.
    QTest::newRow("a listed card, no capability")
        << DiscoveryCase{.list = "0x300\n", .cards = "0x300 unusable", .chosen = "0x300"};
    // Root and the capability together do not help here, since kernel lockdown in integrity mode
    // bars raw port access to everyone.
    QTest::newRow("a listed card under lockdown") << DiscoveryCase{.list = "0x300\n",
                                                                   .uid = 0,
                                                                   .rawIo = true,
                                                                   .lockdown = "integrity",
                                                                   .cards = "0x300 unusable",
                                                                   .chosen = "0x300"};
    // Nothing ties /dev/comedi0 to 0x2a0, as there is no record of attached cards, so these count
    // as two cards and none is chosen. The Comedi card comes first and the listed one after it, an
    // order rawCardHeldByADriver also relies on.
    QTest::newRow("a Comedi card and a listed one")
        << DiscoveryCase{.proc = card0,
                         .nodes = {"0"},
                         .list = "0x2a0\n",
                         .uid = 0,
                         .cards = "comedi:/dev/comedi0, 0x2a0",
                         .told = {"KIVLIB_CARD=comedi:/dev/comedi0 (",
                                  "KIVLIB_CARD=0x2a0 (the card at "
                                  "0x2a0 in the card list)"}};
    QTest::newRow("a Comedi card this user may not open")
        << DiscoveryCase{.proc = card0,
                         .nodes = {"0-"},
                         .cards = "comedi:/dev/comedi0 unusable",
                         .chosen = "comedi:/dev/comedi0"};
    // Being usable does not settle the choice: with one card of two open to this user there is
    // still none chosen, and the explanation says why the other is closed.
    QTest::newRow("two, one this user may not open") << DiscoveryCase{
        .proc = card0 + card1,
        .nodes = {"0-", "1"},
        .cards = "comedi:/dev/comedi0 unusable, comedi:/dev/comedi1",
        .told = {"KIVLIB_CARD=comedi:/dev/comedi0 (Comedi device /dev/comedi0 (driver "
                 "8255, board 8255), 2 digital I/O subdevices of 24 lines), which this "
                 "user may not use: cannot open /dev/comedi0 (Permission denied): it is "
                 "crw-rw---- root:iocard, and this user is not in the group iocard"}};
    // The list names the slot and Comedi runs the same slot as /dev/comedi0, so the card must be
    // counted once, through Comedi. Counted twice it would leave the run with two candidates and
    // no choice. The listed entry is passed over with its reason.
    QTest::newRow("a PCI card bound to 8255_pci, listed too") << DiscoveryCase{
        .proc = " 0: 8255_pci             pci-dio48h              2\n",
        .nodes = {"0"},
        .list = "pci:0000:03:00.0\n",
        .pci = true,
        .rawIo = true,
        .cards = "comedi:/dev/comedi0",
        .chosen = "comedi:/dev/comedi0",
        .told = {"the listed card pci:0000:03:00.0: the kernel's Comedi driver 8255_pci "
                 "runs it as /dev/comedi0"}};
    // The Comedi device, the attach line and the raw line all mean the card at 0x300, and the
    // record links that base to /dev/comedi0. One card must come out of the three, reached through
    // Comedi.
    QTest::newRow("an attached ISA card, listed raw as well") << DiscoveryCase{
        .proc = card0,
        .nodes = {"0"},
        .list = "attach 0x300\n0x300\n",
        .attached = "0x300 /dev/comedi0\n",
        .uid = 0,
        .rawIo = true,
        .cards = "comedi:/dev/comedi0",
        .chosen = "comedi:/dev/comedi0",
        .told = {"the listed card 0x300: its attach line makes it the one card at 0x300"}};
    // The attach line counts as a card found, but without a record or a Comedi device it has no
    // node and so no setting. That is why chosen stays empty although there is just one card.
    QTest::newRow("an attach line not attached yet") << DiscoveryCase{
        .list = "attach 0x300\n",
        .uid = 0,
        .rawIo = true,
        .cards = "(none) unusable",
        .told = {"the one card found (KIVLIB_CARD is unset) is the ISA card at 0x300 of "
                 "{dir}/etc/cards line 1 (attach 0x300)",
                 "not attached to the kernel's Comedi 8255 driver yet; root attaches it "
                 "with dio-loopback-attach"}};
    // Neither device becomes a card, for different reasons: the first has a driver that is not for
    // 8255s, the second has one subdevice where two are needed. Both are passed over with an
    // explanation, and the first can still be named by hand with its subdevices.
    QTest::newRow("a Comedi device of another kind, and one 8255") << DiscoveryCase{
        .proc =
            " 0: ni_pcimio            pci-6221               14\n 1: 8255                 "
            "8255                    1\n",
        .nodes = {"0", "1"},
        .told = {"Comedi device /dev/comedi0 (driver ni_pcimio, board pci-6221, 14 "
                 "subdevices): its driver is not one of the 8255 drivers",
                 "KIVLIB_CARD=comedi:/dev/comedi0:S1,S2 names them",
                 "Comedi device /dev/comedi1 (driver 8255, board 8255, 1 subdevices): "
                 "one 8255, and the card needs two"}};
    // The user is root and may open the node, so only its major number, 4 instead of 98, can keep
    // it from being opened. The check of the open calls in found() fails if the search tries it.
    QTest::newRow("a node that is a serial port's") << DiscoveryCase{
        .proc = card0,
        .nodes = {"0=tty"},
        .uid = 0,
        .cards = "comedi:/dev/comedi0 unusable",
        .chosen = "comedi:/dev/comedi0",
        .told = {"/dev/comedi0 is not a Comedi device (a character device of major number 4; it "
                 "was not opened; Comedi's major number is 98)"}};
    // The kernel's names are shown as settings are, and a minor that is not a number names no
    // node.
    QTest::newRow("names with a terminal's escapes and bytes that are not UTF-8") << DiscoveryCase{
        .proc = QString::fromLatin1(" 0: 8255\x1b[2J             pci\xff\xfe\a             2\n"
                                    " 1: 8255                 8255\x1b]0;owned\a          2\n"
                                    " 2: 8255                 8255                    2\n"),
        .nodes = {"1", "2"},
        .cards = "comedi:/dev/comedi1, comedi:/dev/comedi2",
        .told = {"KIVLIB_CARD=comedi:/dev/comedi1 (Comedi device /dev/comedi1 (driver 8255, "
                 "board 8255\\x1b]0;owned\\x07), 2 digital I/O subdevices",
                 "Comedi device /dev/comedi0 (driver 8255\\x1b[2J, board pci\\xff\\xfe\\x07, "
                 "2 subdevices): its driver is not one of the 8255 drivers"}};
    // A lenient parser such as strtol takes "-1" and "+1" as numbers, and "+1" would then become
    // /dev/comedi1. Only the line with plain digits may give a card, so the last one is found and
    // chosen alone.
    QTest::newRow("a minor that is not a number")
        << DiscoveryCase{.proc =
                             "-1: 8255                 8255                    2\n"
                             "+1: 8255                 8255                    2\n"
                             " x: 8255                 8255                    2\n" +
                             card0,
                         .nodes = {"0"},
                         .cards = "comedi:/dev/comedi0",
                         .chosen = "comedi:/dev/comedi0"};
    // /proc/comedi lists the device but there is no node, so inspectNode answers ENOENT. The card
    // must stay in the result as unusable and not drop out, or the user would be told that nothing
    // was found.
    QTest::newRow("a listed node that udev has not made") << DiscoveryCase{
        .proc = card0, .cards = "comedi:/dev/comedi0 unusable", .chosen = "comedi:/dev/comedi0"};
}

void CardDiscoveryTest::found() {
    QFETCH(DiscoveryCase, row);
    // A structured binding must name every field, in the order of declaration, so a new field in
    // DiscoveryCase stops the build here until it is taken in.
    const auto& [proc, nodes, list, attached, pci, uid, rawIo, lockdown, cards, chosen, told] = row;
    Machine machine;
    machine.fake.uid = machine.fake.euid = uid;
    machine.fake.rawIo = rawIo;
    // The user can take a lock in every row, so a raw card that is unusable here is so for the
    // reason its row is about. The lock's own cases are in rawCardNeedsItsLock.
    machine.LockFolderOfTheGroup(true);
    // The brackets mark the mode in force, as in the kernel's own file, so a row with "integrity"
    // writes "[integrity]".
    machine.fake.WriteLockdown(("[" + lockdown + "]\n").toLatin1().constData());
    machine.nodes = Nodes(nodes);
    if (proc != "-") {
        // Latin-1 gives one byte for each character, so \xff reaches the file as that single byte.
        // toStdString on the QString itself would write UTF-8, two bytes for it, and the row with
        // bytes that are not UTF-8 would test something else.
        machine.Write("proc-comedi", ProcComedi(proc.toLatin1().toStdString()));
    }
    if (list != "-") {
        machine.fake.ListCards(list.toStdString());
    }
    if (attached != "-") {
        machine.Write("run/attached", attached.toStdString());
    }
    if (pci) {
        QVERIFY(machine.PciComediCard(0));
    }
    CardHost host = machine.Host();

    Result<CardSearch> search = FindCards(host);
    QVERIFY2(search.ok(), search.failure.error.c_str());
    QCOMPARE(Cards(*search.value), cards);
    // No choice is turned into an empty string, which matches the default of the row's chosen
    // field.
    QCOMPARE(QString::fromStdString(ChosenSetting(*search.value).value_or("")), chosen);
    std::string reason = NoChoiceReason(*search.value);
    // Joined to the reason so that a row's pieces may come from either text.
    for (const auto& passed : search.value->passedOver) {
        reason += "\n" + passed;
    }
    const std::string dir = machine.fake.dir.path().toStdString();
    // The position need not move on after a replacement, because "{dir}" has no slash and cannot
    // contain the absolute path that is searched for.
    for (size_t at = 0; (at = reason.find(dir, at)) != std::string::npos;) {
        reason.replace(at, dir.size(), "{dir}");
    }
    for (const QString& part : told) {
        QVERIFY2(reason.find(part.toStdString()) != std::string::npos,
                 qPrintable(QString::fromStdString(reason) + "\n  lacks: " + part));
    }
    // Added after the row's pieces were looked for, so these texts cannot satisfy told. They are
    // here only to go through the character check below.
    for (const FoundCard& card : search.value->cards) {
        reason += "\n" + card.described + "\n" + card.unusable.value_or(Failure{}).error;
    }
    // Text from /proc/comedi must come out as printable ASCII, 0x20 to 0x7E, plus the newlines.
    // Bytes from 0x80 up fail on either kind of char: as negative numbers they are below 0x20, as
    // positive ones they are above 0x7E.
    for (char c : reason) {
        QVERIFY2(c == '\n' || (c >= 0x20 && c < 0x7F), qPrintable(QString::fromStdString(reason)));
    }
    // Looking reaches no port: the nodes are looked at, and only those that are Comedi devices
    // this user may open are asked for their subdevices.
    for (const auto& call : machine.comediCalls) {
        QVERIFY2(call.rfind("stat ", 0) == 0 || call.rfind("open ", 0) == 0, call.c_str());
        // The first five characters are "open ", the rest is the path. at() throws for a path that
        // is not among the nodes, so opening a node that does not exist fails the test as well.
        if (call.rfind("open ", 0) == 0) {
            const NodeInfo& node = machine.nodes.at(call.substr(5));
            QVERIFY2(node.characterDevice && node.major == COMEDI_MAJOR && node.mayOpen,
                     call.c_str());
        }
    }
    QCOMPARE(Touching(machine.fake.calls), std::string());
    if (pci) {
        QCOMPARE(search.value->cards.front().pciSlot, std::string(kSlot));
    }
}

// In these rows the search itself fails, as opposed to finding an unusable card: one card list or
// /proc/comedi that cannot be relied on gives no result at all.
void CardDiscoveryTest::cannotLook_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("told");
    QTest::newRow("card list writable by its group")
        << "list"
        << "the card list {dir}/etc/cards is refused: the file {dir}/etc/cards is "
           "writable by its group (mode 0664)";
    QTest::newRow("card list not root's")
        << "owner"
        << "the card list {dir}/etc/cards is refused: the file {dir}/etc/cards is "
           "owned by user 1000, not root";
    // A folder in the file's place fails to read for any user, root included, while a file without
    // read permission would still be readable when the tests run as root.
    QTest::newRow("/proc/comedi unreadable") << "proc"
                                             << "cannot read {dir}/proc-comedi (Is a directory)";
}

void CardDiscoveryTest::cannotLook() {
    QFETCH(QString, what);
    QFETCH(QString, told);
    Machine machine;
    // The list is a good one at first, so what each row changes afterwards is the only thing
    // wrong.
    machine.fake.ListCards("0x300\n");
    if (what == "list") {
        ::chmod(machine.fake.Path("etc/cards").c_str(), 0664);
    } else if (what == "owner") {
        // The owner is faked, since the real file belongs to whoever runs the tests.
        machine.fake.fileOwner = 1000;
    } else {
        QVERIFY(QDir().mkpath(machine.fake.dir.filePath("proc-comedi")));
    }
    CardHost host = machine.Host();
    Result<CardSearch> search = FindCards(host);
    QVERIFY(!search.ok());
    QString error =
        QString::fromStdString(search.failure.error).replace(machine.fake.dir.path(), "{dir}");
    QVERIFY2(error.contains(told), qPrintable(error));

    // The run with no setting is told the same, and reaches nothing.
    StderrCapture err;
    // The default settings stand for KIVLIB_CARD unset. A failed search is not a refusal to start:
    // the ports count as open with no card behind them, and the message carries the cause.
    CardAccess access = PrepareCardAccess(PortSettings{}, host);
    QVERIFY(access.portsOpen());
    QVERIFY(!access.cardFound());
    QVERIFY2(QString::fromStdString(access.message)
                 .replace(machine.fake.dir.path(), "{dir}")
                 .contains(told),
             access.message.c_str());
    QCOMPARE(Touching(machine.fake.calls), std::string());
}

// A capability holder may use a listed card only where it can take the card's lock: as a member
// of the group that shares the locks' folder with root. A card the program would refuse at its
// lock is not called usable.
void CardDiscoveryTest::rawCardNeedsItsLock_data() {
    // An empty told means that the card must be usable and that no reason may be given.
    QTest::addColumn<QString>("folder");  // "group": root:iocard 1770; "none", "everyone" (0777)
    QTest::addColumn<bool>("member");
    QTest::addColumn<QString>("cards");
    QTest::addColumn<QString>("told");
    QTest::newRow("a member of iocard") << "group" << true << "0x300"
                                        << "";
    QTest::newRow("not a member")
        << "group" << false << "0x300 unusable"
        << "the cards' locks are kept in {dir}/lock, where only root and the members of the "
           "group iocard may take one, and this user is not in it; add yourself with sudo "
           "adduser $USER iocard";
    QTest::newRow("no folder of locks")
        << "none" << true << "0x300 unusable"
        << "the folder for the cards' locks, {dir}/lock, does not exist";
    // Membership is true in this row, so the mode 0777 alone has to make the card unusable.
    QTest::newRow("a folder everyone may write")
        << "everyone" << true << "0x300 unusable"
        << "the folder for the cards' locks, {dir}/lock, may be written by everyone";
}

void CardDiscoveryTest::rawCardNeedsItsLock() {
    QFETCH(QString, folder);
    QFETCH(bool, member);
    QFETCH(QString, cards);
    QFETCH(QString, told);
    Machine machine;
    // The capability is given in every row, so that only the lock decides.
    machine.fake.rawIo = true;
    machine.LockFolderOfTheGroup(member);
    if (folder == "none") {
        // rmdir removes only an empty folder, so the check stops the test if the folder could not
        // be taken away and the row would have tested nothing.
        QVERIFY(QDir(machine.fake.dir.path()).rmdir("lock"));
    } else if (folder == "everyone") {
        ::chmod(machine.fake.Path("lock").c_str(), 0777);
    }
    machine.fake.ListCards("0x300\n");
    CardHost host = machine.Host();

    Result<CardSearch> search = FindCards(host);
    QVERIFY2(search.ok(), search.failure.error.c_str());
    QCOMPARE(Cards(*search.value), cards);
    const QString whyNot =
        QString::fromStdString(search.value->cards.front().unusable.value_or(Failure{}).error)
            .replace(machine.fake.dir.path(), "{dir}");
    // The empty case is split off because contains() is true for an empty string, which would let
    // a card with an unexpected reason pass.
    QVERIFY2(told.isEmpty() ? whyNot.isEmpty() : whyNot.contains(told), qPrintable(whyNot));
    // Only looked: no folder made, no lock file opened.
    for (const auto& call : machine.fake.calls) {
        QVERIFY2(call.rfind("mkdir", 0) != 0 && call.find("open lock") == std::string::npos,
                 call.c_str());
    }
}

// A listed card whose ports the kernel's 8255 driver holds, or may hold for all this user can
// see, is not usable: the program would refuse it.
void CardDiscoveryTest::rawCardHeldByADriver_data() {
    QTest::addColumn<uint>("uid");
    QTest::addColumn<QString>("ioports");
    QTest::addColumn<QString>("told");
    // Two ranges of four ports, 0x300 to 0x303 and 0x304 to 0x307, are the two chips of a card at
    // 0x300. The message names the first range that clashes.
    QTest::newRow("root, who sees the driver's ports")
        << 0u << "0000-0cf7 : PCI Bus 0000:00\n  0300-0303 : 8255\n  0304-0307 : 8255\n"
        << "ports 0x300-0x303 are held by the kernel's driver 8255";
    // The kernel prints zeros for the addresses to a user without enough rights, so only the name
    // 8255 is left to go by. Since 0x300 cannot be ruled out, the card counts as unusable.
    QTest::newRow("a capability holder, who does not")
        << 1000u << "0000-0000 : PCI Bus 0000:00\n  0000-0000 : 8255\n  0000-0000 : 8255\n"
        << "the kernel's 8255 driver holds ports this user cannot see";
}

void CardDiscoveryTest::rawCardHeldByADriver() {
    QFETCH(uint, uid);
    QFETCH(QString, ioports);
    QFETCH(QString, told);
    Machine machine;
    machine.fake.uid = machine.fake.euid = uid;
    machine.fake.rawIo = true;
    machine.LockFolderOfTheGroup(true);
    // There is a Comedi device but no record linking it to 0x300, so the listed card is not merged
    // with it and both appear.
    machine.nodes = Nodes({"0"});
    machine.Write("proc-comedi",
                  ProcComedi(" 0: 8255                 8255                    2\n"));
    machine.Write("ioports", ioports.toStdString());
    machine.fake.ListCards("0x300\n");
    CardHost host = machine.Host();
    Result<CardSearch> search = FindCards(host);
    QVERIFY2(search.ok(), search.failure.error.c_str());
    QCOMPARE(Cards(*search.value), QString("comedi:/dev/comedi0, 0x300 unusable"));
    // The listed card comes after the Comedi ones, so it is the last.
    const std::string whyNot = search.value->cards.back().unusable.value_or(Failure{}).error;
    // Besides the cause, the reason has to offer the setting that does reach a card, the Comedi
    // node.
    QVERIFY2(whyNot.find(told.toStdString()) != std::string::npos &&
                 whyNot.find("KIVLIB_CARD=comedi:/dev/comedi0") != std::string::npos,
             whyNot.c_str());
}

// The one card found is opened as its setting would open it, and the message says so.
void CardDiscoveryTest::runWithNoSetting() {
    FakeMachine fake;
    // A FakeComedi is used because the device has to open here, which Machine's own seam does not
    // allow.
    FakeComedi comedi;
    fake.WriteFile("proc-comedi",
                   ProcComedi(" 0: 8255                 8255                    2\n"));
    CardHost host = fake.Host();
    const ComediCalls calls = comedi.Calls();
    // The host keeps a pointer to this local copy of the calls, so calls must live as long as the
    // host is used.
    host.comedi = &calls;
    StderrCapture err;
    CardAccess access = PrepareCardAccess(PortSettings{}, host);
    QVERIFY2(access.portsOpen() && access.cardFound(), access.message.c_str());
    // A Comedi card is given the program's own constant as its base, and not an address read from
    // the machine.
    QCOMPARE(access.facts.base, static_cast<int32_t>(kComediCardBase));
    QCOMPARE(access.facts.kind, CardKind::KernelDriver);
    QCOMPARE(access.facts.setting, std::string("comedi:/dev/comedi0"));
    QVERIFY(access.facts.foundByItself);
    QVERIFY2(access.message.rfind("found by itself (KIVLIB_CARD is unset, and it is the one card "
                                  "found): Comedi device /dev/comedi0 (driver 8255, board 8255), "
                                  "subdevices 0 and 1",
                                  0) == 0,
             access.message.c_str());
    // Opening the card must neither read nor write its lines, and the check below wants nothing on
    // stderr either, as the message already says which card was taken.
    QCOMPARE(comedi.AccessCalls(), 0L);
    QCOMPARE(err.Text(), std::string());
}

// A raw card found by itself is checked against the card list twice, when it is found and when
// it is taken: each of the list's warnings is still said once.
void CardDiscoveryTest::foundRawCardWarnsOnce() {
    Machine machine;
    machine.fake.rawIo = true;
    machine.LockFolderOfTheGroup(true);
    // Only the first line names a card, so it is the one found. Its base leaves a remainder of 1
    // when divided by 8, which earns a warning but no refusal. The other two lines cause a warning
    // each and add no card.
    machine.fake.ListCards("0x301\nattach\nport 0x310\n");
    CardHost host = machine.Host();
    StderrCapture err;
    CardAccess access = PrepareCardAccess(PortSettings{}, host);
    QVERIFY2(access.portsOpen() && access.cardFound(), access.message.c_str());
    QVERIFY(access.facts.foundByItself);
    const QString said = QString::fromStdString(err.Text());
    for (const char* warning : {"base 0x301 is not on an 8-port boundary",
                                "attach needs the card's I/O base, as in attach 0x300",
                                "line 3: \"port 0x310\" is ignored"}) {
        // Exactly one: zero would mean a lost warning, two that both readings of the list spoke.
        QVERIFY2(said.count(QString::fromLatin1(warning)) == 1, qPrintable(said));
    }
}

// What the records learn of a card found by itself: the attach line's base of an ISA card the
// kernel's Comedi driver runs, and the identity of a PCI card it runs (found, or named by its
// node).
void CardDiscoveryTest::factsOfTheCardFound() {
    // Each way gets a fresh Machine, so files written for one cannot leak into the next.
    for (const char* way : {"attach line", "PCI card found", "PCI card named"}) {
        Machine machine;
        machine.fake.uid = machine.fake.euid = 0;
        FakeComedi comedi;
        const bool pci = std::string(way) != "attach line";
        machine.Write("proc-comedi", ProcComedi(pci ? " 0: 8255_pci             pci-dio48h      "
                                                      "        2\n"
                                                    : " 0: 8255                 8255          "
                                                      "          2\n"));
        if (pci) {
            QVERIFY(machine.PciComediCard(0));
            const std::string device = std::string("devices/") + kSlot + "/";
            // The identity is written as sysfs has it, a hexadecimal number and a newline in each
            // file. The first pair is spelled out because it fixes the element type for the bare
            // braces after it.
            for (const auto& [file, id] : {std::pair{"vendor", "0x494f"},
                                           {"device", "0x0c50"},
                                           {"subsystem_vendor", "0x494f"},
                                           {"subsystem_device", "0x0c50"}}) {
                machine.Write((device + file).c_str(), std::string(id) + "\n");
            }
        } else {
            // Both are needed: the attach line makes 0x300 a card for Comedi, and the record says
            // which node it became.
            machine.fake.ListCards("attach 0x300\n");
            machine.Write("run/attached", "0x300 /dev/comedi0\n");
        }
        CardHost host = machine.Host();
        const ComediCalls calls = comedi.Calls();
        host.comedi = &calls;
        StderrCapture err;
        const bool named = std::string(way) == "PCI card named";
        // Naming the node must give the same facts as finding it, PCI identity included. Only
        // foundByItself may differ.
        CardAccess access = PrepareCardAccess(
            named ? PortSettings{"comedi:/dev/comedi0", std::nullopt, std::nullopt}
                  : PortSettings{},
            host);
        QVERIFY2(access.cardFound(), access.message.c_str());
        const CardFacts& facts = access.facts;
        QCOMPARE(facts.kind, CardKind::KernelDriver);
        QCOMPARE(facts.setting, std::string("comedi:/dev/comedi0"));
        QCOMPARE(facts.foundByItself, !named);
        QCOMPARE(facts.comediNode, std::string("/dev/comedi0"));
        if (pci) {
            // A PCI card has no attach line, so this stays without a value, and an ISA card in
            // turn has an empty slot.
            QCOMPARE(facts.attachedBase, std::optional<uint32_t>());
            QCOMPARE(facts.pciSlot, std::string(kSlot));
            QCOMPARE(facts.pciIds, std::optional(PciIds{0x494f, 0x0c50, 0x494f, 0x0c50}));
        } else {
            QCOMPARE(facts.attachedBase, std::optional<uint32_t>(0x300));
            QCOMPARE(facts.pciSlot, std::string());
        }
    }
}

void CardDiscoveryTest::nodeVanishesBeforeOpening() {
    FakeMachine fake;
    FakeComedi comedi;
    comedi.openErrno = ENOENT;  // there when looked at, gone when opened
    fake.WriteFile("proc-comedi",
                   ProcComedi(" 0: 8255                 8255                    2\n"));
    CardHost host = fake.Host();
    const ComediCalls calls = comedi.Calls();
    host.comedi = &calls;
    StderrCapture err;
    CardAccess access = PrepareCardAccess(PortSettings{}, host);
    QVERIFY(access.portsOpen());
    QVERIFY(!access.cardFound());
    // The message has to say both that the card was found by itself and what went wrong with its
    // setting, since this user never typed the setting it names.
    QVERIFY2(access.message.find("found by itself") != std::string::npos &&
                 access.message.find("KIVLIB_CARD=comedi:/dev/comedi0: /dev/comedi0 does not "
                                     "exist") != std::string::npos,
             access.message.c_str());
    QCOMPARE(comedi.AccessCalls(), 0L);
}

// --list and --list --json over two cards, one of which this user may not open, and over one.
void CardDiscoveryTest::listing() {
    Machine machine;
    machine.nodes = Nodes({"0", "1-"});
    machine.Write("proc-comedi",
                  ProcComedi(" 0: 8255_pci             pci-dio48h              2\n"
                             " 1: 8255                 8255                    2\n"));
    // Only minor 0 is linked to a PCI device, which is why the second card's pci is null below.
    QVERIFY(machine.PciComediCard(0));
    CardHost host = machine.Host();
    CommandOutcome json = ListCards(FindCards(host), true);
    QCOMPARE(json.exitStatus, 0);
    QJsonParseError error;
    QJsonObject root =
        QJsonDocument::fromJson(QByteArray::fromStdString(json.out), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    // Two cards, so nothing is chosen, although only the first is usable.
    QVERIFY(root["chosen"].isNull());
    QJsonArray cards = root["cards"].toArray();
    QCOMPARE(cards.size(), 2);
    QJsonObject first = cards[0].toObject();
    QCOMPARE(first["setting"].toString(), QString("comedi:/dev/comedi0"));
    QCOMPARE(first["usable"].toBool(), true);
    QVERIFY(first["why_not"].isNull());
    QCOMPARE(first["node"].toString(), QString("/dev/comedi0"));
    QCOMPARE(first["driver"].toString(), QString("8255_pci"));
    QCOMPARE(first["board"].toString(), QString("pci-dio48h"));
    QCOMPARE(first["subdevices"].toInt(), 2);
    QCOMPARE(first["pci"].toString(), QString(kSlot));
    QCOMPARE(first["reached_through"].toString(), QString("Comedi"));
    QJsonObject second = cards[1].toObject();
    QCOMPARE(second["usable"].toBool(), false);
    QVERIFY2(second["why_not"].toString().contains("not in the group iocard"),
             qPrintable(second["why_not"].toString()));
    QVERIFY(second["pci"].isNull());

    CommandOutcome human = ListCards(FindCards(host), false);
    QCOMPARE(human.exitStatus, 0);
    QVERIFY2(human.out.rfind("2 cards found:\n  comedi:/dev/comedi0  usable\n    Comedi device "
                             "/dev/comedi0 (driver 8255_pci, board pci-dio48h), 2 digital I/O "
                             "subdevices of 24 lines, PCI device 0000:03:00.0; reached through "
                             "Comedi\n  comedi:/dev/comedi1  not usable\n",
                             0) == 0,
             human.out.c_str());
    QVERIFY2(human.out.find("    why not: cannot open /dev/comedi1 (Permission denied)") !=
                 std::string::npos,
             human.out.c_str());

    // The host from above is still good, because it looks at the nodes and files at each search.
    // With one card left the listing names it as chosen.
    machine.nodes = Nodes({"0"});
    machine.Write("proc-comedi",
                  ProcComedi(" 0: 8255_pci             pci-dio48h              2\n"));
    root = QJsonDocument::fromJson(QByteArray::fromStdString(ListCards(FindCards(host), true).out))
               .object();
    QCOMPARE(root["chosen"].toString(), QString("comedi:/dev/comedi0"));

    // A list that cannot be read: status 2 and why.
    machine.fake.ListCards("0x300\n");
    ::chmod(machine.fake.Path("etc/cards").c_str(), 0666);
    // Mode 0666 lets others write the list, so the search fails as a whole. With JSON asked for,
    // the cause goes to stderr and the output is still valid JSON with the single key "error".
    CommandOutcome refused = ListCards(FindCards(host), true);
    QCOMPARE(refused.exitStatus, 2);
    QVERIFY2(refused.err.find("cannot look for cards: the card list ") != std::string::npos,
             refused.err.c_str());
    QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(refused.out)).object().keys(),
             QStringList{"error"});
}

// --list on a PC where nothing is found: the steps to set a card up in lines read at a glance,
// and no advice to run --list, which is what ran.
void CardDiscoveryTest::listingWithNoCard() {
    Machine machine;
    CommandOutcome human = ListCards(FindCards(machine.Host()), false);
    QCOMPARE(human.exitStatus, 0);
    const QString out = QString::fromStdString(human.out);
    QVERIFY2(out.startsWith("No card found.\nLooked at:\n"), qPrintable(out));
    for (const char* told :
         {"With KIVLIB_CARD unset, a run uses no card. To set a card up:\n  - a PCI card's",
          "sudo modprobe", "attach BASE", "sudo dio-loopback-attach",
          "add yourself to the group iocard", "KIVLIB_CARD or --card", "comedi:/dev/comediN"}) {
        QVERIFY2(out.contains(told), qPrintable(QString(told) + " is not in:\n" + out));
    }
    // The reason a run gives when nothing is found does advise --list, as the row "nothing at all"
    // checks, so the listing cannot print that text unchanged.
    QVERIFY2(!out.contains("--list"), qPrintable(out));
    // The steps' lines (what was looked at names this test's own long paths).
    for (const QString& line : out.mid(out.indexOf("To set a card up:")).split('\n')) {
        // The heading was found by the loop above, so indexOf has a position to cut from.
        QVERIFY2(line.size() <= 80, qPrintable("longer than 80 columns: " + line));
    }
}

// The 8255 driver attaches even where another driver holds a chip's ports, and leaves that
// subdevice unused: such a device is no card, however /proc/comedi counts its subdevices.
void CardDiscoveryTest::chipWithoutItsPorts() {
    FakeMachine fake;
    FakeComedi comedi;
    FakeSubdevice unused;
    // This is how such a subdevice shows itself once the device is open: its type is unused and it
    // has no channels. /proc/comedi still says 2, so the count alone would pass it as a card.
    unused.type = COMEDI_SUBD_UNUSED;
    unused.channels = 0;
    comedi.subdevices = {ChipSubdevice(0), unused};
    fake.WriteFile("proc-comedi",
                   ProcComedi(" 0: 8255                 8255                    2\n"));
    CardHost host = fake.Host();
    const ComediCalls calls = comedi.Calls();
    host.comedi = &calls;
    Result<CardSearch> search = FindCards(host);
    QVERIFY2(search.ok(), search.failure.error.c_str());
    QCOMPARE(search.value->cards.size(), size_t{0});
    // The device must not vanish without a word: it is passed over, with the number of 8255s in
    // use, here 1 where 2 are needed.
    QCOMPARE(search.value->passedOver.size(), size_t{1});
    QVERIFY2(search.value->passedOver[0].find(
                 "/dev/comedi0 (driver 8255, board 8255, 2 "
                 "subdevices): 1 of its subdevices are 8255s in use") != std::string::npos,
             search.value->passedOver[0].c_str());
    QCOMPARE(comedi.AccessCalls(), 0L);
    // Looking at the subdevices opens the device, so the search has to close it again and leave no
    // subdevice locked, or the run that follows could find it busy.
    QVERIFY(!comedi.isOpen);
    QVERIFY(!comedi.AnyLocked());
}

// The record as dio-loopback-attach writes it, its comment line first, and lines of no use.
void CardDiscoveryTest::attachedRecord() {
    // A line counts only if it is a base and a Comedi node, with at most a comment behind them.
    // Dropped are a node number of 16, a node that is not Comedi's, a missing node, a PCI slot in
    // place of a base and a third word. A bad line does not spoil the good ones before it.
    const std::map<uint32_t, std::string> record = ParseAttachedRecord(
        "# Written by dio-loopback-attach: each card it attached, and its node.\n"
        "0x300 /dev/comedi0\n"
        "0x310 /dev/comedi1  # the second\n"
        "0x320 /dev/comedi16\n"
        "0x330 /dev/sda\n"
        "0x340\n"
        "pci:0000:03:00.0 /dev/comedi2\n"
        "0x350 /dev/comedi3 extra");
    const std::map<uint32_t, std::string> expected{{0x300, "/dev/comedi0"},
                                                   {0x310, "/dev/comedi1"}};
    QCOMPARE(record, expected);
}

// The tests need no display, so the main made here runs them without a GUI application. The moc
// file follows because the class with Q_OBJECT is defined in this source and not in a header.
QTEST_GUILESS_MAIN(CardDiscoveryTest)
#include "tst_card_discovery.moc"
