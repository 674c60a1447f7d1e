#pragma once
// The one entry point through which the program would read text out of a
// picture (copying the live screen's text, titling snapshots, the text near
// a promoted click). There is no recognition backend: the engine says so once
// when it is made, isAvailable() is false and extractText() finds nothing.
// Every caller asks isAvailable() first and takes its own "unavailable" path.
//
// isAvailable and extractText are virtual so that callers' tests can give a
// stand-in engine and exercise their "available" branches.
//
// Threads: a QObject of the GUI thread; both calls are quick and touch no
// state, so callers may also make them from their own worker.

#include <QImage>
#include <QObject>
#include <QString>

namespace velmarinth::ai {

class OCREngine : public QObject {
    Q_OBJECT
public:
    explicit OCREngine(QObject *parent = nullptr);
    ~OCREngine() override;

    virtual bool isAvailable() const;
    // The text recognised in the image; empty when nothing is recognised.
    virtual QString extractText(const QImage &image);

signals:
    // The results of an asynchronous recognition (none runs here).
    void textExtracted(const QString &text);
    void error(const QString &message);
};

} // namespace velmarinth::ai
