/*
 * Builds inputs for composite tests from plain values and checks results within a tolerance. The
 * builders return ordinary structs that a test can still adjust before composite() takes them
 * over. The macros compare what comes back and print both sides on failure, and the metatype
 * declarations let the structs travel through QVariant.
 */
#pragma once
// Small builders for composite tests: a smart-capture project of a given
// video size, zoom segments, spans and cursor tracks.

#include "recording/edit/SmartComposite.h"

#include <QMetaType>
#include <QtTest>

#include <memory>

namespace velmarinth::test {

using namespace velmarinth::recording;

// Only the capture flag and video size are set; all other fields keep their defaults.
inline SmartProject smartProject(int videoW = 1920, int videoH = 1080)
{
    SmartProject p;
    p.smartCapture = true;
    p.geometry.videoW = videoW;
    p.geometry.videoH = videoH;
    return p;
}

// Both arguments are moved into a const object, so finish editing the project before this call.
inline std::shared_ptr<const SmartComposite> composite(SmartProject p, QList<CursorSample> cursor = {})
{
    return std::make_shared<const SmartComposite>(std::move(p), std::move(cursor));
}

// Values are stored unchecked, so a test can also build a segment whose end precedes its start.
inline ZoomSegment zoomSegment(qint64 startMs, qint64 endMs, double level = 2.0, double cx = 0.5, double cy = 0.5,
                               qint64 easeInMs = 350, qint64 easeOutMs = 350, bool edit = false)
{
    ZoomSegment s;
    s.startMs = startMs;
    s.endMs = endMs;
    s.level = level;
    s.cx = cx;
    s.cy = cy;
    s.easeInMs = easeInMs;
    s.easeOutMs = easeOutMs;
    s.edit = edit;
    return s;
}

inline CameraSpan span(qint64 start, qint64 end, const QString &mode, qint64 easeMs = 300, const QString &layout = {})
{
    CameraSpan s;
    s.start = start;
    s.end = end;
    s.mode = mode;
    s.easeMs = easeMs;
    s.layout = layout;
    return s;
}

// The tolerance is absolute and inclusive: with the default, 0.5 and 0.5000000005 match, while NaN
// matches nothing.
inline bool fuzzyEqual(double a, double b, double eps = 1e-9)
{
    return std::abs(a - b) <= eps;
}

// Twelve significant digits keep nine decimals for values below 1000, enough to show a difference
// near the default tolerance.
inline QString rectText(const RectN &r)
{
    return QStringLiteral("{%1, %2, %3, %4}").arg(r.x, 0, 'g', 12).arg(r.y, 0, 'g', 12).arg(r.w, 0, 'g', 12).arg(r.h, 0, 'g', 12);
}

inline bool fuzzyRect(const RectN &a, const RectN &b, double eps = 1e-9)
{
    return fuzzyEqual(a.x, b.x, eps) && fuzzyEqual(a.y, b.y, eps) && fuzzyEqual(a.w, b.w, eps) && fuzzyEqual(a.h, b.h, eps);
}

} // namespace velmarinth::test

// Copies each argument once, so expressions with side effects are safe to pass. QVERIFY2 returns
// from the enclosing function on failure, so inside a helper only that helper stops.
#define COMPARE_RECT(actual, expected)                                                                              \
    do {                                                                                                           \
        const auto a_ = (actual);                                                                                  \
        const auto e_ = (expected);                                                                                \
        QVERIFY2(velmarinth::test::fuzzyRect(a_, e_),                                                              \
                 qPrintable(velmarinth::test::rectText(a_) + QStringLiteral(" != ") + velmarinth::test::rectText(e_))); \
    } while (false)

#define COMPARE_NEAR(actual, expected, eps)                                                                         \
    do {                                                                                                           \
        const double a_ = (actual);                                                                                \
        const double e_ = (expected);                                                                              \
        QVERIFY2(std::abs(a_ - e_) <= (eps), qPrintable(QStringLiteral("%1 != %2").arg(a_, 0, 'g', 15).arg(e_, 0, 'g', 15))); \
    } while (false)

// These must stay at global scope, after the namespace closes; QFETCH and addColumn need them for
// data-driven tests.
Q_DECLARE_METATYPE(velmarinth::recording::RectN)
Q_DECLARE_METATYPE(velmarinth::recording::ZoomSegment)
Q_DECLARE_METATYPE(velmarinth::recording::CameraSpan)
Q_DECLARE_METATYPE(velmarinth::recording::CameraSegmentFile)
Q_DECLARE_METATYPE(velmarinth::recording::TrackSample)
Q_DECLARE_METATYPE(velmarinth::recording::CaptionItem)
