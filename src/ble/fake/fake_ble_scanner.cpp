/*
 * Plays a BLE backend in memory: the scanner holds the scripted results, the call log and raw
 * pointers to its scans, and a scan consults that script when it is started or stopped. The
 * scanner's one mutex guards the script, the log and the scans' running flags. Completions and
 * advertisement callbacks run after it is released, since it is not recursive and they may call
 * back into the scanner.
 */
#include "ble/fake/fake_ble_scanner.h"

#include <algorithm>

namespace korvane {

FakeBleScanner::~FakeBleScanner()
{
    QMutexLocker lock(&mutex_);
    // A scan may outlive the scanner: with owner_ cleared, its destructor skips forget(). It can
    // no longer be started or stopped, as both go through owner_.
    for (FakeScan* scan : scans_)
        scan->owner_ = nullptr;
}

std::unique_ptr<ContinuousScan> FakeBleScanner::create_scan(AdvertisementCallback on_advertisement)
{
    QMutexLocker lock(&mutex_);
    auto scan = std::make_unique<FakeScan>(*this, ++created_, std::move(on_advertisement));
    scans_.push_back(scan.get());
    events_ << QStringLiteral("create %1").arg(scan->id_);
    return scan;
}

void FakeBleScanner::discover(double seconds, std::function<void(const DiscoveryResult& result)> done)
{
    DiscoveryResult result;
    {
        QMutexLocker lock(&mutex_);
        events_ << QStringLiteral("discover %1").arg(seconds);
        result = discovery_result_;
    }
    // Completes before discover() returns, however long the window asked for.
    done(result);
}

void FakeBleScanner::set_start_error(const BleError& error)
{
    QMutexLocker lock(&mutex_);
    start_error_ = error;
}

void FakeBleScanner::set_stop_error(const BleError& error)
{
    QMutexLocker lock(&mutex_);
    stop_error_ = error;
}

void FakeBleScanner::set_hold_starts(bool hold)
{
    QMutexLocker lock(&mutex_);
    hold_starts_ = hold;
}

void FakeBleScanner::release_starts()
{
    std::vector<std::pair<FakeScan*, BleCompletion>> held;
    BleError error;
    {
        QMutexLocker lock(&mutex_);
        // hold_starts_ stays as it is, so while it is set, a start made from one of the
        // completions below is queued anew.
        held.swap(held_starts_);
        error = start_error_;
        // A scan stopped while its start was held stays stopped.
        for (auto& [scan, done] : held)
            if (!error && !scan->stop_requested_)
                scan->running_ = true;
    }
    // With scans 1 and 2 held, 2 stopped meanwhile and no start error, only 1 runs, yet both
    // completions report success.
    for (auto& [scan, done] : held)
        done(error);
}

void FakeBleScanner::set_discovery_result(const DiscoveryResult& result)
{
    QMutexLocker lock(&mutex_);
    discovery_result_ = result;
}

void FakeBleScanner::advertise(const std::optional<QString>& name, int rssi)
{
    advertise(Advertisement{name, rssi});
}

void FakeBleScanner::advertise(const Advertisement& advertisement)
{
    std::vector<FakeScan*> receivers;
    {
        QMutexLocker lock(&mutex_);
        for (FakeScan* scan : scans_)
            if (scan->running_)
                receivers.push_back(scan);
    }
    // The receivers are fixed before the first callback, so a scan that a callback starts misses
    // this advertisement.
    for (FakeScan* scan : receivers)
        scan->callback_(advertisement);
}

QStringList FakeBleScanner::events() const
{
    QMutexLocker lock(&mutex_);
    return events_;
}

int FakeBleScanner::running_scans() const
{
    QMutexLocker lock(&mutex_);
    return static_cast<int>(std::count_if(scans_.begin(), scans_.end(), [](const FakeScan* s) { return s->running_; }));
}

void FakeBleScanner::forget(FakeScan* scan)
{
    QMutexLocker lock(&mutex_);
    scans_.erase(std::remove(scans_.begin(), scans_.end(), scan), scans_.end());
    // A start still held goes with its scan: its completion is never called.
    held_starts_.erase(std::remove_if(held_starts_.begin(), held_starts_.end(),
                                      [scan](const auto& held) { return held.first == scan; }),
                       held_starts_.end());
}

FakeScan::FakeScan(FakeBleScanner& owner, int id, AdvertisementCallback callback)
    : owner_(&owner), id_(id), callback_(std::move(callback))
{
}

FakeScan::~FakeScan()
{
    if (owner_)
        owner_->forget(this);
}

void FakeScan::start(BleCompletion done)
{
    BleError error;
    {
        QMutexLocker lock(&owner_->mutex_);
        owner_->events_ << QStringLiteral("start %1").arg(id_);
        stop_requested_ = false;
        if (owner_->hold_starts_) {
            owner_->held_starts_.emplace_back(this, std::move(done));
            return;
        }
        error = owner_->start_error_;
        if (!error)
            running_ = true;
    }
    done(error);
}

void FakeScan::stop(BleCompletion done)
{
    BleError error;
    {
        QMutexLocker lock(&owner_->mutex_);
        owner_->events_ << QStringLiteral("stop %1").arg(id_);
        error = owner_->stop_error_;
        // The scan stops even when a stop error is scripted, and stop_requested_ keeps a held
        // start from running it on release.
        running_ = false;
        stop_requested_ = true;
    }
    done(error);
}

} // namespace korvane
