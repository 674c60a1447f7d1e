#pragma once
// The rules every JSON file of a session folder is read and written by
// (project.json, session.json, clicks.json). Session folders may come from
// someone else, so:
// - a file is taken only when it lies inside the folder after following
//   links, is a regular file and is not larger than its kind allows;
// - a file is rewritten whole through a temporary file and a rename, and the
//   result of the write is checked;
// - a file that exists but holds no readable JSON object is never replaced:
//   whatever it holds stays for the user to look at.
//
// Stateless free functions (FileBytes is a plain owner); any thread.

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QString>

namespace velmarinth::recording {

// Largest project.json and session.json read or checked before a rewrite.
inline constexpr qint64 kMaxSessionJsonBytes = 64ll * 1024 * 1024;

// `name` inside `folder`, or an empty text when the name is empty or
// absolute, climbs with "..", the folder does not exist, or the file (or,
// for a file not there yet, its parent folder) resolves outside the folder.
QString sessionFilePath(const QString &folder, const QString &name);

// The bytes of one regular file, read whole. (Not mapped: a file cut short
// by another program while mapped would kill the process.) Anything else at
// the path, a FIFO or device put there while the file is being opened
// included, is NotRegular at once, never waited on.
class FileBytes {
public:
    enum class Status { Ok, Missing, NotRegular, TooLarge, Unreadable };

    Status open(const QString &path, qint64 maxBytes);
    const char *data() const { return m_bytes.constData(); }
    qsizetype size() const { return m_bytes.size(); }
    const QByteArray &bytes() const { return m_bytes; }
    // Why open failed, for a warning.
    const QString &errorText() const { return m_error; }

private:
    QByteArray m_bytes;
    QString m_error;
};

// Opens `path` for reading into `file` (not open yet) under the same rule:
// only a regular file, never waiting on a FIFO. false with the reason
// otherwise. For readers that stream a file, such as a picture decoder.
bool openRegularFile(const QString &path, QFile &file, QString *errorText = nullptr);

struct JsonObjectFile {
    enum class State { Object, Missing, Unreadable, Malformed };
    State state = State::Missing;
    QJsonObject object; // filled for State::Object (may be empty: "{}")
    QString errorText;  // why it could not be used
};

// Reads a file that should hold one JSON object.
JsonObjectFile readJsonObjectFile(const QString &path, qint64 maxBytes = kMaxSessionJsonBytes);

// `name` of `folder` read as above, from the file sessionFilePath admits:
// a name it refuses (a link that leads out of the folder) is Unreadable,
// a name that is not there Missing.
JsonObjectFile readSessionJsonFile(const QString &folder, const QString &name,
                                   qint64 maxBytes = kMaxSessionJsonBytes);

// True when `path` may be replaced: it does not exist, is empty (white space
// only) or holds a JSON object. Otherwise false, with the reason.
bool canReplaceJsonFile(const QString &path, QString *whyNot = nullptr);

// Writes the object as indented UTF-8 JSON through a temporary file that
// replaces `path` only when complete. Refuses to replace a file that
// canReplaceJsonFile rejects. false with the reason when nothing was written.
bool writeJsonObjectFile(const QString &path, const QJsonObject &object, QString *errorText = nullptr);
// The same for a JSON text that is already made.
bool writeJsonTextFile(const QString &path, const QByteArray &text, QString *errorText = nullptr);

} // namespace velmarinth::recording
