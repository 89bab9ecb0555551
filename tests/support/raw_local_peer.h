#pragma once

#include <QByteArray>
#include <QString>

namespace korvane::test {

// A client of a local (Unix domain) socket on a bare descriptor, without
// Qt's buffering: what it offers is accepted only as far as the kernel and
// the server take it, so a test can see how much a server reads.
class RawLocalPeer {
public:
    explicit RawLocalPeer(const QString& path);
    ~RawLocalPeer();
    RawLocalPeer(const RawLocalPeer&) = delete;
    RawLocalPeer& operator=(const RawLocalPeer&) = delete;

    bool connected() const { return connected_; }
    // Sends what the socket takes now, without waiting: the number of bytes
    // taken, 0 when it is full, -1 when the server has closed it.
    qint64 offer(const QByteArray& bytes);
    // Whether the server has closed its end.
    bool closed_by_server() const;

private:
    int fd_ = -1;
    bool connected_ = false;
};

} // namespace korvane::test
