#pragma once
// The main window's background photograph, decoded on a thread of its own while start-up does
// other work, then handed to the pixmap cache, where the window's style sheet finds it instead
// of decoding it in the GUI thread.

#include <QImage>
#include <QPixmap>
#include <QString>

#include <future>

// The picture as the main window's style sheet names it.
extern const QString backgroundPicturePath;

// Starts decoding the picture on another thread. The future waits for it when it is dropped.
std::future<QImage> decodeBackgroundPicture();
// Makes a decoded picture what loading backgroundPicturePath into a QPixmap gives; GUI thread
// only. Returns the cached pixmap (null, and nothing cached, for a null picture).
QPixmap cacheBackgroundPicture(QImage picture);
