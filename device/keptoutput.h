#pragma once
// What is kept of one stream of the device tool's output, whatever its length: the beginning,
// the lines its readers look for (the listing's device lines, the write's success line), and
// the last lines for the log, each bounded; a line stands where what was left out was. Nothing
// after a zero byte is kept, since nothing reads past it.

#include <QByteArray>
#include <QByteArrayList>

class KeptOutput {
public:
    void feed(const QByteArray &chunk);
    // The text kept, in the order it came.
    QByteArray text() const;
    // Bytes not kept, all told.
    qint64 left_out() const { return m_left_out_total; }

    // Whether a line of the text is one that stands for text left out.
    static bool left_out_marker(const QString &line);

    static constexpr int head_limit = 64 * 1024;
    static constexpr int tail_limit = 32 * 1024;
    static constexpr int line_limit = 8 * 1024;
    static constexpr int wanted_lines_limit = 1024;

private:
    void add_to_line(const char *data, int size);
    void end_line();
    void drop(qint64 bytes);
    void keep_in_middle(const QByteArray &line);
    static bool wanted(const QByteArray &line);
    static QByteArray left_out_line(qint64 bytes);

    QByteArray m_head;
    bool m_head_full = false;
    QByteArray m_middle;
    int m_wanted_lines = 0;
    QByteArrayList m_tail;
    int m_tail_bytes = 0;
    // Bytes left out since the last text kept in the head or the middle.
    qint64 m_gap = 0;
    qint64 m_left_out_total = 0;
    // The line being read; of a line longer than the limit, its start and its end.
    QByteArray m_line;
    QByteArray m_line_end;
    qint64 m_line_cut = 0;
    bool m_ended = false;
};
