// Small sysfs trees for PCI discovery: <dir>/devices/<slot>/resource as the kernel writes it,
// and the device's driver link.
#pragma once

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>

struct Bar {
    quint64 start;
    quint64 end;
    quint64 flags;
};

// Flags as real devices show them: an I/O BAR, a 32-bit memory BAR.
inline constexpr quint64 kIoBarFlags = 0x40101;
inline constexpr quint64 kMemBarFlags = 0x40200;
inline constexpr Bar kUnusedBar{0, 0, 0};

inline QByteArray ResourceFile(QList<Bar> bars) {
    while (bars.size() < 13) {  // six BARs, the ROM, six SR-IOV windows
        bars.append(kUnusedBar);
    }
    QByteArray text;
    for (const Bar& bar : bars) {
        text += QString::asprintf("0x%016llx 0x%016llx 0x%016llx\n", bar.start, bar.end, bar.flags)
                    .toLatin1();
    }
    return text;
}

// The first 64 bytes of a configuration space with this command register.
inline QByteArray ConfigSpace(quint16 command) {
    QByteArray config(64, '\0');
    config[4] = static_cast<char>(command & 0xFF);
    config[5] = static_cast<char>(command >> 8);
    return config;
}

inline bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Returns false when the tree could not be made. An empty `config` leaves the file out.
inline bool MakePciDevice(const QString& devicesDir, const QString& slot,
                          const QByteArray& resource, const QString& driver = QString(),
                          const QByteArray& config = QByteArray()) {
    QString device = devicesDir + "/" + slot;
    if (!QDir().mkpath(device) || !WriteFile(device + "/resource", resource)) {
        return false;
    }
    if (!config.isEmpty() && !WriteFile(device + "/config", config)) {
        return false;
    }
    // As sysfs has it: a link into the driver's folder, which need not exist here.
    return driver.isEmpty() ||
           QFile::link("../../../bus/pci/drivers/" + driver, device + "/driver");
}
