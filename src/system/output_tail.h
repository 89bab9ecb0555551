#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace korvane {

// The last bytes of a stream that may not end: however much is appended,
// at most `limit` bytes are kept.
class OutputTail {
public:
    explicit OutputTail(qsizetype limit) : limit_(limit) {}

    void append(QByteArrayView bytes);

    // What was kept, as text: without trailing white space, and with "…" in
    // front when earlier output was dropped. Not yet escaped for a log line.
    QString text() const;

private:
    qsizetype limit_;
    QByteArray kept_;
    bool dropped_ = false;
};

} // namespace korvane
