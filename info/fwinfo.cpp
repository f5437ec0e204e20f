#include "info/fwinfo.h"

#include "device/toolrunner.h"
#include "device/workarea.h"
#include "info/fwinfoblock.h"

#include <QDebugStateSaver>
#include <QFile>
#include <QtEndian>

QString read_text_field(const QByteArray &data, int offset)
{
    if (offset < 0 || offset >= data.size())
        return QString();
    const QByteArray slot = data.mid(offset, fwblock::slot_size);
    const int end = slot.indexOf('\0');
    // A slot without its terminating NUL holds no usable text.
    if (end < 0)
        return QString();
    return QString::fromUtf8(slot.constData(), end);
}

FwInfo parse_fw_info(const QByteArray &data)
{
    const int b = data.indexOf(fwblock::le32(fwblock::begin_marker));
    const int e = data.indexOf(fwblock::le32(fwblock::end_marker));
    if (b < 0 || e < 0) {
        qDebug() << "index_beg = " << b << "index_end = " << e;
        return FwInfo();
    }
    if (b > fwblock::max_marker_offset || e > fwblock::max_marker_offset)
        return FwInfo();
    const int n = e - b - fwblock::pairs_offset;
    if (n < 0 || n % fwblock::pair_size != 0) {
        qDebug() << "index_beg = " << b << "index_end = " << e << "nr_of_pair_bytes =" << n;
        return FwInfo();
    }

    // The end marker lies behind the pair area, so every slot read below is inside the data.
    FwInfo info;
    info.product = ProductInfo::from_word(
        qFromLittleEndian<quint32>(data.constData() + b + fwblock::product_offset));
    info.name = read_text_field(data, b + fwblock::name_offset);
    info.revision = read_text_field(data, b + fwblock::revision_offset);
    for (int i = 0; i < n / fwblock::pair_size; ++i) {
        const int at = b + fwblock::pairs_offset + i * fwblock::pair_size;
        const QString key = read_text_field(data, at);
        const QString value = read_text_field(data, at + fwblock::slot_size);
        if (key.isEmpty() || value.isEmpty())
            break;
        info.details.append({ key, value });
    }
    info.valid = true;
    return info;
}

FwInfo read_fw_info(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return FwInfo();
    // A valid block ends within the first bytes, and reading a whole 300 KiB image for it costs
    // a millisecond of start-up. The rest is read only when a marker is not among those bytes,
    // so the result and its trace are always those of the whole file.
    QByteArray data = file.read(fwblock::max_marker_offset + 4);
    if (!data.contains(fwblock::le32(fwblock::begin_marker))
        || !data.contains(fwblock::le32(fwblock::end_marker)))
        data += file.readAll();
    return parse_fw_info(data);
}

FwInfo upload_fw_info()
{
    return upload_fw_info(work_path(uploaded_fw_info), DeviceSelection());
}

FwInfo upload_fw_info(const QString &path, const DeviceSelection &device)
{
    remove_file_if_present(path);
    if (run_tool(cmd_upload_fw_info, QStringList { path } + device.arguments()).exit_code != 0)
        return FwInfo();
    return read_fw_info(path);
}

FwInfo read_desired_fw_info()
{
    const QString path = work_path(firmware_bin);
    qDebug() << "Reading desired FW_Info from " << path;
    return read_fw_info(path);
}

const FwInfo &desired_fw_info()
{
    // Filled by the first call, which start-up makes before the worker thread exists.
    static const FwInfo cached = read_desired_fw_info();
    return cached;
}

QString FwInfo::text() const
{
    if (!valid)
        return QStringLiteral("FW info:\n\tInvalid");
    QString out = QStringLiteral("FW info:\n  Type: %1\n").arg(product.text());
    out += QStringLiteral("  Name: ") + name + QStringLiteral("\n  Rev.: ") + revision
        + QStringLiteral("\n  Details:");
    for (const auto &pair : details)
        out += QStringLiteral("\n    ") + pair.first.leftJustified(31) + QStringLiteral(": ")
            + pair.second.leftJustified(31);
    return out;
}

QString DeviceInfo::text() const
{
    if (!valid)
        return QStringLiteral("DeviceInfo:\nInvalid");
    return QStringLiteral("DeviceInfo:\n\tDevice type:\t") + QString::number(device_type)
        + QStringLiteral("\n\tFW_revision:\t") + FW_revision + QStringLiteral("\n");
}

QDebug operator<<(QDebug debug, const FwInfo &info)
{
    const QDebugStateSaver saver(debug);
    debug.noquote() << info.text();
    return debug;
}

QDebug operator<<(QDebug debug, const DeviceInfo &info)
{
    const QDebugStateSaver saver(debug);
    debug.noquote() << info.text();
    return debug;
}
