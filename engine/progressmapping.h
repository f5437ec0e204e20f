#pragma once
// The tool's progress bars as a person follows them. dfu-util 0.10 and later erase first and
// then download, each with a bar of its own; 0.9 erases inside its download and shows only
// that bar. Upload is the read-back.

#include <QString>

class ProgressMapping {
public:
    struct Point {
        // "erasing", "writing" or "reading back".
        QString phase;
        // Of the tool's own bar.
        int percent = 0;
        // Of the whole write (erase and download share it half and half) or read-back.
        int share = 0;
    };

    Point map(const QString &bar, int percent);

private:
    bool m_erase_seen = false;
};
