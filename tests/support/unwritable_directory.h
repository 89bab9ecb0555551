#pragma once

#include <QString>
#include <QTemporaryDir>

namespace korvane::test {

// A temporary directory that the process cannot write into while `Denied`
// lives. Root ignores permission bits, so as root the effective user is
// switched to nobody for that scope instead.
class UnwritableDirectory {
public:
    UnwritableDirectory();
    QString path() const { return dir_.path(); }

    class Denied {
    public:
        explicit Denied(const UnwritableDirectory& dir);
        ~Denied();
        Denied(const Denied&) = delete;
        Denied& operator=(const Denied&) = delete;

    private:
        const UnwritableDirectory& dir_;
        bool switched_user_ = false;
    };

private:
    QTemporaryDir dir_;
};

} // namespace korvane::test
