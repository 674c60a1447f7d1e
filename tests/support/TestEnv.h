#pragma once
// Every test process runs with a private HOME and XDG tree, so no test reads
// or writes the real user's files, and with the program's identity set.

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace velmarinth::test {

class TestEnv {
public:
    // Call before the QCoreApplication exists.
    static void setUp();
    // The root of this process's private tree.
    static QString root();

    static QString sourceDir();  // VELMARINTH_SOURCE_DIR
    static QString binaryDir();  // VELMARINTH_BINARY_DIR
    static QString python();     // Python with the Debian test modules
    // Environment for child processes of the program's own binaries.
    static QProcessEnvironment childEnvironment();
};

// Runs a program to completion (argument list, no shell); returns exit code,
// -1 when it did not start or crashed, -2 on time-out. Output merged.
int runProcess(const QString &program, const QStringList &args, QByteArray *output = nullptr,
               int timeoutMs = 60000, const QByteArray &input = {},
               const QProcessEnvironment &env = QProcessEnvironment());

// Runs a Python script (from tests/) with VELMARINTH_PYTHON.
int runPython(const QStringList &args, QByteArray *output = nullptr, int timeoutMs = 60000,
              const QByteArray &input = {});

} // namespace velmarinth::test
