// A real tool run on a file a test made (qpdf, pdftotext, ImageMagick): its exit status and
// what it printed, standard output then standard error.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

struct ToolRun {
    int status = -1;  // -1 when it did not run to its end
    QString out;
};

inline ToolRun RunTool(const QString& program, const QStringList& args) {
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        return {-1, program + " did not finish: " + process.errorString()};
    }
    return {process.exitCode(),
            QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError())};
}
