#pragma once
// Shared set-up of the fuzz targets: the parsers log what they reject, which would drown
// libFuzzer's own output, so messages are dropped.

#include <QtGlobal>

inline void silence_messages()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}
