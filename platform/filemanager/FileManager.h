#pragma once
// Shows a file in the desktop's file manager ("Show in Folder"): the folder
// that holds it opens with the file selected where the desktop offers the
// freedesktop FileManager1 service on the session bus, else the folder alone
// opens through xdg-open.
//
// GUI thread (the D-Bus call waits up to a few seconds for the reply).

#include <QString>

namespace velmarinth {

class FileManager {
public:
    virtual ~FileManager() = default;
    // True when the request was handed to the desktop.
    virtual bool showInFolder(const QString &filePath) = 0;
};

// The desktop's file manager as described above.
class DesktopFileManager : public FileManager {
public:
    // Both are for tests: the program xdg-open stands for and how long the
    // D-Bus reply is waited for.
    explicit DesktopFileManager(QString opener = QStringLiteral("xdg-open"), int replyTimeoutMs = 3000);
    bool showInFolder(const QString &filePath) override;

    // How the last request went: "FileManager1", "xdg-open" or empty when
    // neither could be used.
    QString lastRoute() const { return m_lastRoute; }

private:
    bool askFileManager1(const QString &absolutePath);
    QString m_opener;
    int m_replyTimeoutMs;
    QString m_lastRoute;
};

} // namespace velmarinth
