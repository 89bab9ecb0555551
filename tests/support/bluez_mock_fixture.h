#pragma once

#include "support/bluez_mock.h"

#include <QObject>

#include <memory>

namespace korvane::test {

// The base of the tests that talk to the BlueZ mock: one private system bus
// for the whole test program (libdbus reads its address once), and a fresh
// mock for each test function.
class BluezMockFixture : public QObject {
    Q_OBJECT

protected:
    BluezMock& mock() { return *mock_; }

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

private:
    std::unique_ptr<PrivateSystemBus> bus_;
    std::unique_ptr<BluezMock> mock_;
};

} // namespace korvane::test
