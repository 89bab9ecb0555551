/*
 * Finds the logind session over the system bus, then asks it to lock or reads its LockedHint.
 * LogindSession searches in a chain of asynchronous calls, where the reply to one question starts
 * the next, and each route ends in done(), which remembers the path and tells those who wait.
 * LogindLockedHint and LogindSessionLock first call find() on the session they share and send
 * their own call to the path they get. An empty path means that no session was found.
 */
#include "lock/logind_lock.h"

#include "core/log.h"
#include "lock/dbus_reply.h"

#include <utility>

namespace korvane {

namespace {

const QString logind = QStringLiteral("org.freedesktop.login1");
const QString manager_path = QStringLiteral("/org/freedesktop/login1");
const QString manager_interface = QStringLiteral("org.freedesktop.login1.Manager");
const QString session_interface = QStringLiteral("org.freedesktop.login1.Session");
const QString user_interface = QStringLiteral("org.freedesktop.login1.User");
const QString properties_interface = QStringLiteral("org.freedesktop.DBus.Properties");

// The limit for each question of the search, not for the whole of it. The longest route asks five
// (GetSession, User, GetSessionByPID, GetUser, Display), so it can take up to 5 * 1500 = 7500 ms.
constexpr int question_timeout_ms = 1500;
constexpr int lock_timeout_ms = 5000;

// The reply to Get wraps the value in a variant, so it needs the reply_variant_ readers; the
// manager's methods return a bare object path.
QDBusMessage property_get(const QString& path, const QString& interface, const QString& name)
{
    QDBusMessage message = QDBusMessage::createMethodCall(logind, path, properties_interface, QStringLiteral("Get"));
    message.setArguments({interface, name});
    return message;
}

// The argument's C++ type decides its D-Bus type. The pid and the uid must stay quint32, since
// logind expects an unsigned 32-bit number and a plain int would be sent as a signed one.
QDBusMessage manager_call(const QString& method, const QVariant& argument)
{
    QDBusMessage message = QDBusMessage::createMethodCall(logind, manager_path, manager_interface, method);
    message.setArguments({argument});
    return message;
}

} // namespace

LogindSession::LogindSession(QDBusConnection system_bus, OwnSession own)
    : bus_(std::move(system_bus)), own_(std::move(own))
{
}

// The first caller starts the search, callers that come during it only join the list, and later
// ones get the remembered path. However many ask, the questions are sent once.
void LogindSession::find(QObject* context, std::function<void(const QString& path)> found)
{
    if (state_ == State::known) {
        // Queued even though the path is known, so that `found` never runs inside find(); Qt drops
        // the call if `context` is destroyed first.
        QMetaObject::invokeMethod(
            context, [path = path_, found = std::move(found)] { found(path); }, Qt::QueuedConnection);
        return;
    }
    // Joins the list before the search starts, so that done() finds this caller in it.
    waiting_.push_back({context, std::move(found)});
    if (state_ == State::searching)
        return;
    state_ = State::searching;
    by_id();
}

// Without an id, or when logind does not know it, the search goes on by the process id.
void LogindSession::by_id()
{
    if (own_.session_id.isEmpty()) {
        by_pid();
        return;
    }
    call_async(bus_, manager_call(QStringLiteral("GetSession"), own_.session_id), question_timeout_ms, &owner_,
               [this](const QDBusMessage& reply) {
                   if (const auto path = reply_object_path(reply))
                       check_user(*path);
                   else
                       by_pid();
               });
}

void LogindSession::check_user(const QString& path)
{
    // XDG_SESSION_ID is inherited through su, sudo, tmux and the like: the
    // session it names is ours only if it is this user's.
    call_async(bus_, property_get(path, session_interface, QStringLiteral("User")), question_timeout_ms, &owner_,
               [this, path](const QDBusMessage& reply) {
                   const auto uid = reply_variant_uid_and_path(reply);
                   // An unreadable reply or an unknown uid of our own counts as a mismatch too.
                   // For example, a program run as uid 0 through su inherits the id of user 1000's
                   // session: 1000 differs from 0, so that session is skipped.
                   if (!uid || !own_.uid || *uid != *own_.uid) {
                       log_line(QStringLiteral("[System] XDG_SESSION_ID (%1) nie wskazuje sesji tego użytkownika; "
                                               "pomijam ją.")
                                    .arg(log_text(own_.session_id)));
                       by_pid();
                       return;
                   }
                   // logind knows the session of this very process best.
                   call_async(bus_, manager_call(QStringLiteral("GetSessionByPID"), own_.pid), question_timeout_ms,
                              &owner_, [this, path](const QDBusMessage& by_pid) {
                                  const auto own = reply_object_path(by_pid);
                                  // The session found by pid wins over the one named by the id.
                                  // The latter, already checked to be this user's, is kept when
                                  // the pid belongs to no session or the question fails.
                                  done(own ? *own : path);
                              });
               });
}

// Reached without a usable id; any reply other than an object path moves the search on to the
// display session.
void LogindSession::by_pid()
{
    call_async(bus_, manager_call(QStringLiteral("GetSessionByPID"), own_.pid), question_timeout_ms, &owner_,
               [this](const QDBusMessage& reply) {
                   if (const auto path = reply_object_path(reply))
                       done(*path);
                   else
                       by_display();
               });
}

void LogindSession::by_display()
{
    // A program started outside the session (a user service, say) belongs to
    // none; the user's graphical session is the one to lock then.
    if (!own_.uid) {
        // GetUser needs a uid, so the search ends here with no session.
        done({});
        return;
    }
    call_async(bus_, manager_call(QStringLiteral("GetUser"), *own_.uid), question_timeout_ms, &owner_,
               [this](const QDBusMessage& reply) {
                   const auto user = reply_object_path(reply);
                   if (!user) {
                       done({});
                       return;
                   }
                   call_async(bus_, property_get(*user, user_interface, QStringLiteral("Display")),
                              question_timeout_ms, &owner_, [this](const QDBusMessage& display) {
                                  // Display holds a pair, the session's id and its object path;
                                  // only the path is used.
                                  const auto path = reply_variant_id_and_path(display);
                                  // "/" stands for no display session.
                                  done(path && *path != QLatin1String("/") ? *path : QString());
                              });
               });
}

// Ends the search for good: an empty path is remembered like any other, so "no session" is not
// asked about again.
void LogindSession::done(const QString& path)
{
    // The state and the path are set before anyone is told, so a callback that calls find() again
    // takes the known branch instead of joining a list that nobody would serve.
    state_ = State::known;
    path_ = path;
    // The list is emptied before the loop, which then walks its own copy whatever the callbacks do
    // to waiting_.
    for (Waiting& waiting : std::exchange(waiting_, {})) {
        // The pointer turns null when the asker is destroyed, and its callback may use that asker,
        // so it is skipped.
        if (waiting.context)
            waiting.found(path_);
    }
}

// ---------------------------------------------------------------------------

LogindLockedHint::LogindLockedHint(std::shared_ptr<LogindSession> session) : session_(std::move(session)) {}

// `timeout_ms` limits only the reading of the hint; the search before it runs on its own limits.
// No session gives absent, while a session whose hint cannot be read gives cannot_tell.
void LogindLockedHint::query(int timeout_ms, std::function<void(LockState state)> answer)
{
    session_->find(&owner_, [this, timeout_ms, answer = std::move(answer)](const QString& path) {
        if (path.isEmpty()) {
            answer(LockState::absent);
            return;
        }
        call_async(session_->bus(), property_get(path, session_interface, QStringLiteral("LockedHint")), timeout_ms,
                   &owner_, [answer](const QDBusMessage& reply) {
                       if (const auto locked = reply_variant_bool(reply))
                           answer(*locked ? LockState::locked : LockState::unlocked);
                       else
                           answer(LockState::cannot_tell);
                   });
    });
}

// ---------------------------------------------------------------------------

LogindSessionLock::LogindSessionLock(std::shared_ptr<LogindSession> session) : session_(std::move(session)) {}

// Reports nothing on success and a text on failure. Success means only that logind took the
// request.
void LogindSessionLock::lock(MechanismDone done)
{
    session_->find(&owner_, [this, done = std::move(done)](const QString& path) {
        if (path.isEmpty()) {
            done(QStringLiteral("nie znaleziono sesji logind tego programu"));
            return;
        }
        const QDBusMessage message = QDBusMessage::createMethodCall(logind, path, session_interface, QStringLiteral("Lock"));
        call_async(session_->bus(), message, lock_timeout_ms, &owner_, [done](const QDBusMessage& reply) {
            if (reply.type() == QDBusMessage::ReplyMessage)
                done(std::nullopt);
            else
                done(error_text(reply));
        });
    });
}

} // namespace korvane
