/*
 * Cuts a byte stream into lines and files each finished line in a head, a middle or a tail. Chunks
 * may break anywhere, so a line gathers in m_line until its line feed or zero byte arrives. Once a
 * line does not fit the head, wanted lines go to the middle and the others to the tail, which
 * drops its oldest. m_gap carries the size of what was dropped to the next marker, and text()
 * joins the parts in stream order.
 */
#include "device/keptoutput.h"

#include <QRegularExpression>
#include <QString>

namespace {

// Of a line longer than the limit, this much of its start and its end is kept.
constexpr int line_part = KeptOutput::line_limit / 2;

} // namespace

void KeptOutput::feed(const QByteArray &chunk)
{
    const char *data = chunk.constData();
    const int size = chunk.size();
    int at = 0;
    while (at < size) {
        if (m_ended) {
            m_left_out_total += size - at;
            return;
        }
        int end = at;
        while (end < size && data[end] != '\n' && data[end] != '\0')
            ++end;
        const bool line_ends = end < size;
        const int stop = line_ends ? end + 1 : size;
        add_to_line(data + at, stop - at);
        at = stop;
        if (line_ends) {
            // The zero byte closes its line as a line feed would and stays in it; bytes after it
            // are only counted as left out.
            m_ended = data[end] == '\0';
            end_line();
        }
    }
}

void KeptOutput::add_to_line(const char *data, int size)
{
    if (m_line_cut == 0 && m_line.size() + size <= line_limit) {
        m_line.append(data, size);
        return;
    }
    // Of a line too long, its start stays and its last part moves on; the middle is left out.
    if (m_line_cut == 0) {
        m_line.append(data, size);
        m_line_end = m_line.mid(line_part);
        m_line.truncate(line_part);
    } else {
        m_line_end.append(data, size);
    }
    // A line of 10000 bytes in one chunk leaves 4096 in m_line and 5904 here: 1808 are cut from
    // the front, and 4096 stay. From then on m_line_cut is above zero, which sends later pieces
    // straight to m_line_end.
    const int excess = m_line_end.size() - line_part;
    if (excess > 0) {
        m_line_end.remove(0, excess);
        m_line_cut += excess;
        m_left_out_total += excess;
    }
}

void KeptOutput::end_line()
{
    QByteArray line = m_line;
    if (m_line_cut > 0)
        line += left_out_line(m_line_cut) + m_line_end;
    m_line.clear();
    m_line_end.clear();
    m_line_cut = 0;
    if (!m_head_full && m_gap == 0 && m_head.size() + line.size() <= head_limit) {
        m_head += line;
        return;
    }
    // The head stays closed even if a later, shorter line would fit, since that line would
    // otherwise appear ahead of earlier ones.
    m_head_full = true;
    if (m_wanted_lines < wanted_lines_limit && wanted(line)) {
        ++m_wanted_lines;
        // The last lines before it are not the last lines any more.
        for (const QByteArray &older : qAsConst(m_tail))
            drop(older.size());
        m_tail.clear();
        m_tail_bytes = 0;
        // The tail is dropped first, so that its bytes are in m_gap when the marker before this
        // line is written.
        keep_in_middle(line);
        return;
    }
    m_tail << line;
    m_tail_bytes += line.size();
    // A finished line is far shorter than tail_limit, so the newest one stays.
    while (m_tail_bytes > tail_limit) {
        const QByteArray oldest = m_tail.takeFirst();
        m_tail_bytes -= oldest.size();
        drop(oldest.size());
    }
}

void KeptOutput::drop(qint64 bytes)
{
    m_gap += bytes;
    m_left_out_total += bytes;
}

void KeptOutput::keep_in_middle(const QByteArray &line)
{
    if (m_gap > 0)
        m_middle += left_out_line(m_gap);
    m_gap = 0;
    m_middle += line;
}

bool KeptOutput::wanted(const QByteArray &line)
{
    // The product's bootloader in a listing; the line that tells a write went through.
    return line.startsWith("Found DFU: [0483:df11]")
        || line.contains("File downloaded successfully");
}

QByteArray KeptOutput::left_out_line(qint64 bytes)
{
    return "[... " + QByteArray::number(bytes) + " bytes left out ...]\n";
}

bool KeptOutput::left_out_marker(const QString &line)
{
    static const QRegularExpression marker(
        QStringLiteral("^\\[\\.\\.\\. \\d+ bytes left out \\.\\.\\.\\]$"));
    return marker.match(line).hasMatch();
}

QByteArray KeptOutput::text() const
{
    QByteArray text = m_head + m_middle;
    if (m_gap > 0)
        text += left_out_line(m_gap);
    for (const QByteArray &line : m_tail)
        text += line;
    text += m_line;
    // The unfinished line is shown as well, so the text can be asked for in mid-stream.
    if (m_line_cut > 0)
        text += left_out_line(m_line_cut) + m_line_end;
    return text;
}
