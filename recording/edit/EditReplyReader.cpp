// The edit reply reader. An AI reply is untrusted text of any size and
// shape: it is read in linear time with bounded memory, and whatever it
// says only becomes operations with known targets and finite numbers.

#include "recording/edit/EditReplyReader.h"

#include "recording/edit/EditNumbers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStandardPaths>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include <sys/stat.h>

namespace velmarinth::recording {
namespace {

// Deeper than this a block can never parse (Qt's parser stops at 1024), so
// its opening is forgotten; this bounds the bracket stacks.
constexpr qsizetype kMaxBlockDepth = 4096;

double numberOr(const QJsonObject &object, QLatin1StringView key, double fallback)
{
    const QJsonValue v = object.value(key);
    if (!v.isDouble())
        return fallback;
    const double d = v.toDouble();
    return std::isfinite(d) ? d : fallback;
}

QString stringOr(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue v = object.value(key);
    return v.isString() ? v.toString() : QString();
}

// The bracket stack of the scans that share one string state. Each level
// holds the openings whose own depth is that level's distance from the top
// (a list of nodes in the OpeningPool below).
struct Walk {
    struct Level {
        int head = -1;
        int tail = -1;
    };
    bool alive = false;
    std::vector<Level> levels;
    size_t base = 0; // levels below are forgotten (too deep)

    Walk() = default;
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;
    // A group that was moved on leaves nothing behind.
    Walk(Walk &&other) noexcept : alive(other.alive), levels(std::move(other.levels)), base(other.base)
    {
        other.reset();
    }
    Walk &operator=(Walk &&other) noexcept
    {
        if (this != &other) {
            alive = other.alive;
            levels = std::move(other.levels);
            base = other.base;
            other.reset();
        }
        return *this;
    }

    size_t live() const { return levels.size() - base; }
    void reset()
    {
        alive = false;
        levels.clear();
        base = 0;
    }
};

// The openings waiting for their close, as lists threaded through one pool;
// a resolved or forgotten opening's node is reused, so memory follows the
// openings still pending, not the length of the reply.
struct OpeningPool {
    struct Node {
        qsizetype pos = 0;
        int next = -1;
    };
    std::vector<Node> nodes;
    int freeHead = -1;

    int add(qsizetype pos)
    {
        int k;
        if (freeHead >= 0) {
            k = freeHead;
            freeHead = nodes[size_t(k)].next;
            nodes[size_t(k)] = Node{pos, -1};
        } else {
            k = int(nodes.size());
            nodes.push_back(Node{pos, -1});
        }
        return k;
    }
    void release(const Walk::Level &level)
    {
        nodes[size_t(level.tail)].next = freeHead;
        freeHead = level.head;
    }
};

// Two groups of scans in the same string state see the same bytes from now
// on: their levels are joined by depth from the top. The smaller stack's
// levels are consumed, so all joins together cost at most one step per
// opening.
Walk join(Walk a, Walk b, OpeningPool &pool)
{
    if (!a.alive)
        return b;
    if (!b.alive)
        return a;
    if (a.live() < b.live())
        std::swap(a, b);
    const size_t offset = a.levels.size() - b.live();
    for (size_t j = 0; j < b.live(); ++j) {
        Walk::Level &into = a.levels[offset + j];
        const Walk::Level &from = b.levels[b.base + j];
        pool.nodes[size_t(into.tail)].next = from.head;
        into.tail = from.tail;
    }
    return a;
}

bool insideFolder(const QString &canonicalFile, const QString &canonicalDir)
{
    if (canonicalDir.isEmpty())
        return false;
    const QString prefix = canonicalDir.endsWith(QLatin1Char('/')) ? canonicalDir : canonicalDir + QLatin1Char('/');
    return canonicalFile.startsWith(prefix) && canonicalFile.size() > prefix.size();
}

const std::array<QLatin1StringView, 35> &targetTable()
{
    static const std::array<QLatin1StringView, 35> table = {
        QLatin1StringView("zoom.add"),           QLatin1StringView("zoom.extendMs"),
        QLatin1StringView("zoom.level"),         QLatin1StringView("zoom.remove"),
        QLatin1StringView("cursor.size"),        QLatin1StringView("cursor.style"),
        QLatin1StringView("cursor.color"),       QLatin1StringView("background.enabled"),
        QLatin1StringView("background.image"),   QLatin1StringView("background.style"),
        QLatin1StringView("background.color"),   QLatin1StringView("background.color2"),
        QLatin1StringView("audio.system.muted"), QLatin1StringView("audio.mic.muted"),
        QLatin1StringView("audio.system.gain"),  QLatin1StringView("audio.mic.gain"),
        QLatin1StringView("camera.size"),        QLatin1StringView("camera.round"),
        QLatin1StringView("camera.enabled"),     QLatin1StringView("camera.layout"),
        QLatin1StringView("camera.span.add"),    QLatin1StringView("camera.span.remove"),
        QLatin1StringView("iphone.enabled"),     QLatin1StringView("iphone.position"),
        QLatin1StringView("iphone.size"),        QLatin1StringView("iphone.frame"),
        QLatin1StringView("iphone.span.add"),    QLatin1StringView("iphone.span.remove"),
        QLatin1StringView("captions.enabled"),   QLatin1StringView("blur.add"),
        QLatin1StringView("blur.remove"),        QLatin1StringView("text.add"),
        QLatin1StringView("text.remove"),        QLatin1StringView("trim.start"),
        QLatin1StringView("trim.end"),
    };
    return table;
}

} // namespace

EditTarget editTargetOf(const QString &target)
{
    const auto &table = targetTable();
    for (size_t i = 0; i < table.size(); ++i) {
        if (target == table[i])
            return EditTarget(int(i));
    }
    return EditTarget::Unknown;
}

bool isKnownEditTarget(const QString &target)
{
    return editTargetOf(target) != EditTarget::Unknown;
}

const QStringList &knownEditTargets()
{
    static const QStringList list = [] {
        QStringList l;
        for (QLatin1StringView known : targetTable())
            l.append(QString(known));
        return l;
    }();
    return list;
}

bool isHexColor(const QString &text)
{
    if ((text.size() != 7 && text.size() != 9) || text.at(0) != QLatin1Char('#'))
        return false;
    for (qsizetype i = 1; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!hex)
            return false;
    }
    return true;
}

bool editOpFromJson(const QJsonObject &object, EditOp &op)
{
    const QString target = stringOr(object, QLatin1StringView("target"));
    if (target.isEmpty() || !isKnownEditTarget(target))
        return false;
    op = EditOp{};
    op.target = target;
    op.value = numberOr(object, QLatin1StringView("value"), 0.0);
    op.str = stringOr(object, QLatin1StringView("str"));
    op.pos = stringOr(object, QLatin1StringView("pos"));
    if (op.pos.isEmpty())
        op.pos = stringOr(object, QLatin1StringView("position"));
    op.atSec = numberOr(object, QLatin1StringView("atSec"), -1.0);
    op.endSec = numberOr(object, QLatin1StringView("endSec"), -1.0);
    const QJsonValue spatial = object.value(QLatin1StringView("spatial"));
    op.spatial = spatial.isBool() && spatial.toBool();
    const QJsonValue rect = object.value(QLatin1StringView("rect"));
    if (rect.isObject()) {
        const QJsonObject r = rect.toObject();
        op.hasRect = true;
        op.rect = RectN{numberOr(r, QLatin1StringView("x"), 0.0), numberOr(r, QLatin1StringView("y"), 0.0),
                        numberOr(r, QLatin1StringView("w"), 0.0), numberOr(r, QLatin1StringView("h"), 0.0)};
    }
    return true;
}

std::vector<EditOp> editOpsFromJsonArray(const QJsonArray &array)
{
    std::vector<EditOp> ops;
    // Room for a normal reply up front; an array of a million numbers or
    // empty objects must not reserve a million ops.
    ops.reserve(size_t(std::min<qsizetype>(array.size(), 256)));
    for (const QJsonValue &v : array) {
        if (!v.isObject())
            continue;
        EditOp op;
        if (editOpFromJson(v.toObject(), op))
            ops.push_back(std::move(op));
    }
    return ops;
}

bool editOpsFromDocument(const QJsonDocument &doc, std::vector<EditOp> &ops)
{
    if (doc.isArray()) {
        ops = editOpsFromJsonArray(doc.array());
        return true;
    }
    if (!doc.isObject())
        return false;
    const QJsonObject object = doc.object();
    const QJsonValue edits = object.value(QLatin1StringView("edits"));
    if (edits.isArray()) {
        ops = editOpsFromJsonArray(edits.toArray());
        return true;
    }
    EditOp op;
    if (!editOpFromJson(object, op))
        return false;
    ops.clear();
    ops.push_back(std::move(op));
    return true;
}

std::vector<JsonBlock> embeddedJsonBlocks(const QByteArray &text, char open)
{
    const char close = open == '[' ? ']' : '}';
    const char *data = text.constData();
    const qsizetype n = text.size();

    OpeningPool pool;
    std::vector<JsonBlock> blocks;

    // One group of scans per string state: outside a string, inside one,
    // inside one right after a backslash. Every scan starts outside a string
    // at its own opening; scans in the same state at the same byte behave
    // alike from there on, so three groups carry them all.
    Walk outside, inString, escaped;

    for (qsizetype i = 0; i < n; ++i) {
        const char b = data[i];
        if (b == open) {
            const int k = pool.add(i);
            outside.alive = true;
            outside.levels.push_back(Walk::Level{k, k});
            if (outside.live() > size_t(kMaxBlockDepth)) {
                // The bottom level's block is too deep to parse: forget it.
                pool.release(outside.levels[outside.base]);
                ++outside.base;
                if (outside.base > 1024 && outside.base * 2 > outside.levels.size()) {
                    outside.levels.erase(outside.levels.begin(), outside.levels.begin() + qsizetype(outside.base));
                    outside.base = 0;
                }
            }
        } else if (b == close && outside.alive) {
            const Walk::Level top = outside.levels.back();
            outside.levels.pop_back();
            for (int k = top.head; k >= 0; k = pool.nodes[size_t(k)].next)
                blocks.push_back(JsonBlock{pool.nodes[size_t(k)].pos, i});
            pool.release(top);
            if (outside.live() == 0)
                outside.reset();
        }
        if (b == '"') {
            // outside -> in a string, in a string -> outside, escaped -> in a string
            std::swap(outside, inString);
            if (escaped.alive) {
                inString = join(std::move(inString), std::move(escaped), pool);
                escaped.reset();
            }
        } else if (b == '\\') {
            // in a string -> escaped, escaped -> in a string
            std::swap(inString, escaped);
        } else if (escaped.alive) {
            inString = join(std::move(inString), std::move(escaped), pool);
            escaped.reset();
        }
    }

    std::sort(blocks.begin(), blocks.end(), [](const JsonBlock &a, const JsonBlock &b) { return a.begin < b.begin; });
    return blocks;
}

QStringList programBackgroundDirs()
{
    return QStandardPaths::locateAll(QStandardPaths::AppDataLocation, QStringLiteral("backgrounds"),
                                     QStandardPaths::LocateDirectory);
}

bool acceptReplyBackgroundImage(QString &path, const QString &sessionDir, const QStringList &backgroundDirs)
{
    if (path.isEmpty())
        return true;
    for (QChar c : std::as_const(path)) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    if (path.contains(QLatin1String("://")) || path.startsWith(QLatin1Char(':')))
        return false; // URLs and resources are never a session's files

    QStringList roots;
    QStringList folders;
    folders << sessionDir << backgroundDirs;
    for (const QString &folder : std::as_const(folders)) {
        if (folder.isEmpty())
            continue;
        const QFileInfo info(folder);
        if (info.isDir()) {
            const QString canonical = info.canonicalFilePath();
            if (!canonical.isEmpty())
                roots << canonical;
        }
    }
    if (roots.isEmpty())
        return false;

    QStringList candidates;
    if (QDir::isAbsolutePath(path)) {
        candidates << path;
    } else {
        for (const QString &root : std::as_const(roots))
            candidates << root + QLatin1Char('/') + path;
    }
    for (const QString &candidate : std::as_const(candidates)) {
        const QString canonical = QFileInfo(candidate).canonicalFilePath();
        if (canonical.isEmpty())
            continue;
        const bool inside = std::any_of(roots.cbegin(), roots.cend(),
                                        [&](const QString &root) { return insideFolder(canonical, root); });
        if (!inside)
            continue;
        // Regular files only: opening a FIFO or a device could block or never end.
        struct stat st {};
        if (::stat(QFile::encodeName(canonical).constData(), &st) != 0 || !S_ISREG(st.st_mode)
            || !QFileInfo(canonical).isReadable())
            continue;
        QImageReader reader(canonical);
        reader.setDecideFormatFromContent(true);
        if (!reader.canRead())
            continue;
        path = canonical;
        return true;
    }
    return false;
}

std::vector<EditOp> parseEditOpsReply(const QByteArray &reply, bool *ok, const QString &sessionDir)
{
    if (ok)
        *ok = false;
    std::vector<EditOp> ops;
    if (reply.size() > kMaxEditReplyBytes)
        return ops;

    bool accepted = false;
    QJsonParseError error{};
    const QJsonDocument whole = QJsonDocument::fromJson(reply.trimmed(), &error);
    if (error.error == QJsonParseError::NoError && editOpsFromDocument(whole, ops))
        accepted = true;

    // JSON inside prose: every "[" block in order, then every "{" block,
    // within a cap on parse attempts and on the bytes handed to the parser.
    int attempts = 0;
    qint64 budget = qint64(reply.size()) * kEditReplyParseBudgetFactor;
    for (const char open : {'[', '{'}) {
        if (accepted || attempts >= kMaxEditReplyParseAttempts)
            break;
        for (const JsonBlock &block : embeddedJsonBlocks(reply, open)) {
            if (attempts >= kMaxEditReplyParseAttempts)
                break;
            const qint64 length = qint64(block.end - block.begin + 1);
            if (length > budget)
                continue;
            ++attempts;
            budget -= length;
            const QJsonDocument doc =
                QJsonDocument::fromJson(QByteArray::fromRawData(reply.constData() + block.begin, length), &error);
            if (error.error == QJsonParseError::NoError && editOpsFromDocument(doc, ops)) {
                accepted = true;
                break;
            }
        }
    }
    if (!accepted)
        return {};

    // A wallpaper path names a file the renderers will open: only images the
    // session or the program owns.
    bool haveDirs = false;
    QStringList backgroundDirs;
    std::vector<EditOp> kept;
    kept.reserve(ops.size());
    for (EditOp &op : ops) {
        if (op.target == QLatin1String("background.image") && !op.str.isEmpty()) {
            if (!haveDirs) {
                backgroundDirs = programBackgroundDirs();
                haveDirs = true;
            }
            if (!acceptReplyBackgroundImage(op.str, sessionDir, backgroundDirs))
                continue;
        }
        kept.push_back(std::move(op));
    }
    if (ok)
        *ok = true;
    return kept;
}

std::vector<int> mapSpanIndices(const std::vector<std::pair<double, double>> &spans, int maxLanes)
{
    std::vector<int> lanes(spans.size(), 0);
    if (spans.empty())
        return lanes;
    // A time that is not a number sorts and packs as 0 (sorting needs an order).
    auto startOf = [&](size_t i) { return std::isfinite(spans[i].first) ? spans[i].first : 0.0; };
    std::vector<size_t> order(spans.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return startOf(a) < startOf(b); });

    const size_t limit = size_t(std::max(maxLanes, 1));
    std::vector<double> laneEnds;
    for (const size_t i : order) {
        const double s = startOf(i);
        const double e = std::isfinite(spans[i].second) ? std::max(s, spans[i].second) : s;
        size_t lane = 0;
        while (lane < laneEnds.size() && laneEnds[lane] > s + 1e-9)
            ++lane;
        if (lane < laneEnds.size()) {
            laneEnds[lane] = e;
        } else if (laneEnds.size() >= limit) {
            lane = limit - 1;
            laneEnds[lane] = std::max(laneEnds[lane], e);
        } else {
            laneEnds.push_back(e);
        }
        lanes[i] = int(lane);
    }
    return lanes;
}

int zoomSegmentIndexAt(const QList<ZoomSegment> &segments, double t)
{
    if (!std::isfinite(t))
        return -1;
    const qint64 ms = saturatedMs(std::trunc(t * 1000.0));
    for (qsizetype i = segments.size() - 1; i >= 0; --i) {
        const ZoomSegment &z = segments.at(i);
        if (z.startMs <= ms && ms <= z.endMs)
            return int(i);
    }
    return -1;
}

} // namespace velmarinth::recording
