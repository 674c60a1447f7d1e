// The card pictures the review rail and the library drawer decode on the
// thread pool, offscreen: every picture lands on its card, a rebuild while
// pictures are loading hands the cards the newest job's, and an owner
// destroyed with its job in flight waits for it, so nothing the job does
// reaches a freed owner (the ThreadSanitizer and AddressSanitizer trees judge
// that part).

#include "foundation/ThreadHandOff.h"
#include "gui/DrawerCard.h"
#include "gui/SessionsDrawer.h"
#include "gui/StageReviewLeftRail.h"
#include "tests/support/TestMain.h"

#include <QComboBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <memory>

using namespace velmarinth;

namespace {

constexpr int kPictures = 24;

// kPictures folders, each with a full-HD thumbnail.png of its own colour
// (large enough that decoding them all takes a while).
struct PictureFolders {
    QTemporaryDir root;
    QStringList dirs;
    QList<QColor> colours;

    bool make()
    {
        if (!root.isValid())
            return false;
        for (int i = 0; i < kPictures; ++i) {
            const QString dir = root.filePath(QStringLiteral("s%1").arg(i, 2, 10, QLatin1Char('0')));
            const QColor colour = QColor::fromHsv((i * 360 / kPictures) % 360, 220, 220);
            QImage image(1920, 1080, QImage::Format_RGB32);
            image.fill(colour);
            if (!QDir().mkpath(dir) || !image.save(dir + QStringLiteral("/thumbnail.png"), "PNG"))
                return false;
            dirs.append(dir);
            colours.append(colour);
        }
        return true;
    }

    QList<SnapshotRailEntry> railEntries(int count) const
    {
        QList<SnapshotRailEntry> list;
        for (int i = 0; i < count; ++i)
            list.append({dirs.at(i) + QStringLiteral("/thumbnail.png"), QStringLiteral("Snapshot %1").arg(i + 1),
                         QStringLiteral("0:%1").arg(i, 2, 10, QLatin1Char('0')), false});
        return list;
    }

    QJsonArray records() const
    {
        QJsonArray list;
        for (int i = 0; i < kPictures; ++i)
            list.append(QJsonObject{{"session_dir", dirs.at(i)},
                                    {"type", "recorded"},
                                    {"start_time", QStringLiteral("2026-01-%1T10:00:00").arg(i + 1, 2, 10, QLatin1Char('0'))},
                                    {"duration", 10.0}});
        return list;
    }
};

QColor centre(const QPixmap &pixmap)
{
    const QImage image = pixmap.toImage();
    return image.isNull() ? QColor() : QColor(image.pixel(image.width() / 2, image.height() / 2));
}

QColor centre(const QImage &image)
{
    return image.isNull() ? QColor() : QColor(image.pixel(image.width() / 2, image.height() / 2));
}

bool near(const QColor &a, const QColor &b)
{
    return a.isValid() && b.isValid() && std::abs(a.red() - b.red()) <= 6 && std::abs(a.green() - b.green()) <= 6
        && std::abs(a.blue() - b.blue()) <= 6;
}

} // namespace

class TestPictureJobs : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(m_folders.make()); }

    // Rebuilt twice while the first job runs: every row ends with its own
    // picture from the newest job.
    void railRowsGetTheNewestJobsPictures()
    {
        StageReviewLeftRail rail;
        rail.show();
        rail.setSnapshots(m_folders.railEntries(kPictures));
        rail.setSnapshots(m_folders.railEntries(5));
        rail.setSnapshots(m_folders.railEntries(kPictures));
        QTRY_VERIFY_WITH_TIMEOUT(!rail.thumbnailsPending(), 60000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        QList<QColor> shown;
        for (QLabel *thumb : rail.findChildren<QLabel *>(QStringLiteral("stageKfThumb")))
            if (!thumb->isHidden())
                shown.append(centre(thumb->pixmap()));
        QCOMPARE(shown.size(), kPictures);
        for (int i = 0; i < kPictures; ++i)
            QVERIFY2(near(shown.at(i), m_folders.colours.at(i)),
                     qPrintable(QStringLiteral("row %1: %2").arg(i).arg(shown.at(i).name())));
    }

    // The same for the drawer's cards, sorted the other way round while the
    // first job runs.
    void drawerCardsGetTheNewestJobsPictures()
    {
        SessionsDrawer drawer;
        drawer.loadSessions(m_folders.records());
        drawer.findChild<QComboBox *>(QStringLiteral("drawerSort"))->setCurrentIndex(1);
        QTRY_VERIFY_WITH_TIMEOUT(!drawer.thumbnailsPending(), 60000);
        QCoreApplication::processEvents();
        QCOMPARE(drawer.cards().size(), kPictures);
        for (DrawerCard *card : drawer.cards()) {
            const int i = int(m_folders.dirs.indexOf(card->sessionDir()));
            QVERIFY(i >= 0);
            QVERIFY2(near(centre(card->thumbnail()), m_folders.colours.at(i)), qPrintable(card->sessionDir()));
        }
    }

    // The owner goes while its job has pictures left: the job stops, and
    // nothing is left on the pool (ready for the next owner).
    void ownerDestroyedMidJob_data()
    {
        QTest::addColumn<bool>("drawer");
        QTest::newRow("review rail") << false;
        QTest::newRow("library drawer") << true;
    }

    void ownerDestroyedMidJob()
    {
        QFETCH(bool, drawer);
        for (int round = 0; round < 5; ++round) {
            if (drawer) {
                auto owner = std::make_unique<SessionsDrawer>();
                owner->loadSessions(m_folders.records());
                QVERIFY(owner->thumbnailsPending());
                owner.reset();
            } else {
                auto owner = std::make_unique<StageReviewLeftRail>();
                owner->show();
                owner->setSnapshots(m_folders.railEntries(kPictures));
                QVERIFY(owner->thumbnailsPending());
                owner.reset();
            }
            QVERIFY(handoff::waitForDone(*QThreadPool::globalInstance(), 60000));
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }

private:
    PictureFolders m_folders;
};

VELMARINTH_TEST_MAIN(TestPictureJobs)
#include "tst_picture_jobs.moc"
