#include "system/output_tail.h"

namespace korvane {

void OutputTail::append(QByteArrayView bytes)
{
    const qsizetype excess = kept_.size() + bytes.size() - limit_;
    if (excess <= 0) {
        kept_.append(bytes);
        return;
    }
    dropped_ = true;
    if (bytes.size() >= limit_) {
        kept_ = bytes.last(limit_).toByteArray();
        return;
    }
    // Room first, so that the buffer never holds more than the limit.
    kept_.remove(0, excess);
    kept_.append(bytes);
}

QString OutputTail::text() const
{
    QByteArrayView kept(kept_);
    // The cut may have split a UTF-8 character: its remaining bytes go too.
    for (int i = 0; dropped_ && i < 3 && !kept.isEmpty() && (uchar(kept.front()) & 0xc0) == 0x80; ++i)
        kept = kept.sliced(1);
    QString text = QString::fromUtf8(kept);
    while (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    if (dropped_ && !text.isEmpty())
        text.prepend(QChar(0x2026));
    return text;
}

} // namespace korvane
