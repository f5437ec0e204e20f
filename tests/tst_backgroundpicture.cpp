// The background photograph decoded ahead of the main window: the window's style sheet must take
// the cached picture rather than decode the file again.

#include "gui/backgroundpicture.h"
#include "gui/guisettings.h"
#include "gui/mainwindow.h"
#include "window/resources.h"

#include <QPixmapCache>
#include <QtTest>

class tst_BackgroundPicture : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { init_resources(); }
    void init() { QPixmapCache::clear(); }
    void decodedPictureIsWhatLoadingGives();
    void windowPaintsTheCachedPicture();
    void nullPictureIsNotCached();
};

void tst_BackgroundPicture::decodedPictureIsWhatLoadingGives()
{
    QImage picture = decodeBackgroundPicture().get();
    QCOMPARE(picture.size(), QSize(665, 517));
    const QPixmap cached = cacheBackgroundPicture(picture);
    // Same cache key: the pixmap came out of the cache, nothing was decoded again. A Qt that
    // keys its cache differently fails here.
    QCOMPARE(QPixmap(backgroundPicturePath).cacheKey(), cached.cacheKey());
}

void tst_BackgroundPicture::windowPaintsTheCachedPicture()
{
    // A plain red picture in the cache shows whether the window paints from it.
    QImage red(665, 517, QImage::Format_RGB32);
    red.fill(Qt::red);
    cacheBackgroundPicture(red);
    GuiSettings settings;
    MainWindow window(&settings);
    const QImage shown = window.grab().toImage();
    QCOMPARE(shown.pixelColor(shown.width() / 2, 3), QColor(Qt::red));
}

void tst_BackgroundPicture::nullPictureIsNotCached()
{
    QVERIFY(cacheBackgroundPicture(QImage()).isNull());
    const QPixmap loaded(backgroundPicturePath);
    QCOMPARE(loaded.size(), QSize(665, 517));
}

QTEST_MAIN(tst_BackgroundPicture)
#include "tst_backgroundpicture.moc"
