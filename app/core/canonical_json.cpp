/*
 * Builds the byte strings that get signed and sent. canonicalJSON writes a sorted map and escapes
 * every string with jsonEscapeString; plainText hands lists and maps to Qt's compact writer and
 * puts other JSON values in quotes. compactJSONWithEscapedSlashes gives Qt's compact form with
 * each slash escaped. Nothing here keeps state.
 */
#include "app/core/canonical_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace quillor::app {

// Backslashes must be doubled first. If this step ran after the quote step, the backslash added
// for a"b would be doubled too, giving "a\\"b" instead of "a\"b". Every other character passes
// through unchanged, including control characters, slashes and non-ASCII text.
QString jsonEscapeString(const QString& text) {
  QString s = text;
  s.replace('\\', QLatin1String("\\\\"));
  s.replace('"', QLatin1String("\\\""));
  s.replace('\n', QLatin1String("\\n"));
  s.replace('\r', QLatin1String("\\r"));
  s.replace('\t', QLatin1String("\\t"));
  return '"' + s + '"';
}

namespace {

QString plainText(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::Array:
      return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
      return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::String:
      return jsonEscapeString(v.toString());
    case QJsonValue::Bool:
      return v.toBool() ? QStringLiteral("\"true\"") : QStringLiteral("\"false\"");
    case QJsonValue::Double: {
      const double d = v.toDouble();
      // Seventeen significant digits in 'g' form, so 2.5 is written "2.5" and 1e20 is written
      // "1e+20", both inside quotes.
      return '"' + QString::number(d, 'g', 17) + '"';
    }
    default:
      return QStringLiteral("\"null\"");
  }
}

}  // namespace

QByteArray canonicalJSON(const CanonicalMap& map) {
  QString out = QStringLiteral("{");
  bool first = true;
  // std::map yields the members in ascending QString key order, and that order is what makes the
  // output canonical: {"b":"x","a":1} comes out as {"a":1,"b":"x"}.
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    out += jsonEscapeString(key);
    out += ':';
    if (const auto* s = std::get_if<QString>(&value)) {
      out += jsonEscapeString(*s);
    } else if (const auto* i = std::get_if<qint64>(&value)) {
      out += QString::number(*i);
    } else {
      out += plainText(std::get<QJsonValue>(value));
    }
  }
  out += '}';
  return out.toUtf8();
}

QByteArray compactJSONWithEscapedSlashes(const QJsonObject& map) {
  // "/" occurs only inside strings in JSON text, so a plain replacement
  // cannot change the structure.
  QByteArray text = QJsonDocument(map).toJson(QJsonDocument::Compact);
  // Slashes in keys are escaped as well as slashes in values, so {"k":"a/b"} becomes {"k":"a\/b"}.
  text.replace("/", "\\/");
  return text;
}

}  // namespace quillor::app
