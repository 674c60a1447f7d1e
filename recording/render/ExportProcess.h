#pragma once
// Helpers that keep long exports from starving the rest of the machine: the
// thread budgets of an export, the "-threads" argument, a lower scheduling
// priority for export threads and export child processes. An export's
// child process ends with the program through endWithProgram, which every
// outside tool shares (foundation/ToolRunner.h).
//
// Pure functions, except lowerThreadPriority (the calling thread only) and
// startBelowNormalPriority (the given process object, on its owner's
// thread).

#include "foundation/ToolRunner.h"

#include <QStringList>

class QProcess;

namespace velmarinth::recording {

// The nice value export threads and export child processes run at. Linux
// has no priority classes; nice 10 leaves a mirror session or a recording at
// nice 0 most of the CPU whenever both want it.
inline constexpr int kExportNice = 10;

// Captured when an export starts.
struct ExportThreadPolicy {
    int cores = 1;          // QThread::idealThreadCount()
    bool mirroring = false; // a mirror session is active
    bool recording = false; // a recording is running

    bool busy() const { return mirroring || recording; }
    // 1 when busy, else cores / 4 within 1..2.
    int decoderThreads() const;
    // 2 when busy, else cores / 2 within 1..4.
    int encoderThreads() const;
    // 1 when busy, else cores / 3 within 1..4.
    int paintThreads() const;
};

// {"-threads", n}; n below 1 is written as 1.
QStringList threadsArgs(int n);

// Lowers the calling thread to kExportNice (never raises it: a thread that
// already runs nicer stays as it is). Errors are ignored; an export at the
// normal priority still works.
void lowerThreadPriority();

// Makes `process` start at kExportNice. Call before start(). A child-process
// modifier set earlier on the object keeps running, before the new one.
void startBelowNormalPriority(QProcess &process);

} // namespace velmarinth::recording
