#include "gui/backgroundpicture.h"

#include <QDateTime>
#include <QFileInfo>
#include <QPixmapCache>

#include <utility>

const QString backgroundPicturePath = QStringLiteral("://resources/background.jpg");

namespace {

// The bytes of a value as hexadecimal digits, low nibble first, as QPixmap writes them into
// its cache keys.
template<typename T> QString hexDigits(T value)
{
    const char digits[] = "0123456789abcdef";
    const auto *bytes = reinterpret_cast<const unsigned char *>(&value);
    QString text;
    for (size_t i = 0; i < sizeof(T); ++i) {
        text += QLatin1Char(digits[bytes[i] & 0xf]);
        text += QLatin1Char(digits[bytes[i] >> 4]);
    }
    return text;
}

// The key under which QPixmap::load (Qt 5.15) looks for a file's pixmap before decoding it. Should
// another Qt version build it differently, the style sheet decodes the picture itself as before.
QString pixmapCacheKey(const QString &path)
{
    const QFileInfo info(path);
    const uint pixmapType = 0;
    return QStringLiteral("qt_pixmap") + info.absoluteFilePath()
        + hexDigits(uint(info.lastModified().toSecsSinceEpoch())) + hexDigits(quint64(info.size()))
        + hexDigits(pixmapType);
}

} // namespace

std::future<QImage> decodeBackgroundPicture()
{
    return std::async(std::launch::async, [] { return QImage(backgroundPicturePath); });
}

QPixmap cacheBackgroundPicture(QImage picture)
{
    if (picture.isNull())
        return QPixmap();
    // Takes over the decoded pixels rather than copying them.
    const QPixmap pixmap = QPixmap::fromImage(std::move(picture));
    QPixmapCache::insert(pixmapCacheKey(backgroundPicturePath), pixmap);
    return pixmap;
}
