#pragma once

#include "ble/ble_scanner.h"
#include "support/bluez_mock.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QList>
#include <QTest>

#include <memory>
#include <optional>

namespace korvane::test {

// Advertisements that a scan received, as "name rssi" ("-" for no name).
struct Readings {
    QStringList seen;

    AdvertisementCallback callback()
    {
        return [this](const Advertisement& advertisement) {
            seen << QStringLiteral("%1 %2").arg(advertisement.name.value_or(QStringLiteral("-"))).arg(advertisement.rssi);
        };
    }
};

// The notices of a backend, as "lost: message" and "restored: message".
struct Notices {
    QStringList seen;

    ScanningObserver observer()
    {
        return [this](const ScanningNotice& notice) {
            seen << (notice.kind == ScanningNotice::Kind::lost ? QStringLiteral("lost: ") : QStringLiteral("restored: ")) +
                        notice.message;
        };
    }
};

// The match rules on the bus for signals from org.bluez: the backend's
// subscription to BlueZ.
inline QStringList bluez_match_rules(BluezMock& mock)
{
    QStringList rules;
    for (const QString& rule : mock.match_rules())
        if (rule.contains(QStringLiteral("sender='org.bluez'")))
            rules << rule;
    return rules;
}

// Waits for an asynchronous BLE step. Unset if it did not end in time;
// otherwise the step's error, empty on success.
inline std::optional<BleError> await_error(const std::function<void(BleCompletion)>& step, int timeout_ms = 10000)
{
    auto outcome = std::make_shared<std::optional<BleError>>();
    step([outcome](const BleError& error) { *outcome = error; });
    if (!QTest::qWaitFor([&] { return outcome->has_value(); }, timeout_ms))
        return std::nullopt;
    return *outcome;
}

// As await_error, with the outcome as a text, where an empty text means success.
inline std::optional<QString> await_step(const std::function<void(BleCompletion)>& step, int timeout_ms = 10000)
{
    const auto error = await_error(step, timeout_ms);
    if (!error)
        return std::nullopt;
    return *error ? **error : QString();
}

inline std::optional<QString> start(ContinuousScan& scan)
{
    return await_step([&](BleCompletion done) { scan.start(std::move(done)); });
}

// The cause of a failed start; unset if the start did not end in time or succeeded.
inline std::optional<BleCause> start_cause(ContinuousScan& scan)
{
    const auto error = await_error([&](BleCompletion done) { scan.start(std::move(done)); });
    if (!error || !*error)
        return std::nullopt;
    return error->cause();
}

inline std::optional<QString> stop(ContinuousScan& scan)
{
    return await_step([&](BleCompletion done) { scan.stop(std::move(done)); });
}

// The arguments of SetDiscoveryFilter as the mock logged them.
inline QVariantMap filter_of(const MockCall& call)
{
    if (call.arguments.isEmpty())
        return {};
    const QVariant value = call.arguments.first();
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    return value.toMap();
}

} // namespace korvane::test

// Lets QCOMPARE print the outcome of a step.
namespace QTest {
template <>
inline char* toString(const std::optional<QString>& outcome)
{
    return outcome ? toString(QStringLiteral("\"%1\"").arg(*outcome)) : qstrdup("<did not end>");
}
} // namespace QTest
