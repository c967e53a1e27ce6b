// The canonical byte string that the Mac signs for a phone: the members of a
// map sorted by key, written compactly with one fixed escaping rule, so that
// the phone can rebuild the same bytes from the JSON it receives.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <map>
#include <variant>

namespace quillor::app {

/// A value of a signed map: a text, an integer, or any other JSON value
/// (lists and maps are written compactly with sorted keys; booleans, numbers
/// and null as their plain text in double quotes).
using CanonicalValue = std::variant<QString, qint64, QJsonValue>;
using CanonicalMap = std::map<QString, CanonicalValue>;

/// {"key":value,...} in ascending key order, no spaces, UTF-8.
QByteArray canonicalJSON(const CanonicalMap& map);

/// `text` as a quoted JSON string: backslash, double quote, line feed,
/// carriage return and tab escaped; nothing else.
QString jsonEscapeString(const QString& text);

/// Compact JSON of `map` as the phone's JSON reader gets it (standard form,
/// keys sorted, "/" written as "\/").
QByteArray compactJSONWithEscapedSlashes(const QJsonObject& map);

}  // namespace quillor::app
