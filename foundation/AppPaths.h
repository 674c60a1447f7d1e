#pragma once
// Per-user locations of the program and the lookup of external tools.
// Every function is safe from any thread; directories are created on demand.

#include <QString>

namespace velmarinth {

class AppPaths {
public:
    static QString userDataDir();     // QStandardPaths::AppDataLocation
    static QString settingsPath();    // <data>/settings.json
    static QString identityKeyPath(); // <data>/identity.key
    static QString logsDir();         // <data>/logs
    static QString logFilePath();     // <data>/logs/airplay.log
    static QString sessionsDir();     // <data>/sessions

    // Private per-user directory (0700) for sockets and lock files:
    // $XDG_RUNTIME_DIR/velmarinth, else a checked 0700 folder of our own.
    static QString runtimeDir();

    // Found once per process: beside the program first, then on PATH, else
    // the bare name.
    static QString ffmpegPath();
    static QString ffprobePath();

    static QString findTool(const QString &name);
    static QString ensureDir(const QString &path);
};

} // namespace velmarinth
