#include "settings/settings.h"

#include "core/log.h"
#include "settings/settings_file.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSaveFile>

#include <cstdio>

namespace korvane {

namespace {

// Far above anything the program writes (well under 1 KiB), far below what
// could slow the start.
constexpr qint64 max_config_bytes = 64 * 1024;

// A BLE local name is at most 248 bytes of UTF-8; a longer one can never
// match a device.
constexpr qsizetype max_target_bytes = 248;

void log_read_error(const QString& error)
{
    log_line(QStringLiteral("Błąd czytania configu: %1").arg(error));
}

// A JSON string in pure ASCII: everything outside space..tilde escaped, with
// the short escapes where JSON has them and \uXXXX (lowercase) otherwise.
// QString holds UTF-16, so a character above U+FFFF comes out as its
// surrogate pair.
QByteArray json_string(const QString& text)
{
    QByteArray out;
    out.reserve(text.size() + 2);
    out.append('"');
    for (const QChar ch : text) {
        const char16_t unit = ch.unicode();
        switch (unit) {
        case u'"': out.append("\\\""); break;
        case u'\\': out.append("\\\\"); break;
        case u'\b': out.append("\\b"); break;
        case u'\f': out.append("\\f"); break;
        case u'\n': out.append("\\n"); break;
        case u'\r': out.append("\\r"); break;
        case u'\t': out.append("\\t"); break;
        default:
            if (unit >= 0x20 && unit <= 0x7e) {
                out.append(static_cast<char>(unit));
            } else {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
                out.append(escape);
            }
        }
    }
    out.append('"');
    return out;
}

// The names under `targets`, or unset, logged, when it is not a list of
// usable names: the file is left as it is and `target` alone counts.
std::optional<QStringList> read_targets(const QJsonValue& value)
{
    if (!value.isArray()) {
        log_read_error(QStringLiteral("„targets” nie jest listą nazw"));
        return std::nullopt;
    }
    const QJsonArray array = value.toArray();
    if (array.size() > max_targets) {
        log_read_error(QStringLiteral("„targets” ma więcej niż %1 nazw").arg(max_targets));
        return std::nullopt;
    }
    QStringList names;
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonValue element = array.at(i);
        if (!element.isString()) {
            log_read_error(QStringLiteral("„targets”: pozycja %1 nie jest tekstem").arg(i + 1));
            return std::nullopt;
        }
        const QString name = element.toString();
        if (name.isEmpty()) {
            log_read_error(QStringLiteral("„targets”: pozycja %1 jest pusta").arg(i + 1));
            return std::nullopt;
        }
        if (name.toUtf8().size() > max_target_bytes) {
            log_read_error(QStringLiteral("„targets”: pozycja %1 jest dłuższa niż %2 bajtów")
                               .arg(i + 1)
                               .arg(max_target_bytes));
            return std::nullopt;
        }
        if (!names.contains(name))
            names << name;
    }
    return names;
}

} // namespace

QByteArray format_config(const SettingsRecord& config)
{
    QByteArray out;
    out.append("{\"target\": ");
    out.append(json_string(config.target));
    out.append(", \"threshold\": ");
    out.append(QByteArray::number(config.threshold));
    out.append(", \"timeout\": ");
    out.append(shortest_decimal(config.timeout).toLatin1());
    // Only with more than one device: one device keeps the three keys.
    QStringList targets;
    for (const QString& name : config.targets)
        if (!targets.contains(name))
            targets << name;
    if (targets.size() > 1) {
        out.append(", \"targets\": [");
        for (qsizetype i = 0; i < targets.size(); ++i) {
            if (i > 0)
                out.append(", ");
            out.append(json_string(targets[i]));
        }
        out.append(']');
    }
    out.append('}');
    return out;
}

bool save_config(const SettingsRecord& config, const QString& path)
{
    QSaveFile file(path);
    // Unbuffered, so that a failing write (a full disk) fails here. Buffered,
    // the bytes would reach the disk only inside commit(), which ignores that
    // failure and puts the short file in place of the old one.
    if (file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        const QByteArray bytes = format_config(config);
        if (file.write(bytes) == bytes.size() && file.commit())
            return true;
    }
    // Not committed: the old file stays and the new one is discarded.
    log_line(QStringLiteral("Błąd zapisu configu: %1").arg(file.errorString()));
    return false;
}

LoadedSettings load_config(const QString& path)
{
    const SmallFileRead file = read_small_regular_file(path, max_config_bytes);
    if (file.outcome == SmallFileRead::Outcome::missing)
        return {};
    if (file.outcome == SmallFileRead::Outcome::failed) {
        log_read_error(file.error);
        return {};
    }
    const QByteArray& content = file.content;

    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(content, &parse_error);
    if (parse_error.error != QJsonParseError::NoError) {
        log_read_error(QStringLiteral("%1 (pozycja %2)").arg(parse_error.errorString()).arg(parse_error.offset));
        return {};
    }
    if (!document.isObject()) {
        log_read_error(QStringLiteral("plik nie zawiera obiektu JSON"));
        return {};
    }

    const QJsonObject object = document.object();
    LoadedSettings settings;
    if (const auto target = object.value(QStringLiteral("target")); !target.isUndefined()) {
        if (!target.isString())
            log_read_error(QStringLiteral("„target” nie jest tekstem"));
        else if (target.toString().toUtf8().size() > max_target_bytes)
            log_read_error(QStringLiteral("„target” jest dłuższy niż %1 bajtów").arg(max_target_bytes));
        else
            settings.target = target.toString();
    }
    if (const auto targets = object.value(QStringLiteral("targets")); !targets.isUndefined())
        settings.targets = read_targets(targets);
    const auto read_number = [&object](const QString& key, std::optional<double>& into) {
        const QJsonValue value = object.value(key);
        if (value.isUndefined())
            return;
        if (value.isDouble())
            into = value.toDouble();
        else
            log_read_error(QStringLiteral("„%1” nie jest liczbą").arg(key));
    };
    read_number(QStringLiteral("threshold"), settings.threshold);
    read_number(QStringLiteral("timeout"), settings.timeout);
    return settings;
}

} // namespace korvane
