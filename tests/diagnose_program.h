// The built diagnosis program run as a test station runs it, with the settings given.
#pragma once

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

struct ProgramRun {
    int exitStatus = -1;
    QString out;
    QString err;
};

// Runs the built program with only the settings given here in its environment, of the port
// library's and the history's; the history and the shared history are off unless a test names
// them. `shell`, when given, is run first by sh in the same process (e.g. "ulimit -f 40").
inline ProgramRun RunProgram(const QStringList& args, const QMap<QString, QString>& settings,
                             const QString& shell = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"KIVLIB_CARD", "KIVLIB_PORTS", "KIVLIB_TRACE"}) {
        environment.remove(name);
    }
    environment.insert("KIVLIB_HISTORY", "off");
    // The machine's own shared history is no test's business.
    environment.insert("KIVLIB_HISTORY_SHARED", "off");
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        environment.insert(it.key(), it.value());
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    if (shell.isEmpty()) {
        process.start(DIAGNOSE_PROGRAM, args);
    } else {
        process.start("sh",
                      QStringList{"-c", shell + "; exec \"$0\" \"$@\"", DIAGNOSE_PROGRAM} + args);
    }
    ProgramRun run;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        run.err = "the program did not finish normally: " + process.errorString();
        return run;
    }
    run.exitStatus = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// The program's arguments as the command takes them.
inline std::vector<std::string> Arguments(const QStringList& args) {
    std::vector<std::string> arguments;
    for (const QString& arg : args) {
        arguments.push_back(arg.toStdString());
    }
    return arguments;
}

inline QByteArray FileContents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
