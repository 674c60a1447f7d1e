// The edit request's context, the command hint, chapter banners and whole
// seconds.

#include "recording/edit/EditContext.h"

#include "recording/edit/EditDescriptions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QObject>

#include <algorithm>
#include <climits>
#include <cmath>

namespace velmarinth::recording {
namespace {

// Fits recent exchanges into a length-limited JSON request, offers example commands, turns
// chapters into timed banners and counts whole seconds. The functions keep no state and do not
// call one another, apart from the shared JSON writer. The banner code must drop unusable times,
// then sort, and only then take an end from the next chapter.
constexpr size_t kRecentEntries = 3;
constexpr int kRecentTextUnits = 120;
constexpr double kBannerMax = 7.0;
constexpr double kBannerMin = 1.5;

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

QString editHistoryJson(QJsonObject context, const std::vector<EditHistoryEntry> &history, int maxChars)
{
    const size_t first = history.size() > kRecentEntries ? history.size() - kRecentEntries : 0;
    // Each pass starts one entry later, and insert replaces the previous "recent". With five
    // entries first is 2, so the passes hold entries 2 to 4, then 3 and 4, then 4 alone. An empty
    // history skips the loop.
    for (size_t oldest = first; oldest < history.size(); ++oldest) {
        QJsonArray recent;
        for (size_t i = oldest; i < history.size(); ++i) {
            QJsonObject entry;
            entry.insert(QStringLiteral("asked"), elideEditText(history[i].asked.simplified(), kRecentTextUnits));
            entry.insert(QStringLiteral("did"), elideEditText(history[i].did.simplified(), kRecentTextUnits));
            recent.append(entry);
        }
        context.insert(QStringLiteral("recent"), recent);
        const QString text = compact(context);
        if (text.size() <= maxChars)
            return text;
    }
    context.remove(QStringLiteral("recent"));
    return compact(context);
}

QString editCommandHint()
{
    return QObject::tr("Try: \"trim the first 5 seconds\" \u00B7 \"hide the camera at 0:10\" \u00B7 "
                       "\"feature the iPhone at 0:20\" \u00B7 \"blur the sidebar\" \u00B7 "
                       "\"add a banner saying Hello\"");
}

std::vector<CaptionItem> captionsFromChapters(std::vector<ChapterEntry> chapters, double duration)
{
    // A not-a-number time would break the strict ordering that stable_sort requires, so this must
    // come before the sort.
    chapters.erase(std::remove_if(chapters.begin(), chapters.end(),
                                  [](const ChapterEntry &c) { return !std::isfinite(c.t); }),
                   chapters.end());
    std::stable_sort(chapters.begin(), chapters.end(),
                     [](const ChapterEntry &a, const ChapterEntry &b) { return a.t < b.t; });
    const double dur = std::isfinite(duration) ? duration : 0.0;

    std::vector<CaptionItem> captions;
    for (size_t i = 0; i < chapters.size(); ++i) {
        const QString title = chapters[i].title.trimmed();
        if (title.isEmpty())
            continue;
        const double start = std::max(chapters[i].t, 0.0);
        double natural;
        if (i + 1 < chapters.size())
            natural = chapters[i + 1].t; // also when that chapter has no title
        else
            natural = dur > start ? dur : start + kBannerMax;
        double end = std::min(natural, start + kBannerMax);
        // The minimum can outrun the next chapter: starts at 10 and 10.5 give a first end of 11.5,
        // so the banners overlap. A known end of the take still wins: a last start of 59.5 in a 60
        // s take ends at 60.
        end = std::max(end, start + kBannerMin);
        if (dur > 0.0 && dur < end)
            end = dur;
        CaptionItem c;
        c.tStart = start;
        c.tEnd = end;
        c.text = title;
        c.position = QStringLiteral("bottom");
        captions.push_back(c);
    }
    return captions;
}

int wholeSeconds(double x)
{
    if (!(x > 0.0))
        return 0; // also not-a-number
    const double whole = std::floor(x + 0.000000001);
    // Compared before the cast, because converting a double beyond the range of int is undefined.
    // Infinity ends here as INT_MAX.
    return whole >= double(INT_MAX) ? INT_MAX : int(whole);
}

} // namespace velmarinth::recording
