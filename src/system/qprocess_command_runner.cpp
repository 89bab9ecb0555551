#include "system/qprocess_command_runner.h"

#include "system/output_tail.h"
#include "system/process_group.h"
#include "system/process_groups.h"

#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <algorithm>

namespace korvane {

namespace {

// Enough for the last lines of an error message.
constexpr qsizetype error_tail_bytes = 4096;

// One command from its start until it has been reaped.
class CommandRun final : public QObject {
public:
    CommandRun(QObject* parent, ProcessGroups* groups, CommandOutput output, CommandDone done)
        : QObject(parent), groups_(groups), done_(std::move(done))
    {
        // Neither stream reaches ours: a helper that prints without end must
        // not flood the user's journal. Standard output goes nowhere, or,
        // for a command that answers a question, is read as it comes and
        // only its start kept; of the error output only the tail is kept.
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.setStandardInputFile(QProcess::nullDevice());
        if (output == CommandOutput::keep_start) {
            process_.setReadChannel(QProcess::StandardOutput);
            connect(&process_, &QProcess::readyReadStandardOutput, this, &CommandRun::read_output);
        } else {
            process_.setStandardOutputFile(QProcess::nullDevice());
        }
        lead_own_process_group(process_);
        timer_.setSingleShot(true);
        connect(&process_, &QProcess::started, this, &CommandRun::on_started);
        connect(&process_, &QProcess::finished, this, &CommandRun::on_finished);
        connect(&process_, &QProcess::errorOccurred, this, &CommandRun::on_error);
        connect(&process_, &QProcess::readyReadStandardError, this, &CommandRun::read_error_output);
        connect(&timer_, &QTimer::timeout, this, &CommandRun::on_timeout);
    }

    ~CommandRun() override
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        // Only when the runner itself goes, as the thread ends: the group is
        // killed, so reaping it takes only as long as the kernel needs.
        kill_group();
        process_.waitForFinished(1000);
        forget_group();
    }

    void start(const QString& program, const QStringList& arguments, int timeout_ms)
    {
        // Quitting has begun: nothing new is started.
        if (groups_ && groups_->closed()) {
            report({CommandResult::Outcome::Cancelled, 0, {}, {}, {}});
            return;
        }
        timer_.start(timeout_ms);
        process_.start(program, arguments);
    }

    // The caller no longer wants the result: the command is ended now and
    // this object goes once the command has been reaped.
    void abandon()
    {
        done_ = nullptr;
        if (!ended_)
            kill_group();
    }

private:
    void on_started()
    {
        leader_ = process_.processId();
        // Quitting, on another thread, ends every group it knows of; one that
        // starts after that is ended here.
        if (groups_ && !groups_->add(leader_))
            kill_group();
    }

    // Read as it comes, so that a chatty command neither fills the pipe and
    // stalls nor fills this process's memory.
    void read_output()
    {
        char chunk[4096];
        qint64 got = 0;
        while ((got = process_.read(chunk, sizeof chunk)) > 0) {
            const qsizetype room = CommandResult::output_limit - output_.size();
            if (room > 0)
                output_.append(chunk, std::min<qsizetype>(room, got));
        }
    }

    void on_timeout()
    {
        timed_out_ = true;
        kill_group();
    }

    // While QProcess reports the process as running it has not reaped it, so
    // its id, and with it the group's, cannot belong to anybody else yet.
    void kill_group()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        kill_process_group(process_.processId());
        // In case the child had not made its group yet.
        process_.kill();
    }

    void forget_group()
    {
        if (groups_ && leader_ > 0)
            groups_->remove(leader_);
        leader_ = 0;
    }

    // QProcess reads no more than the pipe holds at a time; taking all of
    // it each time keeps its buffer to one pipe's worth.
    void read_error_output() { error_output_.append(process_.readAllStandardError()); }

    void on_error(QProcess::ProcessError error)
    {
        // The other errors come with a finished signal, which reports them.
        if (error == QProcess::FailedToStart)
            report({CommandResult::Outcome::FailedToStart, 0, process_.errorString(), {}, {}});
    }

    void on_finished(int exit_code, QProcess::ExitStatus status)
    {
        read_output();
        forget_group();
        read_error_output();
        const QString output = error_output_.text();
        if (groups_ && groups_->closed() && (timed_out_ || status == QProcess::CrashExit))
            report({CommandResult::Outcome::Cancelled, 0, {}, {}, {}});
        else if (timed_out_)
            report({CommandResult::Outcome::TimedOut, 0, {}, output, {}});
        else if (status == QProcess::CrashExit)
            report({CommandResult::Outcome::Crashed, 0, process_.errorString(), output, {}});
        else
            report({CommandResult::Outcome::Exited, exit_code, {}, output, output_});
    }

    void report(const CommandResult& result)
    {
        if (ended_)
            return;
        ended_ = true;
        timer_.stop();
        // On a later turn: a start that fails at once must not answer before
        // the caller holds its handle.
        QMetaObject::invokeMethod(
            this,
            [this, result] {
                deleteLater();
                if (CommandDone done = std::move(done_))
                    done(result);
            },
            Qt::QueuedConnection);
    }

    ProcessGroups* const groups_;
    QProcess process_;
    QTimer timer_;
    OutputTail error_output_{error_tail_bytes};
    CommandDone done_;
    QByteArray output_;
    qint64 leader_ = 0;
    bool timed_out_ = false;
    bool ended_ = false;
};

class CommandHandle final : public RunningCommand {
public:
    explicit CommandHandle(CommandRun* run) : run_(run) {}
    ~CommandHandle() override
    {
        if (run_)
            run_->abandon();
    }

private:
    QPointer<CommandRun> run_;
};

} // namespace

QProcessCommandRunner::QProcessCommandRunner(ProcessGroups* groups) : groups_(groups) {}

QProcessCommandRunner::~QProcessCommandRunner() = default;

std::unique_ptr<RunningCommand> QProcessCommandRunner::start(const QString& program, const QStringList& arguments,
                                                             int timeout_ms, CommandOutput output, CommandDone done)
{
    auto* run = new CommandRun(&commands_, groups_, output, std::move(done));
    run->start(program, arguments, timeout_ms);
    return std::make_unique<CommandHandle>(run);
}

} // namespace korvane
