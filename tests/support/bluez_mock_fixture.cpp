/*
 * Qt Test runs initTestCase and cleanupTestCase once around all test functions, init and cleanup
 * around each; the mock goes before the bus its connection uses.
 */
#include "support/bluez_mock_fixture.h"

#include <QTest>

namespace korvane::test {

void BluezMockFixture::initTestCase()
{
    bus_ = std::make_unique<PrivateSystemBus>();
    QVERIFY2(bus_->ok(), qPrintable(bus_->error()));
    mock_ = std::make_unique<BluezMock>();
}

void BluezMockFixture::init()
{
    QVERIFY2(mock().start(), qPrintable(mock().last_error()));
}

void BluezMockFixture::cleanup()
{
    QVERIFY2(mock().stop(), qPrintable(mock().last_error()));
}

void BluezMockFixture::cleanupTestCase()
{
    mock_.reset();
    bus_.reset();
}

} // namespace korvane::test
